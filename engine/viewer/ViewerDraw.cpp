// CViewerGraphics: painting, on the control window's thread.
#include <cmath>

#include "engine/viewer/ViewerGraphics.h"

namespace plexon::viewer {

// Records the paint origin that AddToChangedArea adds to image coordinates. It marks the borders
// dirty so each paint refills the black bars. Always returns 0.
int CViewerGraphics::OnDraw(platform::PaintSurface& surface, const platform::CRegion& dirty,
                            int originX, int originY) {
    m_log.Log3("OnDraw - hwnd = %ld\n", static_cast<long>(m_owner.WindowHandle()));
    {
        std::lock_guard lock(m_viewMutex);
        m_bBordersDirty = true;
        m_nDrawOriginX = originX;
        m_nDrawOriginY = originY;
    }
    Redraw(surface, dirty);
    return 0;
}

// The three flags are only read, because each handler clears its own flag and returns if the
// posted message already ran. The pointer is taken, so it is applied once.
void CViewerGraphics::RunPendingEvents() {
    bool scroll, size, stop;
    std::optional<platform::ViewerPointer> pointer;
    {
        std::lock_guard lock(m_pendingMutex);
        scroll = m_bPendingScroll;
        size = m_bPendingSize;
        stop = m_bPendingStop;
        pointer = std::exchange(m_pendingPointer, std::nullopt);
    }
    if (scroll)
        OnUserScroll();
    if (size)
        OnUserSize();
    if (stop)
        OnUserStop();
    if (pointer)
        m_owner.SetPointerShape(*pointer);
}

// Runs pending events first so the page's size and scroll match this paint. With no image, the
// whole client area is painted black.
void CViewerGraphics::Redraw(platform::PaintSurface& surface, const platform::CRegion& dirty) {
    RunPendingEvents();
    const RECT client{0, 0, surface.width, surface.height};
    bool haveImage;
    {
        std::lock_guard lock(m_imageMutex);
        haveImage = m_backBuffer != nullptr;
    }
    if (!haveImage) {
        m_log.Log3("Redraw - m_hDC2 BAD\n");
        FillBlack(surface, platform::CRegion(client));
        m_owner.ActivateInPlaceOnce();
        return;
    }
    m_log.Log3("Redraw - m_hDC2 ok\n");

    bool announce, scaled, borders;
    int originX, originY;
    ImageLayout layout;
    {
        std::lock_guard lock(m_viewMutex);
        announce = std::exchange(m_bAnnounceScrollbars, false);
        scaled = m_bScaled;
        borders = std::exchange(m_bBordersDirty, false);
        originX = m_nDrawOriginX;
        originY = m_nDrawOriginY;
        // Recomputed on every paint. AddToChangedArea and InputGeometry read this layout between
        // paints.
        m_layout =
            LayoutImage(scaled, surface.width, surface.height, m_nImageWidth, m_nImageHeight);
        layout = m_layout;
    }
    if (announce)
        m_owner.FireOnSetScrollbars(scaled ? 0 : 1);
    if (scaled)
        m_log.Log3("Redraw(%d,%d)\n", layout.offsetX, layout.offsetY);

    const RECT image{originX + layout.offsetX, originY + layout.offsetY,
                     originX + layout.offsetX + layout.width,
                     originY + layout.offsetY + layout.height};
    std::optional<std::pair<int, int>> uncover;  // where the cursor was drawn before
    {
        std::lock_guard lock(m_imageMutex);
        if (!m_backBuffer) {  // stopped since the check above
            FillBlack(surface, platform::CRegion(client));
        } else {
            if (borders) {
                platform::CRegion bars(client);
                bars.Subtract(platform::CRegion(image));
                FillBlack(surface, bars);
            }
            platform::CRegion clip(dirty);
            clip.Intersect(image);
            PaintImage(*m_backBuffer, surface, image, clip);

            // When the cursor has moved since it was last drawn, its old place is queued for
            // repainting after the image lock is released.
            if (m_cursor.Visible()) {
                if (m_cursor.lastDrawnX != m_cursor.x || m_cursor.lastDrawnY != m_cursor.y)
                    uncover = std::make_pair(m_cursor.lastDrawnX, m_cursor.lastDrawnY);
                if (scaled) {
                    // Cut at the image's edge, as the image's clip is still in force.
                    const float s = layout.scale;
                    m_cursor.Draw(surface, static_cast<int>(m_cursor.x * s + image.left),
                                  static_cast<int>(m_cursor.y * s + image.top),
                                  static_cast<int>(m_cursor.Width() * s),
                                  static_cast<int>(m_cursor.Height() * s), image);
                } else {
                    // Unscaled, the cursor is clipped to the client area only, so it may extend
                    // past the image.
                    m_cursor.Draw(surface, image.left + m_cursor.x, image.top + m_cursor.y,
                                  m_cursor.Width(), m_cursor.Height(), client);
                }
                m_cursor.lastDrawnX = m_cursor.x;
                m_cursor.lastDrawnY = m_cursor.y;
            }
        }
    }
    if (uncover) {
        int width = 0, height = 0;
        // WithCursor locks m_imageMutex again, which is why this runs after the block above has
        // released it.
        WithCursor([&](const CRemoteCursor& c) {
            width = c.Width();
            height = c.Height();
        });
        AddToChangedArea(uncover->first, uncover->second, uncover->first + width,
                         uncover->second + height, true);
    }
    m_owner.ActivateInPlaceOnce();
}

}  // namespace plexon::viewer
