/*
 * Places a chat button on each visible chat window of the messenger's process and makes it react
 * to the pointer. Install draws the eight pictures, creates a message window for the watcher's
 * reports and starts the watcher; Relayout then finds the chat windows and tags each one with its
 * button picture. Reports reach OnHookMessage: pointer moves drive the hot state and the tooltip
 * timer, left button down and up drive the pressed state and the click callback, and activation or
 * paint reports arm a timer that calls Relayout. m_buttons, keyed by chat window, together with
 * m_hot and m_pressed, is the state these share, and Remove empties all of it.
 */
#include "companion/messenger/bridge/ChatButtons.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/Registry.h"

namespace plexon::companion::messenger {
namespace {

constexpr std::string_view kSettingsKey = "Software\\Quorvane\\Ozmio";
// A configured class name that is empty or longer than this is ignored in favour of the default.
constexpr std::size_t kMaxClassBytes = 256;

constexpr WPARAM kTooltipTimer = 1;
constexpr WPARAM kRelayoutTimer = 2;

// Offsets of the watcher's reports from the message base.
constexpr UINT kPointerMoved = 9;
constexpr UINT kActivated = 11;
constexpr UINT kPainted = 27;
constexpr UINT kPaintedWhole = 28;
constexpr UINT kLeftDown = 32;
constexpr UINT kLeftUp = 33;
// Offsets above this are ignored, as is offset 0.
constexpr UINT kLastReport = 1023;

constexpr int kTooltipDx = 4;
constexpr int kTooltipDy = 20;

bool Contains(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Each half is sign-extended through int16_t, so positions left of or above the origin come out
// negative; 0x0010FFFE gives (-2, 16).
POINT UnpackPoint(std::uint32_t packed) {
    return {static_cast<std::int16_t>(packed & 0xFFFF),
            static_cast<std::int16_t>((packed >> 16) & 0xFFFF)};
}

// Small pictures take slots 0 to 3 and large ones 4 to 7, offset by the state value; large Pressed
// is slot 6.
std::size_t ArtIndex(int size, ChatButtonState state) {
    return (size == kLargeChatButton ? 4u : 0u) + static_cast<std::size_t>(state);
}

}  // namespace

std::string ChatWindowClassSetting() {
    if (auto key = platform::CRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey)) {
        auto value = key->QueryString(kChatClassValue);
        if (value && !value->empty() && value->size() <= kMaxClassBytes)
            return *value;
    }
    return std::string(kDefaultChatClass);
}

CChatButtons::CChatButtons(ChatButtonServices services, std::string chatClass)
    : m_services(std::move(services)), m_chatClass(std::move(chatClass)) {}

CChatButtons::~CChatButtons() {
    // The hook window's callback holds this, so the window and the watcher must be gone before the
    // object is destroyed.
    Remove();
}

bool CChatButtons::Install(unsigned long messengerProcess, std::string tooltip,
                           std::string caption) {
    // A second Install first undoes the previous one.
    Remove();
    if (messengerProcess == 0) {
        m_services.log.Log1("CChatButtons: the messenger's process is unknown, no buttons\n");
        return false;
    }
    m_messengerProcess = messengerProcess;
    m_tooltipText = tooltip.empty() ? kDefaultTooltip : std::move(tooltip);
    // All eight pictures are drawn up front; ChatButtonArt uses the caption only at the large
    // size.
    for (int size : {kSmallChatButton, kLargeChatButton})
        for (int s = 0; s < 4; ++s) {
            const auto state = static_cast<ChatButtonState>(s);
            m_art[ArtIndex(size, state)] = ChatButtonArt(size, state, caption);
        }
    m_hookWindow = platform::CMsgWindow::Create(
        m_services.loop, "qv_button", [this](HWND, UINT message, WPARAM wParam, LPARAM lParam) {
            return OnHookMessage(message, wParam, lParam);
        });
    if (!m_hookWindow) {
        m_services.log.Log1("CChatButtons: no window for the watcher's reports\n");
        return false;
    }
    // The property is removed again in Remove, before the window is destroyed.
    platform::SetProp(m_hookWindow->Handle(), "COtherAppButton_this", this);
    // A failed watch is only logged and Install still returns true: the buttons are drawn, but no
    // clicks or pointer moves arrive.
    if (!m_services.watcher ||
        !m_services.watcher->Watch(m_hookWindow->Handle(), kMessageBase, messengerProcess))
        m_services.log.Log1("CChatButtons: no window watcher, the buttons cannot be clicked\n");
    Relayout();
    return true;
}

void CChatButtons::Remove() {
    // m_hookWindow marks an active install; without it there is nothing to undo.
    if (!m_hookWindow)
        return;
    HideTooltip();
    if (m_services.watcher)
        m_services.watcher->Stop();
    m_services.tags->UntagAll();
    m_buttons.clear();
    m_hot = 0;
    m_pressed = 0;
    platform::RemoveProp(m_hookWindow->Handle(), "COtherAppButton_this");
    m_hookWindow.reset();
}

void CChatButtons::SetEnabled(bool enabled) {
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    // Hot and pressed are cleared because OnPointer and OnButton ignore the pointer while the
    // buttons are disabled.
    m_hot = 0;
    m_pressed = 0;
    for (auto& [chat, button] : m_buttons)
        button.state = enabled ? ChatButtonState::Normal : ChatButtonState::Disabled;
    Relayout();
}

void CChatButtons::Relayout() {
    if (!m_hookWindow)
        return;
    // The map is rebuilt on every call. Copying the old entry carries over the state and the shown
    // fields, which lets ShowButton skip windows whose button has not changed.
    std::map<HWND, Button> found;
    for (const platform::WindowInfo& info : m_services.windows->TopLevelWindows()) {
        if (info.processId != m_messengerProcess || !info.visible || info.minimized ||
            m_services.windows->ClassName(info.hWnd) != m_chatClass)
            continue;
        platform::CaptionInfo caption;
        if (!m_services.tags->Caption(info.hWnd, caption) || !caption.visible || caption.minimized)
            continue;
        const RECT& client = caption.client;
        // A client area at least kLargeFromHeight tall gets the 44-pixel button, any smaller one
        // the 24-pixel button.
        const int size =
            client.bottom - client.top >= kLargeFromHeight ? kLargeChatButton : kSmallChatButton;
        if (client.right - client.left < size + kRightMargin ||
            client.bottom - client.top < size + kTopMargin)
            continue;  // no room
        Button button;
        auto old = m_buttons.find(info.hWnd);
        if (old != m_buttons.end())
            button = old->second;
        button.size = size;
        button.clientOrigin = {client.left, client.top};
        // The client rectangle is used as screen coordinates: the button sits in its top-right
        // corner, inset by the margins.
        button.screen = {client.right - size - kRightMargin, client.top + kTopMargin,
                         client.right - kRightMargin, client.top + kTopMargin + size};
        // When the buttons are disabled, even a newly found window starts in Disabled.
        if (!m_enabled)
            button.state = ChatButtonState::Disabled;
        ShowButton(info.hWnd, button, caption);
        found.emplace(info.hWnd, button);
    }
    // Windows that lost their button, being closed, hidden or too small, are untagged before the
    // map is replaced.
    for (const auto& [chat, button] : m_buttons)
        if (!found.contains(chat))
            m_services.tags->Untag(chat);
    m_buttons = std::move(found);
    // Hot and pressed are cleared when their window is gone, so later SetState calls and
    // comparisons never name it.
    if (m_hot && !m_buttons.contains(m_hot))
        m_hot = 0;
    if (m_pressed && !m_buttons.contains(m_pressed))
        m_pressed = 0;
}

void CChatButtons::ShowButton(HWND chat, Button& button, const platform::CaptionInfo& caption) {
    // Tag takes the rectangle relative to the window frame; a button at screen left 900 on a frame
    // at left 700 gets left 200.
    const RECT inFrame{
        button.screen.left - caption.frame.left, button.screen.top - caption.frame.top,
        button.screen.right - caption.frame.left, button.screen.bottom - caption.frame.top};
    if (button.shown && button.shownState == button.state &&
        std::memcmp(&button.shownInFrame, &inFrame, sizeof inFrame) == 0)
        return;
    platform::TagStyle style;
    style.whiteTransparent = true;
    style.passInput = true;
    // shown records whether Tag succeeded, so a failed tag is tried again on the next Relayout or
    // state change.
    button.shown = m_services.tags->Tag(chat, inFrame, Art(button.size, button.state), style);
    button.shownInFrame = inFrame;
    button.shownState = button.state;
}

void CChatButtons::SetState(HWND chat, ChatButtonState state) {
    auto it = m_buttons.find(chat);
    if (it == m_buttons.end() || it->second.state == state)
        return;
    it->second.state = state;
    platform::CaptionInfo caption;
    // The caption is read again because the window may have moved since the last Relayout.
    if (m_services.tags->Caption(chat, caption))
        ShowButton(chat, it->second, caption);
}

const platform::TagImage& CChatButtons::Art(int size, ChatButtonState state) const {
    return m_art[ArtIndex(size, state)];
}

LRESULT CChatButtons::OnHookMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER) {
        // Both timers act once: each is killed on its first tick.
        platform::KillTimer(m_hookWindow->Handle(), wParam);
        if (wParam == kRelayoutTimer) {
            Relayout();
        } else if (wParam == kTooltipTimer && m_hot && !m_services.tooltip->Shown()) {
            m_services.tooltip->Show({m_lastPointer.x + kTooltipDx, m_lastPointer.y + kTooltipDy},
                                     m_tooltipText);
        }
        return 0;
    }
    if (message <= kMessageBase || message > kMessageBase + kLastReport)
        return 0;
    switch (message - kMessageBase) {
        case kPointerMoved:
            OnPointer(UnpackPoint(static_cast<std::uint32_t>(wParam)));
            break;
        case kActivated:
        case kPainted:
        case kPaintedWhole:
            // The chat windows may have moved, grown or appeared: place the buttons again once
            // the burst of reports is over.
            if (!platform::IsTimerArmed(m_hookWindow->Handle(), kRelayoutTimer))
                platform::SetTimer(m_hookWindow->Handle(), kRelayoutTimer, kRelayoutDelayMs);
            break;
        case kLeftDown:
            OnButton(static_cast<HWND>(wParam), lParam, true);
            break;
        case kLeftUp:
            OnButton(static_cast<HWND>(wParam), lParam, false);
            break;
        default:
            break;
    }
    return 0;
}

void CChatButtons::HideTooltip() {
    platform::KillTimer(m_hookWindow->Handle(), kTooltipTimer);
    if (m_services.tooltip->Shown())
        m_services.tooltip->Hide();
}

void CChatButtons::OnPointer(POINT screenPoint) {
    // Repeated reports of the same position are ignored, so they do not hide the tooltip or re-arm
    // its timer.
    if (screenPoint.x == m_lastPointer.x && screenPoint.y == m_lastPointer.y)
        return;
    m_lastPointer = screenPoint;
    // Every real move hides the tooltip; it is re-armed below while over a button, so it appears
    // only once the pointer rests.
    HideTooltip();
    if (!m_enabled)
        return;
    const HWND over = ButtonAt(screenPoint);
    if (over != m_hot) {
        // The button being left returns to Normal unless it is the pressed one, which stays
        // Pressed until the button is released.
        if (m_hot && m_hot != m_pressed)
            SetState(m_hot, ChatButtonState::Normal);
        m_hot = over;
    }
    if (m_hot) {
        if (m_hot != m_pressed)
            SetState(m_hot, ChatButtonState::Hot);
        platform::SetTimer(m_hookWindow->Handle(), kTooltipTimer, kTooltipDelayMs);
    }
}

void CChatButtons::OnButton(HWND window, LPARAM clientPoint, bool down) {
    auto it = m_buttons.find(window);
    if (!m_enabled || it == m_buttons.end())
        return;
    // The point is in the chat window's client area; adding clientOrigin converts it to screen
    // coordinates like button.screen, so (5, 3) with origin (100, 200) becomes (105, 203).
    const POINT inClient = UnpackPoint(static_cast<std::uint32_t>(clientPoint));
    const POINT screenPoint{inClient.x + it->second.clientOrigin.x,
                            inClient.y + it->second.clientOrigin.y};
    const bool over = Contains(it->second.screen, screenPoint);
    if (down) {
        // A press outside the button changes nothing.
        if (!over)
            return;
        HideTooltip();
        m_pressed = window;
        SetState(window, ChatButtonState::Pressed);
        return;
    }
    // m_pressed is cleared on every release, over the button or not.
    const HWND pressed = std::exchange(m_pressed, HWND{0});
    if (over) {
        SetState(window, ChatButtonState::Normal);
        m_hot = 0;
        m_services.log.Log2("CChatButtons: button clicked on chat window 0x%lx\n",
                            static_cast<unsigned long>(window));
        if (m_onClick)
            m_onClick(window);  // may remove the buttons
        // Returning straight away keeps it from being used after the callback may have cleared
        // m_buttons.
        return;
    }
    // Released away from the button: the pressed button goes back to Normal if it still exists.
    if (pressed && m_buttons.contains(pressed))
        SetState(pressed, ChatButtonState::Normal);
}

HWND CChatButtons::ButtonAt(POINT screenPoint) {
    HWND candidate = 0;
    // Where button rectangles overlap, the last one in map order wins.
    for (const auto& [chat, button] : m_buttons)
        if (Contains(button.screen, screenPoint))
            candidate = chat;
    if (!candidate)
        return 0;
    // The button counts only where its chat window is the window the pointer is over.
    for (const platform::WindowInfo& info : m_services.windows->TopLevelWindows()) {
        if (!info.visible || info.minimized || !Contains(info.rect, screenPoint))
            continue;
        return info.hWnd == candidate && info.processId == m_messengerProcess ? candidate : 0;
    }
    return 0;
}

std::vector<HWND> CChatButtons::ChatWindows() const {
    std::vector<HWND> windows;
    // The order is the map's order of handle values, not the order on screen.
    for (const auto& [chat, button] : m_buttons)
        windows.push_back(chat);
    return windows;
}

std::optional<ChatButtonState> CChatButtons::StateOf(HWND chatWindow) const {
    auto it = m_buttons.find(chatWindow);
    if (it == m_buttons.end())
        return std::nullopt;
    return it->second.state;
}

std::optional<RECT> CChatButtons::ButtonRect(HWND chatWindow) const {
    auto it = m_buttons.find(chatWindow);
    if (it == m_buttons.end())
        return std::nullopt;
    return it->second.screen;
}

}  // namespace plexon::companion::messenger
