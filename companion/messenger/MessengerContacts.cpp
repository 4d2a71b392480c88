/*
 * Keeps the contact list as a vector in insertion order, guarded by one mutex that each public
 * method takes before touching it. FindLocked does the case-insensitive lookup and expects the
 * caller to hold that lock. Writers find a record by handle and change it in place, while readers
 * return copies, so no caller keeps a reference into the vector. Menu filters the records into an
 * online or offline view in one pass under the lock, then adds a placeholder line after releasing
 * it when nothing matched.
 */
#include "companion/messenger/MessengerContacts.h"

#include <algorithm>
#include <array>

namespace plexon::companion::messenger {

namespace {

// Only A to Z are folded; every other byte, including those of multibyte UTF-8, is compared
// unchanged.
char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

const std::string& MenuText(const MessengerContact& c) {
    return c.displayName.empty() ? c.handle : c.displayName;
}

}  // namespace

// The size check comes first because std::equal reads as many characters of b as a has; "Bob" and
// "bOB" are equal, "bob" and "bobby" are not.
bool SameHandle(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

// The comparison is exact and case-sensitive, so "online" is not an online status.
bool IsOnlineStatus(std::string_view status) {
    static constexpr std::array<std::string_view, 5> kOnline = {"ONLINE", "AWAY", "NA", "DND",
                                                                "SKYPEME"};
    return std::find(kOnline.begin(), kOnline.end(), status) != kOnline.end();
}

// The caller must hold m_mutex. Add refuses duplicates, so at most one record can match.
std::vector<MessengerContact>::iterator CMessengerContacts::FindLocked(std::string_view handle) {
    return std::find_if(m_contacts.begin(), m_contacts.end(),
                        [&](const MessengerContact& c) { return SameHandle(c.handle, handle); });
}

std::vector<MessengerContact>::const_iterator CMessengerContacts::FindLocked(
    std::string_view handle) const {
    return std::find_if(m_contacts.begin(), m_contacts.end(),
                        [&](const MessengerContact& c) { return SameHandle(c.handle, handle); });
}

// The lookup and the push_back happen under one lock, so two threads adding the same handle cannot
// both succeed.
bool CMessengerContacts::Add(std::string_view handle) {
    if (handle.empty())
        return false;
    std::lock_guard lock(m_mutex);
    if (FindLocked(handle) != m_contacts.end())
        return false;
    MessengerContact contact;
    contact.handle = std::string(handle);
    // Ids are not reused after Remove: after "a" and "b" get 201 and 202, removing "a" and adding
    // "c" gives "c" 203.
    contact.id = m_nextId++;
    m_contacts.push_back(std::move(contact));
    return true;
}

bool CMessengerContacts::Remove(std::string_view handle) {
    std::lock_guard lock(m_mutex);
    auto it = FindLocked(handle);
    if (it == m_contacts.end())
        return false;
    m_contacts.erase(it);
    return true;
}

void CMessengerContacts::Clear() {
    std::lock_guard lock(m_mutex);
    m_contacts.clear();
    // Ids issued before the clear can now be given to different contacts.
    m_nextId = kFirstId;
}

bool CMessengerContacts::SetStatus(std::string_view handle, std::string_view status) {
    std::lock_guard lock(m_mutex);
    auto it = FindLocked(handle);
    if (it == m_contacts.end())
        return false;
    // Any string is stored, even an empty one; values outside IsOnlineStatus's list count as not
    // online in the menus.
    it->status = std::string(status);
    return true;
}

bool CMessengerContacts::SetDisplayName(std::string_view handle, std::string_view name) {
    // An empty name is rejected before locking, so the stored name stays as it was.
    if (name.empty())
        return false;
    std::lock_guard lock(m_mutex);
    auto it = FindLocked(handle);
    if (it == m_contacts.end())
        return false;
    it->displayName = std::string(name);
    return true;
}

bool CMessengerContacts::SetFullName(std::string_view handle, std::string_view name) {
    if (name.empty())
        return false;
    std::lock_guard lock(m_mutex);
    auto it = FindLocked(handle);
    if (it == m_contacts.end())
        return false;
    it->fullName = std::string(name);
    return true;
}

std::optional<MessengerContact> CMessengerContacts::Find(std::string_view handle) const {
    std::lock_guard lock(m_mutex);
    auto it = FindLocked(handle);
    if (it == m_contacts.end())
        return std::nullopt;
    // The copy is taken under the lock, so later changes to the list do not show in the result.
    return *it;
}

std::optional<MessengerContact> CMessengerContacts::Resolve(const ContactMenuEntry& entry) const {
    // The lookup uses the entry's handle, never entry.id, so renumbering cannot make it return the
    // wrong contact.
    if (entry.placeholder || entry.handle.empty())
        return std::nullopt;
    return Find(entry.handle);
}

std::size_t CMessengerContacts::Size() const {
    std::lock_guard lock(m_mutex);
    return m_contacts.size();
}

std::size_t CMessengerContacts::KnownStatusCount() const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_contacts.begin(), m_contacts.end(),
                      [](const MessengerContact& c) { return c.status != kStatusUnknown; }));
}

std::vector<MessengerContact> CMessengerContacts::Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_contacts;
}

std::vector<ContactMenuEntry> CMessengerContacts::Menu(View view, std::uint32_t idBits) const {
    std::vector<ContactMenuEntry> entries;
    {
        std::lock_guard lock(m_mutex);
        for (const MessengerContact& c : m_contacts) {
            // SKYPEOUT records are left out of both views.
            if (c.status == kStatusSkypeOut)
                continue;
            // Comparing the two bools selects the view: online records pass only for View::Online,
            // all others only for View::Offline. ONLINE goes to the first, OFFLINE and UNKNOWN to
            // the second.
            if (IsOnlineStatus(c.status) != (view == View::Online))
                continue;
            // idBits is ORed into the id, so with kMarkedMenuBit id 201 becomes 0x800000C9.
            entries.push_back({c.id | idBits, c.handle, MenuText(c), false});
        }
    }
    // The placeholder has id 0 and no handle, and its text is the key itself; it is added in
    // either view.
    if (entries.empty())
        entries.push_back({0, "", std::string(kNoOnlineKey), true});
    return entries;
}

std::vector<ContactMenuEntry> CMessengerContacts::OnlineMenu() const {
    return Menu(View::Online, 0);
}

std::vector<ContactMenuEntry> CMessengerContacts::OfflineMenu() const {
    return Menu(View::Offline, 0);
}

std::vector<ContactMenuEntry> CMessengerContacts::MarkedOnlineMenu() const {
    return Menu(View::Online, kMarkedMenuBit);
}

std::vector<ContactPickerEntry> CMessengerContacts::PickerEntries() const {
    std::lock_guard lock(m_mutex);
    std::vector<ContactPickerEntry> entries;
    for (const MessengerContact& c : m_contacts) {
        if (c.status == kStatusSkypeOut)
            continue;
        // For example, "Ann" with status AWAY gives "Ann,0", and with OFFLINE gives "Ann,1".
        entries.push_back({c.handle, MenuText(c) + (IsOnlineStatus(c.status) ? ",0" : ",1")});
    }
    return entries;
}

}  // namespace plexon::companion::messenger
