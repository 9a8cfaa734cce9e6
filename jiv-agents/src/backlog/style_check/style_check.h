#pragma once
// The prose style check that agent-written text passes (mail, votes, pull-request
// bodies, comments, Markdown). It works on two views of a text: the raw lines and
// the masked lines, in which code, quotations, links, paths, flags, tables and log
// lines are blanked or replaced so that only prose is judged.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::style_check {

/// The rule numbers, in report order.
enum Rule : std::uint32_t {
  kLength = 1,
  kSemicolon = 2,
  kModal = 3,
  kContraction = 4,
  kCondition = 5,
  kWrap = 6,
  kWordcap = 7,
  kFiller = 8,
};

/// One broken rule. `sentence_index` is the 0-based sentence among those examined,
/// the 0-based line for `wrap` (the lines a fixer joins) and 0 for `wordcap`.
struct Violation {
  std::uint32_t rule = 0;
  std::size_t sentence_index = 0;
  std::string sentence;
  std::string detail;
  bool operator==(const Violation&) const = default;
};

/// The masked copy of `text`, one output line per input line ("\r\n" read as "\n").
std::string mask(std::string_view text);

/// The line and sentence rules over `text`; with a scope, only its 1-based lines
/// are reported on (the others still shape the paragraphs).
std::vector<Violation> run_scoped(std::string_view text, const std::optional<std::set<std::size_t>>& scope);

/// Every rule over `text`; the word cap (80 unless given) applies to "mail" and
/// "encounter" only.
std::vector<Violation> check(std::string_view text, std::string_view surface, std::optional<std::int64_t> word_cap);

/// The reason of the text's style exception, trimmed; none when it has none.
std::optional<std::string> has_exception(std::string_view text);

/// `text` with each semicolon-and-space break turned into a sentence break.
std::string split_semicolons(std::string_view text);

/// The JSON array of the violations' objects, in list order.
json_text::Json violations_json(const std::vector<Violation>& violations);

/// The human report of `violations` for `surface`; empty for none.
std::string format_violations(const std::vector<Violation>& violations, std::string_view surface);

/// The sentences of one line's text, abbreviations kept whole.
std::vector<std::string> split_sentences(std::string_view text);

/// Whether a stripped line is a thematic break or a setext underline.
bool own_line_break(std::string_view stripped);

/// A word without surrounding punctuation and quotes (`strip_word`), or without
/// the same punctuation but keeping apostrophes (`strip_token`).
std::string_view strip_word(std::string_view word);
std::string_view strip_token(std::string_view word);

}  // namespace jiv::backlog::style_check
