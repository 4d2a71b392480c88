// The companion's sharing flow: what starts a share (a chat, the chat button, a contact in the
// tray menu, a link, the main window), the requests to the sharing thread, what happens when
// the share has started (the link goes where the share was asked from), participants joining
// and leaving, and the share's end with its status. The windows, the tray, the web service
// and the sharing thread are reached through the interfaces below, so the flow runs in tests
// without any of them; the messenger bridge reaches the flow as its host.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/Logger.h"
#include "companion/messenger/bridge/MessengerBridge.h"
#include "companion/ozmio/OzmioMessages.h"

namespace plexon::companion::ozmio {

// What started the current or next share.
enum class Trigger : int {
    Popup = 0,        // a click on the notification popup
    ContactMenu = 1,  // a contact picked in the tray menu
    Chat = 2,         // the messenger asked from a chat
    Idle = 3,         // set after every stop
    ChatButton = 4,   // our button on a chat window
    Link = 5,         // a link handed to the program
};

enum class TrayState { NotConnected, Connected, SharingNoViewers, SharingWithViewers };

class ISharingRequests {
public:
    virtual ~ISharingRequests() = default;
    virtual void Request(int code, std::intptr_t argument) = 0;
    virtual void RequestText(int code, const std::string& text) = 0;
};

// The program's windows as the flow uses them; texts are locale keys.
class IFlowShell {
public:
    virtual ~IFlowShell() = default;
    virtual void SetTray(TrayState state, int participants) = 0;
    // A notification shown for 3 seconds.
    virtual void Notify(std::string_view textKey) = 0;
    virtual void ShowMainWindow() = 0;
    virtual void ToggleCompactLayout() = 0;  // and show the window
    virtual void ShowSession(std::uint32_t sessionId, std::int32_t key,
                             const std::string& viewingLink) = 0;
    virtual void SetStartButton(bool sharing) = 0;
    virtual void ShowNothingSharedNotice() = 0;
    // Asks a yes/no question; answer runs later on the flow's thread.
    virtual void AskYesNo(std::string_view textKey, std::function<void(bool yes)> answer) = 0;
    virtual void ShowError(std::string_view textKey) = 0;
    virtual void ShowSignIn() = 0;
    // Runs StartSharing again after delayMs (0: as soon as the loop is free).
    virtual void PostStartSharing(unsigned delayMs) = 0;
    virtual void Exit(int code) = 0;
};

class IFlowWebService {
public:
    virtual ~IFlowWebService() = default;
    virtual bool RefreshUserData() = 0;
    virtual bool Ping() = 0;
    virtual bool SignedIn() const = 0;  // with an account of the user's own
    virtual bool SignInWithAccountId(std::string_view accountId) = 0;
    // The messenger told us who its user is: sign in to the web service as that user.
    virtual void SignInAsMessengerUser(std::string_view handle) = 0;
    virtual void SessionStart(std::uint32_t sessionId, const std::string& dataServerUrl,
                              const std::string& clientDomain) = 0;
    virtual void SessionEnd(int mostViewers, int totalViewers) = 0;
    virtual void Tracking() = 0;
};

// The texts and values the flow formats its links with.
struct FlowSettings {
    std::string webServerBase;  // "https://host"
    std::string locale = "en-US";
    std::uint32_t participantTimeoutSeconds = 300;
    bool showNothingSharedNotice = true;
    // The share text with one "%s" for the viewing URL (IDS_SHARE_LINK_SHARE).
    std::u16string shareLinkText = u"%s";
};

class CSharingFlow final : public messenger::IMessengerBridgeHost {
public:
    // key: a fresh key for each share (never from a clock); nullopt when none can be made.
    using KeySource = std::function<std::optional<std::int32_t>()>;
    // The session identifier of this run, from the user's full name.
    using IdentifierSource = std::function<std::uint32_t()>;

    CSharingFlow(CLogger& log, FlowSettings settings, ISharingRequests& requests, IFlowShell& shell,
                 IFlowWebService& web, KeySource keys, IdentifierSource identifier);

    void SetBridge(messenger::CMessengerBridge* bridge) { m_bridge = bridge; }
    void SetSettings(FlowSettings settings) { m_settings = std::move(settings); }
    const FlowSettings& Settings() const { return m_settings; }

    // WM_USER+12.
    void StartSharing();
    void StopSharing();
    // The start button of the main window.
    void OnStartStop();
    // A contact picked in the tray menu (by handle).
    void OnContactChosen(const std::string& handle);
    // A link handed to the program (its pairs already checked).
    struct Link {
        std::optional<std::uint32_t> sessionId;  // both or neither
        std::optional<std::int32_t> key;
        std::string accountId;
        std::string clientDomain;
    };
    void OnLink(const Link& link);

    // Events of the sharing UI (WM_USER+100..106).
    void OnStarted();
    void OnStopped(int status);
    void OnParticipantJoin();
    void OnParticipantLeave();
    void OnLastParticipantLeft();
    void RequestExit();

    bool IsSharing() const { return m_sharing; }
    int Participants() const { return m_participants; }
    Trigger CurrentTrigger() const { return m_trigger; }
    std::uint32_t SessionId() const { return m_sessionId; }
    std::int32_t Key() const { return m_key; }
    const std::string& DataServerUrl() const { return m_dataServerUrl; }
    std::string ViewingLink() const;
    TrayState Tray() const;

    // IMessengerBridgeHost
    bool Sharing() const override { return m_sharing; }
    int SharingTrigger() const override { return static_cast<int>(m_trigger); }
    std::optional<std::string> LinkMessage() override;
    void RestartParticipantWait() override;
    void SetBandwidthLimit(std::uint32_t limit) override;
    void AskToEndSharing() override;
    void EndSharing() override { StopSharing(); }
    void TidySharingState() override {}
    void StartSharingFromChat() override;
    void OnChatButtonClicked(HWND chatWindow) override;
    void OfferSharingChoice() override;
    void SetTrayStatus() override;
    void TellDialogAttached() override { SetTrayStatus(); }
    void LayOutPanels() override {}
    void SignInAs(std::string_view handle) override;
    bool HasOwnWebAccount() const override { return m_web.SignedIn(); }
    void ShowMessageBox(std::string_view textKey) override { m_shell.ShowError(textKey); }

private:
    void ApplyLink(const Link& link);
    void SendLinkByTrigger();

    CLogger& m_log;
    FlowSettings m_settings;
    ISharingRequests& m_requests;
    IFlowShell& m_shell;
    IFlowWebService& m_web;
    KeySource m_keys;
    IdentifierSource m_identifier;
    messenger::CMessengerBridge* m_bridge = nullptr;

    bool m_sharing = false;
    bool m_starting = false;  // a start was handed to the sharing thread
    bool m_exitRequested = false;
    int m_participants = 0;
    int m_mostParticipants = 0;
    int m_totalParticipants = 0;
    Trigger m_trigger = Trigger::Idle;
    std::uint32_t m_runSessionId = 0;  // made once per run
    std::uint32_t m_sessionId = 0;     // the current share's (a link may name another)
    std::int32_t m_key = 0;
    std::optional<std::int32_t> m_linkKey;  // a link's session, for the share it starts
    std::optional<std::uint32_t> m_linkSessionId;
    std::string m_clientDomain;
    std::string m_dataServerUrl;
    std::string m_chosenContact;
    HWND m_clickedChat = 0;
    std::optional<Link> m_pendingLink;
};

}  // namespace plexon::companion::ozmio
