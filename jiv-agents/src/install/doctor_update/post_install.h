#pragma once
// After the front-end package was reinstalled: the steps that bring the rest of
// the machine onto the new build (the scheduled agents, the harness plugin tree,
// the Codex plugin on the dev channel), the mux front door compiled from the
// checkout, and the chained daemon restart whose first failure the final
// verdict reports. Every step is best effort: it warns, notes a failed step and
// the update goes on.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/doctor_update/io.h"

namespace jiv::doctor_update {

/// The post-install steps for the checkout's front-end package at `source`,
/// appending a label to `failed_steps` for each step that failed. `pause` is the
/// wait between two looks for `jiv-py`.
void post_install_steps(const std::filesystem::path& source, std::vector<std::string>& failed_steps, Streams io,
                        const Pause& pause = real_pause);

/// Compiles the mux front door (`crates/jiv` beside `source`) into `cargo_home`;
/// nothing when the checkout has none.
void install_mux_front_door(const std::filesystem::path& source, const std::filesystem::path& cargo_home, Streams io);

/// Asks `agents` to restart the daemon when its program drifted (dry: says so);
/// a refused restart is kept as the process's restart failure, the first one winning.
void chained_restart_if_drifted(const std::string& agents, bool dry_run, Streams io);

/// The first failed chained restart of this process, if one failed.
std::optional<std::string> restart_failure();

}  // namespace jiv::doctor_update
