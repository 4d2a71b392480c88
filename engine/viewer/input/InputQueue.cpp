#include "engine/viewer/input/InputQueue.h"

namespace plexon::viewer {

CInputQueue::CInputQueue() {
    m_text.reserve(kCapacity);
    m_eventEnds.reserve(kCapacity / 4);
}

bool CInputQueue::Append(std::string_view event) {
    if (event.empty() || event.size() > kMaxEventChars)
        return false;
    if (m_text.size() >= kDropAt || m_text.size() + event.size() > kCapacity)
        return false;
    m_text.append(event);
    m_eventEnds.push_back(m_text.size());
    return true;
}

std::vector<std::string> CInputQueue::TakeCommands(std::string_view role) {
    std::vector<std::string> commands;
    const std::size_t envelope = kCommandPrefix.size() + role.size();
    std::size_t start = 0;  // where the next command's events begin in m_text
    std::size_t next = 0;   // index of the next event not yet in a command
    while (next < m_eventEnds.size()) {
        // At least one event, then more while the command stays within the limit.
        std::size_t end = m_eventEnds[next++];
        while (next < m_eventEnds.size() &&
               envelope + (m_eventEnds[next] - start) <= kMaxCommandChars)
            end = m_eventEnds[next++];
        std::string command;
        command.reserve(envelope + (end - start));
        command.append(kCommandPrefix).append(role).append(m_text, start, end - start);
        commands.push_back(std::move(command));
        start = end;
    }
    Clear();
    return commands;
}

void CInputQueue::Clear() {
    m_text.clear();
    m_eventEnds.clear();
}

}  // namespace plexon::viewer
