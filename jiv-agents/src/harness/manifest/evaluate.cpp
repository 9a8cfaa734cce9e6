// Screen evaluation. A pane's text can hold thousands of lines of scrollback while
// almost every rule reads only its bottom lines or its composer, so regions are
// taken from the bottom up and the work of a rule stays bounded by its region,
// not by the length of the screen.

#include "harness/manifest/evaluate.h"

#include <algorithm>
#include <cstring>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::manifest {
namespace {

constexpr std::string_view kBoxBottom = "\u2570";  // ╰
constexpr std::string_view kBoxTop = "\u256d";     // ╭
constexpr std::string_view kBoxSide = "\u2502";    // │
constexpr std::string_view kRule = "\u2500";       // ─
constexpr std::size_t kBottomRuleMinChars = 20;

std::string_view trim_ws(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

bool blank(std::string_view s) { return trim_ws(s).empty(); }

std::string_view drop_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The text's lines as the screen shows them: split at line feeds, a final line
// feed starting no extra line, and none at all in an empty text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(drop_cr(text.substr(at, nl - at)));
    at = nl + 1;
  }
  return out;
}

// Lines that were joined with line feeds: every line feed separates two lines.
std::vector<std::string_view> split_all(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(drop_cr(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at)));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Walks the lines from the bottom up, each call giving the next line higher up
// and the byte offset where it starts: all lines of the text, or those above the
// line that starts at `below` (> 0).
class LinesUp {
 public:
  explicit LinesUp(std::string_view text) : text_(text), end_(text.size()), done_(text.empty()) {
    if (end_ > 0 && text_[end_ - 1] == '\n') --end_;
  }
  LinesUp(std::string_view text, std::size_t below) : text_(text), end_(below - 1) {}
  bool next(std::string_view& line, std::size_t& start) {
    if (done_) return false;
    const void* nl = end_ ? memrchr(text_.data(), '\n', end_) : nullptr;
    start = nl ? static_cast<const char*>(nl) - text_.data() + 1 : 0;
    line = drop_cr(text_.substr(start, end_ - start));
    if (start == 0) done_ = true;
    else end_ = start - 1;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t end_;
  bool done_ = false;
};

// The last place `needle` starts in text[0, end), found from the end with the
// library's fast byte search.
std::size_t rfind_bytes(std::string_view text, std::string_view needle, std::size_t end) {
  const char last = needle.back();
  std::size_t limit = end;
  while (limit >= needle.size()) {
    const void* hit = memrchr(text.data() + needle.size() - 1, last, limit - needle.size() + 1);
    if (!hit) return std::string_view::npos;
    const std::size_t at = static_cast<const char*>(hit) - text.data() + 1 - needle.size();
    if (text.compare(at, needle.size(), needle) == 0) return at;
    limit = at + needle.size() - 1;
  }
  return std::string_view::npos;
}

std::size_t line_start(std::string_view text, std::size_t pos) {
  const void* nl = pos ? memrchr(text.data(), '\n', pos) : nullptr;
  return nl ? static_cast<const char*>(nl) - text.data() + 1 : 0;
}

std::string bottom_non_empty(std::string_view text, uint64_t n) {
  std::vector<std::string_view> kept;
  std::string_view line;
  std::size_t start = 0;
  LinesUp up(text);
  while (kept.size() < n && up.next(line, start))
    if (!blank(line)) kept.push_back(line);
  std::reverse(kept.begin(), kept.end());
  return join(kept);
}

bool only_rule_chars(std::string_view s) {
  if (s.empty() || s.size() % kRule.size() != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += kRule.size())
    if (s.compare(i, kRule.size(), kRule) != 0) return false;
  return true;
}

const regex::Regex& composer_top_rule() {
  static const regex::Regex re = *regex::Regex::compile("^\u2500{3,}( \\S.* \u2500)?$");
  return re;
}

std::string framed_body(std::string_view inside) {
  std::vector<std::string_view> body;
  for (std::string_view line : split_all(inside)) {
    line = trim_ws(line);
    while (line.starts_with(kBoxSide)) line.remove_prefix(kBoxSide.size());
    while (line.ends_with(kBoxSide)) line.remove_suffix(kBoxSide.size());
    body.push_back(trim_ws(line));
  }
  return join(body);
}

// The lines strictly between the line starting at `top_start` and the one
// starting at `bottom_start`, as one text; none when they are adjacent.
std::optional<std::string_view> between(std::string_view text, std::size_t top_start, std::size_t bottom_start) {
  const std::size_t top_end = text.find('\n', top_start);
  if (top_end + 1 >= bottom_start) return std::nullopt;
  return text.substr(top_end + 1, bottom_start - 1 - (top_end + 1));
}

std::string prompt_box_body(std::string_view text) {
  // A framed box: its lowest bottom edge and the nearest top edge above it.
  const std::size_t corner = rfind_bytes(text, kBoxBottom, text.size());
  if (corner != std::string_view::npos) {
    const std::size_t bottom_start = line_start(text, corner);
    if (bottom_start > 0) {
      const std::size_t top = rfind_bytes(text, kBoxTop, bottom_start);
      if (top != std::string_view::npos) {
        auto inside = between(text, line_start(text, top), bottom_start);
        return inside ? framed_body(*inside) : std::string();
      }
    }
  }
  // A composer between horizontal rules: the lowest long rule and the nearest top rule above it.
  std::string_view line;
  std::size_t start = 0;
  LinesUp up(text);
  std::optional<std::size_t> bottom;
  while (up.next(line, start)) {
    const std::string_view t = trim_ws(line);
    if (t.size() >= kBottomRuleMinChars * kRule.size() && only_rule_chars(t)) {
      bottom = start;
      break;
    }
  }
  if (!bottom || *bottom == 0) return {};
  LinesUp above(text, *bottom);
  while (above.next(line, start)) {
    const std::string_view t = trim_ws(line);
    if (!t.starts_with("\u2500\u2500\u2500")) continue;
    auto hit = composer_top_rule().search(t);
    if (!hit || !*hit) continue;
    auto inside = between(text, start, *bottom);
    if (!inside) return {};
    std::vector<std::string_view> body;
    for (std::string_view l : split_all(*inside)) body.push_back(trim_ws(l));
    return join(body);
  }
  return {};
}

bool search(const regex::Regex& re, std::string_view text) {
  auto r = re.search(text);
  return r && *r;
}

}  // namespace

std::string extract_region(const Region& region, const ScreenSnapshot& snap) {
  switch (region.kind) {
    case Region::Kind::WholeRecent:
      return std::string(snap.text);
    case Region::Kind::OscTitle:
      return std::string(snap.osc_title.value_or(""));
    case Region::Kind::OscProgress:
      return std::string(snap.osc_progress.value_or(""));
    case Region::Kind::BottomNonEmptyLines:
      return bottom_non_empty(snap.text, region.lines);
    case Region::Kind::PromptBoxBody:
      return prompt_box_body(snap.text);
  }
  return {};
}

bool gate_matches(const Gate& gate, std::string_view text) {
  switch (gate.kind) {
    case Gate::Kind::Contains:
      return memmem(text.data(), text.size(), gate.text.data(), gate.text.size()) != nullptr;
    case Gate::Kind::Regex:
      return search(*gate.re, text);
    case Gate::Kind::LineRegex: {
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        if (search(*gate.re, drop_cr(text.substr(at, nl - at)))) return true;
        at = nl + 1;
      }
      return false;
    }
    case Gate::Kind::All:
      return std::all_of(gate.children.begin(), gate.children.end(),
                         [&](const Gate& g) { return gate_matches(g, text); });
    case Gate::Kind::Any:
      return std::any_of(gate.children.begin(), gate.children.end(),
                         [&](const Gate& g) { return gate_matches(g, text); });
    case Gate::Kind::Not:
      return !gate_matches(gate.children.front(), text);
  }
  return false;
}

std::optional<std::string> matched_region_text(const ManifestRule& rule, const ScreenSnapshot& snap) {
  std::string text = extract_region(rule.region, snap);
  if (!gate_matches(rule.gate, text)) return std::nullopt;
  if (rule.context && !gate_matches(rule.context->second, extract_region(rule.context->first, snap)))
    return std::nullopt;
  return text;
}

std::optional<AnswerablePrompt> extract_answer(const ManifestRule& rule, std::string_view region_text) {
  if (!rule.answer || rule.region.kind != Region::Kind::BottomNonEmptyLines) return std::nullopt;
  const auto lines = split_lines(region_text);
  AnswerablePrompt out;
  std::optional<std::size_t> first_line;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto found = rule.answer->option.find(lines[i]);
    // A line the pattern cannot decide leaves the list unknown, not shorter.
    if (!found) return std::nullopt;
    if (!*found) continue;
    const auto idx = (*found)->group("idx");
    const auto label = (*found)->group("label");
    if (!idx || !label) return std::nullopt;
    const std::string_view l = trim_ws(*label);
    if (idx->size() != 1 || (*idx)[0] < '0' || (*idx)[0] > '9' || l.empty()) return std::nullopt;
    AnswerOption opt{std::string(*idx), std::string(l), {static_cast<uint8_t>((*idx)[0])}};
    if (rule.answer->send == AnswerGrammar::Send::DigitEnter) opt.keystroke.push_back(13);
    out.options.push_back(std::move(opt));
    if (!first_line) first_line = i;
  }
  if (out.options.empty()) return std::nullopt;
  std::vector<int> digits;
  for (const auto& o : out.options) digits.push_back(o.idx[0] - '0');
  std::sort(digits.begin(), digits.end());
  for (std::size_t i = 0; i < digits.size(); ++i)
    if (digits[i] != static_cast<int>(i + 1)) return std::nullopt;
  out.prompt = join(std::vector<std::string_view>(lines.begin(), lines.begin() + *first_line));
  out.fingerprint = digest::blake3(region_text);
  out.region_lines = rule.region.lines;
  return out;
}

std::optional<RuleMatch> evaluate_answerable(const Manifest& manifest, const ScreenSnapshot& snap) {
  for (const auto& rule : manifest.rules) {
    auto text = matched_region_text(rule, snap);
    if (!text) continue;
    return RuleMatch{rule.id, rule.state, rule.skip_state_update, extract_answer(rule, *text)};
  }
  return std::nullopt;
}

std::string verdict_json(const std::optional<RuleMatch>& match) {
  if (!match) return R"({"matched":false})";
  std::string out = R"({"matched":true,"rule_id":)";
  json_text::append_compact_string(out, match->rule_id, false);
  out += R"(,"state":)";
  json_text::append_compact_string(out, match->state, false);
  out += R"(,"skip_state_update":)";
  out += match->skip_state_update ? "true" : "false";
  out += R"(,"answerable":)";
  if (match->answerable) proto::records::write(out, *match->answerable);
  else out += "null";
  out += '}';
  return out;
}

}  // namespace jiv::manifest
