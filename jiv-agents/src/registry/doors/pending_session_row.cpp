/*
 * Answers one JSON request from stdin by either parking a pending record on a registry row or
 * turning that record into a session row in the backlog graph. park writes phase, grant and start
 * time in one registry update; open reads the rows, passes the record to the graph, and then
 * clears it. The graph call comes before the clearing, so a failed graph call leaves the record
 * parked for another attempt. run maps the outcome to exit codes: 0 answered, 1 refused, 2
 * unusable request.
 */
#include "registry/doors/pending_session_row.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "graph/api/typed_api.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"
#include "registry/doors/registry_json.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace jiv::pending_session_row {

namespace fs = std::filesystem;

namespace {

bool in_vocabulary(const std::string& p) {
  return p == "think" || p == "blueprint" || p == "execute" || p == "review" || p == "ship";
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string debug_quoted(const std::string& s) { return json_text::quote(s, false); }

std::optional<fs::path> state_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return agents_config::state_dir(ec ? fs::path(".") : cwd);
}

// A path named by the request must stay inside the state root: the doors must not
// be pointed at another registry or database.
Result<fs::path, RowError> inside_state_root(const fs::path& p, const char* what) {
  auto inside = agents_config::store_path_inside_state_root(p, what);
  if (!inside) return Err(RowError{inside.error().message()});
  return std::move(*inside);
}

}  // namespace

Result<fs::path, RowError> payload_registry(const Json& request) {
  // A missing, non-string or empty value counts as not given and selects the default path; only a
  // given path goes through the state root check.
  if (auto r = text_of(request, "registry"); r && !r->empty()) return inside_state_root(*r, "registry");
  return paths::AgentsHome::from_env().registry_json();
}

Result<fs::path, RowError> payload_graph(const Json& request) {
  if (auto g = text_of(request, "graph"); g && !g->empty()) return inside_state_root(*g, "graph");
  auto root = state_root();
  if (!root) return Err(RowError{"no state root for the backlog graph"});
  return state_layout::place(*root, "graph.json");
}

Result<Json, RowError> park(const Json& request) {
  JIV_ASSIGN_OR_RETURN(auto registry, payload_registry(request));
  auto name = text_of(request, "name");
  if (!name) return Err(RowError{"park payload carries no name"});
  auto phase = text_of(request, "phase");
  if (!phase) return Err(RowError{"park payload carries no phase"});
  if (!in_vocabulary(*phase))
    return Err(RowError{fmt::format("park phase {} is not in the vocabulary", debug_quoted(*phase))});
  Json grant = nullptr;
  // A missing or null grant is stored as null, and open reads that null back as no grant.
  if (request.is_object())
    if (auto g = request.find("merge_grant"); g != request.end() && !g->is_null()) grant = *g;
  // Taken before the update, so the time spent in it does not shift started_at.
  std::string started = time_text::now_rfc3339_like();
  auto parked = state::update_registry(registry, [&](state::Registry& reg) {
    for (auto& row : reg.agents) {
      if (row.name != *name) continue;
      // A record already parked is not overwritten: the answer is parked=false, the same as for a
      // name with no row. Only the first row of the name is looked at, so a second row of that
      // name is not tried.
      if (row.pending_session_row) return false;
      Json rec = Json::object();
      rec["phase"] = *phase;
      rec["merge_grant"] = grant;
      rec["started_at"] = started;
      row.pending_session_row = state::JsonBox(std::move(rec));
      return true;
    }
    return false;
  });
  if (!parked) return Err(RowError{parked.error().message()});
  Json out = Json::object();
  out["parked"] = *parked;
  return out;
}

Result<void, RowError> clear_park(const fs::path& registry, const std::string& name) {
  auto r = state::update_registry(registry, [&](state::Registry& reg) {
    for (auto& row : reg.agents)
      if (row.name == name) row.pending_session_row.reset();
  });
  if (!r) return Err(RowError{r.error().message()});
  return {};
}

Result<void, RowError> clear_park_if(const fs::path& registry, const std::string& name, const Json& expected) {
  auto r = state::update_registry(registry, [&](state::Registry& reg) {
    // The comparison runs on the rows handed to the update, not on those the caller read before,
    // so a record replaced in between no longer equals expected and is kept.
    for (auto& row : reg.agents)
      if (row.name == name && row.pending_session_row &&
          registry_store::json_equal(row.pending_session_row->get(), expected))
        row.pending_session_row.reset();
  });
  if (!r) return Err(RowError{r.error().message()});
  return {};
}

Result<Json, RowError> open(const Json& request) {
  JIV_ASSIGN_OR_RETURN(const fs::path registry, payload_registry(request));
  auto name = text_of(request, "name");
  if (!name) return Err(RowError{"open payload carries no name"});
  auto session_id = text_of(request, "session_id");
  if (!session_id) return Err(RowError{"open payload carries no session_id"});
  auto rows = registry_json::load_registry_entries(registry);
  if (!rows) return Err(RowError{"registry load failed: " + rows.error().message()});
  const Json* row = nullptr;
  // name holds a value here, so a row whose name is missing or not a string cannot match.
  for (const auto& r : *rows)
    if (text_of(r, "name") == name) {
      row = &r;
      break;
    }
  Json out = Json::object();
  if (!row) {
    out["opened"] = false;
    out["reason"] = "no row";
    return out;
  }
  auto pend = row->find("pending_session_row");
  // A null record counts as nothing parked, as does any other value that is not an object.
  if (pend == row->end() || !pend->is_object()) {
    out["opened"] = false;
    out["reason"] = "nothing parked";
    return out;
  }
  // This copy is both what gets opened and what clear_park_if compares against, so a different
  // record parked meanwhile is not removed.
  Json parked = *pend;
  auto node = text_of(*row, "node");
  // Without a node there is nowhere to open the session, so the record is dropped instead of being
  // met again on each open. A failure to clear is returned as an error here.
  if (!node || node->empty()) {
    JIV_TRY(clear_park_if(registry, *name, parked));
    out["opened"] = false;
    out["cleared"] = true;
    out["reason"] = "no node on row";
    return out;
  }
  auto phase = text_of(parked, "phase");
  if (!phase) return Err(RowError{"parked payload carries no phase"});
  // A stored phase "do" is opened as "execute", although park itself does not accept "do". The
  // error below still shows the phase as stored.
  std::string read_phase = *phase == "do" ? std::string("execute") : *phase;
  if (!in_vocabulary(read_phase))
    return Err(RowError{fmt::format("parked phase {} is not in the vocabulary", debug_quoted(*phase))});
  std::string harness = text_of(*row, "harness").value_or("");
  std::optional<std::string> effort = text_of(*row, "effort");
  std::optional<Json> grant;
  if (auto g = parked.find("merge_grant"); g != parked.end() && !g->is_null()) grant = *g;
  std::optional<std::string> started = text_of(parked, "started_at");
  if (!started || started->empty()) started = time_text::now_rfc3339_like();
  JIV_ASSIGN_OR_RETURN(auto graph, payload_graph(request));
  auto opened =
      backlog::api::session_open_parked(graph, *node, read_phase, harness, *session_id, effort, grant, started);
  if (!opened) return Err(RowError{opened.error().message()});
  // The graph call has already succeeded, so a failed clearing does not turn the answer into an
  // error; it shows as cleared=false.
  bool cleared = clear_park_if(registry, *name, parked).has_value();
  out["opened"] = *opened;
  out["cleared"] = cleared;
  return out;
}

int run(std::span<const std::string> rest) {
  if (!rest.empty()) {
    std::fprintf(stderr, "jiv-agents: pending-session-row takes no arguments (got: %s)\n", rest[0].c_str());
    return 2;
  }
  auto input = safe_read::read_request("");
  if (!input) {
    std::fprintf(stderr, "pending-session-row: stdin read failed%s%s\n", input.error().empty() ? "" : ": ",
                 input.error().c_str());
    return 2;
  }
  std::string err;
  auto req = json_text::parse(*input, &err);
  if (!req) {
    std::fprintf(stderr, "pending-session-row: bad payload: %s\n", text::visible_controls(err).c_str());
    return 2;
  }
  auto action = text_of(*req, "action");
  // action is an optional, so a request with no action, or one that is not an object, equals
  // neither word and falls through to the unknown-action message.
  if (action == std::optional<std::string>("park") || action == std::optional<std::string>("open")) {
    bool is_park = *action == "park";
    auto answer = is_park ? park(*req) : open(*req);
    if (!answer) {
      // The message names paths and rows from the request and the store.
      std::fprintf(stderr, "pending-session-row: %s failed: %s\n", action->c_str(),
                   text::visible_controls(answer.error().message(), text::LineFeeds::Keep).c_str());
      return 1;
    }
    std::printf("%s\n", json_text::compact_dumps(*answer, false).c_str());
    return 0;
  }
  std::string shown = action ? fmt::format("Some({})", debug_quoted(*action)) : std::string("None");
  std::fprintf(stderr, "pending-session-row: unknown action %s\n", shown.c_str());
  return 2;
}

}  // namespace jiv::pending_session_row
