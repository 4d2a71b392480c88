/*
 * Implements CAppList, the page-facing object for choosing applications to share. It keeps a model
 * of the window list, refreshes it on a one-second timer of its own message window, and forwards
 * share, bandwidth and main-UI requests to whichever CApplicationSharing is active at the time.
 * The most recently constructed list is published for Latest(). The select-by-default flag is
 * process-wide, so later lists and every refresh pick it up. The HRESULT members log their call
 * and run their body through Guarded, which turns an exception into a log line.
 */
#include "sharingui/AppList.h"

#include <atomic>
#include <exception>

namespace plexon::sharingui {

namespace com = platform::com;
using com::S_OK;

namespace {

// Points to the last constructed list until that list is destroyed, and is then null even if
// earlier lists are still alive.
std::atomic<CAppList*> g_latestList{nullptr};
// Shared by every list; its initial value is true.
std::atomic<bool> g_selectByDefault{true};

constexpr WPARAM kRefreshTimer = 1;
constexpr UINT kRefreshMs = 1000;
constexpr const char* kAppListClass = "CAppList";

// AppListEntry("ShareAll") gives "CAppList::ShareAll()\n".
std::string AppListEntry(const char* member) {
    return std::string(kAppListClass) + "::" + member + "()\n";
}

// ("SelectAll", 1) gives "CAppList::SelectAll(1)\n".
std::string AppListEntryNumber(const char* member, long value) {
    return std::string(kAppListClass) + "::" + member + "(" + std::to_string(value) + ")\n";
}

}  // namespace

bool SelectByDefault() {
    return g_selectByDefault.load();
}

CAppList::CAppList(platform::CMessageLoop& loop, platform::IWindowList& windows, CLogger& log)
    : m_log(log), m_model(windows, *this, log) {
    g_latestList.store(this);
    m_model.SetSelectByDefault(g_selectByDefault.load());
    // The first model refresh (argument true) runs before the message window exists, so the list
    // is filled even when the window cannot be created; in that case no timer is set and no later
    // refreshes follow.
    m_model.Refresh(true);
    m_window =
        platform::CMsgWindow::Create(loop, "qv_applist", [this](HWND, UINT msg, WPARAM id, LPARAM) {
            // Only the timer with kRefreshTimer's id triggers a refresh; every message returns 0.
            if (msg == WM_TIMER && id == kRefreshTimer)
                Refresh();
            return LRESULT{0};
        });
    if (m_window)
        platform::SetTimer(m_window->Handle(), kRefreshTimer, kRefreshMs);
}

CAppList::~CAppList() {
    CAppList* self = this;
    // The global is cleared only when it still points to this list, so destroying an older list
    // leaves a newer one published.
    g_latestList.compare_exchange_strong(self, nullptr);
}

CAppList* CAppList::Latest() {
    return g_latestList.load();
}

void CAppList::Refresh() {
    // The next refresh comes a second after this one ended, however long it took.
    if (m_window)
        platform::KillTimer(m_window->Handle(), kRefreshTimer);
    try {
        // The global flag is reapplied on every refresh, so a put_SelectByDefault on another list
        // reaches this one within a second.
        m_model.SetSelectByDefault(g_selectByDefault.load());
        m_model.Refresh(false);
    } catch (const std::exception& e) {
        // After an exception is logged, the timer is still restarted below, so refreshing goes on.
        m_log.Log2("Caught an exception in CAppList::OnTimer(...): %s\n", e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CAppList::OnTimer(...)\n");
    }
    if (m_window)
        platform::SetTimer(m_window->Handle(), kRefreshTimer, kRefreshMs);
}

void CAppList::Toggle(std::size_t index) {
    try {
        // Exceptions from the model are logged and swallowed; the caller gets no result.
        m_model.Toggle(index);
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in CAppList::Toggle(...): %s\n", e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in CAppList::Toggle(...)\n");
    }
}

void CAppList::FireControlEnableChanged(long enabled) {
    m_sinks.Fire([&](IAppListEvents& s) { s.OnControlEnableChanged(enabled); });
}

// Logs entry first when it is not empty (getters pass an empty entry and log their result inside
// the body instead), then runs body. An exception becomes one log line naming member, and the
// result is S_OK either way.
template <typename Body>
HRESULT CAppList::Guarded(const char* member, const std::string& entry, Body&& body) {
    if (!entry.empty())
        m_log.Log2("%s", entry.c_str());
    try {
        body();
    } catch (const std::exception& e) {
        m_log.Log2("Caught an exception in %s::%s(...): %s\n", kAppListClass, member, e.what());
    } catch (...) {
        m_log.Log2("Caught an exception in %s::%s(...)\n", kAppListClass, member);
    }
    return S_OK;
}

// ---- The active sharing instance ----

bool CAppList::HasActiveInstance() {
    // These helpers look up the active sharing instance on every call and keep no pointer to it;
    // with none active they report false or empty, or do nothing.
    return CApplicationSharing::Active() != nullptr;
}

bool CAppList::Sharing() {
    CApplicationSharing* active = CApplicationSharing::Active();
    return active && active->SharingNow();
}

bool CAppList::SharingAll() {
    CApplicationSharing* active = CApplicationSharing::Active();
    return active && active->SharingAll();
}

std::vector<DWORD> CAppList::SharedProcesses() {
    CApplicationSharing* active = CApplicationSharing::Active();
    return active ? active->SharedProcesses() : std::vector<DWORD>{};
}

void CAppList::ShareAll(bool focus) {
    if (CApplicationSharing* active = CApplicationSharing::Active())
        active->ShareAll(focus);
}

void CAppList::ShareSelected(const std::vector<DWORD>& processes, bool focus) {
    if (CApplicationSharing* active = CApplicationSharing::Active())
        active->ShareSelected(processes, focus);
}

void CAppList::OnItemsSelected(long state) {
    m_sinks.Fire([&](IAppListEvents& s) { s.OnItemsSelected(state); });
}

// ---- Members ----

HRESULT CAppList::UnshareAll() {
    return Guarded("UnshareAll", AppListEntry("UnshareAll"), [] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->UnshareAll();
    });
}

HRESULT CAppList::ShareSelected() {
    return Guarded("ShareSelected", AppListEntry("ShareSelected"), [this] {
        CApplicationSharing* active = CApplicationSharing::Active();
        if (!active)
            return;
        // -1 means this list holds no bandwidth value; only a stored value is pushed to the
        // instance before sharing starts.
        if (m_bandwidthUsage != -1)
            active->put_BandwidthUsage(m_bandwidthUsage);
        // Shares the processes ticked in the model; true asks for focus, as ShareAll below does.
        active->ShareSelected(m_model.TickedProcesses(), true);
    });
}

HRESULT CAppList::ShareAll() {
    return Guarded("ShareAll", AppListEntry("ShareAll"), [this] {
        CApplicationSharing* active = CApplicationSharing::Active();
        if (!active)
            return;
        if (m_bandwidthUsage != -1)
            active->put_BandwidthUsage(m_bandwidthUsage);
        active->ShareAll(true);
    });
}

HRESULT CAppList::AdvancedMenu() {
    return Guarded("AdvancedMenu", AppListEntry("AdvancedMenu"), [] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->ShowAdvancedMenu();
    });
}

HRESULT CAppList::CancelMainUI() {
    return Guarded("CancelMainUI", AppListEntry("CancelMainUI"), [this] {
        CApplicationSharing* active = CApplicationSharing::Active();
        if (!active)
            return;
        // On cancel, the stored bandwidth is pushed only while sharing is already running.
        if (m_bandwidthUsage != -1 && active->SharingNow())
            active->put_BandwidthUsage(m_bandwidthUsage);
        active->CancelMainUI();
    });
}

HRESULT CAppList::get_BandwidthUsage(int* value) {
    // A null pointer returns E_POINTER before anything is logged.
    if (!value)
        return com::E_POINTER;
    return Guarded("get_BandwidthUsage", "", [this, value] {
        *value = m_bandwidthUsage;
        if (m_bandwidthUsage == -1)
            if (CApplicationSharing* active = CApplicationSharing::Active())
                active->get_BandwidthUsage(value);
        m_log.Log2("CAppList::get_BandwidthUsage() == %d\n", *value);
    });
}

HRESULT CAppList::put_BandwidthUsage(int value) {
    // Only stores the value, which reaches the instance on the next ShareSelected or ShareAll, or
    // on CancelMainUI while sharing is running.
    return Guarded("put_BandwidthUsage", AppListEntryNumber("put_BandwidthUsage", value),
                   [this, value] { m_bandwidthUsage = value; });
}

HRESULT CAppList::SizeMainUI() {
    return Guarded("SizeMainUI", AppListEntry("SizeMainUI"), [] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->SizeMainUI();
    });
}

HRESULT CAppList::put_MainUIWidth(short value) {
    return Guarded("put_MainUIWidth", AppListEntryNumber("put_MainUIWidth", value), [value] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->put_MainUIWidth(value);
    });
}

HRESULT CAppList::put_MainUIHeight(short value) {
    return Guarded("put_MainUIHeight", AppListEntryNumber("put_MainUIHeight", value), [value] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->put_MainUIHeight(value);
    });
}

HRESULT CAppList::get_ControlEnabled(long* value) {
    if (!value)
        return com::E_POINTER;
    *value = 0;
    return Guarded("get_ControlEnabled", AppListEntry("get_ControlEnabled"), [value] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->get_ControlEnabled(value);
    });
}

HRESULT CAppList::put_ControlEnabled(long value) {
    return Guarded("put_ControlEnabled", AppListEntryNumber("put_ControlEnabled", value), [value] {
        if (CApplicationSharing* active = CApplicationSharing::Active())
            active->put_ControlEnabled(value);
    });
}

HRESULT CAppList::SelectAll(long select) {
    // Any nonzero select selects every item; 0 clears them all.
    return Guarded("SelectAll", AppListEntryNumber("SelectAll", select),
                   [this, select] { m_model.SelectAll(select != 0); });
}

HRESULT CAppList::get_Sharing(long* value) {
    if (!value)
        return com::E_POINTER;
    return Guarded("get_Sharing", "", [this, value] {
        CApplicationSharing* active = CApplicationSharing::Active();
        *value = active ? (active->SharingNow() ? 1 : 0) : -1;
        m_log.Log2("CAppList::get_Sharing() == %ld\n", *value);
    });
}

HRESULT CAppList::get_AllSelected(long* value) {
    if (!value)
        return com::E_POINTER;
    return Guarded("get_AllSelected", AppListEntry("get_AllSelected"),
                   [this, value] { *value = m_model.AllSelected() ? 1 : 0; });
}

HRESULT CAppList::SetBandwidthUsage(int value) {
    return Guarded("SetBandwidthUsage", AppListEntryNumber("SetBandwidthUsage", value),
                   [this, value] {
                       m_bandwidthUsage = value;
                       // Unlike put_BandwidthUsage, a value other than -1 is also pushed to the
                       // active instance at once.
                       if (value != -1)
                           if (CApplicationSharing* active = CApplicationSharing::Active())
                               active->put_BandwidthUsage(value);
                   });
}

HRESULT CAppList::put_ShareOnTheFly(long on) {
    return Guarded("put_ShareOnTheFly", AppListEntryNumber("put_ShareOnTheFly", on),
                   [this, on] { m_model.SetShareOnTheFly(on != 0); });
}

HRESULT CAppList::put_SelectByDefault(long on) {
    return Guarded("put_SelectByDefault", AppListEntryNumber("put_SelectByDefault", on),
                   [this, on] {
                       // Stores the process-wide flag for later lists and refreshes, and applies
                       // it to this list's model at once.
                       g_selectByDefault.store(on != 0);
                       m_model.SetSelectByDefault(on != 0);
                   });
}

}  // namespace plexon::sharingui
