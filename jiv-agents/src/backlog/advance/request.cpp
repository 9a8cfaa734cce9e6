#include "backlog/advance/request.h"

#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "backlog/advance/caps.h"
#include "backlog/advance/contract.h"
#include "backlog/advance/internal/flight.h"
#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/advance_join/plan_graph.h"
#include "backlog/dispatch/spawn.h"
#include "backlog/ready/row_helpers.h"
#include "backlog/ready/select.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "graph/writes/maintenance_writes.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::advance_verb {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The field rules of every operation: a wrong type is the field's default.
struct Fields {
  const Json& req;
  const Json* get(const char* key) const {
    if (!req.is_object()) return nullptr;
    auto it = req.find(key);
    return it == req.end() ? nullptr : &*it;
  }
  std::string text(const char* key) const {
    const Json* v = get(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  std::optional<std::string> opt_text(const char* key) const {
    const Json* v = get(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  }
  bool flag(const char* key, bool fallback) const {
    const Json* v = get(key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
  }
  std::optional<std::int64_t> integer(const char* key) const {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
  }
};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
std::optional<fs::path> opt_path(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return fs::path(*v);
}

struct OpFailure {
  std::string message;
};
using OpResult = Result<Json, OpFailure>;

OpResult op_claim(const Fields& f) {
  const std::string node_id = f.text("node_id");
  advance::ObserveOptions o;
  o.project_root = opt_path(f.opt_text("cwd"));
  o.enforce_failure_limit = f.flag("enforce_failure_limit", true);
  o.emit_events = f.flag("emit_events", true);
  auto obs = advance::observe_node_claim(node_id, o);
  return Json{{"verdict", obs.verdict},
              {"claim_state", opt(obs.claim_state)},
              {"holder", obs.holder},
              {"truth_status", obs.truth_status},
              {"action", obs.action},
              {"worker", obs.worker},
              {"block_reason", opt(obs.block_reason)},
              {"worked_error", opt(obs.worked_error)},
              {"blocks_dispatch", advance::DispatchClaimObservation::blocks_dispatch(obs.action)},
              {"refusal_reason", opt(obs.refusal_reason())},
              {"warning", o.emit_events ? opt(obs.contested_warning(node_id)) : Json(nullptr)}};
}

// The names a request may never set on a spawn: the no-merge posture and the
// trigger the resolution decided, and the session identity it scrubbed.
bool protected_name(const std::string& name) {
  if (name == "TARGET_NO_MERGE" || name == "JIV_SPAWN_TRIGGER") return true;
  for (const auto& n : advance_dispatch::ambient_scrub_names())
    if (n == name) return true;
  return false;
}

OpResult op_spawn(const Fields& f, std::string& err) {
  const Json* nodep = f.get("node");
  const Json node = nodep ? *nodep : Json(nullptr);
  std::string node_id = f.text("node_id");
  if (!f.opt_text("node_id")) {
    const Json* id = node.is_object() && node.contains("id") ? &node["id"] : nullptr;
    node_id = id && id->is_string() ? id->get<std::string>() : std::string();
  }
  advance_dispatch::ClaimHandle reservation;
  if (const Json* r = f.get("dispatch_reservation");
      r && r->is_array() && r->size() >= 2 && (*r)[0].is_string() && (*r)[1].is_string())
    reservation = std::pair{(*r)[0].get<std::string>(), (*r)[1].get<std::string>()};

  advance_dispatch::SpawnInputs in;
  in.id = node_id;
  in.cwd = f.opt_text("cwd");
  in.slug = f.opt_text("slug");
  in.node = node;
  in.model = f.opt_text("model");
  in.harness_axis = f.opt_text("provider");
  in.lane_harness = f.opt_text("harness");
  in.verb = f.opt_text("verb");
  in.brief = f.opt_text("brief");
  in.source = f.opt_text("source");
  auto spawn = advance_dispatch::resolve_node_spawn_inner(in);
  if (!spawn) return Err(OpFailure{spawn.error()});
  spawn->dispatch_account = f.opt_text("dispatch_account");
  if (const Json* extra = f.get("extra_env"); extra && extra->is_object()) {
    std::vector<std::string> dropped;
    for (const auto& [name, value] : extra->items()) {
      if (protected_name(name)) {
        dropped.push_back(name);
        continue;
      }
      spawn->env[name] = value.is_string() ? value.get<std::string>() : json_text::compact_dumps(value);
    }
    if (!dropped.empty()) err += "advance request: extra_env may not set " + text::join(dropped, ", ") + "; dropped\n";
  }
  const std::string caller = f.opt_text("caller").value_or("unknown");
  auto launched =
      advance_dispatch::launch_resolved(node_id, node, std::move(*spawn), reservation, caller, in.source, std::nullopt);
  if (!launched) {
    auto& outcome = launched.error();
    if (auto* refusal = std::get_if<advance_dispatch::Refusal>(&outcome)) return Err(OpFailure{refusal->reason});
    const auto& failure = std::get<advance::SpawnFailure>(outcome);
    if (std::holds_alternative<advance::RetryClaimed>(failure.retry)) return Err(OpFailure{failure.message});
    return Err(OpFailure{failure.detail.empty() ? failure.message : failure.detail});
  }
  return Json{{"short_id", launched->short_id}, {"receipt", launched->record}};
}

Json counts(const std::map<std::string, std::int64_t>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

OpResult op_budget() {
  auto& seam = internal::drain_budget();
  const Budget b = seam ? seam() : budget();
  Json remaining = nullptr;
  if (b.binding)
    if (auto it = b.vendor_remaining.find(*b.binding); it != b.vendor_remaining.end()) remaining = it->second;
  return Json{{"fleet", b.fleet},
              {"vendor_remaining", counts(b.vendor_remaining)},
              {"binding", opt(b.binding)},
              {"binding_remaining", remaining},
              {"dispatched_by_vendor", counts(b.dispatched_by_vendor)}};
}

// The nearest closed ancestor within the request's nodes, at most 64 up.
Json dead_ancestor(const Json& node, const backlog_ready::RowIndex& nodes) {
  const Json* parent = node.contains("parent") ? &node["parent"] : nullptr;
  if (!parent || !parent->is_string()) return nullptr;
  std::string current = parent->get<std::string>();
  std::set<std::string> visited;
  while (true) {
    if (!visited.insert(current).second) return nullptr;
    auto it = nodes.find(current);
    if (it == nodes.end()) return nullptr;
    const Json& a = it->second;
    auto at = [&](const char* key) -> const Json* {
      if (!a.is_object()) return nullptr;
      auto m = a.find(key);
      return m == a.end() ? nullptr : &*m;
    };
    const Json* supersession = at("supersession");
    const bool superseded =
        backlog_ready::truthy(at("superseded_by")) &&
        (!supersession || !supersession->is_object() ||
         backlog_ready::truthy(supersession->contains("verified_at") ? &(*supersession)["verified_at"] : nullptr));
    if (backlog_ready::truthy(at("completed_at")) || backlog_ready::truthy(at("deferred_at")) || superseded)
      return current;
    const Json* next = at("parent");
    if (!next || !next->is_string()) return nullptr;
    if (visited.size() >= 64) return nullptr;
    current = next->get<std::string>();
  }
}

OpResult op_selection_guards(const Fields& f) {
  backlog_ready::RowIndex nodes;
  if (const Json* entries = f.get("entries"); entries && entries->is_array())
    for (const auto& e : *entries)
      if (e.is_object() && e.contains("id") && e["id"].is_string()) nodes[e["id"].get<std::string>()] = e;
  const std::int64_t now = f.integer("now_ms").value_or(claims::now_ms());
  const std::int64_t days = f.integer("staleness_days").value_or(advance::guard_staleness_days(std::nullopt));
  const auto held = advance::held_questions();
  Json guards = Json::object();
  for (const auto& [id, node] : nodes)
    guards[id] = Json{{"reason", opt(backlog_ready::selection_guards(node, nodes, now, days, held))},
                      {"dead_ancestor", dead_ancestor(node, nodes)}};
  return Json{{"guards", guards}, {"staleness_days", days}};
}

OpResult perform(const std::string& op, const Fields& f, std::string& err) {
  if (op == "armed") {
    auto [armed, rank] = advance::auto_continue_resolve(opt_path(f.opt_text("project_root")));
    return Json{{"armed", armed}, {"rank", rank}};
  }
  if (op == "width") {
    auto graph = advance_join::plan_graph(f.text("plan_path"));
    if (!graph) return Err(OpFailure{graph.error()});
    auto w = advance_join::width(*graph);
    if (!w) return Err(OpFailure{w.error()});
    return Json{{"width", *w}};
  }
  if (op == "claim") return op_claim(f);
  if (op == "guard")
    return Json{{"reason", opt(advance::node_dispatch_block_reason(f.text("node_id"), opt_path(f.opt_text("cwd")),
                                                                   std::nullopt, std::nullopt, std::nullopt))}};
  if (op == "spawn") return op_spawn(f, err);
  if (op == "budget") return op_budget();
  if (op == "mission") {
    auto changed = advance_cli::mission_active(f.text("node_id"), f.flag("active", false));
    if (!changed) return Err(OpFailure{changed.error()});
    return Json{{"changed", *changed}};
  }
  if (op == "staleness")
    return Json{{"days", advance::guard_staleness_days(opt_path(f.opt_text("project_root")))}};
  if (op == "gate-detail") return Json{{"detail", advance::gate_refusal_detail(f.text("stderr"))}};
  if (op == "fire-pending") {
    auto queued = advance_contract::queue_pending(f.text("node_id"), f.text("root"));
    if (!queued) return Err(OpFailure{queued.error()});
    return queued->value_or(Json(nullptr));
  }
  if (op == "fire-pending-now")
    return advance_contract::fire_pending(f.text("node_id"), fs::path(f.text("root"))).value_or(Json(nullptr));
  if (op == "selection-guards") return op_selection_guards(f);
  return Err(OpFailure{"unknown advance operation " + op});
}

const std::set<std::string>& known_ops() {
  static const std::set<std::string> ops{"armed",     "width",       "claim",        "guard",
                                         "spawn",     "budget",      "mission",      "staleness",
                                         "gate-detail", "fire-pending", "fire-pending-now", "selection-guards"};
  return ops;
}

}  // namespace

DoorReply answer_request(std::string_view text) {
  DoorReply reply;
  std::string parse_error;
  auto request = json_text::parse(text, &parse_error);
  if (!request) {
    reply.status = 2;
    reply.err = "advance request: " + (parse_error.empty() ? std::string("not valid JSON") : parse_error) + "\n";
    return reply;
  }
  Fields f{*request};
  const std::string op = f.text("op");
  if (!known_ops().count(op)) {
    reply.status = 1;
    reply.err = "advance request: unknown advance operation " + op + "\n";
    return reply;
  }
  auto answer = perform(op, f, reply.err);
  if (!answer) {
    reply.status = 1;
    reply.err += "advance request: " + answer.error().message + "\n";
    return reply;
  }
  reply.out = json_text::compact_dumps(*answer) + "\n";
  return reply;
}

int run_request() {
  // An empty text stands for a failed read: the door then prints nothing.
  auto text = safe_read::read_request("");
  if (!text) {
    if (!text.error().empty()) std::fprintf(stderr, "advance request: %s\n", text.error().c_str());
    return 2;
  }
  // Input that is no text is unreadable as text, which prints nothing.
  if (!text::valid_utf8(*text)) return 2;
  DoorReply reply = answer_request(*text);
  std::fflush(stderr);
  std::fputs(reply.out.c_str(), stdout);
  std::fflush(stdout);
  std::fputs(reply.err.c_str(), stderr);
  return reply.status;
}

}  // namespace jiv::backlog::advance_verb
