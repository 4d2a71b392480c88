// Virtual-key codes and X keysyms for a US layout, both ways, and the PC scan code of an X
// keycode (evdev numbering, which equals scan code set 1 below 89).
#pragma once

#include <X11/X.h>

#include "platform/WinTypes.h"

namespace platform::x11 {

// NoSymbol when the virtual key has no keysym.
KeySym VkToKeysym(UINT vk);
// 0 when the keysym has no virtual key. Letters of either case map to their letter key; keypad
// keysyms without Num Lock map to the navigation keys, as a PC keyboard does.
UINT KeysymToVk(KeySym keysym);
// Scan code and extended-key flag of an X keycode; 0 when unknown.
UINT KeycodeToScan(unsigned int keycode, bool& extended);

}  // namespace platform::x11
