/*
 * Draws the tray icon's pictures, builds its tool tips and menu model, and turns clicks on the
 * icon into menu, dialog and command calls. COzmioTray::Create makes a message window whose
 * procedure is WindowProc, and then the icon. Icon events arrive on the icon's thread and are only
 * posted to that window as private messages carrying packed coordinates, so everything after that
 * runs on the loop's thread. A first click arms a one-shot timer: a second click before it fires
 * shows the main dialog, and otherwise the timer opens the menu. Menu choices are queued in
 * m_choices and delivered one per posted message.
 */
#include "companion/ozmio/shell/OzmioTray.h"

#include <utility>

#include "companion/LocaleTexts.h"

namespace plexon::companion::ozmio {

namespace {

constexpr UINT kMsgActivate = WM_USER + 1;     // wParam x, lParam y
constexpr UINT kMsgContextMenu = WM_USER + 2;  // wParam x, lParam y
constexpr UINT kMsgMenuChoice = WM_USER + 3;   // the oldest of m_choices

// ARGB with alpha in the top byte; pixels that nothing draws over keep kTransparent, whose alpha
// of zero makes them see-through.
constexpr std::uint32_t kTransparent = 0x00000000;
constexpr std::uint32_t kFrame = 0xFF202020;
constexpr std::uint32_t kStand = 0xFF505050;
constexpr std::uint32_t kGrey = 0xFF9A9A9A;
constexpr std::uint32_t kProductBlue = 0xFF1F6FE0;
constexpr std::uint32_t kSharingGreen = 0xFF2E9E3E;
constexpr std::uint32_t kLiveOrange = 0xFFF07818;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// NotConnected, and any value outside the enum, falls through to grey.
std::uint32_t ScreenColour(OzmioTrayLook look) {
    switch (look) {
        case OzmioTrayLook::Connected:
            return kProductBlue;
        case OzmioTrayLook::Sharing:
            return kSharingGreen;
        case OzmioTrayLook::NotConnected:
            break;
    }
    return kGrey;
}

// Widens through int64 so a negative coordinate keeps its sign: -5 becomes a large WPARAM, which
// UnpackCoordinate turns back into -5.
WPARAM PackCoordinate(int value) {
    return static_cast<WPARAM>(static_cast<std::int64_t>(value));
}

int UnpackCoordinate(std::int64_t value) {
    return static_cast<int>(value);
}

}  // namespace

// Row-major pixels at y * 22 + x. The frame is rows 3 and 16 and columns 1 and 20, the stand is
// columns 9..12 of rows 17..18, and the foot is columns 5..16 of row 19.
sharingui::TrayImage OzmioTrayArt(OzmioTrayLook look) {
    constexpr int kSide = 22;
    sharingui::TrayImage image{kSide, kSide,
                               std::vector<std::uint32_t>(kSide * kSide, kTransparent)};
    auto put = [&](int x, int y, std::uint32_t c) { image.argb[y * kSide + x] = c; };
    // The screen with its frame, rows 3..16, then the stand and the foot.
    for (int y = 3; y <= 16; ++y)
        for (int x = 1; x <= 20; ++x)
            put(x, y, (y == 3 || y == 16 || x == 1 || x == 20) ? kFrame : ScreenColour(look));
    for (int y = 17; y <= 18; ++y)
        for (int x = 9; x <= 12; ++x)
            put(x, y, kStand);
    for (int x = 5; x <= 16; ++x)
        put(x, 19, kStand);
    if (look == OzmioTrayLook::Sharing) {
        // The "live" mark: an orange dot ringed in white over the screen's top right corner.
        constexpr int kCx = 17, kCy = 4;
        // Drawn after the screen, so the dot covers frame and screen pixels. A squared distance up
        // to 9 is orange and up to 16 is white: (20,4) gives 9 and is orange, (21,4) gives 16 and
        // is white, (21,5) gives 17 and is left alone.
        for (int y = kCy - 4; y <= kCy + 4; ++y)
            for (int x = kCx - 4; x <= kCx + 4; ++x) {
                // With the centre at (17,4) the square 13..21 by 0..8 already fits in the image;
                // this check only matters if the centre moves.
                if (x < 0 || y < 0 || x >= kSide || y >= kSide)
                    continue;
                const int d2 = (x - kCx) * (x - kCx) + (y - kCy) * (y - kCy);
                if (d2 <= 9)
                    put(x, y, kLiveOrange);
                else if (d2 <= 16)
                    put(x, y, kWhite);
            }
    }
    return image;
}

// Both sharing states map to one look, so SetState redraws only when the look, not just the state,
// changes.
OzmioTrayLook LookForState(TrayState state) {
    switch (state) {
        case TrayState::Connected:
            return OzmioTrayLook::Connected;
        case TrayState::SharingNoViewers:
        case TrayState::SharingWithViewers:
            return OzmioTrayLook::Sharing;
        case TrayState::NotConnected:
            break;
    }
    return OzmioTrayLook::NotConnected;
}

std::u16string ProductText(const TextLookup& texts, std::string_view key,
                           std::vector<TextArgument> extra, CLogger& log) {
    // An empty lookup gives an empty text, which FormatText still receives.
    const std::u16string text = texts ? texts(key) : std::u16string();
    std::vector<TextArgument> arguments{std::u16string(kCompanyName), std::u16string(kProductName)};
    for (TextArgument& argument : extra)
        arguments.push_back(std::move(argument));
    // If formatting yields nothing, the raw text is shown. For SharingWithViewers with 3
    // participants the arguments are company, product and 3.
    if (auto formatted = FormatText(key, text, arguments, log))
        return *std::move(formatted);
    return text;
}

std::string_view ToolTipKey(TrayState state) {
    switch (state) {
        case TrayState::Connected:
            return "IDS_TOOLTIP_CONNECTED";
        case TrayState::SharingNoViewers:
            return "IDS_SHARING_NO_VIEWERS";
        case TrayState::SharingWithViewers:
            return "IDS_TOOLTIP_SHARING";
        case TrayState::NotConnected:
            break;
    }
    return "IDS_TOOLTIP_NOT_CONNECTED";
}

std::string TrayToolTip(TrayState state, int participants, const TextLookup& texts, CLogger& log) {
    std::vector<TextArgument> extra;
    // Only this state's text takes a third argument; the others get just the two names.
    if (state == TrayState::SharingWithViewers)
        extra.emplace_back(static_cast<std::int64_t>(participants));
    return Utf16ToUtf8(ProductText(texts, ToolTipKey(state), std::move(extra), log));
}

std::vector<TrayMenuItem> BuildTrayMenu(const TrayMenuState& state) {
    using Kind = TrayMenuItem::Kind;
    auto command = [](int id, std::string key) {
        TrayMenuItem item;
        item.id = id;
        item.textKey = std::move(key);
        return item;
    };
    TrayMenuItem separator;
    separator.kind = Kind::Separator;

    std::vector<TrayMenuItem> items;
    // Neither attached nor signed in: the first item becomes "sign in" but keeps the kStartSharing
    // id.
    const bool offerSignIn = !state.attachedToMessenger && !state.signedIn;
    items.push_back(command(tray_command::kStartSharing,
                            offerSignIn ? "IDS_LOGIN_BUTTON" : "IDS_START_SHARING"));
    if (state.signedIn && !state.attachedToMessenger)
        items.push_back(command(tray_command::kLogout, "IDS_LOGOUT"));
    if (state.attachedToMessenger) {
        TrayMenuItem quickShare;
        quickShare.kind = Kind::Submenu;
        quickShare.textKey = "IDS_QUICK_SHARE";
        // A placeholder's text is a locale key, so OpenMenu translates it and the item is disabled
        // with id 0. A real contact keeps its name in text and an empty key, so it is never
        // translated.
        for (const messenger::ContactMenuEntry& entry : state.onlineContacts) {
            TrayMenuItem contact;
            if (entry.placeholder) {
                contact.textKey = entry.text;
                contact.enabled = false;
            } else {
                contact.id = static_cast<int>(entry.id);
                contact.text = entry.text;
                contact.contactHandle = entry.handle;
            }
            quickShare.submenu.push_back(std::move(contact));
        }
        items.push_back(std::move(quickShare));
    }
    items.push_back(separator);
    // The item list then reads: start, optional logout or quick share, separator, and while
    // sharing annotation, unshare and a separator, then options, help, separator and exit.
    if (state.sharing) {
        items.push_back(command(tray_command::kAnnotation, "IDS_ANNOTATION"));
        items.push_back(command(tray_command::kUnshare, "IDS_UNSHARE"));
        items.push_back(separator);
    }
    items.push_back(command(tray_command::kOptions, "IDS_OPTION"));
    items.push_back(command(tray_command::kHelp, "IDS_HELP"));
    items.push_back(separator);
    items.push_back(command(tray_command::kExit, "IDS_EXIT"));
    return items;
}

// ---- COzmioTray -----------------------------------------------------------------------------

std::unique_ptr<COzmioTray> COzmioTray::Create(platform::CMessageLoop& loop, CLogger& log,
                                               const TrayIconFactory& makeIcon, TextLookup texts,
                                               IOzmioTrayHandler& handler,
                                               std::unique_ptr<ITrayMenuPresenter> menu) {
    std::unique_ptr<COzmioTray> tray(
        new COzmioTray(log, std::move(texts), handler, std::move(menu)));
    COzmioTray* self = tray.get();
    // The window comes before the icon because the icon's events are posted to it. The lambda
    // holds a raw self that lives as long as the tray that owns the window.
    tray->m_window = platform::CMsgWindow::Create(
        loop, "OzmioTray", [self](HWND, UINT msg, WPARAM wParam, LPARAM lParam) {
            return self->WindowProc(msg, wParam, lParam);
        });
    if (!tray->m_window) {
        log.Log1("COzmioTray: no message window\n");
        return nullptr;
    }
    // Built for the starting NotConnected state with no participants.
    const std::string toolTip = TrayToolTip(tray->m_state, 0, tray->m_texts, log);
    tray->m_icon =
        makeIcon ? makeIcon(*tray, OzmioTrayArt(LookForState(tray->m_state)), toolTip) : nullptr;
    if (!tray->m_icon) {
        log.Log1("COzmioTray: no tray icon\n");
        return nullptr;
    }
    return tray;
}

COzmioTray::COzmioTray(CLogger& log, TextLookup texts, IOzmioTrayHandler& handler,
                       std::unique_ptr<ITrayMenuPresenter> menu)
    : m_log(log), m_texts(std::move(texts)), m_handler(handler), m_menu(std::move(menu)) {}

COzmioTray::~COzmioTray() {
    // Reset explicitly even though member order would destroy the icon first anyway; the timer is
    // then killed while the window still exists.
    m_icon.reset();  // joins the icon's thread: nothing posts after this
    if (m_window)
        platform::KillTimer(m_window->Handle(), kClickTimer);
}

void COzmioTray::SetState(TrayState state, int participants) {
    // Compared before m_state is overwritten; the tool tip is always refreshed because the
    // participant count can change while the look stays the same.
    const bool lookChanged = LookForState(state) != LookForState(m_state);
    m_state = state;
    m_participants = participants;
    if (lookChanged)
        m_icon->SetImage(OzmioTrayArt(LookForState(state)));
    m_icon->SetToolTip(TrayToolTip(state, participants, m_texts, m_log));
}

void COzmioTray::OnTrayActivate(int x, int y) {
    Post(kMsgActivate, x, y);
}

void COzmioTray::OnTraySecondaryActivate(int, int) {
    // A middle click has no meaning for this icon.
}

void COzmioTray::OnTrayContextMenu(int x, int y) {
    Post(kMsgContextMenu, x, y);
}

void COzmioTray::Post(UINT msg, int x, int y) {
    // x is packed to keep its sign, while y goes as a signed LPARAM. If posting fails, the click
    // is logged and dropped.
    if (!platform::PostMessage(m_window->Handle(), msg, PackCoordinate(x), y))
        m_log.Log1("COzmioTray: a click could not be posted to the loop\n");
}

LRESULT COzmioTray::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case kMsgActivate:
            OnActivate(UnpackCoordinate(static_cast<std::int64_t>(wParam)),
                       UnpackCoordinate(lParam));
            return 0;
        case kMsgContextMenu:
            // A right click cancels a pending single click, so the timer cannot open a second
            // menu.
            if (m_clickPending) {
                platform::KillTimer(m_window->Handle(), kClickTimer);
                m_clickPending = false;
            }
            OpenMenu(UnpackCoordinate(static_cast<std::int64_t>(wParam)), UnpackCoordinate(lParam));
            return 0;
        case kMsgMenuChoice:
            // A choice message with an empty queue does nothing.
            if (!m_choices.empty()) {
                Choice choice = std::move(m_choices.front());
                m_choices.pop_front();
                m_handler.OnTrayChoice(choice.id, std::move(choice.contactHandle));
            }
            return 0;
        case WM_TIMER:
            if (wParam == kClickTimer)
                OnClickTimer();
            return 0;
        default:
            return 0;
    }
}

void COzmioTray::OnActivate(int x, int y) {
    // A second click within kClickDelayMs (200 ms) of the first counts as a double click.
    if (m_clickPending) {
        // The second click of a double click: no menu, the main dialog instead.
        platform::KillTimer(m_window->Handle(), kClickTimer);
        m_clickPending = false;
        m_handler.OnTrayShowMainDialog();
        return;
    }
    m_clickPending = true;
    m_clickX = x;
    m_clickY = y;
    // If no timer can be armed, the menu opens at once so the click is not lost; a double click is
    // then impossible.
    if (!platform::SetTimer(m_window->Handle(), kClickTimer, kClickDelayMs)) {
        m_clickPending = false;
        m_log.Log1("COzmioTray: the click timer could not be armed\n");
        OpenMenu(x, y);
    }
}

void COzmioTray::OnClickTimer() {
    // The loop's timers repeat: this one is meant to fire once.
    platform::KillTimer(m_window->Handle(), kClickTimer);
    if (!m_clickPending)
        return;
    m_clickPending = false;
    OpenMenu(m_clickX, m_clickY);
}

void COzmioTray::OpenMenu(int x, int y) {
    if (!m_menu)
        return;
    std::vector<TrayMenuItem> items = BuildTrayMenu(m_handler.CurrentMenuState());
    // Recursion needs std::function, which the lambda captures by reference. Separators have no
    // key and stay without text, and submenus are filled level by level.
    std::function<void(std::vector<TrayMenuItem>&)> fillTexts = [&](auto& list) {
        for (TrayMenuItem& item : list) {
            if (!item.textKey.empty())
                item.text = Utf16ToUtf8(ProductText(m_texts, item.textKey, {}, m_log));
            fillTexts(item.submenu);
        }
    };
    fillTexts(items);
    // The presenter's callback captures this and queues the choice rather than acting on it.
    m_menu->Open(items, x, y, [this](int id, const std::string& contactHandle) {
        OnMenuChoice(id, contactHandle);
    });
}

void COzmioTray::OnMenuChoice(int id, const std::string& contactHandle) {
    // Reported from the loop rather than from inside the menu's own signal handling, so the
    // handler may close or rebuild anything, the menu included.
    m_choices.push_back({id, contactHandle});
    if (!platform::PostMessage(m_window->Handle(), kMsgMenuChoice, 0, 0)) {
        // The choice just pushed is the last one, so pop_back removes exactly it and leaves
        // earlier queued choices in order.
        m_choices.pop_back();
        m_log.Log1("COzmioTray: a menu choice could not be posted to the loop\n");
    }
}

}  // namespace plexon::companion::ozmio
