// The pointer as the viewers see it. Screen captures never hold the pointer, so it travels on its
// own: its shape as a small image on a transparent colour (CursorData), and, while the shape
// stays the same, its place alone (CursorPosition). A pointer left still for 10 seconds loses its
// shape (the image becomes all transparent) until it moves again, unless the caller keeps it.
//
// The controller owns one CCursorCapture for its whole life and calls CaptureCursorIfNeeded from
// its capture tick after every successful capture; the cursor backend, the writer and the clock
// are handed in, so the whole logic runs in unit tests without a display or real time.
//
// The cursor image is a 32-bit DIB (bottom-up BGRX rows, no colour table) of the pointer shape's
// own size, bounded by kMaxSide. Its background is pure red, which is the transparent colour
// 0xFF0000 (blue + green x 256 + red x 65536 of the first pixel); the shape is blended over it,
// and the cyan that inverting cursor parts leave there is turned black. Two buffers alternate:
// the new image goes into one while the other holds the previous, and CursorData goes out only
// when they differ (or the capture is forced).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "common/log/Logger.h"
#include "engine/capture/UpdateWriter.h"
#include "platform/Cursor.h"
#include "platform/Dib.h"
#include "platform/Region.h"

namespace plexon::capture {

// What the caller knows of the shared area at the moment of a capture.
struct CursorFrame {
    // The shared area's top-left in screen coordinates ((0, 0) when the whole desktop is
    // shared). Positions sent are counted from it, so a moved area moves the cursor too.
    POINT origin{0, 0};
    // Sharing chosen windows: their visible region in screen coordinates. A pointer outside it
    // sends nothing unless the capture is forced. Null when the whole desktop is shared.
    const platform::CRegion* visible = nullptr;
    // Remote control is granted or annotation is active: the shape stays shown however long
    // the pointer is still.
    bool keepShown = false;
};

class CCursorCapture {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // A pointer still for this long is sent without its shape.
    static constexpr std::chrono::milliseconds kHideAfter{10000};
    // Image side used before any shape was seen, and the largest side kept (bigger shapes are
    // cut), so the buffers stay small whatever the cursor theme.
    static constexpr int kDefaultSide = 32;
    static constexpr int kMaxSide = 256;

    CCursorCapture(platform::ICursor& cursor, CUpdateWriter& writer, CLogger& log,
                   Clock clock = &std::chrono::steady_clock::now);

    // The HideCursor setting (on by default): hide the shape of a pointer still for 10 s.
    void SetHideWhenStill(bool hide) { m_bHideWhenStill = hide; }

    // Asks for a cursor capture at the next CaptureCursorIfNeeded (the pointer moved, control
    // was granted, the shared area was resized). Safe from any thread.
    void RequestCapture() { m_bRequested.store(true, std::memory_order_relaxed); }

    // Forgets the image buffers, the request, the last position and shape; the still time
    // starts now. The next capture sends the shape.
    void Reset();

    // Takes and clears the request; without it and without a full update does nothing.
    // Otherwise captures, forced by a full update. On failure logs "CaptureCursor failed.\n"
    // and returns false: the caller stops the session with status 4.
    bool CaptureCursorIfNeeded(bool fullUpdate, const CursorFrame& frame);

    // Sends CursorData when the shape changed (always when forced), else CursorPosition when
    // the position changed (always when forced), else nothing. Only a real move ends the still
    // time; a forced capture does not. Fails when the pointer cannot be read, the image cannot
    // be built or CursorData cannot be sent.
    bool CaptureCursor(bool forced, const CursorFrame& frame);

private:
    // Makes the image fit the shape's size; a new size means new buffers and a changed shape.
    bool PrepareImage(bool forced, const platform::PointerShape* shape, bool& shapeChanged);
    // Draws the shape (or nothing) over the transparent background into the current buffer.
    void Render(const platform::PointerShape* shape);
    bool SendShape(const POINT& position);

    std::vector<BYTE>& Current() { return m_bCurrentIsA ? m_cursorA : m_cursorB; }
    std::vector<BYTE>& Previous() { return m_bCurrentIsA ? m_cursorB : m_cursorA; }

    platform::ICursor& m_cursor;
    CUpdateWriter& m_writer;
    CLogger& m_log;
    Clock m_clock;

    std::atomic<bool> m_bRequested{false};
    bool m_bHideWhenStill = true;

    std::unique_ptr<platform::CBitmapInfo> m_info;  // the cursor image's header; null: none yet
    std::vector<BYTE> m_cursorA;
    std::vector<BYTE> m_cursorB;
    bool m_bCurrentIsA = false;
    DWORD m_transparentColor = 0;

    POINT m_lastPosition{0, 0};  // counted from the frame's origin
    std::chrono::steady_clock::time_point m_lastMovement;
    POINT m_hotSpot{0, 0};
    POINT m_positionOffset{0, 0};  // minus the hot spot, fixed when a shape is sent
    unsigned long m_shapeSerial = 0;
    bool m_bShown = true;  // whether the last image drawn holds the shape
};

}  // namespace plexon::capture
