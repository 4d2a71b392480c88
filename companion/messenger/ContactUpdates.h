// Applies the messenger's contact notifications to the contact list and says which questions to
// ask about the contacts it learned of. The commands are returned, not sent: the list is rebuilt
// on a thread of its own while sending belongs to the main window.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "companion/messenger/MessengerContacts.h"
#include "companion/messenger/MessengerNotifications.h"

namespace plexon::companion::messenger {

class IContactUpdateLog {
public:
    virtual ~IContactUpdateLog() = default;
    virtual void Log(std::string_view line) = 0;
};

// What a contact notification changed for the signed-in user and which commands follow.
struct ContactUpdate {
    std::vector<std::string> commands;  // in the order they are to be sent
    std::string currentDisplayName;     // set when the notification names the signed-in user
    std::string currentFullName;
};

class CContactUpdates {
public:
    CContactUpdates(CMessengerContacts& contacts, IContactUpdateLog& log)
        : m_contacts(contacts), m_log(log) {}

    // "USERS ...": the list is replaced; every contact is asked for its names, buddy status and
    // online status.
    std::vector<std::string> Rebuild(const ContactHandles& users);
    // "USER <handle> <PROPERTY> <value>". `currentUser` is the signed-in user's handle.
    ContactUpdate Apply(const UserProperty& user, std::string_view currentUser);

private:
    void AskAboutNewContact(std::string_view handle, std::vector<std::string>& commands);

    CMessengerContacts& m_contacts;
    IContactUpdateLog& m_log;
};

}  // namespace plexon::companion::messenger
