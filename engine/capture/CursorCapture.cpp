#include "engine/capture/CursorCapture.h"

#include <algorithm>
#include <cstring>

#include "engine/stream/StreamFormat.h"

namespace plexon::capture {

namespace {

// The background: pure red as a BGRX pixel. Nothing a cursor draws is likely to be exactly it.
constexpr std::uint32_t kBackground = 0x00FF0000;
// What an inverting cursor part leaves on red: cyan. It is sent black instead.
constexpr std::uint32_t kInverted = 0x0000FFFF;

BYTE Over(std::uint32_t source, std::uint32_t alpha, std::uint32_t background) {
    // Premultiplied source over the background, rounded; a source that is not premultiplied
    // is held to 255.
    const std::uint32_t value = source + (background * (255 - alpha) + 127) / 255;
    return static_cast<BYTE>(std::min<std::uint32_t>(value, 255));
}

bool operator!=(const POINT& a, const POINT& b) {
    return a.x != b.x || a.y != b.y;
}

}  // namespace

CCursorCapture::CCursorCapture(platform::ICursor& cursor, CUpdateWriter& writer, CLogger& log,
                               Clock clock)
    : m_cursor(cursor), m_writer(writer), m_log(log), m_clock(std::move(clock)) {
    m_lastMovement = m_clock();
}

void CCursorCapture::Reset() {
    m_bRequested.store(false, std::memory_order_relaxed);
    m_info.reset();
    m_cursorA = {};
    m_cursorB = {};
    m_lastPosition = {0, 0};
    m_lastMovement = m_clock();
    m_hotSpot = {0, 0};
    m_positionOffset = {0, 0};
    m_shapeSerial = 0;
    m_bShown = true;
}

bool CCursorCapture::CaptureCursorIfNeeded(bool fullUpdate, const CursorFrame& frame) {
    const bool requested = m_bRequested.exchange(false, std::memory_order_relaxed);
    if (!requested && !fullUpdate)
        return true;
    if (!CaptureCursor(fullUpdate, frame)) {
        m_log.Log1("CaptureCursor failed.\n");
        return false;
    }
    return true;
}

bool CCursorCapture::CaptureCursor(bool forced, const CursorFrame& frame) {
    POINT screen{0, 0};
    if (!m_cursor.GetCursorPos(screen)) {
        m_log.Log1("CCursorCapture: the pointer position cannot be read\n");
        return false;
    }
    if (!forced && frame.visible && !frame.visible->Contains(screen.x, screen.y))
        return true;

    const POINT position{screen.x - frame.origin.x, screen.y - frame.origin.y};
    const auto now = m_clock();
    // Only a real move ends the still time: a forced capture (a viewer joined) sends the
    // position again but keeps a still pointer's shape hidden.
    const bool moved = position != m_lastPosition;
    if (moved)
        m_lastMovement = now;
    const bool positionChanged = forced || moved;
    m_lastPosition = position;
    const bool shown = !m_bHideWhenStill || frame.keepShown || now - m_lastMovement < kHideAfter;

    // The image can only differ from the last one when the shape's serial or its visibility
    // changed; otherwise building and comparing it again is skipped.
    bool shapeChanged = forced;
    const unsigned long serial = m_cursor.ShapeSerial();
    if (forced || !m_info || serial != m_shapeSerial || shown != m_bShown) {
        platform::PointerShape shape;
        // No shape (the pointer is hidden on the presenter): the image stays all transparent.
        const bool haveShape = m_cursor.GetShape(shape) && shape.width > 0 && shape.height > 0 &&
                               shape.argb.size() >= static_cast<std::size_t>(shape.width) *
                                                        static_cast<std::size_t>(shape.height);
        if (!PrepareImage(forced, haveShape ? &shape : nullptr, shapeChanged))
            return false;
        Render(shown && haveShape ? &shape : nullptr);
        if (!shapeChanged)
            shapeChanged = Current() != Previous();
        m_shapeSerial = haveShape ? shape.serial : serial;
        m_bShown = shown;
        if (shapeChanged) {
            m_hotSpot = haveShape ? POINT{std::clamp(shape.xHot, 0, m_info->Width() - 1),
                                          std::clamp(shape.yHot, 0, m_info->Height() - 1)}
                                  : POINT{0, 0};
        }
    }

    if (shapeChanged) {
        // The shape carries the position: no CursorPosition follows it.
        return SendShape(position);
    }
    if (positionChanged) {
        // A lost position is not worth ending the session: the next move sends it again.
        m_writer.SendCursorPosition(position.x + m_positionOffset.x,
                                    position.y + m_positionOffset.y);
    }
    return true;
}

bool CCursorCapture::PrepareImage(bool forced, const platform::PointerShape* shape,
                                  bool& shapeChanged) {
    int width = m_info ? m_info->Width() : kDefaultSide;
    int height = m_info ? m_info->Height() : kDefaultSide;
    if (shape) {
        width = std::clamp(shape->width, 1, kMaxSide);
        height = std::clamp(shape->height, 1, kMaxSide);
    }
    if (forced) {
        m_cursorA = {};
        m_cursorB = {};
    }
    if (!m_info || m_info->Width() != width || m_info->Height() != height) {
        m_info = platform::CreateBitmapInfoStruct(32, width, height);
        if (!m_info) {
            m_log.Log1("CreateBitmapInfoStruct failed\n");
            return false;
        }
        m_cursorA = {};
        m_cursorB = {};
        shapeChanged = true;
    }
    if (m_cursorA.empty()) {
        m_log.Log2("Getting new memory for Cursor A and B\n");
        // Different contents, so that the first comparison always finds a change.
        m_cursorA.assign(m_info->ImageSize(), 0x00);
        m_cursorB.assign(m_info->ImageSize(), 0x01);
    }
    m_bCurrentIsA = !m_bCurrentIsA;
    return true;
}

void CCursorCapture::Render(const platform::PointerShape* shape) {
    std::vector<BYTE>& image = Current();
    const int width = m_info->Width();
    const int height = m_info->Height();
    const DWORD stride = m_info->Stride();
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            stream::PutU32(image.data() + row * stride + 4 * x, kBackground);
    // The transparent colour is the background as the first pixel shows it.
    m_transparentColor = image[0] + image[1] * 256u + image[2] * 65536u;

    if (shape) {
        const int rows = std::min(height, shape->height);
        const int columns = std::min(width, shape->width);
        for (int y = 0; y < rows; ++y) {
            BYTE* out = image.data() + (height - 1 - y) * stride;  // bottom-up rows
            const std::uint32_t* in =
                shape->argb.data() + static_cast<std::size_t>(y) * shape->width;
            for (int x = 0; x < columns; ++x) {
                const std::uint32_t argb = in[x];
                const std::uint32_t alpha = argb >> 24;
                BYTE* pixel = out + 4 * x;
                pixel[0] = Over(argb & 0xFF, alpha, kBackground & 0xFF);
                pixel[1] = Over((argb >> 8) & 0xFF, alpha, (kBackground >> 8) & 0xFF);
                pixel[2] = Over((argb >> 16) & 0xFF, alpha, (kBackground >> 16) & 0xFF);
                pixel[3] = 0;
            }
        }
    }
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            BYTE* pixel = image.data() + row * stride + 4 * x;
            if (stream::GetU32(pixel) == kInverted)
                stream::PutU32(pixel, 0);
        }
}

bool CCursorCapture::SendShape(const POINT& position) {
    m_positionOffset = {-m_hotSpot.x, -m_hotSpot.y};
    const std::vector<BYTE>& bits = Current();
    const DWORD imageSize = m_info->ImageSize();
    const DWORD infoLength = sizeof(BITMAPINFOHEADER) + m_info->ColorTableBytes();
    const DWORD offBits = sizeof(BITMAPFILEHEADER) + infoLength;
    const BITMAPFILEHEADER fileHeader{kBitmapFileType, offBits + imageSize, 0, 0, offBits};

    m_log.Log2("Sending Cursor Data\n");
    m_log.DumpPacket(bits.data(), imageSize, "Cursor");
    return m_writer.SendCursorData(
        bits.data(), position.x + m_positionOffset.x, position.y + m_positionOffset.y, m_hotSpot.x,
        m_hotSpot.y, m_info->Width(), m_info->Height(), 0, m_transparentColor, &fileHeader,
        sizeof fileHeader, m_info->Block(), infoLength, imageSize);
}

}  // namespace plexon::capture
