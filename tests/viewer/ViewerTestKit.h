// What the viewer tests share: an owner that records what the viewer asks of its control (with
// a real message window for the posted events), a viewer whose text commands are recorded
// instead of sent, packets made by the presenter's real writers, and pumping a loop until
// something observable holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture/UpdateWriter.h"
#include "engine/viewer/ViewerGraphics.h"
#include "platform/MsgWindow.h"
#include "tests/support/PumpUntil.h"
#include "tests/unit/StreamTestKit.h"

namespace plexon::test {

class TestOwner : public viewer::IViewerOwner {
public:
    // With a loop, the owner has a control window on it whose messages go to the attached
    // viewer; without one, WindowHandle() is 0.
    explicit TestOwner(platform::CMessageLoop* loop = nullptr, int width = 800, int height = 700);
    void Attach(viewer::CViewerGraphics& viewer) { m_viewer = &viewer; }
    void SetClientSize(int width, int height);

    HWND WindowHandle() const override;
    int ClientWidth() const override;
    int ClientHeight() const override;
    void SizeControl(int width, int height, bool centre) override;
    void Invalidate(const platform::CRegion& region) override;
    void InvalidateFallback() override;
    void ActivateInPlaceOnce() override;
    void SetPointerShape(platform::ViewerPointer shape) override;
    void FireOnStarted(long reserved) override;
    void FireOnStopped(long reason) override;
    void FireOnScroll(long x, long y) override;
    void FireOnSetSize(const std::string& width, const std::string& height) override;
    void FireOnSetScrollbars(long on) override;

    // Events in order, as "OnStarted(0)", "OnSetSize(100,100)", ...
    std::vector<std::string> Events() const;
    int Invalidations() const;
    platform::CRegion Invalidated() const;  // the union of every invalidation
    int Fallbacks() const;
    std::vector<std::string> Sizings() const;  // "SizeControl(100,100,centre)"
    std::vector<platform::ViewerPointer> Pointers() const;

private:
    void Record(std::string event);
    std::unique_ptr<platform::CMsgWindow> m_window;
    viewer::CViewerGraphics* m_viewer = nullptr;
    mutable std::mutex m_mutex;
    int m_width, m_height;
    std::vector<std::string> m_events;
    std::vector<std::string> m_sizings;
    std::vector<platform::ViewerPointer> m_pointers;
    int m_invalidations = 0;
    int m_fallbacks = 0;
    platform::CRegion m_invalidated;
};

// A viewer whose text commands are recorded rather than sent.
class CommandRecordingViewer : public viewer::CViewerGraphics {
public:
    CommandRecordingViewer(viewer::IViewerOwner& owner, CLogger& log)
        : CViewerGraphics(owner, log) {}
    ~CommandRecordingViewer() override { LeaveSession(); }
    std::vector<std::string> Commands() const;
    int Parse(const std::vector<BYTE>& packet) {
        return ParseCommand(packet.data(), packet.size());
    }

protected:
    bool SendViewerCommand(const std::string& command) override;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
};

// Packets written by the presenter's own writers.
class PacketMaker {
public:
    PacketMaker();
    capture::CUpdateWriter& Writer() { return m_writer; }
    // The last packet the writers sent.
    std::vector<BYTE> Last() const { return m_sink.packets.back().bytes; }
    std::size_t Count() const { return m_sink.packets.size(); }
    // A full update of a DIB (Resize first when asked).
    std::vector<BYTE> FullUpdate(const platform::CDib& image, bool fourBit = false);
    // BeginUpdate, the given rectangles of the image, EndUpdate.
    std::vector<BYTE> Rects(const platform::CDib& image, const std::vector<RECT>& rects,
                            bool fourBit = false);

private:
    RecordingSink m_sink;
    CLogger m_log;
    capture::CUpdateWriter m_writer;
};

// One message by hand: header and body.
std::vector<BYTE> Message(std::uint32_t command, const std::vector<BYTE>& body);
std::vector<BYTE> Words(std::initializer_list<std::uint32_t> words);
std::vector<BYTE> Join(std::initializer_list<std::vector<BYTE>> parts);

// A 32-bit surface to paint into.
struct TestSurface {
    TestSurface(int width, int height, std::uint32_t fill = 0x123456);
    std::uint32_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    platform::PaintSurface surface;
    std::vector<std::uint32_t> pixels;
    int width, height;
};

}  // namespace plexon::test
