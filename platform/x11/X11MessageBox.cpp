/*
 * Shows non-modal message boxes, each an X window with bounded text lines and a drawn OK button,
 * on a connection of its own. Show creates the window and returns at once. The message loop
 * watches the connection's descriptor and calls Drain, which routes each event to the box owning
 * its window. Expose redraws a box; Return, Enter, Escape, Space, a click on the button or a
 * window-manager close destroy it and drop it from m_boxes.
 */
#include "platform/x11/X11MessageBox.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <string>

#include "platform/DebugOutput.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {
namespace {

// What one box shows at most: its text comes partly from peers, so it is bounded.
constexpr std::size_t kMaxLines = 40;
constexpr std::size_t kMaxLineChars = 200;
// Layout sizes in pixels.
constexpr int kMargin = 12;
constexpr int kButtonWidth = 72;
constexpr int kButtonHeight = 24;
constexpr int kMinWidth = 220;

// The text cut into at most kMaxLines lines of printable characters.
std::vector<std::string> SplitLines(const std::string& text) {
    // "a\r\nb\x01" gives "a" and "b?". Empty lines between newlines are kept, and a trailing
    // newline adds no line. Bytes of 0x80 and above pass unchanged.
    std::vector<std::string> lines;
    std::string line;
    // Lines past kMaxLines are read but dropped, and each kept line is cut to kMaxLineChars.
    auto finish = [&] {
        if (lines.size() < kMaxLines)
            lines.push_back(line.substr(0, kMaxLineChars));
        line.clear();
    };
    for (const char c : text) {
        if (c == '\n')
            finish();
        else if (c != '\r')
            line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    }
    if (!line.empty())
        finish();
    return lines;
}

class CX11MessageBoxes final : public IX11MessageBoxes {
public:
    // m_font stays null when the server has no "fixed" font; the measuring helpers then use fixed
    // fallbacks.
    CX11MessageBoxes(CMessageLoop& loop, std::unique_ptr<CXDisplay> display)
        : m_loop(loop), m_display(std::move(display)) {
        Display* d = m_display->Get();
        m_font = XLoadQueryFont(d, "fixed");
        m_deleteWindow = m_display->GetAtom("WM_DELETE_WINDOW");
        m_protocols = m_display->GetAtom("WM_PROTOCOLS");
        m_netWmName = m_display->GetAtom("_NET_WM_NAME");
        m_utf8 = m_display->GetAtom("UTF8_STRING");
        m_windowType = m_display->GetAtom("_NET_WM_WINDOW_TYPE");
        m_dialogType = m_display->GetAtom("_NET_WM_WINDOW_TYPE_DIALOG");
        m_loop.WatchFd(m_display->Fd(), [this] { Drain(); });
    }
    // The descriptor is unwatched first, so Drain cannot run while the boxes are torn down.
    ~CX11MessageBoxes() override {
        m_loop.UnwatchFd(m_display->Fd());
        Display* d = m_display->Get();
        for (const Box& box : m_boxes)
            XDestroyWindow(d, box.window);
        if (m_font)
            XFreeFont(d, m_font);
        XFlush(d);
    }

    bool Show(const std::string& title, const std::string& text) override {
        Display* d = m_display->Get();
        Box box;
        box.lines = SplitLines(text);
        int textWidth = 0;
        for (const auto& line : box.lines)
            textWidth = std::max(textWidth, TextWidth(line));
        const int lineHeight = LineHeight();
        const int width = std::max(kMinWidth, textWidth + 2 * kMargin);
        // With three lines and no font (15-pixel lines): 12 + 45 + 24 + 24 = 105 high. The button
        // then sits at y = 105 - 12 - 24 = 69 and, at the minimum width of 220, at x = (220 - 72)
        // / 2 = 74.
        const int height =
            kMargin + static_cast<int>(box.lines.size()) * lineHeight + 2 * kMargin + kButtonHeight;
        box.button = {(width - kButtonWidth) / 2, height - kMargin - kButtonHeight, kButtonWidth,
                      kButtonHeight};
        const int screen = m_display->Screen();
        const unsigned long black = BlackPixel(d, screen), white = WhitePixel(d, screen);
        box.window = XCreateSimpleWindow(d, m_display->Root(), 0, 0, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 1, black, white);
        if (!box.window) {
            OutputDebugString("X11MessageBox: cannot create the box's window\n");
            return false;
        }
        const std::string shownTitle = title.substr(0, kMaxLineChars);
        XStoreName(d, box.window, shownTitle.c_str());
        // The title is set both as the legacy name and as UTF-8 _NET_WM_NAME.
        XChangeProperty(d, box.window, m_netWmName, m_utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(shownTitle.data()),
                        static_cast<int>(shownTitle.size()));
        XChangeProperty(d, box.window, m_windowType, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&m_dialogType), 1);
        XClassHint hint{const_cast<char*>("plexon-message"), const_cast<char*>("Plexon")};
        XSetClassHint(d, box.window, &hint);
        Atom protocols[] = {m_deleteWindow};
        // With WM_DELETE_WINDOW announced, a close from the window manager arrives as a
        // ClientMessage, which Drain turns into Close.
        XSetWMProtocols(d, box.window, protocols, 1);
        // A fixed size: the window manager offers no resizing of a box.
        XSizeHints size{};
        size.flags = PMinSize | PMaxSize;
        size.min_width = size.max_width = width;
        size.min_height = size.max_height = height;
        XSetWMNormalHints(d, box.window, &size);
        // Drain also handles ClientMessage, which is delivered without any mask.
        XSelectInput(d, box.window, ExposureMask | KeyPressMask | ButtonPressMask);
        XMapRaised(d, box.window);
        XFlush(d);
        m_boxes.push_back(std::move(box));
        Drain();  // events Xlib already read would not wake the loop
        return true;
    }

    // Windows in the order the boxes were shown.
    std::vector<Window> OpenBoxes() const override {
        std::vector<Window> windows;
        for (const Box& box : m_boxes)
            windows.push_back(box.window);
        return windows;
    }

private:
    struct Box {
        Window window = 0;
        std::vector<std::string> lines;
        struct {
            int x = 0, y = 0, width = 0, height = 0;
        } button;
    };

    // Without a font, each character counts as 6 pixels, lines as 15 and the ascent as 11.
    int TextWidth(const std::string& line) const {
        return m_font ? XTextWidth(m_font, line.data(), static_cast<int>(line.size()))
                      : static_cast<int>(line.size()) * 6;
    }
    int LineHeight() const { return m_font ? m_font->ascent + m_font->descent + 2 : 15; }
    int Ascent() const { return m_font ? m_font->ascent : 11; }

    // The pointer is valid only until m_boxes changes; each case in Drain stops using the box once
    // it calls Close.
    Box* Find(Window window) {
        const auto it = std::find_if(m_boxes.begin(), m_boxes.end(),
                                     [&](const Box& b) { return b.window == window; });
        return it == m_boxes.end() ? nullptr : &*it;
    }

    void Drain() {
        Display* d = m_display->Get();
        // Events for windows no longer in m_boxes, such as boxes already closed, are skipped.
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            Box* box = Find(ev.xany.window);
            if (!box)
                continue;
            switch (ev.type) {
                case Expose:
                    // Only the last Expose of a series redraws, so the box is drawn once per
                    // exposure.
                    if (ev.xexpose.count == 0)
                        Draw(*box);
                    break;
                case KeyPress: {
                    const KeySym key = XLookupKeysym(&ev.xkey, 0);
                    if (key == XK_Return || key == XK_KP_Enter || key == XK_Escape ||
                        key == XK_space)
                        Close(box->window);
                    break;
                }
                case ButtonPress: {
                    const auto& b = box->button;
                    // Bounds are half-open, so x = b.x + b.width is outside.
                    if (ev.xbutton.button == Button1 && ev.xbutton.x >= b.x &&
                        ev.xbutton.x < b.x + b.width && ev.xbutton.y >= b.y &&
                        ev.xbutton.y < b.y + b.height)
                        Close(box->window);
                    break;
                }
                case ClientMessage:
                    if (ev.xclient.message_type == m_protocols &&
                        static_cast<Atom>(ev.xclient.data.l[0]) == m_deleteWindow)
                        Close(box->window);
                    break;
                default:
                    break;
            }
        }
    }

    // The whole box is redrawn each time with a GC that is created for the draw and then freed.
    // The first baseline sits at kMargin plus the ascent.
    void Draw(const Box& box) {
        Display* d = m_display->Get();
        GC gc = XCreateGC(d, box.window, 0, nullptr);
        XSetForeground(d, gc, BlackPixel(d, m_display->Screen()));
        if (m_font)
            XSetFont(d, gc, m_font->fid);
        int y = kMargin + Ascent();
        for (const auto& line : box.lines) {
            XDrawString(d, box.window, gc, kMargin, y, line.data(), static_cast<int>(line.size()));
            y += LineHeight();
        }
        const auto& b = box.button;
        // Width and height minus 1 make the outline cover exactly the button's pixels.
        XDrawRectangle(d, box.window, gc, b.x, b.y, static_cast<unsigned>(b.width - 1),
                       static_cast<unsigned>(b.height - 1));
        const std::string ok = "OK";
        // Without a font, "OK" measures 12, so it starts at 74 + (72 - 12) / 2 = 104 in a 220-wide
        // box.
        XDrawString(d, box.window, gc, b.x + (b.width - TextWidth(ok)) / 2,
                    b.y + (b.height + Ascent()) / 2 - 1, ok.data(), static_cast<int>(ok.size()));
        XFreeGC(d, gc);
        XFlush(d);
    }

    void Close(Window window) {
        XDestroyWindow(m_display->Get(), window);
        XFlush(m_display->Get());
        std::erase_if(m_boxes, [&](const Box& b) { return b.window == window; });
    }

    CMessageLoop& m_loop;
    std::unique_ptr<CXDisplay> m_display;
    XFontStruct* m_font = nullptr;
    Atom m_deleteWindow = 0, m_protocols = 0, m_netWmName = 0, m_utf8 = 0, m_windowType = 0,
         m_dialogType = 0;
    std::vector<Box> m_boxes;
};

}  // namespace

// Returns null, with a debug line, when the display cannot be opened.
std::unique_ptr<IX11MessageBoxes> CreateX11MessageBoxes(CMessageLoop& loop,
                                                        const char* displayName) {
    auto display = CXDisplay::Open(displayName);
    if (!display) {
        OutputDebugString("X11MessageBox: cannot open the X display\n");
        return nullptr;
    }
    return std::make_unique<CX11MessageBoxes>(loop, std::move(display));
}

}  // namespace platform::x11
