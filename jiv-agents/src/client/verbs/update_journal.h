#pragma once
// The `update-journal` verb: one step of a self-update journaled as a
// jiv_update_* event, and the final steps mailed to the leads.

#include <cstdint>
#include <string>
#include <vector>

namespace jiv::client_verbs {

/// How long the role mail program may run before it is killed.
inline constexpr uint64_t kUpdateMailLimitSecs = 60;

/// The verb; the exit code.
int run_update_journal(const std::vector<std::string>& words);

/// As `run_update_journal` with the mail program's time limit given.
int run_update_journal_within(const std::vector<std::string>& words, uint64_t mail_limit_secs);

}  // namespace jiv::client_verbs
