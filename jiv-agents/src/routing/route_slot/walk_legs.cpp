// The two legs of the slot walk that decide no lane: the tier pick over the
// declared inventory, and the states report of a rung.
#include <compare>
#include <vector>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "routing/route_gather/inv_row.h"
#include "routing/route_gather/lane_vocabulary.h"
#include "routing/route_slot/decision.h"
#include "routing/route_slot/internal/walk_read.h"
#include "routing/route_slot/route_capacity.h"
#include "routing/route_slot/walk.h"

namespace jiv::route_slot {

namespace rg = route_gather;
namespace wr = walk_read;

namespace {



// Folds a missing value and an empty one into "", so callers test a single condition. The text is
// not trimmed here, so a blank " " still counts as set.
std::string nonempty_text(const Json& obj, std::string_view key) {
  auto v = wr::text(obj, key);
  return v ? *v : std::string();
}


// A missing percentile and a zero both become -1, so a row without a usable score ranks below one
// at 0.5, and two such rows tie.
double score(const rg::InvRow& r) { return r.percentile && *r.percentile != 0 ? *r.percentile : -1; }

}  // namespace

Json tier_leg(const Json& request) {
  Json chain = Json::array();
  // The cleaned word serves both the rank and the chain: " MAX " is looked up and reported as
  // "max".
  const std::string tier = text::unicode_lower(text::trim(wr::text(request, "tier").value_or("")));
  const std::string provider(text::trim(wr::text(request, "provider").value_or("")));
  chain.push_back("tier(" + tier + ")");
  if (!provider.empty()) chain.push_back("provider(" + provider + ")");
  const auto want = rg::band_rank(tier);
  if (!want) {
    chain.push_back("unknown-tier -> provider default");
    return tier_none(chain);
  }
  const Json& inventory = wr::object(wr::member(request, "inventory"));
  const Json* rows = wr::member(inventory, "rows");
  if (!rows || !rows->is_array() || rows->empty()) {
    chain.push_back("no declared inventory -> provider default");
    return tier_none(chain);
  }
  // Only rows that name both a harness and a model can be picked. A given provider must equal the
  // harness exactly; its outer blanks are gone but its case is kept.
  std::vector<rg::InvRow> reachable;
  for (const auto& r : *rows) {
    rg::InvRow row = rg::inv_row(r);
    if (row.harness.empty() || row.model.empty()) continue;
    if (!provider.empty() && row.harness != provider) continue;
    reachable.push_back(std::move(row));
  }
  std::vector<rg::InvRow> in_band, below;
  // A row whose band has no rank lands in neither list and so cannot be picked. With tier high, a
  // max row goes to in_band and a medium row to below.
  for (const auto& r : reachable)
    if (auto rank = rg::band_rank(r.band)) (*rank >= *want ? in_band : below).push_back(r);
  if (!in_band.empty()) {
    const auto ordered = rg::order_candidates(std::move(in_band), wr::text(inventory, "objective").value_or("cheapest-that-clears"),
                                              wr::text(inventory, "prefer_harness").value_or(""));
    chain.push_back("inventory band(>=" + tier + ") -> " + ordered.front().name);
    return tier_pick(ordered.front().model, chain);
  }
  if (below.empty()) {
    chain.push_back("inventory has no reachable model -> provider default");
    return tier_none(chain);
  }
  // The nearest band below wins, then the higher score; the later of equals.
  const rg::InvRow* best = &below.front();
  // `below` holds only rows whose band had a rank, which is what allows the unchecked
  // dereferences. strong_order gives doubles a total order, and >= 0 is what lets the later of two
  // equal rows replace the earlier; > 0 would keep the first.
  for (const auto& r : below) {
    const int rb = *rg::band_rank(r.band), bb = *rg::band_rank(best->band);
    if (rb > bb || (rb == bb && std::strong_order(score(r), score(*best)) >= 0)) best = &r;
  }
  chain.push_back("inventory band(>=" + tier + ") empty -> degrade -> " + best->name);
  return tier_pick(best->model, chain);
}

// Runs the ordinary walk on a changed copy of the request to learn the decision, then folds the
// lanes a second time and looks up each one, so the report does not stop at the lane picked.
Json states_leg(const Json& request) {
  const std::string rung = wr::text(request, "rung_base").value_or("agents.profiles");
  const bool given = wr::member(request, "capacity") != nullptr;
  const Json& inventory = wr::object(wr::member(request, "inventory"));
  const Json own = given ? request["capacity"] : capacity(inventory, slot_cwd(), std::nullopt, slot_now());
  static const Json kNull = nullptr;
  const Json* p = wr::member(request, "profile");
  const Json& profile = p ? *p : kNull;
  const Json* l = wr::member(request, "lanes_raw");
  Json lanes = l ? *l : Json::array();

  std::string on_exhausted = "refuse";
  if (auto v = wr::text(profile, "on_exhausted"); v && !v->empty()) {
    const std::string w = text::unicode_lower(text::trim(*v));
    // A known word is reported cleaned, " Queue " as "queue"; another keeps its spelling and gains
    // a mark, "skip" becoming "skip (invalid)". on_low and on_unknown below are reported as typed.
    on_exhausted = (w == "refuse" || w == "queue" || w == "degrade") ? w : *v + " (invalid)";
  }
  std::string on_low = nonempty_text(profile, "on_low"), on_unknown = nonempty_text(profile, "on_unknown");
  if (on_low.empty()) on_low = "prefer_healthy";
  if (on_unknown.empty()) on_unknown = "allow";

  Json copy = request;
  if (copy.is_object()) {
    // The walk chooses its leg by mode; a copy still saying "states" would come back into this
    // function without end.
    copy.erase("mode");
    // A supplied reading is to be used as it stands, so the refresh request is dropped; without
    // one the walk is told to refresh, with a timeout of 20 seconds.
    if (given) {
      copy.erase("capacity_refresh");
    } else {
      copy["capacity_refresh"] = true;
      copy["capacity_refresh_timeout_secs"] = 20;
    }
  }
  Json decision;
  std::optional<Json> walked;
  resolve_slot_walk(decision, copy, walked);

  const Json& cand = wr::object(wr::member(decision, "candidate"));
  const Json& cpolicy = wr::object(wr::member(cand, "policy"));
  // A candidate counts as armed only when it names the lane it came from. A pick made by a pin
  // carries no lane_rung and is not armed.
  const std::string lane_rung = nonempty_text(cand, "lane_rung");
  const bool armed = !lane_rung.empty();
  std::string routing = "unarmed";
  const std::string kind = nonempty_text(decision, "reason_kind");
  if (armed)
    routing = "armed";
  else if (kind == "capacity-exhausted" || kind == "capacity-unknown" || kind == "capacity-queue")
    routing = "capacity-held";
  else if (kind == "policy-refusal")
    routing = "policy-held";

  Json facts = Json::object();
  if (auto w = nonempty_text(cpolicy, "work_kind"); !w.empty()) facts["work_kind"] = w;
  // The policy stored in the picked candidate comes first; the request's own is read only when the
  // candidate names no access. policy_source is added only beside an operator_access.
  if (auto a = nonempty_text(cpolicy, "operator_access"); !a.empty()) {
    facts["operator_access"] = a;
    if (auto s = nonempty_text(cpolicy, "source"); !s.empty()) facts["policy_source"] = s;
  } else {
    const Json& rpolicy = wr::object(wr::member(request, "policy"));
    if (auto ra = nonempty_text(rpolicy, "operator_access"); !ra.empty()) {
      facts["operator_access"] = ra;
      if (const Json* e = wr::member(rpolicy, "enforce_inventory"); e && e->is_boolean() && e->get<bool>())
        facts["policy_source"] = "config routing.enforce_inventory";
    }
  }
  const Json* dchain = wr::member(decision, "chain");
  Json skipped = Json::array();
  if (dchain && dchain->is_array())
    for (const auto& line : *dchain)
      if (line.is_string() && line.get_ref<const std::string&>().rfind("slot skip ", 0) == 0) skipped.push_back(line);
  if (!skipped.empty()) facts["skipped"] = std::move(skipped);

  Json would_take = "";
  if (armed)
    would_take = lane_rung + " " + nonempty_text(cand, "lane");
  else if (dchain && dchain->is_array() && !dchain->empty())
    would_take = dchain->back();

  Json chain = Json::array(), notes = Json::array(), lane_states = Json::array();
  bool no_lanes = false;
  // An error replaces the whole chain, so it stands alone, and the notes gathered so far are lost
  // because they are appended only after a successful fold.
  auto error = [&](std::string line) { chain = Json::array({std::move(line)}); };
  bool failed = false;

  if (const Json* by = wr::member(profile, "by_difficulty"); by && by->is_object() && !by->empty()) {
    const auto [level, note] = rg::effective_difficulty(wr::text(wr::object(wr::member(request, "node")), "difficulty"));
    if (const Json* entry = wr::member(*by, level); entry && entry->is_object()) {
      for (auto it = entry->begin(); it != entry->end() && !failed; ++it)
        if (it.key() != "lanes" && it.key() != "on_low" && it.key() != "on_unknown" && it.key() != "on_exhausted") {
          error("slot=config " + rung + ".by_difficulty." + level + " has unknown field " +
                text::debug_quoted(it.key()));
          failed = true;
        }
      // A level's list replaces the profile's lanes as a whole. An empty list is an error here,
      // while empty top-level lanes merely mean that the rung has none.
      if (const Json* el = wr::member(*entry, "lanes"); !failed && el) {
        if (!el->is_array() || el->empty()) {
          error("slot=config " + rung + ".by_difficulty." + level + ".lanes must be a non-empty list when declared");
          failed = true;
        } else {
          lanes = *el;
        }
      }
    }
    if (note) notes.push_back("slot note " + rung + " " + *note);
  }
  if (!failed && !lanes.is_null() && !lanes.is_array()) {
    error("slot=config " + rung + ".lanes must be a list; got " + json_text::compact_dumps(lanes));
    failed = true;
  }
  if (!failed && (lanes.is_null() || lanes.empty())) {
    no_lanes = true;
    const Json* rows = wr::member(inventory, "rows");
    const Json* declared = wr::member(inventory, "declared");
    if (declared && declared->is_boolean() && declared->get<bool>() && rows && rows->is_array() && !rows->empty())
      would_take = "no lanes; grid over " + std::to_string(rows->size()) + " rows";
    else
      would_take = "no lanes; no inventory; harness default";
  }
  if (!failed && !no_lanes) {
    std::vector<std::pair<std::string, Json>> declared;
    if (const Json* d = wr::member(request, "declared_rows"); d && d->is_object())
      for (auto it = d->begin(); it != d->end(); ++it) declared.emplace_back(it.key(), *it);
    auto folded = rg::fold(rung, lanes, declared);
    if (!folded) {
      error(folded.error());
      failed = true;
    } else {
      // The walk's own reading is preferred so that the lane states and would_take rest on the
      // same numbers; `own` serves when the walk ended before its lanes folded.
      const Json& reading = walked ? *walked : own;
      for (const auto& [label, name] : folded->pairs) {
        const Json* row = wr::member(folded->rows, name);
        if (!row) {
          lane_states.push_back(Json{{"rung", label}, {"name", name}, {"state", "no-such-row"}, {"window", ""}});
          continue;
        }
        const std::string harness = row_value(*row, "harness"), account = row_value(*row, "account"),
                          route = row_value(*row, "route");
        const Json* entry = wr::member(reading, harness);
        const RowCapacity rc = row_capacity(*row, entry);
        Json state = Json{{"rung", label}, {"name", name}, {"state", rc.state}, {"window", rc.window}};
        // Identity is reported only for an account lane without a route: in a reading with no
        // evidence, account x gives "unknown", while a lane that also has route r/1 gets no
        // identity field.
        if (!account.empty() && route.empty()) {
          const Json& evidence = wr::object(entry ? wr::member(*entry, "evidence") : nullptr);
          state["identity"] = wr::text(evidence, account).value_or("unknown");
        }
        if (entry)
          if (auto w = wr::text(*entry, "window"); w && !w->empty()) state["source"] = *w;
        lane_states.push_back(std::move(state));
      }
      for (auto& n : notes) chain.push_back(std::move(n));
    }
  }

  Json answer = Json{{"status", "states"}, {"lane_states", std::move(lane_states)}, {"chain", std::move(chain)}};
  // The three settings are left out when there are no lanes for them to act on.
  if (!no_lanes) {
    answer["on_exhausted"] = on_exhausted;
    answer["on_low"] = on_low;
    answer["on_unknown"] = on_unknown;
  }
  answer["would_take"] = std::move(would_take);
  answer["routing"] = routing;
  for (auto it = facts.begin(); it != facts.end(); ++it) answer[it.key()] = *it;
  return answer;
}

}  // namespace jiv::route_slot
