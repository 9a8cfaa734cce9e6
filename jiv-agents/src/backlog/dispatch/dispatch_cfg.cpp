/*
 * Gathers the settings that govern how one verb is dispatched. dispatch_cfg_for picks the
 * directory to read from, reduces the verb to its profile key and fills a DispatchCfg through
 * separate lookups, using verb_descriptor for each registry entry. Values that are missing or of
 * the wrong type are not errors: they leave an empty string or the field's default.
 */
#include "backlog/dispatch/dispatch_cfg.h"

#include <system_error>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "graph/nodes/fields.h"

namespace jiv::backlog::dispatch_resolve {

namespace fs = std::filesystem;
using agents_config::ConfigValue;

namespace {

// Missing, non-string and blank values all come back empty, so callers need only test empty().
std::string setting(const fs::path& dir, const agents_config::KeyPath& key) {
  auto v = agents_config::config_lookup(dir, key);
  if (!v || !v->as_string()) return {};
  return std::string(text::trim(*v->as_string(), text::Blanks::Unicode));
}

// Leading slashes are dropped after the verb is made canonical, so a key "/review" becomes
// "review". A key made only of slashes becomes empty.
std::string profile_key(const std::string& verb) {
  std::string key = fields::canonical_verb_key(text::trim(verb, text::Blanks::Unicode));
  std::size_t slashes = key.find_first_not_of('/');
  return slashes == std::string::npos ? std::string() : key.substr(slashes);
}

}  // namespace

VerbDescriptor verb_descriptor(const ConfigValue& entry) {
  VerbDescriptor d;
  if (!entry.is_table()) return d;
  auto text_of = [&](const char* key) {
    const ConfigValue* v = entry.get(key);
    return v && v->as_string() ? *v->as_string() : std::string();
  };
  d.invocation = text_of("invocation");
  d.requires_ = text_of("requires");
  d.asserts = text_of("asserts");
  d.session_phase = text_of("session_phase");
  // Assigned only from a real boolean; otherwise the descriptor's default stays.
  if (const ConfigValue* t = entry.get("takes_node_id"); t && t->as_bool()) d.takes_node_id = *t->as_bool();
  if (const ConfigValue* inv = entry.get("invocations"); inv && inv->as_table())
    for (const auto& [harness, command] : *inv->as_table())
      if (command.as_string()) d.invocations[harness] = *command.as_string();
  return d;
}

DispatchCfg dispatch_cfg_for(const std::optional<fs::path>& project, const std::string& verb) {
  // Without a project the current directory is used, or "." if it cannot be determined.
  fs::path dir;
  if (project) {
    dir = *project;
  } else {
    std::error_code ec;
    dir = fs::current_path(ec);
    if (ec) dir = ".";
  }
  const std::string key = profile_key(verb);
  DispatchCfg cfg;
  const std::string provider = setting(dir, {"agents", "profiles", key, "provider"});
  const std::string legacy = setting(dir, {"dispatch", "harness"});
  cfg.route = setting(dir, {"agents", "profiles", key, "route"});
  // The profile's provider wins, and the older setting fills in only when it is empty. The route
  // has no such substitute.
  cfg.harness = !provider.empty() ? provider : legacy;
  // The deprecated key still applies alone; against a profile it loses, and says so.
  if (!provider.empty() && !legacy.empty() && provider != legacy)
    cfg.harness_note = "harness=deprecated dispatch.harness=" + text::python_repr(legacy) + " ignored; agents.profiles." +
                       key + ".provider=" + text::python_repr(provider) + " is the home";
  if (auto allowed = agents_config::config_lookup(dir, {"dispatch", "allowed_verbs"}); allowed && allowed->as_array()) {
    // The list is created before any item is read, so an empty array gives an empty list while a
    // missing setting leaves it unset.
    cfg.allowed_verbs.emplace();
    for (const auto& item : *allowed->as_array())
      if (item.as_string()) cfg.allowed_verbs->push_back(*item.as_string());
  }
  if (auto registry = agents_config::config_lookup(dir, {"dispatch", "verb_registry"});
      registry && registry->as_table())
    for (const auto& [name, entry] : *registry->as_table()) cfg.verb_registry[name] = verb_descriptor(entry);
  // Only the exact word "dispatch", after trimming, turns this on.
  cfg.merge_grant = setting(dir, {"auto_merge", "grant"}) == "dispatch";
  cfg.substrate = setting(dir, {"dispatch", "substrate"});
  cfg.command = setting(dir, {"dispatch", "command"});
  return cfg;
}

}  // namespace jiv::backlog::dispatch_resolve
