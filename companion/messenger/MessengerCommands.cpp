/*
 * Builds each command text by joining fixed words with checked arguments. WithWord and
 * WithWordAndText return an empty string for a bad argument, and Bounded does the same for a
 * result too long for the send buffer. The file also builds the viewing URL and fills the share
 * text with it to make the link message.
 */
#include "companion/messenger/MessengerCommands.h"

#include <algorithm>

#include "companion/LocaleTexts.h"
#include "companion/TextFormat.h"

namespace plexon::companion::messenger {

namespace {

// Control means a byte below 0x20 or DEL; bytes of 0x80 and up count as text, so UTF-8 passes.
bool IsControl(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// A handle or chat name: one word.
bool IsWord(std::string_view s) {
    return !s.empty() && std::none_of(s.begin(), s.end(),
                                      [](char c) { return IsControl(c) || c == ' ' || c == ','; });
}

bool IsLineText(std::string_view s) {
    return std::none_of(s.begin(), s.end(), IsControl);
}

// UTF-16 units of a UTF-8 text: one per sequence, two for four-byte sequences.
std::size_t Utf16Units(std::string_view s) {
    std::size_t units = 0;
    for (char c : s) {
        // Continuation bytes (10xxxxxx) add nothing, and a lead byte of 0xF0 or more starts a
        // four-byte sequence that needs a surrogate pair. For example, "a", then "é" (two bytes),
        // then a four-byte emoji give 1 + 1 + 2 = 4 units.
        auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80)
            units += (b >= 0xF0) ? 2 : 1;
    }
    return units;
}

// A command of exactly kMaxCommandUnits units is refused as well: 9999 units pass, 10000 do not.
std::string Bounded(std::string command) {
    // The buffer also holds the terminating zero.
    if (Utf16Units(command) >= kMaxCommandUnits)
        return {};
    return command;
}

std::string WithWord(std::string_view before, std::string_view word, std::string_view after) {
    if (!IsWord(word))
        return {};
    return Bounded(std::string(before).append(word).append(after));
}

std::string WithWordAndText(std::string_view before, std::string_view word, std::string_view text) {
    // Unlike the word, the text may hold spaces and commas, and it may be empty; it follows the
    // word after one space.
    if (!IsWord(word) || !IsLineText(text))
        return {};
    return Bounded(std::string(before).append(word).append(" ").append(text));
}

}  // namespace

std::string ProtocolCommand() {
    return "Protocol 5";
}
std::string GetCurrentUserHandleCommand() {
    return "get currentuserhandle";
}
std::string SearchFriendsCommand() {
    return "search friends";
}
std::string SearchActiveCallsCommand() {
    return "#QV search activecalls";
}

std::string GetUserDisplayNameCommand(std::string_view handle) {
    return WithWord("get user ", handle, " displayname");
}
std::string GetUserFullNameCommand(std::string_view handle) {
    return WithWord("get user ", handle, " fullname");
}
std::string GetUserBuddyStatusCommand(std::string_view handle) {
    return WithWord("get user ", handle, " buddystatus");
}
std::string GetUserOnlineStatusCommand(std::string_view handle) {
    return WithWord("get user ", handle, " onlinestatus");
}

std::string CreateChatCommand(const std::vector<std::string>& handles) {
    if (handles.empty())
        return {};
    std::string command = "#QV CHAT CREATE ";
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // One bad handle empties the whole command instead of leaving that contact out.
        if (!IsWord(handles[i]))
            return {};
        if (i > 0)
            command += ", ";
        command += handles[i];
    }
    return Bounded(std::move(command));
}

std::string OpenImCommand(std::string_view handle) {
    return WithWord("OPEN IM ", handle, "");
}

std::string MessageCommand(std::string_view handle, std::string_view text) {
    return WithWordAndText("message ", handle, text);
}

std::string ChatMessageCommand(std::string_view chatName, std::string_view text) {
    return WithWordAndText("chatmessage ", chatName, text);
}

std::string OpenChatCommand(std::string_view chatName) {
    return WithWord("open chat ", chatName, "");
}

std::string ViewingUrl(std::string_view webBase, std::uint32_t sessionId, std::int32_t key,
                       std::string_view locale) {
    // The key is signed, so a negative key appears with a leading '-'.
    return std::string(webBase) + "/skype?s=" + std::to_string(sessionId) +
           "&k=" + std::to_string(key) + "&l=" + std::string(locale);
}

std::optional<std::string> LinkMessage(std::u16string_view shareText, std::string_view url,
                                       CLogger& log) {
    // The URL is converted with DecodeLocaleText into the argument form FormatText fills in, and
    // the UTF-16 result goes back to UTF-8 for sending.
    const TextArgument arguments[] = {DecodeLocaleText(url)};
    auto message = FormatText("IDS_SHARE_LINK_SHARE", shareText, arguments, log);
    if (!message)
        return std::nullopt;
    return Utf16ToUtf8(*message);
}

}  // namespace plexon::companion::messenger
