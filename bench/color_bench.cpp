// Colour reduction of 1920 x 1080 32-bit frames: the fixed 256- and 16-colour tables (goal: at
// most 5 ms per frame), the table that follows the image (the octree built from a full update,
// the table and its inverse map), a 64 x 64 region as a change-driven tick reduces it, and the
// inverse map's build alone. Frames: the synthetic desktop and a photograph-like noise gradient.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "bench/DesktopFrame.h"
#include "engine/capture/ColorMap.h"
#include "engine/capture/ColorReduction.h"
#include "engine/capture/InverseColorMap.h"

namespace {

using namespace plexon;
using namespace plexon::capture;
using platform::CDib;

constexpr int kWidth = 1920, kHeight = 1080;

CDib NewFrame() {
    return CDib(platform::CreateBitmapInfoStruct(32, kWidth, kHeight));
}

const CDib& Desktop() {
    static const CDib frame = [] {
        CDib dib = NewFrame();
        bench::DesktopPainter(dib).Desktop();
        return dib;
    }();
    return frame;
}

const CDib& Photo() {
    static const CDib frame = [] {
        CDib dib = NewFrame();
        std::mt19937 rng(3);
        std::uniform_int_distribution<int> noise(-12, 12);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                auto c = [&](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
                const std::uint32_t p = c(30 + 200 * x / kWidth + noise(rng)) << 16 |
                                        c(220 - 180 * y / kHeight + noise(rng)) << 8 |
                                        c(60 + 120 * (x + y) / (kWidth + kHeight) + noise(rng));
                std::memcpy(dib.ScreenRow(y) + 4 * x, &p, 4);
            }
        return dib;
    }();
    return frame;
}

const CDib& FrameOf(int which) {
    return which == 0 ? Desktop() : Photo();
}

CLogger& QuietLog() {
    static CLogger log("ColorBench", CLogger::DeferInit{});
    return log;
}

// One whole-frame reduction with a fixed table per iteration.
void BM_ReduceFixed(benchmark::State& state) {
    const int target = static_cast<int>(state.range(0));
    const CDib& frame = FrameOf(static_cast<int>(state.range(1)));
    CColorMap map(target, QuietLog());
    int changed = 0;
    map.ReduceColors(frame, changed, nullptr, target);  // table and inverse map built once
    for (auto _ : state) {
        map.ReduceColors(frame, changed, nullptr, target);
        benchmark::DoNotOptimize(map.CurrentBits());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.BitsSize()));
}
BENCHMARK(BM_ReduceFixed)
    ->ArgNames({"target", "photo"})
    ->Args({256, 0})
    ->Args({256, 1})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Unit(benchmark::kMillisecond);

// A full update with the following table: octree from every pixel, table, inverse map, reduce.
void BM_FollowingFullUpdate(benchmark::State& state) {
    const CDib& frame = FrameOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        CColorMap map(CColorMap::kFollowingTarget, QuietLog());
        int changed = 0;
        map.CollectColors(frame, true, nullptr);
        map.ReduceColors(frame, changed, nullptr, 0);
        benchmark::DoNotOptimize(map.CurrentBits());
    }
}
BENCHMARK(BM_FollowingFullUpdate)
    ->ArgNames({"photo"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// A partial update with the following table: the table stays, the whole frame is reduced.
void BM_FollowingPartial(benchmark::State& state) {
    const CDib& frame = FrameOf(static_cast<int>(state.range(0)));
    CColorMap map(CColorMap::kFollowingTarget, QuietLog());
    int changed = 0;
    map.CollectColors(frame, true, nullptr);
    map.ReduceColors(frame, changed, nullptr, 0);
    for (auto _ : state) {
        map.ReduceColors(frame, changed, nullptr, 0);
        benchmark::DoNotOptimize(map.CurrentBits());
    }
}
BENCHMARK(BM_FollowingPartial)->ArgNames({"photo"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A change-driven tick: only a 64 x 64 region is reduced (after the first, the copy-back of the
// last region is 64 x 64 too).
void BM_ReduceRegion64(benchmark::State& state) {
    const CDib& frame = Desktop();
    CColorMap map(256, QuietLog());
    int changed = 0;
    map.ReduceColors(frame, changed, nullptr, 256);
    const platform::CRegion region(RECT{900, 500, 964, 564});
    map.ReduceColors(frame, changed, &region, 256);
    for (auto _ : state) {
        map.ReduceColors(frame, changed, &region, 256);
        benchmark::DoNotOptimize(map.CurrentBits());
    }
}
BENCHMARK(BM_ReduceRegion64)->Unit(benchmark::kMicrosecond);

void BM_InverseMapBuild(benchmark::State& state) {
    const ColorTable& table = state.range(0) == 16 ? FixedTable16() : FixedTable256();
    for (auto _ : state) {
        CInverseColorMap map;
        map.Build(table.data(), 256);
        benchmark::DoNotOptimize(map.Cells());
    }
}
BENCHMARK(BM_InverseMapBuild)
    ->ArgNames({"table"})
    ->Arg(16)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
