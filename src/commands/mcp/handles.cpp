#include "commands/mcp/handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "commands/mcp/consent.hpp"
#include "config/fs.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

constexpr size_t kKeyBytes = 32;
// Cancelled handles kept: a wait older than all of them is long over.
constexpr size_t kCancelledKept = 4096;

std::string Raw(const util::Digest256& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string RandomKey() {
  std::string key(kKeyBytes, '\0');
  // Without the system's random source no handle could be trusted.
  if (!util::SystemRandom(reinterpret_cast<unsigned char*>(key.data()), key.size())) std::abort();
  return key;
}

// The key in path, made once: written whole under a name of its own, then
// linked into place, so a server racing this one reads the same key or none.
std::optional<std::string> KeptKey(const std::string& dir) {
  if (dir.empty() || !config::fs::MkdirAll(dir, 0700)) return std::nullopt;
  const std::string path = dir + "/mcp-wait.key";
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      std::string key(kKeyBytes, '\0');
      const bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                        (st.st_mode & 077) == 0 &&
                        ::read(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
      ::close(fd);
      if (good) return key;
      return std::nullopt;  // not ours to trust, and not ours to replace
    }
    const std::string temp = path + "." + std::to_string(::getpid()) + ".new";
    const int out =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::nullopt;
    const std::string key = RandomKey();
    const bool written = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                         ::fsync(out) == 0;
    ::close(out);
    const bool placed = written && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    if (placed) return key;
    // Another server placed its key first: read that one.
  }
  return std::nullopt;
}

}  // namespace

WaitHandles::WaitHandles(std::string dir) : dir_(std::move(dir)) {}

// Read or made at the first handle: a server that gives none leaves no file.
const std::string& WaitHandles::Key() {
  std::call_once(once_, [this] {
    auto kept = KeptKey(dir_);
    if (kept) {
      key_ = std::move(*kept);
    } else {
      key_ = RandomKey();
      dir_.clear();
    }
  });
  return key_;
}

std::string WaitHandles::Seal(std::string_view body) {
  return std::string(body) + "." + Base64Url(Raw(util::HmacSha256(Key(), body)));
}

std::optional<std::string> WaitHandles::Open(std::string_view sealed) {
  const size_t dot = sealed.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view body = sealed.substr(0, dot);
  const std::string mac = Base64Url(Raw(util::HmacSha256(Key(), body)));
  if (!util::EqualInConstantTime(mac, sealed.substr(dot + 1))) return std::nullopt;
  return std::string(body);
}

void WaitHandles::Cancel(std::string_view handle) {
  if (Key(); dir_.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string path = dir_ + "/mcp-wait.cancelled";
  auto held = config::fs::LockFile(path + ".lock", std::chrono::seconds(2), util::RealClock());
  if (!held) return;
  std::string kept = config::fs::ReadFile(path, 1 << 20).value_or("");
  std::vector<std::string> lines = util::Split(kept, '\n');
  std::erase_if(lines, [](const std::string& l) { return l.empty(); });
  lines.push_back(util::Hex(util::Sha256Of(handle)));
  if (lines.size() > kCancelledKept) lines.erase(lines.begin(), lines.end() - kCancelledKept);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  (void)config::fs::WriteFileAtomic(path, text, 0600);
  ::close(*held);
}

bool WaitHandles::Cancelled(std::string_view handle) {
  if (Key(); dir_.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto kept = config::fs::ReadFile(dir_ + "/mcp-wait.cancelled", 1 << 20);
  if (!kept) return false;
  const std::string digest = util::Hex(util::Sha256Of(handle));
  for (const std::string& l : util::Split(*kept, '\n')) {
    if (l == digest) return true;
  }
  return false;
}

}  // namespace quoll::commands::mcp
