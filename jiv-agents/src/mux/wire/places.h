#pragma once
// Where the mux finds things. The mux follows its own state root: the configured
// `state_dir` of the pinned configuration file or of the global one, never the
// agent programs' state-directory variable, so a mux and the fleet it shows agree
// only through configuration.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::proto {

/// A configured `state_dir` as a path: an absolute path, "~" or "~/..." under a
/// non-empty HOME; none for anything else (relative paths, "~user", "$VAR", "{...}").
std::optional<std::filesystem::path> expand_state_dir(std::string_view value);

/// A configuration the mux cannot follow: the line shown, and how to mend it.
struct ConfigWarning {
  std::string message, hint;
};

/// The state root worked out now from the environment and configuration, with
/// the first warning met on the way.
struct StateRootResolution {
  std::filesystem::path root;
  std::optional<ConfigWarning> warning;
};
StateRootResolution resolve_state_root_now();

/// The state root the mux follows, resolved at first use and kept for the process.
const std::filesystem::path& resolved_state_root();

/// The configuration warning recorded in this process, if any: the first one
/// recorded wins and none is cleared. Asking resolves the state root first, so
/// the warning that resolution meets is always among those seen.
std::optional<ConfigWarning> pending_config_warning();

/// Records `warning` as the pending one unless one is recorded already.
void record_config_warning(ConfigWarning warning);

/// `.jiv` under HOME, or `.jiv` under the working directory when HOME is unset or empty.
std::filesystem::path legacy_state_root();

/// At most once per process: records the warning a yaml global settings file
/// leaves when its `state_dir` names a root other than the default one.
void warn_once_legacy_yaml_state_dir();

/// At most once per process: records that the configured `state_dir` (the text
/// as read) is not a value the mux can follow.
void warn_once_unexpandable_state_dir(std::string_view configured);

/// True when neither JIV_CONFIG nor JIV_AGENTS_HOME is set to a non-empty value.
bool legacy_fallback_allowed();

/// Where the mux state file `name` is read and written.
std::filesystem::path mux_sidecar_path(std::string_view name);

/// Moves the legacy mux state files of the resolved state root into place.
std::size_t migrate_mux_sidecars();

}  // namespace jiv::proto
