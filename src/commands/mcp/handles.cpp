#include "commands/mcp/handles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "commands/mcp/consent.hpp"
#include "config/fs.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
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

// The key kept in dir, made once: written whole under a name of its own, then
// linked into place, so a server racing this one reads the same key or none.
// A file that is there but not fit to be the key is left alone: it is not ours
// to trust, and not ours to replace. Else: why no key is kept.
Result<std::string> KeptKey(const std::string& dir) {
  if (dir.empty()) return Fail("there is no configuration directory to keep its key in");
  if (auto made = config::fs::MkdirAll(dir, 0700); !made) {
    return Fail("cannot make " + dir + ": " + made.error().text());
  }
  const std::string path = dir + "/mcp-wait.key";
  const auto unfit = [&](const std::string& why) { return Fail(path + " " + why); };
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) return unfit("is a symbolic link");
    if (fd < 0 && errno != ENOENT) {
      return unfit(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (fd >= 0) {
      struct stat st {};
      std::string key(kKeyBytes, '\0');
      std::string why;
      if (::fstat(fd, &st) != 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
      } else if (!S_ISREG(st.st_mode)) {
        why = "is not a regular file";
      } else if (st.st_uid != ::geteuid()) {
        why = "belongs to another user";
      } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = std::string("is open to other users (mode ") + mode + ")";
      } else if (::read(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) {
        const auto size = static_cast<long long>(st.st_size);
        why = "holds " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + ", fewer than " +
              std::to_string(kKeyBytes);
      }
      ::close(fd);
      if (why.empty()) return key;
      return unfit(why);
    }
    const std::string temp = path + "." + std::to_string(::getpid()) + ".new";
    const int out =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return unfit(std::string("cannot be made: ") + std::strerror(errno));
    const std::string key = RandomKey();
    const bool written = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                         ::fsync(out) == 0;
    const int wrote = errno;
    ::close(out);
    if (!written) {
      ::unlink(temp.c_str());
      return unfit(std::string("cannot be written: ") + std::strerror(wrote));
    }
    const bool placed = ::link(temp.c_str(), path.c_str()) == 0;
    const int linked = errno;
    ::unlink(temp.c_str());
    if (placed) return key;
    if (linked != EEXIST) return unfit(std::string("cannot be made: ") + std::strerror(linked));
    // Another server placed its key first: read that one.
  }
  return unfit("keeps changing");
}

}  // namespace

WaitHandles::WaitHandles(std::string dir, std::function<void(std::string_view line)> notice)
    : dir_(std::move(dir)), notice_(std::move(notice)) {}

// Read or made at the first handle: a server that gives none leaves no file.
const std::string& WaitHandles::Key() {
  std::call_once(once_, [this] {
    auto kept = KeptKey(dir_);
    if (kept) {
      key_ = std::move(*kept);
      return;
    }
    key_ = RandomKey();
    dir_.clear();
    if (notice_) {
      notice_(util::EscapeForTerminal(
                  "notice: wait handles will not resolve after a restart: " + kept.error().text() +
                      "; this server seals them with a key of its own",
                  util::TerminalLayout::Cell) +
              "\n");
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

std::string WaitHandles::Fingerprint(std::string_view secret) {
  // Apart from any handle's seal: the text digested starts with a byte no
  // handle's body holds.
  return Base64Url(Raw(util::HmacSha256(Key(), std::string("\0key:", 5) + std::string(secret))));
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
