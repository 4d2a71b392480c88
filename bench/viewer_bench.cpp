// The viewer's costs on 1920 x 1080 32-bit desktop frames, uncompressed:
//   decoding a full update                     (MB/s of image)
//   decoding a partial update of 30% of tiles  (MB/s of image carried; goal >= 1 GB/s)
//   painting the frame shrunk to 960 x 540     (goal <= 8 ms) as the viewer does, and the
//                                               scale filters alone at 1/2 and at 0.4
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/DesktopFrame.h"
#include "engine/capture/UpdateEncoder.h"
#include "engine/viewer/ViewerGraphics.h"

namespace {

using namespace plexon;
using platform::CDib;

constexpr int kWidth = 1920, kHeight = 1080;

// Reports a client area of 960 x 540, half the frame, and does nothing on every other call, so
// CViewerGraphics can run without a real window.
class NullOwner : public viewer::IViewerOwner {
public:
    HWND WindowHandle() const override { return 0; }
    int ClientWidth() const override { return kWidth / 2; }
    int ClientHeight() const override { return kHeight / 2; }
    void SizeControl(int, int, bool) override {}
    void Invalidate(const platform::CRegion&) override {}
    void InvalidateFallback() override {}
    void ActivateInPlaceOnce() override {}
    void SetPointerShape(platform::ViewerPointer) override {}
    void FireOnStarted(long) override {}
    void FireOnStopped(long) override {}
    void FireOnScroll(long, long) override {}
    void FireOnSetSize(const std::string&, const std::string&) override {}
    void FireOnSetScrollbars(long) override {}
};

// Keeps only the last packet handed to SafeSendData, replacing the one before, so Packets must
// copy it out right after each encoder call; every send reports success and no name maps to a
// participant.
class Sink : public capture::IPacketSink {
public:
    bool SafeSendData(const BYTE* data, std::size_t length, int, bool) override {
        packet.assign(data, data + length);
        return true;
    }
    std::optional<int> ParticipantIdByName(std::string_view) override { return std::nullopt; }
    std::vector<BYTE> packet;
};

// Every frame here shares this 32-bit 1920 x 1080 format, so pixels can move between frames with
// one memcpy of BitsSize bytes.
CDib NewFrame() {
    return CDib(platform::CreateBitmapInfoStruct(32, kWidth, kHeight));
}

// Painted once, on first use, and shared by every benchmark, so the encoder and the scale filters
// all work on the same image.
const CDib& Desktop() {
    static const CDib frame = [] {
        CDib dib = NewFrame();
        bench::DesktopPainter(dib).Desktop();
        return dib;
    }();
    return frame;
}

struct Encoded {
    std::vector<BYTE> full;
    std::vector<BYTE> partial;
    std::size_t partialImageBytes = 0;
};

// A full update of the desktop, and the partial update after 30% of its 32 x 32 tiles changed.
const Encoded& Packets() {
    // Built once, on first use; the benchmarks only read the packets it keeps.
    static const Encoded encoded = [] {
        Encoded e;
        Sink sink;
        CLogger log("Bench", CLogger::DeferInit{});
        capture::CUpdateWriter writer(sink, log);
        capture::CUpdateEncoder encoder(writer, log);
        encoder.SendFullUpdate(Desktop().Info(), Desktop().Bits());
        e.full = sink.packet;

        CDib current = NewFrame();
        std::memcpy(current.Bits(), Desktop().Bits(), current.BitsSize());
        std::mt19937 rng(3);
        // 1920 / 32 gives 60 tiles across and (1080 + 31) / 32 gives 34 down; the last row of
        // tiles is 24 pixels high, which the min in the row loop allows for. The fixed seed picks
        // the same tiles on every run, about 3 in 10.
        const int tilesX = (kWidth + 31) / 32, tilesY = (kHeight + 31) / 32;
        for (int ty = 0; ty < tilesY; ++ty)
            for (int tx = 0; tx < tilesX; ++tx)
                if (rng() % 10 < 3)  // change every row of the tile
                    for (int y = ty * 32; y < std::min(kHeight, ty * 32 + 32); ++y)
                        current.ScreenRow(y)[tx * 32 * 4] ^= 0xFF;
        // Out-parameters of SendUpdate; nothing here reads them.
        bool full = false, sent = false;
        // Desktop() is passed as the previous frame, so only tiles that differ from it go into the
        // packet.
        encoder.SendUpdate(full, current.Info(), current.Bits(), Desktop().Bits(), false, nullptr,
                           sent, false);
        e.partial = sink.packet;
        // Image bytes carried: each BitmapRect's body less its 16-byte header.
        for (std::size_t at = 0; at + 8 <= e.partial.size();) {
            // Each message is a 4-byte command, a 4-byte length and then length bytes of body, so
            // the walk advances by 8 + length and stops once fewer than 8 bytes are left. memcpy
            // avoids unaligned reads.
            std::uint32_t command, length;
            std::memcpy(&command, e.partial.data() + at, 4);
            std::memcpy(&length, e.partial.data() + at + 4, 4);
            if (command == 5)
                e.partialImageBytes += length - 16;
            at += 8 + length;
        }
        return e;
    }();
    return encoded;
}

// Members are built in order, so graphics is constructed after the log and owner it is given and
// destroyed before them.
struct Viewer {
    CLogger log{"Bench", CLogger::DeferInit{}};
    NullOwner owner;
    viewer::CViewerGraphics graphics{owner, log};
};

void BM_DecodeFullUpdate(benchmark::State& state) {
    Viewer v;
    const auto& packet = Packets().full;
    for (auto _ : state)
        benchmark::DoNotOptimize(v.graphics.ParseCommand(packet.data(), packet.size()));
    // The full image counts on each pass: 1920 * 1080 * 4 = 8,294,400 bytes.
    state.SetBytesProcessed(state.iterations() * std::int64_t{kWidth} * kHeight * 4);
}
BENCHMARK(BM_DecodeFullUpdate)->Unit(benchmark::kMillisecond);

void BM_DecodePartialUpdate30(benchmark::State& state) {
    Viewer v;
    const auto& packets = Packets();
    // The full update is decoded once before timing, so each timed partial update lands on an
    // image that is already in place.
    v.graphics.ParseCommand(packets.full.data(), packets.full.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            v.graphics.ParseCommand(packets.partial.data(), packets.partial.size()));
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(packets.partialImageBytes));
    // Share of the frame's bytes that the partial packet carries, near 0.3 when about 3 in 10
    // tiles were picked.
    state.counters["tiles_share"] =
        static_cast<double>(packets.partialImageBytes) / (std::int64_t{kWidth} * kHeight * 4);
}
BENCHMARK(BM_DecodePartialUpdate30)->Unit(benchmark::kMillisecond);

// The paint as the viewer runs it, through OnDraw.
void BM_PaintScaledHalf(benchmark::State& state) {
    Viewer v;
    const auto& packet = Packets().full;
    // Decoded once, so the loop times only OnDraw repainting the whole 960 x 540 surface; its row
    // stride is 960 * 4 = 3840 bytes.
    v.graphics.ParseCommand(packet.data(), packet.size());
    std::vector<std::uint32_t> pixels(std::size_t{kWidth / 2} * (kHeight / 2));
    platform::PaintSurface surface{pixels.data(), kWidth / 2, kHeight / 2, kWidth / 2 * 4};
    const platform::CRegion all(RECT{0, 0, kWidth / 2, kHeight / 2});
    for (auto _ : state)
        v.graphics.OnDraw(surface, all, 0, 0);
    // The factor CViewerGraphics chose for NullOwner's client size.
    state.counters["scale"] = v.graphics.Scale();
}
BENCHMARK(BM_PaintScaledHalf)->Unit(benchmark::kMillisecond);

// The filters alone on the same frame: (filter, output width); heights keep the aspect.
void BM_ScaleFilter(benchmark::State& state) {
    const auto filter = static_cast<viewer::ScaleFilter>(state.range(0));
    // The height keeps the 16:9 aspect: a width of 960 gives 540 and a width of 768 gives 432.
    const int width = static_cast<int>(state.range(1)), height = width * kHeight / kWidth;
    std::string why;
    const auto& full = Packets().full;
    // The BitmapInfoHeader is the packet's third message: BeginUpdate (12), file header (22).
    auto buffer = viewer::CBackBuffer::Create(full.data() + 12 + 22 + 8, 40, why);
    // Fills the buffer straight from the desktop instead of decoding, which needs the buffer's
    // bits to be at least the frame's BitsSize.
    std::memcpy(buffer->Bits(), Desktop().Bits(), Desktop().BitsSize());
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    platform::PaintSurface surface{pixels.data(), width, height, width * 4};
    const RECT dest{0, 0, width, height};
    const platform::CRegion all(dest);
    for (auto _ : state)
        viewer::PaintImage(*buffer, surface, dest, all, filter);
    // Indexed by the raw value of range(0), so the labels are right only while kBilinear, kBox and
    // kAuto are 0, 1 and 2, in that order.
    const char* names[] = {"bilinear", "box", "auto"};
    state.SetLabel(names[state.range(0)]);
}
// Runs every pair: 3 filters times the widths 960 (1/2) and 768 (0.4), six runs in all.
BENCHMARK(BM_ScaleFilter)
    ->ArgsProduct({{static_cast<int>(viewer::ScaleFilter::kBilinear),
                    static_cast<int>(viewer::ScaleFilter::kBox),
                    static_cast<int>(viewer::ScaleFilter::kAuto)},
                   {kWidth / 2, kWidth * 2 / 5}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
