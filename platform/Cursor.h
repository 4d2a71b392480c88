// The pointer: its position, and its shape with hot spot and a serial that changes with it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/WinUser.h"

namespace platform {

struct PointerShape {
    int width = 0;
    int height = 0;
    int xHot = 0;
    int yHot = 0;
    unsigned long serial = 0;
    std::vector<std::uint32_t> argb;  // width x height, top row first, premultiplied alpha
};

class ICursor {
public:
    virtual ~ICursor() = default;
    virtual bool GetCursorPos(POINT& pt) = 0;
    virtual bool GetShape(PointerShape& shape) = 0;
    // Changes whenever the shape changes; cheap to ask.
    virtual unsigned long ShapeSerial() = 0;
};

}  // namespace platform
