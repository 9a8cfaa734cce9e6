/*
 * Publishes one project's backlog as a Markdown roadmap and, on request, as an HTML page.
 * run_roadmap settles the options and the project, reads the graph store, drops rows with leaking
 * titles from its own copy, and then renders. The HTML page is delegated to a board render that
 * gets only a path and a project name, whereas the Markdown is built here from the remaining rows.
 * Columns are lists of pointers into the row vector, so that vector must not change while they are
 * in use.
 */
#include "backlog/projections/roadmap.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/create/create_cli.h"
#include "backlog/create/plan_scan.h"
#include "backlog/gates/title_gate.h"
#include "backlog/migrations/migrations.h"
#include "backlog/projections/internal/lines.h"
#include "backlog/projections/projections.h"
#include "backlog/projections/targets.h"
#include "backlog/projections/views.h"
#include "base/text/text.h"
#include "board/prs/node_binding.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::projections {

namespace fs = std::filesystem;

namespace {

// The first name is the board's column and the second the heading readers see, so Done is
// published as "Shipped". The array also fixes the section order, since the map of columns would
// iterate alphabetically, starting with Done.
constexpr std::pair<const char*, const char*> kPublicColumns[] = {
    {"Now", "Now"}, {"Next", "Next"}, {"Later", "Later"}, {"Done", "Shipped"}};
// Besides the title, these are the only row fields that reach the Markdown, in this order.
constexpr const char* kPublicMetaFields[] = {"priority", "size"};

const char* const kRoadmapUsage =
    "Usage: jiv backlog roadmap [--project P] [--out PATH] [--backlog-html PATH]\n"
    "\n"
    "  Render public roadmap and backlog projections through one leak gate.\n";

// Rows are public by default: only a literal false hides one. A missing key, null, 0 or the string
// "false" leaves it visible.
bool hidden(const Json& row) {
  auto it = row.find("public");
  return it != row.end() && it->is_boolean() && !it->get<bool>();
}

/// The leak gate's key: the id's plain text, "?" without one.
std::string row_key(const Json& row) {
  if (!row.is_object()) return "?";
  auto it = row.find("id");
  return it == row.end() ? "?" : py_str(*it);
}

// Picks the open rows of a project by derived status rather than by board column, which gives the
// leak gate a second source of candidates beside the roadmap columns.
bool public_backlog_row(const Json& row, const std::string& project) {
  if (!row.is_object() || hidden(row) || project_key(row) != project) return false;
  const std::string status = org_board::prs::derived_status(row);
  return status == "idea" || status == "ready" || status == "blocked" || status == "in_progress";
}

}  // namespace

// Null is accepted, so callers can pass it for a missing title. Line feeds become spaces before
// trimming, so a title of line feeds only ends up empty.
std::string one_line(const Json* value) {
  if (!value || !value->is_string()) return "";
  std::string s = value->get<std::string>();
  std::replace(s.begin(), s.end(), '\n', ' ');
  return internal::trimmed(s);
}

// Candidates are the rows shown in the roadmap columns plus the open public rows. Hidden rows and
// those of other projects are not examined, so their titles never trigger the warning.
void omit_leaky_rows(std::vector<Json>& rows, const std::string& project) {
  std::vector<const Json*> candidates;
  for (const auto& [column, list] : public_columns(rows, project)) candidates.insert(candidates.end(), list.begin(), list.end());
  for (const Json& r : rows)
    if (public_backlog_row(r, project)) candidates.push_back(&r);
  std::set<std::string> seen, omitted, classes;
  std::size_t count = 0;
  for (const Json* r : candidates) {
    const std::string key = row_key(*r);
    if (!seen.insert(key).second) continue;
    auto title = r->find("title");
    const auto leaks = title_gate::title_leak_classes(one_line(title == r->end() ? nullptr : &*title));
    if (leaks.empty()) continue;
    omitted.insert(key);
    // The set merges equal classes from different titles, so the warning names each class once, in
    // sorted order. It does not repeat the titles themselves.
    classes.insert(leaks.begin(), leaks.end());
    ++count;
  }
  if (count == 0) return;
  internal::warn("omitted " + std::to_string(count) + " public row(s) from the " + project +
                 " roadmap render: title matched " + text::join(std::vector<std::string>(classes.begin(), classes.end()), ", ") +
                 "; the rest published.");
  // Erasing waits until the end because the candidates point into rows and would dangle if
  // elements moved during the loop.
  std::erase_if(rows, [&](const Json& r) { return omitted.count(row_key(r)) > 0; });
}

// The returned pointers refer to the caller's rows, so the vector must stay alive and unchanged
// while the result is used.
std::map<std::string, std::vector<const Json*>> public_columns(const std::vector<Json>& rows,
                                                               const std::string& project) {
  const Board board(rows, {});
  std::map<std::string, std::vector<const Json*>> columns;
  // Indexing creates an empty list for every published column. The renderer's at() therefore
  // cannot throw, and the find below accepts only these four names.
  for (const auto& [key, heading] : kPublicColumns) columns[key];
  for (const Json& r : rows) {
    if (!r.is_object() || hidden(r) || project_key(r) != project) continue;
    auto column = board.column(r);
    if (!column) continue;
    // The public page has no Triage or In Progress section, so queued rows count as Later and
    // running ones as Now.
    if (*column == "Triage") column = "Later";
    if (*column == "In Progress") column = "Now";
    if (auto it = columns.find(*column); it != columns.end()) it->second.push_back(&r);
  }
  // Sorting comes after the folding, so rows from In Progress and Now form one ordered list
  // instead of two runs.
  for (auto& [key, list] : columns) board.sort(list);
  return columns;
}

std::string render_public_roadmap_md(const std::vector<Json>& rows, const std::string& project) {
  const auto columns = public_columns(rows, project);
  std::vector<std::string> lines = {"# " + project + " roadmap", ""};
  for (const auto& [key, heading] : kPublicColumns) {
    const auto& list = columns.at(key);
    if (list.empty()) continue;
    lines.push_back(std::string("## ") + heading);
    lines.emplace_back();
    for (const Json* r : list) {
      auto t = r->find("title");
      std::string title = one_line(t == r->end() ? nullptr : &*t);
      if (title.empty()) title = "(untitled)";
      std::vector<std::string> meta;
      for (const char* field : kPublicMetaFields)
        if (auto v = r->find(field); v != r->end() && backlog_ready::truthy(&*v)) meta.push_back(py_str(*v));
      lines.push_back(meta.empty() ? "- " + title : "- " + title + " _(" + text::join(meta, " \u00b7 ") + ")_");
    }
    lines.emplace_back();
  }
  std::string md = text::join(lines, "\n");
  // Each section leaves an empty line behind it, so trailing white space is cut and one line feed
  // put back. The heading guarantees a visible character, and a project without public rows yields
  // just "# core roadmap" and a line feed.
  md.erase(md.find_last_not_of(" \t\r\n\f\v") + 1);
  return md + "\n";
}

// The request holds no rows, so a change made to a row vector in memory does not reach the page
// through this call.
bool render_public_backlog_html(const std::string& project, const std::string& path) {
  Json request = Json::object();
  request["targets"] = Json::array({Json{{"path", text::utf8_lossy(settings::expand_home(path).string())}}});
  request["public"] = Json{{"project", project}};
  auto ran = board_render(request);
  // There are two ways to fail: the render could not be run at all, or it ran and reported
  // failure. The second case takes its message from the captured error output.
  if (!ran) {
    internal::warn("public backlog HTML render failed: " + ran.error());
    return false;
  }
  if (!ran->success()) {
    std::string err = internal::trimmed(text::utf8_lossy(ran->err));
    // A rejected field suggests that the installed program does not know the "public" request key,
    // so the message gains a hint to update.
    if (err.find("unknown field") != std::string::npos)
      err += std::string(" (the installed jiv predates the public board render; run ") + kUpdateHint + ")";
    internal::warn("public backlog HTML render failed: " + std::string(text::first_code_points(err, 300)));
    return false;
  }
  return true;
}

// Returns 0 on success or help, 1 when the project, the read or an output fails, and 2 under
// another backend. Help comes first, so it works without a project or a readable graph.
int run_roadmap(const std::vector<std::string>& args) {
  if (internal::help_asked(args)) {
    std::fputs(kRoadmapUsage, stdout);
    return 0;
  }
  std::optional<std::string> project, out, html;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* slot = a == "--project" ? &project : a == "--out" ? &out : a == "--backlog-html" ? &html : nullptr;
    // An option in last place has no value and is refused like an unknown word. Otherwise the next
    // word is taken as it stands, even if it begins with dashes, and a repeated option keeps its
    // last value.
    if (!slot || i + 1 >= args.size()) return unexpected_argument("roadmap", a);
    *slot = args[++i];
  }
  if (!project) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // If the working directory cannot be read, detection goes on with an empty path, and the error
    // below covers the case where no project is found.
    if (ec) cwd.clear();
    project = create_cli::detect_project(create_cli::repo_root(cwd));
    if (!project) {
      std::fputs("Error: no project given and none mapped to the cwd; pass --project.\n", stderr);
      return 1;
    }
  }
  if (migrations::active_backend_name() != "graph") {
    std::fputs("jiv backlog: roadmap: jivane-minted node metadata (size/type/project/dep/model pins/persistent slug) "
               "lives only in the default graph store and is unavailable under an external tracker backend\n",
               stderr);
    return 2;
  }
  auto rows = graph_store::read_rows_strict(settings::graph_path());
  if (!rows) {
    std::fprintf(stderr, "Error: canonical graph read failed: %s\n", rows.error().message().c_str());
    return 1;
  }
  // The gate must run before the Markdown is rendered, because the renderer prints the titles it
  // is given without checking them.
  omit_leaky_rows(*rows, *project);
  // HTML goes first, so when it fails, no Markdown has been printed or written yet. If the
  // Markdown write fails later, the HTML page already exists.
  if (html && !render_public_backlog_html(*project, *html)) {
    std::fputs("Error: public backlog HTML render failed; see the warning above\n", stderr);
    return 1;
  }
  const std::string md = render_public_roadmap_md(*rows, *project);
  // Without --out the Markdown itself goes to standard output. With it, only the path of the
  // written file is printed, after the write has succeeded.
  if (!out) {
    std::fwrite(md.data(), 1, md.size(), stdout);
    return 0;
  }
  const fs::path target = settings::expand_home(*out);
  if (auto wrote = write_file(target, md); !wrote) {
    std::fprintf(stderr, "Error: roadmap write failed: %s\n", wrote.error().c_str());
    return 1;
  }
  std::printf("%s\n", target.string().c_str());
  return 0;
}

}  // namespace jiv::backlog::projections
