// The real clock's wait: it lasts its time, and a readable descriptor cuts it short;
// a Cancel cuts a wait short from another thread or a signal handler.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "util/cancel.hpp"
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

TEST(Cancel, ARequestFromAnotherThreadEndsTheWait) {
  quoll::util::Cancel cancel;
  EXPECT_EQ(cancel.Reason(), 0);
  EXPECT_EQ(cancel.SleepFor(RealClock(), 10ms), 0);  // not requested: the whole time passes
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    cancel.Request(SIGTERM);
    cancel.Request(SIGINT);  // the first reason stays
  });
  const auto start = RealClock().Now();
  EXPECT_EQ(cancel.SleepFor(RealClock(), std::chrono::hours(1)), SIGTERM);
  other.join();
  EXPECT_LT(RealClock().Now() - start, 30s);  // wide: only "not the hour" matters
  // Once requested, a wait does not start.
  EXPECT_EQ(cancel.SleepFor(RealClock(), std::chrono::hours(1)), SIGTERM);
  cancel.Reset();
  EXPECT_EQ(cancel.Reason(), 0);
  EXPECT_EQ(cancel.SleepFor(RealClock(), 1ms), 0);  // the pipe was drained too
}

TEST(Cancel, StopSignalsTurnSignalsIntoARequestWhileAGuardLives) {
  quoll::util::Cancel& stop = quoll::util::ProcessStop();
  {
    quoll::util::StopSignals outer;
    {
      quoll::util::StopSignals inner;  // nested: still handled after it goes
    }
    std::raise(SIGINT);
    EXPECT_EQ(stop.Reason(), SIGINT);
    EXPECT_EQ(stop.SleepFor(RealClock(), std::chrono::hours(1)), SIGINT);
  }
  // The last guard puts the old handlers back; the request stays for whoever ends
  // the process, until the first guard of a later run forgets it.
  EXPECT_FALSE(quoll::util::StopSignals::Active());
  EXPECT_EQ(stop.Reason(), SIGINT);
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  {
    quoll::util::StopSignals later;
    EXPECT_TRUE(quoll::util::StopSignals::Active());
    EXPECT_EQ(stop.Reason(), 0);
  }
}

TEST(Cancel, ARequestAtThePauseLetsTheWorkGoOnUntilItsNextPause) {
  quoll::util::Cancel cancel;
  cancel.RequestAtPause(quoll::util::kInputEnded);
  // No pause under way: a round in flight or due is still made.
  EXPECT_EQ(cancel.Reason(), 0);
  EXPECT_EQ(cancel.SleepFor(RealClock(), 1ms), 0);
  // The next pause ends before it starts, and the work is cancelled from then on.
  EXPECT_EQ(cancel.PauseFor(RealClock(), std::chrono::hours(1)), quoll::util::kInputEnded);
  EXPECT_EQ(cancel.Reason(), quoll::util::kInputEnded);

  // A pause under way ends at once.
  quoll::util::Cancel pausing;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    pausing.RequestAtPause(quoll::util::kInputEnded);
  });
  EXPECT_EQ(pausing.PauseFor(RealClock(), std::chrono::hours(1)), quoll::util::kInputEnded);
  other.join();
}

TEST(Cancel, CancelExitCarriesTheShellStatus) {
  const quoll::Error e = quoll::util::CancelExit(SIGTERM);
  EXPECT_EQ(e.exit_code(), 128 + SIGTERM);
  // The end of a server's input ends its work as the host's SIGTERM would.
  EXPECT_EQ(quoll::util::CancelExit(quoll::util::kInputEnded).exit_code(), 128 + SIGTERM);
  EXPECT_EQ(quoll::util::SignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(quoll::util::SignalName(quoll::util::kInputEnded), "the end of the server's input");
  EXPECT_TRUE(e.Is(quoll::util::kCancelled));
  EXPECT_TRUE(quoll::util::CancelError().Is(quoll::util::kCancelled));
}

}  // namespace
