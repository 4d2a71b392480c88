// Feeds arbitrary bytes to the viewer's decoder as packets (the first byte says where the input
// is cut into two packets) and paints the result both 1:1 and scaled, so that whatever state
// the messages leave is drawn too. One viewer lives across inputs, as one does across packets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/viewer/ViewerGraphics.h"

using namespace plexon;

namespace {

class NullOwner : public viewer::IViewerOwner {
public:
    HWND WindowHandle() const override { return 0; }
    int ClientWidth() const override { return 64; }
    int ClientHeight() const override { return 48; }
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

struct Fixture {
    CLogger log{"Fuzz", CLogger::DeferInit{}};
    NullOwner owner;
    viewer::CViewerGraphics viewer{owner, log};
    std::vector<std::uint32_t> pixels = std::vector<std::uint32_t>(64 * 48);
    platform::PaintSurface surface{pixels.data(), 64, 48, 64 * 4};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture f;
    if (size == 0)
        return 0;
    const std::size_t cut = 1 + data[0] % size;
    f.viewer.ParseCommand(data + 1, cut - 1);
    f.viewer.ParseCommand(data + cut, size - cut);
    const platform::CRegion all(RECT{0, 0, 64, 48});
    f.viewer.ScaleScreen(data[0] & 1);
    f.viewer.OnDraw(f.surface, all, 0, 0);
    return 0;
}
