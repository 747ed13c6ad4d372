// A clock for tests: time stands still until Sleep or Advance moves it, and
// every Sleep is recorded, so minutes of polling and back-off pass in no real time.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "util/clock.hpp"

namespace quoll::util {

class FakeClock final : public Clock {
 public:
  FakeClock() = default;
  Steady Now() override { return now_; }
  Wall WallNow() override {
    return wallStart_ + std::chrono::duration_cast<Wall::duration>(now_ - start_);
  }
  bool Sleep(std::chrono::nanoseconds d, int /*wakeFd*/ = -1) override {
    sleeps.push_back(d);
    Advance(d);
    return onSleep ? onSleep(d) : true;
  }
  void Advance(std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) {
      now_ += std::chrono::duration_cast<Steady::duration>(d);
    }
  }

  std::vector<std::chrono::nanoseconds> sleeps;
  // Called after each Sleep has advanced the time; returning false reports the
  // wait as woken early (what a signal does to a real wait).
  std::function<bool(std::chrono::nanoseconds)> onSleep;

 private:
  Steady start_ = Steady() + std::chrono::hours(1000);
  Steady now_ = start_;
  // 2026-06-16T09:42:25Z, a fixed moment for timestamps.
  Wall wallStart_ = Wall() + std::chrono::seconds(1781602945);
};

}  // namespace quoll::util
