#pragma once
// The attach handshake on a Claude worker's control socket: one JSON line asks
// to attach to the worker by its short id, one JSON line back accepts or refuses.
// After an accepted attach the same connection carries the terminal's input.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::claude_attach {

/// An I/O failure of a control transport.
struct IoError {
  std::error_code code;
  std::string text;
  std::string message() const { return text; }
};

/// What the system sends to attach.
struct AttachRequest {
  std::string short_id;             ///< the worker's short id
  std::optional<std::string> auth;  ///< the supervisor's control key; left out when absent
  std::uint32_t cols = 80;
  std::uint32_t rows = 24;
  /// One compact JSON object (proto, op, short, auth?, cols, rows, caps) and "\n".
  std::string to_json_line() const;
};

/// The accepted reply.
struct AttachOk {
  std::vector<std::string> dec_modes;  ///< the string elements of `decModes`
  std::optional<std::string> via;
  std::optional<std::string> tempo;
  std::optional<std::string> state;
};

/// A failed handshake: the line could not be carried, or the supervisor did not accept.
struct AttachError {
  enum class Kind { Transport, Refused } kind;
  std::string text;
  std::optional<std::string> code;  ///< the refusal's code, when it gave one
  std::string message() const { return text; }
};

/// A line transport to a worker's control endpoint.
class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  /// Writes all of `line` (the caller includes the line feed).
  virtual Result<void, IoError> send_line(std::string_view line) = 0;
  /// One line without its ending; nothing at the end of the stream.
  virtual Result<std::optional<std::string>, IoError> recv_line() = 0;
};

/// The transport over a control socket: writes on the connection, reads through
/// an 8192-byte buffer on a second handle with a read time-out (30 s by default).
class UnixControlTransport final : public ControlTransport {
 public:
  static Result<UnixControlTransport, IoError> connect(
      const std::filesystem::path& socket, std::chrono::milliseconds read_timeout = std::chrono::seconds(30));
  UnixControlTransport(UnixControlTransport&& o) noexcept;
  UnixControlTransport& operator=(UnixControlTransport&&) = delete;
  UnixControlTransport(const UnixControlTransport&) = delete;
  ~UnixControlTransport() override;
  Result<void, IoError> send_line(std::string_view line) override;
  Result<std::optional<std::string>, IoError> recv_line() override;
  /// The writing descriptor (the mail delivery types on it after an attach).
  int write_fd() const { return write_fd_; }

 private:
  UnixControlTransport(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {}
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::string buffer_;
};

/// Sends the request and judges the one reply line.
Result<AttachOk, AttachError> perform_attach(ControlTransport& transport, const AttachRequest& request);

/// Judges one reply line: `ok` true accepts; anything else refuses with the reply's words.
Result<AttachOk, AttachError> parse_attach_reply(std::string_view line);

}  // namespace jiv::claude_attach
