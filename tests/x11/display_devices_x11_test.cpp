// The X11 display devices on a real X server: the mirror device is listed only with DAMAGE, its
// escapes report what a window of the test's own draws and a new pointer shape, its reporter
// thread ends with the unmap, and its 8-bit surface delivers the nearest palette entries.
// GoogleTest first: Xlib's macros (None, Bool, Status) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "platform/Region.h"
#include "platform/x11/X11DamageReporter.h"
#include "platform/x11/X11DisplayDevices.h"
#include "tests/x11/X11TestSupport.h"

using namespace platform;
using namespace platform::x11;
using namespace plexon::x11test;

namespace {

constexpr const char* kMirror = CX11DisplayDevices::kMirrorName;

// An override-redirect window of the test's own, mapped on top; draws in its own coordinates.
class CDrawWindow {
public:
    CDrawWindow(Display* display, const RECT& rect) : m_display(display), m_rect(rect) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
        m_window = XCreateWindow(display, DefaultRootWindow(display), rect.left, rect.top,
                                 rect.right - rect.left, rect.bottom - rect.top, 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel,
                                 &attributes);
        m_gc = XCreateGC(display, m_window, 0, nullptr);
        XMapRaised(display, m_window);
        XSync(display, False);
    }
    ~CDrawWindow() {
        XFreeGC(m_display, m_gc);
        XDestroyWindow(m_display, m_window);
        XSync(m_display, False);
    }
    // Fills an area given in window coordinates; returns it in screen coordinates.
    RECT Fill(const RECT& area, unsigned long rgb) {
        XSetForeground(m_display, m_gc, rgb);
        XFillRectangle(m_display, m_window, m_gc, area.left, area.top, area.right - area.left,
                       area.bottom - area.top);
        XSync(m_display, False);
        return {m_rect.left + area.left, m_rect.top + area.top, m_rect.left + area.right,
                m_rect.top + area.bottom};
    }
    Window Get() const { return m_window; }
    const RECT& Rect() const { return m_rect; }

private:
    Display* m_display;
    RECT m_rect;
    Window m_window = 0;
    GC m_gc = nullptr;
};

// A second X server without DAMAGE.
class CServerWithoutDamage : public CPrivateXServer {
public:
    CServerWithoutDamage() : CPrivateXServer({"-extension", "DAMAGE"}) {}
};

// The reporter threads of this process, found by name.
std::size_t ReporterThreads() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == CX11DamageReporter::kThreadName)
            ++count;
    }
    return count;
}

class X11DisplayDevices : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_DISPLAY();
        // A server started without -noreset resets when its last client leaves (the previous
        // test's), refusing connections for a moment: retry until it is back.
        WaitFor([&] { return (m_display = XOpenDisplay(nullptr)) != nullptr; });
        ASSERT_TRUE(m_display);
        m_devices = CX11DisplayDevices::Create();
        ASSERT_TRUE(m_devices);
        ASSERT_TRUE(m_devices->HasMirror()) << "the test server needs DAMAGE and XFIXES";
    }
    void TearDown() override {
        m_dc.reset();
        m_devices.reset();
        if (m_display)
            XCloseDisplay(m_display);
    }
    // A context on the mirror with the event mapped.
    void Map() {
        m_event = std::make_shared<CManualResetEvent>();
        const DWORD handle = m_devices->RegisterEvent(m_event);
        ASSERT_NE(handle, 0u);
        m_dc = m_devices->CreateDC(kMirror);
        ASSERT_TRUE(m_dc);
        const BYTE in[4] = {BYTE(handle), BYTE(handle >> 8), BYTE(handle >> 16),
                            BYTE(handle >> 24)};
        ASSERT_EQ(m_dc->Escape(kMirrorMapEvent, in, sizeof in, nullptr, 0), 1);
    }
    int Escape(int code) { return m_dc->Escape(code, nullptr, 0, nullptr, 0); }
    // Reads records up to the type-0 one (bounded); rectangles into changed, the types seen.
    std::vector<std::uint32_t> Drain(CRegion& changed) {
        std::vector<std::uint32_t> types;
        for (int i = 0; i < 10000; ++i) {
            BYTE out[kMirrorEventRecordSize];
            EXPECT_EQ(m_dc->Escape(kMirrorEventData, nullptr, 0, out, sizeof out), 1);
            auto word = [&](int w) {
                return std::int32_t(out[w * 4] | out[w * 4 + 1] << 8 | out[w * 4 + 2] << 16 |
                                    out[w * 4 + 3] << 24);
            };
            types.push_back(std::uint32_t(word(1)));
            if (word(1) == kMirrorNoMoreEvents)
                break;
            if (word(1) == kMirrorChangedRect)
                changed.Union(RECT{word(3), word(4), word(5), word(6)});
        }
        return types;
    }
    // Waits for the event and reads what is queued until `done` holds for what was read.
    bool WaitForChanges(CRegion& changed, std::vector<std::uint32_t>& types,
                        const std::function<bool()>& done) {
        return WaitFor(
            [&] {
                if (!m_event->Wait(std::chrono::milliseconds(100)))
                    return false;
                m_event->Reset();
                auto more = Drain(changed);
                types.insert(types.end(), more.begin(), more.end());
                return done();
            },
            std::chrono::seconds(20));
    }

    Display* m_display = nullptr;
    std::unique_ptr<CX11DisplayDevices> m_devices;
    std::shared_ptr<CManualResetEvent> m_event;
    std::unique_ptr<IDeviceContext> m_dc;
};

bool Covers(const CRegion& region, const RECT& rect) {
    CRegion rest(rect);
    rest.Subtract(region);
    return rest.IsEmpty();
}

}  // namespace

TEST_F(X11DisplayDevices, ListsTheScreenAndTheMirrorWithItsModes) {
    DisplayDevice device;
    ASSERT_TRUE(m_devices->EnumDisplayDevices(0, device));
    EXPECT_EQ(device.name, "\\\\.\\DISPLAY1");
    ASSERT_TRUE(m_devices->EnumDisplayDevices(1, device));
    EXPECT_EQ(device.name, "\\\\.\\DISPLAYV1");
    EXPECT_EQ(device.string, kMirrorDeviceString);
    EXPECT_EQ(device.id, "qvmirror");
    EXPECT_EQ(device.key,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvmirror\\Device0");
    EXPECT_FALSE(m_devices->EnumDisplayDevices(2, device));

    const long w = DisplayWidth(m_display, 0), h = DisplayHeight(m_display, 0);
    DisplayMode mode;
    ASSERT_TRUE(m_devices->EnumDisplaySettings("", kCurrentSettings, mode));
    EXPECT_EQ(std::tuple(mode.width, mode.height, mode.bitsPerPel), std::tuple(w, h, 32L));
    EXPECT_FALSE(m_devices->EnumDisplaySettings("", 1, mode));
    std::vector<long> bits;
    for (DWORD i = 0; m_devices->EnumDisplaySettings(kMirror, i, mode); ++i) {
        EXPECT_EQ(std::pair(mode.width, mode.height), std::pair(w, h));
        bits.push_back(mode.bitsPerPel);
    }
    EXPECT_EQ(bits, (std::vector<long>{32, 8}));

    struct Case {
        long width, height, bits, result, currentBits;
    } cases[] = {{w, h, 8, kDispChangeSuccessful, 8},
                 {w, h, 16, kDispChangeBadMode, 8},
                 {w + 1, h, 32, kDispChangeBadMode, 8},
                 {w, h, 32, kDispChangeSuccessful, 32}};
    for (const Case& c : cases) {
        const DisplayMode wanted{c.width, c.height, c.bits, 3};
        EXPECT_EQ(
            m_devices->ChangeDisplaySettingsEx(kMirror, &wanted, kCdsUpdateRegistry | kCdsGlobal),
            c.result)
            << c.width << "x" << c.height << "x" << c.bits;
        ASSERT_TRUE(m_devices->EnumDisplaySettings(kMirror, kCurrentSettings, mode));
        EXPECT_EQ(mode.bitsPerPel, c.currentBits);
    }
    EXPECT_EQ(m_devices->ChangeDisplaySettingsEx(kMirror, nullptr, 0), kDispChangeSuccessful);
}

TEST_F(X11DisplayDevices, ReportsDrawnRectanglesWhileViewersAreThereAndEndsItsThreadOnUnmap) {
    CDrawWindow window(m_display, {200, 150, 500, 400});
    ASSERT_EQ(ReporterThreads(), 0u);
    ASSERT_NO_FATAL_FAILURE(Map());
    EXPECT_EQ(ReporterThreads(), 1u);

    // Unknown codes are not handled; a short output is a failure.
    EXPECT_EQ(Escape(5002), 0);
    BYTE small[8];
    EXPECT_EQ(m_dc->Escape(kMirrorEventData, nullptr, 0, small, sizeof small), -1);

    // No viewer yet: what is drawn now is never reported. The first viewer starts reporting:
    // from then on each drawing is.
    const RECT before = window.Fill({10, 10, 60, 60}, 0xff0000);
    ASSERT_EQ(Escape(kMirrorFirstViewer), 1);
    const RECT drawn = window.Fill({100, 120, 180, 150}, 0x00ff00);
    CRegion changed;
    std::vector<std::uint32_t> types;
    ASSERT_TRUE(WaitForChanges(changed, types, [&] { return Covers(changed, drawn); }));
    EXPECT_FALSE(changed.Intersects(before));
    EXPECT_EQ(types.back(), std::uint32_t(kMirrorNoMoreEvents));

    // The last viewer left: what is drawn afterwards is dropped until the next first viewer.
    ASSERT_EQ(Escape(kMirrorLastViewer), 1);
    const RECT whileAlone = window.Fill({200, 10, 260, 60}, 0x0000ff);
    ASSERT_EQ(Escape(kMirrorFirstViewer), 1);
    const RECT after = window.Fill({10, 200, 60, 240}, 0xffff00);
    changed.Clear();
    ASSERT_TRUE(WaitForChanges(changed, types, [&] { return Covers(changed, after); }));
    EXPECT_FALSE(changed.Intersects(whileAlone));

    // Unmap joins the reporter: its thread is gone once the call returns.
    ASSERT_EQ(Escape(kMirrorUnmapEvent), 1);
    EXPECT_TRUE(WaitFor([&] { return ReporterThreads() == 0; }));
    window.Fill({10, 10, 60, 60}, 0x00ffff);
    changed.Clear();
    EXPECT_EQ(Drain(changed), std::vector<std::uint32_t>{kMirrorNoMoreEvents});
}

TEST_F(X11DisplayDevices, ANewPointerShapeIsAFullPointerRecord) {
    CDrawWindow window(m_display, {300, 300, 400, 400});
    XWarpPointer(m_display, 0, window.Get(), 0, 0, 0, 0, 50, 50);
    XSync(m_display, False);
    ASSERT_NO_FATAL_FAILURE(Map());
    ASSERT_EQ(Escape(kMirrorFirstViewer), 1);
    const Cursor cross = XCreateFontCursor(m_display, XC_crosshair);
    XDefineCursor(m_display, window.Get(), cross);
    XSync(m_display, False);
    CRegion changed;
    std::vector<std::uint32_t> types;
    EXPECT_TRUE(WaitForChanges(changed, types, [&] {
        return std::count(types.begin(), types.end(), kMirrorPointerChangedFull) > 0;
    }));
    XUndefineCursor(m_display, window.Get());
    XFreeCursor(m_display, cross);
}

TEST(X11DisplayDevicesWithoutDamage, TheMirrorIsNotListed) {
    REQUIRE_DISPLAY();
    CServerWithoutDamage server;
    ASSERT_TRUE(server.Get());
    auto devices = CX11DisplayDevices::Create(nullptr, server.Name().c_str());
    ASSERT_TRUE(devices);
    DisplayDevice device;
    EXPECT_TRUE(devices->EnumDisplayDevices(0, device));
    EXPECT_FALSE(devices->EnumDisplayDevices(1, device));
    EXPECT_FALSE(devices->CreateDC(kMirror));
    DisplayMode mode;
    EXPECT_FALSE(devices->EnumDisplaySettings(kMirror, 0, mode));
}

TEST_F(X11DisplayDevices, EightBitSurfaceDeliversTheNearestPaletteEntries) {
    // The default palette backwards, so that an index from any other palette would show.
    std::array<RGBQUAD, 256> palette = CPaletteMap::DefaultColors();
    std::reverse(palette.begin(), palette.end());
    m_devices->SetSurfacePalette(palette);
    const DisplayMode eightBits{DisplayWidth(m_display, 0), DisplayHeight(m_display, 0), 8, 3};
    ASSERT_EQ(m_devices->ChangeDisplaySettingsEx(kMirror, &eightBits, 0), kDispChangeSuccessful);
    auto surface = m_devices->OpenSurface(kMirror);
    ASSERT_TRUE(surface);
    ASSERT_EQ(surface->BitsPerPixel(), 8);

    CDrawWindow window(m_display, {100, 100, 260, 140});
    const std::uint32_t colors[] = {0xff0000, 0x0000ff, 0xc86432, 0x111111};
    for (int i = 0; i < 4; ++i)
        window.Fill({i * 40, 0, i * 40 + 40, 40}, colors[i]);
    auto dib = CDib(CreateBitmapInfoStruct(8, 160, 40));
    ASSERT_EQ(surface->Capture(window.Rect(), CRegion(window.Rect()), dib),
              CaptureResult::kSuccess);
    for (int i = 0; i < 4; ++i) {
        const int r = colors[i] >> 16, g = (colors[i] >> 8) & 255, b = colors[i] & 255;
        int nearest = std::numeric_limits<int>::max();
        for (const RGBQUAD& q : palette)
            nearest = std::min(nearest, (r - q.rgbRed) * (r - q.rgbRed) +
                                            (g - q.rgbGreen) * (g - q.rgbGreen) +
                                            (b - q.rgbBlue) * (b - q.rgbBlue));
        const RGBQUAD got = palette[dib.ScreenRow(20)[i * 40 + 20]];
        const int distance = (r - got.rgbRed) * (r - got.rgbRed) +
                             (g - got.rgbGreen) * (g - got.rgbGreen) +
                             (b - got.rgbBlue) * (b - got.rgbBlue);
        EXPECT_EQ(distance, nearest) << std::hex << colors[i];
        EXPECT_EQ(dib.ScreenRow(39)[i * 40], dib.ScreenRow(20)[i * 40 + 20]);
    }
    EXPECT_EQ(std::memcmp(dib.Info().Colors(), palette.data(), sizeof palette), 0);
}
