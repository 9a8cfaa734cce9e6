#pragma once
// How close each provider account (a lane) is to its usage cap: the transcript
// readers that find a capped turn, the snapshot over the registry's sessions,
// its persisted copy, and the per-lane operator question files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"
#include "drivers/claude/claude_home.h"

namespace jiv::agents_config {
struct ProviderCapConfig;
}

namespace jiv::provider_cap {

using Json = nlohmann::ordered_json;

// ---- transcript evidence and times ----

/// The size of the tail window: the last bytes of a transcript ever read.
inline constexpr std::uint64_t kTailWindow = 1048577;

struct TailWindow {
  std::uint64_t size = 0;
  std::vector<std::string> lines;
};

/// The file's size and the complete lines of its last `kTailWindow` bytes, or
/// "transcript-unreadable: {error}".
Result<TailWindow, std::string> tail_window_lines(const std::filesystem::path& path);

struct TailEvidence {
  std::optional<std::string> newest_assistant;
  std::optional<std::string> excerpt;  ///< present exactly when the newest turn ended capped
  std::optional<std::string> cap_unknown;
  bool operator==(const TailEvidence&) const = default;
};

/// The evidence of a Claude Code transcript.
TailEvidence capped_tail(const std::filesystem::path& path);
/// The evidence of a Codex rollout file.
TailEvidence codex_capped_tail(const std::filesystem::path& path);

/// Whether `text` reads as a usage-limit message.
bool is_quota_text(std::string_view text);

/// The reset instant an excerpt names, read in `zone` when it carries no offset;
/// none past now + 14 days.
std::optional<std::int64_t> reset_epoch_from_excerpt(std::string_view excerpt, const std::optional<std::string>& zone,
                                                     std::int64_t now);

/// `text` read with `format` as local time in the IANA zone; none in a gap, a
/// doubled hour, an unknown zone or without one.
std::optional<std::int64_t> naive_epoch_in_zone(std::string_view text, const char* format,
                                                const std::optional<std::string>& zone);

std::int64_t now_epoch_secs();
/// "YYYY-MM-DDTHH:MM:SSZ"; the text of epoch 0 outside the calendar.
std::string epoch_to_rfc3339(std::int64_t secs);

// ---- the snapshot ----

struct CapMember {
  std::string name;
  std::optional<std::string> session_id;
  std::string harness;
  std::string provider;
  std::string account;
  std::optional<std::string> node;
  std::optional<std::string> cwd;
  std::optional<std::string> transcript;
  bool capped = false;
  std::optional<std::string> cap_unknown;
  std::optional<std::string> newest_assistant;
  std::optional<std::string> held;
  std::optional<std::string> excerpt;
  bool operator==(const CapMember&) const = default;
};

struct CapLane {
  std::string lane;
  std::string provider;
  std::string account;
  std::optional<std::int64_t> reset_epoch;
  std::optional<std::int64_t> reset_passed_epoch;
  std::vector<std::string> missing_reset_timezone;
  std::string state;
  std::vector<CapMember> members;
  bool operator==(const CapLane&) const = default;
};

struct CapSnapshot {
  std::vector<CapLane> lanes;
  std::string measured_at;
  std::int64_t measured_at_epoch = 0;
  std::optional<std::string> resolver_unavailable;
  bool operator==(const CapSnapshot&) const = default;
};

Json member_to_json(const CapMember& m);
Json lane_to_json(const CapLane& l);
/// The record, or an error naming "struct CapMember" / "struct CapLane".
Result<CapMember, std::string> member_from_json(const Json& j);
Result<CapLane, std::string> lane_from_json(const Json& j);

/// Keys to transcript paths; absent keys have none.
using TranscriptResolver =
    std::function<Result<std::map<std::string, std::string>, std::string>(const std::vector<std::string>&)>;

/// Everything a snapshot reads.
struct CapScan {
  std::filesystem::path registry_path;
  std::filesystem::path projects_dir;
  std::filesystem::path runtime_state_path;
  std::vector<std::filesystem::path> settings_candidates;
  std::filesystem::path agents_home;
  claude_ask::ClaudeHome claude_home;
  std::optional<std::filesystem::path> codex_sessions_root;
  TranscriptResolver resolver;
  std::map<std::string, std::string> reset_timezones;
};

/// The scan over the agents home and the working directory; may move a legacy
/// runtime state file into its `state` directory.
CapScan default_scan(const std::filesystem::path& agents_home, const std::filesystem::path& cwd);
std::vector<std::filesystem::path> settings_candidates(const std::filesystem::path& cwd);
std::filesystem::path runtime_state_path(const std::filesystem::path& cwd);

/// The provider family of an observed model name.
std::string provider_of_model(std::string_view model);

/// The snapshot at `now`; fails only when the registry cannot be read.
Result<CapSnapshot, std::string> snapshot_with(const CapScan& scan, std::int64_t now,
                                               const agents_config::ProviderCapConfig& settings);

/// Per provider, the most pressing state among its lanes.
std::map<std::string, std::string> quota_states_from_snapshot(const CapSnapshot& snap);

// ---- the persisted copy ----

/// The file's compact text.
std::string snapshot_text(const CapSnapshot& snap);
/// The compact JSON array of the lanes, as `lane_to_json` gives each.
std::string lanes_text(const std::vector<CapLane>& lanes);
/// Writes `provider-cap/snapshot.json` under the agents home by rename; errors dropped.
void persist_snapshot(const std::filesystem::path& agents_home, const CapSnapshot& snap);
/// The persisted snapshot; none when missing or malformed in any part.
std::optional<CapSnapshot> read_persisted_snapshot(const std::filesystem::path& agents_home);
/// `snapshot_text`'s reader.
std::optional<CapSnapshot> snapshot_from_text(std::string_view text);

// ---- operator questions ----

/// The lane with every "/" and ":" turned into "_".
std::string lane_file_token(std::string_view lane);
/// agents_home/provider-cap/question-{token}.json
std::filesystem::path question_path(const std::filesystem::path& base, std::string_view lane);
/// agents_home/provider-cap/decision-{token}.json
std::filesystem::path decision_path(const std::filesystem::path& base, std::string_view lane);
/// The question journal beside `path`.
std::filesystem::path questions_path(const std::filesystem::path& path);
/// Appends one row to the question journal; the event store's refusal as text.
Result<void, std::string> append_questions_row(const std::filesystem::path& journal, const Json& row);
/// Journals the close row, then removes the lane's question file; the removal's outcome.
Result<void, std::string> close_operator_question(const std::filesystem::path& agents_home, std::string_view lane,
                                                  std::string_view answer, std::string_view closed_by,
                                                  std::int64_t now);

}  // namespace jiv::provider_cap
