// JSON-lines logger: one compact, key-sorted object per line with "level" and
// "time", to standard error (debug) and/or appended to a file.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "json/value.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::log {

class Logger {
 public:
  // clock stamps the lines; nullptr: the real one.
  Logger(std::FILE* err, std::FILE* file, util::Clock* clock = nullptr)
      : err_(err), file_(file), clock_(clock != nullptr ? clock : &util::RealClock()) {}
  // Applied to every line's fields before they are written: the secrets a
  // line may carry (an echoed key in a URL or an error text) never reach a log.
  using Mask = std::function<void(json::Object& fields)>;
  void SetMask(Mask mask) { mask_ = std::move(mask); }
  void Info(json::Object& fields) { emit("info", fields); }
  void Error(json::Object& fields) { emit("error", fields); }
  void emit(std::string_view level, json::Object& fields);

 private:
  std::FILE* err_;   // nullptr when debug is off
  std::FILE* file_;  // nullptr when no log file
  util::Clock* clock_;
  Mask mask_;
  std::mutex mu_;
};

struct NewResult {
  std::unique_ptr<Logger> logger;  // null when neither debug nor a path
  std::function<void()> closer;    // empty when no file was opened; the logger
                                   // must not be used after it ran
};

// Opens the file (append, create 0644, never truncate) when path is non-empty.
// An open failure is returned unchanged (the system's reason).
[[nodiscard]] Result<NewResult> New(const std::string& path, bool debug, std::FILE* err = stderr,
                                    util::Clock* clock = nullptr);

// RFC 3339 at whole seconds in the local zone ("Z" for UTC).
std::string FormatTimeRFC3339(std::time_t t);

}  // namespace quoll::log
