/*
 * Drives the link with the messenger as a set of flags that the handlers below update, while
 * windows, timers and sends go through the two interfaces given at construction. Start broadcasts
 * a discovery and arms the discover timer. OnAttachAnswer, OnProtocol and OnCurrentUserHandle
 * carry the link from pending to attached to a known user. Refusal and a too-old protocol set the
 * flags that Final reports, after which rediscovery is not rearmed. Every command goes through
 * Send, so a failed send detaches and rearms the timer.
 */
#include "companion/messenger/AttachState.h"

#include <string>

#include "companion/messenger/MessengerCommands.h"

namespace plexon::companion::messenger {

CAttachState::CAttachState(IAttachTimers& timers, IAttachActions& actions, Options options)
    : m_timers(timers), m_actions(actions), m_options(options) {}

// Refusal and a too-old protocol win over the other flags, and attached is checked before pending.
AttachPhase CAttachState::Phase() const {
    if (m_refused)
        return AttachPhase::Refused;
    if (m_protocolTooOld)
        return AttachPhase::ProtocolTooOld;
    if (m_attached)
        return m_userKnown ? AttachPhase::UserKnown : AttachPhase::Attached;
    return m_pending ? AttachPhase::Pending : AttachPhase::NotAttached;
}

void CAttachState::Start() {
    m_actions.Log("First attempt to connect with Skype\n");
    m_actions.BroadcastDiscover();
    m_timers.SetTimer(kDiscoverTimer, kFirstDiscoverMs);
}

// While attached, the timer stays armed at the check period but does nothing here; discovery
// resumes as soon as an answer or a failed send clears m_attached.
void CAttachState::OnDiscoverTimer() {
    if (Final()) {
        m_timers.KillTimer(kDiscoverTimer);
        return;
    }
    if (m_attached)
        return;
    if (!m_actions.Sharing())
        m_actions.TidySharingState();
    m_actions.BroadcastDiscover();
}

void CAttachState::OnAttachAnswer(std::uint32_t status) {
    m_actions.Log("In COzmioDlg::OnAttach()\n");
    if (Final())
        return;
    switch (status) {
        case kAttachSuccess: {
            m_timers.KillTimer(kDiscoverTimer);
            m_actions.Log("Connected to Skype\n");
            m_attached = true;
            m_pending = false;
            // The protocol is sent before the chat button and the tray status. If that send fails,
            // Send has already detached, so the remaining attach steps are skipped.
            const std::string command = ProtocolCommand();
            m_actions.Log("Set the protocol the plugin knows.  Currently :" + command + "\n");
            if (!Send(command))
                return;
            if (m_options.chatButton) {
                m_actions.Log("Adding Buttons to chat\n");
                m_actions.InstallChatButton();
            }
            m_actions.SetTrayStatus();
            m_timers.SetTimer(kDiscoverTimer, kAttachedCheckMs);
            break;
        }
        case kAttachPending:
            m_actions.Log("Attach pending authorization\n");
            m_pending = true;
            // Pending after being attached means the link dropped, so the timer is rearmed and the
            // next tick broadcasts again.
            if (m_attached) {
                m_attached = false;
                m_timers.SetTimer(kDiscoverTimer, kAttachedCheckMs);
            }
            break;
        case kAttachRefused:
            m_actions.Log("Skype attach refused. No other attempts will be made\n");
            m_timers.KillTimer(kDiscoverTimer);
            m_attached = false;
            m_pending = false;
            m_refused = true;
            break;
        case kAttachNotAvailable:
            m_pending = false;
            if (m_attached) {
                m_attached = false;
                m_timers.SetTimer(kDiscoverTimer, kNotAvailableMs);
            }
            break;
        case kApiAvailable:
            m_pending = false;
            if (m_attached) {
                m_actions.Log("Disconnected from Skype most likely logged off.\n");
                m_attached = false;
                if (m_actions.Sharing())
                    m_actions.EndSharing();
                m_actions.SetTrayStatus();
                m_timers.SetTimer(kDiscoverTimer, kAttachedCheckMs);
            }
            break;
        default:
            break;
    }
}

void CAttachState::OnMessengerMessage() {
    if (m_attached || Final())
        return;
    m_attached = true;
    m_pending = false;
    m_actions.SetTrayStatus();
    m_actions.TellDialogAttached();
}

void CAttachState::OnProtocol(int version) {
    // Once the protocol was found too old, later reports are ignored, so the message box shows
    // only once.
    if (m_protocolTooOld)
        return;  // reported once
    m_actions.Log("Skype is using protocol: " + std::to_string(version) + "\n");
    if (version >= kLowestProtocol) {
        if (!m_userKnown)
            Send(GetCurrentUserHandleCommand());
        return;
    }
    m_protocolTooOld = true;
    m_actions.ShowMessageBox("IDS_SKYPE_VERSION");
    m_actions.Log("Skype protocol is less then 5\n");
}

void CAttachState::OnCurrentUserHandle(std::string_view handle) {
    // A repeated handle answer is ignored once the user is known, so the name and sign-in requests
    // go out only once.
    if (m_userKnown || handle.empty() || Final())
        return;
    if (!Send(SearchFriendsCommand()))
        return;
    // The handle is stored only after the friends search was sent; if that send fails, the user
    // stays unknown and a later handle answer tries again.
    m_user.handle = std::string(handle);
    m_user.displayName = m_user.handle;  // until the messenger answers
    m_user.fullName = m_user.handle;
    if (!Send(GetUserDisplayNameCommand(handle)) || !Send(GetUserFullNameCommand(handle)))
        return;
    // The user is marked known and the discover timer is killed only after both name requests were
    // sent.
    m_user.status = "ONLINE";
    m_userKnown = true;
    m_attached = true;
    m_pending = false;
    m_timers.KillTimer(kDiscoverTimer);
    m_actions.Log("Get the level allowed for current user\n");
    m_actions.SignInAs(m_user.handle);
}

void CAttachState::OnConnectedOnline() {
    if (Final())
        return;
    m_actions.Log("Status is online reset variables\n");
    m_user.status = "ONLINE";
    // Clearing m_userKnown lets the handle answer to the request below run the whole user setup
    // again.
    m_userKnown = false;
    m_attached = true;
    m_pending = false;
    Send(GetCurrentUserHandleCommand());
    m_timers.SetTimer(kLayoutTimer, kLayoutMs);
}

void CAttachState::OnLoggedOut() {
    m_actions.Log("Status is offline reset variables\n");
    // With an own web account, the handle and names are kept and only the status changes;
    // otherwise the user returns to the defaults, with handle "Default".
    if (!m_actions.HasOwnWebAccount())
        m_user = CurrentUser{};
    m_user.status = "OFFLINE";
    m_actions.ClearContacts();
    m_userKnown = false;
    m_attached = false;
    m_pending = false;
    if (!Final())
        m_timers.SetTimer(kDiscoverTimer, kLoggedOutMs);
}

bool CAttachState::Send(std::string_view command) {
    if (command.empty())
        return true;  // nothing to send is not a failure of the link
    if (m_actions.SendCommand(command))
        return true;
    OnSendFailed();
    return false;
}

void CAttachState::OnSendFailed() {
    m_actions.Log("Message to Skype Failed\n");
    m_actions.ForgetMessengerWindow();
    Detach(kSendFailedMs);
}

void CAttachState::Detach(unsigned retryMs) {
    // Only the link is lost; the current user stays known.
    m_attached = false;
    m_pending = false;
    if (!Final())
        m_timers.SetTimer(kDiscoverTimer, retryMs);
}

// An empty answer keeps the handle that OnCurrentUserHandle stored as a placeholder name.
void CAttachState::SetCurrentDisplayName(std::string_view name) {
    if (!name.empty())
        m_user.displayName = std::string(name);
}

void CAttachState::SetCurrentFullName(std::string_view name) {
    if (!name.empty())
        m_user.fullName = std::string(name);
}

}  // namespace plexon::companion::messenger
