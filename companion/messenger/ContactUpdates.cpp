/*
 * Keeps the contact list in step with the messenger's USERS and USER notifications, and collects
 * in sending order the get commands for what is not yet known. Commands built from an unusable
 * handle come back empty and are dropped by Push. Name changes for the signed-in user go back to
 * the caller in ContactUpdate instead of into the list.
 */
#include "companion/messenger/ContactUpdates.h"

#include "companion/messenger/MessengerCommands.h"

namespace plexon::companion::messenger {

namespace {

void Push(std::vector<std::string>& commands, std::string command) {
    if (!command.empty())  // an argument that is not one word gives no command
        commands.push_back(std::move(command));
}

}  // namespace

void CContactUpdates::AskAboutNewContact(std::string_view handle,
                                         std::vector<std::string>& commands) {
    Push(commands, GetUserDisplayNameCommand(handle));
    Push(commands, GetUserFullNameCommand(handle));
    Push(commands, GetUserBuddyStatusCommand(handle));
}

std::vector<std::string> CContactUpdates::Rebuild(const ContactHandles& users) {
    m_log.Log("Erasing old list\n");
    m_contacts.Clear();
    m_log.Log("Creating new list\n");
    std::vector<std::string> commands;
    for (const std::string& handle : users.handles) {
        // Add returns false for a handle already in the new list, so each contact is asked about
        // only once.
        if (!m_contacts.Add(handle))
            continue;  // listed twice
        AskAboutNewContact(handle, commands);
        Push(commands, GetUserOnlineStatusCommand(handle));
    }
    return commands;
}

ContactUpdate CContactUpdates::Apply(const UserProperty& user, std::string_view currentUser) {
    ContactUpdate update;
    // SameHandle decides who the signed-in user is, while ONLINESTATUS goes into the list either
    // way.
    const bool isCurrentUser = SameHandle(user.handle, currentUser);
    if (user.property == "ONLINESTATUS") {
        m_contacts.SetStatus(user.handle, user.value);
    } else if (user.property == "FULLNAME") {
        if (isCurrentUser)
            update.currentFullName = user.value;
        else
            m_contacts.SetFullName(user.handle, user.value);
    } else if (user.property == "DISPLAYNAME") {
        if (isCurrentUser)
            update.currentDisplayName = user.value;
        else
            m_contacts.SetDisplayName(user.handle, user.value);
    } else if (user.property == "BUDDYSTATUS") {
        // Buddy status 1 removes the contact. Status 2 adds a new contact, or sets a known one's
        // status to unknown. Status 3 adds a new contact with its online status, or asks a known
        // one for its status and names again. Other values change nothing.
        if (user.value == "1") {
            m_contacts.Remove(user.handle);
        } else if (user.value == "2") {
            if (m_contacts.Add(user.handle)) {
                m_log.Log("Adding new Contact: " + user.handle + "\n");
                AskAboutNewContact(user.handle, update.commands);
            } else {
                m_contacts.SetStatus(user.handle, kStatusUnknown);
            }
        } else if (user.value == "3") {
            if (m_contacts.Add(user.handle)) {
                m_log.Log("Adding new Contact: " + user.handle + "\n");
                AskAboutNewContact(user.handle, update.commands);
                Push(update.commands, GetUserOnlineStatusCommand(user.handle));
            } else {
                Push(update.commands, GetUserOnlineStatusCommand(user.handle));
                Push(update.commands, GetUserDisplayNameCommand(user.handle));
                Push(update.commands, GetUserFullNameCommand(user.handle));
            }
        }
    }
    return update;
}

}  // namespace plexon::companion::messenger
