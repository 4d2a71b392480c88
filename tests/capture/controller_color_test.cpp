// Colour reduction end to end: a controller on the in-memory screen, the real data server on
// loopback, and a viewer that decodes with the viewer's own decoder. Each slider position gives
// the viewer the expected depth and colour table, and every pixel of its back buffer is the
// reduced screen: the table entry nearest to the screen's colour.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>

#include "engine/capture/ColorReduction.h"
#include "engine/capture/Controller.h"
#include "engine/stream/PacketWalker.h"
#include "engine/stream/StreamFormat.h"
#include "platform/Registry.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/capture/ControllerTestKit.h"
#include "tests/unit/TestSupport.h"
#include "tests/unit/ViewerImageReceiver.h"

using namespace plexon;
using namespace plexon::capture;
using namespace plexon::test;

namespace {

constexpr int kColorSession = 616;
const std::string kColorKey = "colour-key";
constexpr int kWidth = 200, kHeight = 150;

// The entry nearest to the centre of the colour's 6-bit cell, lowest index on a tie.
int Nearest(const RGBQUAD* table, std::uint32_t rgb) {
    const int pr = 8 * (rgb >> 18 & 63) + 3, pg = 8 * (rgb >> 10 & 63) + 3,
              pb = 8 * (rgb >> 2 & 63) + 3;
    int best = INT_MAX, bestIndex = 0;
    for (int i = 0; i < 256; ++i) {
        const int dr = 2 * table[i].rgbRed - pr, dg = 2 * table[i].rgbGreen - pg,
                  db = 2 * table[i].rgbBlue - pb;
        if (dr * dr + dg * dg + db * db < best) {
            best = dr * dr + dg * dg + db * db;
            bestIndex = i;
        }
    }
    return bestIndex;
}

// Photograph-like regions: each a colour with noise around it.
const std::uint32_t kRegionColours[4] = {0x5A8CC8, 0x4E8A3A, 0xC89670, 0x6E4A8C};

class ControllerColorTest : public ::testing::Test {
protected:
    ControllerColorTest() : log(MakeDebugLogger(2)) {
        std::mt19937 rng(5);
        std::uniform_int_distribution<int> noise(-10, 10);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const std::uint32_t c = kRegionColours[(x * 2 / kWidth) + 2 * (y * 2 / kHeight)];
                auto comp = [&](int shift) {
                    return static_cast<std::uint32_t>(
                               std::clamp(static_cast<int>(c >> shift & 255) + noise(rng), 0, 255))
                           << shift;
                };
                screen.Fill({x, y, x + 1, y + 1}, comp(16) | comp(8) | comp(0));
            }
    }

    void StartSession(int position, bool dynamic) {
        ASSERT_TRUE(WriteSliderSetting(position));
        auto key = platform::CRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey);
        ASSERT_TRUE(key && key->SetDword("DynamicColorMap", dynamic ? 1 : 0));
        ControllerPlatform platform{loop, screen, windows, cursor};
        platform.sleep = [](std::chrono::milliseconds) {};
        platform.watcherLibrary = "libqv_absent_for_tests.so";
        controller = std::make_unique<CController>(platform, &events, log);
        ASSERT_TRUE(controller->Start(StartArgs(*server, kColorSession, kColorKey)));
        ASSERT_TRUE(viewer.JoinSession(server->Url(), kColorSession, kColorKey, "viewer", false));
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Qid() > 0; }));
    }

    // Decodes what arrived since the last call; false when the viewer refused any of it.
    bool Receive() {
        const auto data = viewer.Data();
        for (; m_applied < data.size(); ++m_applied) {
            const auto& packet = data[m_applied];
            CLogger quiet("Walk", CLogger::DeferInit{});
            stream::WalkPacket(
                packet.data(), packet.size(),
                [&](const stream::StreamMessage& m) {
                    commands.push_back(m.command);
                    if (m.command == stream::kBitmapInfoHeader && m.length >= 40)
                        std::memcpy(&header, m.body, sizeof header);
                    return true;
                },
                quiet);
            if (!receiver.Apply(packet))
                return false;
        }
        return true;
    }

    int Count(std::uint32_t command) const {
        return static_cast<int>(std::count(commands.begin(), commands.end(), command));
    }

    // The viewer's back buffer is the screen reduced to its table (or the screen itself).
    bool ShowsReducedScreen(int bitCount) {
        if (!Receive())
            return false;
        const platform::CDib* image = receiver.Image();
        if (!image || image->Info().Width() != screen.Width() ||
            image->Info().Height() != screen.Height() || image->Info().BitCount() != bitCount)
            return false;
        const RGBQUAD* table = image->Info().Colors();
        for (int y = 0; y < image->Info().Height(); ++y)
            for (int x = 0; x < image->Info().Width(); ++x) {
                const std::uint32_t s = screen.Pixel(x, y) & 0xFFFFFF;
                if (bitCount == 32) {
                    std::uint32_t v;
                    std::memcpy(&v, image->ScreenRow(y) + 4 * x, 4);
                    if ((v & 0xFFFFFF) != s)
                        return false;
                } else if (image->ScreenRow(y)[x] != Nearest(table, s)) {
                    return false;
                }
            }
        return true;
    }

    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
    DebugOutputCapture output;
    CLogger log;
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    platform::CMessageLoop loop;
    platform::CVirtualScreen screen{kWidth, kHeight};
    platform::CVirtualWindowList windows;
    platform::CVirtualCursor cursor;
    RecordingEvents events;
    std::unique_ptr<CController> controller;
    TestParticipant viewer{log};
    ImageReceiver receiver;
    std::vector<std::uint32_t> commands;
    BITMAPINFOHEADER header{};

private:
    std::size_t m_applied = 0;
};

struct SliderCase {
    int position;
    bool dynamic;
    int wireBits;             // the BitmapInfoHeader's bit count
    int viewerBits;           // the back buffer's
    const ColorTable* table;  // the fixed table the viewer gets, or none
    const char* newSize;      // the log's account of the reduction
};

class ControllerSliderTest : public ControllerColorTest,
                             public ::testing::WithParamInterface<SliderCase> {};

TEST_P(ControllerSliderTest, ViewerGetsTheReducedScreenThenRowsWithoutColorTables) {
    const SliderCase& c = GetParam();
    StartSession(c.position, c.dynamic);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ShowsReducedScreen(c.viewerBits); }));
    EXPECT_EQ(header.biBitCount, c.wireBits);
    EXPECT_TRUE(output.Contains(c.newSize)) << c.newSize;
    if (c.table) {
        const RGBQUAD* table = receiver.Image()->Info().Colors();
        EXPECT_EQ(std::memcmp(table, c.table->data(), 1024), 0);
    }
    if (c.position == 0) {
        // 16 colours: every index below 16.
        const platform::CDib& image = *receiver.Image();
        for (std::size_t i = 0; i < image.BitsSize(); ++i)
            ASSERT_LT(image.Bits()[i], 16) << i;
    }
    if (c.dynamic) {
        // The following table holds the picture's dominant colours in 10..245.
        const RGBQUAD* table = receiver.Image()->Info().Colors();
        for (const std::uint32_t colour : kRegionColours) {
            int best = INT_MAX;
            for (int i = 10; i <= 245; ++i) {
                const int dr = table[i].rgbRed - static_cast<int>(colour >> 16),
                          dg = table[i].rgbGreen - static_cast<int>(colour >> 8 & 255),
                          db = table[i].rgbBlue - static_cast<int>(colour & 255);
                best = std::min(best, dr * dr + dg * dg + db * db);
            }
            EXPECT_LE(best, 3 * 8 * 8) << std::hex << colour;
        }
    }

    // A small change travels as rows of the same depth, with no ColorTable: the table's
    // entries did not change.
    screen.Fill({150, 100, 170, 120}, kRegionColours[1]);
    screen.Fill({10, 10, 13, 90}, 0xFFFFFF);
    ASSERT_TRUE(PumpUntil(
        loop, [&] { return ShowsReducedScreen(c.viewerBits) && Count(stream::kBitmapRect) > 0; }));
    EXPECT_EQ(Count(stream::kBitmapImageData), 1);
    EXPECT_EQ(Count(stream::kColorTable), 0);
    controller->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    SliderPositions, ControllerSliderTest,
    ::testing::Values(
        SliderCase{0, false, 4, 8, &FixedTable16(),
                   "static color map = 16\n    Use Color Reduction = true\n    Static 256 = "
                   "false\n    Using Mirror = false\n    Real 4bit = true"},
        SliderCase{1, false, 8, 8, &FixedTable256(),
                   "static color map = 256\n    Use Color Reduction = true\n    Static 256 = "
                   "true\n    Using Mirror = false\n    Real 4bit = false"},
        SliderCase{1, true, 8, 8, nullptr,
                   "static color map = 0\n    Use Color Reduction = true\n    Static 256 = "
                   "false\n    Using Mirror = false\n    Real 4bit = false"},
        SliderCase{2, false, 32, 32, nullptr,
                   "static color map = 0\n    Use Color Reduction = false\n    Static 256 = "
                   "false\n    Using Mirror = false\n    Real 4bit = false"}));

// The host moves the slider during a session: the next capture announces the new reduction and
// sends a full update at the new depth.
TEST_F(ControllerColorTest, MovingTheSliderSendsAFullUpdateAtTheNewDepth) {
    StartSession(2, false);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ShowsReducedScreen(32); }));
    controller->SetBandwidthUsage(0);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ShowsReducedScreen(8); }));
    EXPECT_EQ(header.biBitCount, 4);
    EXPECT_EQ(Count(stream::kBitmapImageData), 2);
    EXPECT_TRUE(output.Contains("Caught a color reduction resize in CaptureWindow"));
    controller->SetBandwidthUsage(1);
    ASSERT_TRUE(PumpUntil(loop, [&] { return ShowsReducedScreen(8) && header.biBitCount == 8; }));
    EXPECT_EQ(std::memcmp(receiver.Image()->Info().Colors(), FixedTable256().data(), 1024), 0);
    controller->Stop();
}

}  // namespace
