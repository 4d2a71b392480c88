/*
 * Wraps the viewer's real decoder for tests. Parts owns a deferred logger, a windowless owner and
 * the CViewerGraphics built from references to both. Apply feeds one packet to the decoder, then
 * copies the back buffer into a new DIB that Image exposes. The member order in Parts matters: log
 * and owner are built before the viewer that uses them and destroyed after it.
 */
#include "tests/unit/ViewerImageReceiver.h"

#include <cstring>

#include "engine/viewer/ViewerGraphics.h"

namespace plexon::test {

namespace {

// A control with no window: the decoder's invalidations and events go nowhere.
class WindowlessOwner : public viewer::IViewerOwner {
public:
    // Zero handle and zero client size. Every notification below is discarded, so tests observe
    // only the decoded back buffer.
    HWND WindowHandle() const override { return 0; }
    int ClientWidth() const override { return 0; }
    int ClientHeight() const override { return 0; }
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

}  // namespace

struct ImageReceiver::Parts {
    // DeferInit skips reading settings, so this logger keeps level 0 and writes nothing.
    CLogger log{"Receiver", CLogger::DeferInit{}};
    WindowlessOwner owner;
    viewer::CViewerGraphics viewer{owner, log};
};

ImageReceiver::ImageReceiver() : m_parts(std::make_unique<Parts>()) {}
ImageReceiver::~ImageReceiver() = default;

bool ImageReceiver::Apply(const std::vector<BYTE>& packet) {
    viewer::CViewerGraphics& viewer = m_parts->viewer;
    // A snapshot of the refusal counter, so any refusal during this packet shows up as a rise.
    const int refused = viewer.RefusedMessages();
    // A zero return from ParseCommand is taken to mean the whole packet was consumed.
    const bool consumed = viewer.ParseCommand(packet.data(), packet.size()) == 0;
    // Each call builds a new DIB with the buffer's bit count and size and copies in the colour
    // table and bits. m_image therefore holds its own copy and does not point into the viewer's
    // memory.
    viewer.WithBackBuffer([this](const viewer::CBackBuffer& buffer) {
        m_image = std::make_unique<platform::CDib>(
            platform::CreateBitmapInfoStruct(buffer.BitCount(), buffer.Width(), buffer.Height()));
        std::memcpy(m_image->Info().Colors(), buffer.Colors(), m_image->Info().ColorTableBytes());
        std::memcpy(m_image->Bits(), buffer.Bits(), buffer.BitsSize());
    });
    // Success needs all three: the packet was consumed, no message was refused, and no full update
    // was asked for.
    return consumed && viewer.RefusedMessages() == refused && !viewer.FullUpdateRequested();
}

}  // namespace plexon::test
