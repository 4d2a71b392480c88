/*
 * Drives one share at a time by sending request codes to the sharing thread and reacting to its
 * events. StartSharing checks that the user is known and the web service answers, gets a key,
 * builds the data server URL and hands the start to the sharing thread. OnStarted records the
 * session with the web service and sends the viewing link wherever the trigger says. OnStopped
 * reports the end, resets the link state and sets the trigger to Idle, then replays a link that
 * arrived during the share. m_trigger, m_pendingLink and m_exitRequested carry state across these
 * calls: each entry point sets the trigger before it posts or calls StartSharing.
 */
#include "companion/ozmio/dialog/SharingFlow.h"

#include <cinttypes>
#include <string>

#include "companion/messenger/MessengerCommands.h"

namespace plexon::companion::ozmio {
namespace {

// Delay before StartSharing is tried again while no web sign-in and no messenger handle other than
// "Default" is known.
constexpr unsigned kDefaultUserRetryMs = 3000;
// Statuses that OnStopped treats specially. A timed-out share only shows a notification. A failed
// page pings the web service, and the program exits with code 1 if the ping fails.
constexpr int kStatusTimedOut = 7;
constexpr int kStatusPageFailed = 8;

// Asked before a link from outside shares into a session it names.
constexpr std::string_view kConfirmLinkKey = "IDS_CONFIRM_LINK_SESSION";

}  // namespace

CSharingFlow::CSharingFlow(CLogger& log, FlowSettings settings, ISharingRequests& requests,
                           IFlowShell& shell, IFlowWebService& web, KeySource keys,
                           IdentifierSource identifier)
    : m_log(log),
      m_settings(std::move(settings)),
      m_requests(requests),
      m_shell(shell),
      m_web(web),
      m_keys(std::move(keys)),
      m_identifier(std::move(identifier)) {}

std::string CSharingFlow::ViewingLink() const {
    return messenger::ViewingUrl(m_settings.webServerBase, m_sessionId, m_key, m_settings.locale);
}

// Sharing takes precedence over connection: a share with 2 participants gives SharingWithViewers
// even without a sign-in. Without a share, an attached bridge or a web sign-in is enough for
// Connected.
TrayState CSharingFlow::Tray() const {
    if (m_sharing)
        return m_participants > 0 ? TrayState::SharingWithViewers : TrayState::SharingNoViewers;
    if ((m_bridge && m_bridge->Attached()) || m_web.SignedIn())
        return TrayState::Connected;
    return TrayState::NotConnected;
}

void CSharingFlow::SetTrayStatus() {
    m_log.Log2("In COzmioDlg::SetIconStatus()\n");
    m_shell.SetTray(Tray(), m_participants);
}

void CSharingFlow::StartSharing() {
    m_log.Log1("In COzmioDlg::StartSharing()\n");
    if (m_sharing)
        return;
    // A web sign-in or a handle other than "Default" counts as a known user. Otherwise the start
    // is posted again after 3000 ms instead of sharing under the default name, and this repeats
    // until one of them appears.
    const bool userKnown = m_web.SignedIn() || (m_bridge && m_bridge->User().handle != "Default");
    if (!userKnown) {
        m_log.Log1("Post StartSharing in StartSharing (Default user name)\n");
        m_shell.PostStartSharing(kDefaultUserRetryMs);
        return;
    }
    // A failed refresh alone does not stop the start. The error is shown and the program exits
    // with code 1 only when the ping fails as well.
    if (!m_web.RefreshUserData()) {
        m_log.Log1("In COzmioDlg::PingServer()\n");
        if (!m_web.Ping()) {
            m_log.Log1("In COzmioDlg::StartSharing() PingServer failed\n");
            m_shell.ShowError("IDS_WEB_FAIL");
            m_shell.Exit(1);
            return;
        }
    }
    if (m_trigger == Trigger::Link)
        m_requests.Request(kRequestListShareOnTheFly, 0);

    // The identifier names this run's sessions; every share gets a key of its own, so that a
    // viewer invited to an earlier share cannot watch a later one.
    if (m_runSessionId == 0)
        m_runSessionId = m_identifier();
    // A link that named both a session and a key shares into that session. Otherwise the run's
    // identifier is used; it is made on the first start only, so every link-free share in a run
    // has the same session id.
    m_sessionId = m_linkSessionId.value_or(m_runSessionId);
    std::optional<std::int32_t> key = m_linkKey;
    if (!key)
        key = m_keys();
    // With no key from the link or the key source, nothing is requested from the sharing thread
    // and m_key keeps the previous share's value.
    if (!key) {
        m_log.Log1("CSharingFlow: no session key could be made, nothing is shared\n");
        m_shell.ShowError("IDS_ERROR");
        return;
    }
    m_key = *key;
    m_log.Log2("In COzmioDlg::MakeMeetMeURL()\n");
    m_dataServerUrl = m_settings.webServerBase +
                      "/DataServer/ds.dll?sid=" + std::to_string(m_sessionId) +
                      "&key=" + std::to_string(m_key);
    m_requests.Request(kRequestEnableAnnotation, 1);

    m_log.Log1("Starting Appsharing\n");
    m_log.Log1("Requesting Calls for Bandwidth throttling\n");
    // Active calls are searched only when the bridge is attached. This happens before the
    // configure, join-timeout, bandwidth (0) and start requests; the start request carries the
    // data server URL as text.
    if (m_bridge && m_bridge->Attached())
        m_bridge->SearchActiveCalls();
    m_requests.Request(kRequestConfigure, 0);
    m_requests.Request(kRequestJoinTimeout,
                       static_cast<std::intptr_t>(m_settings.participantTimeoutSeconds));
    m_requests.Request(kRequestBandwidthLimit, 0);
    m_requests.RequestText(kRequestStartNoUI, m_dataServerUrl);
    m_starting = true;
    if (m_trigger == Trigger::Link)
        m_requests.Request(kRequestShareFromList, 0);
}

// Only a running share is stopped. The flow's state is reset later, in OnStopped, not here.
void CSharingFlow::StopSharing() {
    m_log.Log1("In COzmioDlg::StopSharing()\n");
    if (m_sharing)
        m_requests.Request(kRequestStop, 0);
}

void CSharingFlow::OnStartStop() {
    m_log.Log1("In COzmioDlg::OnStartStop()\n");
    if (m_sharing) {
        StopSharing();
        return;
    }
    // When the trigger is ChatButton, StartSharing is not called here. The share-from-list request
    // goes out in either case.
    if (m_trigger != Trigger::ChatButton)
        StartSharing();
    m_requests.Request(kRequestShareFromList, 0);
}

void CSharingFlow::OnContactChosen(const std::string& handle) {
    m_log.Log1("They Choose share with %s ...\n", handle.c_str());
    // While sharing, the contact just receives the current link. Otherwise the contact is kept for
    // SendLinkByTrigger and the start is posted with no delay.
    if (m_sharing) {
        m_log.Log1("... but are already sharing\n");
        if (m_bridge)
            m_bridge->SendLinkToContact(handle);
        return;
    }
    m_trigger = Trigger::ContactMenu;
    m_chosenContact = handle;
    m_shell.PostStartSharing(0);
}

void CSharingFlow::OnLink(const Link& link) {
    m_log.Log1("In COzmioDlg::OnURIEnvoke()\n");
    // When not connected, a link with an account id tries that sign-in. An empty id or a failed
    // sign-in instead stores the link in m_pendingLink and shows the sign-in window, so nothing is
    // shared yet.
    const bool connected = (m_bridge && m_bridge->Attached()) || m_web.SignedIn();
    if (!connected) {
        if (link.accountId.empty() || !m_web.SignInWithAccountId(link.accountId)) {
            m_pendingLink = link;
            m_shell.ShowSignIn();
            return;
        }
        SetTrayStatus();
    }
    if (m_sharing) {
        // A running share is stopped only if the user agrees. OnStopped then replays the stored
        // link through OnLink.
        m_shell.AskYesNo("IDS_STOP_SHARING", [this, link](bool yes) {
            if (!yes)
                return;
            m_pendingLink = link;  // applied again once the share has stopped
            StopSharing();
        });
        return;
    }
    if (link.sessionId && link.key) {
        // A link from outside names the session to share into: the user says yes first.
        m_shell.AskYesNo(kConfirmLinkKey, [this, link](bool yes) {
            // The answer arrives later, so a yes does nothing if a share has started in the
            // meantime.
            if (yes && !m_sharing)
                ApplyLink(link);
        });
        return;
    }
    ApplyLink(link);
}

void CSharingFlow::ApplyLink(const Link& link) {
    m_pendingLink.reset();
    m_trigger = Trigger::Link;
    // Session and key are taken only as a pair. A link with a session but no key leaves both
    // unset, and StartSharing falls back to the run's identifier and a fresh key.
    m_linkSessionId = link.sessionId && link.key ? link.sessionId : std::nullopt;
    m_linkKey = link.sessionId && link.key ? link.key : std::nullopt;
    m_clientDomain = link.clientDomain;
    StartSharing();
}

// Counters restart for each share, and the web service hears of the session before the link is
// sent out. An exit requested while the start was under way stops the share at once; OnStopped
// then completes the exit.
void CSharingFlow::OnStarted() {
    m_log.Log1("In COzmioDlg::OnStarted()\n");
    m_sharing = true;
    m_starting = false;
    m_participants = 0;
    m_mostParticipants = 0;
    m_totalParticipants = 0;
    m_web.SessionStart(m_sessionId, m_dataServerUrl, m_clientDomain);
    m_web.Tracking();
    m_shell.ShowSession(m_sessionId, m_key, ViewingLink());
    m_shell.SetStartButton(true);
    SetTrayStatus();
    SendLinkByTrigger();
    if (m_exitRequested)
        StopSharing();
}

// Contact, chat and chat-button triggers send the link through the bridge when there is one, then
// toggle the compact layout. Idle and Link only show the main window, and Popup does nothing
// further.
void CSharingFlow::SendLinkByTrigger() {
    switch (m_trigger) {
        case Trigger::ContactMenu:
            if (m_bridge)
                m_bridge->SendLinkToContact(m_chosenContact);
            break;
        case Trigger::Chat:
            if (m_bridge)
                m_bridge->SendLinkToChat(m_bridge->CurrentChat());
            break;
        case Trigger::ChatButton:
            if (m_bridge)
                m_bridge->PasteLinkIntoChat(m_clickedChat);
            break;
        case Trigger::Idle:
            m_shell.ShowMainWindow();
            return;
        case Trigger::Link:
            m_pendingLink.reset();
            m_shell.ShowMainWindow();
            if (m_settings.showNothingSharedNotice)
                m_shell.ShowNothingSharedNotice();
            return;
        case Trigger::Popup:
        default:
            return;
    }
    m_log.Log2("In COzmioDlg::OnShowHide()\n");
    m_shell.ToggleCompactLayout();
}

// m_mostParticipants keeps the peak. For example, join, join, leave, join gives a peak of 2 and a
// total of 3.
void CSharingFlow::OnParticipantJoin() {
    m_log.Log1("In COzmioDlg::OnParticipantJoin()\n");
    ++m_participants;
    ++m_totalParticipants;
    if (m_participants > m_mostParticipants)
        m_mostParticipants = m_participants;
    m_log.Log1("Someone Joined an Plexon Session. Currently %d people in session\n",
               m_participants);
    SetTrayStatus();
    m_shell.Notify("IDS_PARTICIPANT_JOIN");
}

void CSharingFlow::OnParticipantLeave() {
    m_log.Log1("In COzmioDlg::OnParticipantLeave()\n");
    if (m_participants > 0)  // a leave without its join cannot make the count negative
        --m_participants;
    m_log.Log1("Someone left an Plexon Session. Currently %d people in session\n", m_participants);
    SetTrayStatus();
    m_shell.Notify("IDS_PARTICIPANT_LEAVE");
}

// Stops the share without waiting for a timeout. The peak and total are sent to the web service
// later, by OnStopped.
void CSharingFlow::OnLastParticipantLeft() {
    m_log.Log1("The Last person has left the Plexon Session.  Ending the Session\n");
    m_participants = 0;
    m_shell.Notify("IDS_PARTICIPANT_LEAVE");
    StopSharing();
}

void CSharingFlow::OnStopped(int status) {
    m_log.Log1("In COzmioDlg::OnStopped()\n");
    // wasSharing limits SessionEnd to a share that OnStarted opened, so a start that never reached
    // OnStarted is not reported.
    const bool wasSharing = m_sharing;
    m_sharing = false;
    m_starting = false;
    m_participants = 0;
    m_log.Log1("Got an OnStopped from Appsharing with error code %d\n", status);
    if (status == kStatusTimedOut) {
        m_log.Log1("Plexon Timed out\n");
        m_shell.Notify("IDS_TIMEOUT");
    } else if (status == kStatusPageFailed) {
        m_log.Log1("Got a Navigation Error Most likely couldn't get to the Page. PingServer()\n");
        // A failed page whose web service still answers continues like any other stop.
        if (!m_web.Ping()) {
            m_log.Log1("In COzmioDlg::OnStopped2 PLEXON_STATUS_NAVERROR\n");
            m_shell.ShowError("IDS_NO_WEB");
            m_shell.Exit(1);
            return;
        }
    }
    if (wasSharing)
        m_web.SessionEnd(m_mostParticipants, m_totalParticipants);
    SetTrayStatus();
    m_shell.SetStartButton(false);
    if (m_bridge)
        m_bridge->SetChatButtonsEnabled(true);
    // The link state is cleared, so the next share uses the run's identifier and a fresh key
    // unless a new link sets them again.
    m_trigger = Trigger::Idle;
    m_linkKey.reset();
    m_linkSessionId.reset();
    m_clientDomain.clear();
    // An exit that waited for the share to end unloads and exits with code 0 here, and any pending
    // link is dropped.
    if (m_exitRequested) {
        m_requests.Request(kRequestUnload, 0);
        m_shell.Exit(0);
        return;
    }
    m_requests.Request(kRequestListShareOnTheFly, 1);
    if (m_pendingLink) {
        // The pending link is copied before OnLink runs, because OnLink and ApplyLink reset or
        // overwrite m_pendingLink.
        const Link link = *m_pendingLink;
        OnLink(link);
    }
}

// While sharing, the exit waits for OnStopped. Otherwise the program unloads and exits with code 0
// at once.
void CSharingFlow::RequestExit() {
    if (m_sharing) {
        m_exitRequested = true;
        StopSharing();
        return;
    }
    m_requests.Request(kRequestUnload, 0);
    m_shell.Exit(0);
}

// Returns nothing while not sharing. The configured text's "%s" takes the viewing link.
std::optional<std::string> CSharingFlow::LinkMessage() {
    if (!m_sharing)
        return std::nullopt;
    return messenger::LinkMessage(m_settings.shareLinkText, ViewingLink(), m_log);
}

// Sends the configured join timeout again, the same value that StartSharing sends.
void CSharingFlow::RestartParticipantWait() {
    m_requests.Request(kRequestJoinTimeout,
                       static_cast<std::intptr_t>(m_settings.participantTimeoutSeconds));
}

void CSharingFlow::SetBandwidthLimit(std::uint32_t limit) {
    m_requests.Request(kRequestBandwidthLimit, static_cast<std::intptr_t>(limit));
}

void CSharingFlow::AskToEndSharing() {
    m_shell.AskYesNo("IDS_EXIT_APP", [this](bool yes) {
        if (yes)
            StopSharing();
    });
}

void CSharingFlow::StartSharingFromChat() {
    m_log.Log1("Not Curently Sharing\n");
    m_trigger = Trigger::Chat;
    m_shell.PostStartSharing(0);
}

// While sharing, the link is pasted into the clicked chat. Otherwise the chat window is kept for
// SendLinkByTrigger after the posted start.
void CSharingFlow::OnChatButtonClicked(HWND chatWindow) {
    if (m_sharing) {
        m_log.Log1("Sharing but not at the max number yet\n");
        if (m_bridge)
            m_bridge->PasteLinkIntoChat(chatWindow);
        return;
    }
    m_log.Log1("Not Curently Sharing\n");
    m_trigger = Trigger::ChatButton;
    m_clickedChat = chatWindow;
    m_shell.PostStartSharing(0);
}

// Does nothing before a start has built a data server URL. After that, it sends the most recent
// URL to the sharing thread again.
void CSharingFlow::OfferSharingChoice() {
    if (m_dataServerUrl.empty())
        return;
    m_requests.RequestText(kRequestStartNoUI, m_dataServerUrl);
    m_shell.ShowMainWindow();
}

// The tray is refreshed because a web sign-in on its own is enough for the tray to show Connected.
void CSharingFlow::SignInAs(std::string_view handle) {
    m_web.SignInAsMessengerUser(handle);
    SetTrayStatus();
}

}  // namespace plexon::companion::ozmio
