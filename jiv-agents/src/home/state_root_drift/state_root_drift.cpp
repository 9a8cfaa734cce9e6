/*
 * Lists the top-level entries of a state root that its inventory document does not name.
 * drift_report finds the document through doc_path, reads it, has top_level_patterns turn its
 * table rows into patterns, and tests each directory entry against them with glob_match. The
 * patterns come from backticked text, in which placeholder_star first replaces placeholders by
 * stars. The functions share no state, so each parsing step can be called on its own.
 */
#include "home/state_root_drift/state_root_drift.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text/text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::state_root_drift {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a regular file passes and a dangling one does not.
bool is_regular_file_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The set is fixed, so the result does not depend on the locale, and bytes of multibyte characters
// are never taken for space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The linear search keeps the first-found order, which a sorted set would lose.
void add_once(std::vector<std::string>& out, std::string text) {
  if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
}

bool trivial(std::string_view s) { return s.empty() || s == "." || s == ".." || s == "*"; }

// Works in two rounds: the first learns whether any span holds a slash and which spans are roots,
// the second emits patterns. A span with a slash gives what stands before its first slash, so
// db/events.db gives db. One such span makes the whole cell speak of paths, and its spans without
// a slash are then dropped.
void patterns_of_cell(std::string_view cell, std::vector<std::string>& out) {
  std::vector<std::string> spans;
  for (const auto& raw : backtick_spans(cell)) {
    std::string span = placeholder_star(trim_view(raw));
    if (!span.empty()) spans.push_back(std::move(span));
  }
  const bool slash_cell =
      std::any_of(spans.begin(), spans.end(), [](const std::string& s) { return s.find('/') != std::string::npos; });
  std::vector<std::string_view> roots;
  // A root is a plain name that a dotted suffix can be attached to. front is valid because empty
  // spans were dropped above, and the views stay valid because spans no longer changes.
  for (const auto& s : spans)
    if (s.find('/') == std::string::npos && s.find('*') == std::string::npos && s.front() != '.') roots.push_back(s);

  for (const auto& s : spans) {
    if (auto slash = s.find('/'); slash != std::string::npos) {
      std::string head = s.substr(0, slash);
      // A head can be empty, as in /x, or a dot form, as in ../x, and then names no entry of the
      // root. A lone star would match every entry.
      if (!trivial(head)) add_once(out, std::move(head));
      continue;
    }
    if (slash_cell) continue;
    // A bare star as a pattern would match every name and leave no drift to report.
    if (s == "." || s == "*") continue;
    if (s != "..") add_once(out, s);
    // A dotted span also counts as a suffix of each root in the cell, wherever that root stands:
    // a, b and .lock give a, b, .lock, a.lock and b.lock.
    if (s.front() == '.' && s.size() > 1 && s.find('*') == std::string::npos) {
      for (auto root : roots) {
        std::string joined = std::string(root) + s;
        if (!trivial(joined)) add_once(out, std::move(joined));
      }
    }
  }
}

}  // namespace

std::vector<std::string> backtick_spans(std::string_view text) {
  std::vector<std::string> out;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    size_t tick = text.find('`', start);
    std::string_view piece = text.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start);
    // Cutting at every backtick puts outside text at even indexes and quoted text at odd ones: in
    // a`b`c the pieces a, b, c have indexes 0, 1, 2 and only b is kept. Two adjacent backticks
    // give an empty span.
    if (index % 2 == 1) out.emplace_back(piece);
    if (tick == std::string_view::npos) break;
    start = tick + 1;
    ++index;
  }
  return out;
}

std::string placeholder_star(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out.push_back(text[i++]);
      continue;
    }
    // The first closing bracket ends the placeholder, so a second opening one inside it is
    // swallowed: <a<b> becomes a single star.
    size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.push_back('*');
    i = close + 1;
  }
  return out;
}

// Cuts the pattern at its stars. The first piece must begin the name, the last must end it, and
// those between are searched for in order. Taking each at its earliest place leaves the most text
// for the following ones, so no backtracking is needed.
bool glob_match(std::string_view pattern, std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t star = pattern.find('*', start);
    if (star == std::string_view::npos) {
      parts.push_back(pattern.substr(start));
      break;
    }
    parts.push_back(pattern.substr(start, star - start));
    start = star + 1;
  }
  if (parts.size() == 1) return name == pattern;
  if (!name.starts_with(parts.front())) return false;
  // The first piece is cut off before the end is tested, so one stretch of the name cannot serve
  // as both start and end.
  std::string_view rest = name.substr(parts.front().size());
  for (size_t k = 1; k + 1 < parts.size(); ++k) {
    size_t at = rest.find(parts[k]);
    if (at == std::string_view::npos) return false;
    rest.remove_prefix(at + parts[k].size());
  }
  return rest.ends_with(parts.back());
}

std::vector<std::string> top_level_patterns(std::string_view doc) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= doc.size()) {
    size_t nl = doc.find('\n', start);
    std::string_view line = doc.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view lead = line;
    while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
    // Header and separator rows pass this test too; they add nothing as long as their first cell
    // has no backticks.
    if (lead.starts_with('|')) {
      // Pieces split at '|': the first is what stands before the leading bar, the second is the first cell.
      size_t bar = line.find('|');
      size_t next = line.find('|', bar + 1);
      std::string_view cell =
          line.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1);
      patterns_of_cell(cell, out);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<fs::path> doc_path(const fs::path& state_root) {
  // A variable that names no regular file is not an error; the lookup goes on to the document
  // under the root.
  if (auto named = env::var("JIV_STATE_ROOT_INVENTORY_DOC"); named && is_regular_file_followed(*named))
    return fs::path(*named);
  fs::path beside = state_root / "plugin-stage" / "jiv" / "docs" / "state-root-inventory.md";
  if (is_regular_file_followed(beside)) return beside;
  return std::nullopt;
}

Result<DriftReport, std::string> drift_report(const fs::path& state_root) {
  auto doc = doc_path(state_root);
  if (!doc)
    return Err(std::string(
        "inventory doc unreadable: no docs/state-root-inventory.md upward from the cwd or beside the state root"));
  auto body = safe_read::read_regular(*doc, safe_read::kConfigCap);
  if (!body) return Err("read " + doc->string() + ": " + body.error().reason);
  if (!text::valid_utf8(*body)) return Err("read " + doc->string() + ": stream did not contain valid UTF-8");
  const auto patterns = top_level_patterns(*body);

  std::error_code ec;
  fs::directory_iterator it(state_root, ec);
  if (ec) return Err("read " + state_root.string() + ": " + ec.message());
  DriftReport report;
  report.doc = *doc;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The name is converted before matching, so the patterns are tested against the same text the
    // report shows.
    std::string name = text::utf8_lossy(it->path().filename().string());
    const bool named =
        std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, name); });
    if (!named) report.entries.push_back(std::move(name));
  }
  // Directory order is unspecified. std::string compares by byte value, so upper case sorts before
  // lower case.
  std::sort(report.entries.begin(), report.entries.end());
  report.undocumented = report.entries.size();
  return report;
}

}  // namespace jiv::state_root_drift
