#pragma once
// The dispatch configuration of one verb for one project directory: the
// profile's harness and route, the substrate and command, the allowlist of
// plain verbs, the registry of outside verbs and the merge grant, read fresh
// from the layered config.toml files on every call.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace jiv::agents_config {
class ConfigValue;
}

namespace jiv::backlog::dispatch_resolve {

/// One registered outside verb.
struct VerbDescriptor {
  std::string invocation;
  std::map<std::string, std::string> invocations;  ///< harness to command text
  std::string requires_;                           ///< "skill": the invoked skill must be installed
  bool takes_node_id = false;
  std::string asserts;
  std::string session_phase;
  bool operator==(const VerbDescriptor&) const = default;
};

/// The dispatch configuration of one verb.
struct DispatchCfg {
  std::string harness, harness_note, route, substrate, command;
  std::optional<std::vector<std::string>> allowed_verbs;
  std::map<std::string, VerbDescriptor> verb_registry;
  bool merge_grant = false;
};

/// The configuration that applies to `verb` in `project` (else the current directory).
DispatchCfg dispatch_cfg_for(const std::optional<std::filesystem::path>& project, const std::string& verb);
/// One registry entry read field by field; an entry that is no table gives the defaults.
VerbDescriptor verb_descriptor(const agents_config::ConfigValue& entry);

}  // namespace jiv::backlog::dispatch_resolve
