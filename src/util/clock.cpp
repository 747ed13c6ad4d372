#include "util/clock.hpp"

#include <poll.h>

#include <cerrno>

namespace quoll::util {
namespace {

using std::chrono::nanoseconds;

class SystemClock final : public Clock {
 public:
  Steady Now() override { return std::chrono::steady_clock::now(); }
  Wall WallNow() override { return std::chrono::system_clock::now(); }

  bool Sleep(nanoseconds d, int wakeFd) override {
    if (d <= nanoseconds::zero()) return true;
    const Steady now = Now();
    // A wait beyond the clock's range is a wait without end.
    const bool endless = d > Steady::max() - now;
    const Steady end =
        endless ? Steady::max() : now + std::chrono::duration_cast<Steady::duration>(d);
    for (;;) {
      nanoseconds left = end - Now();
      if (left <= nanoseconds::zero()) return true;
      if (left > std::chrono::hours(1)) left = std::chrono::hours(1);
      // Rounded up so the wait never ends early and spins on a zero timeout.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      struct pollfd p {
        wakeFd, POLLIN, 0
      };
      const int n = ::poll(&p, wakeFd >= 0 ? 1 : 0, static_cast<int>(ms));
      if (n > 0) return false;
      if (n < 0 && errno != EINTR) return false;
    }
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace quoll::util
