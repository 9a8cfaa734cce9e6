#include "harness/capabilities/json_form.h"

#include "harness/capabilities/harness_capabilities.h"

namespace jiv::harness_capabilities {
namespace {

using json_text::Json;

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Json string_map(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <class T, class F>
Json record_map(const std::map<std::string, T>& m, F&& each) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = each(v);
  return o;
}

Json form_json(const ResumeForm& f) {
  Json o = Json::object();
  o["kind"] = f.kind;
  o["tokens"] = strings(f.tokens);
  o["pre_exec"] = strings(f.pre_exec);
  return o;
}

Json verb_meta_json(const VerbMeta& m) {
  Json o = Json::object();
  o["use_when"] = m.use_when;
  o["risk"] = std::string(risk_word(m.risk));
  if (m.built_in) o["built_in"] = *m.built_in;
  return o;
}

Json keeper_json(const KeeperArm& k) {
  Json o = Json::object();
  o["once_refusal"] = k.once_refusal;
  o["carries"] = strings(k.carries);
  o["ready_marker"] = k.ready_marker;
  o["resume_refusal"] = k.resume_refusal;
  o["headless_refusal"] = k.headless_refusal;
  o["once_and_headless_together"] = k.once_and_headless_together;
  o["bypass_flag"] = k.bypass_flag;
  o["bypass_always"] = k.bypass_always;
  o["takes_model"] = k.takes_model;
  o["takes_effort"] = k.takes_effort;
  o["takes_add_dir"] = k.takes_add_dir;
  o["clear_modal"] = strings(k.clear_modal);
  o["passthrough"] = strings(k.passthrough);
  return o;
}

Json hook_json(const HookJob& j) {
  Json o = Json::object();
  o["state"] = j.state;
  o["via"] = strings(j.via);
  o["reason"] = j.reason;
  if (j.wiring) {
    Json w = Json::object();
    w["events"] = string_map(j.wiring->events);
    w["blocked"] = j.wiring->blocked;
    o["wiring"] = w;
  }
  return o;
}

Json claim_json(const FeatureClaim& c) {
  Json o = Json::object();
  o["state"] = c.state;
  o["verbs"] = strings(c.verbs);
  if (c.measured_by) {
    Json m = Json::object();
    m["reader"] = c.measured_by->reader;
    m["date"] = c.measured_by->date;
    m["version"] = c.measured_by->version;
    o["measured_by"] = m;
  } else {
    o["measured_by"] = nullptr;
  }
  return o;
}

}  // namespace

Json to_json(const HarnessCapabilities& r) {
  Json o = Json::object();
  o["permission_bypass"] = strings(r.permission_bypass);
  o["mail_header_at"] = r.mail_header_at;
  if (!r.beat.empty()) o["beat"] = r.beat;
  if (r.efforts) o["efforts"] = strings(*r.efforts);
  if (r.permission_modes) o["permission_modes"] = strings(*r.permission_modes);
  if (r.models) o["models"] = strings(*r.models);
  if (r.launch_flags) o["launch_flags"] = strings(*r.launch_flags);
  o["resume"] = r.resume;
  o["autonomous_pane"] = r.autonomous_pane;
  o["route_on_pane"] = r.route_on_pane;
  o["loop_participation"] = r.loop_participation;
  o["loop_extension"] = r.loop_extension;
  o["command_surface"] = r.command_surface;
  o["slash_prefix"] = r.slash_prefix;
  o["native_verbs"] = strings(r.native_verbs);
  o["native_verb_meta"] = record_map(r.native_verb_meta, verb_meta_json);
  o["review_verbs"] = strings(r.review_verbs);
  o["ready_marker"] = r.ready_marker;
  o["ready_rule_ids"] = strings(r.ready_rule_ids);
  Json rules = Json::array();
  for (const auto& m : r.manifest_rules) {
    Json ref = Json::object();
    ref["id"] = m.id;
    ref["state"] = m.state;
    rules.push_back(ref);
  }
  o["manifest_rules"] = rules;
  o["send_keys_enter_delay_ms"] = r.send_keys_enter_delay_ms;
  o["submit_keys"] = strings(r.submit_keys);
  o["stop_strategy"] = r.stop_strategy;
  o["remove_strategy"] = r.remove_strategy;
  Json binding = Json::object();
  binding["strategy"] = r.session_binding.strategy;
  binding["required"] = r.session_binding.required;
  binding["timeout_ms"] = r.session_binding.timeout_ms;
  o["session_binding"] = binding;
  o["state_root_grant"] = string_map(r.state_root_grant);
  o["permission_response"] = record_map(r.permission_response, [](const PermissionResponse& p) {
    Json x = Json::object();
    x["supported"] = p.supported;
    x["rule_ids"] = strings(p.rule_ids);
    x["keys"] = strings(p.keys);
    return x;
  });
  Json resume = Json::object();
  resume["forms"] = record_map(r.resume_strategy.forms, form_json);
  o["resume_strategy"] = resume;
  const auto& ms = r.model_switch_strategy;
  Json sw = Json::object();
  sw["kind"] = ms.kind;
  sw["tokens"] = strings(ms.tokens);
  sw["effort_labels"] = string_map(ms.effort_labels);
  sw["status_command"] = ms.status_command;
  sw["status_pattern"] = ms.status_pattern;
  o["model_switch_strategy"] = sw;
  o["keeper"] = r.keeper ? keeper_json(*r.keeper) : Json(nullptr);
  if (r.thread) {
    Json t = Json::object();
    t["carries"] = strings(r.thread->carries);
    t["passthrough"] = strings(r.thread->passthrough);
    o["thread"] = t;
  } else {
    o["thread"] = nullptr;
  }
  o["features"] = record_map(r.features, claim_json);
  o["provider_actions"] = record_map(r.provider_actions, [](const ProviderAction& a) {
    Json x = Json::object();
    x["transport"] = a.transport;
    x["method"] = a.method;
    x["proof"] = a.proof;
    return x;
  });
  o["hooks"] = record_map(r.hooks, hook_json);
  if (r.conversion) {
    Json c = Json::object();
    c["strategy"] = r.conversion->strategy;
    c["preserves_id"] = r.conversion->preserves_id;
    c["refusal"] = r.conversion->refusal;
    o["conversion"] = c;
  } else {
    o["conversion"] = nullptr;
  }
  return o;
}

}  // namespace jiv::harness_capabilities
