#pragma once
// The few top-level string members a reader needs from a small JSON object,
// read in one pass over the text without building the document. The pass is
// sure only of a plain shape (no \u escapes, no number with an exponent or past
// 18 digits, nesting within 64 levels, valid UTF-8); for anything else it says
// so, and the caller parses the text whole, so the answer is always the one the
// whole document gives.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::json_text {

/// For each wanted key, the raw text of the string its last member of that name
/// holds (none when absent or not a string), as the whole document reads it.
/// Nothing when the text is not a JSON object of the plain shape, or a wanted
/// string holds an escape: the whole parse then decides.
bool pick_top_fields(std::string_view text, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out);

/// `pick_top_fields`, and besides the wanted string members of the object
/// member `inner` (the last member of that name, as the whole document reads
/// it; `inner_out` all none when it is absent or not an object). `inner` is
/// not among `keys`. Nothing as for `pick_top_fields`, and also when a key of
/// that object is escaped or a wanted string of it holds an escape.
bool pick_top_and_inner_fields(std::string_view text, std::span<const std::string_view> keys,
                               std::span<std::optional<std::string_view>> out, std::string_view inner,
                               std::span<const std::string_view> inner_keys,
                               std::span<std::optional<std::string_view>> inner_out);

template <std::size_t N>
std::optional<std::array<std::optional<std::string_view>, N>> pick_top_fields(
    std::string_view text, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<std::string_view>, N> out{};
  if (!pick_top_fields(text, std::span<const std::string_view>(keys), std::span(out))) return std::nullopt;
  return out;
}

/// A JSON object of the plain shape, read in one pass into views of its text:
/// the shape of `pick_top_fields`, and besides no escaped key, no key twice in
/// one object and at most 64 members to an object, so that each member a
/// reader looks up is the one the whole document holds. `read` is false for
/// anything else, and the caller parses the text whole.
class PlainDoc {
 public:
  struct Node {
    enum Kind : unsigned char { Object, Array, String, Other } kind = Other;
    bool escaped = false;  ///< a String whose raw text holds an escape
    std::string_view key;  ///< the member name, inside an object
    std::string_view raw;  ///< a String's text between its quotes; a number, true, false or null as written
    std::size_t end = 0;   ///< the index just past the node and all inside it
  };

  /// Reads `text`; the views live as long as it. Reuses the nodes of the last read.
  /// A text already known to be UTF-8 (`known_utf8`) is not checked again.
  bool read(std::string_view text, bool known_utf8 = false);

  static constexpr std::size_t kRoot = 0;
  const Node& node(std::size_t i) const { return nodes_[i]; }
  /// The member `key` of the object at `i`; none when `i` is not an object or lacks it.
  std::optional<std::size_t> member(std::size_t i, std::string_view key) const;
  /// The String member `key` of the object at `i`.
  const Node* string_member(std::size_t i, std::string_view key) const;
  /// The children of the container at `i`, in order: from `i + 1`, each next at the last one's `end`.
  std::size_t first_child(std::size_t i) const { return i + 1; }

  /// The text a String node holds, its escapes decoded.
  static std::string text_of(const Node& string);
  /// Whether a String node holds exactly `want`.
  static bool text_is(const Node& string, std::string_view want);

 private:
  std::vector<Node> nodes_;
};

}  // namespace jiv::json_text
