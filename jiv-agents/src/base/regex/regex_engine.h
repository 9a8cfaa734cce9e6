#pragma once
// The system's one regular-expression engine. Every pattern is compiled in the same
// dialect: UTF-8 text, Unicode classes (`\w`, `\b`, `\s`, `\d` and POSIX classes
// follow Unicode properties; `\p{Alphabetic}`, `\x{HHHH}` and `(?P<name>...)` are
// understood) and `$` matching only at the very end of the text, never before a
// final newline. Every match runs under a match limit, so a pattern that backtracks
// without end on outside text returns an error instead of holding the process.
//
// A compiled `Regex` is immutable: one value may be matched from any number of
// threads at once, and copies share the compiled code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::regex {

/// Why a pattern did not compile or a match could not be decided.
struct RegexError {
  enum class Kind {
    Pattern,     ///< the pattern does not compile; `offset` points into it
    MatchLimit,  ///< the match gave up at the match, depth or heap limit
    Text,        ///< the text is not valid UTF-8; `offset` points into it
    Other,       ///< any other failure of the engine (e.g. out of memory)
  };
  Kind kind = Kind::Other;
  std::string text;  ///< e.g. "missing closing parenthesis at offset 8", "match limit exceeded"
  std::size_t offset = 0;

  std::string message() const { return text; }
};

/// Compile options beyond the fixed dialect, combined with `|`.
using Flags = std::uint32_t;
namespace flag {
inline constexpr Flags none = 0;
inline constexpr Flags caseless = 1u << 0;   ///< letters match in either case (Unicode folding)
inline constexpr Flags multiline = 1u << 1;  ///< `^` and `$` also match at internal newlines
inline constexpr Flags dotall = 1u << 2;     ///< `.` also matches a newline
inline constexpr Flags extended = 1u << 3;   ///< whitespace and `#` comments in the pattern are ignored
inline constexpr Flags jit = 1u << 4;        ///< compile to machine code, for patterns matched often
}  // namespace flag

/// How many backtracking steps one match may take before it fails with MatchLimit.
inline constexpr std::uint32_t kDefaultMatchLimit = 1'000'000;

/// A pattern that matches exactly `text`: every ASCII character other than a
/// letter or digit is escaped, so no character of outside text (an id, a name)
/// can change what the pattern means, in any flag's mode.
std::string quote(std::string_view text);

class Regex;
struct Compiled;  // the engine's compiled code, private to regex_engine.cpp

/// One match: the spans of the whole match (group 0) and of every capture group, as
/// views into the text that was searched (which must outlive the match).
class Match {
 public:
  /// Group 0 and every capture group of the pattern.
  std::size_t size() const { return spans_.size(); }
  /// The text of group `i`; none when the group took no part in the match or does not exist.
  std::optional<std::string_view> group(std::size_t i) const;
  /// The text of the named group; none when unset or no group has that name.
  std::optional<std::string_view> group(std::string_view name) const;
  /// The whole matched text.
  std::string_view str() const { return *group(0); }
  /// Byte offsets of the whole match in the text.
  std::size_t start() const { return spans_[0].first; }
  std::size_t end() const { return spans_[0].second; }

 private:
  friend class Regex;
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  ///< (start, end), kUnset when unset
  std::shared_ptr<const Compiled> code_;                    ///< for group names
};

class Regex {
 public:
  /// Compiles `pattern` in the system's dialect with the given extra flags.
  static Result<Regex, RegexError> compile(std::string_view pattern, Flags flags = flag::none,
                                           std::uint32_t match_limit = kDefaultMatchLimit);

  /// Whether the whole text matches (as if the pattern were `\A(?:pattern)\z`).
  Result<bool, RegexError> matches(std::string_view text) const;
  /// Whether the pattern matches anywhere in the text.
  Result<bool, RegexError> search(std::string_view text) const;
  /// The leftmost match at or after byte `start`, with its captures; none when there is none.
  Result<std::optional<Match>, RegexError> find(std::string_view text, std::size_t start = 0) const;

  /// The pattern as given.
  const std::string& pattern() const;
  /// How many capture groups the pattern has (group 0 not counted).
  std::size_t capture_count() const;
  /// The names of the named groups, in group-number order.
  std::vector<std::string> group_names() const;
  /// The number of the named group, or none.
  std::optional<std::size_t> group_number(std::string_view name) const;

 private:
  explicit Regex(std::shared_ptr<const Compiled> code) : code_(std::move(code)) {}
  Result<int, RegexError> run(std::string_view text, std::size_t start, std::uint32_t options, Match* out) const;
  std::shared_ptr<const Compiled> code_;
};

}  // namespace jiv::regex
