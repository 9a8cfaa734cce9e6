#pragma once
// Process-wide state of the environment reader, all in one place: the journal of
// switch uses a program installed, the switches it has journaled already (used
// and refused), the stray reads a test has not yet collected, and whether the
// process descends from an agent, walked once.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "os/env/env.h"

namespace jiv::env::internal {

struct ProcessState {
  std::mutex mu;
  SwitchJournal journal = nullptr;
  std::set<std::string_view> journaled;  ///< table names, which live as long as the program
  std::set<std::string_view> refused;    ///< table names refused for the lineage, journaled once each
  std::vector<std::string> stray;
  std::once_flag lineage_once;
  std::atomic<bool> lineage{false};
};

/// How many ancestors the lineage walk reads: the bound of the identity walks,
/// and the only guard against a loop of parent links besides a self-parent.
inline constexpr std::size_t kLineageRows = 25;

/// Whether `start` or one of its ancestors is an agent's process or runs a
/// harness; read afresh (`agent_lineage` keeps the answer for the process).
bool lineage_from(std::uint32_t start);

/// The one state of the process.
ProcessState& process_state();

}  // namespace jiv::env::internal
