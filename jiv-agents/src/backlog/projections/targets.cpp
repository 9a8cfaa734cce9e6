/*
 * Turns the `backlog.render_targets` settings into a list of files that may be written, and
 * supplies the path resolution and writer used for them. A row passes through parse_target for its
 * form, then state_file_collisions, then a duplicate check; a refused row costs one warning and
 * the rest go on. Both later checks compare the output of resolve, so two spellings of one file
 * count as the same. The accepted list keeps the configured order and can then be handed to
 * warn_shadowed_local_rows, which compares it with the merged settings.
 */
#include "backlog/projections/targets.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "backlog/advance_base/settings.h"
#include "backlog/projections/graph_md.h"
#include "backlog/projections/internal/lines.h"
#include "backlog/projections/projections.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "os/private_mode/private_mode.h"

namespace jiv::backlog::projections {

namespace fs = std::filesystem;
using internal::trimmed;
using internal::warn;

namespace {

constexpr const char* kRowPrefix = "skipping malformed backlog.render_targets row";

// The final "list" is a catch-all that null would reach too; configured_targets asks only about
// values that are neither null nor an array.
const char* kind_name(const Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "int";
  if (v.is_string()) return "str";
  if (v.is_object()) return "dict";
  return "list";
}

// The result points into `settings`, which must outlive it. Null means that a level is absent or
// not an object; a found value may still be of any kind, so callers check for an array themselves.
const Json* render_rows(const Json& settings) {
  if (!settings.is_object()) return nullptr;
  auto b = settings.find("backlog");
  if (b == settings.end() || !b->is_object()) return nullptr;
  auto r = b->find("render_targets");
  return r == b->end() ? nullptr : &*r;
}

std::string lossy(const fs::path& p) { return text::utf8_lossy(p.string()); }

}  // namespace

// The unknown-key check runs before the path check, so a row with a misspelled key and no path is
// reported for the key, under the label 'None'.
Result<RenderTarget, std::string> parse_target(const Json& row) {
  if (!row.is_object()) return Err(std::string(kRowPrefix) + ": " + json_text::compact_dumps(row, false));
  const auto path_it = row.find("path");
  const std::string label = path_it == row.end() ? "None" : py_str(*path_it);
  std::vector<std::string> unknown;
  for (const auto& [key, value] : row.items())
    if (key != "path" && key != "scope" && key != "project" && key != "projection") unknown.push_back(key);
  if (!unknown.empty())
    return Err("skipping backlog.render_targets row '" + label + "': unknown key(s) " + text::join(unknown, ", ") +
               "; a misspelled scope would otherwise publish every project");
  // A path that is not a string is treated like a blank one and gets the same message.
  const std::string path = path_it != row.end() && path_it->is_string() ? trimmed(path_it->get_ref<const std::string&>())
                                                                       : std::string();
  if (path.empty()) return Err(std::string(kRowPrefix) + ": path must not be empty");
  // The test is made on the expanded path, so "~/b.html" is refused when there is no home to
  // expand it; the target itself keeps the unexpanded text.
  if (!settings::expand_home(path).is_absolute())
    return Err(std::string(kRowPrefix) +
               ": path must be absolute or ~/-rooted (it is written from arbitrary cwds), got: '" + path + "'");
  // Yields nothing for a key that is absent or not a string, an error for a blank string, and
  // otherwise the trimmed word. Only `scope` reads "*" as "all". So scope "*" agrees with project
  // "all" but conflicts with project "*", which stays as written.
  auto word = [&](const char* key, bool star_is_all) -> Result<std::optional<std::string>, std::string> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::optional<std::string>();
    std::string v = trimmed(it->get_ref<const std::string&>());
    if (v.empty())
      return Err("skipping malformed backlog.render_targets row '" + label + "': " + key + " must not be empty");
    if (star_is_all && v == "*") v = "all";
    return std::optional<std::string>(std::move(v));
  };
  auto scope = word("scope", true);
  if (!scope) return Err(scope.error());
  auto project = word("project", false);
  if (!project) return Err(project.error());
  if (*scope && *project && **scope != **project)
    return Err("skipping malformed backlog.render_targets row '" + label + "': scope and project must name the same value");
  RenderTarget t;
  t.path = path;
  t.scope = *scope ? **scope : *project ? **project : "all";
  auto proj = row.find("projection");
  // Kept untrimmed and unchecked: " Local" is accepted here and stays different from "local" for
  // whoever compares it later.
  t.projection = proj != row.end() && proj->is_string() ? proj->get<std::string>() : "local";
  return t;
}

// Canonicalises the longest part of the path that exists and puts the missing names back. With
// /t/link pointing to /t/real, /t/link/new/page.html fails twice, leaving `tail` as page.html,
// new; /t/link then gives /t/real, and walking `tail` backwards yields /t/real/new/page.html.
fs::path resolve(const fs::path& path) {
  fs::path p = path;
  std::error_code ec;
  if (p.is_relative()) {
    const fs::path cwd = fs::current_path(ec);
    if (!ec) p = cwd / p;
  }
  std::vector<fs::path> tail;
  fs::path cur = p;
  while (true) {
    const fs::path canon = fs::canonical(cur, ec);
    if (!ec) {
      fs::path out = canon;
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
      return out;
    }
    const fs::path name = cur.filename();
    // Climbing stops at the root, at a trailing slash and at "..", and the path comes back
    // uncanonicalised. A ".." cannot be moved into `tail`, because what it means depends on the
    // links before it.
    if (name.empty() || name == ".." || !cur.has_parent_path() || cur.parent_path() == cur) return p;
    tail.push_back(name);
    cur = cur.parent_path();
  }
}

// For a graph named graph.json the derived names include graph.json.bak, graph.json.lock and
// backups/graph.json.bak. Hits are returned in the unresolved form, so a warning names the state
// file itself even if the target reached it through a link.
std::vector<fs::path> state_file_collisions(const fs::path& target) {
  const fs::path g = settings::graph_path();
  const fs::path d = g.parent_path();
  const std::string n = text::utf8_lossy(g.filename().string());
  const auto sd = settings::state_dir();
  const fs::path s = sd ? *sd : fs::path(".jiv");
  const fs::path files[] = {g, graph_md_path(), d / "graph-archive.json", s / "ledger.json",
                            d / (n + ".bak"), d / (n + ".lock"), d / "backups" / (n + ".bak")};
  const fs::path mine = resolve(settings::expand_home(target.string()));
  std::vector<fs::path> out;
  for (const fs::path& f : files)
    if (resolve(f) == mine) out.push_back(f);
  return out;
}

std::vector<RenderTarget> configured_targets() {
  const auto [settings, unreadable] = advance_settings::load_global_merged();
  std::vector<Json> rows;
  if (const Json* r = render_rows(settings); r && !r->is_null()) {
    if (r->is_array())
      rows.assign(r->begin(), r->end());
    else
      warn(std::string("config.backlog.render_targets is ") + kind_name(*r) +
           ", not an array of tables - ignoring it (use [[backlog.render_targets]], not "
           "[backlog.render_targets.<name>])");
  }
  // An empty list may only mean that the rows stood in the file that could not be read. The hint
  // is given only if the settings that did load have a `backlog` section.
  if (!unreadable.empty() && settings.is_object() && settings.contains("backlog") && rows.empty())
    warn("backlog.render_targets may be disabled: global config unreadable: " + text::join(unreadable, ", "));
  std::vector<RenderTarget> accepted;
  std::vector<fs::path> taken;
  for (const Json& row : rows) {
    auto t = parse_target(row);
    if (!t) {
      warn(t.error());
      continue;
    }
    if (const auto hits = state_file_collisions(t->path); !hits.empty()) {
      std::vector<std::string> names;
      for (const auto& h : hits) names.push_back(lossy(h));
      warn("skipping render target " + t->path + ": collides with graph state file " + text::join(names, ", ") +
           "; refusing to overwrite it");
      continue;
    }
    // Resolving makes "~/vault/board.html" and its absolute spelling collide, and the earlier row
    // wins whatever its scope. A row refused above never enters `taken`, so it cannot block a
    // later one.
    const fs::path resolved = resolve(settings::expand_home(t->path));
    if (std::find(taken.begin(), taken.end(), resolved) != taken.end()) {
      warn("skipping duplicate render target path " + t->path + ": duplicate render target path; first target kept");
      continue;
    }
    taken.push_back(resolved);
    accepted.push_back(std::move(*t));
  }
  return accepted;
}

void warn_shadowed_local_rows(const std::vector<RenderTarget>& accepted) {
  const Json merged = advance_settings::load_merged(std::nullopt);
  const Json* rows = render_rows(merged);
  if (!rows || !rows->is_array()) return;
  std::vector<RenderTarget> parsed;
  // Malformed rows are dropped without a warning here and do not count in the message.
  for (const Json& row : *rows)
    if (auto t = parse_target(row)) parsed.push_back(std::move(*t));
  if (parsed.empty()) return;
  std::vector<RenderTarget> global = accepted;
  // Sorting copies of both lists by path, scope and projection keeps a mere difference in order
  // from causing a warning.
  std::stable_sort(global.begin(), global.end());
  std::stable_sort(parsed.begin(), parsed.end());
  if (global == parsed) return;
  warn("backlog.render_targets is honored from the GLOBAL config file only; " +
       (accepted.empty() ? std::to_string(parsed.size()) + " project-local row(s) ignored"
                         : std::string("a project-local list shadows the global one and is ignored")));
}

Result<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Pages inside the state root are the operator's alone; a target the
    // operator placed elsewhere (a notes vault) keeps the umask.
    const auto root = settings::state_dir();
    bool inside = false;
    if (root) {
      const fs::path r = resolve(*root);
      const fs::path mine = resolve(parent);
      // Compares whole path components: with root /h/.jiv, the parent /h/.jiv/pages uses up the
      // root and is inside, while /h/.jiv2 differs at its last component and is not. The root
      // itself counts as inside.
      auto [a, b] = std::mismatch(r.begin(), r.end(), mine.begin(), mine.end());
      inside = a == r.end();
    }
    if (inside)
      private_mode::create_private_directories(parent, ec);
    else
      fs::create_directories(parent, ec);
    if (ec) return Err(ec.message());
  }
  auto wrote = graph_store::write_atomic(path, bytes);
  if (!wrote) return Err(wrote.error().message());
  return {};
}

}  // namespace jiv::backlog::projections
