// CAnnotation: the presenter draws on the shared screen. It photographs the screen (what is not
// shared shows as grey cross-hatch), shows the photograph in an overlay window above every other
// window, and lets the presenter stamp a pointer image or draw highlighter strokes on it. While
// it is active the controller shares the overlay's process, so viewers see the photograph and
// the marks through the ordinary update stream; the overlay tells the controller which areas
// changed (every second, never while the left button is held).
//
// States: idle -> StartAnnotation -> starting (timer 2, 50 ms) -> active -> the overlay loses
// activation -> paused (overlay hidden, sharing as before) -> a tool switched on -> active with
// a fresh photograph -> ... -> EndAnnotation (or the controller closing down) -> idle.
//
// Everything runs on the thread of the loop the overlay is made on (the controller's).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/log/Logger.h"
#include "platform/Dib.h"
#include "platform/MsgWindow.h"
#include "platform/OverlayWindow.h"
#include "platform/Region.h"
#include "platform/Screen.h"

namespace plexon::capture::annotation {

// What the overlay needs of the controller.
class IAnnotationHost {
public:
    virtual ~IAnnotationHost() = default;
    // True when the whole desktop is shared (region left empty); else false with the area of
    // the shared windows that shows, in screen coordinates.
    virtual bool GetSharedRegion(platform::CRegion& region) = 0;
    // The overlay shows: share its process (it is remembered for a resume).
    virtual void AnnotationStarted(HWND overlayWindow, DWORD processId) = 0;
    virtual void AnnotationPaused() = 0;
    virtual void AnnotationResumed() = 0;
    virtual void AnnotationEnded() = 0;
    // Parts of the overlay that were painted (screen coordinates) and the pointer moving.
    virtual void AddChangedRegion(const platform::CRegion& region) = 0;
    virtual void AddChangedRect(const RECT& rect) = 0;
    virtual void PointerMoved(int x, int y) = 0;
};

struct AnnotationPlatform {
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    platform::CMessageLoop& loop;
    platform::IScreen& screen;
    platform::IOverlayFactory* overlays = nullptr;  // none: annotation cannot start
    // The pause that lets the windows beneath the hidden overlay repaint before the photograph.
    Sleep sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

class CAnnotation {
public:
    enum Timer : WPARAM {
        kTimerReport = 1,  // hands the changed areas to the controller every second
        kTimerStart = 2,   // the deferred start
    };
    static constexpr UINT kReportMs = 1000;
    static constexpr UINT kStartMs = 50;
    static constexpr int kStrokeWidth = 10;
    static constexpr auto kRepaintPause = std::chrono::milliseconds(100);
    static constexpr const char* kThisProperty = "CAnnotation_this";

    CAnnotation(AnnotationPlatform platform, IAnnotationHost& host, CLogger& log);
    ~CAnnotation();
    CAnnotation(const CAnnotation&) = delete;
    CAnnotation& operator=(const CAnnotation&) = delete;

    // hostWindow: the host's own window, hidden while the screen is photographed (0: none).
    // Ignored while a host window from an earlier start is recorded.
    void StartAnnotation(HWND hostWindow);
    void EndAnnotation();
    void ClearAnnotation();
    void EnablePointer(bool on);
    void EnableHighlighter(bool on);
    long HighlightColor() const { return m_nHighlightColor; }
    void SetHighlightColor(long index) { m_nHighlightColor = index; }

    // State a controller or test may watch.
    bool Active() const { return m_bActive; }
    bool Started() const { return m_bStarted; }
    bool PointerOn() const { return m_bPointer; }
    bool HighlighterOn() const { return m_bHighlighter; }
    bool LeftButtonDown() const;
    const platform::IOverlayWindow* Overlay() const { return m_overlay.get(); }
    const platform::CDib* WorkingImage() const { return m_working.get(); }

private:
    LRESULT MyWndProc(UINT msg, WPARAM wParam, LPARAM lParam);
    void RunStartSequence();
    void Photograph();
    void Clear();
    void OnPaint();
    void OnReportTimer();
    void HighlightSegment(int x, int y, bool leftDown);
    void StampPointerAt(int x, int y);
    void SwitchTool(bool& flag, bool on, const platform::OverlayCursorImage& cursor, bool otherOn,
                    const platform::OverlayCursorImage& otherCursor);
    void Pause();
    void Resume();
    void ShowHost(bool show);
    void Release();

    AnnotationPlatform m_platform;
    IAnnotationHost& m_host;
    CLogger& m_log;

    std::unique_ptr<platform::IOverlayWindow> m_overlay;
    std::unique_ptr<platform::CDib> m_snapshot;   // the photograph
    std::unique_ptr<platform::CDib> m_working;    // what the overlay shows
    std::unique_ptr<platform::CDib> m_highlight;  // strokes before they are merged
    long m_nHighlightColor = 1;
    bool m_bPointer = false;
    bool m_bHighlighter = false;
    bool m_bReportTimer = false;
    POINT m_last{-1, -1};
    bool m_bStrokeStarted = false;
    bool m_bShareAll = true;
    platform::CRegion m_sharedRegion;
    int m_nScreenWidth = 0;
    int m_nScreenHeight = 0;
    bool m_bFirstPaint = false;
    platform::CRegion m_changedRegion;
    bool m_bActive = false;
    HWND m_hostWindow = 0;
    bool m_bHostRecorded = false;
    bool m_bStarted = false;
};

}  // namespace plexon::capture::annotation
