// The command texts sent to the messenger, and the link message.
#include <gtest/gtest.h>

#include <string>

#include "companion/messenger/MessengerCommands.h"
#include "tests/unit/TestSupport.h"

namespace plexon::companion::messenger {
namespace {

TEST(MessengerCommands, TextsAreExact) {
    // Each pair is the built command and the exact text the messenger must receive. Several
    // contacts are joined with ", ".
    const std::pair<std::string, const char*> cases[] = {
        {ProtocolCommand(), "Protocol 5"},
        {GetCurrentUserHandleCommand(), "get currentuserhandle"},
        {SearchFriendsCommand(), "search friends"},
        {SearchActiveCallsCommand(), "#QV search activecalls"},
        {GetUserDisplayNameCommand("ann.b"), "get user ann.b displayname"},
        {GetUserFullNameCommand("ann.b"), "get user ann.b fullname"},
        {GetUserBuddyStatusCommand("ann.b"), "get user ann.b buddystatus"},
        {GetUserOnlineStatusCommand("ann.b"), "get user ann.b onlinestatus"},
        {CreateChatCommand({"ann"}), "#QV CHAT CREATE ann"},
        {CreateChatCommand({"ann", "bob", "cy"}), "#QV CHAT CREATE ann, bob, cy"},
        {OpenImCommand("bob"), "OPEN IM bob"},
        {MessageCommand("bob", "Watch: http://h/skype?s=1&k=2&l=en"),
         "message bob Watch: http://h/skype?s=1&k=2&l=en"},
        {ChatMessageCommand("#ann/$bob;9f", "see this"), "chatmessage #ann/$bob;9f see this"},
        {OpenChatCommand("#ann/$bob;9f"), "open chat #ann/$bob;9f"},
    };
    for (const auto& [got, expected] : cases)
        EXPECT_EQ(got, expected);
}

// An argument that would change the command's words makes the whole command empty (not sent).
TEST(MessengerCommands, ArgumentsThatWouldChangeTheCommandAreRefused) {
    // Refused, in order: an empty handle, a space, a newline, a comma, no contacts, a space or an
    // empty name in the list, a carriage return, a newline in the text, an empty handle, a space
    // in the chat name, an embedded zero, and a text too long.
    const std::string refused[] = {
        GetUserDisplayNameCommand(""),
        GetUserDisplayNameCommand("bob fullname"),
        GetUserFullNameCommand("bob\nsearch friends"),
        GetUserOnlineStatusCommand("a,b"),
        CreateChatCommand({}),
        CreateChatCommand({"ann", "bob x"}),
        CreateChatCommand({"ann", ""}),
        OpenImCommand("bob\r"),
        MessageCommand("bob", "line\nchatmessage x y"),
        MessageCommand("", "text"),
        ChatMessageCommand("chat name", "text"),
        OpenChatCommand(std::string("x\0y", 3)),
        MessageCommand("bob", std::string(kMaxCommandUnits, 'a')),
    };
    for (const std::string& command : refused)
        EXPECT_EQ(command, "");
    // Just inside the buffer (with the terminating zero).
    EXPECT_FALSE(MessageCommand("bob", std::string(kMaxCommandUnits - 13, 'a')).empty());
    EXPECT_TRUE(MessageCommand("bob", std::string(kMaxCommandUnits - 12, 'a')).empty());
}

TEST(MessengerCommands, ViewingUrlAndLinkMessage) {
    // The session is printed unsigned even above the int range, and k keeps its minus sign.
    EXPECT_EQ(ViewingUrl("https://web.example", 4000000000u, -7, "en"),
              "https://web.example/skype?s=4000000000&k=-7&l=en");

    CLogger log = test::MakeDebugLogger(1);
    const std::string url = ViewingUrl("http://h", 12, 34, "de");
    // The single %s is replaced by the URL; the rest of the locale text stays as it is.
    EXPECT_EQ(LinkMessage(u"Click %s to watch", url, log),
              "Click http://h/skype?s=12&k=34&l=de to watch");
    // A locale text that asks for more than the URL is refused.
    test::DebugOutputCapture capture;
    // Two %s with only one URL gives no message at all.
    EXPECT_EQ(LinkMessage(u"%s and %s", url, log), std::nullopt);
}

}  // namespace
}  // namespace plexon::companion::messenger
