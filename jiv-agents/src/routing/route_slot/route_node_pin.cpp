/*
 * Turns a pinned model into a routing decision by finding the declared rows that name it and
 * counting the distinct harnesses those rows give. One harness makes a pick and two or more make a
 * refusal, for a typed pin and a node pin alike. With no harness the two legs part: the operator
 * leg ends with no choice, while the node leg only leaves a note and lets the lane walk go on.
 * Both legs write their reasoning to the caller's chain first and then put it in the answer. The
 * effort pin is separate: it edits an answer that already holds a candidate.
 */
#include "routing/route_slot/route_node_pin.h"

#include <set>

#include "base/text/text.h"
#include "routing/route_gather/inv_row.h"
#include "routing/route_slot/decision.h"

namespace jiv::route_slot {

namespace {

// The result is a reference into `obj` or to the static empty object, so it must not outlive
// `obj`. The static is what makes the fallback valid after the call returns.
const Json& object_at(const Json& obj, const char* key) {
  static const Json kEmpty = Json::object();
  if (!obj.is_object()) return kEmpty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

std::string trimmed_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return std::string(text::trim(it->get_ref<const std::string&>()));
}

/// What the declared rows of one pinned model agree on.
struct PinnedRows {
  // The row pointers lead into the request's `declared_rows`, so the request must stay alive and
  // unchanged while this struct is in use.
  std::vector<std::pair<std::string, const Json*>> rows;
  std::vector<std::string> harnesses;  ///< non-empty, in row order
  // Sets collapse duplicates, so two rows with the same harness count as one. Their sorted order
  // also fixes the order of the `-H` options in a refusal.
  std::set<std::string> distinct_harnesses, routes, accounts;

  std::string rows_text() const {
    std::string out;
    for (const auto& [name, row] : rows) {
      if (!out.empty()) out += " and ";
      out += name + " (harness " + trimmed_text(*row, "harness") + ")";
    }
    return out;
  }

  // Needs at least one non-empty harness, because `front()` is taken unchecked; both callers test
  // for exactly one distinct harness first. Route and account are copied only when the rows that
  // give one agree: "r1" beside a row without a route pins "r1", while "r1" beside "r2" pins no
  // route.
  Json pin(const std::string& model) const {
    Json pin = Json{{"harness", harnesses.front()}, {"model", model}, {"pin_row", rows.front().first}};
    if (routes.size() == 1) pin["route"] = *routes.begin();
    if (accounts.size() == 1) pin["account"] = *accounts.begin();
    return pin;
  }
};

PinnedRows pinned_rows(const Json& request, std::string_view model) {
  PinnedRows p;
  p.rows = rows_naming_model(object_at(request, "declared_rows"), model);
  for (const auto& [name, row] : p.rows) {
    if (auto h = trimmed_text(*row, "harness"); !h.empty()) {
      p.harnesses.push_back(h);
      p.distinct_harnesses.insert(h);
    }
    if (auto r = trimmed_text(*row, "route"); !r.empty()) p.routes.insert(r);
    if (auto a = trimmed_text(*row, "account"); !a.empty()) p.accounts.insert(a);
  }
  return p;
}

// The member comes back whatever its type, so a reader has to check that it is an object.
const Json& effort_ok_of(const Json& request) {
  static const Json kEmpty = Json::object();
  if (request.is_object())
    if (auto it = request.find("effort_ok"); it != request.end()) return *it;
  return kEmpty;
}

constexpr const char* kOverride = "slot=operator-pin-override (a typed model/vendor/route outranks the lanes)";

}  // namespace

std::vector<std::pair<std::string, const Json*>> rows_naming_model(const Json& declared_rows, std::string_view model) {
  std::vector<std::pair<std::string, const Json*>> out;
  if (!declared_rows.is_object()) return out;
  // A row without a text `model` trims to "", so an empty `model` argument would match it. Both
  // legs reach this only with a non-empty, already trimmed model.
  for (auto it = declared_rows.begin(); it != declared_rows.end(); ++it)
    if (trimmed_text(*it, "model") == model) out.emplace_back(it.key(), &*it);
  return out;
}

std::optional<Json> operator_pin_leg(const Json& request, Json& chain) {
  const std::string model = trimmed_text(request, "explicit_model_value");
  const std::string route = trimmed_text(request, "explicit_route_value");
  const std::string vendor = trimmed_text(request, "explicit_vendor_value");
  // The values are trimmed, so one made of blanks counts as not typed.
  if (model.empty() && route.empty() && vendor.empty()) return std::nullopt;
  const Json* lane = request.is_object() && request.contains("explicit_lane") ? &request["explicit_lane"] : nullptr;
  const bool explicit_lane = lane && lane->is_boolean() && lane->get<bool>();
  // Rows are consulted only for a model typed alone. A route, a vendor or a true `explicit_lane`
  // skips to the no-choice end, and an `explicit_lane` that is not a boolean counts as false.
  if (!model.empty() && route.empty() && vendor.empty() && !explicit_lane) {
    const PinnedRows p = pinned_rows(request, model);
    if (p.distinct_harnesses.size() >= 2) {
      std::string options;
      for (const auto& h : p.distinct_harnesses) options += (options.empty() ? "-H " : " or -H ") + h;
      chain.push_back(kOverride);
      chain.push_back("slot=strict-refusal --model " + model + " matches routing.models rows " + p.rows_text() +
                      "; pass " + options);
      return refused_decision(chain, "pin-model-ambiguous-harness",
                              "the typed model's declared rows name different harnesses");
    }
    if (p.distinct_harnesses.size() == 1) {
      Json pin = p.pin(model);
      // Refers into `p`, not into `pin`, so it stays valid when `pin` is moved into the answer.
      const std::string& harness = p.harnesses.front();
      route_gather::validated_effort(pin, harness, trimmed_text(request, "effort"), effort_ok_of(request), chain,
                                     "pin");
      chain.push_back("slot=operator-pin-override row=" + p.rows.front().first + " harness=" + harness +
                      " (the typed model's declared row names its harness)");
      return Json{{"status", "pick"}, {"candidate", std::move(pin)}, {"chain", chain}};
    }
  }
  // Reached also when a lone model has no row with a harness. The returned value is set, so the
  // caller sees a decision here and not the "nothing typed" case.
  chain.push_back(kOverride);
  return none(chain);
}

std::optional<Json> node_pin_leg(const Json& request, Json& chain) {
  const Json& node = object_at(request, "node");
  const std::string model = trimmed_text(node, "model");
  const std::string provider = trimmed_text(node, "provider");
  if (!model.empty()) {
    const PinnedRows p = pinned_rows(request, model);
    if (p.distinct_harnesses.empty()) {
      chain.push_back("slot=node-pin model=" + model + " kept (no routing.models row names it; lanes decide the harness)");
    } else if (p.distinct_harnesses.size() == 1) {
      Json pin = p.pin(model);
      const std::string& harness = p.harnesses.front();
      route_gather::validated_effort(pin, harness, trimmed_text(node, "effort"), effort_ok_of(request), chain,
                                     "node-pin");
      chain.push_back("slot=node-pin row=" + p.rows.front().first + " harness=" + harness +
                      " (the node's pinned model's declared row names its harness)");
      return Json{{"status", "pick"}, {"candidate", std::move(pin)}, {"chain", chain}};
    } else {
      chain.push_back("slot=node-pin (a node pin outranks the lanes, one rung below a typed flag)");
      chain.push_back("slot=strict-refusal --model " + model + " matches routing.models rows " + p.rows_text() +
                      "; pass -H <harness> to disambiguate");
      return refused_decision(chain, "pin-model-ambiguous-harness",
                              "the node-pinned model's declared rows name different harnesses");
    }
  }
  // Independent of the model: a node whose model has no declared harness gets both notes, and
  // neither stops the walk.
  if (!provider.empty())
    chain.push_back("slot=node-pin harness=" + provider +
                    " kept (the spawn seam rides the pin; lanes still decide capacity)");
  return std::nullopt;
}

// Looks up `effort_ok[harness][effort]` and acts only on a literal true: with
// {"h1":{"high":true}}, a node effort "high" is set on an "h1" candidate and ignored on others. An
// effort already on the candidate is replaced.
void attach_effort_pin(Json& answer, const Json& request) {
  const std::string effort = trimmed_text(object_at(request, "node"), "effort");
  if (effort.empty() || !answer.is_object()) return;
  auto cand = answer.find("candidate");
  if (cand == answer.end() || !cand->is_object()) return;
  const std::string harness = cand->contains("harness") && (*cand)["harness"].is_string()
                                  ? (*cand)["harness"].get<std::string>()
                                  : std::string();
  const Json& ok = effort_ok_of(request);
  if (!ok.is_object()) return;
  auto h = ok.find(harness);
  if (h == ok.end() || !h->is_object()) return;
  auto e = h->find(effort);
  if (e == h->end() || !e->is_boolean() || !e->get<bool>()) return;
  (*cand)["effort"] = effort;
  if (auto chain = answer.find("chain"); chain != answer.end() && chain->is_array())
    chain->push_back("node-pin effort(" + effort + ")");
}

}  // namespace jiv::route_slot
