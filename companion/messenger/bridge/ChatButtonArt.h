// The chat button's pictures, drawn in code: two sizes (24 and 44 pixels) in four states. White
// (0xFFFFFF) is the see-through colour: the chat window shows around the button's round face.
// The large button carries its caption under the face.
#pragma once

#include <string_view>

#include "platform/TitleBarTags.h"

namespace plexon::companion::messenger {

enum class ChatButtonState { Normal = 0, Hot = 1, Pressed = 2, Disabled = 3 };

inline constexpr int kSmallChatButton = 24;
inline constexpr int kLargeChatButton = 44;
inline constexpr unsigned kSeeThrough = 0xFFFFFF;

// size is kSmallChatButton or kLargeChatButton; the caption is drawn on the large one only.
platform::TagImage ChatButtonArt(int size, ChatButtonState state, std::string_view caption);

}  // namespace plexon::companion::messenger
