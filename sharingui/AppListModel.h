// The application list without its window: one item per visible top-level window with a tick
// that says whether its program is to be shared. Ticks go per process (the presenter control
// shares processes, not windows). A refresh follows the desktop's windows; a change of the
// ticked count or of the item count is reported to the host, which shares on the fly when
// asked to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/Logger.h"
#include "platform/WindowList.h"

namespace plexon::sharingui {

// What the list needs of the active sharing instance, and where its event goes.
class IAppListHost {
public:
    virtual ~IAppListHost() = default;
    virtual bool HasActiveInstance() = 0;
    // The presenter control shares now (Sharing), and whether it shares everything.
    virtual bool Sharing() = 0;
    virtual bool SharingAll() = 0;
    virtual std::vector<DWORD> SharedProcesses() = 0;
    // focus false: the main UI stays open and the shared programs are not brought forward.
    virtual void ShareAll(bool focus) = 0;
    virtual void ShareSelected(const std::vector<DWORD>& processes, bool focus) = 0;
    // OnItemsSelected: 0 none ticked, -1 all ticked, else the ticked count.
    virtual void OnItemsSelected(long state) = 0;
};

struct AppListItem {
    HWND window = 0;
    DWORD processId = 0;
    std::string title;
    bool ticked = false;
};

// The first maxCharacters characters of UTF-8 text, never cutting a character.
std::string CutTitle(std::string_view text, std::size_t maxCharacters);

class CAppListModel {
public:
    static constexpr std::size_t kTitleCharacters = 255;

    CAppListModel(platform::IWindowList& windows, IAppListHost& host, CLogger& log);

    // Follows the desktop's windows; takeSharedList (at initialisation) first reads what the
    // presenter control shares and forgets the last reported counts.
    void Refresh(bool takeSharedList);
    // Toggles an item, gives every window of its process the same tick, and reports.
    void Toggle(std::size_t index);
    void SelectAll(bool select);
    // Every item ticked (also for an empty list).
    bool AllSelected() const;
    // The processes of the ticked items, each once, in list order.
    std::vector<DWORD> TickedProcesses() const;
    const std::vector<AppListItem>& Items() const { return m_items; }

    void SetShareOnTheFly(bool on) { m_bShareOnTheFly = on; }
    // New windows are ticked while nothing is shared (the module-wide flag).
    void SetSelectByDefault(bool on) { m_bSelectByDefault = on; }
    bool SelectByDefault() const { return m_bSelectByDefault; }

    // Reports the selection when forced or when a count changed since the last report.
    void ReportSelection(bool forced);

private:
    platform::IWindowList& m_windows;
    IAppListHost& m_host;
    CLogger& m_log;
    std::vector<AppListItem> m_items;
    std::vector<DWORD> m_sharedProcesses;
    bool m_bSharingAll = false;
    bool m_bShareOnTheFly = false;
    bool m_bSelectByDefault = true;
    std::size_t m_lastTicked = 0;
    std::size_t m_lastCount = 0;
};

}  // namespace plexon::sharingui
