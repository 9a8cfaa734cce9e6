/*
 * Turns requests and responses into length-prefixed JSON frames and back, and moves those frames
 * over a socket within an optional deadline. On the way out the body is written behind four
 * reserved bytes, its size is checked, the header is filled in and the whole is sent by write_all.
 * On the way in read_frame takes the header, checks the length before reading the body, and the
 * decoders parse it through parse_frame_doc and then check each field they need. Encoding and
 * decoding fail with ProtocolError, socket calls with StreamError, which also tells a timeout
 * apart. A send or receive that fails midway leaves the socket inside a frame, so the next read or
 * write there would be out of step.
 */
#include "protocol/wire/protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "protocol/wire/frame_doc.h"

namespace jiv::protocol {

namespace {

// The position of a name is the numeric value of its ErrorCode: code_name indexes with the enum
// and code_from_name casts the index back, so "busy" at index 6 must be the enum's value 6. A new
// code has to go to the same place in both lists, and code_name does no range check.
constexpr std::array<std::string_view, 13> kCodeNames = {
    "malformed_frame", "unknown_method", "invalid_params",  "agent_not_found", "agent_exists", "invalid_status", "busy",
    "lock_timeout",    "spawn_failed",   "channel_unknown", "schema_mismatch", "internal",     "shutting_down",
};

ProtocolError json_error(std::string detail) { return {ProtocolError::Kind::json, std::move(detail), 0}; }

// How the decoder names a JSON value that has the wrong type.
std::string describe(const Json& v) {
  // Arrays and objects are named by kind alone, so their contents never reach the message, while
  // scalars other than null are shown with their value.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + json_text::quote(v.get_ref<const std::string&>(), false);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For a boolean id this gives: invalid type: boolean `true`, expected u64.
std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Wraps the parser's text as a `json` error, which is what makes message() put "malformed json
// frame: " in front of it.
Result<Json, ProtocolError> parse_checked(std::string_view body, const RecordFields& record) {
  auto doc = parse_frame_doc(body, record);
  if (!doc) return Err(json_error(std::move(doc).error()));
  return std::move(*doc);
}

Result<uint64_t, ProtocolError> read_u64(const Json& v) {
  // The unsigned test comes first because is_number_integer also holds for unsigned values, and
  // reading one above INT64_MAX as int64_t would turn it negative. With that settled, -4 is an
  // invalid value, whereas 1.0 is a float and so an invalid type.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_integer()) return Err(json_error("invalid value: integer `" + v.dump() + "`, expected u64"));
  return Err(json_error(invalid_type(v, "u64")));
}

Result<ErrorCode, ProtocolError> read_code(const Json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return Err(json_error(invalid_type(v, "variant identifier")));
  }
  if (auto c = code_from_name(name)) return *c;
  std::string list;
  for (size_t i = 0; i < kCodeNames.size(); ++i) {
    if (i) list += ", ";
    list += "`" + std::string(kCodeNames[i]) + "`";
  }
  return Err(json_error("unknown variant `" + name + "`, expected one of " + list));
}

// Both fields must be present before either value is looked at, and the code is judged before the
// message's type. So {"code":"nope","message":1} is refused for its code.
Result<RpcError, ProtocolError> read_rpc_error(const Json& v) {
  if (!v.is_object()) return Err(json_error(invalid_type(v, "struct RpcError")));
  auto code = v.find("code");
  if (code == v.end()) return Err(json_error("missing field `code`"));
  auto message = v.find("message");
  if (message == v.end()) return Err(json_error("missing field `message`"));
  JIV_ASSIGN_OR_RETURN(ErrorCode c, read_code(*code));
  if (!message->is_string()) return Err(json_error(invalid_type(*message, "a string")));
  return RpcError{c, message->get<std::string>()};
}

// Poll helper: waits for `events` on fd until the deadline. 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // The cast drops fractions of a millisecond, so less than 1 ms left already counts as timed
      // out, instead of spinning on polls with a zero timeout.
      if (left.count() <= 0) return 0;
      // Capped at 2^30 ms, about 12 days, so that the value fits poll's int; a longer deadline is
      // waited out in several rounds.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // A poll that runs out does not decide the timeout by itself, since the wait may have been
    // capped; the clock check at the top of the loop does.
    if (r == 0) {
      if (deadline) continue;  // re-check the clock
      continue;
    }
    // Also reached when poll reports a hang-up or an error on the descriptor; the caller's next
    // send or recv then finds out which.
    return 1;
  }
}

// Takes the error number as an argument so that the caller can save errno before another call
// overwrites it.
StreamError io_error(int err) { return StreamError{false, {ProtocolError::Kind::io, std::strerror(err), 0}}; }
StreamError timed_out() { return StreamError{true, {ProtocolError::Kind::io, "timed out", 0}}; }
StreamError closed() { return StreamError{false, {ProtocolError::Kind::connection_closed, {}, 0}}; }

Result<void, StreamError> write_all(int fd, const char* data, size_t len, const Deadline& deadline) {
  size_t done = 0;
  while (done < len) {
    // MSG_DONTWAIT keeps the call from blocking even on a blocking socket, so that all waiting
    // happens in wait_fd under the deadline. MSG_NOSIGNAL makes a vanished peer an EPIPE error
    // instead of a SIGPIPE that could end the process. The send is tried before the clock is
    // looked at, so data the socket can take at once goes out even after the deadline.
    ssize_t w = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    // Zero bytes taken with bytes still to send is made an error, since trying again could loop
    // forever.
    if (w == 0) return Err(StreamError{false, {ProtocolError::Kind::io, "failed to write whole buffer", 0}});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int r = wait_fd(fd, POLLOUT, deadline);
      if (r == 0) return Err(timed_out());
      if (r < 0) return Err(io_error(errno));
      continue;
    }
    return Err(io_error(errno));
  }
  return {};
}

// Reads exactly `len` bytes, appending to `out` as they arrive. Each receive
// lands in the buffer itself, in room of at most 64 KiB past what has arrived,
// so a peer that announces a large frame and sends little costs little.
Result<void, StreamError> read_exact(int fd, std::string& out, size_t len, const Deadline& deadline) {
  constexpr size_t kRoom = 65536;
  // Counts what `out` already holds, so `len` is the number of bytes to add. With a `len` of 0 the
  // loop never runs and the call succeeds without touching the socket.
  const size_t want = out.size() + len;
  while (out.size() < want) {
    const size_t have = out.size();
    const size_t n = std::min(kRoom, want - have);
    if (out.capacity() < have + n) {
      // Doubling, but never past the frame's end: a 16 MiB body holds 16 MiB,
      // not 32. A fresh buffer, since reserve on the old one would at least double it.
      std::string bigger;
      // For a 200000-byte body the room asked for grows 65536, 131072, 200000: doubled twice at
      // most, then cut to the frame's end.
      bigger.reserve(std::min(want, std::max(out.capacity() * 2, have + n)));
      bigger.append(out);
      out.swap(bigger);
    }
    // recv writes into the string's own memory, so the string must first have that size; writing
    // past size() would not be allowed.
    out.resize(have + n);
    const ssize_t r = ::recv(fd, out.data() + have, n, MSG_DONTWAIT);
    const int err = errno;
    // Cuts the string back to what has really arrived, counting a failed recv (-1) as nothing. The
    // loop condition and every return below rely on size() being the number of bytes received.
    out.resize(have + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    if (r > 0) continue;
    // n is at least 1 here, so 0 can only mean that the peer has closed its side before all the
    // bytes came.
    if (r == 0) return Err(closed());
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      int w = wait_fd(fd, POLLIN, deadline);
      if (w == 0) return Err(timed_out());
      if (w < 0) return Err(io_error(errno));
      continue;
    }
    // A reset counts as a closed connection, so callers see one kind of error for a peer that went
    // away.
    if (err == ECONNRESET) return Err(closed());
    return Err(io_error(err));
  }
  return {};
}

}  // namespace

std::string_view code_name(ErrorCode c) { return kCodeNames[static_cast<size_t>(c)]; }

// The match is exact, case included; read_code turns an unknown name into an error that lists the
// accepted ones.
std::optional<ErrorCode> code_from_name(std::string_view name) {
  for (size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

// Leaves `error` unset. A null `result` still counts as a result, so a call with nothing to return
// can pass Json(nullptr).
Response Response::ok(uint64_t id, Json result) {
  Response r;
  r.id = id;
  r.result = std::move(result);
  return r;
}

Response Response::err(uint64_t id, ErrorCode code, std::string message) {
  Response r;
  r.id = id;
  r.error = RpcError{code, std::move(message)};
  return r;
}

// `length` is used only for frame_too_large and `detail` is ignored there and for
// connection_closed.
std::string ProtocolError::message() const {
  switch (kind) {
    case Kind::io:
      return "io: " + detail;
    case Kind::frame_too_large:
      return "frame exceeds max size: " + std::to_string(length) + " > " + std::to_string(kMaxFrame);
    case Kind::json:
      return "malformed json frame: " + detail;
    case Kind::connection_closed:
      return "connection closed before a full frame was read";
  }
  return detail;
}

// Splits at the first dot and compares the whole prefix: "agent.status" is agent, while "agents.x"
// and a bare "agent" are none.
Namespace namespace_of(std::string_view method) {
  auto dot = method.find('.');
  if (dot == std::string_view::npos) return Namespace::none;
  auto prefix = method.substr(0, dot);
  if (prefix == "agent") return Namespace::agent;
  if (prefix == "channel") return Namespace::channel;
  return Namespace::none;
}

// Everything after the first dot, so "a.b.c" gives "b.c" and "agent." gives an empty verb, not
// nullopt. The prefix is not checked. The view points into `method` and must not outlive its text.
std::optional<std::string_view> verb_of(std::string_view method) {
  auto dot = method.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return method.substr(dot + 1);
}

namespace {

// The body is written straight into the buffer the frame is sent from, after
// room for its header: no copy of the request's or the answer's value, and no
// second buffer for the header. The text is compact_dumps of the object
// {"id","method","params"} or {"id","result"|"error","warning"} byte for byte.
void append_request(std::string& out, const Request& r) {
  out += "{\"id\":";
  out += std::to_string(r.id);
  out += ",\"method\":";
  json_text::append_compact_string(out, r.method, false);
  out += ",\"params\":";
  json_text::append_compact(out, r.params, false);
  out += '}';
}

void append_response(std::string& out, const Response& r) {
  out += "{\"id\":";
  out += std::to_string(r.id);
  // An error wins if both are set, and with neither the body says "result":null, so what is
  // written always carries exactly one of the two, as decode_response demands.
  if (r.error) {
    out += ",\"error\":{\"code\":";
    json_text::append_compact_string(out, code_name(r.error->code), false);
    out += ",\"message\":";
    json_text::append_compact_string(out, r.error->text, false);
    out += '}';
  } else if (r.result) {
    out += ",\"result\":";
    json_text::append_compact(out, *r.result, false);
  } else {
    out += ",\"result\":null";
  }
  if (r.warning) {
    out += ",\"warning\":";
    json_text::append_compact_string(out, *r.warning, false);
  }
  out += '}';
}

constexpr size_t kHeader = 4;

// Writes the body's size, without the header itself, lowest byte first: a 300-byte body (0x12c)
// gives 2c 01 00 00. The buffer must already begin with the four reserved bytes, and the size
// limit must have been checked, or the cast could cut the number.
void put_header(std::string& framed) {
  const auto n = static_cast<uint32_t>(framed.size() - kHeader);
  for (size_t i = 0; i < kHeader; ++i) framed[i] = static_cast<char>((n >> (8 * i)) & 0xff);
}

ProtocolError too_large(size_t body_size) {
  // `length` has 32 bits, so larger sizes are pinned to its maximum; a plain cast would report
  // 4294967297 bytes as 1.
  uint32_t len = body_size > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(body_size);
  return ProtocolError{ProtocolError::Kind::frame_too_large, {}, len};
}

// Frames what `append` writes: the header's room, the body, then the header.
template <class Append>
Result<std::string, ProtocolError> framed_with(Append&& append) {
  std::string out(kHeader, '\0');
  append(out);
  // The size is known only once the body is written, so an oversized value is built in full before
  // it is refused.
  if (out.size() - kHeader > kMaxFrame) return Err(too_large(out.size() - kHeader));
  put_header(out);
  return out;
}

}  // namespace

// The body alone, with neither header nor size check; frame() adds both.
std::string request_body(const Request& r) {
  std::string out;
  append_request(out, r);
  return out;
}

std::string response_body(const Response& r) {
  std::string out;
  append_response(out, r);
  return out;
}

Result<std::string, ProtocolError> framed_request(const Request& r) {
  return framed_with([&](std::string& out) { append_request(out, r); });
}

Result<std::string, ProtocolError> framed_response(const Response& r) {
  return framed_with([&](std::string& out) { append_response(out, r); });
}

Result<Request, ProtocolError> decode_request(std::string_view body) {
  // Built once and kept for the life of the program, so no sets are built per frame; the parser
  // only holds a reference to them while it reads.
  static const RecordFields kRequest{{"id", "method", "params"}, {}, {}};
  JIV_ASSIGN_OR_RETURN(Json v, parse_checked(body, kRequest));
  if (!v.is_object()) return Err(json_error(invalid_type(v, "struct Request")));
  // Missing fields are reported before wrongly typed ones, and the id's type before the method's.
  // Members with other names are ignored.
  auto id = v.find("id");
  if (id == v.end()) return Err(json_error("missing field `id`"));
  auto method = v.find("method");
  if (method == v.end()) return Err(json_error("missing field `method`"));
  Request r;
  JIV_ASSIGN_OR_RETURN(r.id, read_u64(*id));
  if (!method->is_string()) return Err(json_error(invalid_type(*method, "a string")));
  r.method = std::move(method->get_ref<std::string&>());
  // Taken out of the document, not copied: the parameters may be most of a 16 MiB frame.
  auto params = v.find("params");
  // Absent parameters become null, so a request without "params" and one with "params":null decode
  // alike.
  r.params = params == v.end() ? Json(nullptr) : std::move(*params);
  return r;
}

Result<Response, ProtocolError> decode_response(std::string_view body) {
  // Inside `error` a repeated code or message is refused as well; repeated keys inside `result`
  // are data and are let through.
  static const RecordFields kResponse{{"id", "result", "error", "warning"}, "error", {"code", "message"}};
  JIV_ASSIGN_OR_RETURN(Json v, parse_checked(body, kResponse));
  if (!v.is_object()) return Err(json_error(invalid_type(v, "struct Wire")));
  auto id = v.find("id");
  if (id == v.end()) return Err(json_error("missing field `id`"));
  Response r;
  JIV_ASSIGN_OR_RETURN(r.id, read_u64(*id));
  // Presence counts for `result`, even when null, while a null `error` counts as absent. So
  // {"id":1,"result":null,"error":null} is a valid null result, and {"id":1,"error":null} is
  // refused for carrying neither.
  if (auto res = v.find("result"); res != v.end()) r.result = std::move(*res);
  if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
    // The two-element array form [code, message] is read as well.
    if (e->is_array() && e->size() == 2) {
      Json obj = Json::object();
      obj["code"] = (*e)[0];
      obj["message"] = (*e)[1];
      JIV_ASSIGN_OR_RETURN(r.error, read_rpc_error(obj));
    } else {
      JIV_ASSIGN_OR_RETURN(r.error, read_rpc_error(*e));
    }
  }
  // A warning of another type is dropped without an error, so it cannot cost the caller the answer
  // itself.
  if (auto w = v.find("warning"); w != v.end() && w->is_string()) r.warning = std::move(w->get_ref<std::string&>());
  if (r.result && r.error) return Err(json_error("response carries both `result` and `error`"));
  if (!r.result && !r.error) return Err(json_error("response carries neither `result` nor `error`"));
  return r;
}

Result<std::string, ProtocolError> frame(std::string_view body) {
  if (body.size() > kMaxFrame) return Err(too_large(body.size()));
  std::string out;
  out.reserve(body.size() + kHeader);
  out.resize(kHeader);
  out.append(body);
  put_header(out);
  return out;
}

// The inverse of put_header: 2c 01 00 00 gives 300. The bytes are unsigned and widened before the
// shift, since a byte of 0x80 or more would otherwise be sign-extended or overflow an int. The
// limit is applied here, before any room for the body is set aside.
Result<uint32_t, ProtocolError> header_length(const unsigned char h[4]) {
  uint32_t n = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) | (static_cast<uint32_t>(h[2]) << 16) |
               (static_cast<uint32_t>(h[3]) << 24);
  if (n > kMaxFrame) return Err(ProtocolError{ProtocolError::Kind::frame_too_large, {}, n});
  return n;
}

// `framed` must already carry its header, as the results of frame, framed_request and
// framed_response do; no check is made here.
Result<void, StreamError> write_framed(int fd, std::string_view framed, Deadline deadline) {
  // Header and body go out in one send: the peer, which reads the header and
  // then the body, finds both at once instead of waking for each.
  return write_all(fd, framed.data(), framed.size(), deadline);
}

// An oversized body is refused before the first byte goes out, so the socket can still be used for
// another frame.
Result<void, StreamError> write_frame(int fd, std::string_view body, Deadline deadline) {
  JIV_ASSIGN_OR_RETURN(const std::string framed, frame(body));
  return write_framed(fd, framed, deadline);
}

// The deadline is a point in time, so header and body share it. A peer that closes between frames
// gives the same connection_closed as one that closes inside a frame. After a frame_too_large the
// body is still unread, and a further read would take its first bytes for a header.
Result<std::string, StreamError> read_frame(int fd, Deadline deadline) {
  std::string header;
  JIV_TRY(read_exact(fd, header, 4, deadline));
  JIV_ASSIGN_OR_RETURN(const uint32_t len, header_length(reinterpret_cast<const unsigned char*>(header.data())));
  std::string body;
  JIV_TRY(read_exact(fd, body, len, deadline));
  return body;
}

Result<void, StreamError> write_request(int fd, const Request& r, Deadline deadline) {
  JIV_ASSIGN_OR_RETURN(const std::string framed, framed_request(r));
  return write_framed(fd, framed, deadline);
}

// The answer's id is not compared with any request's; matching them is left to the caller.
Result<Response, StreamError> read_response(int fd, Deadline deadline) {
  JIV_ASSIGN_OR_RETURN(const std::string body, read_frame(fd, deadline));
  JIV_ASSIGN_OR_RETURN(Response r, decode_response(body));
  return r;
}

// The whole frame is taken off the socket before it is decoded, so after a `json` error the next
// read starts at the next frame.
Result<Request, StreamError> read_request(int fd, Deadline deadline) {
  JIV_ASSIGN_OR_RETURN(const std::string body, read_frame(fd, deadline));
  JIV_ASSIGN_OR_RETURN(Request r, decode_request(body));
  return r;
}

// If the response is too large nothing has been sent yet, so the caller can still answer with a
// smaller one.
Result<void, StreamError> write_response(int fd, const Response& r, Deadline deadline) {
  JIV_ASSIGN_OR_RETURN(const std::string framed, framed_response(r));
  return write_framed(fd, framed, deadline);
}

}  // namespace jiv::protocol
