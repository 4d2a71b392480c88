// CViewerGraphics: decoding the update stream into the back buffer and the cursor, and the
// changed region that the paint follows. Runs on the transport's read thread.
#include <algorithm>
#include <cmath>

#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "engine/viewer/ViewerGraphics.h"

namespace plexon::viewer {

using namespace plexon::stream;

namespace {

// The vertical scroll bar's width and the horizontal one's height on the host page.
constexpr int kScrollBarSize = 17;
// Client coordinates are kept well inside 32 bits whatever a peer sends.
constexpr double kCoordinateLimit = 1 << 24;

// Truncates toward zero, then clamps to plus or minus 2^24, so the cast to LONG cannot overflow.
// For example, 3.9 gives 3, -3.9 gives -3, and 1e9 gives 16777216.
LONG ClampCoordinate(double v) {
    return static_cast<LONG>(std::clamp(std::trunc(v), -kCoordinateLimit, kCoordinateLimit));
}

}  // namespace

// Runs each message of the packet through HandleMessage, collecting tile rectangles in one
// PacketChanges. The result is 0 when the walker reports kComplete and 1 otherwise.
int CViewerGraphics::ParseCommand(const BYTE* data, std::size_t length) {
    m_log.Log2("ParseCommand(...,%ld)\n", static_cast<long>(length));
    PacketChanges changes;
    const WalkResult result = WalkPacket(
        data, length,
        [&](const StreamMessage& m) { return HandleMessage(m.command, m.body, m.length, changes); },
        m_log);
    // Rectangles left over from an update that has no EndUpdate in this packet are queued in the
    // changed region. They are painted at the next Invalidate, not here.
    AddToChangedArea(changes.rects);
    return result == WalkResult::kComplete ? 0 : 1;
}

// Merges only with the last rectangle added. Example: last {0,100,64,116} and new {0,84,64,100}
// share left and right, and last.top equals rect.bottom, so last becomes {0,84,64,116}. A
// rectangle that would fit an earlier, non-last entry is appended instead.
void CViewerGraphics::PacketChanges::Add(const RECT& rect) {
    // The encoder sends a tile's rows one by one, upwards: stack them into one rectangle.
    if (!rects.empty()) {
        RECT& last = rects.back();
        if (last.left == rect.left && last.right == rect.right &&
            (last.top == rect.bottom || last.bottom == rect.top)) {
            last.top = std::min(last.top, rect.top);
            last.bottom = std::max(last.bottom, rect.bottom);
            return;
        }
    }
    rects.push_back(rect);
}

// Returns false only from OnBitmapRect when there is no image. A refused message is counted and
// logged, and true is still returned so the rest of the packet is read.
bool CViewerGraphics::HandleMessage(std::uint32_t command, const BYTE* body, std::uint32_t length,
                                    PacketChanges& changes) {
    switch (command) {
        case kResize: {
            const auto size = ParsePair(body, length);
            if (!size || size->x < 0 || size->y < 0 || size->x > CBackBuffer::kMaxSide ||
                size->y > CBackBuffer::kMaxSide) {
                Refuse("Resize", "size outside 0..16384");
                return true;
            }
            OnResizeMessage(size->x, size->y);
            return true;
        }
        // The file header carries nothing the back buffer uses, so it is accepted and ignored.
        case kBitmapFileHeader:
            return true;
        case kBitmapInfoHeader:
            OnBitmapInfoHeader(body, length);
            return true;
        case kBitmapImageData:
            OnBitmapImageData(body, length);
            return true;
        case kBitmapRect:
            return OnBitmapRect(body, length, changes);
        // Clearing the flag lets RequestFullUpdate send a new request if this update fails.
        case kBeginUpdate:
            m_bFullUpdateRequested = false;
            return true;
        case kEndUpdate:
            AddToChangedArea(changes.rects);
            Invalidate();
            return true;
        case kCursorPosition: {
            const auto position = ParsePair(body, length);
            if (!position) {
                Refuse("CursorPosition", "body shorter than 8 bytes");
                return true;
            }
            // While this viewer controls input, the local pointer position wins and remote
            // positions are dropped.
            if (!m_input.InControl())
                OnCursorPosition(position->x, position->y, false);
            return true;
        }
        case kCursorData:
            OnCursorData(body, length);
            return true;
        case kColorTable:
            OnColorTable(body, length);
            return true;
        case kRemoteControl: {
            const auto control = ParseRemoteControl(body, length);
            if (!control) {
                Refuse("RemoteControl", "name longer than its message");
                return true;
            }
            // A state above zero counts as control granted.
            m_input.OnRemoteControl(control->state > 0, control->name);
            return true;
        }
        default:
            return true;  // the walker has refused every other number
    }
}

void CViewerGraphics::Refuse(const char* message, const std::string& why) {
    ++m_nRefused;
    m_log.Log1("%s refused: %s\n", message, why.c_str());
}

// exchange lets only the first caller send. Later calls return at once until BeginUpdate or a
// fully applied image clears the flag.
void CViewerGraphics::RequestFullUpdate() {
    if (m_bFullUpdateRequested.exchange(true))
        return;
    SendViewerCommand("ac=sd&data=FullUpdateRequested");
}

// The image size is recorded under m_viewMutex. When unscaled, the control size, at least 100 on
// each side, is handed to the window thread through the pending fields and kMsgUserSize. The whole
// client area is then queued as changed, without an Invalidate.
void CViewerGraphics::OnResizeMessage(int width, int height) {
    try {
        bool scaled;
        {
            std::lock_guard lock(m_viewMutex);
            m_bBordersDirty = true;
            m_nImageWidth = width;
            m_nImageHeight = height;
            scaled = m_bScaled;
        }
        if (!scaled) {
            // Each side is raised to at least 100. For example, 80x600 gives 100x600.
            const int w = width <= 100 ? 100 : width, h = height <= 100 ? 100 : height;
            {
                std::lock_guard lock(m_pendingMutex);
                m_pendingControlSize = std::make_pair(w, h);
                m_strPendingWidth = std::to_string(w);
                m_strPendingHeight = std::to_string(h);
                m_bPendingSize = true;
            }
            PostToWindow(kMsgUserSize);
        }
        const RECT client{0, 0, m_owner.ClientWidth(), m_owner.ClientHeight()};
        std::lock_guard lock(m_regionMutex);
        m_changed.Union(client);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in OnResizeMessage\n");
    }
}

void CViewerGraphics::OnBitmapInfoHeader(const BYTE* body, std::size_t length) {
    std::string why;
    std::unique_ptr<CBackBuffer> buffer;
    try {
        // A refused header leaves buffer null with a reason. A bad_alloc does the same, so a new
        // header always replaces the old image, even when it fails.
        buffer = CBackBuffer::Create(body, length, why);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    }
    {
        // A refused header leaves no image, so that what follows it asks for a full update
        // rather than landing in the previous image's layout.
        std::lock_guard lock(m_imageMutex);
        m_backBuffer = std::move(buffer);
    }
    if (!why.empty())
        Refuse("BitmapInfoHeader", why);
}

// Reads the size, compares it with the last Resize, applies the pixels, and then marks the whole
// image as changed. The paint itself waits for EndUpdate.
void CViewerGraphics::OnBitmapImageData(const BYTE* body, std::size_t length) {
    int width = 0, height = 0;
    {
        std::lock_guard lock(m_imageMutex);
        if (m_backBuffer) {
            width = m_backBuffer->Width();
            height = m_backBuffer->Height();
        }
    }
    // With no image there is no layout to decode into, so only a full update can recover.
    if (width == 0) {
        RequestFullUpdate();
        return;
    }
    bool resized;
    {
        std::lock_guard lock(m_viewMutex);
        resized = m_nImageWidth != width || m_nImageHeight != height;
    }
    // A header whose size differs from the last Resize is handled as a Resize, so the control and
    // layout follow the real image.
    if (resized) {
        m_log.Log2("Caught a resize in OnBitmapImageData()\n");
        OnResizeMessage(width, height);
    }
    std::string why;
    bool applied;
    {
        std::lock_guard lock(m_imageMutex);
        // Checked again because the image lock was released above, and Stop may have released the
        // image in between.
        applied = m_backBuffer && m_backBuffer->ApplyImageData(body, length, why);
        if (!m_backBuffer)
            why = "no image";
    }
    if (!applied) {
        Refuse("BitmapImageData", why);
        RequestFullUpdate();
        return;
    }
    // A complete image answers any outstanding request, so the next failure may ask again.
    m_bFullUpdateRequested = false;
    AddToChangedArea(0, 0, width, height, false);
}

// Places one tile in the back buffer and records its rectangle in changes. A short body or a
// refused tile asks for a full update but keeps the walk going.
bool CViewerGraphics::OnBitmapRect(const BYTE* body, std::size_t length, PacketChanges& changes) {
    const auto rect = ParseBitmapRect(body, length);
    std::string why;
    bool haveImage, applied = false;
    {
        std::lock_guard lock(m_imageMutex);
        haveImage = m_backBuffer != nullptr;
        if (haveImage && rect)
            applied = m_backBuffer->ApplyRect(rect->x, rect->y, rect->width, rect->height,
                                              rect->pixels, rect->pixelBytes, why);
    }
    if (!haveImage) {
        RequestFullUpdate();
        m_log.Log1("waiting for full update - discard packet with partials\n");
        return false;
    }
    if (!applied) {
        Refuse("BitmapRect", rect ? why : "body shorter than 16 bytes");
        RequestFullUpdate();
        return true;
    }
    // The rectangle is in image coordinates; AddToChangedArea converts it later.
    changes.Add(RECT{rect->x, rect->y, rect->x + rect->width, rect->y + rect->height});
    return true;
}

void CViewerGraphics::OnColorTable(const BYTE* body, std::size_t length) {
    const auto table = ParseColorTable(body, length);
    if (!table) {
        Refuse("ColorTable", "range outside 0..255 or longer than its message");
        return;
    }
    std::string why = "no image";
    bool applied = false, changed = false;
    int width = 0, height = 0;
    {
        std::lock_guard lock(m_imageMutex);
        if (m_backBuffer) {
            // changed reports whether any entry actually differed, so an unchanged table causes no
            // repaint.
            applied = m_backBuffer->ApplyColorTable(table->first, table->last,
                                                    reinterpret_cast<const BYTE*>(table->entries),
                                                    changed, why);
            width = m_backBuffer->Width();
            height = m_backBuffer->Height();
        }
    }
    if (!applied) {
        Refuse("ColorTable", why);
        return;
    }
    // New colours change pixels everywhere, not only in this update's rectangles.
    if (changed)
        AddToChangedArea(0, 0, width, height, false);
}

// Queues the local pointer shape for the paint thread, then replaces the remote cursor's shape,
// hot spot and, when not in control, its position.
void CViewerGraphics::OnCursorData(const BYTE* body, std::size_t length) {
    try {
        bool haveImage;
        {
            std::lock_guard lock(m_imageMutex);
            haveImage = m_backBuffer != nullptr;
        }
        if (!haveImage) {
            RequestFullUpdate();
            return;
        }
        const auto cursor = ParseCursorData(body, length);
        if (!cursor) {
            m_log.Log1("OnCursorData - invalid data size, ignoring\n");
            return;
        }
        const bool inControl = m_input.InControl();
        {
            std::lock_guard lock(m_pendingMutex);
            // This is set even for a hidden or shapeless cursor, so the pointer follows control
            // changes with every CursorData message.
            m_pendingPointer =
                inControl ? platform::ViewerPointer::kHidden : platform::ViewerPointer::kCross;
        }
        // A hidden cursor keeps its previous shape and position.
        if (cursor->hidden != 0)
            return;
        m_log.Log2(">>OnCursorData(...)\n");
        // A zero info length also keeps the previous shape.
        if (cursor->infoLength == 0)
            return;
        std::string why;
        {
            std::lock_guard lock(m_imageMutex);
            if (!m_cursor.SetShape(cursor->width, cursor->height, cursor->info, cursor->infoLength,
                                   cursor->bits, cursor->bitsLength, why)) {
                // A refused shape leaves no cursor rather than a mix of old and new.
                m_cursor.Clear();
            } else {
                m_cursor.hotSpotX = cursor->hotX;
                m_cursor.hotSpotY = cursor->hotY;
                if (!inControl) {
                    m_cursor.x = cursor->x;
                    m_cursor.y = cursor->y;
                }
                // The transparent colour is resolved against the back buffer, which is still
                // locked here.
                m_cursor.SetTransparentColorRef(CRemoteCursor::TransparentColorRef(
                    cursor->transparentColor, m_cursor.ShapeBitCount(), m_backBuffer.get()));
            }
        }
        if (!why.empty()) {
            Refuse("CursorData", why);
            return;
        }
        // In control, the cursor stays where local input put it, so nothing is redrawn at the
        // remote position.
        if (!inControl)
            AddToChangedArea(cursor->x, cursor->y, cursor->x + cursor->width,
                             cursor->y + cursor->height, true);
        m_log.Log2("<<OnCursorData(...)\n");
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in OnCursorData\n");
    }
}

// Clamps only the upper bound, to the image size. An unchanged position returns before the lock is
// left. Only remote positions scroll the page, and the old position is repainted by Redraw through
// lastDrawnX and lastDrawnY.
void CViewerGraphics::OnCursorPosition(int x, int y, bool local) {
    m_log.Log2("OnCursorPosition(%d,%d,%s)\n", x, y, local ? "True" : "False");
    {
        std::lock_guard lock(m_viewMutex);
        x = std::min(x, m_nImageWidth);
        y = std::min(y, m_nImageHeight);
    }
    const bool inControl = m_input.InControl();
    int width, height;
    {
        std::lock_guard lock(m_imageMutex);
        if (x == m_cursor.x && y == m_cursor.y)
            return;
        // Remote positions move the cursor only when this viewer is not in control.
        if (local || !inControl) {
            m_cursor.x = x;
            m_cursor.y = y;
        }
        width = m_cursor.Width();
        height = m_cursor.Height();
    }
    if (!local)
        FollowCursor(x, y);
    AddToChangedArea(x, y, x + width, y + height, true);
}

// Scrolls the host page so the cursor stays visible. This is never done when scaled. An axis that
// needs no move keeps its scroll position, and the result goes to the window thread as a pending
// scroll.
void CViewerGraphics::FollowCursor(int x, int y) {
    // One axis: scroll position s, visible size v, image size m, cursor coordinate c.
    auto follow = [](long long c, long long s, long long v, long long m, long long& n) {
        const long long sb = kScrollBarSize;
        // Example: s=0, v=800, m=2000, c=790. The threshold is 0-17+800-20=763, and 790 is past
        // it, so n=max(17,27)=27. Since 27 does not exceed 1200, it returns true.
        if (c > s - sb + v - 20) {
            n = std::max(c - v + sb + 10, s + sb + 10);
            if (n > m - v)
                n = m - v + sb + 10;
            return n > s;
        }
        // Near the left or top edge: with c=5 and s=100, n=max(-5,0)=0, so it returns true.
        if (c < s + 10) {
            n = std::max(c - 10, 0LL);
            return n < s;
        }
        n = s;
        return false;
    };
    long long nx, ny;
    {
        std::lock_guard lock(m_viewMutex);
        if (m_bScaled)
            return;
        const bool moveX = follow(x, m_nBrowserScrollX, m_nBrowserWidth, m_nImageWidth, nx);
        const bool moveY = follow(y, m_nBrowserScrollY, m_nBrowserHeight, m_nImageHeight, ny);
        if (!moveX && !moveY)
            return;
    }
    {
        std::lock_guard lock(m_pendingMutex);
        // Clamped to int because the long long arithmetic can exceed it for extreme sizes.
        m_nPendingScrollX = static_cast<int>(std::clamp<long long>(nx, INT32_MIN, INT32_MAX));
        m_nPendingScrollY = static_cast<int>(std::clamp<long long>(ny, INT32_MIN, INT32_MAX));
        m_bPendingScroll = true;
    }
    PostToWindow(kMsgUserScroll);
}

// Wraps a single rectangle. redrawNow also invalidates at once instead of waiting for EndUpdate.
void CViewerGraphics::AddToChangedArea(int left, int top, int right, int bottom, bool redrawNow) {
    std::vector<RECT> rects{RECT{left, top, right, bottom}};
    AddToChangedArea(rects);
    if (redrawNow)
        Invalidate();
}

// Converts image rectangles to control coordinates under m_viewMutex, then unions them into
// m_changed under m_regionMutex. Example: with scale 0.5, offset 10 and origin 0, left 100 becomes
// 60 and right 200 becomes 111. The extra 1 covers rounding. The vector is emptied even after an
// exception, so callers may reuse it.
void CViewerGraphics::AddToChangedArea(std::vector<RECT>& imageRects) {
    if (imageRects.empty())
        return;
    try {
        {
            // Image to control coordinates.
            std::lock_guard lock(m_viewMutex);
            const double ox = static_cast<double>(m_layout.offsetX) + m_nDrawOriginX;
            const double oy = static_cast<double>(m_layout.offsetY) + m_nDrawOriginY;
            const double s = m_bScaled ? m_layout.scale : 1.0;
            for (RECT& r : imageRects)
                r = RECT{ClampCoordinate(r.left * s + ox), ClampCoordinate(r.top * s + oy),
                         ClampCoordinate(r.right * s + ox + 1.0),
                         ClampCoordinate(r.bottom * s + oy + 1.0)};
        }
        std::lock_guard lock(m_regionMutex);
        for (const RECT& r : imageRects)
            m_changed.Union(r);
    } catch (const std::exception&) {
        m_log.Log1("Caught an exception in AddToChangedArea\n");
    }
    imageRects.clear();
}

// Takes and empties the region under the lock, then invalidates outside it. An empty region
// invalidates nothing. Without a window handle the owner's fallback is used.
void CViewerGraphics::Invalidate() {
    platform::CRegion changed;
    {
        std::lock_guard lock(m_regionMutex);
        if (m_changed.IsEmpty())
            return;
        changed = m_changed;
        m_changed.Clear();
    }
    if (m_owner.WindowHandle())
        m_owner.Invalidate(changed);
    else
        m_owner.InvalidateFallback();
}

}  // namespace plexon::viewer
