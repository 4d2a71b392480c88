// The AppList object: IAppList by dispatch over a CAppList made when the object gets its site,
// _IAppListEvents through its connection point, and for the pages the list's lines as JSON
// text (Items) and a line's tick (Toggle).
#include <cstdio>
#include <memory>

#include "sharingui/AppList.h"
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

namespace {

// Text as a JSON string (UTF-8 passes through; quotes, back slashes and control bytes are
// escaped).
void AppendJsonString(std::string& out, std::string_view text) {
    // Each byte is handled on its own. Bytes of a multi-byte UTF-8 sequence are all 0x80 or above,
    // so they reach the plain branch and pass through unchanged.
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Through Advise(this) in Attach, the owned CAppList reports to this object's private
// IAppListEvents side. Each report goes out through the connection point named by
// DIID__IAppListEvents.
class CAppListObject final : public CUiObject<CAppListObject>, private IAppListEvents {
public:
    CAppListObject() : CUiObject(IID_IAppList, &DIID__IAppListEvents) {}
    ~CAppListObject() override { DropSite(); }

    static std::span<const DispatchMember<CAppListObject>> Members();
    // Null before Attach, after Detach and when Attach was refused.
    CAppList* Native() { return m_native.get(); }

    // [{"index":0,"title":"...","ticked":true,"pid":123,"icon":""}, ...] in list order.
    HRESULT get_Items(std::string* value) {
        if (!value)
            return E_POINTER;
        // With no list, because there is no site yet or it was detached, the answer is "[]".
        std::string json(1, '[');
        if (m_native) {
            const auto& items = m_native->Items();
            for (std::size_t i = 0; i < items.size(); ++i) {
                const AppListItem& item = items[i];
                if (i > 0)
                    json += ',';
                // Piece by piece: GCC 12 at -O3 takes "literal" + std::string for an
                // overlapping copy.
                json += "{\"index\":";
                // The index is the item's position in Items(), the same number Toggle takes.
                json += std::to_string(i);
                json += ",\"title\":";
                AppendJsonString(json, item.title);
                json += ",\"ticked\":";
                json += item.ticked ? "true" : "false";
                json += ",\"pid\":";
                json += std::to_string(item.processId);
                json += ",\"icon\":";
                // The icon comes from the site's icon function when the site gave one, and is
                // otherwise an empty JSON string.
                AppendJsonString(json, m_icons ? m_icons(item.window) : std::string());
                json += '}';
            }
        }
        json += ']';
        *value = std::move(json);
        return S_OK;
    }
    HRESULT Toggle(long index) {
        // With no list the call does nothing and still answers S_OK. With a list, only 0 to size-1
        // is accepted: with 3 items, both -1 and 3 give E_INVALIDARG.
        if (!m_native)
            return S_OK;
        if (index < 0 || static_cast<std::size_t>(index) >= m_native->Items().size())
            return E_INVALIDARG;
        m_native->Toggle(static_cast<std::size_t>(index));
        return S_OK;
    }

    HRESULT Attach(ISharingUiSite& site) {
        const SharingUiServices* services = site.Services();
        // Attach is refused, with no list made, when the site lacks services, a loop or a windows
        // service.
        if (!services || !services->loop || !services->windows)
            return E_INVALIDARG;
        if (const IconDataUrlFn* icons = site.IconDataUrl())
            m_icons = *icons;
        m_native = std::make_unique<CAppList>(*services->loop, *services->windows, LogOf(site));
        // Registers this object for the list's events, so list changes become Fire calls.
        m_native->Advise(this);
        return S_OK;
    }
    void Detach() {
        // The list goes first; the icon function is cleared after it, leaving the object as it was
        // before Attach.
        m_native.reset();
        m_icons = nullptr;
    }

private:
    // ---- IAppListEvents (on the loop thread) ----
    void OnItemsSelected(long state) override { Fire(kListOnItemsSelected, {ToVariant(state)}); }
    void OnControlEnableChanged(long enabled) override {
        Fire(kListOnControlEnableChanged, {ToVariant(enabled)});
    }

    // Empty when the site offered no icon function.
    IconDataUrlFn m_icons;
    std::unique_ptr<CAppList> m_native;
};

using Obj = CAppListObject;
template <auto Member>
constexpr auto* D = &Dispatched<Obj, Member>;
constexpr std::uint16_t M = DISPATCH_METHOD;
constexpr std::uint16_t G = DISPATCH_PROPERTYGET;
constexpr std::uint16_t P = DISPATCH_PROPERTYPUT;
// CAppList also has the list host's ShareAll/ShareSelected: name the members' own.
using Call = HRESULT (CAppList::*)();

// A property's get and put share one DISPID and differ only by flag. DISPID 3 is not used. DISPIDs
// 100 and 101 are this object's own members rather than CAppList's.
const DispatchMember<Obj> kMembers[] = {
    {1, "UnshareAll", M, D<&CAppList::UnshareAll>},
    {2, "ShareSelected", M, D<static_cast<Call>(&CAppList::ShareSelected)>},
    {4, "ShareAll", M, D<static_cast<Call>(&CAppList::ShareAll)>},
    {5, "AdvancedMenu", M, D<&CAppList::AdvancedMenu>},
    {6, "CancelMainUI", M, D<&CAppList::CancelMainUI>},
    {7, "BandwidthUsage", G, D<&CAppList::get_BandwidthUsage>},
    {7, "BandwidthUsage", P, D<&CAppList::put_BandwidthUsage>},
    {8, "SizeMainUI", M, D<&CAppList::SizeMainUI>},
    {9, "MainUIWidth", P, D<&CAppList::put_MainUIWidth>},
    {10, "MainUIHeight", P, D<&CAppList::put_MainUIHeight>},
    {11, "ControlEnabled", G, D<&CAppList::get_ControlEnabled>},
    {11, "ControlEnabled", P, D<&CAppList::put_ControlEnabled>},
    {12, "SelectAll", M, D<&CAppList::SelectAll>},
    {13, "Sharing", G, D<&CAppList::get_Sharing>},
    {14, "AllSelected", G, D<&CAppList::get_AllSelected>},
    {15, "SetBandwidthUsage", M, D<&CAppList::SetBandwidthUsage>},
    {16, "ShareOnTheFly", P, D<&CAppList::put_ShareOnTheFly>},
    {17, "SelectByDefault", P, D<&CAppList::put_SelectByDefault>},
    // For the pages only.
    {100, "Items", G, D<&Obj::get_Items>},
    {101, "Toggle", M, D<&Obj::Toggle>},
};

// The table is a namespace-scope constant, so the span stays valid for the life of the program.
std::span<const DispatchMember<Obj>> Obj::Members() {
    return kMembers;
}

}  // namespace

// The AppList class factory in PlexonUIModule.cpp calls this.
IDispatch* NewAppListObject() {
    return new CAppListObject;
}

}  // namespace plexon::sharingui::objects
