/*
 * Turns one messenger notification into a list of typed Notification values. ParseNotification
 * drops texts over the size limit, trims trailing blanks, and then offers the same text to each
 * small parser in a fixed order. Each parser checks only the text's leading keyword and appends at
 * most one value. AfterKeyword and TakeWord peel pieces off the front of a string_view without
 * copying, and only the final values are copied into std::string.
 */
#include "companion/messenger/MessengerNotifications.h"

#include <charconv>
#include <optional>

namespace plexon::companion::messenger {

namespace {

// Both ParseCommandReply and ParseActiveCalls require this at the very start of the text.
constexpr std::string_view kCommandTag = "#QV ";

bool IsBlank(char c) {
    // '\0' counts as blank, so trailing NUL padding is trimmed as well.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

std::string_view TrimEnd(std::string_view s) {
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The text after `keyword` when the text starts with it (a keyword ends in a space), or, when
// `bare` allows, when the text is the keyword without its space and nothing after.
std::optional<std::string_view> AfterKeyword(std::string_view text, std::string_view keyword,
                                             bool bare = false) {
    // Keywords carry their trailing space, so "USERSX" does not match "USERS ". For example, "USER
    // bob FULLNAME Bob" with "USER " leaves "bob FULLNAME Bob".
    if (text.starts_with(keyword))
        return text.substr(keyword.size());
    // For example, "USERS" alone yields an empty rest, which SplitList turns into no handles.
    if (bare && text == keyword.substr(0, keyword.size() - 1))
        return std::string_view{};
    return std::nullopt;
}

// Takes the first space-delimited word off `rest`.
std::string_view TakeWord(std::string_view& rest) {
    // Leading spaces are skipped, the word ends at the next space, and rest resumes just after
    // that space. For example, rest "  bob FULLNAME x" gives "bob" and leaves "FULLNAME x"; with
    // no further space, rest becomes empty.
    std::size_t start = 0;
    while (start < rest.size() && rest[start] == ' ')
        ++start;
    std::size_t end = rest.find(' ', start);
    if (end == std::string_view::npos)
        end = rest.size();
    std::string_view word = rest.substr(start, end - start);
    rest = rest.substr(end == rest.size() ? end : end + 1);
    return word;
}

void ParseProtocol(std::string_view text, std::vector<Notification>& out) {
    auto rest = AfterKeyword(text, "PROTOCOL ");
    if (!rest)
        return;
    std::string_view digits = TakeWord(*rest);
    int version = 0;
    // from_chars refuses a leading sign other than '-' and refuses whitespace; the end check
    // refuses "12a"; a value outside int's range sets ec, so nothing is added.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    if (ec == std::errc{} && end == digits.data() + digits.size() && !digits.empty())
        out.push_back(ProtocolReply{version});
}

std::optional<std::string_view> ConnectionStatus(std::string_view text) {
    auto rest = AfterKeyword(text, "CONNSTATUS ");
    if (!rest)
        return std::nullopt;
    // Only the first word after the keyword is returned; ParseNotification calls this twice, once
    // for LOGGEDOUT and once for ONLINE.
    return TakeWord(*rest);
}

void ParseCommandReply(std::string_view text, std::vector<Notification>& out) {
    auto rest = AfterKeyword(text, kCommandTag);
    if (!rest)
        return;
    auto chat = AfterKeyword(*rest, "CHAT ");
    if (!chat)
        return;
    // "CHAT <name> <PROPERTY> <value>": the CHATNAME property names the chat a share was asked
    // from; any other reply about a chat is the one we created.
    std::string_view name = TakeWord(*chat);
    std::string_view property = TakeWord(*chat);
    // The chat name is the whole rest, spaces included. "#QV CHAT c1 CHATNAME c2" gives
    // ChatNameReply "c2", while "#QV CHAT c1 STATUS x" gives ChatCreatedReply "c1".
    if (property == "CHATNAME") {
        if (!chat->empty())
            out.push_back(ChatNameReply{std::string(*chat)});
    } else if (!name.empty()) {
        out.push_back(ChatCreatedReply{std::string(name)});
    }
}

void ParseCurrentUser(std::string_view text, std::vector<Notification>& out) {
    auto rest = AfterKeyword(text, "CURRENTUSERHANDLE ");
    if (!rest)
        return;
    // Anything after the first word is dropped.
    std::string_view handle = TakeWord(*rest);
    if (!handle.empty())
        out.push_back(CurrentUserHandle{std::string(handle)});
}

void ParseUsers(std::string_view text, std::vector<Notification>& out) {
    // The bare form is accepted, so "USERS" alone reports an empty ContactHandles.
    if (auto rest = AfterKeyword(text, "USERS ", true))
        out.push_back(ContactHandles{SplitList(*rest)});
}

void ParseUser(std::string_view text, std::vector<Notification>& out) {
    // "USERS ..." never matches here, because "USER" is followed by 'S' rather than a space.
    auto rest = AfterKeyword(text, "USER ");
    if (!rest)
        return;
    std::string_view handle = TakeWord(*rest);
    std::string_view property = TakeWord(*rest);
    if (handle.empty() || property.empty())
        return;
    // For example, "USER bob FULLNAME Bob Smith" gives handle "bob", property "FULLNAME" and value
    // "Bob Smith".
    out.push_back(UserProperty{std::string(handle), std::string(property), std::string(*rest)});
}

void ParseCall(std::string_view text, std::vector<Notification>& out) {
    auto rest = AfterKeyword(text, "CALL ");
    if (!rest)
        return;
    std::string_view id = TakeWord(*rest);
    std::string_view property = TakeWord(*rest);
    if (id.empty())
        return;
    // Other statuses, and properties other than STATUS and CONF_ID, add nothing; the CONF_ID value
    // itself is not read.
    if (property == "STATUS") {
        std::string_view status = TakeWord(*rest);
        if (status == "INPROGRESS")
            out.push_back(CallStatus{std::string(id), true});
        else if (status == "FINISHED")
            out.push_back(CallStatus{std::string(id), false});
    } else if (property == "CONF_ID") {
        out.push_back(ConferenceCall{std::string(id)});
    }
}

void ParseActiveCalls(std::string_view text, std::vector<Notification>& out) {
    auto rest = AfterKeyword(text, kCommandTag);
    if (!rest)
        return;
    // "CALLS" differs from ParseCommandReply's "CHAT ", so one "#QV " text feeds at most one of
    // the two parsers.
    if (auto calls = AfterKeyword(*rest, "CALLS ", true))
        out.push_back(ActiveCallsReply{SplitList(*calls)});
}

}  // namespace

std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < list.size()) {
        // Runs of separators give empty pieces that are skipped, so "a, b,,c" gives a, b and c.
        std::size_t end = list.find_first_of(" ,", start);
        if (end == std::string_view::npos)
            end = list.size();
        if (end > start)
            pieces.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::vector<Notification> ParseNotification(std::string_view text) {
    std::vector<Notification> out;
    // The limit applies to the raw text, trailing blanks included.
    if (text.size() > kMaxNotificationBytes)
        return out;
    text = TrimEnd(text);
    if (text.empty())
        return out;

    // With these keywords no text matches two parsers, so the result holds at most one value.
    ParseProtocol(text, out);
    if (ConnectionStatus(text) == "LOGGEDOUT")
        out.push_back(LoggedOut{});
    ParseCommandReply(text, out);
    ParseCurrentUser(text, out);
    ParseUsers(text, out);
    ParseUser(text, out);
    ParseCall(text, out);
    ParseActiveCalls(text, out);
    if (ConnectionStatus(text) == "ONLINE")
        out.push_back(ConnectedOnline{});
    return out;
}

}  // namespace plexon::companion::messenger
