// The real clock's wait: it lasts its time, and a readable descriptor cuts it short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "util/clock.hpp"

namespace {

using namespace std::chrono_literals;
using quoll::util::RealClock;

TEST(RealClockSleep, LastsItsTimeUnlessWoken) {
  auto& clock = RealClock();
  auto start = clock.Now();
  EXPECT_TRUE(clock.Sleep(30ms));
  EXPECT_GE(clock.Now() - start, 30ms);
  EXPECT_TRUE(clock.Sleep(0ns));
  EXPECT_TRUE(clock.Sleep(-5s));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Nothing to read yet: the whole time passes.
  EXPECT_TRUE(clock.Sleep(20ms, fds[0]));
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  start = clock.Now();
  EXPECT_FALSE(clock.Sleep(std::chrono::nanoseconds::max(), fds[0]));  // beyond the clock's range
  EXPECT_LT(clock.Now() - start, 10s);  // wide: only "not the hour-long wait" matters
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(RealClockWall, FollowsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const auto wall = RealClock().WallNow();
  EXPECT_LE(before, wall);
  EXPECT_LT(wall - before, 10s);
}

}  // namespace
