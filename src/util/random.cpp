/*
 * Fills a buffer from getrandom, and reads whatever is still lacking from /dev/urandom.
 */
#include "util/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quoll::util {

bool SystemRandom(unsigned char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == len) return true;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Continues at got, so bytes already delivered stay; an error or end of file leaves got short
  // and returns false.
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == len;
}

}  // namespace quoll::util
