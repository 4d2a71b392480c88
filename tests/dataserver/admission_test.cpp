// What the data server lets in at once: connections per address and in total, and the bytes of
// request bodies being read.
#include <gtest/gtest.h>

#include <vector>

#include "dataserver/DsAdmission.h"

namespace plexon::ds {
namespace {

TEST(ConnectionLimiter, HoldsEachAddressAndTheTotal) {
    CConnectionLimiter limiter(4, 2);
    std::vector<CConnectionLimiter::CSlot> slots;
    for (const char* address : {"a", "a", "b", "c"}) {
        slots.push_back(limiter.Admit(address));
        EXPECT_TRUE(slots.back()) << address;
    }
    EXPECT_FALSE(limiter.Admit("a"));  // its address's limit
    EXPECT_FALSE(limiter.Admit("d"));  // the total
    EXPECT_EQ(limiter.Open(), 4u);
    slots.erase(slots.begin());  // one of "a" goes
    EXPECT_EQ(limiter.Open(), 3u);
    CConnectionLimiter::CSlot again = limiter.Admit("a");
    EXPECT_TRUE(again);
    CConnectionLimiter::CSlot moved = std::move(again);
    EXPECT_FALSE(limiter.Admit("d"));
    slots.clear();
    EXPECT_EQ(limiter.Open(), 1u);
    EXPECT_TRUE(limiter.Admit("a"));

    CConnectionLimiter unlimited(3, 0);
    std::vector<CConnectionLimiter::CSlot> same;
    for (int i = 0; i < 3; ++i)
        same.push_back(unlimited.Admit("a"));
    EXPECT_TRUE(same.back());
    EXPECT_FALSE(unlimited.Admit("a"));
}

// Records the order in which waiting requests are let in.
struct CGrants {
    CBodyBudget::Grant For(int id, bool alive = true) {
        return [this, id, alive] {
            if (alive)
                order.push_back(id);
            return alive;
        };
    }
    std::vector<int> order;
};

TEST(BodyBudget, WaitingRequestsAreLetInInTurnAsBodiesFinish) {
    CBodyBudget budget(100);
    CGrants grants;
    std::uint64_t ticket = 0;
    EXPECT_TRUE(budget.Reserve(60, grants.For(0), ticket));
    std::uint64_t large = 0, small = 0;
    EXPECT_FALSE(budget.Reserve(70, grants.For(1), large));
    // A small body that would fit does not overtake the one waiting before it.
    EXPECT_FALSE(budget.Reserve(10, grants.For(2), small));
    EXPECT_EQ(budget.Waiting(), 2u);
    EXPECT_EQ(budget.InFlight(), 60u);
    budget.Release(60);
    EXPECT_EQ(grants.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(budget.InFlight(), 80u);
    EXPECT_FALSE(budget.Cancel(large));  // already let in
    budget.Release(70);
    budget.Release(10);
    EXPECT_EQ(budget.InFlight(), 0u);
}

TEST(BodyBudget, RequestsThatLeftGiveTheirTurnAndBytesBack) {
    CBodyBudget budget(100);
    CGrants grants;
    std::uint64_t first = 0, gone = 0, cancelled = 0, last = 0;
    EXPECT_TRUE(budget.Reserve(100, grants.For(0), first));
    EXPECT_FALSE(budget.Reserve(50, grants.For(1, false), gone));
    EXPECT_FALSE(budget.Reserve(50, grants.For(2), cancelled));
    EXPECT_FALSE(budget.Reserve(100, grants.For(3), last));
    EXPECT_TRUE(budget.Cancel(cancelled));
    EXPECT_FALSE(budget.Cancel(cancelled));
    budget.Release(100);  // the one that went away takes nothing; the last one gets it all
    EXPECT_EQ(grants.order, std::vector<int>{3});
    EXPECT_EQ(budget.InFlight(), 100u);
    EXPECT_EQ(budget.Waiting(), 0u);
}

}  // namespace
}  // namespace plexon::ds
