#include <cstdio>
#include <cstdlib>

#include "base/text/text.h"
#include "harness/provider/provider.h"
#include "spawn/compose/spawn_compose.h"

namespace jiv::spawn_compose {

namespace {

std::optional<std::string> opt_text(const Json& scan, const char* key) {
  if (!scan.is_object()) return std::nullopt;
  auto it = scan.find(key);
  if (it == scan.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const Json& scan, const char* key) {
  if (!scan.is_object()) return false;
  auto it = scan.find(key);
  return it != scan.end() && it->is_boolean() && it->get<bool>();
}

/// A configured value: a TOML string, trimmed; empty for anything else.
std::string config_text(const ConfigTable* table, const std::string& key) {
  if (!table) return {};
  auto it = table->find(key);
  if (it == table->end()) return {};
  const std::string* s = it->second.as_string();
  return s ? std::string(text::trim(*s, text::Blanks::Unicode)) : std::string();
}

}  // namespace

Axes Axes::from_scan(const Json& scan) {
  Axes a;
  a.explicit_harness = opt_text(scan, "explicit_harness");
  a.explicit_vendor = opt_text(scan, "explicit_vendor");
  a.route_value = opt_text(scan, "route_value");
  a.model_value = opt_text(scan, "model_value");
  a.role = opt_text(scan, "role");
  a.explicit_substrate = opt_text(scan, "explicit_substrate");
  a.permission_value = opt_text(scan, "permission_value");
  a.flag_node = opt_text(scan, "flag_node");
  a.seed = opt_text(scan, "seed");
  a.name = opt_text(scan, "name");
  a.has_harness = flag(scan, "has_harness");
  a.has_model = flag(scan, "has_model");
  a.has_effort = flag(scan, "has_effort");
  a.explicit_vendor_present =
      scan.is_object() && scan.contains("explicit_vendor") && scan["explicit_vendor"].is_string();
  a.explicit_route = flag(scan, "explicit_route");
  a.has_permission = flag(scan, "has_permission");
  a.account_flag_present = flag(scan, "account_flag_present");
  a.tab_flag_present = flag(scan, "tab_flag_present");
  a.positional_present = flag(scan, "positional_present");
  return a;
}

Fields& Stage::read_fields() {
  if (!fields) {
    // The driver reads the fields right after the lane walk; every later stage relies on that order.
    std::fprintf(stderr, "fields were read before this stage\n");
    std::abort();
  }
  return *fields;
}

void Seam::refuse(std::string message) {
  messages.push_back(std::move(message));
  exit = 2;
}

Json Answer::to_value() const {
  Json out = Json::object();
  out["argv"] = argv;
  out["stderr"] = stderr_lines;
  out["exit"] = exit;
  out["stdout"] = stdout_payload ? *stdout_payload : Json(nullptr);
  out["events"] = Json(events);
  out["injected"] = injected;
  out["role_gate_needed"] = role_gate_needed;
  return out;
}

Field field_read(const std::optional<Json>& lane_fields, std::optional<uint64_t> lane_index, const ConfigTable* profile,
                 const std::string& verb, const ConfigTable& defaults, const std::string& name) {
  if (lane_fields && lane_index) {
    std::string v;
    if (lane_fields->is_object())
      if (auto it = lane_fields->find(name); it != lane_fields->end() && it->is_string())
        v = std::string(text::trim(it->get<std::string>(), text::Blanks::Unicode));
    if (!v.empty()) return {v, "agents.profiles." + verb + ".lanes[" + std::to_string(*lane_index) + "]"};
    // A chosen lane alone decides the route and the model.
    if (name == "route" || name == "model") return {};
  }
  if (auto v = config_text(profile, name); !v.empty()) return {v, "agents.profiles." + verb};
  if (auto v = config_text(&defaults, name); !v.empty()) return {v, "agents.defaults"};
  return {};
}

std::optional<std::string> scalar_rung(const ConfigTable* profile, const std::string& verb, const ConfigTable* defaults,
                                       const std::string& name) {
  if (!config_text(profile, name).empty()) return "agents.profiles." + verb;
  if (!config_text(defaults, name).empty()) return std::string("agents.defaults");
  return std::nullopt;
}

std::optional<std::string> verb_token(const std::optional<std::string>& seed) {
  if (!seed) return std::nullopt;
  const std::string& s = *seed;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i)
      if (auto tok = provider::parse_verb_token(std::string_view(s).substr(i, j - i))) return std::string(tok->verb);
    i = j;
  }
  return std::nullopt;
}

}  // namespace jiv::spawn_compose
