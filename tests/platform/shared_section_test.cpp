/*
 * Checks named shared memory through CSharedSection and its typed form CSharedSectionOf<T>, which
 * maps a section sized for T and gives pointer access to it. Open creates or attaches by name. The
 * tests show a fresh section is zeroed, two mappings see each other's writes, and the contents
 * last until Unlink removes the name. Further cases check that a bad name fails with LastError
 * naming the failing call, that a created section has mode 0600 whatever the umask, and that a
 * section pre-created with another mode or owner is refused and left untouched.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/SharedSection.h"
#include "platform/UniqueFd.h"

using namespace platform;

namespace {
// The typed payload, 4 + 256 × 4 = 1028 bytes; it also sizes the sections created by hand below.
struct Layout {
    std::uint32_t count;
    std::uint32_t ids[256];
};
// The process id in the name keeps concurrent runs from sharing a section.
std::string UniqueName(const char* tag) {
    return std::string("plexon_test_") + tag + "_" + std::to_string(::getpid());
}
}  // namespace

TEST(SharedSection, StartsZeroedAndIsSharedBetweenMappings) {
    const std::string name = UniqueName("shared");
    {
        CSharedSectionOf<Layout> a;
        CSharedSectionOf<Layout> b;
        ASSERT_TRUE(a.Open(name)) << a.LastError();
        ASSERT_TRUE(b.Open(name)) << b.LastError();
        // Separate mappings at different addresses, yet writes through a show up through b.
        EXPECT_NE(a.Get(), b.Get());
        Layout zero{};
        // Compared byte for byte against a value-initialised Layout.
        EXPECT_EQ(std::memcmp(a.Get(), &zero, sizeof zero), 0);
        a->count = 3;
        a->ids[2] = 1234;
        EXPECT_EQ(b->count, 3u);
        EXPECT_EQ(b->ids[2], 1234u);
    }
    {
        // The contents outlive every mapping until the name is removed.
        CSharedSectionOf<Layout> c;
        ASSERT_TRUE(c.Open(name));
        EXPECT_EQ(c->ids[2], 1234u);
    }
    // Unlink returns true because the name existed; the Open that follows creates a new, zeroed
    // section.
    EXPECT_TRUE(CSharedSection::Unlink(name));
    CSharedSectionOf<Layout> d;
    ASSERT_TRUE(d.Open(name));
    EXPECT_EQ(d->count, 0u);
    // Cleanup; its result is not checked.
    CSharedSection::Unlink(name);
}

TEST(SharedSection, ReportsABadName) {
    CSharedSection s;
    // shm_open does not accept a slash inside the name, and LastError names that call.
    EXPECT_FALSE(s.Open("no/such/folder", 16));
    EXPECT_FALSE(s.IsOpen());
    EXPECT_NE(s.LastError().find("shm_open"), std::string::npos);
}

TEST(SharedSection, IsCreatedPrivateToTheUserWhateverTheUmask) {
    const std::string name = UniqueName("umask");
    // With umask 0777, a mode left to the umask would lose all its bits, so finding 0600
    // afterwards shows the mode is set regardless; the old umask is restored right after Open.
    const mode_t old = ::umask(0777);
    CSharedSection s;
    const bool opened = s.Open(name, 64);
    ::umask(old);
    ASSERT_TRUE(opened) << s.LastError();
    struct stat st {};
    // POSIX shared memory objects on Linux appear under /dev/shm, so stat can read their mode and
    // owner.
    ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
    // Masking with 07777 drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Our own section, opened again, is accepted.
    CSharedSection again;
    EXPECT_TRUE(again.Open(name, 64)) << again.LastError();
    CSharedSection::Unlink(name);
}

// A section that someone else created first could be read or steered by them: only one that
// belongs to the user and nobody else may open is used.
TEST(SharedSection, RefusesAPreCreatedSectionOfAnotherModeOrOwner) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // 0: the current user
        const char* reason;
    };
    // Any uid other than the current user's will do; the conditional only avoids picking the
    // current one.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    // 0644, 0666 and 0620 let the group or others in, and 0400 shows that even a mode narrower
    // than 0600 is refused.
    const Case cases[] = {
        {"readable", 0644, 0, "mode 0644"},   {"writable", 0666, 0, "mode 0666"},
        {"groupwrite", 0620, 0, "mode 0620"}, {"ownerread", 0400, 0, "mode 0400"},
        {"foreign", 0600, other, "owner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = UniqueName(c.name);
        // Removes any leftover from an earlier run so that O_EXCL succeeds.
        CSharedSection::Unlink(name);
        {
            // Created by hand in its own scope, so the descriptor is closed before Open is tried;
            // the leading slash is how shm_open names the same object that /dev/shm/<name> shows.
            CUniqueFd fd(::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
            ASSERT_TRUE(fd.Valid());
            // Sized like Layout so that only the mode or the owner is wrong.
            ASSERT_EQ(::ftruncate(fd.Get(), sizeof(Layout)), 0);
            ASSERT_EQ(::fchmod(fd.Get(), c.mode), 0);
            // fchown needs privileges. GTEST_SKIP ends the whole test, which is why the foreign
            // case comes last.
            if (c.owner != 0 && ::fchown(fd.Get(), c.owner, static_cast<gid_t>(-1)) != 0) {
                CSharedSection::Unlink(name);
                GTEST_SKIP() << "cannot give a section to another user without privileges";
            }
        }
        CSharedSectionOf<Layout> s;
        EXPECT_FALSE(s.Open(name));
        EXPECT_FALSE(s.IsOpen());
        EXPECT_EQ(s.Get(), nullptr);
        // LastError names the rule that failed: the mode or the owner.
        EXPECT_NE(s.LastError().find(c.reason), std::string::npos) << s.LastError();
        // Refusing leaves the section as it was: not widened, narrowed or removed.
        struct stat st {};
        ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        CSharedSection::Unlink(name);
    }
}
