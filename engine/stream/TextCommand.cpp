#include "engine/stream/TextCommand.h"

#include <strings.h>
#include <charconv>
#include <cstring>
#include <optional>

namespace plexon::stream {
namespace {

constexpr std::string_view kFullUpdateRequested = "FullUpdateRequested";
constexpr std::string_view kRequestControl = "RequestControl";
constexpr std::string_view kInputEvent = "InputEvent";

struct EventName {
    const char* name;
    InputEventType type;
    int argumentCount;
};
constexpr EventName kEventNames[] = {
    {"kd", InputEventType::kKeyDown, 1},     {"ku", InputEventType::kKeyUp, 1},
    {"bd", InputEventType::kButtonDown, 1},  {"bu", InputEventType::kButtonUp, 1},
    {"bc", InputEventType::kButtonClick, 1}, {"mw", InputEventType::kWheel, 1},
    {"mm", InputEventType::kMove, 2},        {"cad", InputEventType::kSecureAttention, 0},
    {"win", InputEventType::kStartMenu, 0},
};

const EventName* FindEvent(std::string_view token) {
    for (const EventName& e : kEventNames)
        if (token.size() == std::strlen(e.name) &&
            ::strncasecmp(token.data(), e.name, token.size()) == 0)
            return &e;
    return nullptr;
}

// Splits at "*" and "="; empty tokens between adjacent separators are skipped.
std::vector<std::string_view> Tokenize(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of("*=", start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        if (stop > start)
            tokens.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return tokens;
}

// A decimal number as "%d" reads it: optional blanks and sign, then at least one digit; what
// follows the digits is ignored. Values outside int are refused rather than wrapped.
std::optional<int> ParseDecimal(std::string_view token) {
    std::size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || token[i] == '\t'))
        ++i;
    if (i < token.size() && token[i] == '+')
        ++i;
    int value = 0;
    const auto [ptr, ec] = std::from_chars(token.data() + i, token.data() + token.size(), value);
    if (ec != std::errc())
        return std::nullopt;
    return value;
}

void ParseRequestControl(std::string_view text, PresenterCommand& command) {
    const std::size_t role = text.find("role=");
    if (role == std::string_view::npos) {
        command.grantState = 2;
        return;
    }
    std::string_view name = text.substr(role + 5);
    name = name.substr(0, name.find('*'));
    command.name = std::string(name);
    command.grantState = 1;
}

void ParseInputEvents(std::string_view text, PresenterCommand& command) {
    const std::vector<std::string_view> tokens = Tokenize(text);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const EventName* event = FindEvent(tokens[i]);
        if (!event)
            continue;
        if (i + event->argumentCount >= tokens.size())
            return;  // an argument is missing
        InputEvent parsed{event->type};
        bool valid = true;
        if (event->argumentCount >= 1) {
            const auto first = ParseDecimal(tokens[i + 1]);
            valid = first.has_value();
            parsed.first = first.value_or(0);
        }
        if (event->argumentCount >= 2) {
            const auto second = ParseDecimal(tokens[i + 2]);
            valid = valid && second.has_value();
            parsed.second = second.value_or(0);
        }
        i += event->argumentCount;
        if (valid)
            command.events.push_back(parsed);
    }
}

// The sender's transport appends "*qid=" and its queue id after everything else: the last one.
int SenderQid(std::string_view text) {
    const std::size_t at = text.rfind("*qid=");
    if (at == std::string_view::npos)
        return 0;
    const auto qid = ParseDecimal(text.substr(at + 5));
    return qid && *qid > 0 ? *qid : 0;
}

}  // namespace

PresenterCommand ParsePresenterCommand(std::string_view text) {
    PresenterCommand command;
    command.senderQid = SenderQid(text);
    if (text.starts_with(kFullUpdateRequested)) {
        command.kind = PresenterCommand::Kind::kFullUpdateRequested;
    } else if (text.starts_with(kRequestControl)) {
        command.kind = PresenterCommand::Kind::kRequestControl;
        ParseRequestControl(text, command);
    } else if (text.starts_with(kInputEvent)) {
        command.kind = PresenterCommand::Kind::kInputEvent;
        ParseInputEvents(text, command);
    } else if (!text.empty()) {
        command.kind = PresenterCommand::Kind::kOther;
    }
    return command;
}

}  // namespace plexon::stream
