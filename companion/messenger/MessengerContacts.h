// The messenger's contact list: one record per contact handle (compared without regard to ASCII
// case), numbered from 201 in order of insertion so that menus and list boxes can carry the
// number. The list is rebuilt on a thread of its own while menus read it, so every call holds
// one mutex; readers get copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexon::companion::messenger {

inline constexpr std::string_view kStatusUnknown = "UNKNOWN";
inline constexpr std::string_view kStatusOffline = "OFFLINE";
inline constexpr std::string_view kStatusSkypeOut = "SKYPEOUT";  // a telephone contact
inline constexpr std::string_view kNoOnlineKey = "IDS_NO_ONLINE";

// Handles are equal without regard to ASCII case.
bool SameHandle(std::string_view a, std::string_view b);

// ONLINE, AWAY, NA, DND and SKYPEME; SKYPEOUT, OFFLINE, UNKNOWN and anything else are not.
bool IsOnlineStatus(std::string_view status);

struct MessengerContact {
    std::string handle;
    std::uint32_t id = 0;
    std::string status{kStatusUnknown};
    std::string displayName;
    std::string fullName;
};

// One line of a contact menu. The handle travels with the entry: the list may be rebuilt (and
// renumbered) while the menu is open, so a picked entry is resolved by its handle.
struct ContactMenuEntry {
    std::uint32_t id = 0;      // menu command identifier; 0 for the placeholder
    std::string handle;        // empty for the placeholder
    std::string text;          // display name (handle while none is known), or kNoOnlineKey
    bool placeholder = false;  // the grey "nobody here" line
    bool operator==(const ContactMenuEntry&) const = default;
};

// One line of the contact picker: "<display name>,<1 when not online, else 0>".
struct ContactPickerEntry {
    std::string handle;
    std::string text;
    bool operator==(const ContactPickerEntry&) const = default;
};

class CMessengerContacts {
public:
    static constexpr std::uint32_t kFirstId = 201;
    static constexpr std::uint32_t kMarkedMenuBit = 0x80000000u;

    // Adds a record with status UNKNOWN; false (and no change) when the handle is already there
    // or empty.
    bool Add(std::string_view handle);
    bool Remove(std::string_view handle);
    // Empties the list; numbering starts again at 201.
    void Clear();

    bool SetStatus(std::string_view handle, std::string_view status);
    // Empty names are ignored (false).
    bool SetDisplayName(std::string_view handle, std::string_view name);
    bool SetFullName(std::string_view handle, std::string_view name);

    std::optional<MessengerContact> Find(std::string_view handle) const;
    // The contact a menu entry stands for, found by its handle; nullopt for the placeholder or
    // a contact that has left the list since the menu was made.
    std::optional<MessengerContact> Resolve(const ContactMenuEntry& entry) const;

    std::size_t Size() const;
    std::size_t KnownStatusCount() const;  // records whose status is no longer UNKNOWN
    std::vector<MessengerContact> Snapshot() const;

    // Online contacts (SKYPEOUT is not online).
    std::vector<ContactMenuEntry> OnlineMenu() const;
    // Contacts that are not online; telephone contacts cannot take a chat message and are left
    // out.
    std::vector<ContactMenuEntry> OfflineMenu() const;
    // Online contacts again, with bit 31 set in their identifiers so that a second menu's
    // commands can be told apart from the first one's.
    std::vector<ContactMenuEntry> MarkedOnlineMenu() const;
    // Every contact but telephone contacts.
    std::vector<ContactPickerEntry> PickerEntries() const;

private:
    enum class View { Online, Offline };
    std::vector<ContactMenuEntry> Menu(View view, std::uint32_t idBits) const;
    std::vector<MessengerContact>::iterator FindLocked(std::string_view handle);
    std::vector<MessengerContact>::const_iterator FindLocked(std::string_view handle) const;

    mutable std::mutex m_mutex;
    std::vector<MessengerContact> m_contacts;  // in order of insertion
    std::uint32_t m_nextId = kFirstId;
};

}  // namespace plexon::companion::messenger
