// The time the keyring may cost one invocation.
#pragma once

#include <cstdint>

namespace quoll::auth::sdbus {

// All keyring work of one invocation (connecting and every call) shares one
// time budget, so a service that accepts calls but never answers costs about
// this much once, not a timeout per call. Waiting for the user at an unlock
// prompt is not charged. Kept on the clock sdbus::SetClock names.
inline constexpr uint64_t kBudgetUsec = 3'000'000;
class Budget {
 public:
  // Microseconds left, 0 once spent; the clock starts at first use.
  uint64_t LeftUsec();
  // Gives back time that was spent waiting for the user.
  void Refund(uint64_t usec);

 private:
  uint64_t deadline_ = 0;  // 0: not started
};

}  // namespace quoll::auth::sdbus
