/*
 * Loops over getrandom, advancing past each partial read; after an error the buffer may be partly
 * filled.
 */
#include "os/entropy/entropy.h"

#include <sys/random.h>

#include <cerrno>

namespace jiv::entropy {

int fill(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a read that makes no progress would loop forever.
    if (r == 0) return EIO;
    got += static_cast<std::size_t>(r);
  }
  return 0;
}

}  // namespace jiv::entropy
