#pragma once
// The burn watch's memory and judgement. Each watched session has one small
// state file under the agents home's `burn-watch`, rewritten whole on every
// pass; `decide` turns the prior state and what a pass measured into one of
// five outcomes, doing no input or output itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jiv::burn_watch::arm {

/// One watched session's memory.
struct BurnState {
  std::optional<double> cost_usd;
  std::optional<std::string> head;
  std::optional<std::uint64_t> commits;
  std::optional<std::int64_t> touched_at;
  std::optional<std::int64_t> last_commit_at;
  std::uint32_t attempts = 0;  ///< wakes in the current burning streak
  bool escalated = false;
  std::optional<std::int64_t> last_wake_at;
  std::optional<std::string> task_key;  ///< the open escalation task's title
  std::optional<std::string> task_cwd;
  bool escalation_noted = false;
  bool first_edit_noted = false;
  bool operator==(const BurnState&) const = default;
};

/// What one pass measured of a session.
struct BurnReading {
  std::optional<double> cost_usd;
  std::optional<std::uint64_t> commits;
  std::optional<std::int64_t> touched_at;
  std::optional<std::int64_t> last_commit_at;
  std::optional<std::string> head;
};

/// The state file's one compact object, keys in the table's order, nones as null.
std::string encode_state(const BurnState& state);

/// A state file read back: missing keys read as null, 0 or false, unknown keys
/// are ignored; none when the text is not such an object (no prior state).
std::optional<BurnState> decode_state(std::string_view text);

/// "{agents home}/burn-watch/{id}.json", for an id of 1 to 64 ASCII hex digits
/// and "-" only; none for any other id, which never names a file.
std::optional<std::filesystem::path> state_path(const std::filesystem::path& agents_home, std::string_view session);

/// The owner-note thresholds; 0 turns a check off.
struct BurnThresholds {
  std::uint32_t escalate_red_rounds = 3;
  std::uint32_t escalate_conflict_merges = 2;
  std::uint64_t escalate_diff_lines = 2500;
  std::uint64_t escalate_hours = 24;
  std::uint64_t escalate_slot_wait_minutes = 60;
  std::uint64_t first_edit_minutes = 20;
  bool operator==(const BurnThresholds&) const = default;
};

/// The six `burn_watch` thresholds of the configuration of `dir`; a value that
/// is not an integer, or is negative, gives its default.
BurnThresholds read_thresholds(const std::filesystem::path& dir);

/// `burn_watch.enabled`: only the boolean false turns the arm off.
bool enabled(const std::filesystem::path& dir);
/// `burn_watch.idle_threshold_s`: an integer above 0, else 7200.
std::int64_t idle_threshold(const std::filesystem::path& dir);
/// `burn_watch.spend_threshold_usd`: a float of 0 or more (an integer is not
/// one), else 0.01.
double spend_threshold(const std::filesystem::path& dir);

/// The wakes of one burning streak before it is escalated; not a setting.
inline constexpr std::uint32_t kMaxWakes = 3;

struct Baseline {
  BurnState state;
};
struct Clear {
  BurnState state;
};
struct Wake {
  BurnState state;
  std::string reason;
};
struct Escalate {
  BurnState state;
  std::string reason;
};
struct Hold {
  BurnState state;
};
using BurnDecision = std::variant<Baseline, Clear, Wake, Escalate, Hold>;

/// The new state of a session, and what the pass does about it.
BurnDecision decide(const std::optional<BurnState>& prior, const BurnReading& reading, std::int64_t now,
                    std::int64_t idle_threshold, double spend_threshold);

}  // namespace jiv::burn_watch::arm
