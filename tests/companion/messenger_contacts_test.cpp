// The messenger contact list: keys, numbering, known statuses, the three menus and the picker.
#include <gtest/gtest.h>

#include <thread>

#include "companion/messenger/MessengerContacts.h"

namespace plexon::companion::messenger {
namespace {

TEST(MessengerContacts, HandlesCompareWithoutCaseAndIdsFollowInsertion) {
    CMessengerContacts contacts;
    EXPECT_TRUE(contacts.Add("ann"));
    EXPECT_TRUE(contacts.Add("Bob"));
    // A handle differing only in case counts as already there, and an empty handle is refused.
    EXPECT_FALSE(contacts.Add("ANN"));
    EXPECT_FALSE(contacts.Add(""));
    EXPECT_TRUE(contacts.Add("cy"));
    ASSERT_EQ(contacts.Size(), 3u);

    auto bob = contacts.Find("bOB");
    ASSERT_TRUE(bob);
    // The first spelling is kept. The id follows insertion order from 201.
    EXPECT_EQ(bob->handle, "Bob");
    EXPECT_EQ(bob->id, 202u);
    EXPECT_EQ(bob->status, "UNKNOWN");
    EXPECT_EQ(contacts.Find("cy")->id, 203u);

    // Removing does not renumber; a new record takes the next number.
    EXPECT_TRUE(contacts.Remove("ANN"));
    EXPECT_FALSE(contacts.Remove("ann"));
    EXPECT_TRUE(contacts.Add("dee"));
    // dee gets 204 even though ann's 201 is free: numbers are never reused until Clear.
    EXPECT_EQ(contacts.Find("dee")->id, 204u);

    // A rebuild starts again at 201.
    contacts.Clear();
    EXPECT_EQ(contacts.Size(), 0u);
    EXPECT_TRUE(contacts.Add("eve"));
    EXPECT_EQ(contacts.Find("eve")->id, 201u);
}

TEST(MessengerContacts, CountsRecordsWhoseStatusIsKnown) {
    CMessengerContacts contacts;
    for (const char* h : {"a", "b", "c"})
        contacts.Add(h);
    EXPECT_EQ(contacts.KnownStatusCount(), 0u);
    contacts.SetStatus("a", "ONLINE");
    contacts.SetStatus("B", "OFFLINE");
    // Any status other than UNKNOWN counts as known, whatever its case of handle when set.
    EXPECT_EQ(contacts.KnownStatusCount(), 2u);
    contacts.SetStatus("a", "UNKNOWN");  // buddy status 2 resets a contact
    EXPECT_EQ(contacts.KnownStatusCount(), 1u);
    contacts.Remove("b");
    EXPECT_EQ(contacts.KnownStatusCount(), 0u);
    // Setting the status of a handle not in the list gives false and adds nothing.
    EXPECT_FALSE(contacts.SetStatus("nobody", "ONLINE"));
}

TEST(MessengerContacts, NamesIgnoreEmptyTexts) {
    CMessengerContacts contacts;
    contacts.Add("ann");
    EXPECT_TRUE(contacts.SetDisplayName("ann", "Ann A."));
    EXPECT_TRUE(contacts.SetFullName("ANN", "Ann Archer"));
    // An empty name gives false and keeps the old one. A handle not in the list gives false as
    // well.
    EXPECT_FALSE(contacts.SetFullName("ann", ""));
    EXPECT_FALSE(contacts.SetDisplayName("bob", "Bob"));
    auto ann = contacts.Find("ann");
    EXPECT_EQ(ann->displayName, "Ann A.");
    EXPECT_EQ(ann->fullName, "Ann Archer");
}

TEST(MessengerContacts, OnlineStatuses) {
    const std::pair<const char*, bool> cases[] = {
        {"ONLINE", true},  {"AWAY", true},      {"NA", true},       {"DND", true},
        {"SKYPEME", true}, {"SKYPEOUT", false}, {"OFFLINE", false}, {"UNKNOWN", false},
        {"online", false}, {"", false},
    };
    for (const auto& [status, online] : cases)
        EXPECT_EQ(IsOnlineStatus(status), online) << status;
}

class MessengerContactsViews : public ::testing::Test {
protected:
    void SetUp() override {
        // handle, status, display name
        const std::tuple<const char*, const char*, const char*> people[] = {
            {"ann", "ONLINE", "Ann"}, {"bob", "OFFLINE", "Bob"}, {"tel", "SKYPEOUT", "Phone"},
            {"dee", "DND", ""},       {"eve", "UNKNOWN", "Eve"}, {"fay", "SKYPEME", "Fay"},
        };
        for (const auto& [handle, status, name] : people) {
            contacts.Add(handle);
            contacts.SetStatus(handle, status);
            contacts.SetDisplayName(handle, name);
        }
    }
    CMessengerContacts contacts;
};

TEST_F(MessengerContactsViews, MenusSplitOnlineFromOfflineWithoutTelephoneContacts) {
    // dee is shown under its handle because it has no display name. tel, a telephone contact, is
    // in neither menu.
    const std::vector<ContactMenuEntry> online = {
        {201, "ann", "Ann", false}, {204, "dee", "dee", false}, {206, "fay", "Fay", false}};
    EXPECT_EQ(contacts.OnlineMenu(), online);

    // UNKNOWN counts as offline, so eve is listed here.
    const std::vector<ContactMenuEntry> offline = {{202, "bob", "Bob", false},
                                                   {205, "eve", "Eve", false}};
    EXPECT_EQ(contacts.OfflineMenu(), offline);

    std::vector<ContactMenuEntry> marked = online;
    for (ContactMenuEntry& e : marked)
        e.id |= 0x80000000u;
    EXPECT_EQ(contacts.MarkedOnlineMenu(), marked);
}

TEST_F(MessengerContactsViews, PickerShowsOfflineFlagAndLeavesOutTelephoneContacts) {
    // ",0" marks an online contact and ",1" any other. The order is insertion order, with tel left
    // out.
    const std::vector<ContactPickerEntry> expected = {
        {"ann", "Ann,0"}, {"bob", "Bob,1"}, {"dee", "dee,0"}, {"eve", "Eve,1"}, {"fay", "Fay,0"}};
    EXPECT_EQ(contacts.PickerEntries(), expected);
}

TEST_F(MessengerContactsViews, EmptyViewsHoldTheGreyPlaceholder) {
    // The placeholder has id 0 and no handle, carries a text key instead of a name, and is shown
    // grey.
    const ContactMenuEntry placeholder{0, "", "IDS_NO_ONLINE", true};
    CMessengerContacts empty;
    for (const auto& menu : {empty.OnlineMenu(), empty.OfflineMenu(), empty.MarkedOnlineMenu()})
        EXPECT_EQ(menu, std::vector<ContactMenuEntry>{placeholder});
    EXPECT_TRUE(empty.PickerEntries().empty());

    // Everybody offline: the online menus hold only the placeholder, the offline one does not.
    for (const char* h : {"ann", "dee", "fay"})
        contacts.SetStatus(h, "OFFLINE");
    EXPECT_EQ(contacts.OnlineMenu(), std::vector<ContactMenuEntry>{placeholder});
    EXPECT_EQ(contacts.MarkedOnlineMenu(), std::vector<ContactMenuEntry>{placeholder});
    // The offline menu has bob, eve and the three just set offline: five in all.
    EXPECT_EQ(contacts.OfflineMenu().size(), 5u);
    // The placeholder has no handle, so it resolves to no contact.
    EXPECT_EQ(contacts.Resolve(placeholder), std::nullopt);
}

TEST_F(MessengerContactsViews, AMenuEntryResolvesByHandleAfterARebuild) {
    const ContactMenuEntry fay = contacts.OnlineMenu().back();
    ASSERT_EQ(fay.handle, "fay");
    ASSERT_EQ(fay.id, 206u);
    // The list is rebuilt while the menu is open: the numbers now belong to others.
    contacts.Clear();
    for (const char* h : {"zed", "yan", "xia", "wes", "vic", "FAY"})
        contacts.Add(h);
    // Resolving goes by handle without case, not by the stored id.
    auto picked = contacts.Resolve(fay);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->handle, "FAY");
    // A contact that left the list is not resolved to whoever took its number.
    contacts.Remove("fay");
    EXPECT_EQ(contacts.Resolve(fay), std::nullopt);
}

TEST(MessengerContacts, RebuildOnAnotherThreadWhileMenusRead) {
    CMessengerContacts contacts;
    // Clears and refills 20 contacts 200 times, setting odd-numbered contacts ONLINE and
    // even-numbered ones OFFLINE.
    std::thread rebuild([&] {
        for (int round = 0; round < 200; ++round) {
            contacts.Clear();
            for (int i = 0; i < 20; ++i) {
                contacts.Add("c" + std::to_string(i));
                contacts.SetStatus("c" + std::to_string(i), i % 2 ? "ONLINE" : "OFFLINE");
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Reads race with the rebuild. Every entry must be either the placeholder or a real id,
        // never a half-built record.
        for (const ContactMenuEntry& e : contacts.OnlineMenu())
            EXPECT_TRUE(e.placeholder || e.id >= CMessengerContacts::kFirstId);
        (void)contacts.PickerEntries();
    }
    rebuild.join();
    EXPECT_EQ(contacts.Size(), 20u);
    // After the last round, c1, c3 and so on up to c19 are online: 10 of the 20.
    EXPECT_EQ(contacts.OnlineMenu().size(), 10u);
}

}  // namespace
}  // namespace plexon::companion::messenger
