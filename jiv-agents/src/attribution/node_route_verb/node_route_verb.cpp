/*
 * Answers a read-only query with one compact JSON object: run_node_route parses every argument
 * first, then reads the work graph once, adds one row per name and after that one row per
 * harness:sid pair. Names are resolved against the shared Graph, while pairs ignore it and go
 * through one store index and the age probe. Both kinds build a throwaway registry entry, so the
 * routines written for registry rows can be applied to plain text. Usage errors return 2 before
 * anything is read; an unreadable graph or an unknown session is reported inside the answer, with
 * exit code 0.
 */
#include "attribution/node_route_verb/node_route_verb.h"

#include <filesystem>
#include <ostream>

#include "attribution/node_route/node_route.h"
#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "config/agents_config/agents_guard_settings.h"
#include "gc/inventory/harness_store_index.h"
#include "gc/sweep/graph_rows.h"
#include "gc/sweep/row_probe.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"

namespace jiv::node_route_verb {
namespace {

using json_text::Json;

constexpr const char* kSyntheticReason = "synthetic row for a read, never written";

// Appends to the list, so a repeated flag accumulates. Empty pieces are dropped after trimming:
// "a, b" adds a and b, while " , ,," adds nothing.
void add_list(std::vector<std::string>& list, std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto piece = text::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

/// What the verb reads of the work graph.
struct Graph {
  graph_store::SessionIndex sessions;
  node_route::NodeStatuses statuses;
};

std::optional<Graph> read_graph(const paths::AgentsHome& home) {
  auto rows = gc_sweep::read_graph_rows(home);
  if (!rows) return std::nullopt;
  Graph graph;
  graph.sessions = graph_store::sessions_index_with(*rows, true);
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    auto status = row.find("status");
    // A row whose status is missing or not a string still enters the map, with an empty status.
    // When two rows share an id, the later one wins.
    graph.statuses[id->get<std::string>()] = status != row.end() && status->is_string() ? status->get<std::string>() : "";
  }
  return graph;
}

Json name_row(const std::string& name, const std::optional<Graph>& graph) {
  // Without a graph no name can be judged, so each gets a state of its own here instead of
  // "unresolved", which is the answer after a graph that could be read.
  if (!graph) return Json{{"state", "graph-unreadable"}};
  auto entry = state::RegistryEntry::make(std::nullopt, state::Lineage::unproven(kSyntheticReason));
  entry.name = name;
  auto route = node_route::resolve(entry, "", graph->sessions, graph->statuses, std::nullopt);
  Json node = route.node ? Json(*route.node) : Json(nullptr);
  // Tested before the work state, so a name whose sources disagree is held even when the node it
  // routes to is done.
  if (route.conflict) return Json{{"state", "held"}, {"node", node}, {"reason", "sources disagree"}};
  auto work = route.work_state(graph->statuses);
  using K = graph_store::WorkState::Kind;
  switch (work.kind) {
    case K::AllDone: {
      auto basis = route.source ? node_route::via_text(*route.source) : std::string("via sessions");
      return Json{{"state", "retire-eligible"}, {"node", node}, {"basis", basis}};
    }
    case K::Working:
      return Json{{"state", "open"}, {"node", node}, {"reason", work.node_id + " " + work.status}};
    case K::Unknown: break;
  }
  return Json{{"state", "unresolved"}};
}

/// The measured quiet of one row, in whole seconds, through the session truth probe.
std::optional<std::int64_t> probe_age(const state::RegistryEntry& entry) {
  // The probe takes a list and answers by row handle, so a list of one goes in. A handle missing
  // from the answer and one without an age both end as nullopt.
  const auto ages = gc::probe_entry_ages_over({entry});
  auto it = ages.find(gc::row_handle(entry));
  return it == ages.end() ? std::nullopt : it->second;
}

Json pair_row(const std::string& pair, gc_inventory::HarnessStoreIndex& index, std::uint64_t grace) {
  // The first colon splits the pair, so the session id may contain further colons. "claude:nobody"
  // becomes harness claude and session id nobody.
  auto colon = pair.find(':');
  if (colon == std::string::npos) return Json{{"state", "unresolved"}, {"reason", "not harness:sid"}};
  auto entry = state::RegistryEntry::make(pair.substr(colon + 1), state::Lineage::unproven(kSyntheticReason));
  entry.harness = pair.substr(0, colon);
  auto found = index.matches(entry);
  // The store must know the session before its age is probed. A lookup that gave no result and one
  // that matched nothing are answered alike.
  if (!found || found->empty()) return Json{{"state", "unresolved"}};
  return Json{{"state", pair_state(probe_age(entry), grace)}};
}

}  // namespace

std::string_view pair_state(std::optional<std::int64_t> age_s, std::uint64_t grace_s) {
  if (!age_s) return "unresolved";
  // The sign is tested before the cast, because -5 as an unsigned 64-bit number would be huge and
  // count as quiet.
  if (*age_s > 0 && static_cast<std::uint64_t>(*age_s) > grace_s) return "quiet";
  return "live";
}

int run_node_route(const std::vector<std::string>& args) {
  return run_node_route(args, std_streams::out(), std_streams::err());
}

int run_node_route(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> names, pairs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--json" || a == "-J") continue;
    if (a == "--names" || a == "--pairs") {
      if (i + 1 >= args.size()) {
        err << "jiv-agents: node-route " << a << " needs a comma-separated list\n";
        return 2;
      }
      // The increment consumes the list, so the loop does not read it as a flag; the next argument
      // is taken as the list even when it begins with dashes.
      add_list(a == "--names" ? names : pairs, args[++i]);
      continue;
    }
    err << "jiv-agents: node-route takes only --names/--pairs/--json (got: " << a << ")\n";
    return 2;
  }
  // Also catches lists made only of commas and blanks, since add_list leaves both vectors empty
  // for them.
  if (names.empty() && pairs.empty()) {
    err << "jiv-agents: node-route needs --names or --pairs\n";
    return 2;
  }

  Json answer = Json::object();
  auto graph = read_graph(paths::AgentsHome::from_env());
  // The text as given is the key, so a name listed twice is computed twice but fills one key.
  for (const auto& name : names) answer[name] = name_row(name, graph);
  if (!pairs.empty()) {
    std::error_code ec;
    // The error_code overload keeps an unreadable working directory from throwing; the grace is
    // then looked up from ".".
    auto cwd = std::filesystem::current_path(ec);
    auto grace = agents_config::retire_grace_secs(ec ? std::filesystem::path(".") : cwd);
    gc_inventory::HarnessStoreIndex index;
    for (const auto& pair : pairs) answer[pair] = pair_row(pair, index, grace);
  }
  out << json_text::compact_dumps(answer, false) << "\n";
  return 0;
}

}  // namespace jiv::node_route_verb
