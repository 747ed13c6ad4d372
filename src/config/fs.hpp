// File-system steps behind Load and Save: whole-file reads, mkdir -p and the
// atomic replacement of a file. Errors read "<op> <path>: <system reason>".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::config::fs {

// Lexical clean: repeated '/', '.' elements and resolvable '..' removed.
std::string CleanPath(std::string_view p);
// Everything before the last element ("." when there is no '/').
std::string DirName(std::string_view p);

// The whole file; anything but a regular file (after symbolic links), or a file
// above max_bytes, is an error. Never blocks on a FIFO or a device.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Creates dir and its missing ancestors with the given mode.
[[nodiscard]] Status MkdirAll(const std::string& dir, mode_t mode);

// Follows symbolic links at path (not in its folders) to the file they end at,
// which need not exist.
[[nodiscard]] Result<std::string> ResolveLinks(const std::string& path);

// An exclusive advisory lock on the file at path (created 0600 when missing),
// held until the returned descriptor is closed. Gives up after timeout, as
// the clock counts it.
[[nodiscard]] Result<int> LockFile(const std::string& path, std::chrono::milliseconds timeout,
                                   util::Clock& clock);

// Removes the temporary files WriteFileAtomic leaves behind for path when a
// process dies mid-write. Call only while holding the file's lock.
void RemoveStaleTemps(const std::string& path);

// Replaces path with data through a temporary file in the same folder: written
// whole, flushed, renamed over the target. A new file gets new_mode; an existing
// file keeps its mode bits and, where allowed, its owner and group. Anything at
// path that is not a regular file is left alone and the write refused.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     mode_t new_mode);

// A held lock; released when destroyed.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// The steps of Manager's load and save, so tests can run them on a file system
// in memory or one that fails. Errors read as those of the functions above.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True only when nothing is at path (other stat failures count as present:
  // the read then reports them).
  virtual bool Missing(const std::string& path) const = 0;
  [[nodiscard]] virtual Result<std::string> ResolveLinks(const std::string& path) const = 0;
  [[nodiscard]] virtual Result<std::string> ReadFile(const std::string& path,
                                                     size_t max_bytes) const = 0;
  [[nodiscard]] virtual Status MkdirAll(const std::string& dir, mode_t mode) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<FileLock>> Lock(const std::string& path,
                                                               std::chrono::milliseconds timeout,
                                                               util::Clock& clock) = 0;
  virtual void RemoveStaleTemps(const std::string& path) = 0;
  [[nodiscard]] virtual Status WriteFileAtomic(const std::string& path, std::string_view data,
                                               mode_t new_mode) = 0;
};

// The functions above, on the real disk.
FileSystem& Posix();

}  // namespace quoll::config::fs
