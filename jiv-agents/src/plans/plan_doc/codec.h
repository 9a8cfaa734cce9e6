#pragma once
// Plan front matter as the plan readers take it: a narrow, line-oriented YAML
// subset between "---" fences where every value is text of one of four kinds
// (an inline list, a block list, a block text, a single-line scalar), keys in
// the order the file gave them, each once.

#include <filesystem>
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
  /// True when a pair has `key`.
  bool contains_key(std::string_view key) const;
  /// Removes every pair with `key`, the others keeping their order.
  void remove(std::string_view key);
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

/// The front matter lines of `fields`, without fences or a final line feed.
std::string serialize_frontmatter(const Fields& fields);

/// The whole document: the fenced front matter of `fields`, then `body` byte for byte.
std::string serialize_document(const Fields& fields, std::string_view body);

/// A plan file as read: the resolved path, its fields and its body.
struct PlanFile {
  std::filesystem::path path;
  Fields fields;
  std::string body;
};

/// Why a plan file cannot be read.
struct ReadError {
  enum class Kind { Missing, Malformed };
  Kind kind;
  std::string text;
  std::string message() const { return text; }
};

/// The path itself when it exists, else the path with a "#group-N" suffix cut
/// from its file name when that one exists, else the path as given.
std::filesystem::path resolve_plan_path(const std::filesystem::path& path);

/// Reads and parses the plan at `resolve_plan_path(path)`.
Result<PlanFile, ReadError> read_plan_file(const std::filesystem::path& path);

/// Writes the document of `fields` and `body` through `atomic_write`; refuses,
/// leaving the file untouched, a key, scalar or list item that holds a line
/// break, since the next read of such a plan would fail.
Result<void, std::string> write_plan_file(const std::filesystem::path& path, const Fields& fields,
                                          std::string_view body);

/// Replaces `path` with `bytes` through a temporary file beside it and a rename,
/// keeping an existing file's permission bits; the parents are made when missing.
Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes);

/// True when `text` written bare would read back differently (or not at all).
bool bare_is_ambiguous(std::string_view text);

/// `text` in double quotes, with double quotes and backslashes escaped.
std::string quote_item(std::string_view text);

/// An inline list item as written: quoted when it holds a list delimiter or is ambiguous bare.
std::string serialize_item(std::string_view text);

/// The items of an inline list as written between its brackets.
std::string serialize_inline_list(const std::vector<std::string>& items);

/// A scalar as written: trimmed, and unquoted from '...' or "...".
std::string parse_scalar(std::string_view text);

/// The items of an inline list's inner text, split at commas outside double quotes.
std::vector<std::string> parse_inline_list(std::string_view inner);

}  // namespace jiv::plan_doc::codec
