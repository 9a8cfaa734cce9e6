#pragma once
// The arms of `plugin-install` whose work lies beside the verb's frame: the
// harness install and what follows it, the stage and roots checks, the
// environment-only retraction, the agy hooks file and grok's status.

#include <string_view>

#include "install/plugin_install/verb.h"

namespace jiv::plugin_install {

/// "stale" is 3, "unknown" 4, any other status 0.
int check_exit_code(std::string_view status);

int harness_install_arm(const PluginInstallArgs& a);
int check_arm(const PluginInstallArgs& a);
int env_only_arm(const PluginInstallArgs& a);
int agy_hooks_arm(const PluginInstallArgs& a);
int grok_status_arm(const PluginInstallArgs& a);

}  // namespace jiv::plugin_install
