#pragma once
// What the daemon learns of this machine's capacity on every machine watch
// tick: the cap thresholds, the per-account usage rows (token windows of a
// subscription account, this month's spend of a metered one) and the feed that
// rewrites the per-host capacity state the spawn gate reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "config/agents_config/agents_config.h"
#include "daemon/machine_watch/probe.h"
#include "fleet/capacity/capacity.h"
#include "home/paths/paths.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::capacity::learned {

/// `agents.capacity` of the configuration.
struct Thresholds {
  double cut_load_per_core = 4.0;
  std::int64_t cut_hold_seconds = 600;
  double cut_fraction = 0.25;
  double raise_load_per_core = 2.0;
  std::int64_t raise_hold_seconds = 900;
};

/// The thresholds for `config_dir`; a missing or mistyped key gives its default.
Thresholds thresholds(const std::filesystem::path& config_dir);

/// One `[[accounts.records]]` entry of the configuration.
struct AccountRecord {
  std::string id;
  std::string provider;     ///< the route before its first "/"
  std::string route_model;  ///< the route after it; may be empty
  std::string billing = "subscription";
  std::vector<std::string> windows;  ///< "5h" and "weekly", in order; none for a metered record
  bool show = true;
  std::optional<std::uint64_t> limit_tokens;
  std::optional<std::string> reset_timezone;

  bool operator==(const AccountRecord&) const = default;
};

/// The records of the configuration files for `config_dir`, most specific file
/// first; a later record repeating an id is dropped.
std::vector<AccountRecord> account_records(const std::filesystem::path& config_dir);
/// The records of one parsed `accounts.records` array, appended to `out`.
void append_records(const agents_config::ConfigValue& document, std::vector<AccountRecord>& out);

/// The Unix second at which the current "5h" or "weekly" window ends.
std::int64_t window_end(std::string_view window, const std::optional<std::string>& zone, std::int64_t now);
/// Whether the ledger entry was spent on the account.
bool row_matches_record(const json_text::Json& entry, const AccountRecord& record);
/// Tokens of the account's entries started at or after `start`.
std::uint64_t ledger_tokens(const std::vector<json_text::Json>& entries, const AccountRecord& record,
                            std::int64_t start);
/// US dollars of the account's entries of the calendar month (UTC) of `now`.
double ledger_spend(const std::vector<json_text::Json>& entries, const AccountRecord& record, std::int64_t now);
/// One usage row per record.
std::vector<AccountRow> fold_windows(const std::vector<AccountRecord>& records,
                                     const std::vector<json_text::Json>& entries,
                                     const std::optional<provider_cap::CapSnapshot>& snapshot, std::int64_t now);

/// `paths.ledger_json` when it is text, else `ledger.json` beside the agents home.
std::filesystem::path ledger_path(const std::filesystem::path& config_dir, const paths::AgentsHome& home);
/// The `entries` of the ledger file; none when it is unusable.
std::vector<json_text::Json> ledger_entries(const std::filesystem::path& ledger);
/// The account rows of the capacity state at `now`.
std::vector<AccountRow> account_rows(const std::filesystem::path& config_dir, const paths::AgentsHome& home,
                                     std::int64_t now);

/// A failed write of the state file.
struct FeedError {
  std::string text;
  std::string message() const { return text; }
};

/// Applies one machine sample at `now` to the previous capacity state of the
/// agents home and rewrites the state file; the new state, or why it could not
/// be written (the old file is then left as it was).
Result<CapacityState, FeedError> feed(const machine_sample::probe::MachineSample& sample,
                                      const std::filesystem::path& config_dir, const paths::AgentsHome& home,
                                      std::int64_t now);

}  // namespace jiv::capacity::learned
