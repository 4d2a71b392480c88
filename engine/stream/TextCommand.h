// The text commands a viewer sends to the presenter, and their parsing on the presenter side:
// "FullUpdateRequested", "RequestControl*role=" + name, and "InputEvent*role=" + name + events.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plexon::stream {

enum class InputEventType {
    kKeyDown,          // "kd" virtual-key
    kKeyUp,            // "ku" virtual-key
    kButtonDown,       // "bd" 1 left, 2 middle, 3 right
    kButtonUp,         // "bu"
    kButtonClick,      // "bc"
    kWheel,            // "mw" notches, positive away from the user
    kMove,             // "mm" x y
    kStartMenu,        // "win"
    kSecureAttention,  // "cad"
};

struct InputEvent {
    InputEventType type;
    int first = 0;   // key, button, notches or x
    int second = 0;  // y of a move

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct PresenterCommand {
    enum class Kind { kEmpty, kFullUpdateRequested, kRequestControl, kInputEvent, kOther };
    Kind kind = Kind::kEmpty;
    // RequestControl: the name to grant to and the grant state (1 named, 2 nobody named).
    std::string name;
    int grantState = 0;
    // InputEvent: the events that parsed, in order.
    std::vector<InputEvent> events;
    // The sender's queue id from the "*qid=" its transport appends last; 0 when absent.
    int senderQid = 0;
};

// Recognises the command by its leading keyword (case-sensitive prefix). InputEvent text is
// split at every "*" and "="; event names compare without regard to case and take their decimal
// arguments from the following tokens. A missing argument ends the walk; an argument that is
// not a number drops only its event.
PresenterCommand ParsePresenterCommand(std::string_view text);

}  // namespace plexon::stream
