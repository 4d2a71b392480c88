// Window handles, message parameters and the message and flag numbers the engine is written
// against. A handle is a 64-bit value: an X window id for windows of other programs, or a value
// with the top bit set for our own message windows (see MsgWindow.h).
#pragma once

#include <cstdint>

#include "platform/WinTypes.h"

using HWND = std::uint64_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;
using ULONG_PTR = std::uint64_t;

// Each half is cut to 16 bits, so negative coordinates survive as two's complement: MAKELONG(-3,
// 10) is 0x000AFFFD.
inline constexpr DWORD MAKELONG(int low, int high) {
    return (static_cast<DWORD>(high & 0xFFFF) << 16) | static_cast<DWORD>(low & 0xFFFF);
}
// Takes 64 bits so that WPARAM and LPARAM both fit; bits above 32 are ignored.
inline constexpr WORD LOWORD(std::uint64_t v) {
    return static_cast<WORD>(v & 0xFFFF);
}
// HIWORD(0x04380780) is 0x0438, which is 1080. A signed value such as a wheel delta is read back
// by casting the word to int16_t.
inline constexpr WORD HIWORD(std::uint64_t v) {
    return static_cast<WORD>((v >> 16) & 0xFFFF);
}

// Window messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_ACTIVATEAPP = 0x001C;
inline constexpr UINT WM_WINDOWPOSCHANGING = 0x0046;
inline constexpr UINT WM_WINDOWPOSCHANGED = 0x0047;
// As IScreen sends it, a 1920x1080 screen at 32 bits per pixel arrives as wParam 32 and lParam
// MAKELONG(1920, 1080) = 0x04380780.
inline constexpr UINT WM_DISPLAYCHANGE = 0x007E;
inline constexpr UINT WM_NCPAINT = 0x0085;
inline constexpr UINT WM_NCACTIVATE = 0x0086;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_INITMENU = 0x0116;
inline constexpr UINT WM_INITMENUPOPUP = 0x0117;
inline constexpr UINT WM_MENUSELECT = 0x011F;
inline constexpr UINT WM_UNINITMENUPOPUP = 0x0125;
inline constexpr UINT WM_CTLCOLOREDIT = 0x0133;
inline constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_MOUSEHWHEEL = 0x020E;
inline constexpr UINT WM_HOTKEY = 0x0312;
// Messages private to a window class are numbered from here up, e.g. WM_USER + 1 = 0x0401.
inline constexpr UINT WM_USER = 0x0400;

// These are the wParam values of WM_ACTIVATE, in its low word.
inline constexpr WPARAM WA_INACTIVE = 0;
inline constexpr WPARAM WA_ACTIVE = 1;
// Hit-test code for the caption, as the wParam of WM_NCLBUTTONDOWN.
inline constexpr WPARAM HTCAPTION = 2;

// keybd_event flags.
inline constexpr DWORD KEYEVENTF_EXTENDEDKEY = 0x0001;
// Flags combine by OR: releasing an extended key passes KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP =
// 0x0003.
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

// mouse_event flags; absolute coordinates run from 0 to 65535 across the screen.
inline constexpr DWORD MOUSEEVENTF_MOVE = 0x0001;
// Press and release are separate bits, one pair per button, so a left click in one call is
// LEFTDOWN | LEFTUP = 0x0006.
inline constexpr DWORD MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr DWORD MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr DWORD MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr DWORD MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr DWORD MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr DWORD MOUSEEVENTF_MIDDLEUP = 0x0040;
// With a wheel flag, the event's data carries the signed delta in multiples of WHEEL_DELTA.
inline constexpr DWORD MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr DWORD MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr DWORD MOUSEEVENTF_ABSOLUTE = 0x8000;
// One notch away from the user is 120. One notch toward the user is -120, which a 16-bit word
// carries as 0xFF88.
inline constexpr int WHEEL_DELTA = 120;

// Mouse message state (wParam of the button and move messages, low word of the wheel's).
inline constexpr WPARAM MK_LBUTTON = 0x0001;
inline constexpr WPARAM MK_RBUTTON = 0x0002;
// These combine with the button bits: a move with the left button down and Shift held has wParam
// MK_LBUTTON | MK_SHIFT = 0x0005.
inline constexpr WPARAM MK_SHIFT = 0x0004;
inline constexpr WPARAM MK_CONTROL = 0x0008;
inline constexpr WPARAM MK_MBUTTON = 0x0010;
inline constexpr WPARAM MK_XBUTTON1 = 0x0020;
inline constexpr WPARAM MK_XBUTTON2 = 0x0040;

// Key message lParam bits.
inline constexpr LPARAM KF_EXTENDED_BIT = LPARAM{1} << 24;
inline constexpr LPARAM KF_ALTDOWN_BIT = LPARAM{1} << 29;
inline constexpr LPARAM KF_REPEAT_BIT = LPARAM{1} << 30;  // the key was down before
// LPARAM is 64 bits, so this is 0x80000000, a positive value. A key-up lParam sets both this bit
// and KF_REPEAT_BIT.
inline constexpr LPARAM KF_UP_BIT = LPARAM{1} << 31;

// Virtual-key codes the window code names; letters and digits are their ASCII upper case.
inline constexpr UINT VK_BACK = 0x08;
inline constexpr UINT VK_TAB = 0x09;
inline constexpr UINT VK_RETURN = 0x0D;
inline constexpr UINT VK_SHIFT = 0x10;
inline constexpr UINT VK_CONTROL = 0x11;
inline constexpr UINT VK_MENU = 0x12;
inline constexpr UINT VK_ESCAPE = 0x1B;
inline constexpr UINT VK_SPACE = 0x20;
inline constexpr UINT VK_PRIOR = 0x21;
inline constexpr UINT VK_NEXT = 0x22;
inline constexpr UINT VK_END = 0x23;
inline constexpr UINT VK_HOME = 0x24;
// The arrow keys run from 0x25 to 0x28 in the order left, up, right, down.
inline constexpr UINT VK_LEFT = 0x25;
inline constexpr UINT VK_UP = 0x26;
inline constexpr UINT VK_RIGHT = 0x27;
inline constexpr UINT VK_DOWN = 0x28;
inline constexpr UINT VK_INSERT = 0x2D;
inline constexpr UINT VK_DELETE = 0x2E;
// Numeric-keypad digits start here, so digit n is VK_NUMPAD0 + n, up to 0x69.
inline constexpr UINT VK_NUMPAD0 = 0x60;
inline constexpr UINT VK_DECIMAL = 0x6E;
// Function keys are consecutive: Fn is VK_F1 + n - 1, so F10 = 0x70 + 9 = 0x79.
inline constexpr UINT VK_F1 = 0x70;
inline constexpr UINT VK_F10 = 0x79;
inline constexpr UINT VK_F12 = 0x7B;
