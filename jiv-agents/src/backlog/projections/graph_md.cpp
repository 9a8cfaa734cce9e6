/*
 * Renders the backlog as one markdown kanban page and names the paths of the markdown and HTML
 * pages. `render_graph_md` indexes the rows by id, lets a `Board` assign each one a column, orders
 * the columns, and turns each row into a card with `kanban_card`. It then appends what
 * `provenance_lines` reads from branch files on disk. The index, the board and the column lists
 * all point into the caller's rows, which must stay unmoved until rendering ends. The page is
 * returned as text, not written.
 */
#include "backlog/projections/graph_md.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/projections/internal/lines.h"
#include "backlog/projections/projections.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "teams/territory/workspace.h"

namespace jiv::backlog::projections {

namespace fs = std::filesystem;
using internal::trimmed;
using internal::warn;
using backlog_ready::truthy_at;

namespace {

constexpr std::size_t kDoneLimit = 10;
constexpr std::size_t kBlockerTitleChars = 40;
// Headings are printed in this order. A column name that `Board::column` returns but this list
// lacks would never be printed, so the two must agree exactly.
constexpr const char* kColumns[] = {"In Progress", "Now", "Next", "Later", "Triage", "Done"};

// Null means the key is absent; a key holding JSON null still gives a pointer. The result points
// into `row` and must not outlive it.
const Json* member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

const std::string* text_at(const Json& row, const char* key) {
  const Json* v = member(row, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

/// py_str of a truthy member, else `fallback`.
std::string set_or(const Json& row, const char* key, std::string fallback) {
  // A falsy value is treated like a missing one, so callers get their default in both cases.
  const Json* v = member(row, key);
  return backlog_ready::truthy(v) ? py_str(*v) : fallback;
}

fs::path pages_dir() {
  // Without a configured state directory the path is relative, so it depends on where the process
  // was started.
  const auto root = settings::state_dir();
  return (root ? *root : fs::path(".jiv")) / "pages";
}

}  // namespace

fs::path graph_md_path() { return pages_dir() / "graph.md"; }
fs::path graph_html_path() { return pages_dir() / "graph.html"; }

// `blockers` should index the rows of the whole backlog, because a blocker id not found in it is
// silently dropped from the card.
std::string kanban_card(const Json& row, const Board& board, const std::map<std::string, const Json*>& blockers) {
  const std::string* status = text_at(row, "status");
  const bool done = truthy_at(row, "completed_at") || (status && *status == "done");
  std::string title = text_at(row, "title") ? *text_at(row, "title") : std::string();
  // Line breaks become spaces so that the title cannot split the list item. Trimming follows, so a
  // title of only blanks or newlines ends up as "(untitled)".
  std::replace(title.begin(), title.end(), '\n', ' ');
  title = trimmed(title);
  if (title.empty()) title = "(untitled)";
  const Json* id = member(row, "id");
  const std::string id_text = id ? py_str(*id) : "?";

  std::string card = std::string("- ") + (done ? "[x]" : "[ ]") + " **" + title + "** `" + id_text + "` \u00b7 " +
                     project_key(row) + " \u00b7 " + set_or(row, "priority", "p2");
  if (board.orphan_ids.count(id_text)) card += " \u00b7 [orphan]";

  // Each detail starts with two spaces, which keeps it inside the markdown list item when it is
  // put on its own line below.
  std::vector<std::string> details;
  if (truthy_at(row, "plan_path")) details.push_back("  " + py_str(*member(row, "plan_path")));
  if (!done) {
    if (const Json* list = member(row, "blocked_by"); list && list->is_array()) {
      // Only blockers that are known and have no completion stamp are named. With `["ghost",
      // "gone", "other"]`, where `ghost` has no row, `gone` is completed and `other` is titled
      // "Ship", the line reads "blocked by: other (Ship)". Titles are cut by code point, so a
      // multi-byte character is not split.
      std::vector<std::string> open;
      for (const Json& b : *list) {
        if (!b.is_string()) continue;
        auto hit = blockers.find(b.get_ref<const std::string&>());
        if (hit == blockers.end() || truthy_at(*hit->second, "completed_at")) continue;
        const std::string* t = text_at(*hit->second, "title");
        open.push_back(b.get<std::string>() + " (" +
                       (t ? std::string(text::first_code_points(*t, kBlockerTitleChars)) : std::string("?")) + ")");
      }
      if (!open.empty()) details.push_back("  blocked by: " + text::join(open, ", "));
    }
    if (truthy_at(row, "deferred_at")) {
      const std::string* reason = text_at(row, "deferred_reason");
      const std::string why = reason ? trimmed(*reason) : std::string();
      details.push_back(why.empty() ? "  deferred" : "  deferred: " + why);
    }
    if (const std::string* inside = text_at(row, "contained_in"); inside && !inside->empty())
      details.push_back("  ships inside: " + *inside);
  } else {
    if (truthy_at(row, "pr_url")) details.push_back("  " + py_str(*member(row, "pr_url")));
    if (const Json* extra = member(row, "additional_prs"); extra && extra->is_array())
      for (const Json& pr : *extra) {
        if (!pr.is_object()) continue;
        std::string ref;
        // A URL is preferred over a number, and an entry with neither is skipped. Number 12 with
        // the note "hotfix" gives "#12 - hotfix".
        if (truthy_at(pr, "url"))
          ref = py_str(*member(pr, "url"));
        else if (const Json* n = member(pr, "number"); n && !n->is_null())
          ref = "#" + py_str(*n);
        else
          continue;
        const std::string* note = text_at(pr, "note");
        const std::string why = note ? trimmed(*note) : std::string();
        details.push_back(why.empty() ? "  " + ref : "  " + ref + " - " + why);
      }
  }
  if (const std::string* art = text_at(row, "artifact_url")) {
    const std::string a = trimmed(*art);
    // Web addresses stay bare so that viewers can link them, while anything else, such as a file
    // path, is shown as code.
    if (!a.empty())
      details.push_back(a.rfind("https://", 0) == 0 || a.rfind("http://", 0) == 0 ? "  artifact: " + a
                                                                                  : "  artifact: `" + a + "`");
  }
  for (const auto& d : details) card += "\n" + d;
  return card;
}

std::vector<std::string> provenance_lines(const std::vector<Json>& rows) {
  // The set merges row directories with workspace paths, so the same path string is read once, and
  // its sorted order keeps the output steady between runs.
  std::set<std::string> dirs;
  for (const Json& r : rows)
    if (r.is_object())
      if (const std::string* cwd = text_at(r, "cwd"); cwd && !cwd->empty()) dirs.insert(*cwd);
  std::error_code ec;
  fs::path here = fs::current_path(ec);
  if (ec) here = ".";
  for (const auto& [name, path] : territory::workspace_paths(here)) dirs.insert(path);

  std::vector<std::string> lines;
  for (const std::string& dir : dirs) {
    // The `error_code` overload makes a directory that cannot be checked count as absent instead
    // of throwing. A missing file or one that is not a JSON array is likewise skipped, and the
    // other directories are still read.
    if (!fs::is_directory(dir, ec)) continue;
    std::ifstream in(fs::path(dir) / ".jiv" / "branch-provenance.json", std::ios::binary);
    if (!in) continue;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const auto doc = json_text::parse(bytes.str());
    if (!doc || !doc->is_array()) continue;
    for (const Json& b : *doc) {
      if (!b.is_object()) continue;
      std::vector<std::string> pieces;
      const Json* remote = member(b, "has_remote");
      // Three states are kept apart: only an explicit `false` means "no remote", while a missing
      // or null value means "remote unknown".
      pieces.push_back(remote && remote->is_boolean() && !remote->get<bool>() ? "no remote"
                       : backlog_ready::truthy(remote)                       ? "has remote"
                                                                             : "remote unknown");
      pieces.push_back(set_or(b, "unpushed", "0") + " unpushed");
      pieces.push_back(truthy_at(b, "pr_number") ? "PR #" + py_str(*member(b, "pr_number")) : "no PR");
      if (truthy_at(b, "live")) pieces.push_back("LIVE");
      pieces.push_back("newest commit " + set_or(b, "age", "unknown"));
      const std::string node = truthy_at(b, "node") ? "**" + py_str(*member(b, "node")) + "**" : "*(unmapped)*";
      lines.push_back("- " + node + " (" + set_or(b, "branch", "no branch") + "): " + text::join(pieces, ", "));
    }
  }
  return lines;
}

std::string render_graph_md(const std::vector<Json>& rows, bool framed) {
  std::map<std::string, const Json*> blockers;
  // If two rows share an id, the later one wins. Only string ids are indexed, matching the
  // string-only blocker lookup in `kanban_card`.
  for (const Json& r : rows)
    if (r.is_object())
      if (const std::string* id = text_at(r, "id")) blockers[*id] = &r;
  // The claim set is empty, so live claims play no part in this page's columns.
  const Board board(rows, {});
  std::map<std::string, std::vector<const Json*>> columns;
  for (const Json& r : rows)
    if (r.is_object())
      if (auto c = board.column(r)) columns[*c].push_back(&r);
  for (auto& [name, cards] : columns) {
    if (name == "Done") {
      auto stamp = [](const Json* r) {
        const std::string* at = text_at(*r, "completed_at");
        return at ? std::string_view(*at) : std::string_view();
      };
      // Stamps are compared as text, which follows time order for ISO stamps in one format and
      // offset. A row without a string stamp compares as empty and sorts last, so the cut to ten
      // below drops it first. Cutting before sorting would lose recent work.
      std::stable_sort(cards.begin(), cards.end(), [&](const Json* a, const Json* b) { return stamp(a) > stamp(b); });
      if (cards.size() > kDoneLimit) cards.resize(kDoneLimit);
    } else {
      board.sort(cards);
    }
  }

  std::vector<std::string> lines;
  if (framed) lines.insert(lines.end(), {"---", "kanban-plugin: board", "---", ""});
  for (const char* name : kColumns) {
    lines.push_back(std::string("## ") + name);
    lines.emplace_back();
    const auto it = columns.find(name);
    // An empty column keeps its heading, so the page has all six columns even for an empty
    // backlog.
    if (it == columns.end() || it->second.empty()) {
      lines.emplace_back();
      continue;
    }
    for (const Json* r : it->second) {
      lines.push_back(kanban_card(*r, board, blockers));
      lines.emplace_back();
    }
  }
  const auto provenance = provenance_lines(rows);
  if (!provenance.empty()) {
    lines.push_back("## Branch Provenance");
    lines.emplace_back();
    lines.insert(lines.end(), provenance.begin(), provenance.end());
    lines.emplace_back();
  }
  if (framed)
    lines.insert(lines.end(), {"***", "", "%% kanban:settings", "```", R"({"kanban-plugin":"board"})", "```", "%%"});
  // `join` puts newlines only between lines, so the last one is added here.
  return text::join(lines, "\n") + "\n";
}

}  // namespace jiv::backlog::projections
