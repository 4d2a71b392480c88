// CAppList: the application list a main UI page embeds. It keeps the list model up to date once a
// second, lets the presenter tick programs, and passes its buttons (share the ticked programs,
// share everything, unshare, cancel) to the active sharing instance. Its members run on the
// loop it was made with, as the sharing instance's do.
#pragma once

#include <memory>

#include "common/log/Logger.h"
#include "engine/controls/ControlSupport.h"
#include "platform/MsgWindow.h"
#include "platform/WindowList.h"
#include "platform/com/Com.h"
#include "sharingui/AppListModel.h"
#include "sharingui/ApplicationSharing.h"

namespace plexon::sharingui {

class CAppList : private IAppListHost {
public:
    // Made when its page initialises it: the list is filled at once (with what the presenter
    // control shares now) and refreshed every second from then on.
    CAppList(platform::CMessageLoop& loop, platform::IWindowList& windows, CLogger& log);
    ~CAppList() override;
    CAppList(const CAppList&) = delete;
    CAppList& operator=(const CAppList&) = delete;

    // The most recently made list, which hears the presenter control's OnControlEnableChanged.
    static CAppList* Latest();

    void Advise(IAppListEvents* sink) { m_sinks.Advise(sink); }
    void Unadvise(IAppListEvents* sink) { m_sinks.Unadvise(sink); }
    void FireControlEnableChanged(long enabled);

    // Members by dispatch id.
    HRESULT UnshareAll();                    // 1
    HRESULT ShareSelected();                 // 2
    HRESULT ShareAll();                      // 4
    HRESULT AdvancedMenu();                  // 5
    HRESULT CancelMainUI();                  // 6
    HRESULT get_BandwidthUsage(int* value);  // 7
    HRESULT put_BandwidthUsage(int value);
    HRESULT SizeMainUI();                     // 8
    HRESULT put_MainUIWidth(short value);     // 9
    HRESULT put_MainUIHeight(short value);    // 10
    HRESULT get_ControlEnabled(long* value);  // 11
    HRESULT put_ControlEnabled(long value);
    HRESULT SelectAll(long select);        // 12
    HRESULT get_Sharing(long* value);      // 13
    HRESULT get_AllSelected(long* value);  // 14
    HRESULT SetBandwidthUsage(int value);  // 15
    HRESULT put_ShareOnTheFly(long on);    // 16
    HRESULT put_SelectByDefault(long on);  // 17

    // What the page draws and the ticks it toggles (a click on a line, a space on the current
    // line).
    const std::vector<AppListItem>& Items() const { return m_model.Items(); }
    void Toggle(std::size_t index);
    // The periodic refresh, also run when the window list tells of a change.
    void Refresh();

private:
    template <typename Body>
    HRESULT Guarded(const char* member, const std::string& entry, Body&& body);

    // IAppListHost: the active sharing instance.
    bool HasActiveInstance() override;
    bool Sharing() override;
    bool SharingAll() override;
    std::vector<DWORD> SharedProcesses() override;
    void ShareAll(bool focus) override;
    void ShareSelected(const std::vector<DWORD>& processes, bool focus) override;
    void OnItemsSelected(long state) override;

    CLogger& m_log;
    CAppListModel m_model;
    controls::CSinkList<IAppListEvents> m_sinks;
    int m_bandwidthUsage = -1;  // -1: not set
    std::unique_ptr<platform::CMsgWindow> m_window;
};

// The module-wide "new windows start ticked while nothing is shared" flag.
bool SelectByDefault();

}  // namespace plexon::sharingui
