/*
 * Wraps PCRE2 so that a pattern is compiled once into a shared block and then matched through one
 * private path. Regex::compile turns flags into engine options, attaches the match limit and reads
 * the group table. matches, search and find all go through run, which borrows the calling thread's
 * scratch match data and sorts the engine's return code into a hit, a miss or a typed error. A
 * hit's offsets are copied into the Match, because the next match on that thread overwrites the
 * scratch.
 */
#include "base/regex/regex_engine.h"
#include "base/regex/internal/process_state.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace jiv::regex {

// The compiled code and the match context carrying its limit. Neither changes after
// compilation, which is what lets many threads match with them at once; each thread
// brings its own match data.
struct Compiled {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  std::size_t captures = 0;
  std::vector<std::pair<std::string, std::size_t>> names;  ///< in group-number order

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  // PCRE2's free functions ignore null, so this also releases a block that compile gave up on
  // before it had code or a context.
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

namespace {

constexpr std::uint32_t kDialect = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;

// PCRE2 returns a negative number for a code it does not know; the text is then the bare number.
std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return fmt::format("regex engine error {}", code);
  return reinterpret_cast<const char*>(buf);
}

// The engine refuses a null pointer even for an empty text.
PCRE2_SPTR bytes(std::string_view s) { return reinterpret_cast<PCRE2_SPTR>(s.data() ? s.data() : ""); }

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// PCRE2's error codes are negative and count downwards, so the range runs from ERR1 (-3) to ERR21
// (-23).
bool is_utf_error(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    // isalnum is undefined for a negative char, which bytes past ASCII are where char is signed.
    const auto u = static_cast<unsigned char>(c);
    // A backslash before any ASCII non-alphanumeric is a literal in PCRE2;
    // bytes past ASCII are UTF-8 text and stand for themselves.
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

Result<Regex, RegexError> Regex::compile(std::string_view pattern, Flags flags, std::uint32_t match_limit) {
  std::uint32_t options = kDialect;
  if (flags & flag::caseless) options |= PCRE2_CASELESS;
  // PCRE2 ignores DOLLAR_ENDONLY once MULTILINE is set, so with this flag `$` also matches before
  // a final newline.
  if (flags & flag::multiline) options |= PCRE2_MULTILINE;
  if (flags & flag::dotall) options |= PCRE2_DOTALL;
  if (flags & flag::extended) options |= PCRE2_EXTENDED;

  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  int err = 0;
  PCRE2_SIZE offset = 0;
  compiled->code = pcre2_compile(bytes(pattern), pattern.size(), options, &err, &offset, nullptr);
  if (!compiled->code)
    return Err(RegexError{RegexError::Kind::Pattern, fmt::format("{} at offset {}", engine_message(err), offset),
                          static_cast<std::size_t>(offset)});
  // Without JIT support (or memory for it) the interpreter runs the same pattern.
  if (flags & flag::jit) (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);

  compiled->context = pcre2_match_context_create(nullptr);
  if (!compiled->context) return Err(RegexError{RegexError::Kind::Other, "out of memory", 0});
  pcre2_set_match_limit(compiled->context, match_limit);

  std::uint32_t captures = 0, count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(compiled->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(compiled->code, PCRE2_INFO_NAMETABLE, &table);
  compiled->captures = captures;
  for (std::uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR e = table + static_cast<std::size_t>(i) * entry;
    // Each table entry is a two-byte group number, high byte first, then the zero-terminated name:
    // bytes 1 and 4 give group 260.
    std::size_t number = (static_cast<std::size_t>(e[0]) << 8) | e[1];
    compiled->names.emplace_back(reinterpret_cast<const char*>(e + 2), number);
  }
  // PCRE2 lists names alphabetically: effort (2), model (1), tail (3) becomes model, effort, tail.
  std::sort(compiled->names.begin(), compiled->names.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  return Regex(std::move(compiled));
}

Result<int, RegexError> Regex::run(std::string_view text, std::size_t start, std::uint32_t options, Match* out) const {
  // PCRE2 would report a start past the end as an error; here it is simply no match. A start equal
  // to the size still runs, since an empty match is possible there.
  if (start > text.size()) return 0;
  pcre2_match_data* md = internal::scratch().get(static_cast<std::uint32_t>(code_->captures + 1));
  if (!md) return Err(RegexError{RegexError::Kind::Other, "out of memory", 0});
  int rc = pcre2_match(code_->code, bytes(text), text.size(), start, options, md, code_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  if (rc < 0) {
    if (is_limit(rc)) return Err(RegexError{RegexError::Kind::MatchLimit, engine_message(rc), 0});
    if (is_utf_error(rc)) {
      std::size_t at = pcre2_get_startchar(md);
      return Err(RegexError{RegexError::Kind::Text, fmt::format("{} at offset {}", engine_message(rc), at), at});
    }
    // A start inside a multi-byte character ends up here: PCRE2 gives it a code of its own,
    // outside the UTF-8 range.
    return Err(RegexError{RegexError::Kind::Other, engine_message(rc), 0});
  }
  if (out) {
    out->text_ = text;
    out->code_ = code_;
    out->spans_.resize(code_->captures + 1);
    // rc counts only up to the highest group that matched, but PCRE2 marks the later ones unset
    // too, so every pair can be read.
    for (std::size_t i = 0; i <= code_->captures; ++i) {
      PCRE2_SIZE b = ov[2 * i], e = ov[2 * i + 1];
      out->spans_[i] = b == PCRE2_UNSET ? std::pair{Match::kUnset, Match::kUnset} : std::pair{b, e};
    }
  }
  return 1;
}

Result<bool, RegexError> Regex::matches(std::string_view text) const {
  // The end anchor acts during matching, so `a|ab` on "ab" backtracks from `a` to `ab`. PCRE2's
  // JIT code does not support these two options, so the interpreter runs even for a pattern
  // compiled with the jit flag.
  JIV_ASSIGN_OR_RETURN(auto r, run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, nullptr));
  return r > 0;
}

Result<bool, RegexError> Regex::search(std::string_view text) const {
  JIV_ASSIGN_OR_RETURN(auto r, run(text, 0, 0, nullptr));
  return r > 0;
}

Result<std::optional<Match>, RegexError> Regex::find(std::string_view text, std::size_t start) const {
  Match m;
  JIV_ASSIGN_OR_RETURN(auto r, run(text, start, 0, &m));
  if (r == 0) return std::optional<Match>();
  return std::optional<Match>(std::move(m));
}

const std::string& Regex::pattern() const { return code_->pattern; }

std::size_t Regex::capture_count() const { return code_->captures; }

std::vector<std::string> Regex::group_names() const {
  std::vector<std::string> out;
  for (const auto& [name, number] : code_->names) out.push_back(name);
  return out;
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
  for (const auto& [n, number] : code_->names)
    if (n == name) return number;
  return std::nullopt;
}

std::optional<std::string_view> Match::group(std::size_t i) const {
  if (i >= spans_.size() || spans_[i].first == kUnset) return std::nullopt;
  return text_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  // A default-constructed Match has no compiled code to look names up in.
  if (!code_) return std::nullopt;
  for (const auto& [n, number] : code_->names)
    if (n == name) return group(number);
  return std::nullopt;
}

}  // namespace jiv::regex
