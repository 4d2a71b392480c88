// Where the shared applications are on the screen when chosen processes (not the whole desktop)
// are shared: which processes those are, which parts of their windows nobody covers, and the
// rectangle that holds them all.
//
// The controller owns one CSharedProcessList (its sharing scope) and one CSharedWindows, and on
// each application-mode capture:
//   1. ComputeVisibleRegion into its visible shared region (the clip of the blit, and what the
//      cursor and the annotation overlay are told is shared);
//   2. with a non-empty list, ComputeBounds with that region:
//        kFound     - capture the returned box (already clamped to the screen);
//        kMinimized - keep the announced size and origin; the first minimized capture of a run
//                     forces a full update;
//        kClosed    - the capture returns status 3 (application closed); the controller retries
//                     and stops the session with status 3 after its five checks 30 ms apart.
// With no participant connected the controller uses HasVisibleWindow for those five checks.
//
// Everything is read through platform::IWindowList, so the logic runs on the in-memory window
// list in unit tests. Not thread-safe: the controller calls it from its window's thread.
//
// What the X11 window list cannot say, and so is not done here: a window's shape (its region is
// its rectangle), its not-yet-painted update region (nothing is subtracted for it), and asking a
// window to paint now before the capture (X clients paint on their own; the watcher's damage
// reports bring whatever they paint later).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "platform/Region.h"
#include "platform/WinTypes.h"
#include "platform/WindowList.h"

namespace plexon::capture {

// The processes whose top-level windows are shared: in order of addition, each once.
class CSharedProcessList {
public:
    // False when the id is already listed (or is 0, which names no process).
    bool Add(DWORD processId);
    void Clear() { m_ids.clear(); }
    bool Contains(DWORD processId) const;
    bool Empty() const { return m_ids.empty(); }
    const std::vector<DWORD>& Ids() const { return m_ids; }

    // The list as the presenter control shows it: each id as "0x%lx," (lower-case hexadecimal,
    // each followed by a comma); "" when empty.
    std::string ToText() const;
    // Reads such text: split at commas, each piece read as "%lx" reads it (blanks, an optional
    // "0x", hexadecimal digits, anything after them ignored). Pieces without digits, with a
    // sign or beyond 32 bits are skipped; so are 0 and ids already listed.
    static CSharedProcessList FromText(std::string_view text);

    friend bool operator==(const CSharedProcessList&, const CSharedProcessList&) = default;

private:
    std::vector<DWORD> m_ids;
};

enum class SharedAreaState {
    kFound,      // at least one shared window shows; the box holds them
    kMinimized,  // the shared windows that are left are minimized
    kClosed,     // no shared window exists, or their dimensions are invalid
};

struct SharedArea {
    SharedAreaState state = SharedAreaState::kClosed;
    // The bounding rectangle of the shared windows, inside the screen; meaningful for kFound.
    RECT box{0, 0, 0, 0};
};

class CSharedWindows {
public:
    // A window that exists but is not (yet) visible with a rectangle is read again this often
    // before it is given up, as a window being created or moved may be caught in between.
    static constexpr int kValidationTries = 15;

    CSharedWindows(platform::IWindowList& windows, CLogger& log) : m_windows(windows), m_log(log) {}

    // The parts of shared windows that no other window covers, in screen coordinates (not
    // clipped to the screen). Walks the top-level windows top first; a visible, not minimized
    // window other than the excluded one (the annotation overlay, 0 for none) covers everything
    // below it, and a window of a shared process adds what is not covered yet.
    platform::CRegion ComputeVisibleRegion(const CSharedProcessList& processes,
                                           HWND excluded) const;

    // The box of the shared processes' windows on a screen of the given size. Each window is
    // validated: it must exist, be visible and have a non-empty rectangle (up to
    // kValidationTries reads); a minimized one counts but adds nothing to the box. When the box
    // of the visible shared region starts on the screen and left of or above the window, the
    // window's rectangle is widened to hold that box. A rectangle reaching past -screen size on
    // the left or top, past -10 on the right or bottom, or past twice the screen size, is logged
    // and treated as a closed window; any other is clamped to the screen.
    SharedArea ComputeBounds(const CSharedProcessList& processes,
                             const platform::CRegion& visibleRegion, int screenWidth,
                             int screenHeight) const;

    // Whether any visible, not minimized top-level window belongs to a shared process.
    bool HasVisibleWindow(const CSharedProcessList& processes) const;

private:
    enum class WindowCheck { kValid, kMinimized, kClosed };
    WindowCheck ValidateWindow(HWND hWnd, const platform::CRegion& visibleRegion, int screenWidth,
                               int screenHeight, RECT& rect) const;

    platform::IWindowList& m_windows;
    CLogger& m_log;
};

}  // namespace plexon::capture
