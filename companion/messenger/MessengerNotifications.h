// Reads one notification text from the messenger into what it reports. A notification is
// recognised by its leading keyword only ("PROTOCOL ", "CONNSTATUS ", "USER ", "CALL ", ...), and
// a reply to one of our own "#QV " commands only when the text starts with "#QV ": the rest of a
// text is data (contact names, chat topics) and must never be read as another notification.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plexon::companion::messenger {

// Texts longer than this are not read at all.
inline constexpr std::size_t kMaxNotificationBytes = 1 << 20;

struct ProtocolReply {  // "PROTOCOL <n>"
    int version = 0;
    bool operator==(const ProtocolReply&) const = default;
};
struct LoggedOut {  // "CONNSTATUS LOGGEDOUT"
    bool operator==(const LoggedOut&) const = default;
};
struct ConnectedOnline {  // "CONNSTATUS ONLINE"
    bool operator==(const ConnectedOnline&) const = default;
};
struct ChatNameReply {  // "#QV CHAT <x> CHATNAME <name>": the chat a share was asked from
    std::string chatName;
    bool operator==(const ChatNameReply&) const = default;
};
struct ChatCreatedReply {  // "#QV CHAT <name> <properties>": a chat we created
    std::string chatName;
    bool operator==(const ChatCreatedReply&) const = default;
};
struct CurrentUserHandle {  // "CURRENTUSERHANDLE <handle>"
    std::string handle;
    bool operator==(const CurrentUserHandle&) const = default;
};
struct ContactHandles {  // "USERS a, b, c" (possibly none)
    std::vector<std::string> handles;
    bool operator==(const ContactHandles&) const = default;
};
struct UserProperty {  // "USER <handle> <PROPERTY> <value>"
    std::string handle;
    std::string property;  // e.g. ONLINESTATUS, FULLNAME, DISPLAYNAME, BUDDYSTATUS
    std::string value;     // the rest of the text, may be empty
    bool operator==(const UserProperty&) const = default;
};
struct CallStatus {  // "CALL <id> STATUS INPROGRESS|FINISHED"
    std::string callId;
    bool inProgress = false;  // false: finished
    bool operator==(const CallStatus&) const = default;
};
struct ConferenceCall {  // "CALL <id> CONF_ID <x>"
    std::string callId;
    bool operator==(const ConferenceCall&) const = default;
};
struct ActiveCallsReply {  // "#QV CALLS <ids>" (possibly none)
    std::vector<std::string> callIds;
    bool operator==(const ActiveCallsReply&) const = default;
};

using Notification = std::variant<ProtocolReply, LoggedOut, ChatNameReply, ChatCreatedReply,
                                  CurrentUserHandle, ContactHandles, UserProperty, CallStatus,
                                  ConferenceCall, ActiveCallsReply, ConnectedOnline>;

// Everything the text reports, in the order the program acts on them (protocol, logged out,
// chat name, chat created, current user, contact list, contact property, call, active calls,
// online). A text that is empty, too long, malformed or unknown reports nothing.
std::vector<Notification> ParseNotification(std::string_view text);

// Splits a list of handles or call ids at spaces and commas, dropping empty pieces.
std::vector<std::string> SplitList(std::string_view list);

}  // namespace plexon::companion::messenger
