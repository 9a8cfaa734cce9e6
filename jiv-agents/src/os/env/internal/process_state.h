#pragma once
// Process-wide state of the environment reader, all in one place: the journal of
// switch uses a program installed, the switches it has journaled already, and the
// stray reads a test has not yet collected.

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
  std::vector<std::string> stray;
};

/// The one state of the process.
ProcessState& process_state();

}  // namespace jiv::env::internal
