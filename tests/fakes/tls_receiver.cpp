/*
 * Runs a small HTTPS server on one background thread. The constructor makes and loads a
 * certificate, binds a loopback port and starts the thread last; a failed step sets error and
 * leaves fd_ at -1, which ok() reports. For a connection that completes the handshake, the thread
 * reads and parses the request, records it, runs the hook and sends the configured answer. The
 * hook, answer and recorded requests are shared with callers under mu_.
 */
#include "fakes/tls_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cstdlib>

namespace jiv::fakes {

namespace fs = std::filesystem;

namespace {

// The key is written without a passphrase so that it loads unattended. The subject alternative
// name carries the IP address because clients match an address in the URL against it.
bool make_certificate(const fs::path& cert, const fs::path& key, std::string& error) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key.string() + "' -out '" +
                          cert.string() +
                          "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  if (rc != 0 || !fs::exists(cert) || !fs::exists(key)) {
    error = "openssl req failed";
    return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TlsReceiver::TlsReceiver(const fs::path& dir, int status, Mode mode)
    : cert_(dir / "cert.pem"), key_(dir / "key.pem"), status_(status), mode_(mode) {
  // A client that hangs up before the answer must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  fs::create_directories(dir);
  if (!make_certificate(cert_, key_, error)) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The certificate goes in before the key, so OpenSSL can reject a key that does not match it.
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "the certificate does not load";
    if (ctx) SSL_CTX_free(ctx);
    return;
  }
  // Stored before the socket is made, so the destructor frees it even if the steps below fail.
  ctx_ = ctx;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at 0, so the system picks a free one and getsockname reads it back into the
  // same address.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = "no loopback socket";
    if (fd >= 0) ::close(fd);
    return;
  }
  port_ = ntohs(a.sin_port);
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

TlsReceiver::~TlsReceiver() {
  // The thread sees the flag within about 50 ms when idle; it must be joined before the socket and
  // the TLS context it uses are released.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string TlsReceiver::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TlsReceiver::on_request(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mu_);
  hook_ = std::move(hook);
}

void TlsReceiver::answer_with(int status, std::string body) {
  std::lock_guard<std::mutex> l(mu_);
  status_ = status;
  body_ = std::move(body);
}

std::vector<ReceivedRequest> TlsReceiver::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void TlsReceiver::serve() {
  std::vector<int> held;  // connections never answered, closed at the end
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The connection is accepted but no handshake starts, and keeping it open leaves the client
    // waiting instead of seeing a close.
    if (mode_ == Mode::never_answer) {
      held.push_back(c);
      continue;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string data;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      std::size_t want = 0;
      for (;;) {
        if (head_end == std::string::npos) {
          head_end = data.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            std::string h = lower(data.substr(0, head_end));
            auto cl = h.find("\r\ncontent-length:");
            // The 17 skips the line break, the name and the colon; strtoul passes over blanks.
            // Without this header the request ends at its blank line.
            want = cl == std::string::npos ? 0 : std::strtoul(h.c_str() + cl + 17, nullptr, 10);
          }
        }
        // With the head ending at 50 and a length of 10, reading stops once 64 bytes are in, the 4
        // being the blank line's separator.
        if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      ReceivedRequest r;
      // If the client stopped before the head was complete, the request is still recorded, with
      // empty fields.
      if (head_end != std::string::npos) {
        std::string head = data.substr(0, head_end);
        std::size_t eol = head.find("\r\n");
        std::string first = head.substr(0, eol);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        // "POST /hook HTTP/1.1" has its blanks at 4 and 10, which leaves the five characters
        // "/hook".
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = eol == std::string::npos ? head.size() : eol + 2;
        while (at < head.size()) {
          std::size_t end = head.find("\r\n", at);
          std::string line = head.substr(at, end == std::string::npos ? std::string::npos : end - at);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            // A repeated header keeps its last value.
            r.headers[lower(line.substr(0, colon))] = v;
          }
          if (end == std::string::npos) break;
          at = end + 2;
        }
        r.body = data.substr(head_end + 4, want);
      }
      std::function<void()> hook;
      int status = 0;
      std::string body;
      {
        // Everything is copied under one lock and the hook runs after its release, so the hook may
        // call requests(), which already holds this request. An answer_with() made from the hook
        // takes effect from the next request, as status and body are already taken.
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
        hook = hook_;
        status = status_;
        body = body_;
      }
      if (hook) hook();
      const std::string answer = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
  for (int c : held) ::close(c);
}

}  // namespace jiv::fakes
