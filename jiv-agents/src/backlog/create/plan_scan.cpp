/*
 * Turns plan documents into lists of file paths and directories into project names. The plan scan
 * works line by line: a files heading opens a section, the tables in it are walked with two flags
 * for header and data rows, and the first cell of each data row is reduced to a bare path. Reading
 * a plan from disk ends in the same scan, or in a warning and an empty list. The project lookup
 * goes through the configuration documents in order and compares paths by their components.
 * Nothing is kept between calls.
 */
#include "backlog/create/plan_scan.h"

#include <algorithm>
#include <cstdio>

#include "base/json_text/json_text.h"
#include "base/text/lines.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::create_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::size_t kScannedPlanCap = 4u << 20;

std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

// A prefix test on the lower-cased heading text, so "## Files touched" and "#### FILE OWNERSHIP
// MAP" both open a section, while "# Files" fails the two-hash test.
bool opens_files_section(std::string_view line) {
  std::string_view t = trimmed(line);
  if (t.substr(0, 2) != "##") return false;
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  std::string heading(trimmed(t));
  // The lambda takes unsigned char because tolower is undefined for negative values, which the
  // bytes of non-ASCII text can be.
  std::transform(heading.begin(), heading.end(), heading.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return heading.rfind("files", 0) == 0 || heading.rfind("file ownership map", 0) == 0;
}

bool separator_char(char c) {
  return c == '-' || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// After the leading "|": at least one of blank, "-" and ":", then "|", then only those and "|".
bool separator_row(std::string_view t) {
  // Needs a non-empty row, since substr(1) throws on an empty one; the scan calls this only for
  // lines that start with "|".
  std::string_view rest = t.substr(1);
  std::size_t i = 0;
  while (i < rest.size() && separator_char(rest[i])) ++i;
  // For "|---|---|" the run stops at i = 3 on a bar and the row can pass. "||" stops at 0, and
  // "|---" runs off the end, so neither counts as a separator.
  if (i == 0 || i >= rest.size() || rest[i] != '|') return false;
  for (; i < rest.size(); ++i)
    if (!separator_char(rest[i]) && rest[i] != '|') return false;
  return true;
}

std::string_view first_cell(std::string_view t) {
  while (!t.empty() && t.front() == '|') t.remove_prefix(1);
  while (!t.empty() && t.back() == '|') t.remove_suffix(1);
  // "| | x |" has become " | x " by now, so its blank first cell stays blank and the second cell
  // is not taken instead.
  std::size_t bar = t.find('|');
  return trimmed(bar == std::string_view::npos ? t : t.substr(0, bar));
}

// "path:12" and "path:10-20" lose their line reference; anything else is kept whole.
std::string cut_line_reference(std::string s) {
  // Works back from the end. In "a:10-20" the digits start at 5 after a hyphen, the second run
  // starts at 2 after a colon, and "a" is left. In "step1-2" the second run follows a "p", so the
  // name stays whole.
  std::size_t end = s.size(), start = end;
  while (start > 0 && s[start - 1] >= '0' && s[start - 1] <= '9') --start;
  if (start == end) return s;
  if (start > 0 && s[start - 1] == '-') {
    std::size_t second_end = start - 1, second = second_end;
    while (second > 0 && s[second - 1] >= '0' && s[second - 1] <= '9') --second;
    if (second < second_end && second > 0 && s[second - 1] == ':') return s.substr(0, second - 1);
    return s;
  }
  if (start > 0 && s[start - 1] == ':') return s.substr(0, start - 1);
  return s;
}

std::optional<std::string> path_of_cell(std::string_view cell) {
  std::string c(cell);
  // The note has to go before the backticks do: "`a (b)`" ends in a backtick here and keeps its
  // parentheses, which it would lose if the backticks were removed first.
  if (!c.empty() && c.back() == ')' && c.find('(') != std::string::npos) {
    c.erase(c.rfind('('));
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.pop_back();
  }
  c.erase(std::remove(c.begin(), c.end(), '`'), c.end());
  c = std::string(trimmed(c));
  if (c.empty()) return std::nullopt;
  c = cut_line_reference(std::move(c));
  // A cell such as ":12" is nothing but a line reference and is empty after the cut.
  if (c.empty()) return std::nullopt;
  return c;
}

void add_once(std::vector<std::string>& list, const std::string& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// Splits by spelling only, without touching the disk. Dropping empty parts makes "/a/b/" equal to
// "/a/b", while symbolic links and ".." are not resolved.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p)
    if (!c.empty()) out.push_back(c.string());
  return out;
}

// Gives null for a non-object as well as for a missing key, so lookups can be chained. The pointer
// leads into `v` and lives no longer than it does.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> scan_plan_text(std::string_view document) {
  std::vector<std::string> result;
  auto lines = text::lines_dropping_cr(document);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The outer loop still visits the lines a section has consumed, which is how a files heading
    // that ended one section gets to open the next.
    if (!opens_files_section(lines[i])) continue;
    std::vector<std::string> section;
    bool header_seen = false, data_seen = false;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view t = trimmed(lines[j]);
      if (t.substr(0, 2) == "##") break;
      if (t.empty()) {
        // A blank line closes a table only once it has had a data row, so a gap between header and
        // first row does not turn that row into a header.
        if (data_seen) header_seen = data_seen = false;
        continue;
      }
      // Prose between rows leaves both flags alone, and the rows after it still belong to the same
      // table.
      if (t.front() != '|') continue;
      if (!header_seen) {
        header_seen = true;
        continue;
      }
      if (separator_row(t)) continue;
      std::string_view cell = first_cell(t);
      // Catches rows like "| --- | text |", which fail the full separator test because of their
      // other cells.
      if (!data_seen && !cell.empty() && std::all_of(cell.begin(), cell.end(), separator_char)) continue;
      // Set even when the cell yields no path: a row with a blank first cell is still data.
      data_seen = true;
      if (auto p = path_of_cell(cell)) add_once(section, *p);
    }
    // Repeats within the section are already gone; this pass drops paths that an earlier section
    // listed.
    for (const auto& p : section) add_once(result, p);
  }
  return result;
}

std::vector<std::string> scan_one_plan(const fs::path& path) {
  auto text = safe_read::read_regular(path, kScannedPlanCap);
  if (!text) {
    // The path is printed in JSON string form, so a quote inside it comes out escaped.
    std::string quoted;
    json_text::append_compact_string(quoted, path.string(), false);
    std::fprintf(stderr, "Warning: collision parser cannot read %s\n", quoted.c_str());
    return {};
  }
  return scan_plan_text(*text);
}

std::optional<std::string> detect_project(const fs::path& dir) {
  const auto want = components(dir);
  const auto home = env::var("HOME");
  // "~/src" is expanded only when HOME is set; otherwise "~" is compared as an ordinary directory
  // name.
  auto matches = [&](const std::string& path) {
    fs::path p = path;
    if (home && path.rfind("~/", 0) == 0) p = fs::path(*home) / path.substr(2);
    return components(p) == want;
  };
  for (const Json& doc : settings::config_candidates()) {
    const Json* work = member(doc, "work");
    if (!work || !work->is_object()) continue;
    // Collected per document, workspaces first. A match in an earlier document therefore wins over
    // any later one, and within a document a workspace entry wins over a `projects` entry.
    std::vector<std::pair<std::string, std::string>> candidates;
    if (const Json* spaces = member(*work, "workspaces"); spaces && spaces->is_object())
      for (auto it = spaces->begin(); it != spaces->end(); ++it)
        if (const Json* projects = member(*it, "projects"); projects && projects->is_array())
          for (const Json& p : *projects) {
            const Json* name = member(p, "name");
            const Json* path = member(p, "path");
            if (name && path && name->is_string() && path->is_string())
              candidates.emplace_back(name->get<std::string>(), path->get<std::string>());
          }
    // Here the key of the table is the project's name, whereas workspace projects are array items
    // with a `name` of their own.
    if (const Json* projects = member(*work, "projects"); projects && projects->is_object())
      for (auto it = projects->begin(); it != projects->end(); ++it)
        if (const Json* path = member(*it, "path"); path && path->is_string())
          candidates.emplace_back(it.key(), path->get<std::string>());
    for (const auto& [name, path] : candidates)
      if (matches(path)) return name;
  }
  return std::nullopt;
}

}  // namespace jiv::backlog::create_cli
