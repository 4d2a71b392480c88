// Encoder and compression costs on 1920 x 1080 32-bit desktop frames. After the runs it prints
// the goals as ratios measured in this same run:
//   identical frames        <= 2 x one memcmp of the two frames
//   full frame, level 9     <= 30 ms, output <= 1.25 x zlib level 9's
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/DesktopFrame.h"
#include "engine/capture/UpdateEncoder.h"
#include "engine/stream/CompressionEnvelope.h"

namespace {

using namespace plexon;
using platform::CDib;

// Every frame is 1920 x 1080 at 32 bits per pixel; CopyOf and the row copies in ChangedFrame rely
// on all frames sharing this one format.
constexpr int kWidth = 1920, kHeight = 1080;

CDib NewFrame() {
    return CDib(platform::CreateBitmapInfoStruct(32, kWidth, kHeight));
}

// The memcpy uses frame's size to fill a buffer made by NewFrame, so it only fits frames that were
// also made by NewFrame.
CDib CopyOf(const CDib& frame) {
    CDib copy = NewFrame();
    std::memcpy(copy.Bits(), frame.Bits(), frame.BitsSize());
    return copy;
}

// Painted once, on the first call, then shared read-only by every benchmark as the previous frame
// and as the base of each changed one. Each benchmark reaches it before its timing loop, so the
// painting is never timed.
const CDib& Desktop() {
    static const CDib frame = [] {
        CDib dib = NewFrame();
        bench::DesktopPainter(dib).Desktop();
        return dib;
    }();
    return frame;
}

// Takes the place of the network: it adds up the length of every packet and reports each send as
// successful. A new sink is built for each run, so bytes covers only that run's iterations.
class CountingSink : public capture::IPacketSink {
public:
    bool SafeSendData(const BYTE*, std::size_t length, int, bool) override {
        bytes += length;
        return true;
    }
    std::optional<int> ParticipantIdByName(std::string_view) override { return std::nullopt; }
    std::size_t bytes = 0;
};

CLogger& QuietLog() {
    static CLogger log("Bench", CLogger::DeferInit{});  // level 0: nothing is written
    return log;
}

enum Change { kIdentical, kOnePixel, kTyping, kScroll, kEverything };

CDib ChangedFrame(Change change) {
    // Each case starts from a copy of Desktop(), so the encoder sees only the chosen change
    // against the previous frame.
    CDib frame = CopyOf(Desktop());
    bench::DesktopPainter painter(frame, 99);
    switch (change) {
        case kIdentical:
            break;
        case kOnePixel:
            painter.Pixel(700, 500, 0xFF000000);
            break;
        case kTyping:
            // A word typed across eight tiles of one tile row.
            painter.Fill(640, 520, 256, 12, 0xFFFFFFFF);
            // 32 glyphs 8 px apart cover x 640 to 895, the same 256 px as the fill.
            for (int c = 0; c < 32; ++c)
                painter.Glyph(640 + 8 * c, 518, c, 0xFF101010);
            break;
        case kScroll: {
            // A text window 18 tiles wide and the full height (30% of the tiles) scrolls by a line.
            const int left = 320, width = 18 * 32;
            const CDib& before = Desktop();
            // Row y takes row y + 16 of the desktop, only in the window's 576 columns from x 320,
            // at 4 bytes per pixel. The last 16 rows have no source row, so they are refilled
            // below with a new line of text.
            for (int y = 0; y < kHeight - 16; ++y)
                std::memcpy(frame.ScreenRow(y) + 4 * left, before.ScreenRow(y + 16) + 4 * left,
                            4 * width);
            painter.Fill(left, kHeight - 16, width, 16, 0xFFFFFFFF);
            painter.TextLine(left + 10, kHeight - 16, 60);
            break;
        }
        case kEverything:
            // XOR with a nonzero byte changes every byte, so no pixel matches the previous frame.
            for (std::size_t i = 0; i < frame.BitsSize(); ++i)
                frame.Bits()[i] ^= 0x5A;
            break;
    }
    return frame;
}

// Baseline for the identical-frames goal. The frames are equal, so memcmp must read both to the
// end, and DoNotOptimize keeps the call from being dropped.
void BM_Memcmp(benchmark::State& state) {
    const CDib& a = Desktop();
    const CDib b = CopyOf(a);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.Bits(), b.Bits(), a.BitsSize()));
}
BENCHMARK(BM_Memcmp)->Unit(benchmark::kMicrosecond);

void BM_SendUpdate(benchmark::State& state) {
    // The changed frame is built before the loop, so only SendUpdate is timed, and every iteration
    // encodes the same current frame against the same previous one.
    const CDib current = ChangedFrame(static_cast<Change>(state.range(0)));
    const CDib& previous = Desktop();
    CountingSink sink;
    capture::CUpdateWriter writer(sink, QuietLog());
    capture::CUpdateEncoder encoder(writer, QuietLog());
    for (auto _ : state) {
        // Declared inside the loop so every call starts with both flags false.
        bool full = false, sent = false;
        encoder.SendUpdate(full, current.Info(), current.Bits(), previous.Bits(), false, nullptr,
                           sent, false);
    }
    // Average bytes sent per SendUpdate call, since the sink adds up every iteration.
    state.counters["bytes"] =
        static_cast<double>(sink.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendUpdate)
    ->ArgName("change")
    ->Arg(kIdentical)
    ->Arg(kOnePixel)
    ->Arg(kTyping)
    ->Arg(kScroll)
    ->Arg(kEverything)
    ->Unit(benchmark::kMicrosecond);

void BM_CompressData(benchmark::State& state) {
    const CDib& frame = Desktop();
    stream::CEnvelopeCodec codec(QuietLog());
    stream::CGrowBuffer buffer;
    std::size_t total = 0;
    for (auto _ : state)
        codec.CompressData(frame.Bits(), frame.BitsSize(), 0, buffer, total,
                           static_cast<int>(state.range(0)));
    // Reports whatever total holds after the last call; main compares it with zlib's output size.
    state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_CompressData)->ArgName("level")->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

void BM_Zlib9(benchmark::State& state) {
    const CDib& frame = Desktop();
    // compressBound leaves room for the worst case. length is reset to that capacity before each
    // call because compress2 overwrites it with the output size.
    std::vector<BYTE> out(compressBound(frame.BitsSize()));
    uLongf length = 0;
    for (auto _ : state) {
        length = out.size();
        compress2(out.data(), &length, frame.Bits(), frame.BitsSize(), 9);
    }
    state.counters["bytes"] = static_cast<double>(length);
}
// Three iterations only; main finds this run by the name it generates, ending in /iterations:3.
BENCHMARK(BM_Zlib9)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's time in nanoseconds and its counters for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Converts from the run's display unit. GetTimeUnitMultiplier is 1e3 for milliseconds,
            // so toNs is 1e6 and a 12.5 ms run is stored as 12.5e6 ns; microsecond runs get a toNs
            // of 1e3.
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            // Keyed by the full run name, so a later run with the same name replaces the earlier
            // one. Runs without a bytes counter store 0.
            m_results[run.benchmark_name()] = {
                run.GetAdjustedRealTime() * toNs,
                run.counters.count("bytes") ? run.counters.at("bytes").value : 0};
        }
    }
    struct Result {
        double ns, bytes;
    };
    // Returns a pointer into the map, valid while the reporter lives. It is null when no run had
    // that name, for instance when a filter skipped it.
    const Result* Find(const std::string& name) const {
        auto it = m_results.find(name);
        return it == m_results.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Result> m_results;
};

void PrintGoal(const char* what, double value, const char* unit, double limit) {
    // A value equal to the limit counts as met.
    std::printf("%-48s %10.3f %-3s (goal <= %.2f)  %s\n", what, value, unit, limit,
                value <= limit ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto* memcmpRun = reporter.Find("BM_Memcmp");
    // ArgName makes the kIdentical run, whose argument is 0, appear as change:0.
    const auto* identical = reporter.Find("BM_SendUpdate/change:0");
    const auto* level9 = reporter.Find("BM_CompressData/level:9");
    const auto* zlib9 = reporter.Find("BM_Zlib9/iterations:3");
    std::printf("\nGoals, measured in this run:\n");
    // A goal whose runs are missing is not printed, and the exit status stays 0 whatever the goals
    // show.
    if (memcmpRun && identical)
        PrintGoal("identical frames / one memcmp of the frames", identical->ns / memcmpRun->ns, "x",
                  2.0);
    if (level9)
        PrintGoal("CompressData of a full frame at level 9", level9->ns / 1e6, "ms", 30.0);
    if (level9 && zlib9) {
        PrintGoal("its output / zlib level 9's output", level9->bytes / zlib9->bytes, "x", 1.25);
        std::printf("%-48s %10.3f ms\n", "zlib level 9 itself", zlib9->ns / 1e6);
    }
    return 0;
}
