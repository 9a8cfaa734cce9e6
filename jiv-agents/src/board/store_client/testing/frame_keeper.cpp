/*
 * Plays the keeper's side of the socket for tests. The constructor binds the graph's socket and
 * starts a thread that serves one connection per answer: it reads a five-byte header and the body,
 * stores the body, then lets the answer write to the connection. `requests_` has no lock, so it is
 * read only after `finish_all` has joined the thread.
 */
#include "board/store_client/testing/frame_keeper.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "board/store_client/store_client.h"

namespace jiv::store_client::testing {

namespace fs = std::filesystem;

std::string frame(std::uint8_t tag, std::uint32_t len, std::string_view body) {
  std::string out(1, static_cast<char>(tag));
  // The length goes out lowest byte first: 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  out += body;
  return out;
}

int listening_socket(const fs::path& path, bool listen_too) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen_too && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `MSG_NOSIGNAL` keeps a closed peer from ending the test process with SIGPIPE.
void send_text(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::function<void(int)> reply(std::string body) {
  return [body](int fd) { send_text(fd, frame(4, static_cast<std::uint32_t>(body.size()), body)); };
}

FrameKeeper::FrameKeeper(const fs::path& graph, std::function<void(int)> answer)
    : FrameKeeper(graph, std::vector<std::function<void(int)>>{std::move(answer)}) {}

FrameKeeper::FrameKeeper(const fs::path& graph, std::vector<std::function<void(int)>> answers)
    : sock_(store_socket_for(graph)), listen_fd_(listening_socket(sock_)) {
  thread_ = std::thread([this, answers = std::move(answers)] {
    // Each answer waits for its own connection, so a test that connects fewer times than it gave
    // answers blocks in `finish`.
    for (const auto& answer : answers) {
      int c = listen_fd_ < 0 ? -1 : ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      char header[5];
      if (::recv(c, header, 5, MSG_WAITALL) == 5) {
        std::uint32_t len = 0;
        // Goes from the last header byte down to the first, undoing the order `frame` writes.
        for (int i = 4; i >= 1; --i) len = (len << 8) | static_cast<unsigned char>(header[i]);
        std::string body(len, '\0');
        ::recv(c, body.data(), len, MSG_WAITALL);
        requests_.push_back(std::move(body));
        answer(c);
      }
      ::close(c);
    }
  });
}

FrameKeeper::~FrameKeeper() {
  // The join comes first, since the thread still uses the listening descriptor.
  finish();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::error_code ec;
  fs::remove(sock_, ec);
}

const std::vector<std::string>& FrameKeeper::finish_all() {
  if (thread_.joinable()) thread_.join();
  return requests_;
}

const std::string& FrameKeeper::finish() {
  static const std::string none;
  const auto& all = finish_all();
  return all.empty() ? none : all.front();
}

}  // namespace jiv::store_client::testing
