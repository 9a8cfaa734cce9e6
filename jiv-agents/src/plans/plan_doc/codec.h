#pragma once
// Plan front matter as the plan readers take it: a narrow, line-oriented YAML
// subset between "---" fences where every value is text of one of four kinds
// (an inline list, a block list, a block text, a single-line scalar), keys in
// the order the file gave them, each once.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::plan_doc::codec {

/// `key: [a, b]`.
struct InlineList {
  std::vector<std::string> items;
  bool operator==(const InlineList&) const = default;
};
/// `key:` followed by `- item` lines.
struct BlockList {
  std::vector<std::string> items;
  bool operator==(const BlockList&) const = default;
};
/// `key:` followed by indented raw lines, kept as read.
struct Block {
  std::string text;
  bool operator==(const Block&) const = default;
};
/// `key: value` on one line.
struct Scalar {
  std::string text;
  bool operator==(const Scalar&) const = default;
};
using Value = std::variant<InlineList, BlockList, Block, Scalar>;

/// Ordered key and value pairs, each key once.
struct Fields {
  std::vector<std::pair<std::string, Value>> pairs;
  /// Replaces the value of `key` in its place, else appends the pair.
  void insert(std::string key, Value value);
  /// The value of `key`, or null.
  const Value* find(std::string_view key) const;
};

/// A document split at its front matter.
struct Parsed {
  Fields fields;
  std::string frontmatter;  ///< the raw text between the fences
  std::string body;         ///< the text after the closing fence (the whole text without front matter)
};

/// The fields and body of `document`; the message of the first line that does
/// not parse. A document without a closed front matter has no fields.
Result<Parsed, std::string> parse_frontmatter(std::string_view document);

/// A scalar as written: trimmed, and unquoted from '...' or "...".
std::string parse_scalar(std::string_view text);

/// The items of an inline list's inner text, split at commas outside double quotes.
std::vector<std::string> parse_inline_list(std::string_view inner);

}  // namespace jiv::plan_doc::codec
