/*
 * Implements the test doubles that the viewer tests share. TestOwner records each call the viewer
 * makes on its owner into lists and counters guarded by one mutex, and its message window passes
 * messages to a viewer only after Attach. CommandRecordingViewer stores each text command and
 * reports it as sent. PacketMaker runs the real update writer into a recording sink and hands back
 * the newest packet, while Message, Words and Join build raw messages by hand. TestSurface wraps a
 * vector of 32-bit pixels as a paint surface.
 */
#include "tests/viewer/ViewerTestKit.h"

#include <algorithm>
#include <cstring>

#include "engine/capture/UpdateEncoder.h"
#include "engine/stream/StreamFormat.h"
#include "platform/Dib.h"
#include "tests/unit/TestSupport.h"

namespace plexon::test {

TestOwner::TestOwner(platform::CMessageLoop* loop, int width, int height)
    : m_width(width), m_height(height) {
    // Without a loop no window is made, so WindowHandle returns 0 and no window messages are
    // forwarded.
    if (loop)
        m_window = platform::CMsgWindow::Create(
            *loop, "TestViewerControl", [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
                // A message that arrives before Attach is dropped, and every message is answered
                // with 0.
                if (m_viewer)
                    m_viewer->HandleWindowMessage(msg, wParam, lParam);
                return LRESULT{0};
            });
}

// Only changes what ClientWidth and ClientHeight report; it is not recorded as a sizing.
void TestOwner::SetClientSize(int width, int height) {
    std::lock_guard lock(m_mutex);
    m_width = width;
    m_height = height;
}
HWND TestOwner::WindowHandle() const {
    return m_window ? m_window->Handle() : 0;
}
int TestOwner::ClientWidth() const {
    std::lock_guard lock(m_mutex);
    return m_width;
}
int TestOwner::ClientHeight() const {
    std::lock_guard lock(m_mutex);
    return m_height;
}
// Each call is stored as text, so width 100, height 100 with centre set becomes
// "SizeControl(100,100,centre)".
void TestOwner::SizeControl(int width, int height, bool centre) {
    std::lock_guard lock(m_mutex);
    m_sizings.push_back("SizeControl(" + std::to_string(width) + "," + std::to_string(height) +
                        (centre ? ",centre)" : ")"));
}
// The count and the union are kept apart: two calls over the same area count 2 while the region
// stays the same.
void TestOwner::Invalidate(const platform::CRegion& region) {
    std::lock_guard lock(m_mutex);
    ++m_invalidations;
    m_invalidated.Union(region);
}
void TestOwner::InvalidateFallback() {
    std::lock_guard lock(m_mutex);
    ++m_fallbacks;
}
// Accepts the call and records nothing.
void TestOwner::ActivateInPlaceOnce() {}
void TestOwner::SetPointerShape(platform::ViewerPointer shape) {
    std::lock_guard lock(m_mutex);
    m_pointers.push_back(shape);
}
// Every Fire method goes through here, so Events keeps the order the calls arrived in.
void TestOwner::Record(std::string event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}
void TestOwner::FireOnStarted(long reserved) {
    Record("OnStarted(" + std::to_string(reserved) + ")");
}
void TestOwner::FireOnStopped(long reason) {
    Record("OnStopped(" + std::to_string(reason) + ")");
}
void TestOwner::FireOnScroll(long x, long y) {
    Record("OnScroll(" + std::to_string(x) + "," + std::to_string(y) + ")");
}
void TestOwner::FireOnSetSize(const std::string& width, const std::string& height) {
    Record("OnSetSize(" + width + "," + height + ")");
}
void TestOwner::FireOnSetScrollbars(long on) {
    Record("OnSetScrollbars(" + std::to_string(on) + ")");
}
// Returns a copy taken under the lock, so a test can walk it while further events arrive.
std::vector<std::string> TestOwner::Events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}
int TestOwner::Invalidations() const {
    std::lock_guard lock(m_mutex);
    return m_invalidations;
}
platform::CRegion TestOwner::Invalidated() const {
    std::lock_guard lock(m_mutex);
    return m_invalidated;
}
int TestOwner::Fallbacks() const {
    std::lock_guard lock(m_mutex);
    return m_fallbacks;
}
std::vector<std::string> TestOwner::Sizings() const {
    std::lock_guard lock(m_mutex);
    return m_sizings;
}
std::vector<platform::ViewerPointer> TestOwner::Pointers() const {
    std::lock_guard lock(m_mutex);
    return m_pointers;
}

std::vector<std::string> CommandRecordingViewer::Commands() const {
    std::lock_guard lock(m_mutex);
    return m_commands;
}
// Stores the command under the lock and returns true for every command.
bool CommandRecordingViewer::SendViewerCommand(const std::string& command) {
    std::lock_guard lock(m_mutex);
    m_commands.push_back(command);
    return true;
}

// The sink and the logger are declared before the writer, so both exist when the writer is built
// from them.
PacketMaker::PacketMaker() : m_log("PacketMaker", CLogger::DeferInit{}), m_writer(m_sink, m_log) {}

// The encoder chooses which messages make up a full update. Last only returns the newest packet in
// the sink, which must hold at least one.
std::vector<BYTE> PacketMaker::FullUpdate(const platform::CDib& image, bool fourBit) {
    m_writer.SetFourBitMode(fourBit);
    capture::CUpdateEncoder encoder(m_writer, m_log);
    encoder.SendFullUpdate(image.Info(), image.Bits());
    return Last();
}

std::vector<BYTE> PacketMaker::Rects(const platform::CDib& image, const std::vector<RECT>& rects,
                                     bool fourBit) {
    m_writer.SetFourBitMode(fourBit);
    // Each rectangle is copied out of the image in screen-row order into rows of exactly w*bpp
    // bytes with no padding. For example, {1,2,4,5} at 4 bytes per pixel gives 3 by 3 pixels and
    // 36 bytes. Rectangles are not clipped, so they must lie inside the image.
    m_writer.SendBeginUpdate(true);
    const int bpp = image.Info().BytesPerPixel();
    for (const RECT& r : rects) {
        const int w = r.right - r.left, h = r.bottom - r.top;
        std::vector<BYTE> pixels(static_cast<std::size_t>(w) * bpp * h);
        for (int i = 0; i < h; ++i)
            std::memcpy(pixels.data() + static_cast<std::size_t>(i) * w * bpp,
                        image.ScreenRow(r.top + i) + static_cast<std::size_t>(r.left) * bpp,
                        static_cast<std::size_t>(w) * bpp);
        m_writer.SendBitmapRect(true, r.left, r.top, w, h, pixels.data(),
                                static_cast<DWORD>(pixels.size()));
    }
    m_writer.SendEndUpdate(true);
    return Last();
}

// The header is the command and then the body length, each written by PutU32. Message(kResize,
// Words({300,200})) is therefore 16 bytes.
std::vector<BYTE> Message(std::uint32_t command, const std::vector<BYTE>& body) {
    // Sized once and copied into: GCC 12 at -O3 warns falsely on inserting at the end.
    std::vector<BYTE> out(8 + body.size());
    stream::PutU32(out.data(), command);
    stream::PutU32(out.data() + 4, static_cast<std::uint32_t>(body.size()));
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
}

// Each value takes 4 bytes, so Words({250,256}) gives 8 bytes.
std::vector<BYTE> Words(std::initializer_list<std::uint32_t> words) {
    std::vector<BYTE> out(words.size() * 4);
    std::size_t at = 0;
    for (std::uint32_t w : words) {
        stream::PutU32(out.data() + at, w);
        at += 4;
    }
    return out;
}

// Concatenates the parts in order with nothing between them, and an empty part adds nothing.
std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Rows are packed with a stride of width*4, matching At's y*width+x. surface.pixels points into
// this object's own vector.
TestSurface::TestSurface(int w, int h, std::uint32_t fill)
    : pixels(static_cast<std::size_t>(w) * h, fill), width(w), height(h) {
    surface.pixels = pixels.data();
    surface.width = w;
    surface.height = h;
    surface.stride = w * 4;
}

}  // namespace plexon::test
