/*
 * Keeps the list of shared process ids, with a comma-separated hexadecimal text form that
 * round-trips through ToText and FromText. It also answers window questions for that list by
 * walking the platform's top-level windows. ComputeVisibleRegion walks them top first and keeps
 * only the uncovered parts of shared windows. ComputeBounds passes each shared window through
 * ValidateWindow, which re-reads it, widens it by the visible region's box and bounds-checks it,
 * then folds the results into one found, minimized or closed answer. Nothing is cached between
 * calls: every answer is read fresh from the window list.
 */
#include "engine/capture/SharedWindows.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace plexon::capture {

namespace {

// A rectangle with zero or negative width or height is empty, including inverted ones such as
// right < left.
bool IsEmptyRect(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// The smallest rectangle holding both; an empty one adds nothing.
RECT UnionRect(const RECT& a, const RECT& b) {
    if (IsEmptyRect(a))
        return b;
    if (IsEmptyRect(b))
        return a;
    // Example: {0,0,10,10} and {5,5,20,8} give {0,0,20,10}.
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

// One piece of the process-list text, read as "%lx" reads it: blanks, an optional "0x", then
// hexadecimal digits; what follows them is ignored. No digits, a sign or more than 32 bits make
// the piece unreadable.
bool ParseProcessId(std::string_view piece, DWORD& id) {
    // Copied so that strtoull reads a NUL-terminated string; a string_view piece is not terminated
    // at its end.
    const std::string text(piece);
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t')
        ++begin;
    // strtoull would accept a sign and negate the value, so "-1" would wrap to a huge number;
    // blanks were skipped first so the sign is seen.
    if (*begin == '-' || *begin == '+')
        return false;
    char* end = nullptr;
    // Cleared so that an ERANGE seen below comes from this call alone.
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 16);
    // Base 16 accepts an optional "0x". Examples: "0x1a2b" gives 0x1a2b, "zz" stops at once, and
    // "1ffffffff" is over 32 bits; the last two are refused.
    if (end == begin || errno == ERANGE || value > 0xFFFFFFFFull)
        return false;
    id = static_cast<DWORD>(value);
    return true;
}

}  // namespace

bool CSharedProcessList::Add(DWORD processId) {
    // The id is appended only if it is new, so the order of first addition is kept.
    if (processId == 0 || Contains(processId))
        return false;
    m_ids.push_back(processId);
    return true;
}

bool CSharedProcessList::Contains(DWORD processId) const {
    return std::find(m_ids.begin(), m_ids.end(), processId) != m_ids.end();
}

std::string CSharedProcessList::ToText() const {
    std::string text;
    char piece[16];
    for (DWORD id : m_ids) {
        // The longest text, "0xffffffff," plus its NUL, takes 12 bytes and fits in 16. For
        // example, id 0x1a2b becomes "0x1a2b,".
        std::snprintf(piece, sizeof piece, "0x%lx,", static_cast<unsigned long>(id));
        text += piece;
    }
    return text;
}

CSharedProcessList CSharedProcessList::FromText(std::string_view text) {
    CSharedProcessList list;
    // Example: "abc,,5" yields 0xabc (read as hexadecimal), skips the empty piece and yields 5.
    // With a trailing comma, as in "0x10,", the text is empty after the last removal and the loop
    // ends.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view piece = text.substr(0, comma);
        DWORD id = 0;
        if (ParseProcessId(piece, id))
            list.Add(id);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return list;
}

platform::CRegion CSharedWindows::ComputeVisibleRegion(const CSharedProcessList& processes,
                                                       HWND excluded) const {
    platform::CRegion visible;
    platform::CRegion covered;
    // Top first: each window is covered by the union of those above it. A window's region is
    // its rectangle alone: X11 windows here carry no shape and no pending update region.
    for (const platform::WindowInfo& window : m_windows.TopLevelWindows()) {
        if (!window.visible || window.minimized || window.hWnd == excluded)
            continue;
        const platform::CRegion region(window.rect);
        // Subtracting before this window joins covered means a shared window hides only what lies
        // below it, never itself.
        if (processes.Contains(window.processId)) {
            platform::CRegion uncovered = region;
            uncovered.Subtract(covered);
            visible.Union(uncovered);
        }
        // Every visible window, shared or not, adds to covered, so an unshared window above cuts
        // into every shared window beneath it.
        covered.Union(region);
    }
    return visible;
}

bool CSharedWindows::HasVisibleWindow(const CSharedProcessList& processes) const {
    for (const platform::WindowInfo& window : m_windows.TopLevelWindows()) {
        if (window.visible && !window.minimized && processes.Contains(window.processId))
            return true;
    }
    return false;
}

CSharedWindows::WindowCheck CSharedWindows::ValidateWindow(HWND hWnd,
                                                           const platform::CRegion& visibleRegion,
                                                           int screenWidth, int screenHeight,
                                                           RECT& rect) const {
    // A minimized X11 window is unmapped (not visible), so minimized is asked before visible.
    platform::WindowInfo info;
    bool shown = false;
    // A failed read also uses up an attempt. A minimized answer on any read ends the check at
    // once, before visibility is asked.
    for (int attempt = 0; attempt < kValidationTries && !shown; ++attempt) {
        if (!m_windows.GetWindowInfo(hWnd, info))
            continue;
        if (info.minimized)
            return WindowCheck::kMinimized;
        shown = info.visible && !IsEmptyRect(info.rect);
    }
    if (!shown)
        return WindowCheck::kClosed;
    // The rectangle comes from the last successful read.
    rect = info.rect;

    const RECT box = visibleRegion.Box();
    // Example: visible box (10,10,…) and window (50,50,200,200) widen to (10,10,200,200); a box
    // starting off the screen is ignored.
    if (!IsEmptyRect(box) && box.left >= 0 && box.top >= 0 && box.left < screenWidth &&
        box.top < screenHeight && (box.left < rect.left || box.top < rect.top))
        rect = UnionRect(rect, box);

    // On a 1920x1080 screen, left -2000, right -5 or right 3841 each mark the window closed.
    if (rect.left < -screenWidth || rect.top < -screenHeight || rect.right < -10 ||
        rect.bottom < -10 || rect.right > 2 * screenWidth || rect.bottom > 2 * screenHeight) {
        m_log.Log1("stRect at line %ld = %dx%dx%dx%d\n", static_cast<long>(__LINE__),
                   static_cast<int>(rect.left), static_cast<int>(rect.top),
                   static_cast<int>(rect.right), static_cast<int>(rect.bottom));
        m_log.Log1("Screen = %dx%d\n", screenWidth, screenHeight);
        m_log.Log1("Window dimensions are invalid, assuming app closed...\n");
        m_log.Log1("assuming invalid window..\n");
        return WindowCheck::kClosed;
    }
    // Within the limits above, the rectangle is trimmed to the screen.
    rect.left = std::max<LONG>(rect.left, 0);
    rect.top = std::max<LONG>(rect.top, 0);
    rect.right = std::min<LONG>(rect.right, screenWidth);
    rect.bottom = std::min<LONG>(rect.bottom, screenHeight);
    return WindowCheck::kValid;
}

SharedArea CSharedWindows::ComputeBounds(const CSharedProcessList& processes,
                                         const platform::CRegion& visibleRegion, int screenWidth,
                                         int screenHeight) const {
    SharedArea area;
    bool anyValidated = false;
    bool anyMinimized = false;
    // Hidden windows of shared processes are validated too, and each can cost up to
    // kValidationTries reads before it counts as closed.
    for (const platform::WindowInfo& window : m_windows.TopLevelWindows()) {
        if (!processes.Contains(window.processId))
            continue;
        RECT rect{};
        switch (ValidateWindow(window.hWnd, visibleRegion, screenWidth, screenHeight, rect)) {
            case WindowCheck::kValid:
                anyValidated = true;
                area.box = UnionRect(area.box, rect);
                break;
            case WindowCheck::kMinimized:
                anyValidated = true;
                anyMinimized = true;
                break;
            case WindowCheck::kClosed:
                break;
        }
    }
    // Found needs a non-empty box; minimized applies only when no window added area; no window, or
    // closed ones only, gives closed.
    if (anyValidated && !IsEmptyRect(area.box))
        area.state = SharedAreaState::kFound;
    else if (anyValidated && anyMinimized)
        area.state = SharedAreaState::kMinimized;
    else
        area.state = SharedAreaState::kClosed;
    // Only a found result carries a box, so callers never see a partial union.
    if (area.state != SharedAreaState::kFound)
        area.box = {0, 0, 0, 0};
    return area;
}

}  // namespace plexon::capture
