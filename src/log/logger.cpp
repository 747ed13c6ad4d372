#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "json/codec.hpp"

namespace quoll::log {
namespace {

// Writes the whole line. Streams backed by a descriptor get it in write(2) calls
// of their own, so lines appended by several processes stay whole; other
// streams (in-memory ones) go through stdio.
bool WriteLine(std::FILE* f, std::string_view line) {
  int fd = ::fileno(f);
  if (fd < 0) {
    return std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0;
  }
  if (std::fflush(f) != 0) return false;  // anything buffered goes first
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void Logger::emit(std::string_view level, json::Object& fields) {
  if (err_ == nullptr && file_ == nullptr) return;
  if (mask_) mask_(fields);
  fields.set("level", json::Value(level));
  fields.set(
      "time",
      json::Value(FormatTimeRFC3339(std::chrono::system_clock::to_time_t(clock_->WallNow()))));

  // The object keeps its members sorted, so writing them in order gives the
  // sorted document without copying the map.
  json::Encoder enc(json::Layout::Compact);
  enc.BeginObject();
  for (const auto& [key, value] : fields) {
    enc.Key(key);
    enc.WriteValue(value);
  }
  enc.EndObject();
  enc.Finish();
  std::string line = enc.Take();
  line.push_back('\n');

  std::lock_guard<std::mutex> lock(mu_);
  for (std::FILE* f : {err_, file_}) {
    if (f != nullptr && !WriteLine(f, line)) break;  // a failing sink stops the fan-out
  }
}

Result<NewResult> New(const std::string& path, bool debug, std::FILE* err, util::Clock* clock) {
  NewResult r;
  std::FILE* file = nullptr;
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
    file = ::fdopen(fd, "a");
    if (file == nullptr) {
      int e = errno;
      ::close(fd);
      return Fail("open " + path + ": " + std::strerror(e));
    }
    r.closer = [file] { std::fclose(file); };
  }
  std::FILE* e = debug ? err : nullptr;
  if (e != nullptr || file != nullptr) r.logger = std::make_unique<Logger>(e, file, clock);
  return r;
}

std::string FormatTimeRFC3339(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off % 3600) / 60);
  out += buf;
  return out;
}

}  // namespace quoll::log
