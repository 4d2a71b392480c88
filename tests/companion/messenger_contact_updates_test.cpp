// Contact notifications applied to the list: the rebuild from "USERS" and each "USER" property.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/messenger/ContactUpdates.h"

namespace plexon::companion::messenger {
namespace {

using Commands = std::vector<std::string>;

// Joins the update log lines. Each line carries its own newline.
class RecordingLog : public IContactUpdateLog {
public:
    void Log(std::string_view line) override { text += line; }
    std::string text;
};

class ContactUpdatesTest : public ::testing::Test {
protected:
    CMessengerContacts contacts;
    RecordingLog log;
    // Built after contacts and log, which it uses for the whole test.
    CContactUpdates updates{contacts, log};
};

TEST_F(ContactUpdatesTest, RebuildReplacesTheListAndAsksAboutEveryContact) {
    contacts.Add("old");
    // "ann" is given twice and "bad,name" has a comma. Four handles become two contacts, which get
    // four questions each.
    const Commands commands = updates.Rebuild(ContactHandles{{"ann", "Bob", "ann", "bad,name"}});
    // A handle that is not one word gets no questions; a repeated handle is one contact.
    EXPECT_EQ(commands, (Commands{"get user ann displayname", "get user ann fullname",
                                  "get user ann buddystatus", "get user ann onlinestatus",
                                  "get user Bob displayname", "get user Bob fullname",
                                  "get user Bob buddystatus", "get user Bob onlinestatus"}));
    EXPECT_EQ(log.text, "Erasing old list\nCreating new list\n");
    EXPECT_FALSE(contacts.Find("old"));
    // Numbering starts again at 201 after the rebuild. "Bob" is found as "bob" because handles
    // compare without case.
    EXPECT_EQ(contacts.Find("ann")->id, 201u);
    EXPECT_EQ(contacts.Find("bob")->id, 202u);
}

TEST_F(ContactUpdatesTest, EmptyUsersEmptiesTheList) {
    contacts.Add("ann");
    // An empty USERS list asks nothing and leaves the list empty.
    EXPECT_TRUE(updates.Rebuild(ContactHandles{}).empty());
    EXPECT_EQ(contacts.Size(), 0u);
}

TEST_F(ContactUpdatesTest, BuddyStatusAddsResetsAndRemoves) {
    // 2 for an unknown handle: added, UNKNOWN, asked about.
    ContactUpdate added = updates.Apply({"cy", "BUDDYSTATUS", "2"}, "me");
    // For a new contact with buddy status 2, there are three questions and no online status
    // question.
    EXPECT_EQ(added.commands, (Commands{"get user cy displayname", "get user cy fullname",
                                        "get user cy buddystatus"}));
    EXPECT_EQ(log.text, "Adding new Contact: cy\n");
    ASSERT_TRUE(contacts.Find("cy"));
    EXPECT_EQ(contacts.Find("cy")->status, "UNKNOWN");

    // 2 again for a known one: back to UNKNOWN, nothing asked.
    contacts.SetStatus("cy", "ONLINE");
    // The handle matches cy without case, and cy's status goes back to UNKNOWN.
    EXPECT_TRUE(updates.Apply({"CY", "BUDDYSTATUS", "2"}, "me").commands.empty());
    EXPECT_EQ(contacts.Find("cy")->status, "UNKNOWN");

    // 3 for a known one: its status and names asked again.
    EXPECT_EQ(
        updates.Apply({"cy", "BUDDYSTATUS", "3"}, "me").commands,
        (Commands{"get user cy onlinestatus", "get user cy displayname", "get user cy fullname"}));
    // 3 for an unknown one: added and asked about, status included.
    EXPECT_EQ(updates.Apply({"dee", "BUDDYSTATUS", "3"}, "me").commands,
              (Commands{"get user dee displayname", "get user dee fullname",
                        "get user dee buddystatus", "get user dee onlinestatus"}));

    // 1 removes.
    EXPECT_TRUE(updates.Apply({"cy", "BUDDYSTATUS", "1"}, "me").commands.empty());
    EXPECT_FALSE(contacts.Find("cy"));
    // One contact is left because dee, added above, remains.
    EXPECT_EQ(contacts.Size(), 1u);
}

TEST_F(ContactUpdatesTest, PropertiesGoToTheContactOrTheSignedInUser) {
    contacts.Add("bob");
    struct Case {
        UserProperty user;
        std::string displayName, fullName, status;  // bob's afterwards
        std::string currentDisplayName, currentFullName;
    };
    // Rows run in order and each states bob's values after it, so a row depends on the ones before
    // it. Only rows for the signed-in user fill the current names; other rows leave them empty.
    const Case cases[] = {
        {{"bob", "ONLINESTATUS", "AWAY"}, "", "", "AWAY", "", ""},
        {{"Bob", "DISPLAYNAME", "Bobby"}, "Bobby", "", "AWAY", "", ""},
        {{"bob", "FULLNAME", "Bob van Bode"}, "Bobby", "Bob van Bode", "AWAY", "", ""},
        {{"bob", "FULLNAME", ""}, "Bobby", "Bob van Bode", "AWAY", "", ""},
        {{"ME", "DISPLAYNAME", "Me Myself"}, "Bobby", "Bob van Bode", "AWAY", "Me Myself", ""},
        {{"me", "FULLNAME", "Me M. Self"}, "Bobby", "Bob van Bode", "AWAY", "", "Me M. Self"},
        {{"bob", "BIRTHDAY", "0"}, "Bobby", "Bob van Bode", "AWAY", "", ""},
        {{"nobody", "ONLINESTATUS", "ONLINE"}, "Bobby", "Bob van Bode", "AWAY", "", ""},
    };
    for (const Case& c : cases) {
        // Tags any failure with the row's handle, property and value.
        SCOPED_TRACE(c.user.handle + " " + c.user.property + " " + c.user.value);
        ContactUpdate update = updates.Apply(c.user, "me");
        EXPECT_TRUE(update.commands.empty());
        EXPECT_EQ(update.currentDisplayName, c.currentDisplayName);
        EXPECT_EQ(update.currentFullName, c.currentFullName);
        auto bob = contacts.Find("bob");
        EXPECT_EQ(bob->displayName, c.displayName);
        EXPECT_EQ(bob->fullName, c.fullName);
        EXPECT_EQ(bob->status, c.status);
    }
    EXPECT_FALSE(contacts.Find("nobody"));
    EXPECT_FALSE(contacts.Find("me"));
}

}  // namespace
}  // namespace plexon::companion::messenger
