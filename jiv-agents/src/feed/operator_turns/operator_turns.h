#pragma once
// The words the operator types into an agent session, kept past compaction.
// Each scan reads only what the session's transcript gained since the last
// one, keeps every operator turn in a queue on disk (the capture directory's
// "{session}.scan.json") and drops the turns the session's ack ledger
// ("{session}.jsonl") lists. The compaction verb prints the queue and appends
// acknowledgements; the lead's stand-down gate and the backlog's origin
// stamping ask for the pending stand-downs and the queue depth.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "registry/identity/session_ambient.h"

namespace jiv::regex {
class Regex;
}
namespace jiv::paths {
class AgentsHome;
}

namespace jiv::operator_turns {

using OJson = nlohmann::ordered_json;

/// One pending operator turn as the scan state keeps it.
struct StoredTurn {
  std::string turn_id;
  std::optional<double> ts_epoch;  ///< epoch seconds; none when the row has no readable time
  std::string text;                ///< the typed text the classification gave
  bool operator==(const StoredTurn&) const = default;
};

/// A pending turn as the queue summary shows it.
struct PayloadTurn {
  std::string turn_id;
  std::optional<double> ts_epoch;
  std::string text;
  std::string excerpt;
  bool stand_down = false;
};

/// One session's scan state: the cursor into its transcript, the pending turns
/// and the skip counts of every scan so far.
struct ScanState {
  std::string transcript;    ///< the transcript path this state belongs to
  std::uint64_t offset = 0;  ///< just past the last scanned line
  std::uint64_t line_no = 0;  ///< lines scanned so far
  std::string head_sha256;    ///< digest of the transcript's head up to `offset`
  std::vector<StoredTurn> turns;
  std::map<std::string, std::uint64_t> skipped;  ///< skip label → count

  /// The compact JSON the state file holds, keys in their fixed order.
  std::string to_json() const;
};

/// What a scan answers.
struct QueueOutcome {
  std::uint64_t depth = 0;
  std::optional<std::int64_t> oldest_age_s;
  std::optional<std::string> oldest_excerpt;
  std::optional<std::string> oldest_turn_id;
  std::map<std::string, std::uint64_t> skipped;
  std::vector<PayloadTurn> turns;
  std::optional<std::string> cursor_error;  ///< why the scan state was not saved
  std::vector<std::string> warnings;        ///< lines for stderr, not in the JSON

  /// The summary the verb prints: one compact JSON object.
  std::string to_json() const;
};

/// A stand-down turn still pending: its id and its excerpt.
struct PendingTurn {
  std::string id;
  std::string text;  ///< the turn's excerpt
  bool operator==(const PendingTurn&) const = default;
};

// ---- the queue's pure pieces ----

/// The byte slices between line feeds, in order; the empty ones stay, the one
/// after a final line feed included.
std::vector<std::string_view> queue_lines(std::string_view bytes);

/// A stored turn from one element of a state's `turns`: an object with a string
/// `turn_id`; any numeric `ts_epoch` as a float, a string `text` (else empty).
std::optional<StoredTurn> stored_turn_of(const OJson& element);

/// The stored turns of a state's `turns` array, in order; other elements skipped.
std::vector<StoredTurn> stored_turns_of(const OJson& turns);

/// The turns whose id is not acknowledged, in order.
std::vector<StoredTurn> drop_acknowledged(std::vector<StoredTurn> turns, const std::set<std::string>& acked);

/// Each turn with its excerpt and whether it asks the lead to stand down.
std::vector<PayloadTurn> payload_turns(const std::vector<StoredTurn>& turns);

/// The stand-down turns among `turns`, in order, as (id, excerpt).
std::vector<PendingTurn> pending_stand_downs(const std::vector<PayloadTurn>& turns);

/// "invalid --outcome {quoted}. Must be nothing or law:<ref>, capture:<ref>, node:<ref>, answer:<ref>".
std::string invalid_outcome_message(std::string_view outcome);

/// The text's words joined by single spaces, cut to 159 characters and "…"
/// when longer than 160.
std::string excerpt(std::string_view text);

/// The stand-down pattern, compiled once for the process.
const regex::Regex& stand_down_re();

/// Whether `text` asks the lead to stand down.
bool is_stand_down(std::string_view text);

/// Whether a session id can name the capture files: no "/", "\", ".." or NUL.
bool is_bare_id(std::string_view session);

/// The trimmed word after the first `flag`, when there is one and it is not
/// blank: how the compaction verbs read their flags.
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag);

// ---- capture ----

/// Scans what the transcript gained since the session's last scan, drops the
/// acknowledged turns, saves the state and summarises the queue as of `now_s`.
/// A session id that is not bare, an unreadable transcript or ack ledger, and a
/// ledger line that is not JSON are errors that leave the state as it was; a
/// state that cannot be saved is reported in the outcome.
Result<QueueOutcome, std::string> read_queue(const std::string& session, const std::filesystem::path& transcript,
                                             const std::filesystem::path& capture_dir, double now_s);

/// `compaction operator-turns` with the words after it; the exit code.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run(std::span<const std::string> args);

// ---- acknowledgement ----

/// Appends one acknowledgement of `turn` to the session's ack ledger (an answer
/// is also journaled as an answered operator question); the record written.
Result<OJson, std::string> ack_turn(const std::filesystem::path& agents_home, const std::filesystem::path& capture_dir,
                                    const std::string& session, const std::string& turn, const std::string& outcome,
                                    const std::optional<std::string>& why);

/// The first 160 characters of the turn's text in the session's scan state;
/// empty when the state or the turn is not there.
std::string excerpt_of(const std::filesystem::path& capture_dir, const std::string& session,
                       const std::string& turn_id);

/// `compaction ack` with the words after it; the exit code.
int run_ack(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_ack(std::span<const std::string> args);

// ---- queries ----

/// Where operator turns are captured: JIV_OPERATOR_CAPTURE_DIR when set and not
/// empty, else "operator-capture" in the state directory of `project`; none
/// when no state directory resolves.
std::optional<std::filesystem::path> capture_dir(const std::filesystem::path& project);

/// How many operator turns of the calling session are pending. The session,
/// its harness and its transcript come from JIV_OPERATOR_SESSION_ID,
/// JIV_OPERATOR_HARNESS and JIV_OPERATOR_TRANSCRIPT as `env` reads them, else
/// from the caller's own identity (`env` and `home` are handed to its
/// resolver) and the harness's transcript store. Scans as `read_queue` does.
Result<std::uint64_t, std::string> session_queue_depth(const spawn_context::EnvLookup& env,
                                                       const paths::AgentsHome& home,
                                                       const std::filesystem::path& start, double now_s);

/// The pending turns that ask `session` to stand down, in queue order, as
/// (id, excerpt). Scans as `read_queue` does.
Result<std::vector<PendingTurn>, std::string> pending_stand_down(const std::string& session,
                                                                 const std::filesystem::path& transcript,
                                                                 const std::filesystem::path& capture_dir,
                                                                 double now_s);

}  // namespace jiv::operator_turns
