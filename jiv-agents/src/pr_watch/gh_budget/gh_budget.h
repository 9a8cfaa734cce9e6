#pragma once
// One GitHub request budget for every program on the machine: a ledger file of
// recently admitted `gh` commands and the backoff that holds the whole machine
// back after GitHub refused a request for rate limiting. Every read-modify-write
// of the ledger holds its lock file, so concurrent writers never lose a refusal.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::gh_budget {

enum class LedgerState { ok, absent, unreadable };

/// "ok", "absent" or "unreadable".
const char* state_word(LedgerState s);

struct BudgetLedger {
  std::vector<std::pair<std::int64_t, std::uint32_t>> stamps;  ///< (admitted at ms, points), in order
  std::int64_t backoff_until_ms = 0, backoff_step = 0, last_refusal_ms = 0, last_half_open_ms = 0;
  LedgerState state = LedgerState::absent;
};

/// `github-request-budget.json` in the machine's locks directory, or under
/// `jiv-locks` in the temporary directory when there is none.
std::filesystem::path ledger_path();

/// The ledger as stored; a missing file is `absent` and one that cannot be read
/// or is not JSON `unreadable`, both with every field at its default.
BudgetLedger read_ledger(const std::filesystem::path& path);

/// Replaces the ledger, dropping stamps a minute old or older.
Result<void, std::string> write_ledger(const std::filesystem::path& path, const BudgetLedger& ledger, std::int64_t now_ms);

/// Records a refusal GitHub just gave for rate limiting: starts the backoff, or
/// doubles it when the last refusal was within fifteen minutes; one absorbed by
/// a backoff still running changes nothing.
Result<void, std::string> record_refusal(const std::filesystem::path& path, std::int64_t now_ms);

}  // namespace jiv::gh_budget
