// File-system steps behind Load and Save: whole-file reads, mkdir -p and the
// atomic replacement of a file. Errors read "<op> <path>: <system reason>".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quoll::config::fs {

// Lexical clean: repeated '/', '.' elements and resolvable '..' removed.
std::string CleanPath(std::string_view p);
// Everything before the last element ("." when there is no '/').
std::string DirName(std::string_view p);

// The whole file; a directory or a file above max_bytes is an error.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Creates dir and its missing ancestors with the given mode.
Status MkdirAll(const std::string& dir, mode_t mode);

// Follows symbolic links at path (not in its folders) to the file they end at,
// which need not exist.
Result<std::string> ResolveLinks(const std::string& path);

// Replaces path with data through a temporary file in the same folder: written
// whole, flushed, renamed over the target. A new file gets new_mode; an existing
// file keeps its mode bits and, where allowed, its owner and group.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t new_mode);

}  // namespace quoll::config::fs
