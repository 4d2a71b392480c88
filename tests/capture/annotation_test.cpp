// The annotation overlay on the in-memory screen and overlay window: the photograph with the
// hatch outside the shared area, highlighter strokes and their colours, the pointer stamp, the
// report timer, pausing and resuming, and the end — with the controller's side recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/capture/annotation/Annotation.h"
#include "engine/capture/annotation/AnnotationArt.h"
#include "platform/virtual/VirtualDesktop.h"
#include "platform/virtual/VirtualOverlay.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::capture::annotation;
using plexon::test::MakeDebugLogger;

namespace {

constexpr int kWidth = 320, kHeight = 240;
constexpr DWORD kOverlayPid = 4242;
// The host window handle given to StartAnnotation; the overlay factory records hiding it as the
// negated handle and showing it as the handle.
constexpr HWND kHostWindow = 0x51;
// Start waits until the overlay's top equals this work area's top of 20, which is how it knows the
// first paint has placed the window.
const RECT kWorkArea{0, 20, kWidth, kHeight};  // a panel reserves the top 20 rows
constexpr std::uint32_t kWhite = 0xFFFFFF;
// The hatch colour drawn outside the shared area; black is also accepted there as the hatch's
// background.
constexpr std::uint32_t kHatchGrey = 0x7F7F7F;

// Records each IAnnotationHost callback as a string in calls, so tests can assert both which
// callbacks came and their order, such as "region", "changed rect", "resumed" on a resume.
class RecordingHost : public IAnnotationHost {
public:
    // With shareAll set, the region is left untouched and true is returned, and the photograph
    // then shows no hatch anywhere; otherwise the region is a copy of shared and the result is
    // false.
    bool GetSharedRegion(platform::CRegion& region) override {
        calls.push_back("region");
        if (shareAll)
            return true;
        region = shared;
        return false;
    }
    // The pid is kept as text so tests compare it with kOverlayPid; the window is kept to compare
    // with the overlay's screen window.
    void AnnotationStarted(HWND window, DWORD pid) override {
        calls.push_back("started " + std::to_string(pid));
        startedWindow = window;
    }
    void AnnotationPaused() override { calls.push_back("paused"); }
    void AnnotationResumed() override { calls.push_back("resumed"); }
    void AnnotationEnded() override { calls.push_back("ended"); }
    // Every reported region and rectangle is unioned into changed, so it holds all reports until a
    // test clears it.
    void AddChangedRegion(const platform::CRegion& region) override {
        calls.push_back("changed");
        changed.Union(region);
    }
    void AddChangedRect(const RECT& rect) override {
        calls.push_back("changed rect");
        changed.Union(rect);
    }
    // Only the count matters to the tests; the coordinates are dropped.
    void PointerMoved(int, int) override { ++pointerMoves; }

    bool shareAll = true;
    platform::CRegion shared;
    std::vector<std::string> calls;
    HWND startedWindow = 0;
    platform::CRegion changed;
    int pointerMoves = 0;
};

class AnnotationTest : public ::testing::Test {
protected:
    // The screen is filled white before the annotation exists, so any photograph taken later
    // starts from white; the milliseconds callback given to the platform does nothing.
    AnnotationTest() {
        screen.Fill({0, 0, kWidth, kHeight}, kWhite);
        annotation = std::make_unique<CAnnotation>(
            AnnotationPlatform{loop, screen, &overlays, [](std::chrono::milliseconds) {}}, host,
            log);
    }

    // Starts and runs the deferred start (timer 2) and the first paint.
    void Start() {
        // The start is deferred, so the annotation is not yet active here; Pump runs the loop
        // until the overlay exists, is active, and has been moved onto the work area.
        annotation->StartAnnotation(kHostWindow);
        ASSERT_TRUE(Pump([&] {
            return annotation->Active() && overlay() && overlay()->Rect().top == kWorkArea.top;
        }));
    }
    // Runs the loop in 10 ms slices until the predicate holds, giving up after 10 seconds with
    // false so a failed ASSERT reports instead of hanging.
    bool Pump(const std::function<bool()>& pred) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            loop.Pump(10);
        }
        return true;
    }
    // Null before a start and after an end.
    platform::CVirtualOverlay* overlay() { return overlays.Overlay(); }
    // MAKELONG puts x in the low word and y in the high word of lParam, the layout mouse messages
    // carry.
    void Send(UINT msg, WPARAM keys, int x, int y) {
        platform::SendMessage(overlay()->Handle(), msg, keys, static_cast<LPARAM>(MAKELONG(x, y)));
    }
    // A highlighter stroke with the button held: press, the first move sets the start, the
    // second draws.
    void Stroke(POINT from, POINT to) {
        // The factory's button state is set before the messages, so the overlay sees the button
        // held while it handles the moves, and released before the button-up.
        overlays.SetLeftButton(true);
        Send(WM_LBUTTONDOWN, MK_LBUTTON, from.x, from.y);
        Send(WM_MOUSEMOVE, MK_LBUTTON, from.x, from.y);
        Send(WM_MOUSEMOVE, MK_LBUTTON, to.x, to.y);
        overlays.SetLeftButton(false);
        Send(WM_LBUTTONUP, 0, to.x, to.y);
    }
    std::uint32_t Working(int x, int y) {
        const auto* row =
            reinterpret_cast<const std::uint32_t*>(annotation->WorkingImage()->ScreenRow(y));
        return row[x] & 0xFFFFFF;
    }
    // Paints pending, then what the overlay shows at (x, y).
    std::uint32_t Shown(int x, int y) {
        // Dispatching pending messages first lets invalidated areas repaint before the pixel is
        // read.
        loop.Pump(0);
        return overlay()->Shown(x, y);
    }

    CLogger log = MakeDebugLogger(0);
    platform::CMessageLoop loop;
    platform::CVirtualScreen screen{kWidth, kHeight};
    // The factory gets the screen size, the work area and the pid that the overlay reports as its
    // own.
    platform::CVirtualOverlayFactory overlays{kWidth, kHeight, kWorkArea, kOverlayPid};
    RecordingHost host;
    // Declared last, so it is destroyed before the loop, screen, factory and host it was built
    // with.
    std::unique_ptr<CAnnotation> annotation;
};

// Indexes 0 and 1 are both yellow, and out-of-range indexes such as 16 and -1 fall back to yellow.
TEST(AnnotationColors, IndexGivesTheTableColourAndAnyOtherIsYellow) {
    const struct {
        long index;
        std::uint32_t rgb;
    } cases[] = {
        {0, 0xFFFF00},  {1, 0xFFFF00},  {2, 0x7FFF00},  {3, 0x40E0D0},  {4, 0xFFB6C1},
        {5, 0x00BFFF},  {6, 0xFF0000},  {7, 0xFFA500},  {8, 0xFF1493},  {9, 0x9ACD32},
        {10, 0xEE83EE}, {11, 0x0000FF}, {12, 0x8A2BE2}, {13, 0x008080}, {14, 0x008000},
        {15, 0xD2B48C}, {16, 0xFFFF00}, {-1, 0xFFFF00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HighlightPixel(c.index), c.rgb) << "index " << c.index;
    // The colour reference for index 6 is the same red as its pixel value 0xFF0000 with the bytes
    // in the opposite order.
    EXPECT_EQ(HighlightColorRef(6), 0x0000FFu);
}

TEST_F(AnnotationTest, PhotographShowsTheSharedAreaAndHatchElsewhereAndCoversTheWorkArea) {
    screen.Fill({40, 40, 140, 120}, 0x123456);
    host.shareAll = false;
    host.shared = platform::CRegion(RECT{40, 40, 140, 120});
    Start();
    // The shared region is asked for before the start is reported with the overlay's pid.
    EXPECT_EQ(host.calls.front(), "region");
    EXPECT_EQ(host.calls[1], "started " + std::to_string(kOverlayPid));
    EXPECT_EQ(host.startedWindow, overlay()->ScreenWindow());
    EXPECT_TRUE(overlay()->Visible());
    // The host's window was hidden for the photograph and shown again.
    EXPECT_EQ(overlays.HostRequests(),
              (std::vector<long long>{-static_cast<long long>(kHostWindow),
                                      static_cast<long long>(kHostWindow)}));
    // The first paint placed the window over the work area and reported all of it.
    EXPECT_EQ(overlay()->Rect().left, kWorkArea.left);
    EXPECT_EQ(overlay()->Rect().bottom, kWorkArea.bottom);
    EXPECT_EQ(host.changed.Box().top, kWorkArea.top);
    EXPECT_EQ(host.changed.Box().bottom, kWorkArea.bottom);
    // Counts the pixels outside the shared box that are hatch grey and those that are neither grey
    // nor black.
    int grey = 0, other = 0;
    // Rows above the work area are skipped because the overlay covers only the work area.
    for (int y = kWorkArea.top; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool inside = x >= 40 && x < 140 && y >= 40 && y < 120;
            const std::uint32_t shown = Shown(x, y);
            if (inside)
                ASSERT_EQ(shown, 0x123456u) << x << "," << y;
            else if (shown == kHatchGrey)
                ++grey;
            else if (shown != 0)
                ++other;
        }
    EXPECT_GT(grey, 1000);
    EXPECT_EQ(other, 0);
}

TEST_F(AnnotationTest, HighlighterStrokesAreTenPixelLinesInTheColourOfTheIndex) {
    const struct {
        long index;
        std::uint32_t rgb;
    } cases[] = {{6, 0xFF0000}, {1, 0xFFFF00}, {0, 0xFFFF00}, {11, 0x0000FF}};
    Start();
    annotation->EnableHighlighter(true);
    // Each case draws on its own row, 40 apart (60, 100, 140, 180), so no stroke lies within
    // another's band.
    int row = 60;
    for (const auto& c : cases) {
        annotation->SetHighlightColor(c.index);
        Stroke({50, row}, {200, row});
        // On white the stroke keeps its own colour; it runs 10 rows thick.
        int thick = 0;
        // Column 120 lies inside every stroke from 50 to 200; of the 16 rows scanned around the
        // stroke row, exactly 10 must match.
        for (int y = row - 8; y < row + 8; ++y)
            thick += Shown(120, y) == c.rgb;
        EXPECT_EQ(thick, 10) << "index " << c.index;
        EXPECT_EQ(Shown(120, row), c.rgb) << "index " << c.index;
        // Twelve rows above the stroke lies outside its 10-row band, so white shows there.
        EXPECT_EQ(Shown(120, row - 12), kWhite);
        row += 40;
    }
}

TEST_F(AnnotationTest, HighlighterDarkensWhatLiesBeneathByAnd) {
    screen.Fill({0, 0, kWidth, kHeight}, 0x33CC99);
    Start();
    annotation->EnableHighlighter(true);
    annotation->SetHighlightColor(6);
    Stroke({50, 100}, {200, 100});
    // The stroke colour is ANDed with what lies beneath: 0x33CC99 & 0xFF0000 gives 0x330000.
    EXPECT_EQ(Shown(100, 100), 0x33CC99u & 0xFF0000u);
}

TEST_F(AnnotationTest, StrokeOutsideTheSharedAreaDrawsNothing) {
    host.shareAll = false;
    // Only columns 0 to 99 are shared, so the stroke from 150 to 250 lies wholly outside.
    host.shared = platform::CRegion(RECT{0, 0, 100, kHeight});
    Start();
    annotation->EnableHighlighter(true);
    annotation->SetHighlightColor(6);
    // The pixels are saved first because outside the shared area the hatch varies from pixel to
    // pixel.
    std::vector<std::uint32_t> before;
    for (int x = 140; x < 260; ++x)
        before.push_back(Shown(x, 100));
    Stroke({150, 100}, {250, 100});
    for (int x = 140; x < 260; ++x)
        ASSERT_EQ(Shown(x, 100), before[x - 140]) << x;
    // Inside it draws.
    Stroke({20, 100}, {80, 100});
    EXPECT_EQ(Shown(50, 100), 0xFF0000u);
}

TEST_F(AnnotationTest, PointerClickStampsTheImageWithItsWhiteTransparent) {
    screen.Fill({0, 0, kWidth, kHeight}, 0x00FF00);
    Start();
    annotation->EnablePointer(true);
    EXPECT_EQ(overlay()->Cursor(), &PointerToolCursor());
    // A button press alone stamps the pointer, with no move or release.
    Send(WM_LBUTTONDOWN, MK_LBUTTON, 100, 80);
    int transparent = 0, drawn = 0;
    // The stamp's top-left corner is the click point; each pixel's palette entry is either drawn
    // as is or, when transparent, leaves the green beneath.
    for (int y = 0; y < kPointerSize; ++y)
        for (int x = 0; x < kPointerSize; ++x) {
            const std::uint32_t color = PointerPalette(PointerImageIndex(x, y));
            const std::uint32_t shown = Shown(100 + x, 80 + y);
            if (color == kPointerTransparent) {
                ASSERT_EQ(shown, 0x00FF00u) << x << "," << y;
                ++transparent;
            } else {
                ASSERT_EQ(shown, color) << x << "," << y;
                ++drawn;
            }
        }
    EXPECT_GT(transparent, 0);
    EXPECT_GT(drawn, 0);
    // Outside the stamp nothing changed.
    EXPECT_EQ(Shown(100 + kPointerSize, 80), 0x00FF00u);
}

TEST_F(AnnotationTest, ChangedAreasAreReportedOnlyOnceTheButtonIsReleased) {
    Start();
    annotation->EnableHighlighter(true);
    // The reports made by the start are cleared, so only the stroke's reports are counted.
    host.calls.clear();
    host.changed.Clear();
    overlays.SetLeftButton(true);
    Send(WM_LBUTTONDOWN, MK_LBUTTON, 50, 100);
    Send(WM_MOUSEMOVE, MK_LBUTTON, 50, 100);
    Send(WM_MOUSEMOVE, MK_LBUTTON, 150, 100);
    loop.Pump(0);  // the paint
    // A report tick while the button is still held must report nothing.
    platform::SendMessage(overlay()->Handle(), WM_TIMER, CAnnotation::kTimerReport, 0);
    EXPECT_TRUE(host.changed.IsEmpty());
    EXPECT_EQ(host.pointerMoves, 0);  // moves with the button held are not pointer moves
    overlays.SetLeftButton(false);
    Send(WM_LBUTTONUP, 0, 150, 100);
    // With the button released, a move counts as a pointer move.
    Send(WM_MOUSEMOVE, 0, 160, 110);
    EXPECT_EQ(host.pointerMoves, 1);
    platform::SendMessage(overlay()->Handle(), WM_TIMER, CAnnotation::kTimerReport, 0);
    EXPECT_EQ(host.calls, std::vector<std::string>{"changed"});
    // The changed region holds the stroke's centre (100,100) and a row 5 above it, which is still
    // inside the 10-row band.
    EXPECT_TRUE(host.changed.Contains(100, 100));
    EXPECT_TRUE(host.changed.Contains(100, 95));
    // Reported once.
    platform::SendMessage(overlay()->Handle(), WM_TIMER, CAnnotation::kTimerReport, 0);
    EXPECT_EQ(host.calls.size(), 1u);
    // The report timer runs while a tool is on.
    EXPECT_TRUE(platform::IsTimerArmed(overlay()->Handle(), CAnnotation::kTimerReport));
}

TEST_F(AnnotationTest, LosingActivationPausesAndATurnedOnToolResumesWithAFreshPhotograph) {
    Start();
    annotation->EnableHighlighter(true);
    annotation->SetHighlightColor(6);
    Stroke({50, 100}, {200, 100});
    host.calls.clear();
    // WM_ACTIVATEAPP with wParam 0 pauses: only "paused" is reported, both tools go off, the
    // overlay hides and its cursor is cleared.
    platform::SendMessage(overlay()->Handle(), WM_ACTIVATEAPP, 0, 0);
    EXPECT_EQ(host.calls, std::vector<std::string>{"paused"});
    EXPECT_FALSE(annotation->Active());
    EXPECT_FALSE(annotation->HighlighterOn());
    EXPECT_FALSE(overlay()->Visible());
    EXPECT_EQ(overlay()->Cursor(), nullptr);

    // The screen changed meanwhile: the resume photographs it again, without the old marks.
    screen.Fill({0, 0, kWidth, kHeight}, 0x0000C0);
    host.calls.clear();
    // Turning a tool on while paused resumes it at once: the region is asked again, the whole new
    // photograph is reported as one changed rectangle, and only then resumed.
    annotation->EnablePointer(true);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"region", "changed rect", "resumed"}));
    EXPECT_TRUE(annotation->Active());
    EXPECT_TRUE(overlay()->Visible());
    EXPECT_EQ(Shown(100, 100), 0x0000C0u);
    // Point (10,30) lies inside the work area and nothing is hatched with shareAll set, so the new
    // blue shows there just as at the old stroke row.
    EXPECT_EQ(Shown(10, 30), 0x0000C0u);
}

TEST_F(AnnotationTest, EndWithoutAStartOnlySwitchesToolsOffAndReportsTheEnd) {
    // With no start, the tools can still be switched on, but no region is asked for and no overlay
    // is created.
    annotation->EnablePointer(true);
    annotation->EnableHighlighter(true);
    annotation->EndAnnotation();
    EXPECT_EQ(host.calls, std::vector<std::string>{"ended"});
    EXPECT_FALSE(annotation->PointerOn());
    EXPECT_FALSE(annotation->HighlighterOn());
    EXPECT_EQ(overlays.Overlay(), nullptr);
}

TEST_F(AnnotationTest, EndReleasesTheOverlayAndAnotherStartWorks) {
    Start();
    annotation->EnableHighlighter(true);
    // A second start while one is active changes nothing.
    annotation->StartAnnotation(kHostWindow);  // ignored while started
    EXPECT_TRUE(annotation->Active());
    annotation->EndAnnotation();
    EXPECT_EQ(host.calls.back(), "ended");
    EXPECT_EQ(overlays.Overlay(), nullptr);
    EXPECT_EQ(annotation->WorkingImage(), nullptr);
    EXPECT_FALSE(annotation->Active());
    host.calls.clear();
    // A second full start works: calls[0] is the region request again and calls[1] the start with
    // the same pid.
    Start();
    EXPECT_EQ(host.calls[1], "started " + std::to_string(kOverlayPid));
}

}  // namespace
