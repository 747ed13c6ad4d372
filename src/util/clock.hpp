// Time behind one small interface: a steady clock for intervals and deadlines,
// the wall clock for timestamps, and a wait that a file descriptor can cut short.
// Loops that poll or back off take a Clock, so tests drive minutes of waiting
// through a fake one (tests/unit/fake_clock.hpp) in no real time.
#pragma once

#include <chrono>

namespace quoll::util {

class Clock {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Steady Now() = 0;
  virtual Wall WallNow() = 0;
  // Waits d (nothing when d <= 0). When wakeFd >= 0, the wait ends early once it
  // is readable. Returns true when the whole time passed, false when woken.
  virtual bool Sleep(std::chrono::nanoseconds d, int wakeFd = -1) = 0;
};

// The process's real clocks; a wait uses poll(2) on wakeFd.
Clock& RealClock();

}  // namespace quoll::util
