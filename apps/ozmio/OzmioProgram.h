// The running Ozmio: the start with the web service, the tray icon, the main window, the
// messenger bridge and the sharing objects, tied together by the sharing flow. Everything runs
// on the GTK main thread: the program's message loop (the main dialog's window, the sharing
// objects' window, the bridge's and the tray's) is a source of GTK's main loop. The start's
// web requests alone run on a worker thread, so the tray answers while the network is slow.
//
// What happens is also printed, one line each, on standard output (for the terminal a user
// started Ozmio from, and for scripts): "ready", "connected", "not connected",
// "controls loaded", "sharing: started", "sharing: stopped (status N)", "viewers: N",
// "link: <link>" (a link handed over, its key masked) and "activate".
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/ozmio/OzmioInstance.h"
#include "common/log/Logger.h"
#include "companion/LocaleTexts.h"
#include "companion/RememberedLogin.h"
#include "companion/UserData.h"
#include "companion/ozmio/core/OzmioOptions.h"
#include "companion/ozmio/dialog/FlowWebService.h"
#include "companion/ozmio/dialog/SharingFlow.h"
#include "companion/ozmio/dialog/Startup.h"
#include "companion/ozmio/shell/OzmioAccountWindows.h"
#include "companion/ozmio/shell/OzmioDialogs.h"
#include "companion/ozmio/shell/OzmioMainWindow.h"
#include "companion/ozmio/shell/OzmioTray.h"
#include "platform/MsgWindow.h"

namespace plexon::sharingui {
class CSharingDesktop;
class CLoopSource;
}  // namespace plexon::sharingui
namespace plexon::ozmio {
class CDesktopNotifications;
}
namespace plexon::companion::ozmio {
class CSharingThread;
}

namespace plexon::ozmio {

struct OzmioProgramSettings {
    std::filesystem::path program;  // this program, for the autostart entry
    std::string fallbackHost;       // tried when the configured host does not answer
    // The presenter control's and the sharing objects' libraries when their classes are not
    // registered, in the order tried.
    std::vector<std::filesystem::path> controlLibraries;
    std::vector<std::filesystem::path> uiLibraries;
    // The chat-button watcher library (empty: found on the library path).
    std::string chatWatcherLibrary;
};

class COzmioProgram final : public IOzmioInstanceEvents,
                            private companion::ozmio::IFlowShell,
                            private companion::ozmio::ISharingRequests,
                            private companion::ozmio::IOzmioTrayHandler,
                            private companion::ozmio::IOzmioMainWindowEvents {
public:
    // quit ends the GTK main loop (COzmioInstance::Quit).
    COzmioProgram(CLogger& log, OzmioProgramSettings settings, std::function<void()> quit);
    // Stops a share, releases the sharing objects and the windows, joins the start's worker.
    ~COzmioProgram() override;
    COzmioProgram(const COzmioProgram&) = delete;
    COzmioProgram& operator=(const COzmioProgram&) = delete;

    // The exit code asked for by the program (0 unless a failure ended it).
    int ExitCode() const { return m_exitCode; }

    // IOzmioInstanceEvents, on the GTK main thread.
    void OnStarted() override;
    void OnLink(std::string link) override;
    void OnActivate() override;

private:
    // ---- Start ----
    void BeginStartup();
    void OnStartupDone();
    void OnReady(const companion::ozmio::StartupResult& result);
    bool MakeSharing();
    void MakeBridge();
    void ApplyPendingLinks();
    void Shutdown();

    // ---- The main dialog's window ----
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

    // ---- IFlowShell ----
    void SetTray(companion::ozmio::TrayState state, int participants) override;
    void Notify(std::string_view textKey) override;
    void ShowMainWindow() override;
    void ToggleCompactLayout() override;
    void ShowSession(std::uint32_t sessionId, std::int32_t key,
                     const std::string& viewingLink) override;
    void SetStartButton(bool sharing) override;
    void ShowNothingSharedNotice() override;
    void AskYesNo(std::string_view textKey, std::function<void(bool yes)> answer) override;
    void ShowError(std::string_view textKey) override;
    void ShowSignIn() override;
    void ShowOptions();
    void ShowCreatePassword();
    // Shows a page of the provider's in the update window; exitWhenClosed for a critical one.
    void ShowUpdate(const std::string& page, bool exitWhenClosed);
    void PostStartSharing(unsigned delayMs) override;
    void Exit(int code) override;

    // ---- ISharingRequests ----
    void Request(int code, std::intptr_t argument) override;
    void RequestText(int code, const std::string& text) override;

    // ---- IOzmioTrayHandler ----
    companion::ozmio::TrayMenuState CurrentMenuState() override;
    void OnTrayChoice(int id, std::string contactHandle) override;
    void OnTrayShowMainDialog() override;

    // ---- IOzmioMainWindowEvents ----
    void OnStartStop() override;
    void OnInvite(std::vector<std::string> handles) override;
    void OnEmailInvitation() override;
    void OnHidden() override {}

    // ---- Helpers ----
    std::u16string Text(std::string_view key) const;
    std::string ProductTextUtf8(std::string_view key) const;
    void OpenUri(const std::string& uri);
    void RefreshContacts();
    void Print(const std::string& line);
    static void OnQuestionResponse(GtkDialog* dialog, gint response, gpointer self);
    void CloseDialog(GtkWidget* dialog);

    CLogger& m_log;
    const OzmioProgramSettings m_settings;
    std::function<void()> m_quit;
    int m_exitCode = 0;
    bool m_shuttingDown = false;

    companion::ozmio::OzmioOptions m_options;
    std::string m_locale = "en-US";
    companion::CUserData m_user;
    companion::CLocaleTexts m_texts;
    std::unique_ptr<companion::ozmio::CFlowWebService> m_web;  // made once the locale is known
    std::unique_ptr<companion::ozmio::CSharingFlow> m_flow;

    // The start's web requests: the worker owns m_user and m_texts until it posts its result.
    std::thread m_startupWorker;
    std::optional<companion::ozmio::StartupResult> m_startupResult;
    bool m_ready = false;             // the start succeeded: the sharing parts exist
    bool m_controlsLoaded = false;    // the sharing objects are loaded
    bool m_toldNotConnected = false;  // the not-connected box was shown (without a tray)
    std::vector<std::string> m_pendingLinks;
    std::string m_serverHost;              // the host shown on the invitation tab
    std::vector<std::string> m_languages;  // the locales the server has texts for

    platform::CMessageLoop m_loop;
    std::unique_ptr<sharingui::CLoopSource> m_loopSource;
    std::unique_ptr<platform::CMsgWindow> m_window;
    std::unique_ptr<CDesktopNotifications> m_notifications;
    struct ControlBackends;  // the X backends the presenter control captures with
    std::unique_ptr<ControlBackends> m_controlBackends;
    std::unique_ptr<sharingui::CSharingDesktop> m_desktop;
    std::unique_ptr<companion::ozmio::COzmioTray> m_tray;
    std::unique_ptr<companion::ozmio::COzmioMainWindow> m_mainWindow;
    std::unique_ptr<companion::ozmio::CSharingThread> m_sharing;
    std::unique_ptr<companion::messenger::CMessengerBridge> m_bridge;
    // The remembered sign-in (the password in the desktop's secret service).
    std::unique_ptr<companion::CSecretServiceStore> m_secrets;
    std::unique_ptr<companion::CRememberedLogin> m_remembered;
    // The program's other windows, made when first shown.
    std::unique_ptr<companion::ozmio::COzmioOptionsDialog> m_optionsDialog;
    std::unique_ptr<companion::ozmio::COzmioNothingSharedNotice> m_nothingShared;
    std::unique_ptr<companion::ozmio::COzmioSignInWindow> m_signIn;
    std::unique_ptr<companion::ozmio::COzmioCreatePasswordWindow> m_createPassword;
    std::unique_ptr<companion::ozmio::COzmioUpdateWindow> m_updateWindow;
    std::vector<GtkWidget*> m_openDialogs;  // message boxes still shown (destroyed at the end)
};

}  // namespace plexon::ozmio
