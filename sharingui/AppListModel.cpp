/*
 * Keeps the application list's items in step with the desktop's top-level windows and reports tick
 * changes to the host. Refresh drops items whose window is gone and appends new windows with a
 * default tick, leaving surviving items, their ticks and their order as they were. Toggle and
 * SelectAll change ticks, and every change ends in ReportSelection, which tells the host only when
 * the ticked or item count moved and can make it share the ticked processes at once.
 */
#include "sharingui/AppListModel.h"

#include <algorithm>

namespace plexon::sharingui {

// Counts lead bytes only: with maxCharacters 2, "héllo" stops after 'é' and its continuation byte,
// giving three bytes; maxCharacters 0 gives an empty string.
std::string CutTitle(std::string_view text, std::size_t maxCharacters) {
    std::size_t end = 0, characters = 0;
    while (end < text.size() && characters < maxCharacters) {
        ++end;
        // Continuation bytes belong to the character before them.
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        ++characters;
    }
    return std::string(text.substr(0, end));
}

CAppListModel::CAppListModel(platform::IWindowList& windows, IAppListHost& host, CLogger& log)
    : m_windows(windows), m_host(host), m_log(log) {}

void CAppListModel::Refresh(bool takeSharedList) {
    // Only an initialising refresh with a live instance re-reads the shared list; otherwise the
    // list from the last such read keeps deciding new ticks.
    if (takeSharedList && m_host.HasActiveInstance()) {
        m_sharedProcesses = m_host.SharedProcesses();
        m_bSharingAll = m_host.SharingAll();
        // Zero counts make the report at the end of this refresh fire whenever the list holds any
        // item.
        m_lastTicked = m_lastCount = 0;
    }
    // The desktop's windows now: visible, titled, not the desktop itself.
    std::vector<AppListItem> snapshot;
    for (const platform::WindowInfo& info : m_windows.TopLevelWindows()) {
        if (!info.visible)
            continue;
        std::string title = CutTitle(info.title, kTitleCharacters);
        // rfind from position 0 is a prefix test, so any title starting with that text is left
        // out.
        if (title.empty() || title.rfind("Program Manager", 0) == 0)
            continue;
        snapshot.push_back({info.hWnd, info.processId, std::move(title), false});
    }
    // Items of windows that are gone leave; the others stay as they are.
    std::erase_if(m_items, [&](const AppListItem& item) {
        // Matching is by window handle alone; a surviving item keeps its old title and tick.
        return std::none_of(snapshot.begin(), snapshot.end(),
                            [&](const AppListItem& s) { return s.window == item.window; });
    });
    const bool sharing = m_host.HasActiveInstance() && m_host.Sharing();
    const bool defaultTick = m_bSharingAll || (!sharing && m_bSelectByDefault);
    for (AppListItem& entry : snapshot) {
        const bool listed = std::any_of(m_items.begin(), m_items.end(), [&](const AppListItem& i) {
            return i.window == entry.window;
        });
        if (listed)
            continue;
        const bool shared = std::find(m_sharedProcesses.begin(), m_sharedProcesses.end(),
                                      entry.processId) != m_sharedProcesses.end();
        // Example: with processes {7} shared, a new window of process 7 comes in ticked; one of
        // process 9 is ticked only when everything is shared, or when nothing is shared and
        // select-by-default is on.
        entry.ticked = m_bSharingAll || shared || defaultTick;
        m_items.push_back(std::move(entry));
    }
    ReportSelection(false);
}

void CAppListModel::Toggle(std::size_t index) {
    if (index >= m_items.size())
        return;
    // The new tick comes from the clicked item and is copied to all items of its process, so ticks
    // stay uniform per process.
    const bool ticked = !m_items[index].ticked;
    const DWORD process = m_items[index].processId;
    m_items[index].ticked = ticked;
    for (AppListItem& item : m_items)
        if (item.processId == process)
            item.ticked = ticked;
    ReportSelection(false);
}

void CAppListModel::SelectAll(bool select) {
    for (AppListItem& item : m_items)
        item.ticked = select;
    ReportSelection(false);
}

bool CAppListModel::AllSelected() const {
    return std::all_of(m_items.begin(), m_items.end(),
                       [](const AppListItem& item) { return item.ticked; });
}

std::vector<DWORD> CAppListModel::TickedProcesses() const {
    std::vector<DWORD> processes;
    for (const AppListItem& item : m_items)
        if (item.ticked &&
            std::find(processes.begin(), processes.end(), item.processId) == processes.end())
            processes.push_back(item.processId);
    return processes;
}

void CAppListModel::ReportSelection(bool forced) {
    const std::size_t count = m_items.size();
    const std::size_t ticked = static_cast<std::size_t>(std::count_if(
        m_items.begin(), m_items.end(), [](const AppListItem& item) { return item.ticked; }));
    // Example: after a report of 3 of 5 ticked, a toggle to 4 of 5 is due; a refresh that changes
    // nothing is not.
    const bool due = forced || ticked != m_lastTicked || count != m_lastCount;
    m_lastCount = count;
    if (due) {
        // Zero ticked is tested first, so an empty list reports 0, not -1.
        const long state = ticked == 0 ? 0 : ticked == count ? -1 : static_cast<long>(ticked);
        m_log.Log2("CAppList::UpdateNumSelected() == %ld\n", state);
        m_host.OnItemsSelected(state);
        // With share-on-the-fly on and a session running, the presenter control follows each
        // reported change without focusing the shared programs.
        if (m_bShareOnTheFly && m_host.HasActiveInstance() && m_host.Sharing()) {
            if (ticked == count)
                m_host.ShareAll(false);
            else
                m_host.ShareSelected(TickedProcesses(), false);
        }
    }
    m_lastTicked = ticked;
}

}  // namespace plexon::sharingui
