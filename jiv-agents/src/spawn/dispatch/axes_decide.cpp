#include "spawn/dispatch/axes_decide.h"

#include "base/text/text.h"

namespace jiv::spawn_axes {

using json_text::Json;

std::string repr(std::string_view text) {
  // Python's quoted form, except that quotes inside the value stay as they are.
  return text::python_repr(text, text::PyQuotes::Choose, /*escape_quote=*/false);
}

namespace {

bool flag(const Json& p, const char* key) {
  auto it = p.find(key);
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

std::string text_of(const Json& p, const char* key) {
  auto it = p.find(key);
  return (it != p.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::vector<std::string> texts_of(const Json& p, const char* key) {
  std::vector<std::string> out;
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
  return out;
}

constexpr std::string_view kPrefix = "jiv agents spawn: ";

struct Out {
  Json inject = Json::array();
  Json applied = Json::array();
  Json suppressed = Json::array();
  Json messages = Json::array();
  Json bundle_inject = Json::array();
  bool out_tail_append_empty = false;
  bool route_injected = false;
  std::optional<std::string> injected_substrate;

  void put(const std::string& flag_word, const std::string& value, const std::string& axis_name,
           const std::string& source) {
    inject.push_back(Json::array({flag_word, value}));
    applied.push_back(Json::array({axis_name, value, source}));
  }
  void skip(const std::string& message, const std::string& axis_name, const std::string& value, const std::string& rung,
            const std::string& reason) {
    messages.push_back(message);
    suppressed.push_back(Json::array({axis_name, value, rung, reason}));
  }
};

void route_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "route");
  if (value.empty()) return;
  const bool explicit_route = flag(p, "explicit_route");
  const bool vendor = flag(p, "explicit_vendor_present");
  const bool model = flag(p, "explicit_model_present");
  const bool grid = flag(p, "grid_candidate_present");
  if (!explicit_route && !vendor && !model && !grid) {
    o.put("--route", value, "route", rung + ".route");
    o.route_injected = true;
    return;
  }
  std::string reason;
  if (explicit_route) {
    reason = "the caller passed --route";
  } else if (vendor) {
    reason = "the caller passed --provider " + repr(text_of(p, "explicit_vendor"));
  } else if (grid) {
    auto chain = texts_of(p, "slot_chain");
    reason = "the capacity grid chose a lane (" +
             (chain.empty() ? std::string("no reason recorded") : text::join(chain, "; ")) + ")";
  } else {
    reason = "the caller passed --model";
  }
  // Only the caller's own route (or a full vendor+model pair) bills the worker; any
  // other skip leaves it on the caller's default billing.
  const std::string consequence = (explicit_route || (vendor && model)) ? "your own route bills this worker"
                                                                        : "this worker bills at the caller default";
  o.skip(std::string(kPrefix) + "route skipped (" + reason + "); " + rung + ".route " + repr(value) +
             " NOT applied - " + consequence,
         "route", value, rung, reason);
}

void account_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "account");
  if (flag(p, "grid_account_injected") || flag(p, "account_flag_present") || value.empty()) return;
  const std::string prov = text_of(p, "prov");
  if (prov == "claude") {
    o.put("--account", value, "account", rung + ".account");
    return;
  }
  o.skip(std::string(kPrefix) + "account skipped (accounts are claude-only, resolved provider " + repr(prov) + "); " +
             rung + ".account " + repr(value) + " ignored",
         "account", value, rung, "accounts are claude-only; resolved provider " + repr(prov));
}

void model_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "model");
  if (flag(p, "has_model") || value.empty()) return;
  std::string message, reason;
  if (flag(p, "explicit_route") || o.route_injected) {
    message = std::string(kPrefix) + "--route owns the model; not injecting " + rung + ".model " + repr(value);
    reason = "--route owns the model";
  } else if (flag(p, "explicit_vendor_present")) {
    const std::string vendor = repr(text_of(p, "explicit_vendor"));
    message = std::string(kPrefix) + "--provider " + vendor + " names a vendor; not injecting " + rung + ".model " +
              repr(value) + " (add --model yourself to complete the route)";
    reason = "--provider " + vendor + " names a vendor";
  } else if (flag(p, "role_resolves")) {
    const std::string role = repr(text_of(p, "role"));
    message = std::string(kPrefix) + "--role " + role +
              " resolves to a route; leaving model to the route (not injecting " + rung + ".model " + repr(value) + ")";
    reason = "--role " + role + " resolves to a route";
  } else {
    std::string home = text_of(p, "cfg_harness");
    if (home.empty()) home = "claude";
    const std::string target = text_of(p, "harness_target");
    if (flag(p, "harness_target_failed")) {
      message = std::string(kPrefix) + "harness resolution failed; leaving model to the harness";
      reason = "harness resolution failed";
    } else if (target.empty()) {
      return;
    } else if (target == home) {
      o.put("--model", value, "model", rung + ".model");
      return;
    } else {
      // A configured model names one harness's model; another harness would misread it.
      message = std::string(kPrefix) + "config model " + repr(value) + " is scoped to " + home + "; spawn resolves " +
                target + ", leaving model to the harness (bind " + rung + ".provider to apply it cross-harness)";
      reason = "scoped to " + home + "; spawn resolves " + target;
    }
  }
  o.skip(message, "model", value, rung, reason);
}

void effort_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "effort");
  if (flag(p, "has_effort") || value.empty()) return;
  const std::string reason = text_of(p, "effort_reason");
  if (!reason.empty()) {
    o.skip(std::string(kPrefix) + "effort skipped (" + reason + "); " + rung + ".effort = " + repr(value) + " ignored",
           "effort", value, rung, reason);
    return;
  }
  o.put("--effort", value, "effort", rung + ".effort");
}

void substrate_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "substrate");
  // "bg" is the retired spelling of the thread substrate.
  const bool retired = value == "bg";
  const std::string substrate = retired ? std::string("thread") : value;
  if (!text_of(p, "explicit_substrate").empty() || value.empty()) return;
  const std::string prov = text_of(p, "prov");
  if (flag(p, "substrate_ok") && !prov.empty()) {
    if (retired)
      o.messages.push_back(std::string(kPrefix) + rung +
                           ".substrate = \"bg\" is the retired spelling; mapping it to \"thread\" (set substrate = "
                           "\"thread\" to silence this)");
    o.put("--substrate", substrate, "substrate", rung + ".substrate");
    o.injected_substrate = substrate;
    return;
  }
  std::string reason;
  if (prov.empty()) {
    reason = "harness resolution failed";
  } else if (flag(p, "substrate_unknown")) {
    auto it = p.find("substrate_valid_list");
    const std::string list = (it != p.end() && it->is_string()) ? it->get<std::string>() : "pane, thread, headless, bg";
    reason = "unknown substrate (valid: " + list + ")";
  } else {
    reason = prov + " does not support substrate " + repr(value) +
             "; thread requires a journey-proven lane (claude and codex today; opencode remains unearned), so the "
             "spawn falls back to the pane default";
  }
  o.skip(
      std::string(kPrefix) + "substrate skipped (" + reason + "); " + rung + ".substrate = " + repr(value) + " ignored",
      "substrate", value, rung, reason);
}

void permission_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "permission_mode");
  if (flag(p, "has_permission") || value.empty()) return;
  std::string eff = text_of(p, "explicit_substrate");
  if (eff.empty()) eff = o.injected_substrate.value_or("pane");
  const std::string prov = text_of(p, "prov");
  const bool inject = prov == "claude" ||
                      ((eff == "thread" || eff == "bg") && flag(p, "thread_tokens_ok") && !prov.empty()) ||
                      (eff == "pane" && flag(p, "pane_tokens_ok") && !prov.empty());
  if (inject) {
    o.put("--permission-mode", value, "permission_mode", rung + ".permission_mode");
    return;
  }
  const std::string reason = prov.empty()
                                 ? std::string("harness resolution failed")
                                 : prov + " cannot map permission mode " + repr(value) + " on substrate " + repr(eff);
  o.skip(std::string(kPrefix) + "permission-mode skipped (" + reason + "); " + rung +
             ".permission_mode = " + repr(value) + " ignored",
         "permission_mode", value, rung, reason);
}

bool counts_as_inject(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_array()) return !v.empty();
  return true;
}

void pane_group_axis(const Json& p, Out& o) {
  auto [value, rung] = axis(p, "pane_group");
  if (flag(p, "tab_flag_present") || value.empty()) return;
  const std::string label = text_of(p, "pane_group_pg_rung");
  const std::string unavailable = text_of(p, "pane_group_unavailable");
  if (!unavailable.empty()) {
    o.skip(std::string(kPrefix) + "pane group skipped (" + unavailable + "); " + label + " ignored", "pane_group",
           value, rung, unavailable);
    return;
  }
  static const Json kEmpty = Json::object();
  auto it = p.find("pane_group_answer");
  const Json& answer = (it != p.end() && it->is_object()) ? *it : kEmpty;
  if (auto inj = answer.find("inject"); inj != answer.end() && counts_as_inject(*inj)) {
    o.put("--tab", value, "tab", label);
    return;
  }
  const std::string skipped = text_of(answer, "skipped");
  if (!skipped.empty()) o.skip(skipped, "pane_group", value, rung, skipped);
}

void bundle_axis(const Json& p, Out& o) {
  auto it = p.find("bundle");
  if (it == p.end() || !it->is_object()) return;
  const Json& bundle = *it;
  if (auto d = bundle.find("displaced"); d != bundle.end() && !d->is_null()) {
    const Json& displaced = *d;
    const std::string boundary = displaced.is_object() ? text_of(displaced, "boundary") : std::string();
    const std::string rung = displaced.is_object() ? text_of(displaced, "rung") : std::string();
    o.messages.push_back(std::string(kPrefix) + "harness args skipped (argv already carries a " + boundary +
                         " passthrough); " + rung + " ignored");
    return;
  }
  auto t = bundle.find("tokens");
  if (t == bundle.end() || !t->is_array()) return;
  const auto tokens = texts_of(bundle, "tokens");
  const std::string rung = text_of(bundle, "rung");
  Json fragment = Json::array({"--"});
  for (const auto& tok : tokens) fragment.push_back(tok);
  o.bundle_inject.push_back(std::move(fragment));
  o.applied.push_back(Json::array({"args", text::join(tokens, " "), rung}));
  o.messages.push_back(std::string(kPrefix) + "bundle " + rung +
                       " applied unverified (jiv reads no effective harness config; confirm on the worker receipt)");
  o.out_tail_append_empty = !flag(p, "positional_present");
}

}  // namespace

std::pair<std::string, std::string> axis(const Json& payload, std::string_view name) {
  if (!payload.is_object()) return {};
  auto it = payload.find(std::string(name));
  if (it == payload.end() || !it->is_object()) return {};
  return {text_of(*it, "value"), text_of(*it, "rung")};
}

Json decide(const Json& payload) {
  static const Json kEmpty = Json::object();
  const Json& p = payload.is_object() ? payload : kEmpty;
  Out o;
  route_axis(p, o);
  account_axis(p, o);
  model_axis(p, o);
  effort_axis(p, o);
  substrate_axis(p, o);
  permission_axis(p, o);
  pane_group_axis(p, o);
  bundle_axis(p, o);
  Json answer = Json::object();
  answer["out_tail_append_empty"] = o.out_tail_append_empty;
  answer["bundle_inject"] = std::move(o.bundle_inject);
  answer["inject"] = std::move(o.inject);
  answer["applied"] = std::move(o.applied);
  answer["suppressed"] = std::move(o.suppressed);
  answer["messages"] = std::move(o.messages);
  answer["route_injected"] = o.route_injected;
  if (o.injected_substrate) answer["injected_substrate"] = *o.injected_substrate;
  return answer;
}

}  // namespace jiv::spawn_axes
