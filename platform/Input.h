// Keyboard and mouse synthesis with the semantics of keybd_event and mouse_event: virtual-key
// codes, absolute moves in 0..65535 across the screen, wheel data in multiples of WHEEL_DELTA.
#pragma once

#include "platform/WinUser.h"

namespace platform {

class IInput {
public:
    virtual ~IInput() = default;
    virtual void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra) = 0;
    virtual void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra) = 0;
    // The scan code of a virtual key (MapVirtualKey with type 0); 0 when it has none.
    virtual UINT MapVirtualKey(UINT vk) = 0;
};

// Maps an absolute coordinate of 0..65535 to a pixel of a screen extent. Rounds up, so that a
// pixel p sent as p x 65535 / extent (integer division) comes back as p.
inline int AbsoluteToPixel(DWORD value, int extent) {
    if (extent <= 0)
        return 0;
    const long long v = static_cast<long long>(value & 0xFFFF);
    const long long p = (v * extent + 65534) / 65535;
    return static_cast<int>(p < extent ? p : extent - 1);
}

}  // namespace platform
