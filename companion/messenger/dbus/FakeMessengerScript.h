// The answers of plexon-fake-messenger, a stand-in for the messenger program in tests: a
// scripted user, contact list and calls, and the reply to each command its client invokes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plexon::companion {

struct FakeContact {
    std::string handle;
    std::string displayName;
    std::string fullName;
    std::string onlineStatus;
};

class CFakeMessengerScript {
public:
    // Contact files hold at most this many lines of at most kMaxContactLine bytes.
    static constexpr std::size_t kMaxContacts = 10000;
    static constexpr std::size_t kMaxContactLine = 1024;

    CFakeMessengerScript(std::string user, bool refuseAttach, int protocol);

    // Reads "handle,displayname,fullname,onlinestatus" lines (blank lines skipped). False with
    // the reason in error for a file that cannot be read or a malformed line.
    bool LoadContacts(const std::string& path, std::string& error);
    void SetContacts(std::vector<FakeContact> contacts) { m_contacts = std::move(contacts); }
    // Call identifiers reported for "SEARCH ACTIVECALLS".
    void SetCalls(std::vector<std::string> calls) { m_calls = std::move(calls); }

    // The reply to one invoked command. Commands are matched without regard to case; a
    // leading "#id " is echoed at the start of the reply. attached is set for an accepted NAME.
    std::string Answer(const std::string& command, bool& attached);

private:
    const FakeContact* FindContact(const std::string& handle) const;
    std::string AnswerUserProperty(const std::string& handle, const std::string& property) const;
    std::string CreateChat(const std::string& members);

    std::string m_user;
    bool m_refuseAttach;
    int m_protocol;
    std::vector<FakeContact> m_contacts;
    std::vector<std::string> m_calls;
    unsigned m_chatsCreated = 0;
};

}  // namespace plexon::companion
