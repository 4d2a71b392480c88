// CAgentLog: lets a page write lines into the diagnostic log, under a log name of its choosing.
// A page is outside input: the name only picks a file in the log folder, so it is limited to
// letters, digits, '_' and '-' (1 to 32 of them), and session keys in an entry are masked.
#pragma once

#include <string_view>

#include "common/log/Logger.h"
#include "platform/com/Com.h"

namespace plexon::sharingui {

using platform::com::HRESULT;

class CAgentLog {
public:
    // log: the module's "AgentLog" logger, reinitialised by every accepted name.
    explicit CAgentLog(CLogger& log) : m_log(log) {}

    // Log file "%SYSDIR%\qv_<name>" at level 3; E_INVALIDARG (and one line in the log) for a
    // name outside the allowed form, which leaves the log as it was.
    HRESULT put_LogName(std::string_view name);  // 1
    // Writes the entry as one record, after naming the log "agent" when no name was set.
    HRESULT AddToLog(std::string_view entry);  // 2

    static bool ValidLogName(std::string_view name);

private:
    CLogger& m_log;
    bool m_bNamed = false;
};

// The module's logger of the pages' lines, "AgentLog".
CLogger& AgentLogLog();

}  // namespace plexon::sharingui
