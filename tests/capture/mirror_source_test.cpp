// The mirror device as the controller's change source, on the scripted display devices and the
// in-memory screen, against the real data server on loopback with a viewer decoding the stream.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/capture/Controller.h"
#include "engine/stream/StreamFormat.h"
#include "platform/Registry.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualDisplayDevices.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/unit/ViewerImageReceiver.h"

using namespace plexon;
using namespace plexon::capture;
using namespace plexon::test;

namespace {

constexpr int kMirrorSession = 516;
const std::string kMirrorKey = "mirror-key";

class CountingScreen : public platform::CVirtualScreen {
public:
    using CVirtualScreen::CVirtualScreen;
    platform::CaptureResult Capture(const RECT& source, const platform::CRegion& clip,
                                    platform::CDib& dib) override {
        ++captures;
        return CVirtualScreen::Capture(source, clip, dib);
    }
    std::atomic<int> captures{0};
};

class MirrorSourceTest : public ::testing::Test, public VirtualSession<CountingScreen> {
protected:
    MirrorSourceTest() : VirtualSession(2, 200, 150) {
        WriteSliderSetting(2);
        screen.Fill({0, 0, 200, 150}, 0x203040);
        devices.Surface().Fill({0, 0, 200, 150}, 0x203040);
    }

    std::unique_ptr<CController> MakeController(bool withDevices = true) {
        ControllerPlatform platform = Platform();
        platform.displays = withDevices ? &devices : nullptr;
        return std::make_unique<CController>(platform, &events, log);
    }

    // Whether the viewer's image is that screen's (the display, or with the mirror surface in
    // use the device's own surface).
    bool Sees(ViewerParticipant& viewer, platform::CVirtualScreen& source) {
        if (!viewer.Update() || !viewer.decoder.Image())
            return false;
        const StreamDecoder& d = viewer.decoder;
        if (d.Width() != source.Width() || d.Height() != source.Height())
            return false;
        for (int y = 0; y < d.Height(); ++y)
            for (int x = 0; x < d.Width(); ++x)
                if (d.Pixel(x, y) != (source.Pixel(x, y) & 0xFFFFFF))
                    return false;
        return true;
    }
    bool SeesScreen(ViewerParticipant& viewer) { return Sees(viewer, screen); }
    bool SeesSurface(ViewerParticipant& viewer) { return Sees(viewer, devices.Surface()); }
    std::size_t CapturesLogged() const {
        const std::string text = output.Text();
        std::size_t count = 0;
        for (std::size_t at = text.find("Needed Capture\n"); at != std::string::npos;
             at = text.find("Needed Capture\n", at + 1))
            ++count;
        return count;
    }

    std::size_t Count(int code) {
        const auto calls = devices.Calls();
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), code));
    }

    platform::CVirtualDisplayDevices devices{200, 150};
    RecordingEvents events;
};

// The session runs on the device's reports: mapped at start, 5004 with the first viewer, a
// signalled rectangle captured as a change (no second full image), 5005 after the last
// viewer, unmapped at stop.
TEST_F(MirrorSourceTest, SignalledRectanglesDriveTheCapture) {
    auto controller = MakeController();
    ASSERT_TRUE(controller->Start(StartArgs(server, kMirrorSession, kMirrorKey)));
    EXPECT_TRUE(controller->MirrorInUse());
    EXPECT_TRUE(output.Contains("Found Mirror Driver - DevNum:1\n"));
    EXPECT_EQ(devices.Calls().front(), platform::kMirrorMapEvent);
    EXPECT_TRUE(devices.Mapped());
    // The device's attach value was written when the controller was made.
    const auto attach = platform::CRegKey::Open(
        platform::HKEY_LOCAL_MACHINE,
        "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\"
        "Services\\qvmirror\\DEVICE0");
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->QueryDword("Attach.ToDesktop"), 1u);

    {
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kMirrorSession, kMirrorKey, "viewer", false));
        // A 32-bit screen is captured from the device's surface, in the screen's own mode.
        ASSERT_TRUE(PumpUntil(loop, [&] { return SeesSurface(viewer); })) << viewer.decoder.Error();
        EXPECT_TRUE(output.Contains("Using Mirror = true"));
        EXPECT_GE(Count(platform::kMirrorFirstViewer), 1u);
        EXPECT_TRUE(devices.Reporting());

        devices.Surface().Fill({150, 100, 170, 120}, 0x00FF00);
        devices.PushRect({150, 100, 170, 120});
        ASSERT_TRUE(devices.Signal());
        ASSERT_TRUE(PumpUntil(loop, [&] { return SeesSurface(viewer); })) << viewer.decoder.Error();
        EXPECT_EQ(viewer.decoder.fullUpdates, 1);

        // A pointer note alone sends the pointer where it now is.
        const auto positions = [&] {
            const auto& c = viewer.decoder.commands;
            return std::count(c.begin(), c.end(), stream::kCursorPosition);
        };
        const auto before = positions();
        cursor.MoveTo(40, 30);
        devices.PushPointer(false);
        ASSERT_TRUE(devices.Signal());
        ASSERT_TRUE(PumpUntil(loop, [&] { return viewer.Update() && positions() > before; }));

        // A burst of empty rectangles captures nothing.
        loop.Pump(0);
        const std::size_t captures = CapturesLogged();
        devices.PushRect({10, 10, 10, 20});
        ASSERT_TRUE(devices.Signal());
        ASSERT_TRUE(PumpUntil(loop, [&] { return output.Contains("Event Region is Empty\n"); }));
        loop.Pump(0);
        EXPECT_EQ(CapturesLogged(), captures);
        EXPECT_EQ(screen.captures, 0);  // the display itself is never read
    }
    ASSERT_TRUE(PumpUntil(loop, [&] { return Count(platform::kMirrorLastViewer) == 1; }));

    controller->Stop();
    EXPECT_FALSE(controller->MirrorInUse());
    EXPECT_FALSE(devices.Mapped());
    EXPECT_EQ(devices.Calls().back(), platform::kMirrorUnmapEvent);
}

// Without the device, or when it refuses the event, the session runs on the tick as before.
TEST_F(MirrorSourceTest, WithoutTheDeviceTheTickCaptures) {
    struct Case {
        bool devicesGiven;
        bool listed;
        int mapResult;
        const char* logged;
    };
    for (const Case& c : {Case{false, false, 1, "No 'Quorvane Mirror Driver' found.\n"},
                          Case{true, false, 1, "No 'Quorvane Mirror Driver' found.\n"},
                          Case{true, true, -1, "QV_MIRROR_MAP_EVENT - failed, nRet = -1"}}) {
        SCOPED_TRACE(c.logged);
        output.Clear();
        devices.SetMirrorListed(c.listed);
        devices.SetEscapeResult(platform::kMirrorMapEvent, c.mapResult);
        auto controller = MakeController(c.devicesGiven);
        ASSERT_TRUE(controller->Start(StartArgs(server, kMirrorSession, kMirrorKey)));
        EXPECT_FALSE(controller->MirrorInUse());
        EXPECT_TRUE(output.Contains(c.logged)) << output.Text();
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kMirrorSession, kMirrorKey, "viewer", false));
        ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); }));
        // Nothing signals: the tick's compare finds the change.
        screen.Fill({5, 5, 25, 25}, 0xFFFFFF);
        ASSERT_TRUE(PumpUntil(loop, [&] { return SeesScreen(viewer); }));
        controller->Stop();
        screen.Fill({5, 5, 25, 25}, 0x203040);
    }
}

// The fixed tables are the device's work: for 16 or 256 colours it runs at 8 bits per pixel,
// told which by the colour hint in its frequency, with the event unmapped around the change and
// mapped again with reporting restarted; the viewer gets the device's 8-bit image with the
// fixed table. Without reduction the device keeps the screen's depth.
TEST_F(MirrorSourceTest, ColourReductionPutsTheDeviceInItsEightBitMode) {
    struct Case {
        int slider;
        long bits;
        long hint;
    };
    for (const Case& c : {Case{1, 8, 3}, Case{0, 8, 2}, Case{2, 32, 0}}) {
        SCOPED_TRACE(c.slider);
        ASSERT_TRUE(WriteSliderSetting(c.slider));
        devices.Surface().Fill({0, 0, 200, 150}, 0xFF0000);
        auto controller = MakeController();
        ASSERT_TRUE(controller->Start(StartArgs(server, kMirrorSession, kMirrorKey)));
        ViewerParticipant viewer(log);
        ASSERT_TRUE(viewer.JoinSession(server.Url(), kMirrorSession, kMirrorKey, "viewer", false));
        ASSERT_TRUE(PumpUntil(loop, [&] { return devices.LastMode().has_value(); }));
        EXPECT_EQ(devices.LastMode()->bitsPerPel, c.bits);
        EXPECT_EQ(devices.LastMode()->frequency, c.hint);
        const auto calls = devices.Calls();
        const auto change = std::find(calls.begin() + 1, calls.end(), platform::kMirrorUnmapEvent);
        ASSERT_NE(change, calls.end());
        EXPECT_EQ(std::vector<int>(change, std::min(change + 3, calls.end())),
                  (std::vector<int>{platform::kMirrorUnmapEvent, platform::kMirrorMapEvent,
                                    platform::kMirrorFirstViewer}));
        if (c.slider == 1) {
            // The viewer's own decoder shows the 8-bit image, whose pixel names the fixed
            // table's pure red.
            ImageReceiver receiver;
            std::size_t applied = 0;
            ASSERT_TRUE(PumpUntil(loop, [&] {
                const auto data = viewer.Data();
                for (; applied < data.size(); ++applied)
                    if (!receiver.Apply(data[applied]))
                        return false;
                return receiver.Image() && receiver.Image()->Info().BitCount() == 8;
            }));
            const platform::CDib& image = *receiver.Image();
            const BYTE index = image.ScreenRow(10)[10];
            EXPECT_TRUE(SameColor(image.Info().Colors()[index], Rgb(255, 0, 0)));
            EXPECT_TRUE(SameColor(FixedTable256()[index], Rgb(255, 0, 0)));
        }
        controller->Stop();
        output.Clear();
        devices = platform::CVirtualDisplayDevices{200, 150};
    }
}

}  // namespace
