#pragma once
// The supervisor protocol of supervisor.sock: one request frame and one response
// frame per connection. A frame is a 4-byte little-endian body length followed by
// one compact JSON document of at most 16 MiB. The same codec serves the client
// (write_request/read_response) and the daemon (read_request/write_response).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::protocol {

using Json = json_text::Json;

/// The largest body either side reads or writes (inclusive).
inline constexpr uint32_t kMaxFrame = 16u * 1024u * 1024u;

/// The error vocabulary of the protocol, in declaration order.
enum class ErrorCode {
  malformed_frame,
  unknown_method,
  invalid_params,
  agent_not_found,
  agent_exists,
  invalid_status,
  busy,
  lock_timeout,
  spawn_failed,
  channel_unknown,
  schema_mismatch,
  internal,
  shutting_down,
};

/// The snake_case wire name of a code.
std::string_view code_name(ErrorCode c);

/// The code named by a wire name, or none.
std::optional<ErrorCode> code_from_name(std::string_view name);

/// An error answer: a code and a human message.
struct RpcError {
  ErrorCode code = ErrorCode::internal;
  std::string text;  ///< the "message" field of the answer
  std::string message() const { return text; }
};

/// One request: `{"id":…,"method":…,"params":…}` in exactly that key order.
struct Request {
  uint64_t id = 1;
  std::string method;
  Json params = Json::object();
};

/// One response: an id and exactly one of a result or an error, and a warning
/// line the client prints on stderr. The warning travels as a member after the
/// result or error, which readers that do not know it skip.
struct Response {
  uint64_t id = 0;
  std::optional<Json> result;  ///< present (possibly JSON null) on success
  std::optional<RpcError> error;
  std::optional<std::string> warning;  ///< "warning": what the daemon found wrong with a store it read

  /// A success answer.
  static Response ok(uint64_t id, Json result);
  /// An error answer built from an id, a code and a message.
  static Response err(uint64_t id, ErrorCode code, std::string message);
};

/// The codec's failure.
struct ProtocolError {
  enum class Kind { io, frame_too_large, json, connection_closed } kind;
  std::string detail;   ///< io: the system error's text; json: the decoder's text
  uint32_t length = 0;  ///< frame_too_large: the offending length
  /// "io: {}", "frame exceeds max size: {} > 16777216", "malformed json frame: {}",
  /// "connection closed before a full frame was read".
  std::string message() const;
};

/// Method namespaces.
enum class Namespace { agent, channel, none };

/// The namespace of a method: the text before the first "." must be exactly "agent" or "channel".
Namespace namespace_of(std::string_view method);

/// The text after the first "." of a method; none when there is no ".".
std::optional<std::string_view> verb_of(std::string_view method);

/// The compact JSON body of a request (keys id, method, params; UTF-8 unescaped).
std::string request_body(const Request& r);

/// The compact JSON body of a response (id first, then result or error, then a warning when there is one).
std::string response_body(const Response& r);

/// Decodes a request body ("id" and "method" required, "params" optional -> null).
Result<Request, ProtocolError> decode_request(std::string_view body);

/// Decodes a response body; refuses both or neither of result and error. A
/// warning that is not a string is passed over like an unknown member.
Result<Response, ProtocolError> decode_response(std::string_view body);

/// The framed request (header and body in one buffer, the body as request_body); refuses one over the limit.
Result<std::string, ProtocolError> framed_request(const Request& r);

/// The framed response (header and body in one buffer, the body as response_body); refuses one over the limit.
Result<std::string, ProtocolError> framed_response(const Response& r);

/// Prefixes a body with its 4-byte little-endian length; refuses a body over the limit.
Result<std::string, ProtocolError> frame(std::string_view body);

/// Reads the length of a 4-byte header; refuses one over the limit.
Result<uint32_t, ProtocolError> header_length(const unsigned char header[4]);

/// A deadline for blocking stream operations; none waits without bound.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

/// Why a bounded blocking operation stopped: the codec's error, or the deadline.
struct StreamError {
  bool timed_out = false;
  ProtocolError error{ProtocolError::Kind::io, {}, 0};

  StreamError() = default;
  StreamError(bool timed_out, ProtocolError error) : timed_out(timed_out), error(std::move(error)) {}
  /// A codec failure met while streaming (not a time-out).
  StreamError(ProtocolError error) : error(std::move(error)) {}
  /// The codec error's text ("io: timed out" for the deadline).
  std::string message() const { return error.message(); }
};

/// Writes one framed buffer (as `frame` or `framed_*` give it) in one send before the deadline.
Result<void, StreamError> write_framed(int fd, std::string_view framed, Deadline deadline = std::nullopt);

/// Writes one frame on a blocking socket descriptor (header and body in one send) before the deadline.
Result<void, StreamError> write_frame(int fd, std::string_view body, Deadline deadline = std::nullopt);

/// Reads one frame from a socket descriptor before the deadline. The body buffer grows
/// with the bytes that actually arrive, never by the declared length up front.
Result<std::string, StreamError> read_frame(int fd, Deadline deadline = std::nullopt);

/// Client side: writes a request frame.
Result<void, StreamError> write_request(int fd, const Request& r, Deadline deadline = std::nullopt);

/// Client side: reads and decodes a response frame.
Result<Response, StreamError> read_response(int fd, Deadline deadline = std::nullopt);

/// Daemon side over a descriptor (tests and simple servers): reads a request frame.
Result<Request, StreamError> read_request(int fd, Deadline deadline = std::nullopt);

/// Daemon side over a descriptor: writes a response frame.
Result<void, StreamError> write_response(int fd, const Response& r, Deadline deadline = std::nullopt);

}  // namespace jiv::protocol
