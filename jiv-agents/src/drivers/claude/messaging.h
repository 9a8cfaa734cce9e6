#pragma once
// Talking to a running Claude session through Unix sockets: a connect with a
// time-out, a liveness probe, and one peer message written into a session's
// messaging socket as a single JSON line; with the text forms built for it.

#include <chrono>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "drivers/claude/ask_outcome.h"

namespace jiv::claude_ask {

/// Why a socket could not be connected.
struct SocketError {
  enum class Kind { InvalidInput, TimedOut, Os } kind = Kind::Os;
  int os_error = 0;
  std::string text;  ///< "socket path too long", "connect timed out", or the system's description
  std::string message() const { return text; }
};

/// A connected stream socket, closed when dropped.
class UnixStream {
 public:
  explicit UnixStream(int fd) : fd_(fd) {}
  UnixStream(UnixStream&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UnixStream& operator=(UnixStream&&) = delete;
  UnixStream(const UnixStream&) = delete;
  ~UnixStream();
  /// The descriptor.
  int fd() const { return fd_; }

 private:
  int fd_;
};

/// Connects to the Unix stream socket at `path`, giving up after `timeout`.
Result<UnixStream, SocketError> connect_unix_timeout(std::string_view path, std::chrono::nanoseconds timeout);

/// True when a connection to `path` succeeds within 250 ms (closed at once).
bool liveness_probe(std::string_view path);

/// The container that frames a peer's message, or the refusal text.
Result<std::string, std::string> build_cross_session_container(std::string_view body, std::string_view from_name);

/// The user-message envelope line (compact, pure ASCII, ending in "\n"), or the refusal text.
Result<std::string, std::string> build_envelope(std::string_view body, std::string_view from_name);

/// Writes the envelope of `body` into the session's messaging socket; nothing is read back.
Result<void, AskError> send_to_session(std::string_view socket_path, std::string_view body, std::string_view from_name);

/// The five HTML-special characters as entities, everything else unchanged.
std::string html_escape_quote(std::string_view text);

/// A JSON string literal with every character outside printable ASCII escaped.
std::string json_string_ascii(std::string_view text);

}  // namespace jiv::claude_ask
