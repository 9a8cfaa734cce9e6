#include "drivers/claude/claude_attach.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::claude_attach {

using json_text::Json;

namespace {

IoError os_error(int err) { return IoError{std::error_code(err, std::generic_category()), std::strerror(err)}; }

std::optional<std::string> string_member(const Json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string AttachRequest::to_json_line() const {
  Json line = Json::object();
  line["proto"] = 1;
  line["op"] = "attach";
  line["short"] = short_id;
  if (auth) line["auth"] = *auth;
  line["cols"] = cols;
  line["rows"] = rows;
  Json caps = Json::object();
  caps["terminal"] = nullptr;
  caps["mux"] = nullptr;
  caps["ssh"] = false;
  line["caps"] = caps;
  return json_text::compact_dumps(line, false) + "\n";
}

Result<UnixControlTransport, IoError> UnixControlTransport::connect(const std::filesystem::path& socket,
                                                                    std::chrono::milliseconds read_timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof(addr.sun_path))
    return Err(IoError{std::make_error_code(std::errc::filename_too_long), "path must be shorter than SUN_LEN"});
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(os_error(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  int rd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (rd < 0) {
    int err = errno;
    ::close(fd);
    return Err(os_error(err));
  }
  return UnixControlTransport(fd, rd);
}

UnixControlTransport::UnixControlTransport(UnixControlTransport&& o) noexcept
    : write_fd_(o.write_fd_), read_fd_(o.read_fd_), buffer_(std::move(o.buffer_)) {
  o.write_fd_ = -1;
  o.read_fd_ = -1;
}

UnixControlTransport::~UnixControlTransport() {
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

Result<void, IoError> UnixControlTransport::send_line(std::string_view line) {
  // MSG_NOSIGNAL: a peer that has gone is an error value, never a SIGPIPE.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(write_fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>, IoError> UnixControlTransport::recv_line() {
  char chunk[8192];
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      if (!text::valid_utf8(line))
        return Err(IoError{std::make_error_code(std::errc::invalid_argument), "stream did not contain valid UTF-8"});
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    ssize_t n = ::read(read_fd_, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error(errno));
    }
    if (n == 0) {
      if (buffer_.empty()) return std::optional<std::string>{};
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!text::valid_utf8(line))
        return Err(IoError{std::make_error_code(std::errc::invalid_argument), "stream did not contain valid UTF-8"});
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<AttachOk, AttachError> perform_attach(ControlTransport& transport, const AttachRequest& request) {
  auto sent = transport.send_line(request.to_json_line());
  if (!sent) return Err(AttachError{AttachError::Kind::Transport, "send: " + sent.error().message(), std::nullopt});
  auto line = transport.recv_line();
  if (!line) return Err(AttachError{AttachError::Kind::Transport, "recv: " + line.error().message(), std::nullopt});
  if (!*line) return Err(AttachError{AttachError::Kind::Refused, "daemon closed before attach reply", "EOF"});
  return parse_attach_reply(**line);
}

Result<AttachOk, AttachError> parse_attach_reply(std::string_view line) {
  std::string error;
  auto reply = json_text::parse(text::trim(line, text::Blanks::Unicode), &error);
  if (!reply)
    return Err(AttachError{AttachError::Kind::Transport, error + ": " + text::debug_quoted(line), std::nullopt});
  if (reply->is_object()) {
    auto ok = reply->find("ok");
    if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
      AttachOk out;
      auto modes = reply->find("decModes");
      if (modes != reply->end() && modes->is_array())
        for (const auto& m : *modes)
          if (m.is_string()) out.dec_modes.push_back(m.get<std::string>());
      out.via = string_member(*reply, "via");
      out.tempo = string_member(*reply, "tempo");
      out.state = string_member(*reply, "state");
      return out;
    }
  }
  std::string message = "attach not accepted";
  if (reply->is_object()) {
    for (const char* key : {"error", "reason", "message"}) {
      auto it = reply->find(key);
      if (it == reply->end()) continue;
      if (it->is_string()) message = it->get<std::string>();
      break;
    }
  }
  return Err(AttachError{AttachError::Kind::Refused, message, string_member(*reply, "code")});
}

}  // namespace jiv::claude_attach
