/*
 * Finds the repository's Markdown inbox and turns its open lines into JSON records. The path is
 * chosen first, from the configuration or else from the repository layout, and the file is then
 * read whole, checked as UTF-8 and cut into lines. Each line goes through a strict grammar that
 * yields id, state, title and priority, and lines that do not fit are passed over without an
 * error. Nothing is kept between calls, so each one follows the current directory and the file as
 * they are then.
 */
#include "backlog/triage/inbox.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::triage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// An unset key, a value that is not text and an empty text all give nothing, which lets the caller
// go on to its next choice.
std::optional<std::string> configured(const fs::path& cwd, const char* table, const char* key) {
  auto v = agents_config::config_lookup(cwd, {table, key});
  if (!v || !v->as_string() || v->as_string()->empty()) return std::nullopt;
  return territory::normalize_path(*v->as_string());
}

// Trailing blanks only; `text::trim`'s end is the end we keep.
std::string_view trim_end(std::string_view s) {
  // The pointer arithmetic below needs `trim` to return a view into `s` itself. An all-blank input
  // returns early, so the position of an empty view never matters.
  const std::string_view both = text::trim(s, text::Blanks::Unicode);
  if (both.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(both.data() + both.size() - s.data()));
}

// The error_code overload answers false for a missing or unreachable path instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The first character after "fu-" must be a lower-case letter or digit; hyphens may follow later.
// So "fu-1-b" passes, while "fu-" and "fu--a" do not.
bool id_token(std::string_view t) {
  if (t.size() < 4 || t.substr(0, 3) != "fu-") return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(t[3])) return false;
  for (char c : t.substr(4))
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

}  // namespace

std::optional<fs::path> inbox_markdown_path() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  if (auto p = configured(cwd, "paths", "inbox_path")) return fs::path(*p);
  if (auto p = configured(cwd, "post_merge", "parking_lot_path")) return fs::path(*p);
  const fs::path root = paths::worktree_repo_root(cwd);
  const fs::path internal = root / "internal" / "jiv" / "backlog";
  const fs::path ordinary = root / ".jiv" / "backlog";
  // A repository with an internal tree keeps its inbox there, whatever the ordinary directory holds.
  if (fs::is_directory(root / "internal", ec))
    return is_file(internal / "inbox.md") ? internal / "inbox.md" : internal / "parking-lot.md";
  if (is_file(internal / "inbox.md")) return internal / "inbox.md";
  if (is_file(ordinary / "inbox.md")) return ordinary / "inbox.md";
  return ordinary / "parking-lot.md";
}

std::pair<std::string, std::optional<std::string>> split_priority_suffix(std::string_view remainder) {
  const std::string_view t = trim_end(remainder);
  const auto close = t.rfind(')');
  // Without `close > 0`, a text starting with its only ")" would make `close - 1` wrap round and
  // search the whole text.
  if (close != std::string_view::npos && close > 0) {
    const auto open = t.rfind('(', close - 1);
    // A distance of 3 leaves exactly two characters between the brackets, and testing it first
    // keeps the reads after it in range. In "Fix login (p2)" the brackets are at 10 and 13, giving
    // "p2"; "(p10)" has distance 4 and is refused.
    if (open != std::string_view::npos && close - open == 3 && t[open + 1] == 'p' && t[open + 2] >= '0' &&
        t[open + 2] <= '9')
      return {std::string(trim_end(t.substr(0, open))),
              std::string(t.substr(open + 1, 2))};
  }
  return {std::string(text::trim(t, text::Blanks::Unicode)), std::nullopt};
}

std::optional<InboxLine> parse_inbox_line(std::string_view line) {
  // The length test comes first because positions 3 to 5 are read directly. State letters are
  // case-sensitive, so "[X]" is no item.
  if (line.size() < 6 || line.substr(0, 3) != "- [" || line[4] != ']' || line[5] != ' ') return std::nullopt;
  InboxLine out;
  switch (line[3]) {
    case ' ': out.state = InboxState::open; break;
    case 'x': out.state = InboxState::promoted; break;
    case '-': out.state = InboxState::dismissed; break;
    default: return std::nullopt;
  }
  std::string_view rest = line.substr(6);
  const auto s1 = rest.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  const std::string_view id = rest.substr(0, s1);
  rest.remove_prefix(s1 + 1);
  const auto s2 = rest.find(' ');
  // Without a blank after the separator there is no remainder, and no item.
  if (s2 == std::string_view::npos) return std::nullopt;
  // Tokens end at single blanks, so a second blank after the id makes `sep` empty and the line is
  // refused.
  const std::string_view sep = rest.substr(0, s2);
  if (!id_token(id) || (sep != "-" && sep != kEmDash)) return std::nullopt;
  out.id = std::string(id);
  auto [title, priority] = split_priority_suffix(rest.substr(s2 + 1));
  out.title = std::move(title);
  out.priority = std::move(priority);
  return out;
}

std::vector<Json> collect_inbox_items() {
  std::vector<Json> out;
  auto path = inbox_markdown_path();
  if (!path) return out;
  auto body = safe_read::read_regular(*path, safe_read::kConfigCap);
  // One invalid byte discards the whole file, not just its line.
  if (!body || !text::valid_utf8(*body)) return out;
  std::string_view all = *body;
  while (!all.empty()) {
    const auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    // A carriage return is removed only where a newline followed it. On a last line without a
    // newline, `nl` is npos and the line is everything left.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto item = parse_inbox_line(line);
    if (!item || item->state != InboxState::open) continue;
    Json r = Json::object();
    r["id"] = item->id;
    r["id_type"] = "fu";
    r["title"] = item->title;
    // The key is present even without a priority, holding null, so records share one shape.
    r["priority"] = item->priority ? Json(*item->priority) : Json(nullptr);
    r["source"] = "inbox";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace jiv::backlog::triage
