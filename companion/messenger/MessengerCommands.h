// The command texts sent to the messenger, byte for byte. Handles and chat names come from the
// messenger and the user; a command is one line of words, so an argument that could change
// the command (empty, holding a space, a comma or a control character) makes the whole command
// empty, and an empty command is never sent. Texts longer than the send buffer are refused the
// same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"

namespace plexon::companion::messenger {

// The send buffer holds this many UTF-16 units.
inline constexpr std::size_t kMaxCommandUnits = 10000;

// The "#QV " prefix marks our own requests: the messenger starts its reply with it.
std::string ProtocolCommand();              // "Protocol 5"
std::string GetCurrentUserHandleCommand();  // "get currentuserhandle"
std::string SearchFriendsCommand();         // "search friends"
std::string SearchActiveCallsCommand();     // "#QV search activecalls"
std::string GetUserDisplayNameCommand(std::string_view handle);
std::string GetUserFullNameCommand(std::string_view handle);
std::string GetUserBuddyStatusCommand(std::string_view handle);
std::string GetUserOnlineStatusCommand(std::string_view handle);
// "#QV CHAT CREATE a, b": the picked contacts, joined with ", ".
std::string CreateChatCommand(const std::vector<std::string>& handles);
std::string OpenImCommand(std::string_view handle);
// The message text may hold spaces but no line breaks or other control characters.
std::string MessageCommand(std::string_view handle, std::string_view text);
std::string ChatMessageCommand(std::string_view chatName, std::string_view text);
std::string OpenChatCommand(std::string_view chatName);

// "<base>/skype?s=<session>&k=<key>&l=<locale>": the page a contact opens to watch.
std::string ViewingUrl(std::string_view webBase, std::uint32_t sessionId, std::int32_t key,
                       std::string_view locale);
// The link message: the share text (a locale text with one "%s") filled with the viewing URL;
// nullopt (one log line) when the text does not fit.
std::optional<std::string> LinkMessage(std::u16string_view shareText, std::string_view url,
                                       CLogger& log);

}  // namespace plexon::companion::messenger
