// Writing output: one place where a failed write becomes an error value, so the
// entry point can tell a reader that went away from a real failure.
#pragma once

#include <cstdio>
#include <string_view>

#include "util/error.hpp"

namespace quoll::util {

// The kind of a write failure whose reader closed the pipe (EPIPE): the output
// is lost, but there is nobody left to tell.
inline constexpr std::string_view kClosedPipe = "closed_pipe";

// "write output failed: <the system's text for errnum>", of kind kClosedPipe for
// EPIPE; errnum 0 is taken as EIO.
Error WriteFailure(int errnum);

// Writes all of text to f and flushes it. On failure the stream's error flag is
// cleared and the cause returned (WriteFailure).
[[nodiscard]] Status WriteAll(std::FILE* f, std::string_view text);

}  // namespace quoll::util
