#pragma once
// Walking the review journal text: one JSON event per line. A journal holds tens
// of thousands of attestations for other heads and branches, so each reader first
// asks of a line's raw bytes whether it can matter before it parses it: a value
// decoded from a JSON string that holds no escape stands in the raw text as it
// is, so a line without a backslash that lacks a text cannot hold it.

#include <string.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::loopcheck::coverage::journal_lines {

using Json = json_text::Json;

/// Calls `fn(line)` for each line of `text` split at "\n", a trailing "\r" removed.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == text.size()) break;
    at = end + 1;
  }
}

/// Whether `line` holds `needle` (an empty needle is held everywhere).
inline bool contains(std::string_view line, std::string_view needle) {
  if (needle.empty()) return true;
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

/// Whether the raw line may hold a JSON string equal to `needle`: it holds the
/// needle itself, or an escape that could spell it.
inline bool may_hold(std::string_view line, std::string_view needle) {
  return contains(line, needle) || line.find('\\') != std::string_view::npos;
}

/// The places of one needle in a whole text, asked line by line in text order:
/// one search of the text instead of one per line.
class Occurrences {
 public:
  Occurrences(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {
    if (needle.empty() || needle.find('\n') != std::string_view::npos) {
      per_line_ = !needle.empty();
      return;
    }
    for (const char* at = text.data(); at != nullptr;) {
      std::size_t left = text.size() - static_cast<std::size_t>(at - text.data());
      const void* hit = ::memmem(at, left, needle.data(), needle.size());
      if (hit == nullptr) break;
      std::size_t off = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      at_.push_back(off);
      at = text.data() + off + 1;
      if (off + 1 >= text.size()) break;
    }
  }
  /// Whether `line`, a view into the text at or after every line asked before, holds the needle.
  bool in(std::string_view line) {
    if (per_line_) return contains(line, needle_);
    std::size_t begin = static_cast<std::size_t>(line.data() - text_.data()), end = begin + line.size();
    while (next_ < at_.size() && at_[next_] < begin) ++next_;
    return next_ < at_.size() && at_[next_] + needle_.size() <= end;
  }

 private:
  std::string_view text_, needle_;
  std::vector<std::size_t> at_;
  std::size_t next_ = 0;
  bool per_line_ = false;
};

/// Whether an attestation on this line can be in scope for `branch` and `head`.
inline bool may_be_in_scope(std::string_view line, std::string_view branch, std::string_view head) {
  if (line.find('\\') != std::string_view::npos) return true;
  return (!head.empty() && contains(line, head)) || (!branch.empty() && contains(line, branch));
}

/// The line's value, or none when it is not JSON.
std::optional<Json> parse(std::string_view line);

/// The text at a JSON pointer-like path of plain keys, or null when it is absent
/// or not a string.
const std::string* text_at(const Json& v, std::string_view key);
const std::string* data_text(const Json& event, std::string_view key);
const Json* data_value(const Json& event, std::string_view key);

/// An event's "type" is exactly `type`.
bool has_type(const Json& event, std::string_view type);

/// `name` without its leading "/" characters.
std::string_view strip_slashes(std::string_view name);

}  // namespace jiv::loopcheck::coverage::journal_lines
