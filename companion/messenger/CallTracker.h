// Limits the sharing bandwidth while the messenger has a call going, so that the call keeps
// its share of the line. Calls are followed by their identifiers: a call reported in progress
// twice is still one call, and the limit is lifted (0) once no call is left. A conference call
// limits without being counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace plexon::companion::messenger {

// Where the tracker's decisions go.
class ICallTrackerSink {
public:
    virtual ~ICallTrackerSink() = default;
    // Hands the sharing host a bandwidth limit; 0 means no limit.
    virtual void SetBandwidthLimit(std::uint32_t limit) = 0;
    // The last call ended while sharing: ask the user whether to end sharing too.
    virtual void AskToEndSharing() = 0;
    virtual void Log(std::string_view line) = 0;
};

class CCallTracker {
public:
    static constexpr std::uint32_t kDefaultLimit = 100000;
    static constexpr std::uint32_t kLowestSetting = 300;  // settings at or below are ignored
    static constexpr std::size_t kMaxTrackedCalls =
        1024;  // bounds what the messenger can make us hold

    explicit CCallTracker(ICallTrackerSink& sink) : m_sink(sink) {}

    void OnCallInProgress(std::string_view callId);
    void OnCallFinished(std::string_view callId, bool sharing);
    void OnConferenceCall();
    // The answer to our active-calls search: the calls the messenger has going right now.
    void OnActiveCalls(const std::vector<std::string>& callIds);

    std::size_t ActiveCalls() const { return m_activeCalls.size(); }

    // The limit used during a call: the "BandWidth" setting of the user's Ozmio key when above
    // 300, else 100000.
    static std::uint32_t CallLimit();

private:
    ICallTrackerSink& m_sink;
    std::set<std::string, std::less<>> m_activeCalls;
};

}  // namespace plexon::companion::messenger
