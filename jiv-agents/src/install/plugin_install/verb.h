#pragma once
// `jiv-agents plugin-install`: its own arguments, the routing to one arm, the
// usage and the refusals, and the two arms that only rebuild the stage.

#include <optional>
#include <string>
#include <vector>

namespace jiv::plugin_install {

struct PluginInstallArgs {
  std::optional<std::string> target;            ///< the harness name, or the first mode word
  std::optional<std::string> extra_mode_word;   ///< a mode word after target was set (the last wins)
  bool json = false;
  bool force = false;
  bool yes = false;
  bool dry_run = false;
  bool uninstall = false;
  bool status = false;
  bool installed = false;
  bool hooks = false;
  bool hooks_status = false;
  std::optional<std::string> stage;
  std::optional<std::string> source;
  std::optional<std::string> adapter;
  std::optional<std::string> team;  ///< --team or --promote
  std::optional<std::string> guard;
  std::optional<std::string> hooks_file;
  std::optional<std::string> extension_src;
};

/// Reads the words left to right, each once; unknown flags and surplus words are ignored.
PluginInstallArgs parse_plugin_install_args(const std::vector<std::string>& args);

/// The verb: the words after `plugin-install`; the exit status.
int run_plugin_install(const std::vector<std::string>& args);

}  // namespace jiv::plugin_install
