/*
 * Serves files below a root directory over plain HTTP from one background thread. The constructor
 * opens the listener and starts the thread, which takes connections one after another: it reads
 * the request head, records the path, answers and closes. The recorded paths are shared with the
 * caller's thread under mu_. Destruction shuts the listener down, so that a blocked accept returns
 * and the thread can be joined.
 */
#include "fakes/static_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "fakes/loopback_listener.h"

namespace jiv::fakes {

namespace {

void send_all(int c, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    const ssize_t n = ::send(c, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

StaticFileServer::StaticFileServer(std::filesystem::path root) : root_(std::move(root)) {
  fd_ = listen_on_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

StaticFileServer::~StaticFileServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  if (thread_.joinable()) thread_.join();
}

std::string StaticFileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> StaticFileServer::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void StaticFileServer::serve() {
  for (;;) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Ten seconds bound a single blocking read or send; connections are served in turn, so a
    // silent client also delays those behind it.
    timeval bound{10, 0};
    (void)::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    (void)::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < 65536) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /a/b HTTP/1.1" the blanks are at 3 and 8, which gives the four characters "/a/b";
    // without two blanks nothing is recorded or answered.
    const std::size_t sp1 = got.find(' '), sp2 = sp1 == std::string::npos ? sp1 : got.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      std::string path = got.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard g(mu_);
        requests_.push_back(path);
      }
      // The query is cut after the path was recorded, so requests() still shows it.
      if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
      std::string body;
      bool found = false;
      if (path.find("..") == std::string::npos) {
        // The leading slash must go: joining root_ with an absolute path would discard root_.
        std::ifstream in(root_ / path.substr(1), std::ios::binary);
        if (in && std::filesystem::is_regular_file(root_ / path.substr(1))) {
          body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          found = true;
        }
      }
      send_all(c, found ? reply(200, body) : reply(404, "not found\n"));
    }
    ::close(c);
  }
}

}  // namespace jiv::fakes
