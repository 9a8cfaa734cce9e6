#pragma once
// One output line of a stream-JSON child, as the lane keeps it: the few fields
// clients read from each line kind, and the bounded log that numbers the lines.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::stream_worker {

using Json = json_text::Json;

/// The kinds of line, by their wire name.
enum class FrameKind { system, stream_event, assistant, result, user_echo, control_request, other, malformed };

/// The wire name of a kind.
std::string_view kind_name(FrameKind k);

/// One parsed output line. Only the members of its kind are meaningful:
/// system (subtype), stream_event (delta), assistant (text), result (subtype,
/// result, is_error), control_request (request_id, subtype, tool_name, input),
/// other (type_name).
struct StreamFrame {
  FrameKind kind = FrameKind::malformed;
  std::string subtype;
  std::string text;  ///< assistant: its text; other: the type name; control_request: the tool name
  std::optional<std::string> opt;  ///< stream_event: the delta; result: the result text
  bool is_error = false;
  std::string request_id;
  Json input;  ///< control_request: the tool input as received, or null
};

/// The frame of one line (without its line end); never fails.
StreamFrame parse_frame(std::string_view line);

/// The serialised frame: "kind" first, then the kind's fields in their fixed order.
Json frame_json(const StreamFrame& f);

/// A frame as the log keeps it: its kind, for the idle rule, and its serialised
/// form, made once when the line is read so that pages only join texts.
struct LoggedFrame {
  FrameKind kind = FrameKind::malformed;
  std::string json;  ///< `frame_json` as compact unescaped JSON text
};
using FramePtr = std::shared_ptr<const LoggedFrame>;

/// The newest frames, at most `kCapacity`, with the count dropped from the front.
struct FrameLog {
  static constexpr std::size_t kCapacity = 4096;
  std::deque<FramePtr> frames;
  uint64_t dropped = 0;

  /// Appends, dropping the oldest frames beyond the capacity.
  void push(const StreamFrame& f);
  /// The cursor the next frame gets.
  uint64_t next() const { return dropped + frames.size(); }
};

/// What one page of the log holds for a cursor.
struct Page {
  std::vector<FramePtr> frames;
  uint64_t next = 0;  ///< the cursor to ask with next time
  bool gap = false;   ///< frames after the cursor were dropped before it was asked
};

/// The largest total of frame bytes one page carries; what is left waits for the next page.
inline constexpr std::size_t kPageBytes = 8u * 1024u * 1024u;

/// The frames at and after `cursor`, oldest first, up to `kPageBytes` of them
/// (always at least one when any is due); `next` is the first frame not returned.
Page select_page(const FrameLog& log, uint64_t cursor, std::size_t page_bytes = kPageBytes);

}  // namespace jiv::stream_worker
