#pragma once
// Which machine the agent rows are read on, and the process-wide list of warning
// lines the override reader collects.

#include <mutex>
#include <string>
#include <vector>

namespace jiv::agents_view {

/// This machine's id as the claim store writes it into its locks (read once per
/// process, the empty text kept too), so a lock is judged ours by the same rule.
std::string machine_id();
/// The host name, asked anew on every call; empty when it cannot be read.
std::string hostname();

/// Lines appended under `lock`; it only grows, and nothing reads it back.
struct WarningList {
  std::mutex lock;
  std::vector<std::string> lines;
};

/// The one warning list of the process, made empty on first use.
WarningList& warnings_slot();

/// Appends one line under the list's lock.
void warn(std::string line);

}  // namespace jiv::agents_view
