// Reading the messenger's notifications: every kind, by its leading keyword only, and texts that
// are empty, malformed or carry another notification's keyword inside their data.
#include <gtest/gtest.h>

#include <string>

#include "companion/messenger/MessengerNotifications.h"

namespace plexon::companion::messenger {
namespace {

using List = std::vector<Notification>;
using Strings = std::vector<std::string>;

struct Case {
    std::string text;
    List expected;
};

// Each item's variant alternative is compared by index first, so a wrong kind of notification
// shows clearly before the full equality check.
void ExpectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        List got = ParseNotification(c.text);
        // This is an ASSERT, so a count mismatch stops before the items are indexed out of range.
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index(), c.expected[i].index()) << "item " << i;
            EXPECT_TRUE(got[i] == c.expected[i]) << "item " << i;
        }
    }
}

// Only INPROGRESS and FINISHED give a CallStatus, as true and false; RINGING gives nothing. USERS
// lists split on commas and runs of spaces, and "USERS" with or without a trailing space gives an
// empty list.
TEST(MessengerNotifications, EveryKind) {
    ExpectCases({
        {"PROTOCOL 5", {ProtocolReply{5}}},
        {"PROTOCOL 3", {ProtocolReply{3}}},
        {"CONNSTATUS LOGGEDOUT", {LoggedOut{}}},
        {"CONNSTATUS ONLINE", {ConnectedOnline{}}},
        {"#QV CHAT #ann/$bob;9f0c CHATNAME #ann/$bob;9f0c", {ChatNameReply{"#ann/$bob;9f0c"}}},
        {"#QV CHAT #ann/$bob;9f0c STATUS DIALOG", {ChatCreatedReply{"#ann/$bob;9f0c"}}},
        {"#QV CHAT #ann/$bob;9f0c", {ChatCreatedReply{"#ann/$bob;9f0c"}}},
        {"CURRENTUSERHANDLE ann.archer", {CurrentUserHandle{"ann.archer"}}},
        {"USERS bob, cy,dee  eve", {ContactHandles{Strings{"bob", "cy", "dee", "eve"}}}},
        {"USERS ", {ContactHandles{}}},
        {"USERS", {ContactHandles{}}},
        {"USER bob ONLINESTATUS AWAY", {UserProperty{"bob", "ONLINESTATUS", "AWAY"}}},
        {"USER bob FULLNAME Bob van Bode", {UserProperty{"bob", "FULLNAME", "Bob van Bode"}}},
        {"USER bob DISPLAYNAME ", {UserProperty{"bob", "DISPLAYNAME", ""}}},
        {"USER bob BUDDYSTATUS 2", {UserProperty{"bob", "BUDDYSTATUS", "2"}}},
        {"CALL 15 STATUS INPROGRESS", {CallStatus{"15", true}}},
        {"CALL 15 STATUS FINISHED", {CallStatus{"15", false}}},
        {"CALL 15 STATUS RINGING", {}},
        {"CALL 15 CONF_ID 42", {ConferenceCall{"15"}}},
        {"#QV CALLS 15, 16", {ActiveCallsReply{Strings{"15", "16"}}}},
        {"#QV CALLS ", {ActiveCallsReply{}}},
        {"#QV CALLS", {ActiveCallsReply{}}},
        // Line ends the messenger may leave on a text do not change it.
        {"PROTOCOL 7\r\n", {ProtocolReply{7}}},
    });
}

// A reply to the chat request that also names the chat: only the chat-name case, never both.
TEST(MessengerNotifications, ChatNameReplyIsNotAlsoAChatCreated) {
    // The text ends in CHATNAME with the same id, so only ChatNameReply comes out.
    ExpectCases({
        {"#QV CHAT #x/$y;1 CHATNAME #x/$y;1", {ChatNameReply{"#x/$y;1"}}},
    });
}

// Keywords inside a notification's data belong to the data.
TEST(MessengerNotifications, KeywordsInsideDataAreNotNotifications) {
    // Only the first keyword decides the kind. The rest of the text is data, even when it looks
    // like another notification. The same holds when the handle itself is a keyword, as in "USER
    // PROTOCOL". A leading space or an unknown first word gives nothing.
    ExpectCases({
        {"USER bob FULLNAME #QV CHAT x", {UserProperty{"bob", "FULLNAME", "#QV CHAT x"}}},
        {"USER bob DISPLAYNAME CONNSTATUS LOGGEDOUT",
         {UserProperty{"bob", "DISPLAYNAME", "CONNSTATUS LOGGEDOUT"}}},
        {"USER bob FULLNAME x CALL 1 STATUS FINISHED",
         {UserProperty{"bob", "FULLNAME", "x CALL 1 STATUS FINISHED"}}},
        {"USER bob DISPLAYNAME #QV CALLS 1", {UserProperty{"bob", "DISPLAYNAME", "#QV CALLS 1"}}},
        {"USER PROTOCOL DISPLAYNAME 1", {UserProperty{"PROTOCOL", "DISPLAYNAME", "1"}}},
        {"CURRENTUSERHANDLE bob USERS a, b", {CurrentUserHandle{"bob"}}},
        // A chat topic holding the chat-name keyword does not name the chat.
        {"#QV CHAT #x/$y;1 TOPIC hi CHATNAME evil", {ChatCreatedReply{"#x/$y;1"}}},
        {"CHATMESSAGE 7 BODY #QV CHAT x", {}},
        {"MESSAGE 7 BODY PROTOCOL 3", {}},
        {"x #QV CALLS 1", {}},
        {" PROTOCOL 5", {}},
    });
}

// Missing fields, a number that is not a whole number or does not fit, unknown CONNSTATUS values,
// lowercase keywords and unhandled kinds such as ERROR all give an empty list.
TEST(MessengerNotifications, EmptyMalformedAndUnknownTextsReportNothing) {
    ExpectCases({
        {"", {}},
        {" ", {}},
        {"\r\n", {}},
        {std::string(1, '\0'), {}},
        {"PROTOCOL", {}},
        {"PROTOCOL ", {}},
        {"PROTOCOL five", {}},
        {"PROTOCOL 5x", {}},
        {"PROTOCOL 99999999999999999999", {}},
        {"CONNSTATUS", {}},
        {"CONNSTATUS AWAY", {}},
        {"CONNSTATUS ONLINEX", {}},
        {"CURRENTUSERHANDLE ", {}},
        {"USER ", {}},
        {"USER bob", {}},
        {"USER bob ", {}},
        {"CALL ", {}},
        {"CALL 5", {}},
        {"CALL 5 STATUS", {}},
        {"#QV ", {}},
        {"#QV CHAT ", {}},
        {"#QV CHAT x CHATNAME ", {}},
        {"#QV", {}},
        {"#QVCALLS 1", {}},
        {"protocol 5", {}},
        {"SKYPEVERSION 9.0", {}},
        {"ERROR 68 Access denied", {}},
    });
}

TEST(MessengerNotifications, OverlongTextIsNotRead) {
    std::string users = "USERS ";
    // "USERS " plus kMaxNotificationBytes letters is 6 bytes over the limit, so nothing is read.
    users.append(kMaxNotificationBytes, 'a');
    EXPECT_TRUE(ParseNotification(users).empty());
    // Cut to exactly kMaxNotificationBytes, the text is read: "USERS " followed by one run of
    // letters, which is a single handle.
    users.resize(kMaxNotificationBytes);
    auto within = ParseNotification(users);
    ASSERT_EQ(within.size(), 1u);
    EXPECT_EQ(std::get<ContactHandles>(within[0]).handles.size(), 1u);
}

TEST(MessengerNotifications, SplitListUsesSpacesAndCommas) {
    // Spaces and commas both separate items, and the empty pieces between separators are dropped.
    const std::pair<const char*, Strings> cases[] = {
        {"", {}},
        {" , ,", {}},
        {"a", {"a"}},
        {"a,b c, d ,e", {"a", "b", "c", "d", "e"}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(SplitList(text), expected) << text;
}

}  // namespace
}  // namespace plexon::companion::messenger
