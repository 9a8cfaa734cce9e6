#pragma once
// The attention page as text: a new page of an item, the operator's answer
// read back from it, the page closed in place, the title and slug that cannot
// break a link, the hashes that tell when a page has settled, and the index
// page. Pure functions: no file, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "needs/attention/attention.h"
#include "needs/attention/attention_route.h"

namespace jiv::attention_file {

/// The answer a page gives.
struct Unanswered {
  bool operator==(const Unanswered&) const = default;
};
struct OptionAnswer {
  std::uint32_t n = 0;
  bool operator==(const OptionAnswer&) const = default;
};
struct WordsAnswer {
  std::string text;
  bool operator==(const WordsAnswer&) const = default;
};
struct DoneAnswer {
  bool operator==(const DoneAnswer&) const = default;
};
/// Handed to the team; recorded through other roads, never read from a page.
struct DelegateAnswer {
  bool operator==(const DelegateAnswer&) const = default;
};
/// Two or more options ticked.
struct ConflictAnswer {
  bool operator==(const ConflictAnswer&) const = default;
};
using AttentionAnswer =
    std::variant<Unanswered, OptionAnswer, WordsAnswer, DoneAnswer, DelegateAnswer, ConflictAnswer>;

/// One open page of the index.
struct IndexEntry {
  std::string stem, question_id, title, kind;
  std::vector<std::string> blocks;
  std::string lead, asked_at;
};

/// One closed page of the index.
struct DoneEntry {
  std::string stem, question_id, title, status, answered_at, answer;
};

/// "<" as "&lt;", then ">" as "&gt;"; nothing else.
std::string escape_text(std::string_view text);
/// "unknown" for a blank text, else the text as it is.
std::string fill_unknown(std::string_view text);
/// "a" to "z" for 1 to 26, else the decimal number.
std::string option_letter(std::uint32_t n);
/// The first line trimmed, without "[", "]", "|", CR and LF, at most 120 characters.
std::string page_title(std::string_view text);
/// The title's ASCII letters (lower case) and digits, every other run one "-",
/// at most 24 characters, no "-" at either end.
std::string page_slug(std::string_view text);

/// The full text of a new page for the item and its routing.
std::string render_page(const attention::AttentionItem& item, const attention_route::Routing& routing);

/// The lines under "## {name}" up to the next "## " heading; none without the heading.
std::optional<std::vector<std::string>> section(std::string_view body, std::string_view name);

/// The operator's answer on the page.
AttentionAnswer read_page_answer(std::string_view page);

/// The page closed: status, answer, answered_at and recorded_by set (an empty
/// text removes the key), the record line appended. A page that does not
/// parse comes back unchanged.
std::string close_page(std::string_view page, std::string_view status, std::string_view answer,
                       std::string_view answered_at, std::string_view recorded_by, std::string_view record_line);

/// FNV-1a of the page's body, or of the whole text when it does not parse.
std::uint64_t body_hash(std::string_view page);
/// `body_hash` with the front matter answer folded in: it changes with the
/// body or the answer, and with no other key.
std::uint64_t settle_key(std::string_view page);

/// The generated index page: open entries newest first, then at most 20 done
/// entries in the order given.
std::string render_index(const std::vector<IndexEntry>& open, const std::vector<DoneEntry>& done);

}  // namespace jiv::attention_file
