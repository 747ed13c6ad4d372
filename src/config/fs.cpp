/*
 * Reads, locks and replaces one file through POSIX calls, and wraps these free functions in the
 * FileSystem that Posix() hands out. New content goes to a temporary file in the target's folder
 * and takes the target's name by rename, so a reader sees the old bytes or the new ones, not a
 * mix. The writer and RemoveStaleTemps both build that temporary name from TempPrefix and must
 * stay in step. A rename replaces a symbolic link itself, so a path that may be a link has to pass
 * through ResolveLinks before WriteFileAtomic.
 */
#include "config/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quoll::config::fs {
namespace {

// The error number comes in as an argument, so it is read before the string building here can
// change errno.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Closes a descriptor and removes a leftover temporary file unless released.
struct TempFile {
  // A negative fd or an empty path switches off its half of the cleanup; success paths release
  // ownership by resetting the field.
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// "<dir>/.<name>.tmp-": the temporary files of path start with this.
std::string TempPrefix(const std::string& path) {
  // "/a/config.yaml" gives "/a/.config.yaml.tmp-". The folder must be the target's own, because
  // rename cannot cross file systems.
  size_t slash = path.rfind('/');
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return DirName(path) + "/." + name + ".tmp-";
}

}  // namespace

// Works on the text alone: "/a/./b//../c" collects a and b, drops b at "..", and ends as "/a/c".
// The disk is not consulted, so where b is a symbolic link the kernel may read the original path
// differently.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only a named element can be cancelled: "../../x" keeps both dots. Above the root there is
      // nothing to climb to, so "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');  // not `= "."`: a GCC 12 -Wrestrict false positive
  return out;
}

// A lone leading slash is kept, so the parent of "/x" is "/" and not an empty string. A trailing
// slash counts as a separator: "a/b/" gives "a/b".
std::string DirName(std::string_view p) {
  size_t pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(p.substr(0, pos));
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // Non-blocking so that a FIFO in the file's place cannot stall the program.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", path, errno));
  TempFile guard{fd, ""};
  struct stat st;
  // The checks use the open descriptor, not the path, so the file that is tested is the one that
  // is read even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + path + ": not a regular file"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string data;
  // The reported size is only a hint for the allocation. The file may grow while it is read, so
  // the limit is enforced in the loop.
  if (static_cast<size_t>(st.st_size) <= max_bytes) {
    data.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    // Tested before appending, so data never exceeds max_bytes. With a limit of 100000, reads of
    // 65536 and 34464 bytes pass, and one byte more fails.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      return Fail(
          Error("read " + path + ": file is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Recurses up to the nearest existing ancestor, then creates folders on the way back down.
// Existing folders keep their mode; new ones get mode less the umask.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  // Create the parent first, ignoring trailing slashes.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  // Searching from end - 1 skips the trailing slashes: for "/a/b/" it finds the slash at index 2
  // and the parent is "/a". A slash at index 0 means the parent is the root, which needs no
  // creating.
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = dir.substr(0, slash);
    QUOLL_TRY(MkdirAll(parent, mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have created it meanwhile.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, err));
  }
  return {};
}

Result<std::string> ResolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    // A failed lstat ends the walk too, so a dangling link yields the path it points to and a
    // later write creates the file there.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // The extra byte reveals truncation: readlink adds no terminator and silently cuts at the
    // buffer size, so only a result shorter than the buffer is known to be whole.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n;
    for (;;) {
      n = ::readlink(p.c_str(), buf.data(), buf.size());
      if (n < 0) return Fail(SysError("readlink", p, errno));
      if (static_cast<size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.starts_with('/')) {
      p = std::move(target);
    } else {
      // A relative target counts from the link's folder: "/a/cfg" pointing to "../b/c" becomes
      // "/a/../b/c". It is left uncleaned so that the kernel resolves ".." through the real
      // folders.
      p = DirName(p);
      p += '/';
      p += target;
    }
  }
  return Fail(SysError("open", path, ELOOP));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) {
  struct stat old;
  bool exists = ::stat(path.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return Fail(SysError("open", path, EISDIR));
  // A FIFO, device or socket in the file's place is not ours to replace.
  if (exists && !S_ISREG(old.st_mode)) return Fail(Error("write " + path + ": not a regular file"));

  const std::string dir = DirName(path);
  TempFile tmp;
  std::string tmpl = TempPrefix(path) + "XXXXXX";
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0) return Fail(SysError("create temporary file in", dir, errno));
  // Set only once the file exists; from here every early return unlinks it.
  tmp.path = tmpl;

  if (exists) {
    // Ownership first: a chown may clear set-id bits that the chmod restores.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // EPERM: keep our own. (Fortify marks fchown warn_unused_result, which a
      // cast to void does not silence.)
      [[maybe_unused]] int ignored = ::fchown(tmp.fd, old.st_uid, old.st_gid);
    }
    // The mask drops the file type bits: 0100600 becomes 0600. The mode is set before any data is
    // written, and fchmod ignores the umask, so a new file gets exactly new_mode.
    if (::fchmod(tmp.fd, old.st_mode & 07777) != 0) return Fail(SysError("chmod", tmpl, errno));
  } else if (::fchmod(tmp.fd, new_mode) != 0) {
    return Fail(SysError("chmod", tmpl, errno));
  }

  while (!data.empty()) {
    ssize_t n = ::write(tmp.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", tmpl, errno));
    }
    // A write may take only part of the data; the rest goes out on the next pass.
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Must precede the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(tmp.fd) != 0) return Fail(SysError("sync", tmpl, errno));
  ::close(tmp.fd);  // after fsync a close failure loses nothing
  // Keeps the destructor from closing the number again, which another thread may have been given
  // by then.
  tmp.fd = -1;

  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    return Fail(Error("rename " + tmpl + " " + path + ": " + std::strerror(err)));
  }
  // The temporary name is gone after the rename, so there is nothing left to unlink.
  tmp.path.clear();

  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new content is already in place, so a folder that cannot be opened or synced
  // does not fail the write.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace quoll::config::fs

namespace quoll::config::fs {

// Polls instead of blocking in flock, so the wait can be bounded and timed by the given clock. On
// success the caller owns the descriptor, and closing it releases the lock.
Result<int> LockFile(const std::string& path, std::chrono::milliseconds timeout,
                     util::Clock& clock) {
  // Non-blocking open and no symlink: the lock file is ours and plain, whatever
  // someone put in its place.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(SysError("open lock", path, errno));
  TempFile guard{fd, ""};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat lock", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error("open lock " + path + ": not a regular file"));
  const auto deadline = clock.Now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Fail(SysError("lock", path, errno));
    // Checked after an attempt, so even a zero timeout tries once.
    if (clock.Now() >= deadline) {
      return Fail(Error("lock " + path + ": still held by another process after " +
                        std::to_string(timeout.count() / 1000) + "s"));
    }
    clock.Sleep(std::chrono::milliseconds(20));
  }
  // Hands the descriptor to the caller; otherwise the guard would close it on return and drop the
  // lock.
  guard.fd = -1;
  return fd;
}

void RemoveStaleTemps(const std::string& path) {
  const std::string prefix = TempPrefix(path);
  const std::string dir = DirName(path);
  // TempPrefix starts with this same dir and a slash; cutting both leaves the bare name that
  // readdir reports.
  const std::string namePrefix = prefix.substr(dir.size() + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The six characters are those mkostemp puts in place of XXXXXX. The length test spares other
    // files: ".config.yaml.tmp-old" stays.
    if (name.starts_with(namePrefix) && name.size() == namePrefix.size() + 6) {
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace quoll::config::fs

namespace quoll::config::fs {
namespace {

struct PosixLock final : FileLock {
  int fd;
  explicit PosixLock(int f) : fd(f) {}
  ~PosixLock() override { ::close(fd); }
};

// Holds no state and forwards to the free functions. The fs:: qualifier matters: without it a
// method would call itself, since the member hides the free function of the same name.
class PosixFileSystem final : public FileSystem {
 public:
  bool Missing(const std::string& path) const override {
    struct stat st;
    // stat follows links, so a dangling link counts as missing.
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  }
  Result<std::string> ResolveLinks(const std::string& path) const override {
    return fs::ResolveLinks(path);
  }
  Result<std::string> ReadFile(const std::string& path, size_t max_bytes) const override {
    return fs::ReadFile(path, max_bytes);
  }
  Status MkdirAll(const std::string& dir, mode_t mode) override { return fs::MkdirAll(dir, mode); }
  Result<std::unique_ptr<FileLock>> Lock(const std::string& path, std::chrono::milliseconds timeout,
                                         util::Clock& clock) override {
    int fd = QUOLL_TRY(LockFile(path, timeout, clock));
    return std::make_unique<PosixLock>(fd);
  }
  void RemoveStaleTemps(const std::string& path) override { fs::RemoveStaleTemps(path); }
  Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode) override {
    return fs::WriteFileAtomic(path, data, new_mode);
  }
};

}  // namespace

// Built on first use and kept until the program exits, so a Manager may hold its address by
// default.
FileSystem& Posix() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace quoll::config::fs
