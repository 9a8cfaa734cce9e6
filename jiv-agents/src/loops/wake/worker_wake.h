#pragma once
// The worker wake pass: finds Codex workers that went quiet on an unfinished
// backlog node and restarts them (a new turn for a live session, a resume for
// one whose process is gone), tells their lead and journals the wake, so that
// one quiet episode is woken once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "claims/store/claim_record.h"
#include "loopcheck/watch_expiry/watch_expiry.h"
#include "registry/row/registry_entry.h"

namespace jiv::worker_wake {

using Json = json_text::Json;

/// How a row is woken; the wire names are "codex_turn_start" and "resume".
enum class Drive { codex_turn_start, resume };
std::string_view drive_word(Drive d);

/// The idle time a row must pass before it is overdue, unless configured.
inline constexpr std::int64_t kDefaultIdleSecs = 900;
/// The evidence window the settle watches are read from.
inline constexpr std::int64_t kEvidenceLookbackMs = 86'400'000;
/// The bytes of a rollout's end the tail reads.
inline constexpr std::size_t kTailBytes = 262'144;

/// What the end of a Codex rollout says.
struct Tail {
  bool measured = false;
  std::int64_t last_ms = 0;
  std::optional<std::string> hold;
  bool complete = false;
  bool operator==(const Tail&) const = default;
};

/// The tail of the rollout lines (the first already dropped when cut), or the
/// first line's JSON error.
Result<Tail, std::string> tail_of_lines(const std::vector<std::string_view>& lines);
/// The tail of a rollout file: the usage-cap check first, then its last 256 KiB.
Result<Tail, std::string> tail(const std::filesystem::path& rollout);

/// The open "execute" session of the node's `sessions`, newest first.
std::optional<std::string> latest_worker(const Json& node);

/// The idle threshold in milliseconds of a configured value; none when the
/// milliseconds overflow (then no row is overdue).
std::optional<std::int64_t> idle_threshold_ms(const std::optional<std::int64_t>& configured_secs);

/// The PR gate's skip reason for the facts read of an open PR, or none when it passes.
std::optional<std::string> pr_gate(const Result<Json, std::string>& facts);

/// Whether the notice run's output says the lead was told.
bool notice_delivered(int status, std::string_view out);

/// A claim as the claim test reads it.
struct ClaimView {
  claims::ClaimState state = claims::ClaimState::Free;
  std::string holder;
  std::optional<std::string> session_id;
};

/// A truth probe's two words the liveness test reads.
struct Liveness {
  std::optional<std::string> reachability, basis;
};

/// A child run by the bounded runner.
struct ChildRun {
  int status = 0;
  std::string out, err;
};

/// Everything the pass reads or does outside its own rules.
struct Seams {
  std::function<std::int64_t()> now_ms;
  std::function<std::vector<std::string>(const std::filesystem::path&)> held_keys;
  std::function<std::optional<std::int64_t>(const std::filesystem::path&)> idle_setting_secs;
  std::function<Result<std::optional<ClaimView>, std::string>(const std::string& key)> claim;
  std::function<std::optional<std::filesystem::path>(const std::string& session_id)> find_transcript;
  std::function<Result<Json, std::string>(std::int64_t pr, const std::filesystem::path& cwd)> pr_facts;
  std::function<std::optional<Liveness>(const std::string& session_id)> probe;
  std::function<Result<std::set<std::string>, std::string>()> loaded_ids;
  std::function<Result<void, std::string>(const std::string& session_id, const std::string& message)> turn_start;
  std::function<Result<ChildRun, std::string>(const std::vector<std::string>& argv, std::uint64_t secs)> run;
  std::function<Result<void, std::string>(const Json& data)> append_event;
};

/// The seams of a real pass over `agents_home`.
Seams live_seams(const std::filesystem::path& agents_home);

/// The whole-pass reads.
struct Inputs {
  std::vector<state::RegistryEntry> rows;
  std::vector<Json> nodes;
  std::vector<watch_expiry::Evidence> evidence;
  std::string journal;  ///< the `worker_wake` events' lines
};

/// Reads the registry, the nodes, the watch evidence before `now_ms` and the
/// wake journal, stopping at the first failure with its message.
Result<Inputs, std::string> read_inputs(const std::filesystem::path& agents_home, std::int64_t now_ms);

/// One pass over read inputs; the rows woken (dry run: would be), or the error
/// that ended it. Lines go to `out` and `err`.
Result<std::uint64_t, std::string> run_pass_over(const Inputs& in, bool dry_run, const Seams& seams, std::ostream& out,
                                                 std::ostream& err);

/// The pass over the agents home with live seams.
Result<std::uint64_t, std::string> run_pass(const std::filesystem::path& agents_home, bool dry_run);

/// The `worker-wake` verb: exactly `--dry-run`; the exit code.
int run_dry_run(const std::vector<std::string>& args, const std::filesystem::path& agents_home);

}  // namespace jiv::worker_wake
