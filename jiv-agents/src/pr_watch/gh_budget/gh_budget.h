#pragma once
// One GitHub request budget for every program on the machine: a ledger file of
// recently admitted `gh` commands and the backoff that holds the whole machine
// back after GitHub refused a request for rate limiting. Every read-modify-write
// of the ledger holds its lock file, so concurrent writers never lose a refusal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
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

/// Wall-clock milliseconds since the epoch; 0 before it.
std::int64_t now_ms();

/// The points-per-minute cap: JIV_GH_BUDGET_POINTS_PER_MIN when it is a positive
/// unsigned 32-bit decimal (an optional leading "+", no blanks), else 450.
std::uint32_t cap_from_env();

namespace command_args {
/// The words left after the leading global options (-R/--repo/--hostname with
/// their values, or joined to them) are removed.
std::vector<std::string> strip(const std::vector<std::string>& args);
}  // namespace command_args

/// Whether the words name a REST write method (-X/--method POST, PATCH, DELETE, PUT).
bool rest_write(const std::vector<std::string>& args);

/// The cost of one `gh` invocation (the words after the program name): 0, 1 or 5.
std::uint32_t points_for(const std::vector<std::string>& args);

/// The outcome of one admission.
struct Admission {
  bool admitted = false;
  std::optional<std::string> cause;  ///< "backoff" or "budget" when refused
  std::int64_t retry_after_s = 0;
  std::int64_t points_60s = 0;  ///< with the new stamp when admitted and stamped
  std::uint32_t cap = 0;
  LedgerState ledger = LedgerState::absent;
  std::optional<std::string> refusal;  ///< the message shown when refused
};

/// Admits or refuses one `gh` command against the cap and any backoff, stamping
/// the ledger when a costly command is admitted. The error is the one line of a
/// lock file that cannot be opened, when the command cannot go on.
Result<Admission, std::string> admit(const std::filesystem::path& path, const std::vector<std::string>& args,
                                     std::int64_t now_ms, std::uint32_t cap);

/// The budget as it stands, read without the lock.
struct BudgetSnapshot {
  std::int64_t points_60s = 0;
  std::int64_t backoff_remaining_s = 0;
  std::uint32_t cap = 0;
  LedgerState ledger = LedgerState::absent;
};

/// Reads the ledger without the lock and never writes.
BudgetSnapshot snapshot(const std::filesystem::path& path, std::int64_t now_ms);

/// Prints the default ledger's snapshot now as one compact JSON line on stdout.
void print_status();

/// The door's operations on a parsed request ("admit", "refused", "status");
/// the exit code.
int dispatch_op(const json_text::Json& request);

/// `fleet-incident gh-budget WORDS...`: `status`, or one JSON request on stdin.
int run_gh_budget(std::span<const std::string> words);

/// A bare `fleet-incident`: the request on stdin when it is a JSON object with a
/// string `op`; none (declined) from a terminal or on any other input.
std::optional<int> run_gh_budget_stdin_door();

}  // namespace jiv::gh_budget
