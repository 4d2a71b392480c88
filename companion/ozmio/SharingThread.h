// The companion's sharing thread: the sharing UI's objects (ApplicationSharing and AppList from
// libplexonui.so) are created, called and released only on this thread, which runs a message
// loop of its own with a hidden window of class "Plexon Dlg". The main dialog drives them by
// posting requests (OzmioMessages.h) to that window; the objects' events come back to the main
// dialog as posted messages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log/Logger.h"
#include "platform/MsgWindow.h"
#include "sharingui/ApplicationSharing.h"
#include "sharingui/objects/SharingUiSite.h"

namespace plexon::companion::ozmio {

inline constexpr const char* kSharingWindowClass = "Plexon Dlg";
// The names the objects are published under for the pages.
inline constexpr const char* kSharingObjectName = "ApplicationSharing";
inline constexpr const char* kListObjectName = "AppList";
// Longest text a request or the thread's settings may carry (an address, a locale, a title).
inline constexpr std::size_t kMaxRequestText = 4096;
// A participant's role as the main dialog gets it (it comes from the network), and how many of
// them wait for the main dialog before the oldest is dropped.
inline constexpr std::size_t kMaxEventText = 256;
inline constexpr std::size_t kMaxPendingEventTexts = 64;
// The file version is kept as a 12-character buffer keeps it: 11 characters at most.
inline constexpr std::size_t kFileVersionChars = 11;

// What the sharing UI's objects run on: the loop (the sharing thread's), the desktop's windows,
// page windows, tray, tags and the presenter control's factory. Made on the sharing thread once
// its loop exists and destroyed there after the objects.
class ISharingEnvironment {
public:
    virtual ~ISharingEnvironment() = default;
    virtual const sharingui::SharingUiServices& Services() const = 0;
    // The application list's icons; empty: the page's generic one.
    virtual sharingui::objects::IconDataUrlFn IconDataUrl() const { return {}; }
    // The objects once loaded ("ApplicationSharing", "AppList"), for the pages that script
    // them; null before they are released. Called on the sharing thread.
    virtual void Publish(std::string_view name, platform::com::IDispatch* object) {
        (void)name;
        (void)object;
    }
};

// Texts handed between threads by ticket (a posted message carries the ticket): bounded in
// length and in number. When full, a new text is refused, or, with evictOldest, the oldest goes.
class CTextTickets {
public:
    CTextTickets(std::size_t maxTexts, bool evictOldest)
        : m_maxTexts(maxTexts), m_evictOldest(evictOldest) {}
    // The text's ticket (never 0); 0 when it is refused. Longer texts are cut at maxChars.
    std::int64_t Put(std::string_view text, std::size_t maxChars);
    std::optional<std::string> Take(std::int64_t ticket);

private:
    const std::size_t m_maxTexts;
    const bool m_evictOldest;
    std::mutex m_lock;
    std::deque<std::pair<std::int64_t, std::string>> m_texts;
    std::int64_t m_nextTicket = 1;
};

class CSharingControls;

class CSharingThread {
public:
    struct Services {
        // Builds the objects' environment on the sharing thread's loop; null fails the start.
        std::function<std::unique_ptr<ISharingEnvironment>(platform::CMessageLoop& loop)>
            makeEnvironment;
        // libplexonui.so when the classes are not registered; unset: the one beside the program.
        std::optional<std::filesystem::path> uiLibrary;
        std::string locale;           // the sharing UI's locale ("en", "de", ...)
        std::string webServerBase;    // "https://host" the annotation page comes from
        std::string annotationTitle;  // the annotation toolbar's window title
        // The log the objects write to. They re-read its settings on every start, so it is not
        // the thread's own; null: the library's own "PlexonUI" log.
        CLogger* uiLog = nullptr;
    };

    // Starts the thread and waits until its window exists; null (and one log line) when a text
    // is longer than kMaxRequestText, the environment cannot be made or the window not created.
    // mainWindow receives what the thread posts.
    //
    // With hostLoop, no thread is started: the window and the objects live on hostLoop (the
    // caller's thread, which must be hostLoop's). A GTK program passes its main loop: the
    // objects' page windows are GTK windows, and GTK takes calls from its main thread only.
    // The requests and events are the same posted messages either way.
    static std::unique_ptr<CSharingThread> Start(Services services, HWND mainWindow, CLogger& log,
                                                 platform::CMessageLoop* hostLoop = nullptr);
    // Stops the loop and joins the thread; objects still loaded are released on the thread.
    ~CSharingThread();
    CSharingThread(const CSharingThread&) = delete;
    CSharingThread& operator=(const CSharingThread&) = delete;

    // Posts a request with a number argument; false when the thread's window takes no more.
    bool Post(int code, std::intptr_t argument);
    // Posts a request whose argument is a text (kRequestStartNoUI's address): the text waits
    // in a queue beside the message, which carries its ticket. False for codes that take no
    // text, a text longer than kMaxRequestText, or a full queue (each with one log line).
    bool Post(int code, std::string_view text);

    // The ApplicationSharing object's file version once loaded ("" before).
    std::string FileVersion() const;
    // The role a kMsgParticipantJoin/Leave's lParam names; nullopt when taken or dropped.
    std::optional<std::string> TakeEventText(LPARAM ticket) { return m_eventTexts.Take(ticket); }
    // The thread's hidden window.
    HWND Window() const { return m_window; }

private:
    CSharingThread(Services services, HWND mainWindow, CLogger& log,
                   platform::CMessageLoop* hostLoop);
    void Run();
    // Makes the environment, the objects and the window on loop; false when any is missing.
    bool SetUp(platform::CMessageLoop& loop);
    // Releases what SetUp made, objects first, on the same thread.
    void TearDown();

    Services m_services;
    const HWND m_mainWindow;
    CLogger& m_log;
    platform::CMessageLoop m_loop;  // the thread's own (unused with a host loop)
    platform::CMessageLoop* const m_hostLoop;
    std::unique_ptr<ISharingEnvironment> m_environment;
    std::unique_ptr<CSharingControls> m_controls;
    std::unique_ptr<platform::CMsgWindow> m_windowObject;
    CTextTickets m_requestTexts{256, false};
    CTextTickets m_eventTexts{kMaxPendingEventTexts, true};

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false;   // the thread has made its window, or failed to
    bool m_stopping = false;  // the destructor runs: the loop ends for good
    std::string m_fileVersion;
    HWND m_window = 0;

    std::thread m_thread;  // last: started once everything above exists
};

}  // namespace plexon::companion::ozmio
