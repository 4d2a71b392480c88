/*
 * Turns the messenger's call notifications into bandwidth limits for the sharing host, keeping a
 * set of the identifiers of calls in progress. The limit for a call comes from a per-user registry
 * setting that is read anew each time.
 */
#include "companion/messenger/CallTracker.h"

#include "platform/Registry.h"

namespace plexon::companion::messenger {

namespace {
constexpr std::string_view kSettingsKey = "Software\\Quorvane\\Ozmio";
constexpr std::string_view kBandwidthValue = "BandWidth";
}  // namespace

std::uint32_t CCallTracker::CallLimit() {
    auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey);
    if (!key)
        return kDefaultLimit;
    auto setting = key->QueryDword(kBandwidthValue);
    // A missing value, or one of 300 or below, falls back to the default: a setting of 300 gives
    // 100000, while 301 gives 301.
    if (setting && *setting > kLowestSetting)
        return *setting;
    return kDefaultLimit;
}

void CCallTracker::OnCallInProgress(std::string_view callId) {
    m_sink.Log("CALL in progress\n");
    m_sink.SetBandwidthLimit(CallLimit());
    // Beyond the cap, a new call still limits the bandwidth but is not remembered.
    if (m_activeCalls.size() < kMaxTrackedCalls)
        m_activeCalls.emplace(callId);
}

void CCallTracker::OnCallFinished(std::string_view callId, bool sharing) {
    m_sink.Log("CALL finished\n");
    if (auto it = m_activeCalls.find(callId); it != m_activeCalls.end())
        m_activeCalls.erase(it);
    // The limit is lifted and the user asked about sharing only when no tracked call is left; a
    // finishing call with an unknown identifier still reaches this check.
    if (!m_activeCalls.empty())
        return;
    m_sink.SetBandwidthLimit(0);
    if (sharing)
        m_sink.AskToEndSharing();
}

void CCallTracker::OnConferenceCall() {
    m_sink.Log("Conference Call\n");
    m_sink.SetBandwidthLimit(CallLimit());
}

void CCallTracker::OnActiveCalls(const std::vector<std::string>& callIds) {
    m_activeCalls.clear();
    for (const std::string& id : callIds) {
        if (m_activeCalls.size() >= kMaxTrackedCalls)
            break;
        m_activeCalls.insert(id);
    }
    if (m_activeCalls.empty()) {
        m_sink.Log("No Active Calls not limiting bandwidth\n");
        m_sink.SetBandwidthLimit(0);
    } else {
        m_sink.Log("Active Calls found bandwidth limiting enabled\n");
        m_sink.SetBandwidthLimit(CallLimit());
    }
}

}  // namespace plexon::companion::messenger
