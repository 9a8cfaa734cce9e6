/*
 * Turns Markdown question pages into `Escalation` records and works out which directory holds
 * them. `scan` lists a directory, reads the pages in path order and hands each text to `parse`.
 * `parse` cuts the text into lines, passes the front matter to `front_matter_line`, gathers the
 * rest into named sections and has `read_options` take the options section apart.
 * `vault_dir_with_home` is separate from that path: it picks a directory and reads no pages.
 * Nothing is kept between calls.
 */
#include "needs/escalation/escalation.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <utility>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::escalation {
namespace fs = std::filesystem;

namespace {

// A page is a hand-written note; anything this large is not one.
constexpr std::size_t kPageCap = 16u << 20;

// The views point into `text`, so it must outlive them. A newline ends a line rather than starting
// another: "a\n" gives one line and "a\n\n" gives "a" and an empty one. One '\r' before the
// newline is dropped, so CRLF pages read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string_view trimmed(std::string_view s) { return text::trim(s); }

// The project name lands inside the vault path, and a repository's own
// configuration can set it: a name that could climb out or restart the path is
// not used there.
bool safe_project_name(std::string_view name) {
  // The ".." test looks at the whole name, not at path parts, so "a..b" is refused as well.
  return !name.empty() && name.find("..") == std::string_view::npos && name.front() != '/' &&
         name.find('\0') == std::string_view::npos && name.find('/') == std::string_view::npos;
}

// Cuts at the first colon, so a value such as "2026-03-01T10:00:00Z" keeps its own. A repeated key
// overwrites the earlier value, even with an empty one, and an unparsable `recommend` clears a
// good one before it. Unknown keys and lines without a colon change nothing.
void front_matter_line(Escalation& e, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view key = trimmed(line.substr(0, colon));
  std::string value(trimmed(line.substr(colon + 1)));
  auto optional_text = [&](std::optional<std::string>& f) {
    if (value.empty())
      f.reset();
    else
      f = value;
  };
  // These two are optional so that a key left empty reads as absent, not as an empty string.
  if (key == "node") optional_text(e.node);
  else if (key == "answers_ask") optional_text(e.answers_ask);
  else if (key == "class") e.class_ = value;
  else if (key == "status") e.status = value;
  else if (key == "deadline") e.deadline = value;
  else if (key == "why_user" || key == "why-user") e.why_user = value;
  else if (key == "raised_by") e.raised_by = value;
  else if (key == "raised_at") e.raised_at = value;
  else if (key == "on_silence") e.on_silence = value;
  else if (key == "recommend") e.recommend = text::parse_decimal<std::uint64_t>(value);
}

// Takes a single digit, so "10. Ten" is no start and joins the option before it. The cast matters
// because `isdigit` is undefined for negative `char` values.
bool starts_option(std::string_view line) {
  return line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) && line[1] == '.' &&
         (line[2] == ' ' || line[2] == '\t');
}

std::vector<EscalationOption> read_options(std::string_view section) {
  static constexpr std::string_view kMarker = "What happens next:";
  std::vector<EscalationOption> out;
  for (std::string_view raw : split_lines(section)) {
    std::string_view line = trimmed(raw);
    if (line.empty()) continue;
    bool start = starts_option(line);
    // Text before the first option is dropped, which also guarantees that `out.back()` exists for
    // the lines further down.
    if (!start && out.empty()) continue;
    std::string_view label = line;
    std::optional<std::string> next;
    bool marked = false;
    if (auto at = line.find(kMarker); at != std::string_view::npos) {
      marked = true;
      label = trimmed(line.substr(0, at));
      // The full stop that ends the label goes: "1. Rotate now. What happens next: x" leaves "1.
      // Rotate now".
      if (!label.empty() && label.back() == '.') label.remove_suffix(1);
      next = std::string(trimmed(line.substr(at + kMarker.size())));
    }
    if (start) {
      // Removes the number. "1.\tTabbed" has no ". " and so keeps its whole label.
      if (auto dot = label.find(". "); dot != std::string_view::npos) label = trimmed(label.substr(dot + 2));
      out.push_back(EscalationOption{std::string(label), {}});
    } else if (!marked || !label.empty()) {
      // A continuation line with nothing before its marker does not get here, so it adds no stray
      // blank to the label.
      out.back().text += ' ';
      out.back().text += label;
    }
    // The last marker of an option wins. A wrapped line without a marker has already gone to
    // `text`, not to `next`.
    if (next) out.back().next = std::move(*next);
  }
  return out;
}

}  // namespace

fs::path vault_dir_with_home(const fs::path& repo, const std::optional<fs::path>& home, std::string_view sub) {
  const fs::path fallback = paths::space_dir(repo) / std::string(sub);
  // The vault is the operator's choice: a repository's own configuration must
  // not send the pages (read, and written by the intake) somewhere else.
  // An empty HOME names no directory; joined to it, the home configuration
  // would be the working directory's, which may be the repository's own.
  if (!home || home->empty()) return fallback;
  auto vault = finalize::resolve_obsidian_vault({*home / ".jiv" / "config.toml"});
  if (!vault) return fallback;
  auto root = finalize::resolve_vault_root(*vault, home);
  if (!root) return fallback;
  std::string project = finalize::resolve_project_name(std::nullopt, home, repo);
  if (!safe_project_name(project)) return fallback;
  if (finalize::vault_write_is_temp_stray(home, repo)) return fallback;
  // With the vault at "~/notes" and project "deploy", "questions" gives
  // notes/internal/deploy/questions under the home.
  return *root / "internal" / project / std::string(sub);
}

Result<std::vector<Escalation>, std::error_code> scan(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec);
  std::vector<fs::path> pages;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // The match is case-sensitive, so "c.MD" is left out. A directory named "sub.md" passes here
    // and is dropped when it is read as a page.
    if (p.extension() == ".md") pages.push_back(p);
  }
  // Directory iteration has no set order; sorting makes the result repeatable.
  std::sort(pages.begin(), pages.end());
  std::vector<Escalation> out;
  for (const auto& p : pages) {
    auto text = safe_read::read_regular(p, kPageCap);
    if (!text) {
      std::cerr << "escalation: unreadable note " << p.string() << ": " << text.error().reason << "\n";
      continue;
    }
    Escalation e = parse(*text);
    e.path = p;
    out.push_back(std::move(e));
  }
  return out;
}

Escalation parse(std::string_view page) {
  Escalation e;
  auto lines = split_lines(page);
  std::size_t body = 0;
  if (!lines.empty() && trimmed(lines[0]) == "---") {
    std::size_t i = 1;
    for (; i < lines.size() && trimmed(lines[i]) != "---"; ++i) front_matter_line(e, lines[i]);
    // Without a closing "---" the front matter takes up the page: `body` is then `lines.size()`,
    // and no title or section is read.
    body = i < lines.size() ? i + 1 : i;
  }
  std::vector<std::pair<std::string, std::string>> sections;
  for (std::size_t i = body; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("## ")) {
      sections.emplace_back(std::string(trimmed(line.substr(3))), std::string());
    } else if (line.starts_with("# ") && e.title.empty()) {
      e.title = std::string(trimmed(line.substr(2)));
    } else if (!sections.empty()) {
      // Text before the first section has no entry to go to and is dropped. A second "# " line
      // inside a section lands here as body text.
      sections.back().second += line;
      sections.back().second += '\n';
    }
  }
  // Names must match exactly, and of two sections with one name the first is used.
  auto section = [&](std::string_view name) -> std::string {
    for (const auto& [n, t] : sections)
      if (n == name) return std::string(trimmed(t));
    return {};
  };
  e.decided = section("What is being decided");
  e.why_now = section("Why it matters now");
  // `read_options` works on views into this temporary string, which lives until the statement
  // ends; the options hold copies.
  e.options = read_options(section("Options"));
  e.recommendation = section("Recommendation");
  e.if_no_answer = section("If no answer by the deadline");
  e.blocked_because = section("Blocked because");
  e.options_rationale = section("Why these options");
  e.downside = section("Downside");
  e.not_thought_through = section("Not thought through");
  e.reversible = section("Reversible");
  e.cost_if_wrong = section("Cost if wrong");
  e.meanwhile = section("Meanwhile");
  // A section with text beats the front matter's reason; an empty or absent one leaves it in
  // place.
  if (auto why = section("Why user"); !why.empty()) e.why_user = std::move(why);
  return e;
}

// Matches parts of words, so "credentials" and "outsider" both count. Only ASCII letters are
// folded, independent of the locale.
bool why_user_is_user_only(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kReasons = {"irreversible", "money",   "credential",
                                                               "outside",      "product", "taste"};
  std::string folded(text);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::any_of(kReasons.begin(), kReasons.end(),
                     [&](std::string_view r) { return folded.find(r) != std::string::npos; });
}

}  // namespace jiv::escalation
