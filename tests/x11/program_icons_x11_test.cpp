// Program icons on X11: the window's own icon property (the size nearest 32 pixels, bounded),
// the desktop file's icon found by WM_CLASS, and nothing for a window with neither.
// gtest goes before Xlib, whose macros clash with its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/x11/X11ProgramIcons.h"
#include "platform/x11/XDisplay.h"
#include "tests/unit/TestSupport.h"

using namespace platform::x11;
using plexon::test::ScopedEnv;
using plexon::test::ScopedTempDir;

namespace {

// Width and height from a PNG's header.
std::pair<int, int> PngSize(const std::string& png) {
    // Returns {0, 0} when the string is shorter than 24 bytes or does not start with the 8-byte
    // PNG signature. A failed or empty encode therefore never equals a real size such as (32, 32).
    if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {0, 0};
    // Reads the 32-bit big-endian value at byte offset at, most significant byte first. Each char
    // is cast to unsigned char so that bytes above 0x7F do not sign-extend into the higher bits.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    // In a PNG, the IHDR chunk's width and height sit at bytes 16–19 and 20–23. They follow the
    // 8-byte signature, the 4-byte chunk length and the 4-byte chunk type.
    return {be32(16), be32(20)};
}

// Builds a _NET_WM_ICON-style value by appending, for each size, its width, its height and then
// width*height copies of one opaque ARGB pixel. For example, {{16,16},{32,32}} gives 2+256+2+1024
// = 1284 elements.
std::vector<unsigned long> IconValue(
    std::initializer_list<std::pair<unsigned long, unsigned long>> sizes) {
    std::vector<unsigned long> value;
    for (const auto& [w, h] : sizes) {
        value.push_back(w);
        value.push_back(h);
        value.insert(value.end(), w * h, 0xFF112233ul);
    }
    return value;
}

TEST(ProgramIcons, PickTheSizeNearestTheWantedOneAndSkipWhatDoesNotFit) {
    struct Case {
        const char* what;
        std::vector<unsigned long> value;
        int width;  // 0: none usable
    };
    // The header still claims 16x16, but one pixel is dropped, so 257 elements remain where 258
    // are needed; no entry fits.
    std::vector<unsigned long> truncated = IconValue({{16, 16}});
    truncated.resize(truncated.size() - 1);
    // The header claims 65535x65535 while only three pixel values follow, so the claimed count can
    // never fit and nothing is usable.
    std::vector<unsigned long> claimsHuge = {65535, 65535, 1, 2, 3};
    // Every case asks for 32 pixels (see the call below). In "nearest of three", 24 is 8 away
    // while 16 is 16 away and 64 is 32 away. In "largest first", 32 wins even though it comes
    // second, so entry order does not decide.
    const std::vector<Case> cases = {
        {"one size", IconValue({{16, 16}}), 16},
        {"nearest of three", IconValue({{16, 16}, {24, 24}, {64, 64}}), 24},
        {"largest first", IconValue({{128, 128}, {32, 32}}), 32},
        {"truncated", truncated, 0},
        {"a size no icon has", claimsHuge, 0},
        {"empty", {}, 0},
        {"good then broken",
         [] {
             // A valid 48x48 entry followed by a header claiming 4096x4096 with no pixels behind
             // it. The good entry is still picked, so a broken tail does not discard earlier
             // entries.
             auto v = IconValue({{48, 48}});
             v.insert(v.end(), {4096, 4096});
             return v;
         }(),
         48},
    };
    for (const Case& c : cases) {
        int width = 0, height = 0;
        std::vector<std::uint32_t> argb;
        // PickIcon gets the raw property and the wanted size, fills width, height and argb, and
        // returns whether any entry was usable.
        const bool picked = PickIcon(c.value, 32, width, height, argb);
        EXPECT_EQ(picked, c.width != 0) << c.what;
        if (picked) {
            EXPECT_EQ(width, c.width) << c.what;
            EXPECT_EQ(argb.size(), static_cast<std::size_t>(width) * height) << c.what;
        }
    }
}

// The fixture's own connection creates windows and sets their properties. The comment in
// MakeWindow says the icons object reads through its own connection, which is why each change is
// followed by XSync.
class ProgramIconsX11 : public ::testing::Test {
protected:
    void SetUp() override {
        display = CXDisplay::Open();
        // When the display is missing, the test is skipped and TearDown still runs. The made list
        // is then empty and the null display is never dereferenced.
        if (!display)
            GTEST_SKIP() << "no X display";
        icons = CX11ProgramIcons::Create(log);
        ASSERT_TRUE(icons);
    }
    void TearDown() override {
        // Destroys every window MakeWindow created, then syncs so the server handles the destroys
        // while the connection is still open.
        for (Window w : made)
            XDestroyWindow(display->Get(), w);
        if (display)
            XSync(display->Get(), False);
    }
    // Creates a 50x50 child of the root that is never mapped. With a null instance no WM_CLASS is
    // set, which gives a window with no program to match.
    Window MakeWindow(const char* instance, const char* className) {
        Display* d = display->Get();
        const Window w = XCreateSimpleWindow(d, display->Root(), 0, 0, 50, 50, 0, 0, 0);
        if (instance) {
            XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
            XSetClassHint(d, w, &hint);
        }
        made.push_back(w);
        XSync(d, False);  // the icons' own connection must see it
        return w;
    }
    void SetIcon(Window w, const std::vector<unsigned long>& value) {
        // Writes the value as format-32 CARDINALs. With format 32, Xlib reads the data as an array
        // of long, which is why values are held as unsigned long. The count is in elements, not
        // bytes.
        XChangeProperty(display->Get(), w, display->GetAtom("_NET_WM_ICON"), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
        // Syncs so the icons object's own connection can see the new property at once.
        XSync(display->Get(), False);
    }

    plexon::CLogger log = plexon::test::MakeDebugLogger(1);
    std::unique_ptr<CXDisplay> display;
    std::unique_ptr<CX11ProgramIcons> icons;
    std::vector<Window> made;
};

TEST_F(ProgramIconsX11, TheWindowsOwnIconThenItsDesktopFilesThenNone) {
    ScopedTempDir data;
    // XDG_DATA_HOME points at the temporary directory and XDG_DATA_DIRS at a subdirectory that
    // does not exist. Only the files this test writes can be found while the ScopedEnv objects
    // live.
    ScopedEnv home("XDG_DATA_HOME", data.Path().string());
    ScopedEnv dirs("XDG_DATA_DIRS", (data.Path() / "none").string());
    const auto appDir = data.Path() / "applications";
    const auto iconDir = data.Path() / "icons" / "hicolor" / "48x48" / "apps";
    std::filesystem::create_directories(appDir);
    std::filesystem::create_directories(iconDir);
    // The themed icon is 3x5, a size no property icon here has. EXPECT_EQ on the whole string
    // below shows that IconPng returns the file's bytes exactly.
    const std::string themed = EncodePng(3, 5, std::vector<std::uint32_t>(15, 0xFF00FF00));
    ASSERT_FALSE(themed.empty());
    std::ofstream(iconDir / "plexon-test-editor.png", std::ios::binary) << themed;
    // The desktop file's name does not contain the class, so the match must come through its
    // StartupWMClass line.
    std::ofstream(appDir / "org.example.Editor.desktop")
        << "[Desktop Entry]\nName=Editor\nIcon=plexon-test-editor\n"
           "StartupWMClass=PlexonTestEditor\n";

    const Window own = MakeWindow("editor", "PlexonTestEditor");
    SetIcon(own, IconValue({{16, 16}, {32, 32}}));
    // The property holds 16 and 32 pixel icons and 32 is wanted, so the returned PNG is 32x32.
    EXPECT_EQ(PngSize(icons->IconPng(own)), std::make_pair(32, 32));

    // The same program without an icon of its own: the desktop file's, by its class.
    const Window byClass = MakeWindow("editor", "PlexonTestEditor");
    // This window has the same WM_CLASS but no _NET_WM_ICON, so the icon comes from the desktop
    // file found by its class.
    EXPECT_EQ(icons->IconPng(byClass), themed);

    // A hostile icon property falls back the same way; a window of no known program has none.
    const Window hostile = MakeWindow("editor", "PlexonTestEditor");
    // A header claiming 65535x65535 with one pixel yields no usable entry, so the lookup falls
    // back to the desktop file as if no property were set.
    SetIcon(hostile, {65535, 65535, 7});
    EXPECT_EQ(icons->IconPng(hostile), themed);
    // The class "Other" matches no desktop file, and a window without WM_CLASS has nothing to look
    // up; both give an empty string.
    EXPECT_EQ(icons->IconPng(MakeWindow("other", "Other")), "");
    EXPECT_EQ(icons->IconPng(MakeWindow(nullptr, nullptr)), "");
    EXPECT_EQ(icons->IconPng(0x3fffff0), "");  // no such window
}

}  // namespace
