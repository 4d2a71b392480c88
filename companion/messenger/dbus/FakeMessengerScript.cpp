/*
 * Produces the scripted replies to messenger commands. Answer strips an optional "#id " prefix and
 * matches the rest against a few commands without regard to case. It puts that id at the start of
 * each reply. User property queries go to AnswerUserProperty, which checks the configured user
 * before the contacts set by LoadContacts or SetContacts. Chat creation goes to CreateChat, whose
 * counter makes each chat name distinct. Any command not recognized is answered with "OK".
 */
#include "companion/messenger/dbus/FakeMessengerScript.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace plexon::companion {
namespace {

// Upper-cases a copy taken by value; the cast to unsigned char keeps toupper defined for bytes
// above 127.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// With position 0, compare never throws; a text shorter than the prefix compares unequal, and an
// empty prefix always matches.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Strips spaces, tabs and carriage returns at both ends, so a line read with a Windows ending
// loses its '\r'. Example: " ab\r" becomes "ab", and an all-blank text becomes empty.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Commas and spaces both separate handles, and the appended comma flushes the last one. Runs of
// separators add no empty entries, so "a, b,,c" gives a, b, c.
std::vector<std::string> SplitHandles(const std::string& list) {
    std::vector<std::string> handles;
    std::string current;
    for (char c : list + ",") {
        if (c == ',' || c == ' ') {
            if (!current.empty())
                handles.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return handles;
}

// Separates items with ", ": {"a","b"} gives "a, b", and no items give an empty string.
std::string Join(const std::vector<std::string>& items) {
    std::string joined;
    for (const auto& item : items)
        joined += (joined.empty() ? "" : ", ") + item;
    return joined;
}

}  // namespace

CFakeMessengerScript::CFakeMessengerScript(std::string user, bool refuseAttach, int protocol)
    : m_user(std::move(user)), m_refuseAttach(refuseAttach), m_protocol(protocol) {}

// Fills a local vector and assigns it only at the end, so a failed load leaves the earlier
// contacts in place.
bool CFakeMessengerScript::LoadContacts(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    std::vector<FakeContact> contacts;
    std::string line;
    std::size_t number = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.size() > kMaxContactLine || number > kMaxContacts) {
            error = path + ":" + std::to_string(number) + ": too long a line or too many lines";
            return false;
        }
        // Blank lines still count toward the line number and the limit, but add no contact.
        if (Trim(line).empty())
            continue;
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, ','))
            fields.push_back(Trim(field));
        // The handle must not contain a space because SplitHandles and the GET USER parsing split
        // on spaces, so such a contact could never be addressed.
        if (fields.size() != 4 || fields[0].empty() || fields[0].find(' ') != std::string::npos) {
            error = path + ":" + std::to_string(number) +
                    ": want handle,displayname,fullname,onlinestatus";
            return false;
        }
        contacts.push_back(FakeContact{fields[0], fields[1], fields[2], fields[3]});
    }
    m_contacts = std::move(contacts);
    return true;
}

// Linear search ignoring case; with duplicate handles the first one listed wins.
const FakeContact* CFakeMessengerScript::FindContact(const std::string& handle) const {
    for (const auto& contact : m_contacts)
        if (::strcasecmp(contact.handle.c_str(), handle.c_str()) == 0)
            return &contact;
    return nullptr;
}

std::string CFakeMessengerScript::AnswerUserProperty(const std::string& handle,
                                                     const std::string& property) const {
    // Handle and property are echoed as given; Answer has already upper-cased the property.
    const std::string prefix = "USER " + handle + " " + property + " ";
    // The user is checked before the contacts. Any other property of the user falls through to the
    // contact lookup and gives ERROR 26 unless the user is also listed as a contact.
    if (::strcasecmp(handle.c_str(), m_user.c_str()) == 0) {
        if (property == "DISPLAYNAME" || property == "FULLNAME")
            return prefix + m_user;
        if (property == "ONLINESTATUS")
            return prefix + "ONLINE";
        if (property == "BUDDYSTATUS")
            return prefix + "0";
    }
    if (const FakeContact* contact = FindContact(handle)) {
        if (property == "DISPLAYNAME")
            return prefix + contact->displayName;
        if (property == "FULLNAME")
            return prefix + contact->fullName;
        if (property == "ONLINESTATUS")
            return prefix + contact->onlineStatus;
        if (property == "BUDDYSTATUS")
            return prefix + "3";
        return "ERROR 10 Invalid property";
    }
    return "ERROR 26 Invalid user handle";
}

// Example: user "me" with members "bob, ann" gives "CHAT #me/$bob;1 STATUS MULTI_SUBSCRIBED". The
// counter is incremented first, so numbering starts at 1.
std::string CFakeMessengerScript::CreateChat(const std::string& members) {
    const std::vector<std::string> handles = SplitHandles(members);
    if (handles.empty())
        return "ERROR 104 No chat members";
    const std::string name =
        "#" + m_user + "/$" + handles.front() + ";" + std::to_string(++m_chatsCreated);
    return "CHAT " + name + " STATUS " + (handles.size() == 1 ? "DIALOG" : "MULTI_SUBSCRIBED");
}

std::string CFakeMessengerScript::Answer(const std::string& command, bool& attached) {
    // Reset first so it is false on every path except an accepted NAME.
    attached = false;
    // "#id rest": the messenger starts its reply with the same identifier.
    std::string id;
    std::string body = command;
    if (StartsWith(body, "#")) {
        const auto space = body.find(' ');
        // "#id" with nothing after it is rejected, and no id is echoed.
        if (space == std::string::npos)
            return "ERROR 1 Unknown command";
        // The id keeps its trailing space so replies read "#id OK".
        id = body.substr(0, space + 1);
        body = body.substr(space + 1);
    }
    // Only the upper-case copy is matched; handles and members are taken from body so they keep
    // their case.
    const std::string upper = Upper(body);

    if (StartsWith(upper, "NAME ")) {
        if (m_refuseAttach)
            return id + "ERROR 68";
        attached = true;
        return id + "OK";
    }
    if (StartsWith(upper, "PROTOCOL "))
        return id + "PROTOCOL " + std::to_string(m_protocol);
    if (upper == "GET CURRENTUSERHANDLE")
        return id + "CURRENTUSERHANDLE " + m_user;
    if (upper == "SEARCH FRIENDS") {
        std::vector<std::string> handles;
        for (const auto& contact : m_contacts)
            handles.push_back(contact.handle);
        return id + "USERS " + Join(handles);
    }
    if (upper == "SEARCH ACTIVECALLS")
        return id + "CALLS " + Join(m_calls);
    if (StartsWith(upper, "GET USER ")) {
        // Offset 9 is the length of "GET USER ".
        std::stringstream words(body.substr(9));
        std::string handle, property, extra;
        // A third word lands in extra and makes the command invalid.
        words >> handle >> property >> extra;
        if (handle.empty() || property.empty() || !extra.empty())
            return id + "ERROR 7 Invalid command";
        return id + AnswerUserProperty(handle, Upper(property));
    }
    if (StartsWith(upper, "CHAT CREATE "))
        return id + CreateChat(body.substr(12));
    // Everything else (OPEN IM, MESSAGE, CHATMESSAGE, OPEN CHAT, ...) is taken as done.
    return id + "OK";
}

}  // namespace plexon::companion
