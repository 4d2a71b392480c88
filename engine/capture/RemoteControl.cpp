// Remote control on the presenter: who holds it (the grant and the RemoteControl message that
// announces it), the viewer's input events and whose they may be, the presenter's own key
// sequences, and the inactivity limit of an unattended session.
#include <strings.h>

#include <algorithm>

#include "engine/capture/Controller.h"

namespace plexon::capture {

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr int kVkShift = 16, kVkControl = 17;
constexpr int kVkC = 67, kVkX = 88, kVkZ = 90;

}  // namespace

void CController::Grant(int state, std::string name) {
    m_log.Log1("CController::Grant(%d,%s)\n", state, name.c_str());
    {
        std::lock_guard lock(m_grantLock);
        m_nGrantState = state;
        m_grantedName.clear();
    }
    const bool joined = m_bParticipantJoined;
    if (!name.empty()) {
        if (SameNameIgnoringCase(name, "agent"))
            name = "agentv";
        if (joined)
            m_writer.SendRemoteControl(state, name);
        if (state != 0) {
            std::lock_guard lock(m_grantLock);
            m_grantedName = name;
        }
    } else {
        if (!joined)
            return;
        m_writer.SendRemoteControl(state, "");
    }
    if (!joined)
        return;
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
    return m_grantedName;
}

void CController::AllowRemoteControl(bool allow) {
    m_log.Log2("CController::AllowRemoteControl()\n");
    m_bAllowRemoteControl = allow;
    if (!allow) {
        std::lock_guard lock(m_grantLock);
        m_nGrantState = 0;
        m_grantedName.clear();
    }
}

void CController::SendCtrlAltDelete() {
    if (m_injector)
        m_injector->SecureAttention();
}

// Only the viewer that holds control drives the desktop: the sender must be a participant of
// the session, and the grant must name it or every viewer.
bool CController::SenderHoldsGrant(int senderQid) {
    if (m_nGrantState.load() == 0 || senderQid <= 0)
        return false;
    std::string senderRole;
    bool known = false;
    for (const auto& participant : Participants())
        if (participant.qid == senderQid) {
            senderRole = participant.role;
            known = true;
            break;
        }
    if (!known)
        return false;
    std::lock_guard lock(m_grantLock);
    return m_grantedName.empty() || SameNameIgnoringCase(m_grantedName, senderRole);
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
    m_injector->Execute(command.events, frame);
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
