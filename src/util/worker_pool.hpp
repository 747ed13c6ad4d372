// Work handed out in order to a bounded number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace quoll::util {

// The indices first, first + 1, ..., last, each handed out once, in order. The work
// may lower the bound while it runs: once StopAfter(n) is called no index past n is
// handed out (those already handed out are the caller's to finish or ignore).
class IndexQueue {
 public:
  IndexQueue(int64_t first, int64_t last) : next_(first), last_(last) {}

  std::optional<int64_t> Next();
  // Lowers the bound to n; never raises it.
  void StopAfter(int64_t n);
  int64_t Last() const;

 private:
  mutable std::mutex mu_;
  int64_t next_;
  int64_t last_;
};

// Runs work() on up to `workers` threads at once, the calling thread being one of
// them, and returns when every one has returned. When the system refuses a thread
// the work goes on with those it has (the calling thread always works). Returns the
// number of threads that ran.
size_t RunWorkers(size_t workers, const std::function<void()>& work);

}  // namespace quoll::util
