// The link with the messenger: discovery, the attach answer, the protocol handshake, the
// current user and the messenger's sign-in state. It only decides; windows, timers and the
// actual sends belong to the caller and are reached through the two interfaces below, so the
// whole machine runs in tests without a display.
//
// Not attached -> (discover broadcast, timer 1 retries) -> pending (answer 1) or attached
// (answer 0) -> current user known. Refused (answer 2) and a protocol older than 5 are final.
// Not available (3), available again (0x8001), a failed send and signing out return to not
// attached and rediscover after 300, 3000, 100 and 150 ms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plexon::companion::messenger {

inline constexpr unsigned kDiscoverTimer = 1;  // rediscovery while not attached
inline constexpr unsigned kLayoutTimer = 4;    // the main window lays out its panels again

inline constexpr unsigned kFirstDiscoverMs = 1000;
inline constexpr unsigned kAttachedCheckMs = 3000;
inline constexpr unsigned kNotAvailableMs = 300;
inline constexpr unsigned kSendFailedMs = 100;
inline constexpr unsigned kLoggedOutMs = 150;
inline constexpr unsigned kLayoutMs = 100;

// Attach answers.
inline constexpr std::uint32_t kAttachSuccess = 0;
inline constexpr std::uint32_t kAttachPending = 1;
inline constexpr std::uint32_t kAttachRefused = 2;
inline constexpr std::uint32_t kAttachNotAvailable = 3;
inline constexpr std::uint32_t kApiAvailable = 0x8001;

inline constexpr int kLowestProtocol = 5;

class IAttachTimers {
public:
    virtual ~IAttachTimers() = default;
    // (Re)starts a timer of the main window; a running one takes the new period.
    virtual void SetTimer(unsigned id, unsigned ms) = 0;
    virtual void KillTimer(unsigned id) = 0;
};

class IAttachActions {
public:
    virtual ~IAttachActions() = default;
    virtual void BroadcastDiscover() = 0;
    // Sends one command to the messenger window; false when the send failed.
    virtual bool SendCommand(std::string_view command) = 0;
    // The messenger window is gone: forget its handle.
    virtual void ForgetMessengerWindow() = 0;
    virtual void Log(std::string_view line) = 0;
    virtual void ShowMessageBox(std::string_view textKey) = 0;  // with the program's title
    virtual bool Sharing() const = 0;
    virtual void TidySharingState() = 0;  // discovery while not sharing
    virtual void EndSharing() = 0;
    virtual void InstallChatButton() = 0;
    virtual void SetTrayStatus() = 0;
    virtual void TellDialogAttached() = 0;
    virtual void ClearContacts() = 0;
    // Signs in to the web service as this messenger user.
    virtual void SignInAs(std::string_view handle) = 0;
    // True when the user is signed in to the web service with an account of its own, which
    // keeps its name when the messenger signs out.
    virtual bool HasOwnWebAccount() const = 0;
};

enum class AttachPhase { NotAttached, Pending, Attached, UserKnown, Refused, ProtocolTooOld };

struct CurrentUser {
    std::string handle = "Default";
    std::string displayName;
    std::string fullName;
    std::string status = "OFFLINE";
};

class CAttachState {
public:
    struct Options {
        bool chatButton = false;  // paint our button into the messenger's chat windows
    };

    CAttachState(IAttachTimers& timers, IAttachActions& actions, Options options);

    void Start();
    void OnDiscoverTimer();
    void OnAttachAnswer(std::uint32_t status);
    // A notification arrived from the messenger window.
    void OnMessengerMessage();
    void OnProtocol(int version);
    void OnCurrentUserHandle(std::string_view handle);
    void OnConnectedOnline();
    void OnLoggedOut();
    // Sends a command (nothing for an empty one); a failed send detaches. False on failure.
    bool Send(std::string_view command);
    // A command handed over earlier turned out not to be delivered: detach and rediscover.
    void OnSendFailed();

    // The messenger's answers about the signed-in user; empty texts are ignored.
    void SetCurrentDisplayName(std::string_view name);
    void SetCurrentFullName(std::string_view name);

    // The chat-button option changed (it takes effect at the next attach).
    void SetChatButtonOption(bool on) { m_options.chatButton = on; }

    AttachPhase Phase() const;
    bool Attached() const { return m_attached; }
    bool UserKnown() const { return m_userKnown; }
    const CurrentUser& User() const { return m_user; }

private:
    bool Final() const { return m_refused || m_protocolTooOld; }
    void Detach(unsigned retryMs);

    IAttachTimers& m_timers;
    IAttachActions& m_actions;
    Options m_options;
    bool m_attached = false;
    bool m_pending = false;
    bool m_userKnown = false;
    bool m_refused = false;
    bool m_protocolTooOld = false;
    CurrentUser m_user;
};

}  // namespace plexon::companion::messenger
