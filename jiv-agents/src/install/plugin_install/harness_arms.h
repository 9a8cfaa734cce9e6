#pragma once
// The opencode and pi arms of `plugin-install`, and the loop install probe the
// harness matrix's capability checks ask whether a harness's loop extension is
// installed and current.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/opencode_config/opencode_config.h"

namespace jiv::plugin_install {

/// The opencode arm: install (default), --dry-run, --status, --installed or --uninstall; the exit code.
int run_opencode_arm(bool json, bool uninstall, bool status, bool installed, bool yes, bool dry_run);

/// Whether to disable the findings of global files: never with json, at once with yes,
/// else by asking on a terminal. The disable's outcome (empty when nothing ran).
opencode_config::DisableOutcome decide_plugin_array(const std::vector<opencode_config::Finding>& findings, bool json,
                                                    bool yes);

/// The pi arm: --status, or the copy of `extension_src` into pi's agent directory; the exit code.
int run_pi_arm(bool status, bool json, const std::optional<std::string>& extension_src);

void print_pi_receipt(bool installed, const std::filesystem::path& dest, const std::string& source_label,
                      const std::string& skills, bool json);

/// The loop install probe's answer.
struct LoopInstall {
  enum class Kind { NotApplicable, Current, Problem };
  Kind kind = Kind::NotApplicable;
  std::string problem;  ///< what is wrong, and the fix where there is one
};

/// For "pi", "grok", "zcode" and "opencode" (exact names): whether the loop's extension is
/// installed and current. `extension_src` is read for pi only.
LoopInstall loop_install_probe(const std::string& harness, const std::optional<std::filesystem::path>& extension_src);

}  // namespace jiv::plugin_install
