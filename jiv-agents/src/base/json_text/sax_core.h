#pragma once
// The one pass that builds a JSON value for every reader that looks at keys as
// they come: which key an object repeats, how deep the document nests, and how far
// the text has been read when something is wrong. Each reader is a policy over
// it: which repeated keys it refuses or notes, what it charges for a node, and how
// it words a fault. A repeated key keeps its first place and takes its last value,
// as the JSON library's own reader does; finding it costs the same however many
// members came before.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::json_text {

using Json = nlohmann::ordered_json;

/// Members from which an object's keys are found through a hash index rather
/// than by a walk over the members (a policy that charges memory counts the index).
inline constexpr std::size_t kIndexedFrom = 16;

/// One array or object that is open while the document is read.
struct OpenLevel {
  bool object = false;
  /// Members of an object, items of an array, placed so far (an open child counts).
  std::size_t size = 0;
  /// An object's current key: the one whose value is being read.
  std::string_view key;
};

/// What one reader adds to the shared pass. A hook that returns false stops the
/// read there; the policy keeps its own reason.
class SaxPolicy {
 public:
  virtual ~SaxPolicy() = default;
  /// A scalar value is read; `string_size` is a string's length, 0 for any other.
  virtual bool scalar(std::size_t string_size) {
    (void)string_size;
    return true;
  }
  /// An array or object is opened; `levels` ends with it.
  virtual bool open(std::span<const OpenLevel> levels) {
    (void)levels;
    return true;
  }
  /// The innermost object (`levels.back()`) reads `key`; `repeated` when it already held it.
  virtual bool key(std::span<const OpenLevel> levels, std::string_view key, bool repeated) {
    (void)levels, (void)key, (void)repeated;
    return true;
  }
  /// The innermost container (`levels.back()`) ends; `end` is the offset just past its bracket.
  virtual void close(std::span<const OpenLevel> levels, std::size_t end) { (void)levels, (void)end; }

  /// Bytes of the text read when a hook runs (set by sax_read for the read's
  /// length): a string's closing quote, or one byte past a number, is read.
  const std::size_t* read_pos = nullptr;
};

/// Why a read stopped before its value was complete.
struct SaxStop {
  enum class Kind {
    syntax,    ///< the library refused the text
    too_deep,  ///< an array or object past kMaxDepth
    refused,   ///< a policy hook returned false
  };
  Kind kind = Kind::syntax;
  std::string library_text;     ///< syntax: the library's message as it gives it
  std::size_t library_pos = 0;  ///< syntax: the offset the library names
  std::size_t pos = 0;          ///< bytes read when the read stopped
};

/// What a read gives.
struct SaxRead {
  Json value;
  bool complete = false;  ///< one whole value was read
  std::size_t end = 0;    ///< bytes read when the value was complete
  std::optional<SaxStop> stop;
};

/// Reads one value from `text` under `policy`. With `whole`, anything but white
/// space after the value is the library's syntax error; without it the read ends
/// after the value (a number's end is found by reading one byte past it) and the
/// caller judges the rest. Library exceptions and std::bad_alloc reach the caller,
/// the value read so far released without allocating on the way.
SaxRead sax_read(std::string_view text, SaxPolicy& policy, bool whole, Decoding decoding = Decoding::strict);

/// A library error's text without its "[json.exception.parse_error.N] parse
/// error at line L, column C: " lead; the reader adds its own place.
std::string library_error_text(std::string what);

}  // namespace jiv::json_text
