// Items made on threads and taken in order: every item taken once, in
// order, never more made ahead than there are slots, and the first failure
// or exception ending the run with every thread stopped.
#include "patch/parallel_items.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace velmora::package {
namespace {

struct Slot {
  std::size_t item = 0;
};

TEST(InOrderOnThreadsTest, TakesEveryItemInOrderWithinItsSlots) {
  for (const unsigned threads : {1u, 2u, 5u, 16u}) {
    for (const std::size_t slotCount : {std::size_t{1}, std::size_t{3}, std::size_t{18}}) {
      std::vector<Slot> slots(slotCount);
      std::atomic<std::size_t> taken{0};
      std::atomic<bool> tooFarAhead{false};
      std::vector<std::size_t> order;
      const bool done = InOrderOnThreads(
          1000, threads, slots,
          [&](std::size_t i, Slot& slot) {
            if (i >= taken + slotCount) tooFarAhead = true;
            slot.item = i;
            return true;
          },
          [&](std::size_t i, Slot& slot) {
            order.push_back(slot.item);
            taken = i + 1;
            return true;
          });
      EXPECT_TRUE(done);
      EXPECT_FALSE(tooFarAhead) << threads << " threads, " << slotCount << " slots";
      ASSERT_EQ(order.size(), 1000u);
      for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
    }
  }
}

TEST(InOrderOnThreadsTest, AFailureOrAnExceptionStopsTheRest) {
  for (const unsigned threads : {1u, 4u}) {
    std::vector<Slot> slots(6);
    std::vector<std::size_t> order;
    // A failed item is never taken, nor any after it.
    EXPECT_FALSE(InOrderOnThreads(
        100, threads, slots, [](std::size_t i, Slot&) { return i != 40; },
        [&](std::size_t i, Slot&) {
          order.push_back(i);
          return true;
        }));
    EXPECT_EQ(order.size(), 40u);
    // A take that fails ends the run there.
    std::atomic<std::size_t> made{0};
    order.clear();
    EXPECT_FALSE(InOrderOnThreads(
        100, threads, slots,
        [&](std::size_t, Slot&) {
          ++made;
          return true;
        },
        [&](std::size_t i, Slot&) {
          order.push_back(i);
          return i != 10;
        }));
    EXPECT_EQ(order.size(), 11u);
    EXPECT_LE(made.load(), 11u + slots.size());
    EXPECT_THROW(InOrderOnThreads(
                     100, threads, slots,
                     [](std::size_t i, Slot&) {
                       if (i == 7) throw std::runtime_error("made wrong");
                       return true;
                     },
                     [](std::size_t, Slot&) { return true; }),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace velmora::package
