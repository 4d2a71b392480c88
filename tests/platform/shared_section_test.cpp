#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/SharedSection.h"

using namespace platform;

namespace {
struct Layout {
    std::uint32_t count;
    std::uint32_t ids[256];
};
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
        EXPECT_NE(a.Get(), b.Get());
        Layout zero{};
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
    EXPECT_TRUE(CSharedSection::Unlink(name));
    CSharedSectionOf<Layout> d;
    ASSERT_TRUE(d.Open(name));
    EXPECT_EQ(d->count, 0u);
    CSharedSection::Unlink(name);
}

TEST(SharedSection, ReportsABadName) {
    CSharedSection s;
    EXPECT_FALSE(s.Open("no/such/folder", 16));
    EXPECT_FALSE(s.IsOpen());
    EXPECT_NE(s.LastError().find("shm_open"), std::string::npos);
}
