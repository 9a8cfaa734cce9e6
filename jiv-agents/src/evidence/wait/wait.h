#pragma once
// One state for a registry row from the evidence it carries, picked by a fixed
// ladder whose deciding rung is named (the authority): the row's exit, then the
// hook's inside-leg report, then the screen's report, then plain liveness. The
// `wait` verb polls it until an agent reaches a wanted state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "evidence/truth_record/truth_record.h"
#include "registry/row/registry_doc.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::wait {

/// The states the ladder speaks; the first three share their order with the inside-leg states.
enum class WaitState { Working, Blocked, Done, Idle };

/// "working", "blocked", "done" or "idle".
std::string_view state_word(WaitState s);

/// A state and the rung that decided it: "exit", "hook", "screen" or "liveness".
struct Effective {
  WaitState state = WaitState::Idle;
  std::string_view authority;
  bool operator==(const Effective&) const = default;
};

/// The row's effective state at `now_secs` (Unix seconds). A row with an
/// inside-leg report never falls to the screen rung, even when the report lapsed.
Effective effective_state(const state::RegistryEntry& row, uint64_t now_secs);

/// The registry of `home` as it stands, read without changing anything on disk (no
/// store is created or imported into); no rows when there is none. The error is
/// the read's or the decode's text.
Result<state::Registry, std::string> read_registry(const paths::AgentsHome& home);

/// The one row an agent name selects, with its effective state.
struct EffectiveEntry {
  state::RegistryEntry row;
  Effective effective;
};

/// Reads the registry of `home` and selects the rows whose name, an alias or the
/// non-empty short id is `agent`: nothing unless exactly one does. The error is
/// the registry read's text.
Result<std::optional<EffectiveEntry>, std::string> find_effective_entry(const paths::AgentsHome& home,
                                                                        std::string_view agent, uint64_t now_secs);
/// The same without the row.
Result<std::optional<Effective>, std::string> find_effective(const paths::AgentsHome& home, std::string_view agent,
                                                             uint64_t now_secs);

/// One session's transcript truth within a time limit; nothing when no probe answered.
using TimedProbe =
    std::function<std::optional<truth_record::TruthProbe>(const std::string& handle, std::chrono::steady_clock::duration)>;

/// The `wait` verb over the arguments after its word: exit 0 reached, 1 registry
/// unreadable, 2 usage, 13 no such agent, 124 timed out. Never starts a daemon.
int run_wait(std::span<const std::string> args);
/// The same loop with the transcript probe given.
int run_wait_with_timed_probe(std::span<const std::string> args, const TimedProbe& probe);

}  // namespace jiv::wait
