// What both controls share: the guard every member runs in, and the list of event sinks.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/Logger.h"
#include "platform/MessageBox.h"

namespace plexon::controls {

// Logs the entry record "<class>::<member>" at level 2 and runs the body inside a catch-all;
// anything thrown is logged as "Caught an exception in <class>::<member>" and swallowed, as
// no member reports a failure to its host.
template <typename Body>
void RunGuarded(CLogger& log, const char* className, const char* member, Body&& body) {
    log.Log2("%s::%s\n", className, member);
    try {
        body();
    } catch (...) {
        log.Log2("Caught an exception in %s::%s\n", className, member);
    }
}

// ShowNetworkState of both controls: the transport's information text in a box titled
// "Transport Info"; with nowhere to show it, or when the box cannot be shown, one log line.
inline void ShowTransportInfo(platform::IMessageBoxes* boxes, const std::string& text,
                              CLogger& log) {
    constexpr const char* kTitle = "Transport Info";
    if (!boxes) {
        log.Log1("%s: the host shows no message boxes\n", kTitle);
        return;
    }
    if (!boxes->Show(kTitle, text))
        log.Log1("%s: the box cannot be shown\n", kTitle);
}

// Event sinks in the order they were connected. Firing copies the list first, so a sink may
// advise or unadvise while it runs and no lock is held during the call.
template <typename Sink>
class CSinkList {
public:
    void Advise(Sink* sink) {
        if (!sink)
            return;
        std::lock_guard lock(m_lock);
        m_sinks.push_back(sink);
    }
    void Unadvise(Sink* sink) {
        std::lock_guard lock(m_lock);
        m_sinks.erase(std::remove(m_sinks.begin(), m_sinks.end(), sink), m_sinks.end());
    }
    template <typename Call>
    void Fire(Call&& call) const {
        std::vector<Sink*> sinks;
        {
            std::lock_guard lock(m_lock);
            sinks = m_sinks;
        }
        for (Sink* sink : sinks)
            call(*sink);
    }

private:
    mutable std::mutex m_lock;
    std::vector<Sink*> m_sinks;
};

}  // namespace plexon::controls
