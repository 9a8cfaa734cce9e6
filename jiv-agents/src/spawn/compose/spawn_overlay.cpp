#include "spawn/compose/spawn_overlay.h"

#include <unistd.h>

#include <filesystem>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "board/rivals/rivals.h"
#include "cli/door/door.h"
#include "client/rpc/cli_args.h"
#include "drivers/codex/codex_route.h"
#include "harness/effort_surface/effort_surface.h"
#include "spawn/compose/compose_door.h"
#include "spawn/compose/internal/read.h"
#include "spawn/compose/team_spawn.h"
#include "teams/names/team_identity.h"
#include "teams/names/team_rescope.h"
#include "teams/settle/team_settle.h"
#include "teams/widen/team_widen.h"

namespace jiv::spawn_overlay {

namespace {

// Built on first use rather than before main: a fast verb never composes a spawn.
const Json& overlay_empty() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

std::optional<std::string> str_member(const Json& p, const char* key) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(key);
  if (it == p.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

using spawn_compose::internal::known_harness;
using spawn_compose::internal::trimmed;

/// The member as a trimmed string; nothing when absent, not a string or blank.
std::optional<std::string> trimmed_member(const Json& p, const char* key) {
  auto s = str_member(p, key);
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

const Json* member(const Json& p, const char* key) {
  if (!p.is_object()) return nullptr;
  auto it = p.find(key);
  return it == p.end() ? nullptr : &*it;
}

const Json* object_member(const Json& p, const char* key) {
  const Json* m = member(p, key);
  return (m && m->is_object()) ? m : nullptr;
}

std::vector<std::string> strings_of(const Json* array) {
  std::vector<std::string> out;
  if (!array || !array->is_array()) return out;
  for (const auto& e : *array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string type_name(const Json* v) {
  if (!v || v->is_null()) return "NoneType";
  if (v->is_boolean()) return "bool";
  if (v->is_number()) return "int";
  if (v->is_string()) return "str";
  if (v->is_array()) return "list";
  return "dict";
}

constexpr const char* kKnownList = "claude, codex, gemini, agy, opencode, pi, cursor-agent, grok, zcode, jivane";

// ---------------- overlay ----------------

constexpr const char* kAxisNames[] = {"effort", "substrate", "permission_mode"};

const Json* harness_entry(const Json* layer, const std::string& harness) {
  if (!layer) return nullptr;
  const Json* table = object_member(*layer, "harness");
  if (!table) return nullptr;
  auto it = table->find(harness);
  return it == table->end() ? nullptr : &*it;
}

Json effective_axes(const Json& defaults, const Json* profile, const std::string& verb,
                    const std::optional<std::string>& harness) {
  Json out = Json::object();
  for (const char* name : kAxisNames) {
    auto take = [&](const Json* table, std::string rung) -> bool {
      if (!table) return false;
      auto v = trimmed_member(*table, name);
      if (!v) return false;
      out[name] = Json{{"value", *v}, {"rung", std::move(rung)}};
      return true;
    };
    if (harness && profile &&
        take(harness_entry(profile, *harness), "agents.profiles." + verb + ".harness." + *harness))
      continue;
    if (profile && take(profile, "agents.profiles." + verb)) continue;
    if (harness && take(harness_entry(&defaults, *harness), "agents.defaults.harness." + *harness)) continue;
    take(&defaults, "agents.defaults");
  }
  return out;
}

std::optional<std::string> validate_layer(const Json* layer, const std::string& label) {
  if (!layer) return std::nullopt;
  const Json* table = object_member(*layer, "harness");
  if (!table) return std::nullopt;
  static constexpr std::string_view kLaneFields[] = {"model", "route", "account", "provider"};
  for (auto it = table->begin(); it != table->end(); ++it) {
    if (!known_harness(it.key()))
      return "jiv agents spawn: config." + label + ".harness." + it.key() +
             " is not a known harness; valid: " + kKnownList;
    if (!it->is_object()) continue;
    for (auto f = it->begin(); f != it->end(); ++f)
      for (auto lane_field : kLaneFields)
        if (f.key() == lane_field)
          return "jiv agents spawn: config." + label + ".harness." + it.key() + "." + f.key() +
                 " is a lane field; declare it on the lane";
  }
  return std::nullopt;
}

Json args_bundle(const Json& payload, const Json& defaults, const Json* profile, const std::string& verb,
                 const std::string& harness) {
  std::optional<std::vector<std::string>> tokens;
  std::string rung;
  const Json* lane = object_member(payload, "lane");
  const Json* index = member(payload, "lane_index");
  const bool has_index =
      index && (index->is_number_unsigned() || (index->is_number_integer() && index->get<int64_t>() >= 0));
  auto nonempty_args = [](const Json* holder) -> const Json* {
    if (!holder || !holder->is_object()) return nullptr;
    auto it = holder->find("args");
    return (it != holder->end() && it->is_array() && !it->empty()) ? &*it : nullptr;
  };
  if (const Json* a = nonempty_args(lane); a && has_index) {
    tokens = overlay_args(*a);
    rung = "agents.profiles." + verb + ".lanes[" + std::to_string(index->get<uint64_t>()) + "].args";
  } else if (const Json* pa = profile ? nonempty_args(harness_entry(profile, harness)) : nullptr) {
    tokens = overlay_args(*pa);
    rung = "agents.profiles." + verb + ".harness." + harness + ".args";
  } else if (const Json* da = nonempty_args(harness_entry(&defaults, harness))) {
    tokens = overlay_args(*da);
    rung = "agents.defaults.harness." + harness + ".args";
  }
  if (!tokens) return nullptr;
  std::optional<std::string> boundary;
  if (const Json* tail = member(payload, "argv_tail"); tail && tail->is_array())
    for (const auto& e : *tail)
      if (e.is_string() && (e == "--" || e == "--argv")) {
        boundary = e.get<std::string>();
        break;
      }
  if (!boundary) return Json{{"tokens", *tokens}, {"rung", rung}};
  return Json{{"displaced", Json{{"tokens", *tokens}, {"rung", rung}, {"boundary", *boundary}}}};
}

// ---------------- vendor ----------------

std::string lower(std::string_view s) { return text::unicode_lower(s); }

std::optional<std::string> lowered_trim(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string v = lower(trimmed(*s));
  if (v.empty()) return std::nullopt;
  return v;
}

std::string fix_hint(const std::string& vendor) {
  if (vendor == "anthropic") return "-H claude";
  if (vendor == "openai") return "-H codex";
  if (vendor == "google") return "-H agy";
  return "-P " + vendor;
}

std::vector<std::string> argv_tail_strings(const Json& payload) { return strings_of(member(payload, "argv_tail")); }

Json link_meta(const Json& payload) {
  Json ids = Json::array(), flags = Json::array();
  if (const Json* links = member(payload, "links"); links && links->is_array())
    for (const auto& link : *links) {
      auto [id, f] = mint_link(link);
      ids.push_back(id);
      flags.push_back(f);
    }
  return Json{{"ids", ids}, {"flags", flags}};
}

Result<Json, std::string> lane_vendor(const Json& payload) {
  auto words = argv_tail_strings(payload);
  auto axes = cli_args::SpawnAxes::scan(words);
  if (!axes) return Err(axes.error().text);
  auto v = resolve_lane_vendor(*axes, str_member(payload, "harness"), str_member(payload, "env_harness"),
                               str_member(payload, "argv_head"));
  return Json{{"vendor", v ? Json(*v) : Json(nullptr)}};
}

}  // namespace

// ---------------- dispatcher and door ----------------

Result<Json, std::string> resolve(Json payload) {
  auto kind = str_member(payload, "kind");
  if (kind) {
    const std::string& k = *kind;
    if (k == "compat") return effort_surface::compat(payload);
    if (k == "overlay") return resolve_overlay(payload);
    if (k == "compose") return spawn_compose::compose_kind(payload);
    if (k == "fallback") return resolve_fallback(payload);
    if (k == "link-meta") return link_meta(payload);
    if (k == "pane-group") return resolve_pane_group(payload);
    if (k == "spawn-team") return team_spawn::resolve(payload);
    if (k == "lane-vendor") return lane_vendor(payload);
    if (k == "codex-route") return resolve_codex_route_kind(payload);
    if (k == "model-vendor") return resolve_model_vendor(payload);
    if (k == "role-identity") return team_identity::resolve(payload);
    if (k == "role-settle") return team_settle::resolve(payload);
    if (k == "role-widen") return team_widen::resolve(payload);
    if (k == "team-rescope") return team_rescope::resolve(payload);
    if (k == "team-rivals") return org_rivals::resolve(payload);
  }
  const std::string shown = kind ? "Some(" + text::debug_quoted(*kind) + ")" : std::string("None");
  return Err("spawn-overlay: unknown kind " + shown +
             "; expected "
             "overlay|compat|compose|model-vendor|lane-vendor|link-meta|pane-group|fallback|codex-route|team-"
             "settle|team-identity|team-widen|role-settle|role-identity|role-widen|team-rivals|team-rescope|"
             "spawn-team");
}

int run_spawn_overlay(std::span<const std::string> args) {
  auto payload = door::read_json_payload("spawn-overlay", args);
  if (!payload) return 2;
  auto answer = resolve(std::move(*payload));
  if (!answer) {
    std::fprintf(stderr, "spawn-overlay: %s\n", answer.error().c_str());
    return 2;
  }
  door::print_answer(*answer);
  return 0;
}

// ---------------- overlay ----------------

std::vector<std::string> overlay_args(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array) out.push_back(e.is_string() ? e.get<std::string>() : json_text::compact_dumps(e, false));
  return out;
}

Json resolve_overlay(const Json& payload) {
  const std::string verb = str_member(payload, "verb").value_or("");
  const Json* defaults_member = member(payload, "defaults");
  const Json& defaults = defaults_member ? *defaults_member : overlay_empty();
  const Json* profile = object_member(payload, "profile");
  const auto harness = trimmed_member(payload, "harness");
  if (auto r = validate_layer(&defaults, "agents.defaults")) return Json{{"refusal", *r}};
  if (auto r = validate_layer(profile, "agents.profiles." + verb)) return Json{{"refusal", *r}};
  const auto harnesses = strings_of(member(payload, "harnesses"));
  if (!harnesses.empty()) {
    Json by = Json::object();
    for (const auto& h : harnesses) by[h] = effective_axes(defaults, profile, verb, h);
    return Json{{"refusal", nullptr}, {"effective_by_harness", by}, {"bundle", nullptr}};
  }
  Json answer = Json{{"refusal", nullptr}, {"effective", effective_axes(defaults, profile, verb, harness)}};
  answer["bundle"] = harness ? args_bundle(payload, defaults, profile, verb, *harness) : Json(nullptr);
  return answer;
}

// ---------------- fallback ----------------

Json resolve_fallback(const Json& payload) {
  const Json* table = member(payload, "table");
  auto fail = [](std::string text) { return Json{{"error", std::move(text)}}; };
  if (!table || !table->is_object())
    return fail("config.agents.fallback must be a table keyed by size (S|M|L|default); got " + type_name(table));
  Json links = Json::object();
  for (auto it = table->begin(); it != table->end(); ++it) {
    const std::string& size = it.key();
    if (size != "S" && size != "M" && size != "L" && size != "default")
      return fail("config.agents.fallback." + size + ": unknown size key; expected one of S|L|M|default");
    if (!it->is_array())
      return fail("config.agents.fallback." + size + " must be a list of links; got " + type_name(&*it));
    Json chain = Json::array();
    size_t index = 0;
    for (const auto& element : *it) {
      const std::string at = "config.agents.fallback." + size + "[" + std::to_string(index) + "]";
      if (!element.is_object()) return fail(at + " must be a table of axis fields; got " + type_name(&element));
      auto harness = trimmed_member(element, "harness");
      if (!harness) harness = trimmed_member(element, "provider");
      if (harness && *harness != "claude" && *harness != "codex" && *harness != "agy" && *harness != "opencode")
        return fail(at + ".harness=" + text::debug_quoted(*harness) +
                    " is not a known harness (claude|codex|agy|opencode)");
      Json link = Json::object();
      for (auto m = element.begin(); m != element.end(); ++m)
        if (m.key() != "harness") link[m.key()] = *m;
      if (harness) link["provider"] = *harness;
      chain.push_back(std::move(link));
      ++index;
    }
    links[size] = std::move(chain);
  }
  return Json{{"error", nullptr}, {"links", links}};
}

std::pair<std::string, std::vector<std::string>> mint_link(const Json& link) {
  const Json& l = link.is_object() ? link : overlay_empty();
  const auto provider = trimmed_member(l, "provider");
  const auto model = trimmed_member(l, "model");
  const auto route = trimmed_member(l, "route");
  const auto account = trimmed_member(l, "account");
  std::string id = provider.value_or("?") + "/" + (model ? *model : route ? *route : std::string("default"));
  if (account) id += "@" + *account;
  std::vector<std::string> flags;
  if (provider) {
    flags.push_back("-H");
    flags.push_back(*provider);
  }
  const std::pair<const char*, const char*> pairs[] = {{"-m", "model"},
                                                       {"--effort", "effort"},
                                                       {"--permission-mode", "permission_mode"},
                                                       {"--route", "route"},
                                                       {"--account", "account"}};
  for (auto [flag_word, key] : pairs)
    if (auto v = trimmed_member(l, key)) {
      flags.push_back(flag_word);
      flags.push_back(*v);
    }
  flags.push_back("--substrate");
  // Only claude runs its fallback links in the background by default; every other harness needs a pane.
  flags.push_back(trimmed_member(l, "substrate").value_or(provider && *provider == "claude" ? "bg" : "pane"));
  return {id, flags};
}

// ---------------- pane group ----------------

Json resolve_pane_group(const Json& payload) {
  const std::string group = str_member(payload, "group").value_or("");
  const std::string rung = str_member(payload, "rung").value_or("");
  const std::string substrate = str_member(payload, "eff_substrate").value_or("pane");
  static constexpr std::string_view kFlags[] = {"--split", "-x", "--at", "--once", "-o"};
  std::optional<std::string_view> found;
  for (const auto& e : strings_of(member(payload, "argv_tail"))) {
    for (auto f : kFlags) {
      const bool short_flag = f.size() == 2;
      if (e == f || (e.size() > f.size() && e.compare(0, f.size(), f) == 0 && (e[f.size()] == '=' || short_flag))) {
        found = f;
        break;
      }
    }
    if (found) break;
  }
  if (substrate != "pane")
    return Json{{"skipped", "jiv agents spawn: pane group skipped (resolved substrate " +
                                text::debug_quoted(substrate) + " has no pane geometry); " + rung + " = " +
                                text::debug_quoted(group) + " ignored"}};
  if (found)
    return Json{{"skipped", "jiv agents spawn: pane group skipped (" + std::string(*found) +
                                " places this pane in a tab it does not own, which a group cannot move); " + rung +
                                " = " + text::debug_quoted(group) + " ignored"}};
  return Json{{"inject", Json::array({"--tab", group})}};
}

// ---------------- vendor ----------------

std::optional<std::string> implied_vendor(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string m = lower(*model);
  const auto slash = m.rfind('/');
  const std::string s = slash == std::string::npos ? m : m.substr(slash + 1);
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"glm-", "zai"}, {"gpt-", "openai"}, {"deepseek", "deepseek"}, {"gemini-", "google"}, {"claude-", "anthropic"}};
  for (const std::string* cand : {&m, &s}) {
    for (auto [prefix, vendor] : kPrefixes)
      if (cand->compare(0, prefix.size(), prefix) == 0) return std::string(vendor);
    std::string head = cand->substr(0, cand->find('['));
    head = head.substr(0, head.find('-'));
    if (head == "opus" || head == "sonnet" || head == "haiku") return std::string("anthropic");
  }
  return std::nullopt;
}

std::optional<std::string> resolve_lane_vendor_by_lane(const cli_args::SpawnAxes& axes,
                                                       const std::optional<std::string>& harness,
                                                       const std::optional<std::string>& env_harness,
                                                       const std::optional<std::string>& argv_head) {
  if (axes.route) {
    std::string r = *axes.route;
    for (auto& c : r)
      if (c == ',') c = '/';
    return lowered_trim(r.substr(0, r.find('/')));
  }
  if (axes.provider) return lowered_trim(axes.provider);
  std::optional<std::string> name = lowered_trim(harness);
  if (!name) name = lowered_trim(axes.harness);
  if (!name && argv_head &&
      (*argv_head == "agy" || *argv_head == "codex" || *argv_head == "claude" || *argv_head == "gemini"))
    name = *argv_head;
  if (!name) name = lowered_trim(env_harness);
  if (!name) return std::nullopt;
  if (*name == "claude") return std::string("anthropic");
  if (*name == "codex") return std::string("openai");
  if (*name == "gemini" || *name == "agy") return std::string("google");
  if (*name == "opencode") return implied_vendor(axes.model);
  return std::nullopt;
}

std::optional<std::string> resolve_lane_vendor(const cli_args::SpawnAxes& axes,
                                               const std::optional<std::string>& harness,
                                               const std::optional<std::string>& env_harness,
                                               const std::optional<std::string>& argv_head) {
  if (!axes.route && !axes.provider)
    if (auto v = implied_vendor(axes.model)) return v;
  return resolve_lane_vendor_by_lane(axes, harness, env_harness, argv_head);
}

Result<Json, std::string> resolve_model_vendor(const Json& payload) {
  const auto tail = argv_tail_strings(payload);
  auto scanned = cli_args::SpawnAxes::scan(tail);
  if (!scanned) return Err(scanned.error().text);
  const auto& axes = *scanned;
  const Json ok = Json{{"verdict", "ok"}, {"message", nullptr}, {"event", nullptr}};
  const auto v = implied_vendor(axes.model);
  if (!v) return ok;
  if (axes.route) return ok;
  const auto l = resolve_lane_vendor_by_lane(axes, str_member(payload, "harness"), str_member(payload, "env_harness"),
                                             str_member(payload, "argv_head"));
  if (!l || *l == *v) return ok;
  const auto model_source = str_member(payload, "model_source");
  const Json* typed = member(payload, "harness_typed");
  const bool harness_typed = !(typed && typed->is_boolean()) || typed->get<bool>();
  bool node_flag = false;
  for (const auto& w : tail)
    if (w == "--node" || w.rfind("--node=", 0) == 0) node_flag = true;
  // Without an account the mismatch cannot be a deliberate cross-vendor login, so an
  // unnamed harness or a configured model is refused rather than silently misrouted.
  const bool refuse = !axes.account && (node_flag || !harness_typed || model_source.has_value());
  const std::string& model = *axes.model;
  Json event = Json{{"model", model},
                    {"implied_vendor", *v},
                    {"resolved_vendor", *l},
                    {"model_source", model_source.value_or("explicit")},
                    {"outcome", refuse ? "refused" : "warned"}};
  const std::string fix = fix_hint(*v);
  std::string message;
  if (!refuse) {
    message = "jiv agents spawn: --model " + model + " implies vendor " + *v + ", but the resolved lane is " + *l +
              "; the model rides that lane's CLI as-is. Pass " + fix + " to run it on the harness that serves " + *v +
              ".";
    return Json{{"verdict", "warn"}, {"event", event}, {"message", message}};
  }
  if (model_source)
    message = "jiv agents spawn: refusing to spawn. " + *model_source + " supplies --model " + model +
              ", which implies vendor " + *v + ", but this spawn resolves the " + *l + " lane. Set a model for the " +
              *l + " lane at " + *model_source + ", or pass " + fix + ".";
  else
    message = "jiv agents spawn: refusing to spawn. --model " + model + " implies vendor " + *v +
              ", but nothing typed the harness and this spawn resolves the " + *l +
              " lane. No routing.models row declares that model, so nothing names its harness. Pass " + fix +
              ", or declare a routing.models row for the model.";
  return Json{{"verdict", "refuse"}, {"event", event}, {"message", message}};
}

// ---------------- codex route ----------------

Json resolve_codex_route_kind(const Json& payload) {
  auto provider = str_member(payload, "provider");
  auto model = str_member(payload, "model");
  auto cwd = str_member(payload, "cwd");
  if (!provider || provider->empty() || !model || model->empty() || !cwd || cwd->empty())
    return Json{{"refusal", "spawn-overlay codex-route: payload needs provider, model and cwd"}, {"unrouted", nullptr}};
  auto route = codex_route::resolve_codex_route(std::filesystem::path(*cwd), *provider, *model);
  if (!route) {
    if (route.error().kind == codex_route::CodexRouteError::Kind::Unrouted)
      return Json{{"refusal", nullptr}, {"unrouted", route.error().text}};
    return Json{{"refusal", route.error().text}, {"unrouted", nullptr}};
  }
  Json env = Json::array();
  for (const auto& [k, v] : route->env) env.push_back(Json::array({k, v}));
  return Json{{"refusal", nullptr},
              {"unrouted", nullptr},
              {"provider", route->provider_id},
              {"model", route->model},
              {"config_args", route->config_args},
              {"env", env}};
}

}  // namespace jiv::spawn_overlay
