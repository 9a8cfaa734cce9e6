// One message-list fetch through the serve client (connect, request, Beast's
// parser undoing the chunked coding, UTF-8 check) beside the same exchange on a
// raw socket that only reads to the close, against one loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/testkit/bench_util.h"
#include "drivers/opencode/opencode_serve.h"

namespace {

std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t i = 0; i < body.size(); i += 512) {
    std::string piece = body.substr(i, 512);
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

int main() {
  using namespace jiv::bench;
  // A session of 200 messages, as a long-running agent's list looks.
  std::string body = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) body += ",";
    body += R"({"info":{"id":"msg_)" + std::to_string(i) + R"(","role":")" + (i % 2 ? "assistant" : "user") +
            R"("},"parts":[{"type":"text","text":"a reply of some length, as agents write them, line after line"}]})";
  }
  body += "]";
  const std::string reply = chunked(body);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0) return 1;
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::thread server([&] {
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  });
  server.detach();

  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto client = time_calls(
      [&] {
        auto r = jiv::opencode_serve::http_json(url, "GET", "/session/ses_1/message", std::nullopt, "token",
                                                std::chrono::seconds(10));
        if (!r || r->body.size() != body.size()) std::exit(1);
      },
      2000);
  const std::string request =
      "GET /session/ses_1/message HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  auto raw = time_calls(
      [&] {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
        if (::write(s, request.data(), request.size()) < 0) std::exit(1);
        char buf[16384];
        size_t total = 0;
        ssize_t n;
        while ((n = ::read(s, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
        ::close(s);
        if (total != reply.size()) std::exit(1);
      },
      2000);
  report("opencode serve message-list fetch through the client vs a raw socket read to the close", client, raw);
  return 0;
}
