#pragma once
// One message on a pane keeper's socket, in both directions: a tag byte, the body
// length as 4 little-endian bytes, the body. The codec sets no size limit of its
// own; a reader that must bound its buffer checks `body_length` first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::pane_keeper {

inline constexpr uint8_t kInput = 1;
inline constexpr uint8_t kResize = 2;
inline constexpr uint8_t kEndChild = 3;
inline constexpr uint8_t kHello = 4;
inline constexpr uint8_t kInfo = 5;
inline constexpr uint8_t kOutput = 6;
inline constexpr uint8_t kExit = 7;
inline constexpr uint8_t kResized = 8;

inline constexpr std::size_t kHeader = 5;

/// One decoded frame. Byte frames carry `bytes`; Resize and Resized `rows` and
/// `cols`; Exit `code`.
struct Frame {
  uint8_t tag = 0;
  std::string bytes;
  uint16_t rows = 0, cols = 0;
  uint32_t code = 0;
};

/// The frame of `tag` with `body` as it stands.
std::string encode(uint8_t tag, std::string_view body = {});
/// A Resize or Resized frame: rows then cols, 2 little-endian bytes each.
std::string encode_size(uint8_t tag, uint16_t rows, uint16_t cols);
/// An Exit frame with its 4-byte code.
std::string encode_exit(uint32_t code);

/// The outcome of decoding the front of a buffer.
struct Decode {
  enum Kind { frame, need_more, error } kind = need_more;
  Frame value;
  uint64_t consumed = 0;
  std::string message;
};

/// Decodes the frame at the front of `buf`; consumes nothing itself.
Decode decode(std::string_view buf);

/// The body length a complete header announces; none while fewer than 5 bytes are there.
std::optional<uint32_t> body_length(std::string_view buf);

/// The harness session id in a child argv a keeper reports, or none.
std::optional<std::string> session_id_from_argv(const std::vector<std::string>& argv);

}  // namespace jiv::pane_keeper
