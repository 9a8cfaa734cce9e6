/*
 * Turns graph rows and the spawn gate's probe answer into the numbers a drain decides on. A budget
 * holds the free room of the fleet and of each lane; a verdict subtracts what the drain has
 * dispatched since the budget was read. Nothing here updates those counts: the caller passes the
 * total and keeps the per-lane map in the budget. The fleet is judged before any lane, and a node
 * whose lane cannot be worked out is judged against the tightest one. JSON fields are read
 * leniently, so a missing or mistyped value becomes an absent one rather than an exception.
 */
#include "backlog/advance/caps.h"

#include <chrono>
#include <limits>

#include "backlog/advance_base/lookups.h"
#include "backlog/collision/plan_collisions.h"
#include "backlog/dispatch/spawn.h"
#include "backlog/ready/select.h"
#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "spawn/compose/spawn_overlay.h"
#include "spawn/gate/spawn_gate_verb.h"

namespace jiv::backlog::advance_verb {

namespace caps_parts {

// A JSON integer that fits a signed 64-bit value; fractions and larger values do not count.
std::optional<std::int64_t> exact_int(const Json* v) {
  if (!v) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so they are excluded here and get the
  // range check below. A parsed 18446744073709551615 is above the signed maximum and yields
  // nothing instead of wrapping to -1.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace caps_parts

namespace kp = caps_parts;

Result<std::vector<Json>, std::string> rows() {
  auto read = graph_store::read_rows_strict(settings::graph_path());
  if (!read) return Err(read.error().message());
  return std::vector<Json>(read->begin(), read->end());
}

// Gathers the live claims, held questions, clock and staleness limit into one option set, then
// leaves filtering and order to the selection. An overlay that cannot be read fails the call,
// since going on without it would select as if nothing were being worked on.
Result<std::vector<Json>, std::string> ready(const std::vector<Json>& rows, const std::optional<std::string>& project,
                                             const std::optional<std::string>& scope) {
  auto overlay = advance::live_worked_overlay();
  if (!overlay) return Err(overlay.error());
  backlog_ready::ReadyOpts opts;
  for (const auto& [id, _] : *overlay) opts.live_claims.insert(id);
  opts.cwd = text::utf8_lossy(collision::find_repo_root().string());
  opts.held = advance::held_questions();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // A clock set before 1970 gives a negative count, which is passed on as 0.
  opts.now_ms = now > 0 ? static_cast<std::int64_t>(now) : 0;
  opts.staleness_days = advance::guard_staleness_days(std::nullopt);
  opts.project = project;
  opts.parent = scope;
  // Without a project the selection spans all projects; naming one turns that off.
  opts.all_projects = !project;
  auto reply = backlog_ready::select(rows, opts);
  if (!reply) return Err(reply.error().message());
  return std::move(reply->rows);
}

Budget budget_from_answer(const Json& answer) {
  Budget b;
  const auto verdict = kp::text_member(answer, "verdict");
  // An absent verdict differs from both words, so the counts are still used: max_live 5 and
  // live_workers 1 give 4. On a refusal the fleet stays at its default of 0, which caps each later
  // verdict. A missing count is taken as 0.
  if (verdict != "unknown" && verdict != "refused")
    b.fleet = kp::exact_int(kp::member(answer, "max_live")).value_or(0) -
              kp::exact_int(kp::member(answer, "live_workers")).value_or(0);
  if (const Json* lanes = kp::member(answer, "lanes"); lanes && lanes->is_object()) {
    for (const auto& [name, lane] : lanes->items()) {
      // The fleet entry is skipped so that it can never become the binding lane.
      if (name == "fleet") continue;
      auto cap = kp::exact_int(kp::member(lane, "cap"));
      auto live = kp::exact_int(kp::member(lane, "live"));
      // A lane enters the map only with both numbers; one without a usable cap is thereby treated
      // as unlimited later. Cap 1 with 1 live is kept as room 0, which is a full lane, not an
      // absent one.
      if (cap && live) b.vendor_remaining[name] = *cap - *live;
    }
  }
  // The map runs in name order, so the first of equal rooms is the first name.
  for (const auto& [name, room] : b.vendor_remaining)
    if (!b.binding || room < b.vendor_remaining.at(*b.binding)) b.binding = name;
  return b;
}

Budget budget() {
  auto identity = claims::resolve_identity();
  Json request{{"mode", "probe"},
               {"caller_session", identity.session_id ? Json(*identity.session_id) : Json(nullptr)}};
  return budget_from_answer(spawn_gate_verb::probe::answer(request));
}

// Runs the same resolution a dispatch would, then asks the spawn overlay which vendor those
// arguments lead to. Nothing is launched. A failure at either step gives nullopt, which the
// verdict handles as an unknown lane.
std::optional<std::string> node_vendor(const Json& node, const std::optional<std::string>& model,
                                       const std::optional<std::string>& provider) {
  advance_dispatch::SpawnInputs in;
  in.id = kp::text_member(node, "id").value_or("");
  in.cwd = kp::text_member(node, "cwd");
  in.slug = kp::text_member(node, "slug");
  in.node = node;
  in.model = model;
  in.harness_axis = provider;
  auto args = advance_dispatch::resolve_node_spawn_inner(in);
  if (!args) return std::nullopt;
  Json tail = Json::array();
  // Each pair points at an optional, so *value tests whether it is set and **value is its text;
  // unset flags are left out of the tail.
  for (const auto& [flag, value] : {std::pair{"--route", &args->route}, std::pair{"--provider", &args->provider},
                                    std::pair{"--model", &args->model}})
    if (*value) {
      tail.push_back(flag);
      tail.push_back(**value);
    }
  Json request{{"kind", "lane-vendor"},
               {"argv_tail", tail},
               {"harness", args->harness},
               {"env_harness", nullptr},
               {"argv_head", "jiv"}};
  auto answer = spawn_overlay::resolve(request);
  if (!answer) return std::nullopt;
  return kp::text_member(*answer, "vendor");
}

// A full fleet returns first and names no vendor, since no choice of lane would help.
CapVerdict cap_verdict_for(const std::optional<std::string>& vendor, const Budget& b, std::int64_t dispatched) {
  const std::int64_t fleet_room = b.fleet - dispatched;
  if (fleet_room <= 0) return {std::nullopt, true, fleet_room};
  if (vendor) {
    auto room = b.vendor_remaining.find(*vendor);
    // A lane missing from the map has no known limit, so it is not capped and has no headroom
    // figure.
    if (room == b.vendor_remaining.end()) return {vendor, false, std::nullopt};
    auto counted = b.dispatched_by_vendor.find(*vendor);
    // Only this lane's own dispatches count against it: room 3 with 3 counted leaves 0 and caps.
    std::int64_t headroom = room->second - (counted == b.dispatched_by_vendor.end() ? 0 : counted->second);
    return {vendor, headroom <= 0, headroom};
  }
  if (b.binding) {
    if (auto room = b.vendor_remaining.find(*b.binding); room != b.vendor_remaining.end()) {
      // With the lane unknown, all of the drain's dispatches are charged to the tightest lane, the
      // cautious reading: room 2 after 2 dispatches is capped, after 1 it has headroom 1.
      std::int64_t headroom = room->second - dispatched;
      return {std::nullopt, headroom <= 0, headroom};
    }
  }
  return {std::nullopt, false, std::nullopt};
}

CapVerdict cap_verdict(const Json& node, const Budget& b, std::int64_t dispatched,
                       const std::optional<std::string>& model, const std::optional<std::string>& provider) {
  // Asking the fleet first spares the spawn resolution for a node that could not be dispatched
  // anyway.
  if (b.fleet - dispatched <= 0) return cap_verdict_for(std::nullopt, b, dispatched);
  return cap_verdict_for(node_vendor(node, model, provider), b, dispatched);
}

}  // namespace jiv::backlog::advance_verb
