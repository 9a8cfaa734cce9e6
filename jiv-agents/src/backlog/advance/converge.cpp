/*
 * Turns one chosen node into a launched worker or a stated reason why none was launched.
 * converge_one asks converge_gate first, takes the claim dispatch:<id>, and hands node and claim
 * to spawn_worker. Each way out journals one skipped, failed or dispatched event and returns the
 * matching AdvanceResult. The gate comes before the claim, so a skip there leaves no claim behind,
 * and a failed launch gives the claim back before its cause is sorted.
 */
#include "backlog/advance/converge.h"

#include <unistd.h>

#include <cstdio>

#include "backlog/advance_base/claim_observation.h"
#include "backlog/advance_base/lookups.h"
#include "backlog/advance_base/spawn_failure.h"
#include "backlog/dispatch/dispatch.h"
#include "claims/store/lease.h"

namespace jiv::backlog::advance_pass {

using advance::AdvanceResult;
using Json = nlohmann::ordered_json;

// Named so that a build joining this file with the pass keeps the two sets apart.
namespace converge_parts {

// Returns a pointer into obj, valid while obj lives unchanged. A missing key, a value of another
// type and a non-object all give null.
const std::string* text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Unlike text_of, this accepts a value of any type, and a key holding JSON null still counts as
// present. A receipt with "verb": null is therefore journaled as null and not as "builtin".
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void add_context(Json& data, const ConvergeInputs& in) {
  if (in.closed_node_id) data["closed_node_id"] = *in.closed_node_id;
  if (in.mission) data["mission"] = *in.mission;
  if (in.rank) data["rank"] = *in.rank;
}

struct Skip {
  std::string reason;
  std::optional<std::string> detail = {};
  std::optional<double> retry_at = {};
  std::optional<std::int32_t> exit_code = {};
};

// The event gets at most 200 characters of the detail, the result all of it. retry_at goes to the
// event alone.
AdvanceResult skipped(const ConvergeInputs& in, const std::string& id, const Skip& s) {
  Json data{{"reason", s.reason}, {"node_id", id}};
  add_context(data, in);
  if (s.retry_at) data["retry_at"] = *s.retry_at;
  if (s.exit_code) data["exit_code"] = *s.exit_code;
  if (s.detail) data["detail"] = advance::first_chars(*s.detail, 200);
  advance::advance_emit("advance_skipped", data, in.events_path);
  AdvanceResult r = AdvanceResult::make("skipped", "advance_skipped", s.reason, id);
  r.detail = s.detail;
  r.exit_code = s.exit_code;
  return r;
}

// With mission E1 and closed node ab-c105 this gives "converge dispatch (mission E1) (dep of
// ab-c105) for ab-7e57".
std::string claim_reason(const ConvergeInputs& in, const std::string& id) {
  std::string reason = "converge dispatch";
  if (in.mission) reason += " (mission " + *in.mission + ")";
  if (in.closed_node_id) reason += " (dep of " + *in.closed_node_id + ")";
  return reason + " for " + id;
}

}  // namespace converge_parts

namespace cp = converge_parts;

// The walker check comes first and ends the gate, so the node's claims are not looked at then. A
// node without a text id passes once no walker is live.
std::optional<std::string> converge_gate(const Json& node, const std::string& project_root) {
  if (advance::walker_live_at(project_root)) return std::string("walker-live");
  const std::string* id = cp::text_of(node, "id");
  if (!id) return std::nullopt;
  return advance::node_dispatch_block_reason(*id, std::filesystem::path(project_root), std::nullopt, std::nullopt,
                                             std::nullopt);
}

AdvanceResult converge_one(const ConvergeInputs& in) {
  const std::string* id_text = cp::text_of(in.node, "id");
  const std::string id = id_text ? *id_text : std::string();
  std::optional<std::string> label;
  // The presence of the slug key decides, not its value: a null slug leaves the label empty even
  // when a title exists.
  if (in.node.is_object() && in.node.contains("slug")) {
    if (const std::string* s = cp::text_of(in.node, "slug")) label = *s;
  } else if (const std::string* t = cp::text_of(in.node, "title")) {
    label = *t;
  }

  if (auto reason = converge_gate(in.node, in.project_root)) return cp::skipped(in, id, {*reason});

  const std::string key = "dispatch:" + id;
  // The release after a failure must name this same holder, hence one variable for both.
  const std::string holder = "advance:" + std::to_string(::getpid());
  claims::AcquireOpts opts;
  opts.ttl_ms = 180000;
  opts.reason = cp::claim_reason(in, id);
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  if (std::holds_alternative<claims::HeldByOther>(outcome.value)) return cp::skipped(in, id, {"already-claimed"});
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
    return cp::skipped(in, id, {"claim-error", e->message});

  advance_dispatch::SpawnRequest req;
  req.node_id = id;
  req.cwd = in.project_root;
  req.title = label;
  req.node = in.node;
  req.model = in.model;
  req.provider_hint = in.provider;
  // The launch receives key and holder because a success does not release the claim here.
  req.claim_key = key;
  req.claim_holder = holder;
  req.caller = "_converge_one";
  req.source = in.source;
  req.events_path = in.events_path;
  auto spawned = advance_dispatch::spawn_worker(req);
  if (!spawned) {
    // Released before the failure is classified, so all three returns below leave the node free.
    advance::safe_release(key, holder);
    const auto& f = spawned.error();
    // Losing the node to another claimant and a refusal by the gate are skips; whatever remains is
    // a failure.
    if (std::holds_alternative<advance::RetryClaimed>(f.retry)) return cp::skipped(in, id, {"already-claimed"});
    if (auto g = f.gate_refusal()) return cp::skipped(in, id, {g->kind, g->detail, g->retry_at, g->exit_code});
    Json data{{"node_id", id}};
    cp::add_context(data, in);
    // The journal keeps 400 characters of the message, the result the whole of it.
    data["error"] = advance::first_chars(f.message, 400);
    advance::advance_emit("advance_failed", data, in.events_path);
    AdvanceResult r = AdvanceResult::make("failed", "advance_failed", std::string("spawn-failed"), id);
    r.detail = f.message;
    return r;
  }

  const Json& receipt = spawned->receipt;
  // The launch record keeps the spawn's note lines under `note`; a receipt may carry either.
  const Json* notes = cp::member(receipt, "notes");
  if (!notes) notes = cp::member(receipt, "note");
  const Json* agent_name = cp::member(receipt, "agent_name");
  const Json* verb = cp::member(receipt, "verb");
  const Json* verb_source = cp::member(receipt, "verb_source");
  Json data{{"node_id", id},
            {"short_id", spawned->short_id},
            {"agent_name", agent_name ? *agent_name : Json(nullptr)},
            {"cross_project", in.cross_project},
            {"verb", verb ? *verb : Json("builtin")},
            {"verb_source", verb_source ? *verb_source : Json("field-absent")},
            {"notes", notes ? *notes : Json::array()}};
  cp::add_context(data, in);
  if (const Json* brief = cp::member(receipt, "brief")) data["brief"] = *brief;
  advance::advance_emit("advance_dispatched", data, in.events_path);
  if (in.verbose) {
    std::string mission = in.mission ? "mission " + *in.mission + " " : std::string();
    std::fprintf(stderr, "advance: dispatched %s%s %s -> target worker %s (--cwd %s)\n", mission.c_str(),
                 in.cross_project ? "cross-project" : "same-project", id.c_str(), spawned->short_id.c_str(),
                 in.project_root.c_str());
  }
  AdvanceResult r = AdvanceResult::make("dispatched", "advance_dispatched", std::nullopt, id);
  r.short_id = spawned->short_id;
  if (const Json* s = cp::member(receipt, "substrate"); s && s->is_string()) r.substrate = s->get<std::string>();
  // The event above keeps the notes as received, while the result takes just the strings: ["one",
  // 4, "two"] becomes "one" and "two".
  if (notes && notes->is_array())
    for (const auto& n : *notes)
      if (n.is_string()) r.notes.push_back(n.get<std::string>());
  return r;
}

}  // namespace jiv::backlog::advance_pass
