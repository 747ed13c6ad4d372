// File-system steps behind Load and Save: whole-file reads, mkdir -p and the
// atomic replacement of a file. Errors read "<op> <path>: <system reason>".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quoll::config::fs {

// Lexical clean: repeated '/', '.' elements and resolvable '..' removed.
std::string CleanPath(std::string_view p);
// Everything before the last element ("." when there is no '/').
std::string DirName(std::string_view p);

// The whole file; anything but a regular file (after symbolic links), or a file
// above max_bytes, is an error. Never blocks on a FIFO or a device.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Creates dir and its missing ancestors with the given mode.
Status MkdirAll(const std::string& dir, mode_t mode);

// Follows symbolic links at path (not in its folders) to the file they end at,
// which need not exist.
Result<std::string> ResolveLinks(const std::string& path);

// An exclusive advisory lock on the file at path (created 0600 when missing),
// held until the returned descriptor is closed. Gives up after timeout.
Result<int> LockFile(const std::string& path, std::chrono::milliseconds timeout);

// Removes the temporary files WriteFileAtomic leaves behind for path when a
// process dies mid-write. Call only while holding the file's lock.
void RemoveStaleTemps(const std::string& path);

// Replaces path with data through a temporary file in the same folder: written
// whole, flushed, renamed over the target. A new file gets new_mode; an existing
// file keeps its mode bits and, where allowed, its owner and group. Anything at
// path that is not a regular file is left alone and the write refused.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace quoll::config::fs
