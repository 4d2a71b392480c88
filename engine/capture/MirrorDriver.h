// The mirror device as a change source: finding the device, attaching it, mapping an event to
// it, and the mirror thread that waits for the device's signal, reads its changed rectangles
// and pointer notes (escape 5003), and hands them to the controller. The thread never captures
// itself: the capture runs on the controller's thread, which the host wakes at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/log/Logger.h"
#include "platform/DisplayDevices.h"
#include "platform/Region.h"

namespace plexon::capture {

// What the mirror thread asks of the controller. Called on the mirror thread.
class IMirrorHost {
public:
    virtual ~IMirrorHost() = default;
    virtual bool MirrorHasParticipants() = 0;
    // The transport takes data (else the thread waits).
    virtual bool MirrorCaptureEnabled() = 0;
    // A full update or a display change is flagged: the whole area is to be captured.
    virtual bool MirrorFullUpdateFlagged() = 0;
    // Nobody has joined yet: the join time-out, the shared-window check and the re-tag.
    virtual void MirrorIdle() = 0;
    // Changed areas (screen coordinates, may be empty), and whether the pointer changed
    // (forced: its shape is to be sent in full). Large areas in whole-desktop mode and every
    // change in application mode are given a moment to finish drawing first.
    virtual void MirrorChanges(const platform::CRegion& changes, bool pointer, bool forced) = 0;
    virtual bool MirrorApplicationMode() = 0;
};

class CMirrorDriver {
public:
    CMirrorDriver(platform::IDisplayDevices& devices, CLogger& log);
    ~CMirrorDriver();
    CMirrorDriver(const CMirrorDriver&) = delete;
    CMirrorDriver& operator=(const CMirrorDriver&) = delete;

    // Writes the device's "Attach.ToDesktop" value (attach or detach) and applies it.
    void Attach(bool attach);
    // Finds the device, opens it and maps the event. True when the mirror is in use; unless
    // probing, the mirror thread then runs for host.
    bool Start(bool probeOnly, int screenBitsPerPixel, IMirrorHost* host);
    // Ends the thread (within the wait of the event), unmaps the event and closes the device.
    void Stop();
    bool InUse() const { return m_bInUse.load(); }
    bool Surface() const { return m_bSurface.load(); }
    const std::string& DeviceName() const { return m_deviceName; }
    // The first viewer joined / the last one left.
    void FirstViewer();
    void LastViewer();

    // Captures read the device's own surface (the screen has more than 8 bits per pixel).
    void SetSurface(bool on) { m_bSurface = on; }
    // Puts the device in the mode of that size and depth when it lists one, with the colour
    // hint in its frequency (-1: the mode's own): the event is unmapped around the change, then
    // mapped again and reporting restarted. True when a mode was applied.
    bool SelectMode(long width, long height, long bitsPerPel, long colorHint);
    // The device's surface in its current mode; null when it has none.
    std::unique_ptr<platform::IScreen> OpenSurface();

private:
    bool FindDevice(platform::DisplayDevice& found, bool logAll);
    // Sends an escape until the device handles it (non-zero) and returns that result.
    int EscapeUntilHandled(int code, const BYTE* in, std::size_t inLength);
    bool MapEvent();
    void ThreadMain(IMirrorHost* host);
    // Reads the device's records into region and the pointer notes; false on a failed read.
    void DrainEvents(platform::CRegion& region, bool& pointer, bool& forced);

    platform::IDisplayDevices& m_devices;
    CLogger& m_log;
    std::atomic<bool> m_bInUse{false};
    std::atomic<bool> m_bSurface{false};
    std::string m_deviceName;
    std::unique_ptr<platform::IDeviceContext> m_context;
    std::mutex m_contextLock;  // escapes come from the mirror thread and the transport's
    std::shared_ptr<platform::CManualResetEvent> m_event;
    DWORD m_eventHandle = 0;
    std::mutex m_stopLock;
    std::condition_variable m_stopChanged;
    std::thread m_thread;
};

}  // namespace plexon::capture
