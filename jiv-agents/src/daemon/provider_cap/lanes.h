#pragma once
// The daemon's provider cap lanes. A lane is one provider account as the
// capacity snapshot sees it. A capped ("open") lane is held, put to the
// operator as one question, or left: each movable session gets a handoff
// document and a successor on the first healthy fallback destination, and is
// stopped only once the successor answers. A lane whose cap passed
// ("returning") gets its stranded sessions back: one canary first, judged from
// a later snapshot, then one session per pass after an announced veto window.
// Every step is a row of the lane's journal in the agents home's
// `provider-cap` directory; the lanes keep no state anywhere else.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::agents_config {
struct ProviderCapConfig;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::provider_cap::lanes {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

/// The arm's period: the least time between two passes.
inline constexpr std::chrono::seconds kPeriod{120};

/// The six session operations the lanes act through, in this order; the daemon's are `real_deps`.
struct LeaveDeps {
  std::function<bool()> refresh_usage;
  /// The successor's name, or why it could not be started.
  std::function<Result<std::string, std::string>(const CapMember&, const std::vector<std::string>& flags,
                                                 const fs::path& handoff)>
      spawn_successor;
  std::function<bool(const std::string& name)> truth;
  std::function<Result<void, std::string>(const CapMember&)> stop;
  std::function<Result<void, std::string>(const CapMember&)> resume;
  std::function<Result<void, std::string>(const std::string& text)> team_mail;
};

// ---- the arm ----

/// The pass over the lanes of `snap` (only while the feature is on): the summary text.
std::string run_armed(const fs::path& agents_home, const CapScan& scan, const CapSnapshot& snap,
                      const agents_config::ProviderCapConfig& config, std::int64_t now, const LeaveDeps& deps);

/// How a pass builds its capacity scans; the daemon's is `default_scan`.
using ScanFactory = std::function<CapScan(const fs::path& agents_home, const fs::path& config_root)>;

/// One pass: the snapshot taken and stored, the lanes when enabled, one
/// `control_plane_tick` row (arm "provider_cap") in the home's journals.
void run_pass(const fs::path& agents_home, const fs::path& config_root, std::int64_t now, const LeaveDeps& deps,
              const ScanFactory& make_scan);

/// The arm's body, a line of the fleet arms table (which gates its period and
/// keeps one run at a time): the pass over the daemon's home and directory.
void run_arm(const daemon::Ctx& ctx);

/// The daemon's operations, each a run of the located `jiv`; the successor
/// spawn is bounded at `spawn_limit` with its process group killed.
LeaveDeps real_deps(std::chrono::seconds spawn_limit = std::chrono::seconds(300));

/// The first 8 bytes of the member's session id when they end on a character boundary.
std::optional<std::string> short_session_id(const CapMember& m);

/// The successor's prompt for a member and its handoff document.
std::string successor_prompt(const CapMember& m, const fs::path& handoff);

// ---- the leave lane ----

/// The operator's answer to a lane's question.
struct AnswerAll {
  bool operator==(const AnswerAll&) const = default;
};
struct AnswerSome {
  std::vector<std::string> names;
  bool operator==(const AnswerSome&) const = default;
};
struct AnswerWait {
  bool operator==(const AnswerWait&) const = default;
};
struct AnswerSupersededByReset {
  bool operator==(const AnswerSupersededByReset&) const = default;
};
using OperatorAnswer = std::variant<AnswerAll, AnswerSome, AnswerWait, AnswerSupersededByReset>;

/// The answer of a decision file's `answer` text; none for any other text.
std::optional<OperatorAnswer> answer_from_text(std::string_view text);
/// The answer in the lane's decision file; none when it is missing, unreadable or malformed.
std::optional<OperatorAnswer> read_decision(const fs::path& agents_home, std::string_view lane);

struct Leave {
  std::vector<std::string> names;
  bool operator==(const Leave&) const = default;
};
struct Hold {
  std::string reason;
  bool operator==(const Hold&) const = default;
};
struct Ask {
  bool operator==(const Ask&) const = default;
};
using LeaveDecision = std::variant<Leave, Hold, Ask>;

/// What the lane should do now; no side effects.
LeaveDecision leave_decision(const CapLane& lane, std::int64_t now, const std::optional<OperatorAnswer>& answer,
                             const agents_config::ProviderCapConfig& config);

/// One side of a sleep window, "H:M", as minutes of the day (no range check).
std::optional<std::int64_t> parse_sleep_hours(std::string_view side);
/// Whether `now` lies in the configured sleep hours; a bad value or zone never does.
bool in_sleep_window(const agents_config::ProviderCapConfig& config, std::int64_t now);

/// Opens the lane's operator question: the question row, then the question file.
void open_question(const fs::path& agents_home, const CapLane& lane, std::int64_t now);

/// Appends `row` to the lane's journal of `epoch`; errors are dropped.
void journal(const fs::path& agents_home, std::string_view lane, std::int64_t epoch, const Json& row);
/// agents_home/provider-cap/{token}-{epoch}.jsonl
fs::path journal_path(const fs::path& agents_home, std::string_view lane, std::int64_t epoch);

/// One leave pass over an open lane: "wait: {reason}", "acted" or "ask".
std::string run_leave_lane(const fs::path& agents_home, const CapScan& scan, const CapLane& lane,
                           const std::optional<OperatorAnswer>& answer, const agents_config::ProviderCapConfig& config,
                           std::int64_t now, const LeaveDeps& deps);

// ---- migration ----

/// A fallback lane and the spawn flags that select it.
using Destination = std::pair<std::string, std::vector<std::string>>;

/// The eligible destinations of the first settings file that holds a chain for
/// the size class; empty without a chain; the resolver's error as text.
Result<std::vector<Destination>, std::string> destinations(const CapScan& scan, std::string_view size_class,
                                                           const std::vector<std::string>& exclude);

/// Moves one member to the first destination: handoff document, successor,
/// truth probe, then the old session's stop; every step journaled.
void migrate_one(const fs::path& agents_home, const CapLane& lane, const CapMember& member,
                 const std::vector<Destination>& dests, std::int64_t now, const LeaveDeps& deps);

// ---- the return lane ----

/// agents_home/provider-cap/return-{token}.json
fs::path return_state_path(const fs::path& agents_home, std::string_view lane);
/// The lane's return state; none when missing or not JSON.
std::optional<Json> read_return_state(const fs::path& agents_home, std::string_view lane);
/// Replaces the lane's return state (compact, no newline); errors are dropped.
void write_return_state(const fs::path& agents_home, std::string_view lane, const Json& state);

/// The capped, unheld members not journaled as moved, sorted by name bytes (stable).
std::vector<CapMember> return_candidates(const fs::path& agents_home, const CapLane& lane);

/// Marks a pending canary's lane "reopened"; whether it did.
bool mark_reopened_if_pending(const fs::path& agents_home, std::string_view lane, std::int64_t now);

/// One return pass over a returning lane: its tick outcome.
std::string run_return_lane(const fs::path& agents_home, const CapLane& lane,
                            const agents_config::ProviderCapConfig& config, std::int64_t now, const LeaveDeps& deps);

/// One ladder step after a surviving canary: its tick outcome.
std::string return_tick_survived(const fs::path& agents_home, const CapLane& lane,
                                 const agents_config::ProviderCapConfig& config, std::int64_t now,
                                 const LeaveDeps& deps, Json state);

}  // namespace jiv::provider_cap::lanes
