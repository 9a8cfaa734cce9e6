#include "base/testkit/spare_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace jiv::testing {

namespace {

// Binds `port` (0: the kernel's pick) on loopback and gives back the port bound, or 0.
uint16_t try_bind(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    bound = ntohs(a.sin_port);
  // Only bound, never listening or connected: closing it leaves nothing behind
  // that would keep the program from binding the port.
  ::close(fd);
  return bound;
}

}  // namespace

uint16_t spare_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  constexpr unsigned kFloor = 10000;  // well clear of the ports services are known by
  if (low > kFloor + 1000) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> below(kFloor, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt)
      if (const uint16_t port = try_bind(static_cast<uint16_t>(below(pick)))) return port;
  }
  return try_bind(0);
}

}  // namespace jiv::testing
