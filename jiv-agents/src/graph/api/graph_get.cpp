#include "graph/api/graph_get.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "config/agents_config/agents_config.h"
#include "graph/api/node_reading.h"
#include "graph/model/settings.h"
#include "graph/store/graph_db.h"
#include "graph/store/table_bridge.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"

namespace jiv::graph_get {

namespace fs = std::filesystem;
using graph_store::Json;
using graph_store::Rows;

namespace {

int fail(std::string_view msg, int code) {
  std::string shown = text::visible_controls(msg, text::LineFeeds::Keep);
  std::fprintf(stderr, "jiv-agents graph-get: %s\n", shown.c_str());
  return code;
}

// The unreadable row a reference names, found as find_entry finds a row: by id
// ignoring ASCII case, else by slug.
std::optional<size_t> find_unreadable(const backlog::nodes::Unreadable& rows, std::string_view reference) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (identity::ascii_iequals(rows[i].id, reference)) return i;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].slug && identity::ascii_iequals(*rows[i].slug, reference)) return i;
  return std::nullopt;
}

}  // namespace

bool external_backend_selected() { return backlog::settings::tracker_backend() != "graph"; }

const Json* find_entry(const Rows& rows, std::string_view reference) {
  for (const auto& r : rows)
    if (auto id = graph_store::s_str(r, "id"); id && identity::ascii_iequals(*id, reference)) return &r;
  for (const auto& r : rows)
    if (auto slug = graph_store::s_str(r, "slug"); slug && identity::ascii_iequals(*slug, reference)) return &r;
  return nullptr;
}

std::string entry_status(const Json& row) { return graph_store::s_str(row, "status").value_or("?"); }

int run_graph_get(std::span<const std::string> words) {
  fs::path graph = default_graph_path();
  std::vector<std::string> refs;
  bool explicit_graph = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "-J" || w == "--json") continue;
    if (w == "--graph") {
      if (i + 1 >= words.size()) return fail("--graph needs a path", 2);
      graph = words[++i];
      explicit_graph = true;
      continue;
    }
    if (!w.empty() && w[0] == '-') return fail("unknown flag " + w, 2);
    refs.push_back(w);
  }
  // The tracker, draft-ready and merge-provenance doors that answer a JSON
  // request on stdin belong to their own subsystems, above this one: the
  // jiv-agents entry hands such a request to them before this verb runs.
  if (refs.empty()) return fail("needs at least one <id>", 2);
  if (!explicit_graph && external_backend_selected())
    return fail(
        "the graph store is not the authoritative backend under the selected external tracker. Pass one id at a "
        "time to `jiv backlog get` instead.",
        1);
  // A read verb still opens (and on first use sets up) the store it is named, so
  // a graph it is pointed at must be one of the state root's own.
  if (explicit_graph)
    if (auto inside = agents_config::store_path_inside_state_root(graph, "graph"); !inside)
      return fail(inside.error().message(), 1);
  backlog::RowQuery q;
  q.filter.id_in = refs;
  q.include_archived = true;
  q.with_blockers = true;
  auto conn = backlog::read_connection(graph);
  if (!conn) return fail(graph_store::StoreError::sqlite(conn.error()).message(), 1);
  // A row that cannot be read is reported as such; the others are still read.
  backlog::nodes::Unreadable unreadable;
  auto read = node_reading::read_api_rows_with_reading(*conn, q, &unreadable);
  if (!read) return fail(graph_store::StoreError::sqlite(read.error()).message(), 1);
  Rows api_rows = std::move(*read);
  Json out = Json::array();
  int code = 0;
  std::vector<bool> reported(unreadable.size(), false);
  for (const auto& ref : refs) {
    if (const Json* row = find_entry(api_rows, ref)) {
      out.push_back(*row);
    } else if (auto u = find_unreadable(unreadable, ref)) {
      Json bad = Json::object();
      bad["id"] = unreadable[*u].id;
      bad["error"] = "row unreadable: " + unreadable[*u].reason;
      out.push_back(std::move(bad));
      reported[*u] = true;
      code = 1;
    } else {
      Json missing = Json::object();
      missing["id"] = ref;
      missing["error"] = "not found";
      out.push_back(std::move(missing));
      code = 1;
    }
  }
  std::string text = json_text::compact_dumps(out, false);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // A child or blocker that could not be read is missing from the rows that
  // name it: said once, so that a shorter list does not pass for the whole.
  for (size_t i = 0; i < unreadable.size(); ++i)
    if (!reported[i]) {
      std::string line = "row " + unreadable[i].id + " is unreadable: " + unreadable[i].reason;
      std::fprintf(stderr, "jiv-agents graph-get: %s\n", text::visible_controls(line, text::LineFeeds::Escape).c_str());
    }
  return code;
}

}  // namespace jiv::graph_get
