/*
 * Works out which node each running agent drives, and when each node was claimed. Registry entries
 * come from `read_registry_rows`; `graph_session_nodes` maps sessions to nodes from the graph, and
 * `read_driver_rows` uses such a map for agents whose entry names no node. Malformed claim and
 * graph rows are skipped, whereas an unreadable registry is returned as an error.
 */
#include "board/org/drivers.h"

#include "board/classify/classify.h"
#include "graph/store/graph_store.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::org_board {

using json_text::Json;

namespace {

// Null for anything but a text value; otherwise a pointer into `obj`, which must outlive it.
const std::string* text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool blank(const std::string& s) {
  // An empty string is blank too. The bytes are taken as unsigned because `isspace` is undefined
  // for negative values.
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

bool running(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Spawning || s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live || s == S::Restarting;
}

}  // namespace

std::map<std::string, std::int64_t> claim_acquired_at_by_node(const Json& claim_rows) {
  std::map<std::string, std::int64_t> out;
  if (!claim_rows.is_array()) return out;
  for (const auto& row : claim_rows) {
    const std::string* key = text_of(row, "key");
    if (!key || !key->starts_with("node:")) continue;
    // Calling `find` on the row is fine here: a key was found above, so the row is an object.
    auto at = row.find("acquired_at");
    if (at == row.end() || !at->is_number_integer()) continue;
    // An unsigned value above the signed maximum would turn negative in the conversion below. On
    // duplicate claims of a node, the last usable row wins.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    out[key->substr(5)] = at->get<std::int64_t>();
  }
  return out;
}

std::map<std::string, std::string> graph_session_nodes(const std::vector<Json>& graph_rows) {
  std::map<std::string, std::string> out;
  // `emplace` keeps the first node stored for a session, so running the open phases first lets
  // them beat closed ones whatever the row order.
  for (const bool open_pass : {true, false}) {
    for (const auto& row : graph_rows) {
      if (const std::string* st = text_of(row, "status"); st && (*st == "superseded" || *st == "done")) continue;
      const std::string* id = text_of(row, "id");
      if (!id) continue;
      const bool has_pr = classify::node_has_pr(row);
      auto sessions = row.find("sessions");
      if (sessions == row.end() || !sessions->is_array()) continue;
      for (const auto& s : *sessions) {
        const std::string* phase = text_of(s, "phase");
        const std::string* sid = text_of(s, "session_id");
        if (!phase || *phase == "ship" || !sid || blank(*sid)) continue;
        const bool open = graph_store::is_open_phase_row(s, *phase);
        // A closed phase ties its session to the node only when the node has a PR.
        if (open_pass ? open : (!open && has_pr)) out.emplace(*sid, *id);
      }
    }
  }
  return out;
}

std::map<std::string, std::string> driver_token_map(const std::vector<state::RegistryEntry>& rows) {
  std::map<std::string, std::string> out;
  // Falls back to the agent's name when it has no harness session; on duplicate names the first
  // entry stays.
  for (const auto& r : rows) out.emplace(r.name, r.harness_session_id.value_or(r.name));
  return out;
}

std::vector<Json> read_driver_rows(const std::vector<state::RegistryEntry>& rows,
                                   const std::map<std::string, std::string>& session_nodes) {
  std::vector<Json> out;
  for (const auto& r : rows) {
    if (!running(r.status)) continue;
    std::string node, token;
    // The entry's own node comes before the graph's. An agent with neither is left out.
    if (r.node) {
      node = *r.node;
      token = r.harness_session_id.value_or(r.name);
    } else if (r.harness_session_id && session_nodes.contains(*r.harness_session_id)) {
      node = session_nodes.at(*r.harness_session_id);
      token = *r.harness_session_id;
    } else {
      continue;
    }
    Json d = Json::object();
    d["name"] = r.name;
    d["node"] = node;
    d["token"] = token;
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<state::RegistryEntry>, std::string> read_registry_rows(const std::filesystem::path& home) {
  const auto path = home / "registry.json";
  auto doc = registry_store::read(path);
  // Reading and decoding failures share one prefix, so the caller sees a single kind of error.
  if (!doc) return tl::make_unexpected("registry unreadable: " + doc.error().message());
  auto decoded = state::decode_registry_value(path, std::move(*doc));
  if (!decoded) return tl::make_unexpected("registry unreadable: " + decoded.error().message());
  return std::move(decoded->registry.agents);
}

}  // namespace jiv::org_board
