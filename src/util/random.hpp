// Bytes from the system's random source.
#pragma once

#include <cstddef>

namespace quoll::util {

// Fills buf from getrandom(2), else /dev/urandom. False when neither gave all
// of it: the caller decides what a weaker source is good enough for.
bool SystemRandom(unsigned char* buf, size_t len);

}  // namespace quoll::util
