#pragma once
// The update's native programs leg: whether the installed triad and `jiv` are
// current for the checkout's `crates/` revision, and when they are not, the
// published build of that revision, else the newest published one for a
// revision on the upstream line, else `cargo` for a local revision; then the
// proof that what was installed is current and the triad copied everywhere it runs.

#include <filesystem>
#include <string>
#include <vector>

#include "install/doctor_update/io.h"

namespace jiv::update_prebuilt {

/// Whether a revision is on the upstream line of the repository.
enum class Ancestry { OnUpstream, Local, Unknown };

/// `git merge-base --is-ancestor rev origin/main`, else against `origin/HEAD`.
Ancestry upstream_ancestry(const std::filesystem::path& root, const std::string& rev);

/// Runs the leg for the checkout's front-end directory `src`; `force` is the
/// update's `--rust`. Its status word; each failure it reports adds a label to `failed_steps`.
std::string refresh_rust_bins(const std::filesystem::path& src, bool force, bool dry_run,
                              std::vector<std::string>& failed_steps, doctor_update::Streams io);

}  // namespace jiv::update_prebuilt
