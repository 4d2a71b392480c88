// Remote control on the presenter: who holds it (the grant and the RemoteControl message that
// announces it), the viewer's input events and whose they may be, the presenter's own key
// sequences, and the inactivity limit of an unattended session.
#include <algorithm>
#include <optional>
#include <utility>

#include "common/text/EqualsNoCase.h"
#include "engine/capture/Controller.h"

namespace plexon::capture {

namespace {

constexpr int kVkShift = 16, kVkControl = 17;
constexpr int kVkC = 67, kVkX = 88, kVkZ = 90;

}  // namespace

void CController::Grant(int state, std::string name) {
    m_log.Log1("CController::Grant(%d,%s)\n", state, name.c_str());
    if (!name.empty() && text::EqualsNoCase(name, "agent"))
        name = "agentv";
    ControlGrant next;
    if (state != 0) {
        next.state = state;
        next.name = name;
        if (!name.empty()) {
            const std::optional<int> qid = ParticipantIdByName(name);
            next.holder = qid ? *qid : ControlGrant::kNotJoinedYet;
        }
    }
    const ControlGrant previous = ReplaceGrant(next);
    if (!m_bParticipantJoined)
        return;
    if (state == 0) {
        // Withdrawn: the message goes where the grant was, named as that viewer applies it, or
        // to the name given.
        if (previous.holder > 0)
            m_writer.SendRemoteControlTo(0, previous.name, previous.holder);
        else if (name.empty())
            m_writer.SendRemoteControlTo(0, "", 0);
        else
            m_writer.SendRemoteControl(0, name);
    } else {
        TellPreviousHolder(previous, next.holder);
        if (next.holder == ControlGrant::kEveryViewer)
            m_writer.SendRemoteControlTo(state, "", 0);
        else if (next.holder > 0)
            m_writer.SendRemoteControlTo(state, name, next.holder);
    }
    AfterGrant(state);
}

void CController::GrantRequester(int senderQid, int state) {
    std::string role;
    bool known = false;
    for (const auto& participant : Participants())
        if (senderQid > 0 && participant.qid == senderQid) {
            role = participant.role;
            known = true;
            break;
        }
    if (!known) {
        m_log.Log1("RequestControl from qid %d refused: not a participant of the session\n",
                   senderQid);
        return;
    }
    // Every viewer holds control already: the requester is told so, nobody loses it.
    int everyViewer = 0;
    {
        std::lock_guard lock(m_grantLock);
        if (m_grant.holder == ControlGrant::kEveryViewer)
            everyViewer = m_grant.state;
    }
    if (everyViewer != 0) {
        m_writer.SendRemoteControlTo(everyViewer, "", senderQid);
        return;
    }
    GrantTo(senderQid, role, state);
}

void CController::GrantTo(int qid, const std::string& role, int state) {
    // A request without a name is answered with state 2 and no name; only the requester gets it.
    std::string name = state == 2 ? std::string() : role;
    if (text::EqualsNoCase(name, "agent"))
        name = "agentv";
    m_log.Log1("CController::Grant(%d,%s) to qid %d\n", state, name.c_str(), qid);
    const ControlGrant previous = ReplaceGrant({state, qid, name});
    TellPreviousHolder(previous, qid);
    m_writer.SendRemoteControlTo(state, name, qid);
    AfterGrant(state);
}

// A grant that moved is withdrawn where it was: from the one viewer that held it, or from
// every viewer when all held it.
void CController::TellPreviousHolder(const ControlGrant& previous, int newHolder) {
    if (previous.state == 0 || previous.holder == newHolder)
        return;
    if (previous.holder > 0)
        m_writer.SendRemoteControlTo(0, previous.name, previous.holder);
    else if (previous.holder == ControlGrant::kEveryViewer)
        m_writer.SendRemoteControlTo(0, "", 0);
}

CController::ControlGrant CController::ReplaceGrant(ControlGrant next) {
    std::lock_guard lock(m_grantLock);
    ControlGrant previous = std::exchange(m_grant, std::move(next));
    m_nGrantState = m_grant.state;
    return previous;
}

void CController::AfterGrant(int state) {
    if (state != 0)
        SetCursorFlag();
    // Window work belongs to the owner thread; a grant may come from the read thread.
    if (OnOwnerThread())
        OnGranted();
    else
        platform::PostMessage(m_hWnd.load(), kMsgGranted, 0, 0);
}

void CController::OnGranted() {
    if (m_hMinWin1)
        m_platform.windows.Minimize(m_hMinWin1);
    if (!m_bShareAll)
        BringSharedWindowsForward();
}

void CController::EnableControl(const std::string& user, int state) {
    Grant(state == -1 ? 1 : state, user);
}

std::string CController::GrantedName() const {
    std::lock_guard lock(m_grantLock);
    return m_grant.state != 0 ? m_grant.name : std::string();
}

int CController::ControlHolder() const {
    std::lock_guard lock(m_grantLock);
    return m_grant.state != 0 ? m_grant.holder : ControlGrant::kEveryViewer;
}

void CController::AllowRemoteControl(bool allow) {
    m_log.Log2("CController::AllowRemoteControl()\n");
    m_bAllowRemoteControl = allow;
    if (!allow)
        ReplaceGrant({});
}

void CController::SendCtrlAltDelete() {
    if (m_injector)
        m_injector->SecureAttention();
}

// Only the viewer that holds control drives the desktop: the sender (as the data server names
// it) must be the holder, or a participant of the session when every viewer holds it.
bool CController::SenderHoldsGrant(int senderQid) {
    if (senderQid <= 0)
        return false;
    {
        std::lock_guard lock(m_grantLock);
        if (m_grant.state == 0)
            return false;
        if (m_grant.holder != ControlGrant::kEveryViewer)
            return m_grant.holder == senderQid;
    }
    for (const auto& participant : Participants())
        if (participant.qid == senderQid)
            return true;
    return false;
}

void CController::OnInputEvent(const stream::PresenterCommand& command) {
    if (!SenderHoldsGrant(command.senderQid)) {
        m_log.Log1("InputEvent from qid %d refused: it does not hold remote control\n",
                   command.senderQid);
        return;
    }
    if (m_bRemoteControlMode)
        platform::SetTimer(m_hWnd.load(), kTimerInactive, kInactivityMs);
    if (!m_injector) {
        m_log.Log1("InputEvent dropped: no input synthesis on this desktop\n");
        return;
    }
    InputFrame frame;
    {
        std::lock_guard lock(m_inputFrameLock);
        frame = m_inputFrame;
    }
    frame.keyboardAllowed = m_bKeyboardAllowed;
    {
        std::lock_guard lock(m_injectLock);
        m_injector->Execute(command.events, frame);
    }
    InputActivity(-1, -1);
}

void CController::PublishInputFrame() {
    InputFrame frame;
    frame.origin = m_origin;
    frame.screenWidth = m_platform.screen.Width();
    frame.screenHeight = m_platform.screen.Height();
    frame.wholeDesktop = m_bShareAll;
    if (!m_bShareAll)
        frame.visible = m_visibleRegion;
    std::lock_guard lock(m_inputFrameLock);
    m_inputFrame = std::move(frame);
}

void CController::InputActivity(int vk, long keyData) {
    if (vk >= 0 && OnOwnerThread()) {
        const bool pressed = (keyData & (1L << 31)) == 0;
        const bool altDown = (keyData & (1L << 29)) != 0;
        if (vk == kVkControl)
            m_bCtrlDown = pressed;
        else if (vk == kVkShift)
            m_bShiftDown = pressed;
        if (pressed && ((m_bCtrlDown && altDown && vk == kVkZ) ||
                        (m_bCtrlDown && m_bShiftDown && vk == kVkX))) {
            m_log.Log1("User cancelled via control key sequence\n");
            OnError(kStatusCancelled, 20);
            return;
        }
        if (pressed && m_bCtrlDown && m_bShiftDown && vk == kVkC) {
            m_log.Log1("Remote Control enabled via control key sequence\n");
            Grant(m_nGrantState.load() == 0 ? 1 : 0, "");
            if (m_events)
                m_events->OnControlEnableChanged(m_nGrantState.load() != 0);
        }
    }
    // What the key or click changed is compared a little later.
    if (m_bKeyboardAllowed)
        ArmFollowUp();
}

}  // namespace plexon::capture
