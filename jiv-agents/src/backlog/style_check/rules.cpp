/*
 * Judges prose line by line against the style rules and returns each break as a Violation. `check`
 * calls `run_scoped`, which pairs each raw line with its masked copy, sorts the line by its
 * Markdown shape, looks for wrapped paragraphs and hands the line's sentences to `check_sentence`;
 * `check` then adds the word cap for two surfaces. Raw lines decide the shape, while masked lines
 * decide blankness and, outside list items, the text that is judged. `has_exception`,
 * `split_semicolons` and `violations_json` stand apart from that path. The patterns and word sets
 * are built on first use and only read afterwards.
 */
#include <algorithm>
#include <array>
#include <unordered_set>

#include "backlog/style_check/internal/patterns.h"
#include "backlog/style_check/style_check.h"
#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::backlog::style_check {
namespace {

using internal::compile_or_die;

// `line_exception` carries the multiline flag, so its anchors hold at each line of a whole text.
// The other patterns that begin with `^` match only at the start of what they are given, so they
// are run on one line or one sentence.
struct RulePatterns {
  regex::Regex list_marker = compile_or_die(R"(^\s{0,3}([-*+]|\d+[.)])\s+)", "style regex");
  // White space must follow the hashes, so "#tag" is no heading.
  regex::Regex heading = compile_or_die(R"(^\s{0,3}#{1,6}\s)", "style regex");
  regex::Regex html_block = compile_or_die(R"(^\s{0,3}</?[A-Za-z][A-Za-z0-9_-]*)", "style regex");
  regex::Regex ref_def = compile_or_die(R"(^\s{0,3}\[[^\]]+\]:\s)", "style regex");
  regex::Regex field_line = compile_or_die(R"(^\s{0,3}[A-Za-z][A-Za-z0-9_.-]*:[ \t])", "style regex");
  regex::Regex blockquote = compile_or_die(R"(^\s{0,3}>)", "style regex");
  // Group 1 is the bare word. The next character must not be a letter, digit, underscore or
  // hyphen, so "whenever" and "if-else" do not count but "if," does.
  regex::Regex condition = compile_or_die(R"(\b(if|when)(?:[^A-Za-z0-9_-]|$))", "condition regex", regex::flag::caseless);
  regex::Regex line_exception =
      compile_or_die(R"(^\s*style-exception:\s*(.+?)\s*$)", "style regex", regex::flag::multiline);
  regex::Regex comment_exception = compile_or_die(R"(<!--\s*style-exception:\s*(.+?)\s*-->)", "style regex");
  regex::Regex semicolon_space = compile_or_die(R"(;[ \t]+)", "style regex");
  regex::Regex trailing_semicolon = compile_or_die(R"(;[ \t]*$)", "style regex");
};

// The local static is initialised once even when threads arrive together, and it is const, so
// callers can share the reference without a lock.
const RulePatterns& rule_patterns() {
  static const RulePatterns p;
  return p;
}

const std::unordered_set<std::string>& modals() {
  static const std::unordered_set<std::string> s{"should", "would", "might", "could"};
  return s;
}

const std::unordered_set<std::string>& fillers() {
  static const std::unordered_set<std::string> s{"please", "thanks", "basically"};
  return s;
}

// Entries are lower case with a straight apostrophe, and a lookup must bring its word to that form
// first. Possessives such as "Tom's" are not listed and pass.
const std::unordered_set<std::string>& contractions() {
  static const std::unordered_set<std::string> s{
      "ain't",    "aren't",   "can't",    "could've", "couldn't", "daren't",  "didn't",   "doesn't",  "don't",
      "hadn't",   "hasn't",   "haven't",  "he'd",     "he'll",    "he's",     "here's",   "how'd",    "how'll",
      "how's",    "i'd",      "i'll",     "i'm",      "i've",     "isn't",    "it'd",     "it'll",    "it's",
      "let's",    "ma'am",    "might've", "mightn't", "must've",  "mustn't",  "needn't",  "o'clock",  "oughtn't",
      "shan't",   "she'd",    "she'll",   "she's",    "should've", "shouldn't", "that'd", "that'll",  "that's",
      "there's",  "they'd",   "they'll",  "they're",  "they've",  "'tis",     "'twas",    "we'd",     "we'll",
      "we're",    "we've",    "weren't",  "what'll",  "what're",  "what's",   "what've",  "when's",   "where's",
      "who'd",    "who'll",   "who're",   "who's",    "who've",   "why's",    "won't",    "would've", "wouldn't",
      "y'all",    "you'd",    "you'll",   "you're",   "you've"};
  return s;
}

constexpr std::array<std::string_view, 4> kPhrases{"thank you", "of course", "happy to", "feel free"};
constexpr std::array<std::string_view, 4> kAbbreviations{"e.g.", "i.e.", "vs.", "etc."};

std::string replace_char(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

// `from` must not be empty: `find` would then hit at `at` itself, `at` would not advance, and the
// loop would not end.
std::string replace_str(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size())
    out.append(s.substr(at, hit - at)).append(to);
  out.append(s.substr(at));
  return out;
}

// Returns a view into `w`, so the caller's storage must outlive it. A word made only of `chars`
// gives an empty view.
std::string_view strip_chars(std::string_view w, std::string_view chars) {
  const auto b = w.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  return w.substr(b, w.find_last_not_of(chars) - b + 1);
}

// Messages put the word between double quotes, so a double quote inside it becomes a single one
// and cannot end the quoted part early.
std::string shown(std::string_view word) { return replace_char(word, '"', '\''); }

// One sentence's checks, in the order the report keeps: length, semicolon, the
// per-word modal and filler words, the phrases, the contractions, the condition.
void check_sentence(const RulePatterns& p, const std::string& s, std::size_t cap, std::size_t index,
                    std::vector<Violation>& out) {
  const std::string n = std::to_string(index + 1);
  // The violation keeps the 0-based `index`, while the message text uses `n`, which counts from 1.
  auto add = [&](std::uint32_t rule, std::string detail) { out.push_back({rule, index, s, std::move(detail)}); };
  const auto words = text::unicode_words(s);
  if (words.size() > cap)
    add(kLength, "sentence " + n + " is " + std::to_string(words.size()) + " words. The cap is " + std::to_string(cap) + ".");
  if (s.find(';') != std::string::npos) add(kSemicolon, "sentence " + n + " has a semicolon. Split it into two sentences.");
  for (auto w : words) {
    const auto stripped = strip_word(w);
    const std::string lower = text::unicode_lower(stripped);
    // "may" is compared before lower-casing, so "May" as a month or at the start of a sentence
    // passes. The words in `modals()` are caught in any case.
    if (modals().contains(lower) || stripped == "may")
      add(kModal, "sentence " + n + " uses \"" + shown(w) + "\". Write \"can\", \"will\", or \"must\" instead.");
    if (fillers().contains(lower))
      add(kFiller, "sentence " + n + " uses the filler \"" + shown(w) +
                       "\". Delete it. The imperative alone reads stronger.");
  }
  const std::string lower_sentence = text::unicode_lower(s);
  // This is a substring search without word boundaries, so "unhappy tomorrow" contains "happy to"
  // and is reported. A phrase is reported once per sentence, however often it occurs.
  for (auto phrase : kPhrases)
    if (lower_sentence.find(phrase) != std::string::npos)
      add(kFiller, "sentence " + n + " uses the filler phrase \"" + std::string(phrase) + "\". Delete it.");
  for (auto w : words) {
    const std::string token(strip_token(text::unicode_lower(replace_str(w, "\u2019", "'"))));
    if (contractions().contains(token))
      add(kContraction, "sentence " + n + " has the contraction \"" + shown(w) + "\". Write the words out.");
  }
  // Only a sentence holding "if" or "when" in some case can break the rule; a
  // text with non-ASCII letters goes to the caseless pattern whatever it holds.
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && lower_sentence.find("if") == std::string::npos && lower_sentence.find("when") == std::string::npos) return;
  std::string_view body = s;
  // A later sentence on a line can open with a marker of its own, as in "Done. - If x, stop."
  // Without this cut, its "If" would not count as the start.
  if (auto m = internal::find(p.list_marker, body)) body.remove_prefix(m->end());
  const auto hits = internal::find_all(p.condition, body);
  if (hits.empty()) return;
  // Group 1 is a view into `body`, so equal data pointers mean that the word stands at offset
  // zero.
  const auto starts_at_zero = [&](const regex::Match& m) { return m.group(1)->data() == body.data(); };
  if (hits.size() == 1 && starts_at_zero(hits[0])) return;
  // Only the first condition word that is not at the start is reported, so a sentence gives at
  // most one violation of this rule. "If a is set, run b if c." skips the opening "If" and reports
  // the second.
  for (const auto& m : hits)
    if (!starts_at_zero(m)) {
      add(kCondition, "sentence " + n + " puts \"" + text::unicode_lower(*m.group(1)) +
                          "\" after the command. The condition must start the sentence.");
      return;
    }
}

// The second try drops the outer pipes and blanks, so "|---|---|" is tested as "---|---".
bool table_test(std::string_view stripped) {
  if (internal::matches(internal::delimiter_row(), stripped)) return true;
  return stripped.starts_with("|") && internal::matches(internal::delimiter_row(), strip_chars(stripped, "| \t"));
}

// Both tests are needed: a digit is equal to its own lower-case form, but it has no different
// upper-case form, so it is not lower case.
bool is_lower(std::string_view ch) {
  return text::unicode_lower(ch) == ch && text::unicode_upper(ch) != ch;
}

}  // namespace

std::string_view strip_word(std::string_view word) { return strip_chars(word, ".,;:!?\"'()"); }
std::string_view strip_token(std::string_view word) { return strip_chars(word, ".,;:!?\"()"); }

bool own_line_break(std::string_view stripped) {
  const auto end = stripped.find_last_not_of(" \t");
  if (end == std::string_view::npos) return false;
  const std::string_view s = stripped.substr(0, end + 1);
  // A run of "=" or "-" counts at any length, even a single character. An all-blank line has to be
  // refused before this point, since an empty view would pass both searches.
  if (s.find_first_not_of('=') == std::string_view::npos || s.find_first_not_of('-') == std::string_view::npos)
    return true;
  // Blanks between the marks do not matter: "* * *" packs to "***" and is a break. "**" is too
  // short, and "*-*" mixes two marks.
  std::string packed;
  for (char c : s)
    if (c != ' ' && c != '\t') packed += c;
  if (packed.size() < 3 || (packed[0] != '*' && packed[0] != '-' && packed[0] != '_')) return false;
  return packed.find_first_not_of(packed[0]) == std::string::npos;
}

std::vector<std::string> split_sentences(std::string_view line) {
  std::string s(line);
  // Each dot of an abbreviation becomes a NUL so that the scan below does not stop at it. The NULs
  // turn back into dots once the pieces are cut, which also means that a NUL already in the input
  // comes out as a dot.
  for (auto abbr : kAbbreviations) s = replace_str(s, abbr, replace_char(abbr, '.', '\0'));
  std::vector<std::string> pieces;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '.' || c == '!' || c == '?') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        auto cp = text::decode_lenient(s, j);
        if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
        j += cp.len;
      }
      // A mark ends a sentence only when white space follows, so "1.5" stays whole and "Why?!" is
      // cut after the "!". A mark at the very end is left to the final piece.
      if (j > i + 1) {
        pieces.push_back(s.substr(start, i + 1 - start));
        start = i = j;
        continue;
      }
    }
    ++i;
  }
  pieces.push_back(s.substr(start));
  std::vector<std::string> out;
  for (auto& piece : pieces) {
    piece = replace_char(piece, '\0', '.');
    if (!text::trim(piece, text::Blanks::Unicode).empty()) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<Violation> run_scoped(std::string_view text, const std::optional<std::set<std::size_t>>& scope) {
  const RulePatterns& p = rule_patterns();
  const auto raw = internal::split_lines(text);
  const auto masked = internal::split_lines(mask(text));
  std::vector<Violation> out;
  bool previous_prose = false, table = false;
  // Counts sentences on reported lines only and runs on across lines, so sentence numbers refer to
  // the whole text or, with a scope, to the scoped lines.
  std::size_t counter = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& line = raw[i];
    const std::string_view masked_line = i < masked.size() ? std::string_view(masked[i]) : std::string_view();
    // Blankness comes from the masked line, so a fenced code block separates paragraphs just as an
    // empty line does.
    const bool blank = text::trim(masked_line, text::Blanks::Unicode).empty();
    const std::string_view stripped = internal::lstrip(line);
    // Each block pattern needs its lead character first; the prefix tests let
    // plain prose lines skip the pattern searches.
    const char lead = stripped.empty() ? '\0' : stripped.front();
    const bool maybe_marker = lead == '-' || lead == '*' || lead == '+' || (lead >= '0' && lead <= '9');
    const auto marker = maybe_marker ? internal::find(p.list_marker, line) : std::nullopt;
    const bool has_pipe = line.find('|') != std::string::npos;
    if (blank || !has_pipe) table = false;
    // `other` lines (tables, headings, breaks, fields) neither continue a paragraph nor can be
    // continued. `opens` lines (list items, quotes) start a paragraph that the next line may
    // wrongly continue. A `continues` line breaks the wrap rule only when prose stands directly
    // above it.
    enum class Kind { other, opens, continues } kind;
    // In "a | b", "--|--", "1 | 2" the first line is a table row because a delimiter row comes
    // next, the second is that row, and the third relies on `table`. This test and the one for
    // breaks come before the marker test, because "- - -" also looks like a list item.
    if (table_test(stripped) ||
        (has_pipe && i + 1 < raw.size() && table_test(internal::lstrip(raw[i + 1]))) ||
        (table && has_pipe && !blank)) {
      table = true;
      kind = Kind::other;
    } else if ((lead == '#' && internal::matches(p.heading, line)) || own_line_break(stripped) ||
               (lead == '<' && internal::matches(p.html_block, line)) ||
               (lead == '[' && internal::matches(p.ref_def, line)) ||
               (line.find(':') != std::string::npos && internal::matches(p.field_line, line))) {
      kind = Kind::other;
    } else if (marker || (lead == '>' && internal::matches(p.blockquote, line))) {
      kind = Kind::opens;
    } else {
      kind = Kind::continues;
    }
    if (blank) {
      previous_prose = false;
      continue;
    }
    const bool in_scope = !scope || scope->contains(i + 1);
    if (kind == Kind::continues && previous_prose && in_scope)
      out.push_back({kWrap, i, std::string(text::trim(masked_line, text::Blanks::Unicode)),
                     "line " + std::to_string(i + 1) +
                         " continues the paragraph above. A paragraph is one physical line. Join the two lines, or "
                         "put a blank line between them."});
    // This has to precede the scope test, or a scoped line would not see that the unscoped line
    // above it is prose.
    previous_prose = kind != Kind::other;
    if (!in_scope) continue;
    // A list item is judged on its raw text without the marker, so "- Run `a; b` now." breaks the
    // semicolon rule, while the same line without the marker is judged as "Run x now."
    const std::string sentence_text =
        marker ? line.substr(0, marker->start()) + line.substr(marker->end()) : std::string(masked_line);
    const std::size_t cap = marker ? 20 : 25;
    for (const auto& s : split_sentences(sentence_text)) check_sentence(p, s, cap, counter++, out);
  }
  return out;
}

std::vector<Violation> check(std::string_view text, std::string_view surface, std::optional<std::int64_t> word_cap) {
  auto out = run_scoped(text, std::nullopt);
  if (surface != "mail" && surface != "encounter") return out;
  // A missing or negative cap means 80. Zero is a real cap that a single word exceeds.
  const std::uint64_t cap = word_cap && *word_cap >= 0 ? static_cast<std::uint64_t>(*word_cap) : 80;
  const std::string masked = mask(text);
  const std::size_t count = text::unicode_words(masked).size();
  if (count > cap) {
    const std::string_view first = std::string_view(masked).substr(0, masked.find('\n'));
    out.push_back({kWordcap, 0, std::string(text::trim(first, text::Blanks::Unicode)),
                   "this message runs " + std::to_string(count) + " words. The cap is " + std::to_string(cap) +
                       " words."});
  }
  return out;
}

std::optional<std::string> has_exception(std::string_view text) {
  const RulePatterns& p = rule_patterns();
  // The line form wins whenever it matches. If its reason turns out blank, the result is none and
  // the comment form is not tried.
  auto m = internal::find(p.line_exception, text);
  if (!m) m = internal::find(p.comment_exception, text);
  if (!m) return std::nullopt;
  const auto reason = text::trim(m->group(1).value_or(""), text::Blanks::Unicode);
  if (reason.empty()) return std::nullopt;
  return std::string(reason);
}

std::string split_semicolons(std::string_view text) {
  const RulePatterns& p = rule_patterns();
  const auto breaks = internal::find_all(p.semicolon_space, text);
  // The trailing form runs only when no semicolon has a blank after it. With one spaced break
  // present, a bare final semicolon stays as it is.
  if (breaks.empty()) {
    auto m = internal::find(p.trailing_semicolon, text);
    if (!m) return std::string(text);
    return std::string(text.substr(0, m->start())) + "." + std::string(text.substr(m->end()));
  }
  std::string out(text.substr(0, breaks[0].start()));
  for (std::size_t k = 0; k < breaks.size(); ++k) {
    const std::size_t from = breaks[k].end();
    const std::size_t to = k + 1 < breaks.size() ? breaks[k + 1].start() : text.size();
    std::string_view part = text.substr(from, to - from);
    out += ". ";
    // A break at the very end of the text leaves an empty part, which has no first character to
    // decode.
    if (!part.empty()) {
      // The whole first code point is taken, not one byte, so that "élan" becomes "Élan". Bytes
      // that do not decode are copied unchanged.
      const auto cp = text::decode_lenient(part, 0);
      const std::string_view first = part.substr(0, cp.len);
      out += cp.valid && is_lower(first) ? text::unicode_upper(first) : std::string(first);
      part.remove_prefix(cp.len);
    }
    out += part;
  }
  return out;
}

json_text::Json violations_json(const std::vector<Violation>& violations) {
  json_text::Json array = json_text::Json::array();
  for (const auto& v : violations) {
    json_text::Json o = json_text::Json::object();
    o["rule"] = v.rule;
    o["sentence_index"] = v.sentence_index;
    o["sentence"] = v.sentence;
    o["detail"] = v.detail;
    array.push_back(std::move(o));
  }
  return array;
}

}  // namespace jiv::backlog::style_check
