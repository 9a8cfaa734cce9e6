/*
 * Answers a request for one node, printing it as JSON or printing a single field. The command
 * words are parsed first, and a request not handled here is handed with all its words to the
 * Python side before anything is printed. Otherwise the reference is looked up in a resolution
 * index, live rows before archived ones, and the node found is loaded with the rows it depends on
 * so that its readiness can be worked out. The result is 0 for a printed node, 1 for no match and
 * 3 for a graph that could not be read.
 */
#include "backlog/get/get_cli.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backlog/forward/forward.h"
#include "graph/api/graph_get.h"
#include "graph/api/node_reading.h"
#include "graph/db/graph_meta.h"
#include "graph/model/settings.h"
#include "graph/nodes/node_branch.h"
#include "graph/nodes/node_ref.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "graph/tables/nodes.h"

namespace jiv::backlog::get_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

int unreadable(const std::string& reference, const std::string& error) {
  std::fprintf(stderr, "Could not read the graph cleanly, so '%s' cannot be resolved: %s\n", reference.c_str(),
               error.c_str());
  return 3;
}

int hand_off(const std::vector<std::string>& words) {
  forward::forward_to_python("get", words);
  return 2;
}

std::string id_of(const Json& row) {
  if (row.is_object())
    if (auto it = row.find("id"); it != row.end() && it->is_string()) return it->get<std::string>();
  return "";
}

void put(Json& row, const char* key, Json value) {
  if (row.is_object()) row[key] = std::move(value);
}

// A missing field, a null and a row that is no object all print as null, while text is printed
// without quotes.
std::string field_text(const Json& row, const std::string& name) {
  const Json* v = nullptr;
  if (row.is_object())
    if (auto it = row.find(name); it != row.end()) v = &*it;
  if (!v || v->is_null()) return "null";
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return v->dump();
  if (v->is_string()) return v->get<std::string>();
  return json_text::python_dumps(*v);
}

}  // namespace

// May queue an id twice or one already loaded; the visited check in the closure sorts that out.
void enqueue_deps(const Json& row, std::vector<std::string>& queue) {
  if (!row.is_object()) return;
  if (auto it = row.find("blocked_by"); it != row.end() && it->is_array())
    for (const auto& b : *it)
      if (b.is_string()) queue.push_back(b.get<std::string>());
  if (auto it = row.find("superseded_by"); it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    queue.push_back(it->get<std::string>());
}

// Starts from the row's blocked_by and its children, then follows blocked_by and superseded_by of
// each row it loads. The row's own superseded_by is not a starting point.
Result<std::vector<Json>, std::string> dependency_closure(store_conn::Conn& conn, const Json& row) {
  std::vector<std::string> queue;
  if (row.is_object())
    if (auto it = row.find("blocked_by"); it != row.end() && it->is_array())
      for (const auto& b : *it)
        if (b.is_string()) queue.push_back(b.get<std::string>());
  const std::string id = id_of(row);
  {
    // The node id is bound, never spliced into the statement.
    auto st = conn.prepare("SELECT id FROM nodes WHERE parent_id = ?1 ORDER BY ordinal, id");
    if (!st) return tl::unexpected(st.error().message());
    st->bind(1, id);
    while (true) {
      auto more = st->step();
      if (!more) return tl::unexpected(more.error().message());
      if (!*more) break;
      queue.push_back(st->col_text(0));
    }
  }
  std::map<std::string, Json> visited;
  // Rows fetched here enter the visited map before the loop, so the same ids queued by the query
  // above are not loaded again.
  auto raw_children = nodes::raw_rows_filter(conn, std::vector<std::string>{id}, true);
  if (!raw_children) return tl::unexpected(raw_children.error().message());
  for (auto& r : *raw_children) {
    if (visited.count(r.id)) continue;
    enqueue_deps(r.body, queue);
    visited.emplace(r.id, std::move(r.body));
  }
  // Every loaded id enters the visited map once, so a loop of links ends.
  while (!queue.empty()) {
    std::string next = std::move(queue.back());
    queue.pop_back();
    if (visited.count(next)) continue;
    auto loaded = nodes::load_with_claim(conn, next, model::NodeClaim{}, std::nullopt);
    if (!loaded) return tl::unexpected(loaded.error().message());
    Json dep;
    if (*loaded) {
      dep = (*loaded)->to_json();
    } else {
      // When the typed load finds nothing the raw row is tried; an id with neither is a dangling
      // link and is skipped, not an error.
      auto raw = nodes::raw_rows_filter(conn, std::vector<std::string>{next}, false);
      if (!raw) return tl::unexpected(raw.error().message());
      if (raw->empty()) continue;
      dep = std::move(raw->front().body);
    }
    enqueue_deps(dep, queue);
    visited.emplace(next, std::move(dep));
  }
  std::vector<Json> out;
  out.reserve(visited.size());
  // The map is sorted by id, so the result does not depend on the order in which links were
  // followed.
  for (auto& [k, v] : visited) out.push_back(std::move(v));
  return out;
}

// Used for the no-match message: graph.json becomes graph.db, and the given path is kept when the
// status call reports an error.
fs::path served_store_path(const fs::path& graph_path) {
  fs::path db = anchor_path(graph_path);
  db.replace_extension("db");
  std::error_code ec;
  (void)fs::status(db, ec);
  return ec ? graph_path : db;
}

// All reads are done before the single write to stdout, so a failed one prints no partial node.
// The reference serves only the error texts; the id is what is loaded.
int serve_loaded(const fs::path& graph_path, const std::string& id, bool archived, const Opts& opts,
                 const std::string& reference) {
  auto conn = read_connection(graph_path);
  if (!conn) return unreadable(reference, conn.error().message());
  const auto claims = nodes::node_claims_by_id();
  model::NodeClaim claim;
  if (auto it = claims.find(id); it != claims.end()) claim = it->second;
  auto loaded = nodes::load_with_claim(*conn, id, claim, std::nullopt);
  if (!loaded) return unreadable(reference, loaded.error().message());
  Json row;
  if (*loaded) {
    row = (*loaded)->to_json();
  } else {
    auto raw = nodes::raw_rows_filter(*conn, std::vector<std::string>{id}, false);
    if (!raw) return unreadable(reference, raw.error().message());
    const nodes::RawRow* exact = nullptr;
    for (const auto& r : *raw)
      if (r.id == id) {
        exact = &r;
        break;
      }
    // The index was read earlier and separately, so the node can be gone by now; that gives 3 and
    // not 1, the code for no match.
    if (!exact) return unreadable(reference, fmt::format("node {} vanished mid-export", id));
    row = exact->body;
  }
  nodes::project_claim_value(row, claim);
  auto deps = dependency_closure(*conn, row);
  if (!deps) return unreadable(reference, deps.error());
  // The dependency rows feed the readiness overlay only.
  graph_store::Rows all;
  all.reserve(deps->size() + 1);
  // The row goes in first and is taken back from the front below, so the calls between must leave
  // the order alone.
  all.push_back(std::move(row));
  for (auto& d : *deps) all.push_back(std::move(d));
  graph_store::apply_defaults(all, false);
  graph_store::apply_readiness_overlay(all);
  row = std::move(all.front());
  if (archived) put(row, "_archived", true);
  Json cwd = nullptr;
  std::optional<std::string> root;
  // The project's root wins over the row's own cwd; with neither, the field is null.
  if (row.is_object())
    if (auto p = row.find("project"); p != row.end() && p->is_string()) root = settings::project_root(p->get<std::string>());
  if (root)
    cwd = *root;
  else if (row.is_object() && row.contains("cwd"))
    cwd = row["cwd"];
  put(row, "_resolved_cwd", std::move(cwd));
  graph_store::Rows one{std::move(row)};
  node_reading::attach_reading(one);
  row = std::move(one.front());

  std::string out;
  if (!opts.field) {
    out = json_text::indented_dumps(row);
  } else if (*opts.field == "_branch") {
    auto branch = node_branch::resolve(row);
    out = branch ? *branch : "null";
  } else {
    // Other names are read as they stand, so the fields added above, such as _resolved_cwd, can be
    // asked for too.
    out = field_text(row, *opts.field == "_status" ? std::string("status") : *opts.field);
  }
  out += '\n';
  // Written by length, so a zero byte inside a text field does not cut the output short.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int run(const std::vector<std::string>& words) {
  Opts opts;
  std::optional<std::string> reference;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--field") {
      if (i + 1 >= words.size()) return hand_off(words);
      // The next word is taken as the name even if it starts with a dash, so --field --strict asks
      // for a field called --strict.
      opts.field = words[++i];
    } else if (w == "--strict") {
      opts.strict = true;
    } else if (w == "--grouped") {
      opts.grouped = true;
    } else if (!w.empty() && w[0] == '-') {
      return hand_off(words);
    } else {
      if (reference) return hand_off(words);
      reference = w;
    }
  }
  if (!reference) return hand_off(words);
  // The grouped view is the front end's until its renderer is built here.
  if (opts.grouped && !opts.field) return hand_off(words);
  if (graph_get::external_backend_selected()) return hand_off(words);

  const fs::path graph = settings::graph_path();
  auto index = read_resolution_index(graph);
  if (!index) return unreadable(*reference, index.error().message());
  graph_store::Rows live, archived;
  for (auto& r : *index) (r.is_object() && r.contains("archived_at") ? archived : live).push_back(std::move(r));
  if (const Json* hit = node_ref::resolve_tiers(live, *reference)) return serve_loaded(graph, id_of(*hit), false, opts, *reference);
  if (const Json* hit = node_ref::resolve_tiers(archived, *reference))
    return serve_loaded(graph, id_of(*hit), true, opts, *reference);
  std::fprintf(stderr, "No node matching '%s' (id/slug/bare-hex) in %s\n", reference->c_str(),
               served_store_path(graph).string().c_str());
  return 1;
}

}  // namespace jiv::backlog::get_cli
