// Replays a viewer's input events on the presenter's desktop through keyboard and mouse
// synthesis, with the guards that keep a viewer inside what is shared: keys only once the
// keyboard is allowed (a shared program has had the foreground), presses and clicks only with
// the pointer over the visible shared region. Releases, moves and wheel turns always pass, so
// that nothing is left held down.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "common/log/Logger.h"
#include "engine/stream/TextCommand.h"
#include "platform/Cursor.h"
#include "platform/Input.h"
#include "platform/Region.h"

namespace plexon::capture {

// Where the shared image lies on the screen when events arrive.
struct InputFrame {
    POINT origin{0, 0};   // the shared area's top-left on the screen
    int screenWidth = 0;  // the screen size the absolute coordinates run across
    int screenHeight = 0;
    bool wholeDesktop = true;
    platform::CRegion visible;  // application mode: where shared windows show (screen)
    bool keyboardAllowed = false;
};

class CInputInjector {
public:
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    CInputInjector(platform::IInput& input, platform::ICursor& cursor, CLogger& log, Sleep sleep);

    // Runs the events in order; a refused event is dropped and the rest go on.
    void Execute(const std::vector<stream::InputEvent>& events, const InputFrame& frame);
    // Ctrl+Alt+Delete: on X the desktop decides what the sequence means.
    void SecureAttention();
    // Ctrl+Esc, the keys that open the desktop's main menu.
    void StartMenu();

private:
    void Key(int vk, bool up);
    bool PointerOverShared(const InputFrame& frame);

    platform::IInput& m_input;
    platform::ICursor& m_cursor;
    CLogger& m_log;
    Sleep m_sleep;
};

}  // namespace plexon::capture
