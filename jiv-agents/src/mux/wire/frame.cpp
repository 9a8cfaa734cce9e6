/*
 * Turns JSON messages into length-prefixed frames and back, over blocking descriptors or from
 * bytes handed in piece by piece. Writing goes from encode through frame_body to write_frame_sync;
 * reading takes the four header bytes, checks the length against the cap, and only then allocates
 * and fills the body. Blocking reads and FrameAssembler share StallRule, which bounds how long a
 * started frame may stay silent, while read_body_until works against a fixed deadline instead.
 * Failures travel as ProtoError values.
 */
#include "mux/wire/frame.h"
#include "mux/wire/typed.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "base/json_text/sax_core.h"
#include "base/json_text/strict.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::proto {
namespace {

std::chrono::steady_clock::time_point now_of(const StallClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

uint32_t header_value(const unsigned char* h) {
  // Each byte is widened before its shift; a plain unsigned char would be promoted to signed int,
  // and a top byte of 0x80 or more would not fit there after a shift by 24.
  return (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
}

}  // namespace

std::string ProtoError::message() const {
  switch (kind) {
    case Kind::io:
      return "io error: " + detail;
    case Kind::too_large:
      return "message of " + std::to_string(length) + " bytes exceeds the " + std::to_string(cap) + "-byte cap";
    case Kind::json:
      return "malformed message: " + detail;
    case Kind::closed:
      break;
  }
  return "peer closed the connection";
}

ProtoError ProtoError::io(int err, std::string text) {
  ProtoError e;
  e.kind = Kind::io;
  e.io_errno = err;
  // An empty text falls back to the system's wording for `err`.
  e.detail = text.empty() ? std::string(std::strerror(err)) : std::move(text);
  return e;
}

ProtoError ProtoError::json(std::string text) {
  ProtoError e;
  e.kind = Kind::json;
  e.detail = std::move(text);
  return e;
}

ProtoError ProtoError::closed() {
  ProtoError e;
  e.kind = Kind::closed;
  return e;
}

ProtoError ProtoError::too_large(uint64_t length, uint32_t cap) {
  ProtoError e;
  e.kind = Kind::too_large;
  e.length = length;
  e.cap = cap;
  return e;
}

bool StallRule::timed_out() {
  auto t = now_of(clock_);
  // The clock starts at the first time-out, not when the frame began, and progress() leaves it
  // running. A peer that trickles bytes therefore still runs out of time once a later time-out
  // comes kStallTime after the first.
  if (!started_) started_ = t;
  ++count_;
  // The count is a second limit for a clock that does not advance: time-out number 99999 is still
  // waited through, the next one gives up.
  return t - *started_ >= kStallTime || count_ > kStallTimeouts;
}

Result<std::string, ProtoError> frame_body(std::string_view body) {
  // The reported length is held at UINT32_MAX, while the check itself uses the full size.
  if (body.size() > kMaxBody) return Err(ProtoError::too_large(body.size() > UINT32_MAX ? UINT32_MAX : body.size()));
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(body.size() + 4);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

// Fills in the header of a frame built in place: the first four bytes must already be reserved for
// the length, with the body after them.
Result<std::string, ProtoError> seal_frame(std::string frame) {
  const std::size_t size = frame.size() - 4;
  if (size > kMaxBody) return Err(ProtoError::too_large(size > UINT32_MAX ? UINT32_MAX : size));
  const auto n = static_cast<uint32_t>(size);
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  return frame;
}

Result<std::string, ProtoError> encode(const Json& message) {
  std::string body;
  // dump() throws on a string that is not valid UTF-8; the exception becomes a json error, so
  // callers see only a Result.
  try {
    body = message.dump();
  } catch (const std::exception& e) {
    return Err(ProtoError::json(json_text::library_error_text(e.what())));
  }
  return frame_body(body);
}

Result<Json, ProtoError> parse_body(std::string_view body) {
  auto parsed = json_text::parse_strict(body);
  if (!parsed) return Err(ProtoError::json(parsed.error().text));
  return std::move(parsed->value);
}

Result<void, ProtoError> write_frame_sync(int fd, std::string_view frame) {
  // A non-zero result is taken as an errno value.
  if (int err = atomic_file::write_all(fd, frame); err != 0) return Err(ProtoError::io(err));
  return {};
}

Result<void, ProtoError> write_msg_sync(int fd, const Json& message) {
  JIV_ASSIGN_OR_RETURN(std::string frame, encode(message));
  return write_frame_sync(fd, frame);
}

Result<void, ProtoError> read_fill(int fd, std::span<char> buf, bool mid_frame, const StallClock& clock) {
  StallRule stall(clock);
  std::size_t filled = 0;
  while (filled < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + filled, buf.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      stall.progress();
      continue;
    }
    if (n == 0) return Err(ProtoError::closed());
    int err = errno;
    // A signal is no time-out, so it neither counts towards the stall nor ends the read.
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
      // Nothing of a frame has been read yet, so the stream is still at a boundary and the caller
      // may simply read again later.
      if (!mid_frame && filled == 0) return Err(ProtoError::io(err));
      if (stall.timed_out()) return Err(ProtoError::io(ECONNABORTED, std::string(kStallText)));
      continue;
    }
    return Err(ProtoError::io(err));
  }
  return {};
}

Result<std::string, ProtoError> read_body_sync(int fd, const ReadOptions& options) {
  unsigned char header[4];
  JIV_TRY(read_fill(fd, std::span<char>(reinterpret_cast<char*>(header), 4), false, options.clock));
  const uint32_t n = header_value(header);
  // Checked before the allocation below, which is sized by a number the peer chose.
  if (n > options.cap) return Err(ProtoError::too_large(n, options.cap));
  std::string body(n, '\0');
  // The header has been consumed, so even a time-out before the first body byte is mid-frame. A
  // length of 0 skips the loop and gives an empty body.
  JIV_TRY(read_fill(fd, std::span<char>(body.data(), body.size()), true, options.clock));
  return body;
}

Result<Json, ProtoError> read_msg_sync(int fd, const ReadOptions& options) {
  JIV_ASSIGN_OR_RETURN(std::string body, read_body_sync(fd, options));
  return parse_body(body);
}

namespace {

// Fills `buf` before the deadline: true when full, false when the deadline passed.
Result<bool, ProtoError> fill_until(int fd, std::span<char> buf, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Whole milliseconds are counted, so a remainder under 1 ms already ends the wait instead of
    // spinning on a zero poll time-out.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The bound keeps a far deadline within poll's int argument; the loop then waits again for the
    // rest.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Err(ProtoError::io(errno, std::strerror(errno)));
    if (rc == 0) continue;
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Err(ProtoError::io(errno, std::strerror(errno)));
    if (n == 0) return Err(ProtoError::closed());
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>, ProtoError> read_body_until(int fd, std::chrono::steady_clock::time_point deadline,
                                                               uint32_t cap) {
  unsigned char header[4];
  JIV_ASSIGN_OR_RETURN(bool whole, fill_until(fd, std::span<char>(reinterpret_cast<char*>(header), 4), deadline));
  if (!whole) return std::optional<std::string>{};
  const uint32_t n = header_value(header);
  if (n > cap) return Err(ProtoError::too_large(n, cap));
  std::string body(n, '\0');
  JIV_ASSIGN_OR_RETURN(whole, fill_until(fd, std::span<char>(body.data(), body.size()), deadline));
  // The header is already gone from the stream at this point, which is why a caller that gets none
  // must not read on.
  if (!whole) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(body)};
}

void FrameAssembler::feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  if (used_ > 0 && used_ == pending_.size()) {
    pending_.clear();
    used_ = 0;
  }
  pending_.append(bytes);
  // Only the time-out count restarts; the stall clock runs until next() yields a whole body.
  stall_.progress();
}

std::optional<Result<std::string, ProtoError>> FrameAssembler::next() {
  if (failed_) return std::nullopt;
  const std::size_t have = pending_.size() - used_;
  if (have < 4) return std::nullopt;
  const uint32_t n = header_value(reinterpret_cast<const unsigned char*>(pending_.data() + used_));
  if (n > cap_) {
    failed_ = ProtoError::too_large(n, cap_);
    return Result<std::string, ProtoError>(Err(*failed_));
  }
  // `have` is at least 4 here, so the subtraction cannot wrap. The header stays unconsumed and is
  // read again on the next call.
  if (have - 4 < n) return std::nullopt;
  std::string body(pending_, used_ + 4, n);
  used_ += 4 + std::size_t{n};
  if (used_ == pending_.size()) {
    pending_.clear();
    // Consumed bytes are erased only once they outnumber the rest, so many small frames do not
    // each shift the buffer. With frames of 12 and 11 bytes pending, the first leaves used_ at 12,
    // over 23 / 2 = 11, and 11 bytes move to the front.
    used_ = 0;
  } else if (used_ > pending_.size() / 2) {
    pending_.erase(0, used_);
    used_ = 0;
  }
  stall_.reset();
  return Result<std::string, ProtoError>(std::move(body));
}

std::optional<ProtoError> FrameAssembler::end_of_stream() const {
  // The error was already handed out by next() or timed_out(), so the end adds nothing.
  if (failed_) return std::nullopt;
  if (pending_.size() > used_) return ProtoError::closed();
  return std::nullopt;
}

std::optional<ProtoError> FrameAssembler::timed_out() {
  // With no partial frame the stall rule is not asked, so idle time never starts its clock.
  if (failed_ || pending_.size() == used_) return std::nullopt;
  if (!stall_.timed_out()) return std::nullopt;
  failed_ = ProtoError::io(ECONNABORTED, std::string(kStallText));
  return failed_;
}

}  // namespace jiv::proto
