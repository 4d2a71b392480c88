/*
 * Turns each incoming event into calls on the injected input interface. Keys go through Key, which
 * looks up a scan code for each virtual key. Moves are scaled to the 0..65535 absolute range
 * across the screen. Presses and clicks are first checked against the pointer position read from
 * the cursor interface. The sleep is handed in, so the pause inside a click costs no real time in
 * tests.
 */
#include "engine/capture/InputInjector.h"

namespace plexon::capture {

namespace {

using stream::InputEventType;

// The pair of mouse flags that press and release one button; a click uses both.
struct ButtonFlags {
    DWORD down, up;
};

// 1 left, 2 middle, 3 right; anything else acts as the left button.
ButtonFlags FlagsOf(int button) {
    switch (button) {
        case 2:
            return {MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP};
        case 3:
            return {MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP};
        default:
            return {MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP};
    }
}

// x x 65535 / extent with signed integer division, as the absolute move expects.
DWORD Absolute(int pixel, int extent) {
    if (extent <= 0)
        return 0;
    return static_cast<DWORD>(static_cast<long long>(pixel) * 65535 / extent);
}

}  // namespace

CInputInjector::CInputInjector(platform::IInput& input, platform::ICursor& cursor, CLogger& log,
                               Sleep sleep)
    : m_input(input), m_cursor(cursor), m_log(log), m_sleep(std::move(sleep)) {}

void CInputInjector::Execute(const std::vector<stream::InputEvent>& events,
                             const InputFrame& frame) {
    for (const stream::InputEvent& event : events) {
        switch (event.type) {
            case InputEventType::kKeyDown:
            case InputEventType::kKeyUp:
                if (frame.keyboardAllowed)
                    Key(event.first, event.type == InputEventType::kKeyUp);
                break;
            case InputEventType::kMove:
                // Event coordinates count from the shared area, so the origin is added to reach
                // screen pixels before scaling.
                m_input.mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE,
                                    Absolute(event.first + frame.origin.x, frame.screenWidth),
                                    Absolute(event.second + frame.origin.y, frame.screenHeight), 0,
                                    0);
                break;
            case InputEventType::kWheel:
                // The event's value counts notches at WHEEL_DELTA each, so -1 becomes -120,
                // carried through DWORD as its bit pattern.
                m_input.mouse_event(MOUSEEVENTF_WHEEL, 0, 0,
                                    static_cast<DWORD>(event.first * WHEEL_DELTA), 0);
                break;
            case InputEventType::kButtonDown:
                if (PointerOverShared(frame))
                    m_input.mouse_event(FlagsOf(event.first).down, 0, 0, 0, 0);
                break;
            case InputEventType::kButtonUp:
                // A release is not checked against the pointer, so a button pressed inside the
                // shared region is let go even after the pointer has left it.
                m_input.mouse_event(FlagsOf(event.first).up, 0, 0, 0, 0);
                break;
            case InputEventType::kButtonClick:
                if (PointerOverShared(frame)) {
                    const ButtonFlags flags = FlagsOf(event.first);
                    m_input.mouse_event(flags.down, 0, 0, 0, 0);
                    // Down and up are 25 ms apart, timed through the injected sleep.
                    m_sleep(std::chrono::milliseconds(25));
                    m_input.mouse_event(flags.up, 0, 0, 0, 0);
                }
                break;
            case InputEventType::kSecureAttention:
                SecureAttention();
                break;
            case InputEventType::kStartMenu:
                StartMenu();
                break;
        }
    }
}

void CInputInjector::Key(int vk, bool up) {
    if (vk < 0 || vk > 255)
        return;  // not a virtual key
    const UINT scan = m_input.MapVirtualKey(static_cast<UINT>(vk));
    m_input.keybd_event(static_cast<BYTE>(vk), static_cast<BYTE>(scan), up ? KEYEVENTF_KEYUP : 0,
                        0);
}

bool CInputInjector::PointerOverShared(const InputFrame& frame) {
    // The whole desktop needs no position check; otherwise a pointer whose position cannot be read
    // counts as outside, and the press is dropped.
    if (frame.wholeDesktop)
        return true;
    POINT pt{};
    if (!m_cursor.GetCursorPos(pt))
        return false;
    return frame.visible.Contains(pt.x, pt.y);
}

void CInputInjector::SecureAttention() {
    m_log.Log1("Sending Ctrl+Alt+Delete\n");
    // Presses Ctrl, Alt and Delete in that order and releases them in reverse, so no modifier is
    // left down.
    m_input.keybd_event(static_cast<BYTE>(VK_CONTROL), 0, 0, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_MENU), 0, 0, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_DELETE), 0, 0, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_DELETE), 0, KEYEVENTF_KEYUP, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_MENU), 0, KEYEVENTF_KEYUP, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_CONTROL), 0, KEYEVENTF_KEYUP, 0);
}

void CInputInjector::StartMenu() {
    m_input.keybd_event(static_cast<BYTE>(VK_CONTROL), 1, 0, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_ESCAPE), 1, 0, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_ESCAPE), 1, KEYEVENTF_KEYUP, 0);
    m_input.keybd_event(static_cast<BYTE>(VK_CONTROL), 1, KEYEVENTF_KEYUP, 0);
}

}  // namespace plexon::capture
