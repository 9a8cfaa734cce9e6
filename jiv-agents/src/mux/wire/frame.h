#pragma once
// One mux frame is a 4-byte big-endian body length followed by one JSON value of
// at most 32 MiB. The reader checks the length against its cap before it
// allocates or reads any body byte, so a hostile header costs nothing; a frame
// that stops arriving after it started is an error, never a silent wait, since
// the stream cannot be resynchronised once a frame is abandoned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/wire/decoded.h"

namespace jiv::proto {

/// The largest body a frame carries (inclusive), and the default read cap.
inline constexpr uint32_t kMaxBody = 33554432;

/// Time-outs after a frame started, past which the stream is given up.
inline constexpr uint32_t kStallTimeouts = 99999;
/// Time after the first mid-frame time-out past which the stream is given up.
inline constexpr std::chrono::seconds kStallTime{2};

/// The text of the stall error.
inline constexpr std::string_view kStallText = "frame read stalled mid-frame; stream is desynchronised";

/// The error of every codec operation.
struct ProtoError {
  enum class Kind { io, too_large, json, closed } kind = Kind::io;
  int io_errno = 0;      ///< io: the error's kind (EAGAIN for a read time-out, ECONNABORTED for a stall)
  std::string detail;    ///< io: the error's text; json: the decoder's text
  uint64_t length = 0;   ///< too_large: the announced or encoded length
  uint32_t cap = kMaxBody;  ///< too_large: the cap the length broke

  /// "io error: {}", "message of {} bytes exceeds the {}-byte cap",
  /// "malformed message: {}", "peer closed the connection".
  std::string message() const;

  static ProtoError io(int err, std::string text = {});
  static ProtoError json(std::string text);
  static ProtoError closed();
  static ProtoError too_large(uint64_t length, uint32_t cap = kMaxBody);
};

/// The clock of the stall rule; tests hand in their own.
using StallClock = std::function<std::chrono::steady_clock::time_point()>;

/// How a blocking read goes on.
struct ReadOptions {
  uint32_t cap = kMaxBody;  ///< the largest body accepted; a server's first frame passes far less
  StallClock clock;         ///< empty: the steady clock
};

/// Counts the time-outs of one started frame and says when it has stalled.
class StallRule {
 public:
  explicit StallRule(StallClock clock = {}) : clock_(std::move(clock)) {}
  /// A read made progress: the count starts again (the stall clock does not).
  void progress() { count_ = 0; }
  /// A new frame begins: neither count nor clock carries over.
  void reset() {
    started_.reset();
    count_ = 0;
  }
  /// A time-out after the frame started; true when the stream must be given up.
  bool timed_out();

 private:
  StallClock clock_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  uint32_t count_ = 0;
};

/// The whole frame of `body`: its length big-endian, then the body; refuses a body over the cap.
Result<std::string, ProtoError> frame_body(std::string_view body);

/// The compact JSON of `message` framed; nothing is produced for a message over the cap.
Result<std::string, ProtoError> encode(const Json& message);

/// Parses a body as exactly one JSON value; a key repeated in one object, an empty
/// body and anything after the value are refused. Every decode path goes through it.
Result<Json, ProtoError> parse_body(std::string_view body);

/// Writes a whole frame to a blocking stream.
Result<void, ProtoError> write_frame_sync(int fd, std::string_view frame);

/// Encodes `message` and writes its frame; on an encoding failure nothing is written.
Result<void, ProtoError> write_msg_sync(int fd, const Json& message);

/// Fills `buf` from a blocking stream under the stall rule: a time-out before the
/// first byte of a header is returned as it came; one after the frame started is
/// retried until the stall rule, whose clock starts at this call's first
/// time-out, gives up. End of stream is `closed`.
Result<void, ProtoError> read_fill(int fd, std::span<char> buf, bool mid_frame, const StallClock& clock = {});

/// Reads one frame's body from a blocking stream (with an optional read time-out).
Result<std::string, ProtoError> read_body_sync(int fd, const ReadOptions& options = {});

/// Reads one frame and parses its body.
Result<Json, ProtoError> read_msg_sync(int fd, const ReadOptions& options = {});

/// Reads one frame's body before `deadline`, waiting on the stream itself: none
/// when the deadline passes first. A frame cut off by the deadline is abandoned
/// with the stream, which must not be read again.
Result<std::optional<std::string>, ProtoError> read_body_until(int fd, std::chrono::steady_clock::time_point deadline,
                                                               uint32_t cap = kMaxBody);

/// Takes a stream's bytes as they arrive and yields whole frame bodies, with the
/// same errors as the blocking reader. After an error it yields nothing more: the
/// frame boundaries are lost.
class FrameAssembler {
 public:
  explicit FrameAssembler(uint32_t cap = kMaxBody, StallClock clock = {}) : cap_(cap), stall_(std::move(clock)) {}

  /// Takes bytes; they are consumed only as far as frames need them, the rest kept.
  void feed(std::string_view bytes);
  /// The next whole body, an error, or none while a frame is incomplete.
  std::optional<Result<std::string, ProtoError>> next();
  /// The stream ended: `closed` when a frame had started, none otherwise.
  std::optional<ProtoError> end_of_stream() const;
  /// The read time-out fired with no bytes: the stall error once a started frame
  /// has stalled, none otherwise.
  std::optional<ProtoError> timed_out();

 private:
  uint32_t cap_;
  StallRule stall_;
  std::string pending_;
  std::size_t used_ = 0;
  std::optional<ProtoError> failed_;
};

}  // namespace jiv::proto
