/*
 * Answers which agents work on which graph node, as one JSON line mapping node ids to labels. The
 * request is read and checked in full first, and its errors exit 2; then come graph, registry and
 * claims, where an unreadable graph or registry exits 3 so that missing data is not taken for an
 * idle node. For each node neither done nor superseded, seats_of sorts the session records, and
 * credit follows in two passes: live seats backed by a declaration or claim, then rows that
 * declare the node themselves.
 */
#include "attribution/worked_nodes/worked_nodes.h"

#include <unistd.h>

#include <map>
#include <ostream>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "gc/sweep/graph_rows.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "registry/doors/registry_json.h"

namespace jiv::worked_nodes {
namespace {

using json_text::Json;

// Absent, null and non-string values all come back as nullopt, so a number where text is expected
// reads as missing, not as an error.
std::optional<std::string> string_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool non_empty_string(const Json& obj, const char* key) {
  auto v = string_member(obj, key);
  return v && !v->empty();
}

GateRow gate_row(const Json& row) {
  GateRow g;
  g.name = string_member(row, "name").value_or("");
  // Only a missing or non-string label falls back to the name; an empty string given as label is
  // kept.
  g.label = string_member(row, "label").value_or(g.name);
  g.session = string_member(row, "session").value_or("");
  if (auto node = string_member(row, "node"); node && !node->empty()) g.node = std::move(node);
  return g;
}

NodeSeats seats_of(const std::string& node, const Json& sessions) {
  NodeSeats seats{node, {}, {}};
  std::set<std::string> closed;
  for (const auto& record : sessions) {
    if (!record.is_object()) continue;
    auto sid = string_member(record, "session_id");
    auto phase = string_member(record, "phase");
    // Ship records are skipped whole, so they neither seat a session nor close it, and a row's own
    // declaration still stands beside them.
    if (!sid || sid->empty() || !phase || phase->empty() || *phase == "ship") continue;
    auto ended = record.find("ended_at");
    // Open takes a start, a harness, and an ended_at that is missing or null. A record failing one
    // of these closes its session, even if it has no end time.
    bool open = non_empty_string(record, "started_at") && (ended == record.end() || ended->is_null()) &&
                non_empty_string(record, "harness");
    if (open)
      seats.live.push_back(*sid);
    else
      closed.insert(*sid);
  }
  // This waits until all records are read, since an open one may follow an ended one: s1 with both
  // is live and stays out of closed_only.
  for (const auto& sid : closed)
    if (std::find(seats.live.begin(), seats.live.end(), sid) == seats.live.end()) seats.closed_only.insert(sid);
  return seats;
}

/// Node id to the sessions holding a live claim on it; empty when the claims
/// cannot be listed, which only withdraws the claim-based credit.
std::map<std::string, std::set<std::string>> claimed_sessions() {
  std::map<std::string, std::set<std::string>> out;
  auto dir = claims_root::global_claims_dir();
  if (!dir) return out;
  auto records = claims::list_in({*dir}, "node:", false);
  if (!records) return out;
  for (const auto& rec : *records) {
    // Claims without a session cannot be matched to a seat. The prefix test must come before
    // substr(5), which cuts the five characters of `node:`, so `node:nd-aaaa` gives `nd-aaaa`.
    if (!rec.session_id || rec.session_id->empty() || rec.key.rfind("node:", 0) != 0) continue;
    out[rec.key.substr(5)].insert(*rec.session_id);
  }
  return out;
}

}  // namespace

int run_worked_nodes(const std::vector<std::string>& args) {
  return run_worked_nodes(args, std_streams::out(), std_streams::err());
}

int run_worked_nodes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The last --rows-file decides; one with nothing after it, or "-", is standard input.
  std::optional<std::string> file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--rows-file") continue;
    // Advancing i consumes the value, so it is not examined as a flag itself: `--rows-file
    // --rows-file` names a file called `--rows-file`.
    file = i + 1 < args.size() ? std::optional(args[++i]) : std::nullopt;
  }
  if (file && *file == "-") file.reset();

  std::string request;
  if (file) {
    auto read = safe_read::read_regular(*file, safe_read::kRequestCap);
    if (!read) {
      err << "worked-nodes: rows file unreadable: " << read.error().reason << "\n";
      return 2;
    }
    request = std::move(*read);
  } else {
    auto read = safe_read::read_request("stdin unreadable");
    if (!read) {
      err << "worked-nodes: " << read.error() << "\n";
      return 2;
    }
    request = std::move(*read);
  }

  std::string parse_error;
  auto payload = json_text::parse(request, &parse_error);
  if (!payload) {
    err << "worked-nodes: payload is not valid JSON: " << parse_error << "\n";
    return 2;
  }
  // Points into payload, which has to stay alive and unchanged until the rows are copied below.
  const Json* rows_value = nullptr;
  if (payload->is_object()) {
    auto it = payload->find("rows");
    if (it != payload->end() && it->is_array()) rows_value = &*it;
  }
  if (!rows_value) {
    err << "worked-nodes: payload carries no rows array\n";
    return 2;
  }
  std::vector<GateRow> rows;
  for (const auto& row : *rows_value) {
    if (!row.is_object()) {
      err << "worked-nodes: payload row is not an object\n";
      return 2;
    }
    rows.push_back(gate_row(row));
  }

  auto home = paths::AgentsHome::from_env_opt();
  if (!home) {
    err << "worked-nodes: agents home unresolved\n";
    return 3;
  }
  auto graph = gc_sweep::read_graph_rows(*home);
  if (!graph) {
    err << "worked-nodes: graph read failed; refusing to answer free\n";
    return 3;
  }
  auto registry = registry_json::load_registry_entries(home->registry_json());
  if (!registry) {
    err << "worked-nodes: " << registry.error().message() << "; refusing to answer free\n";
    return 3;
  }
  // Agents holding a role level lead; their rows are never credited with work.
  std::set<std::string> promoted;
  for (const auto& entry : *registry) {
    if (!entry.is_object()) continue;
    auto level = entry.find("role_level");
    // The level's value does not matter: anything but null promotes the agent, 0 included.
    if (level == entry.end() || level->is_null()) continue;
    if (auto name = string_member(entry, "name"); name && !name->empty()) promoted.insert(*name);
  }
  auto claimed = claimed_sessions();
  // Holds pointers into rows, so that vector must not grow from here on. When two rows share a
  // session, the later one replaces the earlier.
  std::map<std::string, const GateRow*> by_session;
  for (const auto& row : rows)
    if (!row.session.empty()) by_session[row.session] = &row;

  // A node gets its entry at the first credit, so uncredited nodes are absent from the answer, not
  // listed empty. The map keeps the output sorted by node id.
  std::map<std::string, std::vector<std::string>> worked;
  for (const auto& node_row : *graph) {
    if (!node_row.is_object()) continue;
    auto id = string_member(node_row, "id");
    if (!id || id->empty()) continue;
    auto status = string_member(node_row, "status");
    // A node without a status passes as open.
    if (status && (*status == "done" || *status == "superseded")) continue;
    auto sessions = node_row.find("sessions");
    if (sessions == node_row.end() || !sessions->is_array()) continue;
    auto seats = seats_of(*id, *sessions);
    auto credit = [&](const GateRow& row) {
      auto& labels = worked[*id];
      // Labels are listed once per node, so a row credited by both passes, or two rows with one
      // label, appear a single time.
      if (std::find(labels.begin(), labels.end(), row.label) == labels.end()) labels.push_back(row.label);
    };
    auto claims_here = claimed.find(*id);
    for (const auto& sid : seats.live) {
      auto found = by_session.find(sid);
      if (found == by_session.end() || promoted.count(found->second->name)) continue;
      // A live seat alone earns nothing: the row must declare this node, or the same session must
      // hold a claim on it. A session seated here but declaring another node is credited only
      // through its claim.
      bool claimed_by_seat = claims_here != claimed.end() && claims_here->second.count(sid);
      if (found->second->node == *id || claimed_by_seat) credit(*found->second);
    }
    for (const auto& row : rows) {
      if (row.node != *id || promoted.count(row.name)) continue;
      // A declaration counts without any seat, and a row without a session cannot be contradicted.
      // It is dropped only when the session's records on this node have all ended.
      if (row.session.empty() || !seats.closed_only.count(row.session)) credit(row);
    }
  }

  Json answer_map = Json::object();
  for (auto& [node, labels] : worked) answer_map[node] = labels;
  Json answer = {{"worked", std::move(answer_map)}};
  out << json_text::compact_dumps(answer, false) << "\n";
  return 0;
}

}  // namespace jiv::worked_nodes
