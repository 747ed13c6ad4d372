/*
 * Hands out an index range under one mutex and runs the same callable on several threads at once,
 * the caller's included.
 */
#include "util/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace quoll::util {

std::optional<int64_t> IndexQueue::Next() {
  std::lock_guard lock(mu_);
  if (next_ > last_) return std::nullopt;
  return next_++;
}

void IndexQueue::StopAfter(int64_t n) {
  std::lock_guard lock(mu_);
  last_ = std::min(last_, n);
}

int64_t IndexQueue::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

size_t RunWorkers(size_t workers, const std::function<void()>& work) {
  std::vector<std::thread> threads;
  // With workers at 0, workers - 1 would wrap to a huge size; 0 and 1 both leave just the calling
  // thread.
  if (workers > 1) threads.reserve(workers - 1);
  for (size_t i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // out of threads: fewer workers, same work
    }
  }
  work();
  for (auto& t : threads) t.join();
  return threads.size() + 1;
}

}  // namespace quoll::util
