/*
 * Checks that threads sharing one queue get each index once, and that lowering the queue's bound
 * ends the hand-out early.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/worker_pool.hpp"

namespace quoll::util {
namespace {

TEST(WorkerPoolTest, EachIndexOnceAndNeverMoreThreadsThanAsked) {
  for (size_t workers : {size_t{1}, size_t{3}, size_t{8}}) {
    // Both ends are inclusive, so 199 indexes are handed out; seen has 201 slots so that an index
    // is its own slot, with 0 and 1 left untouched.
    IndexQueue queue(2, 200);
    std::vector<std::atomic<int>> seen(201);
    std::atomic<int> running{0}, most{0};
    size_t ran = RunWorkers(workers, [&] {
      while (auto i = queue.Next()) {
        int now = ++running;
        // Raises most to now unless another thread stored a higher count; a failed exchange
        // reloads m, so the comparison is made afresh.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Holding each index briefly lets the workers overlap, so that surplus threads would show
        // in most.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        seen[static_cast<size_t>(*i)]++;
        --running;
      }
    });
    EXPECT_EQ(ran, workers);
    EXPECT_LE(most.load(), static_cast<int>(workers));
    EXPECT_EQ(seen[0] + seen[1], 0);
    for (size_t i = 2; i <= 200; ++i) EXPECT_EQ(seen[i], 1) << i << " with " << workers;
  }
}

TEST(WorkerPoolTest, StopAfterLowersTheBoundOnly) {
  IndexQueue queue(1, 10);
  EXPECT_EQ(queue.Next(), 1);
  queue.StopAfter(3);
  queue.StopAfter(8);  // never raises it
  EXPECT_EQ(queue.Last(), 3);
  EXPECT_EQ(queue.Next(), 2);
  EXPECT_EQ(queue.Next(), 3);
  EXPECT_EQ(queue.Next(), std::nullopt);
  queue.StopAfter(1);  // below what was handed out: nothing more, nothing taken back
  EXPECT_EQ(queue.Next(), std::nullopt);

  IndexQueue empty(2, 1);  // a single page: nothing after it
  EXPECT_EQ(empty.Next(), std::nullopt);
}

}  // namespace
}  // namespace quoll::util
