// The composition stages after the driver's own steps.
#include <filesystem>

#include "base/text/text.h"
#include "drivers/codex/codex_posture.h"
#include "harness/effort_surface/effort_surface.h"
#include "os/env/env.h"
#include "routing/route_gather/route_gather.h"
#include "routing/route_slot/route_slot.h"
#include "spawn/compose/internal/read.h"
#include "spawn/compose/spawn_compose.h"
#include "spawn/compose/spawn_overlay.h"
#include "spawn/dispatch/axes_decide.h"

namespace jiv::spawn_compose {

using internal::str_or_empty;
using internal::trimmed;

namespace {

std::filesystem::path working_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

const ConfigValue* table_get(const ConfigTable* t, const std::string& key) {
  if (!t) return nullptr;
  auto it = t->find(key);
  return it == t->end() ? nullptr : &it->second;
}

bool nonempty_table(const ConfigValue* v) { return v && v->is_table() && !v->as_table()->empty(); }

Json axis_record(const Field& f) { return Json{{"value", f.value}, {"rung", f.rung.value_or("")}}; }

void push_strings(std::vector<std::string>& out, const Json& array) {
  if (!array.is_array()) return;
  for (const auto& e : array) out.push_back(str_or_empty(e));
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ---------------- lane walk ----------------

void walk_stage(Stage& stage, Seam& seam) {
  const ConfigTable* profile = stage.profile;
  const Axes& ax = stage.axes;
  bool declared = false;
  if (const ConfigValue* lanes = table_get(profile, "lanes"); lanes && lanes->is_array())
    declared = true;
  else if (nonempty_table(table_get(profile, "by_difficulty")))
    declared = true;

  const auto model_rung = scalar_rung(profile, stage.verb, &stage.defaults, "model");
  const auto route_rung = scalar_rung(profile, stage.verb, &stage.defaults, "route");
  const std::string profile_rung = "agents.profiles." + stage.verb;
  // A value from agents.defaults alone never occupies the model axis: it is the
  // fallback, and a lane may still override it.
  const bool occupied = ax.has_model || ax.explicit_vendor_present || ax.explicit_route || model_rung == profile_rung ||
                        ((!model_rung || *model_rung == "agents.defaults") && route_rung == profile_rung);

  const auto cwd = working_dir();
  const Json policy = route_gather::policy(cwd);
  const bool enforce = policy.value("enforce_inventory", false) == true;

  if (!declared && !enforce && occupied) {
    if (stage.node_named) seam.applied.push_back(Json::array({"grid", "grid=model-axis-occupied", "routing"}));
    return;
  }
  Json node = nullptr;
  if ((!occupied || enforce) && stage.inputs->node_row) node = *stage.inputs->node_row;
  if (!declared && !enforce && node.is_null()) return;

  std::optional<std::string> constrain;
  if (ax.explicit_harness)
    constrain = *ax.explicit_harness;
  else if (const ConfigValue* p = table_get(profile, "provider"); p && p->is_string())
    constrain = trimmed(*p->as_string());
  if (constrain && trimmed(*constrain).empty()) constrain.reset();

  Json lanes_raw = nullptr;
  if (const ConfigValue* lanes = table_get(profile, "lanes"); lanes && lanes->is_array()) {
    lanes_raw = Json::array();
    for (const auto& e : *lanes->as_array()) lanes_raw.push_back(route_gather::lanes_raw_entry(e));
  }
  const Json* facts = &stage.inputs->facts;
  Json request = Json::object();
  request["rung_base"] = profile_rung;
  request["lanes_raw"] = lanes_raw;
  request["profile"] = route_gather::profile_fields(profile);
  request["node"] = node;
  request["substrate"] = ax.explicit_substrate ? Json(*ax.explicit_substrate) : Json(nullptr);
  request["permission_mode"] = ax.permission_value ? Json(*ax.permission_value) : Json(nullptr);
  request["constrain_harness"] = constrain ? Json(*constrain) : Json(nullptr);
  request["explicit_lane"] = (ax.has_harness || ax.explicit_route) ? true : ax.explicit_vendor_present;
  request["gate_bypassed"] = false;
  request["role"] = (stage.work_verb == "think" || stage.work_verb == "blueprint") ? Json("planning") : Json(nullptr);
  request["protected_role"] =
      (facts->is_object() && facts->contains("role_protected")) ? (*facts)["role_protected"] : Json(nullptr);
  request["model_occupied"] = occupied;
  request["work_verb"] = stage.work_verb;
  request["explicit_model_value"] = (ax.has_model && ax.model_value) ? Json(*ax.model_value) : Json(nullptr);
  request["explicit_route_value"] = (ax.explicit_route && ax.route_value) ? Json(*ax.route_value) : Json(nullptr);
  request["explicit_vendor_value"] =
      (ax.explicit_vendor_present && ax.explicit_vendor) ? Json(*ax.explicit_vendor) : Json(nullptr);
  request["capacity_refresh"] = true;

  const Json filled = route_gather::fill(request, cwd);
  const Json answer = route_slot::resolve_slot_payload(filled);
  route_slot::journal_routing_refusal(filled, answer);

  std::vector<std::string> chain;
  if (auto it = answer.find("chain"); it != answer.end()) push_strings(chain, *it);
  for (const auto& line : chain)
    if (starts_with(line, "slot skip") || starts_with(line, "slot note") || starts_with(line, "slot demote")) {
      seam.messages.push_back("jiv agents spawn: " + line);
      seam.suppressed.push_back(Json::array({"slot", "", "", line}));
    }
  if (auto r = answer.find("refusal_terminal"); r != answer.end() && r->is_object()) {
    if (auto t = r->find("text"); t != r->end() && t->is_string() && !t->get<std::string>().empty()) {
      seam.messages.push_back("jiv agents spawn: " + t->get<std::string>() +
                              "\njiv agents spawn: refusing; no worker launched");
      seam.exit = 2;
      return;
    }
  }
  if (auto e = answer.find("exhausted_payload"); e != answer.end() && !e->is_null()) {
    seam.stdout_payload = *e;
    seam.exit = 78;
    return;
  }
  auto fp = answer.find("fingerprint");
  stage.fingerprint = (fp != answer.end() && fp->is_string()) ? fp->get<std::string>() : std::string();
  std::optional<Json> candidate;
  if (auto c = answer.find("candidate"); c != answer.end() && !c->is_null()) candidate = *c;
  if (candidate && candidate->is_object() && candidate->contains("lane_rung") &&
      (*candidate)["lane_rung"].is_string()) {
    const Json& c = *candidate;
    stage.lane_fields = c.contains("lane_fields") ? std::optional<Json>(c["lane_fields"]) : std::nullopt;
    stage.lane_index.reset();
    if (c.contains("lane_index") && c["lane_index"].is_number_unsigned())
      stage.lane_index = c["lane_index"].get<uint64_t>();
    else if (c.contains("lane_index") && c["lane_index"].is_number_integer() && c["lane_index"].get<int64_t>() >= 0)
      stage.lane_index = static_cast<uint64_t>(c["lane_index"].get<int64_t>());
    const std::string lane = c.contains("lane") ? str_or_empty(c["lane"]) : std::string();
    seam.applied.push_back(Json::array({"slot", c["lane_rung"].get<std::string>() + " " + lane, "routing"}));
  } else {
    const std::string last = chain.empty() ? std::string() : chain.back();
    if (last.size() >= 5 && starts_with(last, "slot=")) {
      std::string_view rest = last;
      while (starts_with(rest, "slot=")) rest.remove_prefix(5);
      seam.applied.push_back(Json::array({"slot", std::string(rest), "routing"}));
    } else if (!last.empty()) {
      seam.applied.push_back(Json::array({"grid", last, "routing"}));
    }
  }
  stage.candidate = candidate;
}

// ---------------- billing axes ----------------

std::optional<std::string> resolved_harness(Stage& stage) {
  if (stage.harness_resolved) return stage.resolved_harness;
  stage.harness_resolved = true;
  const Fields& f = stage.read_fields();
  if (stage.axes.explicit_harness && !trimmed(*stage.axes.explicit_harness).empty())
    stage.resolved_harness = *stage.axes.explicit_harness;
  else if (!f.provider.value.empty())
    stage.resolved_harness = f.provider.value;
  else
    stage.resolved_harness = stage.inputs->harness;
  return stage.resolved_harness;
}

std::optional<Json> grid_candidate(const Stage& stage) {
  if (!stage.candidate) return std::nullopt;
  if (stage.candidate->is_object() && stage.candidate->contains("lane_rung")) return std::nullopt;
  return *stage.candidate;
}

void apply_axes_answer(Seam& seam, const Json& answer) {
  if (auto m = answer.find("messages"); m != answer.end() && m->is_array())
    for (const auto& e : *m) seam.messages.push_back(str_or_empty(e));
  if (auto i = answer.find("inject"); i != answer.end() && i->is_array())
    for (const auto& pair : *i)
      if (pair.is_array()) push_strings(seam.inject, pair);
  if (auto a = answer.find("applied"); a != answer.end() && a->is_array())
    for (const auto& e : *a) seam.applied.push_back(e);
  if (auto s = answer.find("suppressed"); s != answer.end() && s->is_array())
    for (const auto& e : *s) seam.suppressed.push_back(e);
}

void billing_axes(Stage& stage, Seam& seam) {
  const auto harness = resolved_harness(stage);
  const Fields& f = stage.read_fields();
  if (f.route.value.empty() && f.account.value.empty() && f.model.value.empty()) return;
  const Axes& ax = stage.axes;
  const Json& facts = stage.inputs->facts;
  const bool facts_role_true = facts.is_object() && facts.contains("role_resolves") && facts["role_resolves"] == true;
  const bool role_route = ax.role && !f.model.value.empty() && !stage.model_present && facts_role_true;
  Json target = nullptr;
  if (!f.model.value.empty() && !stage.model_present && !ax.explicit_route && !ax.explicit_vendor_present &&
      !role_route) {
    if (ax.explicit_harness && !trimmed(*ax.explicit_harness).empty())
      target = *ax.explicit_harness;
    else if (!f.provider.value.empty())
      target = f.provider.value;
    else
      target = stage.inputs->harness;
  }
  Json p = Json::object();
  p["route"] = axis_record(f.route);
  p["account"] = axis_record(f.account);
  p["model"] = axis_record(f.model);
  p["explicit_route"] = ax.explicit_route;
  p["explicit_vendor_present"] = ax.explicit_vendor_present;
  p["explicit_vendor"] = ax.explicit_vendor.value_or("");
  p["explicit_model_present"] = stage.model_present;
  p["has_model"] = stage.model_present;
  p["grid_candidate_present"] = grid_candidate(stage).has_value();
  // The lane walk keeps no chain on the stage record, so the grid's reasons are not repeated here.
  p["slot_chain"] = Json::array();
  p["grid_account_injected"] = stage.grid_account_injected;
  p["account_flag_present"] = ax.account_flag_present;
  p["prov"] = f.account.value.empty() ? std::string() : harness.value_or("");
  p["role"] = ax.role ? Json(*ax.role) : Json(nullptr);
  p["role_resolves"] = role_route;
  p["cfg_harness"] = f.provider.value;
  p["harness_target"] = target;
  p["harness_target_failed"] = false;
  apply_axes_answer(seam, spawn_axes::decide(p));
}

// ---------------- vendor check ----------------

void vendor_check(const Stage& stage, Seam& seam, const std::optional<std::string>& model_source) {
  bool trigger = stage.axes.has_model;
  for (const auto& t : seam.inject)
    if (t == "--model") trigger = true;
  if (!trigger) return;
  std::optional<std::string> harness;
  for (size_t i = 0; i < seam.inject.size(); ++i)
    if (seam.inject[i] == "--harness") {
      if (i + 1 < seam.inject.size()) harness = seam.inject[i + 1];
      break;
    }
  if (!harness) harness = stage.axes.explicit_harness;
  Json tail = Json::array();
  if (seam.argv)
    for (size_t i = 1; i < seam.argv->size(); ++i) tail.push_back((*seam.argv)[i]);
  Json request = Json::object();
  request["kind"] = "model-vendor";
  request["argv_tail"] = tail;
  request["argv_head"] = "spawn";
  request["harness"] = harness ? Json(*harness) : Json(nullptr);
  request["env_harness"] = stage.inputs->harness;
  request["model_source"] = model_source ? Json(*model_source) : Json(nullptr);
  request["harness_typed"] = stage.axes.explicit_harness && !trimmed(*stage.axes.explicit_harness).empty();
  auto answer = spawn_overlay::resolve(std::move(request));
  if (!answer) {
    seam.messages.push_back("jiv agents spawn: vendor check skipped (" + answer.error() + ")");
    return;
  }
  const Json& a = *answer;
  if (auto e = a.find("event"); e != a.end() && e->is_object()) seam.events.push_back(*e);
  auto verdict = a.find("verdict");
  const std::string message = a.contains("message") ? str_or_empty(a["message"]) : std::string();
  if (verdict != a.end() && *verdict == "warn")
    seam.messages.push_back(message);
  else if (verdict != a.end() && *verdict == "refuse")
    seam.refuse(message);
}

// ---------------- harness-keyed overlay ----------------

Json overlay_payload(const ConfigTable* table) {
  static const char* kAxes[] = {"provider",        "model", "effort",  "substrate",
                                "permission_mode", "route", "account", "pane_group"};
  auto text_at = [](const ConfigTable* t, const char* key) -> std::string {
    const ConfigValue* v = table_get(t, key);
    return (v && v->is_string()) ? trimmed(*v->as_string()) : std::string();
  };
  Json out = Json::object();
  for (const char* k : kAxes) out[k] = text_at(table, k);
  if (const ConfigValue* h = table_get(table, "harness"); h && h->is_table()) {
    Json harness = Json::object();
    for (const auto& [name, entry] : *h->as_table()) {
      if (!entry.is_table()) continue;
      Json e = Json::object();
      for (const char* k : kAxes)
        if (auto v = text_at(entry.as_table(), k); !v.empty()) e[k] = v;
      if (const ConfigValue* args = table_get(entry.as_table(), "args"); args && args->is_array()) {
        Json a = Json::array();
        for (const auto& x : *args->as_array()) a.push_back(x.is_string() ? *x.as_string() : std::string());
        e["args"] = a;
      }
      harness[name] = e;
    }
    out["harness"] = harness;
  }
  return out;
}

void overlay_stage(Stage& stage, Seam& seam) {
  const bool lane_args = stage.lane_fields && stage.lane_fields->is_object() && stage.lane_fields->contains("args") &&
                         (*stage.lane_fields)["args"].is_array() && !(*stage.lane_fields)["args"].empty();
  if (!nonempty_table(table_get(&stage.defaults, "harness")) && !nonempty_table(table_get(stage.profile, "harness")) &&
      !lane_args)
    return;
  Json lane = nullptr;
  if (lane_args) {
    Json args = Json::array();
    for (const auto& e : (*stage.lane_fields)["args"]) args.push_back(str_or_empty(e));
    lane = Json{{"args", args}};
  }
  const auto harness = resolved_harness(stage);
  Json tail = Json::array();
  for (size_t i = 1; i < stage.inputs->argv.size(); ++i) tail.push_back(stage.inputs->argv[i]);
  Json request = Json::object();
  request["kind"] = "overlay";
  request["verb"] = stage.verb;
  request["harness"] = harness.value_or("");
  request["defaults"] = overlay_payload(&stage.defaults);
  request["profile"] = stage.profile ? overlay_payload(stage.profile) : Json(nullptr);
  request["lane"] = lane;
  request["lane_index"] = stage.lane_index ? Json(*stage.lane_index) : Json(nullptr);
  request["argv_tail"] = tail;
  auto answer = spawn_overlay::resolve(std::move(request));
  if (!answer) {
    seam.messages.push_back("jiv agents spawn: harness-keyed defaults skipped (" + answer.error() + ")");
    return;
  }
  if (auto r = answer->find("refusal"); r != answer->end() && r->is_string() && !r->get<std::string>().empty()) {
    seam.messages.push_back(r->get<std::string>());
    seam.exit = 2;
    return;
  }
  stage.overlay = *answer;
}

// ---------------- mechanical axes ----------------

Field seamed_read(const Stage& stage, const std::string& name, const Field& fallback) {
  if (stage.lane_index && stage.lane_fields) {
    std::string v;
    if (stage.lane_fields->is_object())
      if (auto it = stage.lane_fields->find(name); it != stage.lane_fields->end() && it->is_string())
        v = trimmed(it->get<std::string>());
    if (!v.empty()) return {v, "agents.profiles." + stage.verb + ".lanes[" + std::to_string(*stage.lane_index) + "]"};
  }
  if (stage.overlay && stage.overlay->is_object()) {
    auto eff = stage.overlay->find("effective");
    if (eff != stage.overlay->end() && eff->is_object()) {
      auto entry = eff->find(name);
      if (entry != eff->end() && !entry->is_null()) {
        std::string value = entry->is_object() && entry->contains("value") ? str_or_empty((*entry)["value"]) : "";
        std::string rung = entry->is_object() && entry->contains("rung") ? str_or_empty((*entry)["rung"]) : "";
        if (!value.empty()) return {value, rung};
      }
    }
  }
  return fallback;
}

void set_fields(Stage& stage, Field effort, Field substrate, Field permission_mode) {
  if (!stage.fields) return;
  stage.fields->effort = std::move(effort);
  stage.fields->substrate = std::move(substrate);
  stage.fields->permission_mode = std::move(permission_mode);
}

namespace {

bool is_promote_flag(const std::string& w) {
  return w == "--promote" || starts_with(w, "--promote=") || w == "-k" || (w.size() > 2 && starts_with(w, "-k"));
}

bool codex_lead(const Stage& stage, const std::string& harness) {
  if (harness != "codex") return false;
  const auto& argv = stage.inputs->argv;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--" || argv[i] == "--argv") break;
    if (is_promote_flag(argv[i])) return true;
  }
  return false;
}

}  // namespace

void mechanical_axes(Stage& stage, Seam& seam) {
  Fields& f = stage.read_fields();
  const Axes& ax = stage.axes;
  const std::string h = resolved_harness(stage).value_or("");
  Field effort = f.effort;
  if (!ax.has_effort) effort = seamed_read(stage, "effort", effort);
  std::string effort_reason;
  if (!effort.value.empty()) {
    auto tokens = effort_surface::effort_tokens(h, effort.value);
    if (auto* r = std::get_if<effort_surface::Refusal>(&tokens)) effort_reason = r->text;
  }
  Field substrate = ax.explicit_substrate ? Field{} : seamed_read(stage, "substrate", f.substrate);
  Field permission = f.permission_mode;
  if (!ax.has_permission) permission = seamed_read(stage, "permission_mode", permission);

  if (codex_lead(stage, h)) {
    if (ax.has_permission && ax.permission_value) {
      auto posture = codex_posture::resolve_thread_posture(std::nullopt, *ax.permission_value);
      if (posture && !posture->full_access()) {
        // A promoted lead spawns, claims and journals under the state root, which only full access can write.
        seam.refuse(
            "jiv agents spawn: a codex lead needs danger-full-access: a promoted session must write the "
            "state root (~/.jiv) to spawn, claim and journal, and " +
            *ax.permission_value + " cannot. Pass -Y/--yolo or drop --permission-mode.");
        set_fields(stage, effort, substrate, permission);
        return;
      }
    } else if (!ax.has_permission) {
      auto posture = codex_posture::resolve_thread_posture(std::nullopt, permission.value);
      if (!posture || !posture->full_access()) permission = Field{"yolo", "builtin.role"};
    }
  }
  bool substrate_unknown = false, substrate_ok = false;
  if (!substrate.value.empty()) {
    const std::string& v = substrate.value;
    substrate_unknown = v != "bg" && v != "pane" && v != "thread" && v != "headless";
    substrate_ok = !h.empty() && effort_surface::substrate_compatible(v, h);
  }
  bool pane_ok = false, thread_ok = false;
  if (!h.empty() && !permission.value.empty() && !ax.has_permission) {
    auto pane = codex_posture::permission_mappable(h, permission.value, "pane");
    auto thread = codex_posture::permission_mappable(h, permission.value, "thread");
    pane_ok = pane && *pane;
    thread_ok = thread && *thread;
  }
  if (effort.value.empty() && substrate.value.empty() && permission.value.empty()) {
    set_fields(stage, effort, substrate, permission);
    return;
  }
  Json p = Json::object();
  p["effort"] = axis_record(effort);
  p["has_effort"] = stage.effort_present;
  p["effort_reason"] = effort_reason;
  p["substrate"] = axis_record(substrate);
  p["explicit_substrate"] = ax.explicit_substrate.value_or("");
  p["substrate_unknown"] = substrate_unknown;
  p["substrate_ok"] = substrate_ok;
  p["substrate_valid_list"] = "pane, thread, headless, bg";
  p["permission_mode"] = axis_record(permission);
  p["has_permission"] = ax.has_permission;
  p["pane_tokens_ok"] = pane_ok;
  p["thread_tokens_ok"] = thread_ok;
  p["prov"] = h;
  const Json answer = spawn_axes::decide(p);
  apply_axes_answer(seam, answer);
  auto is = answer.find("injected_substrate");
  stage.injected_substrate =
      (is != answer.end() && is->is_string()) ? std::optional<std::string>(is->get<std::string>()) : std::nullopt;
  set_fields(stage, effort, substrate, permission);
}

// ---------------- pane bundle ----------------

void pane_bundle_stage(Stage& stage, Seam& seam) {
  const Field group = stage.read_fields().pane_group;
  std::optional<Json> bundle;
  if (stage.overlay && stage.overlay->is_object())
    if (auto b = stage.overlay->find("bundle"); b != stage.overlay->end() && b->is_object()) bundle = *b;
  if (!bundle && group.value.empty()) return;
  const std::string label = group.rung.value_or("") + ".pane_group";
  std::string unavailable;
  Json pg_answer = nullptr;
  if (!group.value.empty() && !stage.axes.tab_flag_present) {
    Json tail = Json::array();
    for (size_t i = 1; i < stage.inputs->argv.size(); ++i) {
      if (stage.inputs->argv[i] == "--" || stage.inputs->argv[i] == "--argv") break;
      tail.push_back(stage.inputs->argv[i]);
    }
    Json request = Json::object();
    request["kind"] = "pane-group";
    request["group"] = group.value;
    request["rung"] = label;
    request["eff_substrate"] = stage.axes.explicit_substrate ? *stage.axes.explicit_substrate
                               : stage.injected_substrate    ? *stage.injected_substrate
                                                             : std::string("pane");
    request["argv_tail"] = tail;
    auto answer = spawn_overlay::resolve(std::move(request));
    if (answer)
      pg_answer = *answer;
    else
      unavailable = answer.error();
  }
  Json p = Json::object();
  p["pane_group"] = axis_record(group);
  p["tab_flag_present"] = stage.axes.tab_flag_present;
  p["pane_group_pg_rung"] = label;
  p["pane_group_unavailable"] = unavailable;
  p["pane_group_answer"] = pg_answer;
  p["bundle"] = bundle ? *bundle : Json(nullptr);
  p["positional_present"] = stage.axes.positional_present;
  const Json answer = spawn_axes::decide(p);
  apply_axes_answer(seam, answer);
  if (auto bi = answer.find("bundle_inject"); bi != answer.end() && bi->is_array())
    for (const auto& fragment : *bi)
      if (fragment.is_array()) push_strings(seam.tail, fragment);
}

// ---------------- assembly and journal ----------------

void assemble(Stage& stage, Seam& seam) {
  if (!seam.applied.empty() && stage.inputs->verbose) {
    std::string list;
    for (const auto& e : seam.applied) {
      if (!e.is_array() || e.size() < 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string()) continue;
      if (!list.empty()) list += ", ";
      list += e[0].get<std::string>() + "=" + e[1].get<std::string>() + " (" + e[2].get<std::string>() + ")";
    }
    seam.messages.push_back("jiv agents spawn: applied " + list);
  }
  std::vector<std::string> argv = seam.argv.value_or(std::vector<std::string>{});
  if (!seam.inject.empty()) {
    std::vector<std::string> out;
    out.push_back(argv.empty() ? std::string("spawn") : argv[0]);
    out.insert(out.end(), seam.inject.begin(), seam.inject.end());
    if (argv.size() > 1) out.insert(out.end(), argv.begin() + 1, argv.end());
    argv = std::move(out);
    seam.injected = true;
  }
  if (!seam.tail.empty()) {
    argv.insert(argv.end(), seam.tail.begin(), seam.tail.end());
    seam.injected = true;
  }
  seam.argv = argv;
  std::optional<std::string> model_source;
  for (const auto& e : seam.applied)
    if (e.is_array() && e.size() >= 3 && e[0] == "model" && e[2].is_string()) {
      model_source = e[2].get<std::string>();
      break;
    }
  vendor_check(stage, seam, model_source);
  if (!seam.exit) journal(stage, seam, stage.fingerprint);
}

void journal(const Stage& stage, const Seam& seam, const std::string& fingerprint) {
  std::string path;
  if (auto v = env::var("JIV_EVENTS_PATH"); v && !trimmed(*v).empty()) {
    path = *v;
  } else {
    auto root = agents_config::state_dir(".");
    if (!root) return;
    path = (*root / "events.jsonl").string();
  }
  const Fields* f = stage.fields ? &*stage.fields : nullptr;
  Json resolved = Json::object();
  auto put = [&](const char* name, const Field* field) {
    resolved[name] = Json{{"value", field ? field->value : std::string()},
                          {"rung", field && field->rung ? Json(*field->rung) : Json(nullptr)}};
  };
  put("provider", f ? &f->provider : nullptr);
  put("model", f ? &f->model : nullptr);
  put("effort", f ? &f->effort : nullptr);
  put("substrate", f ? &f->substrate : nullptr);
  put("permission_mode", f ? &f->permission_mode : nullptr);
  put("route", f ? &f->route : nullptr);
  put("account", f ? &f->account : nullptr);
  put("pane_group", f ? &f->pane_group : nullptr);
  auto entries = [](const std::vector<Json>& list) {
    Json out = Json::array();
    for (const auto& e : list) out.push_back(e.is_array() ? e : Json::array());
    return out;
  };
  Json event = Json::object();
  event["name"] = stage.axes.name ? Json(*stage.axes.name) : Json(nullptr);
  event["verb"] = stage.verb;
  event["seed"] = nullptr;
  if (stage.axes.seed) {
    // The seed is cut at 200 characters, not bytes, so a multi-byte letter is never split.
    const std::string& s = *stage.axes.seed;
    size_t i = 0, chars = 0;
    while (i < s.size() && chars < 200) {
      i += text::decode_lenient(s, i).len;
      ++chars;
    }
    event["seed"] = s.substr(0, i);
  }
  event["fingerprint"] = fingerprint;
  event["resolved"] = resolved;
  event["applied"] = entries(seam.applied);
  event["suppressed"] = entries(seam.suppressed);
  (void)route_slot::run_route_slot_journal(Json{{"op", "journal"}, {"path", path}, {"event", event}});
}

}  // namespace jiv::spawn_compose
