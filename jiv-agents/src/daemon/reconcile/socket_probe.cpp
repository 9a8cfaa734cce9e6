/*
 * Starts one non-blocking connect, waits on poll if it is still pending, and turns the outcome
 * into a verdict that stays Unknown until a result or an errno says otherwise.
 */
#include "daemon/reconcile/socket_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jiv::reconcile {

Connect classify_connect_errno(int err) {
  return (err == ECONNREFUSED || err == ENOENT) ? Connect::NoListener : Connect::Unknown;
}

Connect connect_unix(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const std::string& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long to address cannot be judged; leave it to its owner.
  if (text.size() >= sizeof addr.sun_path) return Connect::Unknown;
  // The length check leaves at least one byte of the zero-filled array untouched, so the path
  // stays null-terminated.
  std::memcpy(addr.sun_path, text.data(), text.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Connect::Unknown;
  Connect out = Connect::Unknown;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    out = Connect::Listening;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      // A poll result of 1 tells only that the attempt ended; SO_ERROR tells how, with 0 meaning
      // connected.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0)
        out = soerr == 0 ? Connect::Listening : classify_connect_errno(soerr);
    }
  } else {
    out = classify_connect_errno(errno);
  }
  ::close(fd);
  return out;
}

}  // namespace jiv::reconcile
