#pragma once
// `reap --release HANDLE`: releases one row the retirement sweep holds, once its
// hold has lasted `agents.hold_escalate_after_s`, by running the real sweep with
// that hold released and printing its report. Every refusal is one line on
// stderr, exit 2, and changes nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <unordered_map>

#include "gc/sweep/graph_view.h"
#include "gc/sweep/release.h"
#include "gc/sweep/summary.h"
#include "registry/row/registry_entry.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::reap_release {

/// The first registry row whose name equals the handle without ASCII case, or
/// whose short id, session id or harness session id equals it exactly; nothing
/// when none does or the registry cannot be read.
std::optional<state::RegistryEntry> load_registry_row(const paths::AgentsHome& home, const std::string& handle);

/// What a release runs: the dry run that finds the hold, the real sweep with
/// one hold released, and the graph's node states for the open-work check.
struct Sweeps {
  std::function<gc_sweep::GcSummary()> dry_run;
  std::function<gc_sweep::GcSummary(const gc_sweep::Release&)> release;
  std::function<std::optional<std::unordered_map<std::string, gc_sweep::NodeState>>()> node_states;
};

/// The release over `sweeps` with the escalation threshold given; returns the
/// exit code (0 released, 2 refused).
int run_with(const paths::AgentsHome& home, const Sweeps& sweeps, std::uint64_t threshold, const std::string& handle,
             std::ostream& out, std::ostream& err);

/// The release on the live files of `home` with the settings read for `cwd`.
int run(const paths::AgentsHome& home, const std::filesystem::path& cwd, const std::string& handle, std::ostream& out,
        std::ostream& err);

}  // namespace jiv::reap_release
