#include "drivers/claude/messaging.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "mail/header/mail_header.h"

namespace jiv::claude_ask {

namespace {

constexpr std::string_view kContainerRefusal =
    "cross-session message contains a </cross-session-message> or <jiv_mail> tag, or a delivered-mail header "
    "line. The container frames peer turns; a message cannot contain either.";

SocketError os_err(int e) { return {SocketError::Kind::Os, e, fmt::format("{} (os error {})", std::strerror(e), e)}; }

// The socket address holds 104 bytes with its terminating zero on the platforms
// `claude` runs on; a longer path is refused everywhere alike.
constexpr std::size_t kSunPathMax = 104;

}  // namespace

UnixStream::~UnixStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UnixStream, SocketError> connect_unix_timeout(std::string_view path, std::chrono::nanoseconds timeout) {
  if (path.find('\0') != std::string_view::npos)
    return Err(SocketError{SocketError::Kind::InvalidInput, EINVAL, "socket path contains NUL"});
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(os_err(errno));
  UnixStream guard(fd);
  if (path.size() >= kSunPathMax)
    return Err(SocketError{SocketError::Kind::InvalidInput, ENAMETOOLONG, "socket path too long"});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Err(os_err(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Err(os_err(errno));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    pollfd p{fd, POLLOUT, 0};
    int pr;
    do {
      pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 0x7fffffff)));
    } while (pr < 0 && errno == EINTR);
    if (pr < 0) return Err(os_err(errno));
    if (pr == 0) return Err(SocketError{SocketError::Kind::TimedOut, ETIMEDOUT, "connect timed out"});
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return Err(os_err(errno));
    if (soerr != 0) return Err(os_err(soerr));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return Err(os_err(errno));
  return guard;
}

bool liveness_probe(std::string_view path) {
  return connect_unix_timeout(path, std::chrono::milliseconds(250)).has_value();
}

Result<std::string, std::string> build_cross_session_container(std::string_view body, std::string_view from_name) {
  const auto refuse = [] { return Err(std::string(kContainerRefusal)); };
  if (mail_header::text_holds_legacy_tag(body)) return refuse();
  std::string lower(body);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("</cross-session-message>") != std::string::npos) return refuse();
  // A forged header on any line would read as delivered mail inside the peer turn.
  std::string_view rest = body;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (mail_header::is_header_line(line)) return refuse();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string out = "<cross-session-message from-name=\"" + html_escape_quote(from_name) + "\">\n";
  out += body;
  out += "\n</cross-session-message>";
  return out;
}

Result<std::string, std::string> build_envelope(std::string_view body, std::string_view from_name) {
  JIV_ASSIGN_OR_RETURN(std::string container, build_cross_session_container(body, from_name));
  return R"({"type":"user","message":{"role":"user","content":)" + json_string_ascii(container) +
         R"(},"priority":"next"})" + "\n";
}

Result<void, AskError> send_to_session(std::string_view socket_path, std::string_view body,
                                       std::string_view from_name) {
  auto line = build_envelope(body, from_name);
  if (!line) return Err(AskError{AskError::Refused{line.error()}});
  auto sock = connect_unix_timeout(socket_path, std::chrono::seconds(5));
  if (!sock) return Err(AskError{AskError::Socket{sock.error().text}});
  timeval tv{5, 0};
  (void)::setsockopt(sock->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)::setsockopt(sock->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int write_err = 0;
  std::string_view left = *line;
  while (!left.empty()) {
    ssize_t w = ::send(sock->fd(), left.data(), left.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      write_err = errno;
      break;
    }
    left.remove_prefix(static_cast<std::size_t>(w));
  }
  int shut_err = ::shutdown(sock->fd(), SHUT_RDWR) == 0 ? 0 : errno;
  if (write_err) return Err(AskError{AskError::Socket{os_err(write_err).text}});
  if (shut_err) return Err(AskError{AskError::Socket{"close after send failed: " + os_err(shut_err).text}});
  return {};
}

std::string html_escape_quote(std::string_view s) { return text::html_escape(s); }

std::string json_string_ascii(std::string_view s) {
  std::string out = "\"";
  auto u = [&](unsigned v) { out += fmt::format("\\u{:04x}", v); };
  for (std::size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    i += cp.len ? cp.len : 1;
    // An invalid byte stands for U+FFFD, as a lossy decode reads it.
    char32_t c = cp.valid ? cp.cp : U'\uFFFD';
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c <= 0x7e) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      u(static_cast<unsigned>(c));
    } else {
      unsigned v = static_cast<unsigned>(c) - 0x10000;
      u(0xD800 + (v >> 10));
      u(0xDC00 + (v & 0x3ff));
    }
  }
  out += '"';
  return out;
}

}  // namespace jiv::claude_ask
