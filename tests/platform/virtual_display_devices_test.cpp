// The scripted display devices as the engine's unit tests use them, and the mirror record queue
// both device kinds share.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/MirrorEvents.h"
#include "platform/virtual/VirtualDisplayDevices.h"

using namespace platform;

namespace {

// Name of the mirror device, passed to CreateDC, EnumDisplaySettings, ChangeDisplaySettingsEx and
// OpenSurface.
constexpr const char* kMirror = CVirtualDisplayDevices::kMirrorName;

struct Record {
    std::uint32_t type;
    RECT rect;
};

// Reads one record through the kMirrorEventData escape. Pre-filling with 0xAA exposes any bytes
// the escape leaves unwritten. The record is read as little-endian 32-bit words: word 1 is the
// type and words 3 to 6 are left, top, right and bottom, while word 0 must be 0.
Record Read(IDeviceContext& dc) {
    BYTE out[kMirrorEventRecordSize];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(dc.Escape(kMirrorEventData, nullptr, 0, out, sizeof out), 1);
    auto word = [&](int w) {
        return std::uint32_t(out[w * 4]) | std::uint32_t(out[w * 4 + 1]) << 8 |
               std::uint32_t(out[w * 4 + 2]) << 16 | std::uint32_t(out[w * 4 + 3]) << 24;
    };
    EXPECT_EQ(word(0), 0u);
    return {word(1), {LONG(word(3)), LONG(word(4)), LONG(word(5)), LONG(word(6))}};
}

// RECT has no equality operator here, so the fields are compared one by one.
bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

}  // namespace

TEST(MirrorEventQueue, FoldsAFloodIntoItsBoundingBoxAndKeepsOnePointerNote) {
    CMirrorEventQueue queue(4);
    queue.PushPointer(false);
    for (int i = 0; i < 3; ++i)
        queue.PushRect({i * 10, i, i * 10 + 5, i + 5});
    queue.PushRect({200, 300, 200, 310});  // empty: delivered, but no part of a bounding box
    // Five entries are still held one by one: one pointer note and four rects.
    EXPECT_EQ(queue.Size(), 5u);
    queue.PushRect({100, 50, 101, 51});  // past the bound
    queue.PushPointer(true);
    // The flood folds into two records: one pointer note, of the full kind after
    // PushPointer(true), and one rect.
    ASSERT_EQ(queue.Size(), 2u);
    EXPECT_EQ(queue.Pop().type, std::uint32_t(kMirrorPointerChangedFull));
    const MirrorEvent box = queue.Pop();
    EXPECT_EQ(box.type, std::uint32_t(kMirrorChangedRect));
    // The bounding box of {0,0,5,5}, {10,1,15,6}, {20,2,25,7} and {100,50,101,51} is {0,0,101,51};
    // had the empty rect counted, right and bottom would have reached 200 and 310.
    EXPECT_TRUE(SameRect(box.rect, {0, 0, 101, 51}));
    // An empty queue answers with the no-more-events record.
    EXPECT_EQ(queue.Pop().type, std::uint32_t(kMirrorNoMoreEvents));
}

TEST(VirtualDisplayDevices, AnswersTheEscapesFromWhatTheTestPushes) {
    CVirtualDisplayDevices devices(640, 480);
    DisplayDevice device;
    // Device 1 is the mirror, recognised by its device string.
    ASSERT_TRUE(devices.EnumDisplayDevices(1, device));
    EXPECT_EQ(device.string, kMirrorDeviceString);

    auto event = std::make_shared<CManualResetEvent>();
    const DWORD handle = devices.RegisterEvent(event);
    auto dc = devices.CreateDC(kMirror);
    ASSERT_TRUE(dc);
    // The event handle goes into the escape input as four little-endian bytes.
    const BYTE in[4] = {BYTE(handle), BYTE(handle >> 8), BYTE(handle >> 16), BYTE(handle >> 24)};
    // SetEscapeResult scripts what an escape returns; with 0 the map escape fails and nothing is
    // mapped.
    devices.SetEscapeResult(kMirrorMapEvent, 0);
    EXPECT_EQ(dc->Escape(kMirrorMapEvent, in, 4, nullptr, 0), 0);
    EXPECT_FALSE(devices.Signal());  // not mapped: nothing to signal
    devices.SetEscapeResult(kMirrorMapEvent, 1);
    EXPECT_EQ(dc->Escape(kMirrorMapEvent, in, 4, nullptr, 0), 1);
    // After a successful map, the first-viewer escape turns reporting on.
    EXPECT_EQ(dc->Escape(kMirrorFirstViewer, nullptr, 0, nullptr, 0), 1);
    EXPECT_TRUE(devices.Reporting());

    devices.PushRect({1, 2, 30, 40});
    devices.PushPointer(false);
    // Pushing alone does not set the event; Signal does, and returns true only while mapped.
    EXPECT_FALSE(event->IsSet());
    EXPECT_TRUE(devices.Signal());
    EXPECT_TRUE(event->IsSet());
    // Records come back in push order, followed by the no-more-events record.
    Record r = Read(*dc);
    EXPECT_EQ(r.type, std::uint32_t(kMirrorChangedRect));
    EXPECT_TRUE(SameRect(r.rect, {1, 2, 30, 40}));
    EXPECT_EQ(Read(*dc).type, std::uint32_t(kMirrorPointerChanged));
    EXPECT_EQ(Read(*dc).type, std::uint32_t(kMirrorNoMoreEvents));

    // A scripted -1 makes the data escape fail.
    devices.SetEscapeResult(kMirrorEventData, -1);
    BYTE out[kMirrorEventRecordSize];
    EXPECT_EQ(dc->Escape(kMirrorEventData, nullptr, 0, out, sizeof out), -1);
    // An escape number with nothing scripted answers 0.
    EXPECT_EQ(dc->Escape(5002, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(dc->Escape(kMirrorUnmapEvent, nullptr, 0, nullptr, 0), 1);
    EXPECT_FALSE(devices.Mapped());
    // Calls lists every escape the device context received, in order, including the unscripted
    // one.
    EXPECT_EQ(devices.Calls(),
              (std::vector<int>{5000, 5000, 5004, 5003, 5003, 5003, 5003, 5002, 5001}));

    // Delisting the mirror hides it from both enumeration and CreateDC.
    devices.SetMirrorListed(false);
    EXPECT_FALSE(devices.EnumDisplayDevices(1, device));
    EXPECT_FALSE(devices.CreateDC(kMirror));
}

TEST(VirtualDisplayDevices, AnEightBitModeGivesAPalettedSurface) {
    CVirtualDisplayDevices devices(64, 32);
    DisplayMode mode;
    ASSERT_TRUE(devices.EnumDisplaySettings(kMirror, 1, mode));
    EXPECT_EQ(mode.bitsPerPel, 8);
    // A distinctive frequency shows that LastMode keeps the mode as it was given.
    mode.frequency = 3;
    const DisplayMode wrong{64, 32, 16, 0};
    // A 16-bit mode at the same size is refused as bad, while the 8-bit one is accepted with the
    // update flags.
    EXPECT_EQ(devices.ChangeDisplaySettingsEx(kMirror, &wrong, 0), kDispChangeBadMode);
    EXPECT_EQ(devices.ChangeDisplaySettingsEx(kMirror, &mode, kCdsUpdateRegistry | kCdsGlobal),
              kDispChangeSuccessful);
    ASSERT_TRUE(devices.LastMode());
    EXPECT_EQ(devices.LastMode()->frequency, 3);

    std::array<RGBQUAD, 256> palette{};
    // RGBQUAD orders its bytes blue, green, red, reserved, so 250 in the third field is red and
    // 250 in the first is blue.
    palette[7] = {0, 0, 250, 0};  // red
    palette[9] = {250, 0, 0, 0};  // blue
    devices.SetSurfacePalette(palette);
    // The fills are 0xff red and 0xf0 blue, not the palette's exact 250, yet the expected indices
    // are 7 and 9, so the capture does not need an exact match.
    devices.Surface().Fill({0, 0, 32, 32}, 0xff0000);
    devices.Surface().Fill({32, 0, 64, 32}, 0x0000f0);
    auto surface = devices.OpenSurface(kMirror);
    ASSERT_TRUE(surface);
    ASSERT_EQ(surface->BitsPerPixel(), 8);
    CDib dib(CreateBitmapInfoStruct(8, 64, 32));
    ASSERT_EQ(surface->Capture({0, 0, 64, 32}, CRegion(RECT{0, 0, 64, 32}), dib),
              CaptureResult::kSuccess);
    // (3, 5) lies in the left half and (60, 30) in the right half.
    EXPECT_EQ(dib.ScreenRow(5)[3], 7);
    EXPECT_EQ(dib.ScreenRow(30)[60], 9);
    // The dib carries the palette, so index 9 reads back as blue 250.
    EXPECT_EQ(dib.Info().Colors()[9].rgbBlue, 250);
}
