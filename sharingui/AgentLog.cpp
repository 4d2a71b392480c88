/*
 * Implements the page-facing log. put_LogName checks a name and points the shared AgentLog logger
 * at a file built from it. AddToLog masks session keys in each entry before writing it, and first
 * names the log "agent" when no name has been accepted yet.
 */
#include "sharingui/AgentLog.h"

#include <string>

#include "common/http/KeyMask.h"

namespace plexon::sharingui {

namespace com = platform::com;

CLogger& AgentLogLog() {
    // Created on first use; put_LogName calls Init on it before setting its options.
    static CLogger log("AgentLog", CLogger::DeferInit{});
    return log;
}

bool CAgentLog::ValidLogName(std::string_view name) {
    // The length is checked first, so an empty or 33-character name fails without scanning its
    // characters.
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

HRESULT CAgentLog::put_LogName(std::string_view name) {
    if (!ValidLogName(name)) {
        m_log.Log1(
            "CAgentLog::put_LogName: a log name is 1 to 32 letters, digits, '_' or '-'; "
            "refused\n");
        return com::E_INVALIDARG;
    }
    m_log.Init();
    const std::string path = "%SYSDIR%\\qv_" + std::string(name);
    m_log.SetOptions(3, path.c_str(), -1);
    m_bNamed = true;
    return com::S_OK;
}

HRESULT CAgentLog::AddToLog(std::string_view entry) {
    // The default name takes the same path as a page's name, so the first entry also initialises
    // the logger.
    if (!m_bNamed)
        put_LogName("agent");
    const std::string masked = http::MaskSessionKey(entry);
    m_log.Log1("%s\n", masked.c_str());
    return com::S_OK;
}

}  // namespace plexon::sharingui
