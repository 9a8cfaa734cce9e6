#pragma once
// Installing the plugin into one harness: a fresh live stage from the checkout
// of the current directory, handed to the harness its own way (Claude Code and
// agy through their command lines, grok through a link in its plugin directory,
// zcode through its configuration file). No plugin file is copied into a
// harness's own directories; every harness is pointed at the one live stage.

#include <filesystem>
#include <string>

#include "base/result/result.h"

namespace jiv::plugin_install {

/// Rebuilds the stage, then runs the arm of `harness`; the receipt line or the
/// failure. The pointer is written only when the arm succeeds.
Result<std::string, std::string> install_harness(const std::string& harness, bool force);

/// Registers `live` as the jivane marketplace and installs (or updates, or with
/// `force` reinstalls) jiv@jivane through `claude`.
Result<std::string, std::string> install_claude(const std::filesystem::path& live, bool force);

/// agy imports the stage; the receipt reports the hooks file as it stands.
Result<std::string, std::string> install_agy(const std::filesystem::path& live);

/// Links grok's `plugins/jiv` to the stage and proves grok reaches it.
Result<std::string, std::string> install_grok(const std::filesystem::path& live);

/// Lists the stage once in zcode's `plugins.dirs`, with plugins enabled.
Result<std::string, std::string> install_zcode(const std::filesystem::path& live);

}  // namespace jiv::plugin_install
