#pragma once
// The control plane's scheduled arms: the table of known arms, the observed
// state of each arm folded from its tick rows, and its status line.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::tick_ledger {

/// One known arm: who runs it, how often, what it hangs on, its switch, its reader.
struct ArmSpec {
  std::string_view arm;
  std::string_view scheduler;
  std::uint64_t interval_s = 0;  ///< 0: no cadence
  std::optional<std::string_view> upstream;
  std::optional<std::string_view> arm_key;  ///< "{table}.enabled"
  std::optional<std::string_view> reader;   ///< the command that reads the arm's work
};

/// The 25 known arms; their order is the order of every arm list.
extern const std::vector<ArmSpec> KNOWN_ARMS;

/// One tick row kept for an arm (or a project's retry).
struct NewestTick {
  std::string ts;
  std::shared_ptr<const nlohmann::ordered_json> data;  ///< the row's whole `data` object
  std::uint64_t ts_secs = 0;
};

/// Whether the arm was ever seen to tick.
enum class ProducerEvidence { unobserved, observed };

/// A project whose `auto_continue` tick recorded "select-unmeasured".
struct UnmeasuredRetry {
  std::string project;
  std::string ts;
  nlohmann::ordered_json json() const;
};

/// The observed state of one arm; the explanation and repair passes fill the rest.
struct ArmStatus {
  std::string arm;
  std::optional<std::string> scheduler;
  std::optional<std::string> last_ts;
  std::optional<std::uint64_t> age_s;
  std::optional<std::uint64_t> acted;
  std::optional<std::string> skip_reason;
  std::optional<std::string> detail;
  std::uint64_t interval_s = 0;
  ProducerEvidence producer_evidence = ProducerEvidence::unobserved;
  bool stale = false;
  bool failing = false;
  std::optional<std::uint64_t> failing_for_s;
  std::optional<std::string> cause;
  std::string line;
  std::optional<std::string> repair;
  std::optional<std::string> heal;
  std::optional<std::string> upstream;
  std::optional<std::string> arm_key;
  std::optional<std::string> arm_value;
  std::optional<std::string> reader;
  bool starved = false;
  std::vector<UnmeasuredRetry> retries;

  /// 21 keys in their fixed order, absent values as null; `retries` last and only when not empty.
  nlohmann::ordered_json json() const;
};

/// "unobserved" or "observed".
std::string_view evidence_text(ProducerEvidence e);

/// True for the 14 skip reasons that mean the run failed.
bool is_failing_reason(std::string_view skip_reason);

/// One arm's status from its newest tick and its newest good tick at `now` (Unix seconds).
ArmStatus arm_status(std::string_view arm, const std::optional<std::string>& scheduler, std::uint64_t interval_s,
                     const std::optional<NewestTick>& newest, const std::optional<NewestTick>& last_ok,
                     std::uint64_t now);

/// The 25 table arms in order, then every other arm seen, by name; rows that are
/// not tick rows of the right shape are skipped.
std::vector<ArmStatus> arms_from_rows(const std::vector<nlohmann::ordered_json>& rows, std::uint64_t now);

/// Each switched arm's `arm_value` from the configuration that applies in `dir`.
void fill_arm_values(std::vector<ArmStatus>& statuses, const std::filesystem::path& dir);

/// Unobserved, stale or failing, unless the arm is switched off.
bool needs_attention(const ArmStatus& status);

/// The table's upstream of `arm`; none for other arms and rows without one.
std::optional<std::string> upstream_of(std::string_view arm);

/// The arm's status line: name, state word, age and the tick's facts.
std::string render_row(const ArmStatus& status);

}  // namespace jiv::tick_ledger
