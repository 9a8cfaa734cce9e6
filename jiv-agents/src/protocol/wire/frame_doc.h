#pragma once
// The one parse of a frame's body: syntax, nesting depth, repeated record
// fields and the memory the decoded value may take are checked in the same
// pass that builds the value, so a frame is read once and never copied.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::protocol {

/// The most memory a frame's decoded value may take (an estimate of its nodes
/// and strings); a denser document is refused before it is built further.
inline constexpr std::size_t kMaxDecodedBytes = 64u * 1024u * 1024u;

/// The largest frame body read by the plain reader first. Every node the
/// memory charge counts costs under 32 bytes per byte of text that makes it,
/// so a frame of this size stays well inside kMaxDecodedBytes.
inline constexpr std::size_t kPlainFrameBytes = kMaxDecodedBytes / 32;

/// The fields of one record whose repetition is refused: `fields` at the top
/// level, and `nested_fields` inside the object that member `nested_key` holds.
struct RecordFields {
  std::set<std::string, std::less<>> fields;
  std::string nested_key;
  std::set<std::string, std::less<>> nested_fields;
};

/// Parses `body` into one value, or gives the decoder's text: the parser's own
/// message, the depth refusal, "duplicate field `x`", or the memory refusal.
/// An allocation failure is not a decode error: std::bad_alloc propagates.
Result<json_text::Json, std::string> parse_frame_doc(std::string_view body, const RecordFields& record);

}  // namespace jiv::protocol
