// What the controller tests share: a viewer that joins the session and decodes the update
// stream into a back buffer with the stream's own walker and parsers, the controller's events
// recorded, and pumping the controller's loop until something observable holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/capture/ControllerHost.h"
#include "platform/Dib.h"
#include "platform/MsgWindow.h"
#include "platform/virtual/VirtualDesktop.h"
#include "tests/support/PumpUntil.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"

namespace plexon::test {

// The back buffer a viewer keeps: Resize sets its size, updates fill it.
class StreamDecoder {
public:
    // Applies one packet; false (with the reason in Error()) on anything a viewer would refuse.
    bool Apply(const std::vector<BYTE>& packet);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    const platform::CDib* Image() const { return m_image.get(); }
    // Pixel (x, y) counted from the top, as 0x00RRGGBB; the image must be 32-bit. kNoPixel,
    // which is no colour, while there is no image or outside it.
    static constexpr std::uint32_t kNoPixel = 0xFF000000;
    std::uint32_t Pixel(int x, int y) const;
    std::vector<std::uint32_t> commands;  // every message's command, in order
    int resizes = 0;
    int fullUpdates = 0;  // BitmapImageData messages
    const std::string& Error() const { return m_error; }

private:
    bool Fail(std::string why);
    int m_width = 0;
    int m_height = 0;
    std::unique_ptr<platform::CDib> m_image;
    std::string m_error;
};

// A participant that keeps its decoder up to date with what it received.
class ViewerParticipant : public TestParticipant {
public:
    explicit ViewerParticipant(CLogger& log) : TestParticipant(log) {}
    // Applies the packets received since the last call; false when one did not decode.
    bool Update();
    StreamDecoder decoder;

private:
    std::size_t m_applied = 0;
};

class RecordingEvents : public capture::IControllerEvents {
public:
    void OnStarted() override;
    void OnStopped(long status) override;
    void OnParticipantJoin(int qid, const std::string& name) override;
    void OnLastParticipantLeft() override;
    void OnTagSharedWindows(bool periodic) override;
    void OnUntagWindows() override;
    void OnRepaintIcon(HWND window) override;
    void OnIconClick(HWND window, short x, short y) override;

    int Started();
    std::vector<long> Stopped();
    int Joins();
    // The window-marking events in order: "tag", "retag", "untag", "repaint W", "click W X,Y".
    std::vector<std::string> Marks();
    void ClearMarks();

private:
    void Mark(std::string text);
    std::mutex m_mutex;
    std::vector<std::string> m_marks;
    int m_started = 0;
    std::vector<long> m_stopped;
    int m_joins = 0;
    int m_lastLeft = 0;
};

// Writes the bandwidth slider setting (position 0..2) to the settings store the environment
// names; tests that compare the viewer's image with the screen's own colours take position 2.
bool WriteSliderSetting(int position);

// Its own settings store with the slider at position 2 (full colour), for tests that do not
// keep one of their own.
class FullColourSettings {
public:
    FullColourSettings();

private:
    ScopedTempDir m_dir;
    ScopedEnv m_env{"PLEXON_SETTINGS_DIR", m_dir.Path().string()};
};

// The start argument string for a session on the server.
std::string StartArgs(const TestServer& server, int sessionId, const std::string& key);

// A desktop session on virtual devices beside a data server of the test's own, with a
// settings store of its own and the debug output caught: what a fixture of the controls
// tests derives from (Screen: a CVirtualScreen or a class made from it). All of it is in this
// header, so the programs that take the kit without the virtual devices need not link them.
template <class Screen = platform::CVirtualScreen>
class VirtualSession {
public:
    VirtualSession(int logLevel, int width, int height)
        : log(MakeDebugLogger(logLevel)), screen(width, height) {}

    // The platform a controller runs on here: no pauses between attempts, no watcher library.
    capture::ControllerPlatform Platform() {
        capture::ControllerPlatform platform{loop, screen, windows, cursor};
        platform.sleep = [](std::chrono::milliseconds) {};
        platform.watcherLibrary = "";
        return platform;
    }

    ScopedTempDir settingsDir;
    ScopedEnv settingsEnv{"PLEXON_SETTINGS_DIR", settingsDir.Path().string()};
    DebugOutputCapture output;
    CLogger log;
    TestServer server;
    platform::CMessageLoop loop;
    Screen screen;
    platform::CVirtualWindowList windows;
    platform::CVirtualCursor cursor;
};

}  // namespace plexon::test
