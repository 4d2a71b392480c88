// The companion's bridge to the messenger program: discovery and attach over the session bus,
// the text commands and notifications, the contact list, the call-time bandwidth limit, the
// viewing link sent into chats and to contacts, and the share button on the messenger's chat
// windows. It lives on the companion's message loop; what a share is and when it starts belongs
// to the host (the main dialog), reached through IMessengerBridgeHost.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/log/Logger.h"
#include "companion/messenger/AttachState.h"
#include "companion/messenger/CallTracker.h"
#include "companion/messenger/ContactUpdates.h"
#include "companion/messenger/MessengerContacts.h"
#include "companion/messenger/MessengerNotifications.h"
#include "companion/messenger/dbus/MessengerConnection.h"
#include "platform/MsgWindow.h"

namespace plexon::companion::messenger {

class CChatButtons;
class CLinkPaster;
struct ChatButtonServices;
class IClipboardText;

// Share triggers of the main dialog the bridge needs to know.
inline constexpr int kTriggerIdle = 3;
inline constexpr int kTriggerLink = 5;

class IMessengerBridgeHost {
public:
    virtual ~IMessengerBridgeHost() = default;
    virtual bool Sharing() const = 0;
    // What started the current or next share.
    virtual int SharingTrigger() const = 0;
    // The link message of the current share (the share text filled with the viewing URL);
    // nullopt when no share has a link yet.
    virtual std::optional<std::string> LinkMessage() = 0;
    // A link went out: the wait for a participant starts again.
    virtual void RestartParticipantWait() = 0;
    // Bandwidth limit for the sharing control; 0 lifts it.
    virtual void SetBandwidthLimit(std::uint32_t limit) = 0;
    // The last call ended while sharing: ask the user whether to end the share too.
    virtual void AskToEndSharing() = 0;
    virtual void EndSharing() = 0;
    // Discovery runs while no share does: a half-started share is cleaned up.
    virtual void TidySharingState() = 0;
    // The messenger asked for a share from a chat (CurrentChat()) while none runs.
    virtual void StartSharingFromChat() = 0;
    // Our button on a chat window was clicked.
    virtual void OnChatButtonClicked(HWND chatWindow) = 0;
    // The active calls are known: let the user choose what to share.
    virtual void OfferSharingChoice() = 0;
    virtual void SetTrayStatus() = 0;
    virtual void TellDialogAttached() = 0;
    virtual void LayOutPanels() = 0;
    virtual void SignInAs(std::string_view handle) = 0;
    virtual bool HasOwnWebAccount() const = 0;
    virtual void ShowMessageBox(std::string_view textKey) = 0;
};

struct MessengerBridgeOptions {
    std::string clientName = "Ozmio";  // the name we attach with
    bool chatButton = false;           // put our button on the messenger's chat windows
    std::string buttonTooltip;         // the locale's texts; empty: the defaults
    std::string buttonCaption;
};

class CMessengerBridge final : private IAttachTimers,
                               private IAttachActions,
                               private ICallTrackerSink,
                               private IContactUpdateLog,
                               private IMessengerTransportEvents {
public:
    // chatButtons may be null (no button: no display, or the option is off); so may paster.
    // Everything runs on loop's thread; destroy the bridge there.
    CMessengerBridge(platform::CMessageLoop& loop, CLogger& log, IMessengerBridgeHost& host,
                     MessengerBridgeOptions options, std::unique_ptr<CChatButtons> chatButtons,
                     std::unique_ptr<CLinkPaster> paster);
    ~CMessengerBridge() override;
    CMessengerBridge(const CMessengerBridge&) = delete;
    CMessengerBridge& operator=(const CMessengerBridge&) = delete;

    // Connects to the session bus and starts discovery. Without a bus or a messenger the
    // bridge says so once and keeps looking.
    void Start();

    // Sends the link message into a chat; false (one log line) without a link or a link.
    bool SendLinkToChat(std::string_view chatName);
    // Sends the link message to one contact, named by its handle.
    bool SendLinkToContact(std::string_view handle);
    // Creates a chat with the picked contacts; its reply opens it and posts the link.
    bool CreateChat(const std::vector<std::string>& handles);
    // Asks the messenger which calls are going (the reply sets the limit).
    bool SearchActiveCalls();
    // Pastes the link message into a chat window of the messenger (for the chat button).
    bool PasteLinkIntoChat(HWND chatWindow);
    // Installs or removes the chat button at once (the option changed).
    void SetChatButton(bool on);
    void SetChatButtonsEnabled(bool enabled);

    bool Attached() const { return m_attach.Attached(); }
    AttachPhase Phase() const { return m_attach.Phase(); }
    const CurrentUser& User() const { return m_attach.User(); }
    // How many discovery rounds have looked for the messenger once the bus told whether it is
    // there (each round runs on the bridge's thread).
    unsigned DiscoveryRounds() const { return m_discoveryRounds; }
    const std::string& CurrentChat() const { return m_currentChat; }
    CMessengerContacts& Contacts() { return m_contacts; }
    HWND Window() const { return m_window ? m_window->Handle() : 0; }

private:
    struct Available {};
    struct Gone {};
    struct AttachResult {
        int status;
    };
    struct Text {
        std::string text;
    };
    struct SendFailed {};
    using TransportEvent = std::variant<Available, Gone, AttachResult, Text, SendFailed>;

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void DrainTransportEvents();
    void HandleNotification(const std::string& text);
    void Handle(const Notification& notification);
    void StartRebuild(ContactHandles users);
    void JoinRebuild();
    void SendRebuildCommands();
    void PostTransportEvent(TransportEvent event);

    // IAttachTimers
    void SetTimer(unsigned id, unsigned ms) override;
    void KillTimer(unsigned id) override;
    // IAttachActions
    void BroadcastDiscover() override;
    bool SendCommand(std::string_view command) override;
    void ForgetMessengerWindow() override {}
    void Log(std::string_view line) override;
    void ShowMessageBox(std::string_view textKey) override { m_host.ShowMessageBox(textKey); }
    bool Sharing() const override { return m_host.Sharing(); }
    void TidySharingState() override { m_host.TidySharingState(); }
    void EndSharing() override { m_host.EndSharing(); }
    void InstallChatButton() override;
    void SetTrayStatus() override { m_host.SetTrayStatus(); }
    void TellDialogAttached() override { m_host.TellDialogAttached(); }
    void ClearContacts() override;
    void SignInAs(std::string_view handle) override { m_host.SignInAs(handle); }
    bool HasOwnWebAccount() const override { return m_host.HasOwnWebAccount(); }
    // ICallTrackerSink
    void SetBandwidthLimit(std::uint32_t limit) override { m_host.SetBandwidthLimit(limit); }
    void AskToEndSharing() override { m_host.AskToEndSharing(); }
    // IMessengerTransportEvents, on the bus thread
    void OnMessengerAvailable() override { PostTransportEvent(Available{}); }
    void OnMessengerGone() override { PostTransportEvent(Gone{}); }
    void OnAttachResult(int status) override { PostTransportEvent(AttachResult{status}); }
    void OnNotification(const std::string& text) override { PostTransportEvent(Text{text}); }
    void OnSendFailed() override { PostTransportEvent(SendFailed{}); }

    platform::CMessageLoop& m_loop;
    CLogger& m_log;
    IMessengerBridgeHost& m_host;
    MessengerBridgeOptions m_options;
    std::unique_ptr<platform::CMsgWindow> m_window;

    CMessengerContacts m_contacts;
    CContactUpdates m_contactUpdates{m_contacts, *this};
    CCallTracker m_calls{*this};
    CAttachState m_attach;
    std::string m_currentChat;
    bool m_attachInFlight = false;
    bool m_saidNoMessenger = false;
    unsigned m_discoveryRounds = 0;

    std::unique_ptr<CChatButtons> m_chatButtons;
    std::unique_ptr<CLinkPaster> m_paster;

    std::mutex m_eventsMutex;
    std::deque<TransportEvent> m_events;  // from the bus thread, drained on the loop

    std::thread m_rebuild;  // the contact list is rebuilt off the loop
    std::mutex m_rebuiltMutex;
    std::vector<std::string> m_rebuiltCommands;

    // Last: closed first, so no bus callback runs into a half-destroyed bridge.
    std::unique_ptr<CMessengerConnection> m_connection;
};

}  // namespace plexon::companion::messenger
