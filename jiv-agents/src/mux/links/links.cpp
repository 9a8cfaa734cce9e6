/*
 * Finds clickable things in a line of terminal text (existing file paths, web addresses, mail ids,
 * senders and handles) and builds and checks the link strings for them. The finders work on code
 * points and return half-open ranges of code point indexes, with any text they carry in UTF-8.
 * Callers holding UTF-8 convert it with `chars_of` first. Candidates are scanned greedily and then
 * cut back by `trim_tail`, so that sentence punctuation stays outside a path or web link.
 */
#include "mux/links/links.h"

#include <system_error>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::link {

namespace {

constexpr std::u32string_view kJvmail = U"jvmail-";
// Space, middle dot, space: three code points, which is what the index arithmetic in
// `find_mail_sender` counts.
constexpr std::u32string_view kSep = U" \u00B7 ";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool is_url_char(char32_t c) {
  if (ascii_alnum(c)) return true;
  static constexpr std::u32string_view extra = U"-._~:/?#[]@!$&'()*+,;=%";
  return extra.find(c) != std::u32string_view::npos;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// `word` must already be in lower case, as only the line is folded. `i` must not exceed the line's
// size, or the subtraction wraps.
bool starts_with_nocase(std::u32string_view line, size_t i, std::u32string_view word) {
  if (line.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k)
    if (ascii_lower(line[i + k]) != word[k]) return false;
  return true;
}

// Does no bounds check; the caller must first make sure that 12 characters follow `at`.
bool twelve_hex(std::u32string_view line, size_t at) {
  for (size_t k = 0; k < 12; ++k)
    if (!ascii_hex(line[at + k])) return false;
  return true;
}

// The path and line of "path:N" (the last colon and an unsigned 32-bit number), else the whole text.
std::pair<std::string_view, std::optional<uint32_t>> split_line_suffix(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text, std::nullopt};
  if (auto n = text::parse_decimal<uint32_t>(text.substr(colon + 1))) return {text.substr(0, colon), n};
  return {text, std::nullopt};
}

bool has_blank_or_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto cp = text::decode_lenient(s, i);
    if (cp.valid && (text::is_unicode_space(cp.cp) || is_control(cp.cp))) return true;
    if (!cp.valid && static_cast<unsigned char>(s[i]) < 0x20) return true;
    i += cp.len;
  }
  return false;
}

}  // namespace

std::u32string chars_of(std::string_view utf8_text) {
  std::u32string out;
  const std::string clean = text::utf8_lossy(utf8_text);
  // The byte count is an upper bound on the code points, so the string does not grow again.
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    const auto cp = text::decode_lenient(clean, i);
    out.push_back(cp.cp);
    i += cp.len;
  }
  return out;
}

// The colon is not a delimiter, so "a.cpp:12" stays one token and keeps its line number.
bool is_path_char(char32_t c) {
  if (text::is_unicode_space(c) || is_control(c)) return false;
  static constexpr std::u32string_view delims = U"<>()[]{}\"'`,;!?&|*";
  return delims.find(c) == std::u32string_view::npos;
}

// Returns how many characters to keep. Punctuation always goes, but a closing bracket goes only
// while closers outnumber openers: "x(1))." loses the dot and one bracket, then stops at "x(1)"
// with one of each.
size_t trim_tail(std::u32string_view token) {
  size_t keep = token.size();
  while (keep > 0) {
    const char32_t c = token[keep - 1];
    static constexpr std::u32string_view punct = U"!\"',.:;?";
    if (punct.find(c) != std::u32string_view::npos) {
      --keep;
      continue;
    }
    char32_t open = 0;
    if (c == ')') open = '(';
    if (c == ']') open = '[';
    if (c == '}') open = '{';
    if (!open) break;
    size_t opens = 0, closes = 0;
    for (size_t k = 0; k < keep; ++k) {
      if (token[k] == open) ++opens;
      if (token[k] == c) ++closes;
    }
    if (opens >= closes) break;
    --keep;
  }
  return keep;
}

std::vector<PathLink> find_paths(std::u32string_view line, const std::filesystem::path& base) {
  std::vector<PathLink> out;
  const auto home = env::var("HOME");
  size_t i = 0;
  while (i < line.size()) {
    // A token may start only where the character before it is not a path character, so no match
    // begins in the middle of a word.
    if (!is_path_char(line[i]) || (i > 0 && is_path_char(line[i - 1]))) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && is_path_char(line[end])) ++end;
    const size_t span_end = i + trim_tail(line.substr(i, end - i));
    const size_t start = i;
    const std::string text = utf8(line.substr(start, span_end - start));
    // Moves past the whole token before any `continue` below, otherwise a rejected token would be
    // scanned forever.
    i = end;
    // `path` is a view into `text`, which therefore has to live until the end of this pass.
    const auto [path, line_no] = split_line_suffix(text);
    if (path.empty()) continue;
    std::filesystem::path resolved;
    if (path.size() > 1 && path.starts_with("~/")) {
      resolved = home ? std::filesystem::path(*home) / std::string(path.substr(2)) : std::filesystem::path(path);
    } else if (path.front() == '/') {
      resolved = std::string(path);
    } else if (path.find('/') == std::string_view::npos) {
      // A bare word without a slash is passed over, which spares a file system lookup for ordinary
      // prose.
      continue;
    } else {
      resolved = base / std::string(path);
    }
    std::error_code ec;
    // `canonical` fails for a path that does not exist, so only real files and directories become
    // links, with symlinks resolved. The `error_code` form reports this without throwing.
    const auto canonical = std::filesystem::canonical(resolved, ec);
    if (ec) continue;
    out.push_back(PathLink{file_uri(canonical.string(), line_no), start, span_end});
  }
  return out;
}

std::vector<Span> find_urls(std::u32string_view line) {
  std::vector<Span> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t scheme = 0;
    if (starts_with_nocase(line, i, U"http://")) scheme = 7;
    else if (starts_with_nocase(line, i, U"https://")) scheme = 8;
    if (!scheme) {
      ++i;
      continue;
    }
    size_t end = i + scheme;
    while (end < line.size() && is_url_char(line[end])) ++end;
    const size_t span_end = i + trim_tail(line.substr(i, end - i));
    if (span_end > i + scheme) {
      out.emplace_back(i, span_end);
      i = span_end;
    } else {
      i += scheme;
    }
  }
  return out;
}

std::optional<Token> find_jvmail_token(std::u32string_view line, size_t from) {
  for (size_t i = from; i < line.size(); ++i) {
    if (line.substr(i, kJvmail.size()) != kJvmail) continue;
    // Looks back even at `from`, so a search resumed inside a longer word does not take its tail
    // for an id.
    if (i > 0 && (text::is_alphanumeric(line[i - 1]) || line[i - 1] == '-')) continue;
    const size_t digits = i + kJvmail.size();
    // Any later start would leave still fewer characters, so the search can end here.
    if (line.size() - digits < 12) return std::nullopt;
    if (!twelve_hex(line, digits)) continue;
    const size_t end = digits + 12;
    if (end < line.size() && (text::is_alphanumeric(line[end]) || line[end] == '-' || line[end] == '_')) continue;
    return Token{i, end, utf8(line.substr(i, end - i))};
  }
  return std::nullopt;
}

// Expects "name@host · jvmail-<12 hex> · summary". For "bob@ops · jvmail-0123456789ab · hi" the
// result holds "ops", the range 3 to 7, which covers "@ops", and the id. A candidate that breaks
// the layout is skipped and the scan goes on.
std::optional<MailSender> find_mail_sender(std::u32string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.substr(i, kJvmail.size()) != kJvmail) continue;
    const size_t digits = i + kJvmail.size();
    if (line.size() - digits < 12) return std::nullopt;
    if (!twelve_hex(line, digits)) continue;
    const size_t after = digits + 12;
    // The size test comes first because `i - kSep.size()` would wrap near the start of the line.
    if (i < kSep.size() || line.substr(i - kSep.size(), kSep.size()) != kSep) continue;
    if (line.substr(after, kSep.size()) != kSep) continue;
    const size_t summary = after + kSep.size();
    if (summary >= line.size() || text::is_unicode_space(line[summary])) continue;
    const size_t tok_end = i - kSep.size();
    size_t tok_start = tok_end;
    while (tok_start > 0 && !text::is_unicode_space(line[tok_start - 1])) --tok_start;
    const auto token = line.substr(tok_start, tok_end - tok_start);
    // The last '@' counts, so an earlier one in the token stays on the part that is ignored.
    const auto at = token.rfind(U'@');
    if (at == std::u32string_view::npos || at + 1 >= token.size()) continue;
    return MailSender{utf8(token.substr(at + 1)), tok_start + at, tok_end, utf8(line.substr(i, after - i))};
  }
  return std::nullopt;
}

std::optional<Token> find_mail_message(std::u32string_view line) {
  auto sender = find_mail_sender(line);
  if (!sender) return std::nullopt;
  const std::u32string id = chars_of(sender->mail_id);
  // Searching from the sender's end skips any equal id that stands earlier in the line.
  const auto at = line.find(id, sender->end);
  if (at == std::u32string_view::npos) return std::nullopt;
  return Token{at, at + id.size(), sender->mail_id};
}

std::optional<Token> find_handle_token(std::u32string_view line, size_t from) {
  auto word = [](char32_t c) { return ascii_alnum(c) || c == '-' || c == '_'; };
  for (size_t a = from; a < line.size(); ++a) {
    // A word character before '@' rules it out, so "bob@ops" holds no handle.
    if (line[a] != '@' || (a > 0 && word(line[a - 1]))) continue;
    size_t end = a + 1;
    while (end < line.size() && word(line[end])) ++end;
    const size_t len = end - a - 1;
    // The length is measured before trailing hyphens come off: "@ab-" counts as 3 and yields "ab".
    // The first character is alphanumeric, so the trimming cannot empty the name.
    if (len < 2 || len > 64 || !ascii_alnum(line[a + 1])) continue;
    while (end > a + 1 && line[end - 1] == '-') --end;
    return Token{a, end, utf8(line.substr(a + 1, end - a - 1))};
  }
  return std::nullopt;
}

bool is_handle_name(std::string_view t) {
  if (t.empty() || t.size() > 64 || !ascii_alnum(static_cast<unsigned char>(t.front()))) return false;
  for (char c : t)
    if (!ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// Accepts only http and https, in any letter case, with at least one byte after the scheme. The
// limit of 4096 is in bytes.
bool is_openable(std::string_view t) {
  if (t.empty() || t.size() > 4096) return false;
  auto scheme = [&](std::string_view s) {
    if (t.size() <= s.size()) return false;
    for (size_t k = 0; k < s.size(); ++k)
      if (static_cast<char>(ascii_lower(static_cast<unsigned char>(t[k]))) != s[k]) return false;
    return true;
  };
  if (!scheme("http://") && !scheme("https://")) return false;
  return !has_blank_or_control(t);
}

std::string file_uri(std::string_view path, std::optional<uint32_t> line) {
  std::string out = "jiv-file:";
  out += path;
  if (line) out += ":" + std::to_string(*line);
  return out;
}

// Undoes `file_uri`: "jiv-file:/p/a.cpp:12" gives "/p/a.cpp" and 12. Relative paths and paths
// holding blanks or control characters are refused.
std::optional<std::pair<std::string, std::optional<uint32_t>>> file_uri_parts(std::string_view uri) {
  constexpr std::string_view prefix = "jiv-file:";
  if (!uri.starts_with(prefix)) return std::nullopt;
  const auto [path, line] = split_line_suffix(uri.substr(prefix.size()));
  if (path.empty() || path.front() != '/' || has_blank_or_control(path)) return std::nullopt;
  return std::pair<std::string, std::optional<uint32_t>>{std::string(path), line};
}

std::optional<std::string_view> message_id_from_uri(std::string_view uri) {
  constexpr std::string_view prefix = "jiv-message:";
  if (!uri.starts_with(prefix)) return std::nullopt;
  const auto id = uri.substr(prefix.size());
  // 7 is the length of "jvmail-" and 12 the count of hex digits, so the id is exactly 19 bytes.
  // The result is a view into `uri` and must not outlive it.
  if (id.size() != 7 + 12 || !id.starts_with("jvmail-")) return std::nullopt;
  for (char c : id.substr(7))
    if (!ascii_hex(static_cast<unsigned char>(c))) return std::nullopt;
  return id;
}

}  // namespace jiv::link
