#pragma once
// The PR nudge ladder's decision core. For one agent session that owns an open
// pull request it decides the next rung (wait, report a pause, mail, resume or
// escalate) from the session's ladder state, the two holds, one PR status read
// and the quiet threshold. Nothing here acts on a session: the daemon's arm
// performs the rung and the GC sweep's dry run lists it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::gc_sweep {
struct OpenPrRow;
}

namespace jiv::pr_nudge {

/// One agent session that owns an open pull request, as the GC sweep lists them.
struct OpenPrRow {
  std::string id;  ///< names the row in listings
  std::string session_id;
  std::string harness;
  std::string node;  ///< the backlog node
  std::optional<std::uint64_t> pr;
  std::string cwd;                               ///< the session's working directory
  std::optional<std::int64_t> transcript_age_s;  ///< seconds since the transcript last changed
  bool live = false;                             ///< the session's process is alive
  bool busy = false;                             ///< the session is working
};

/// The ladder's memory of one session.
struct LadderState {
  std::uint32_t attempts = 0;                      ///< mail and resume rungs since the last reset
  std::optional<std::int64_t> last_nudge_at;       ///< when the last mail or resume rung ran
  bool escalated = false;                          ///< no further rung until a reset
  std::optional<std::int64_t> last_pause_emit_at;  ///< kept by the daemon arm
  std::uint32_t undelivered = 0;                   ///< kept by the daemon arm
  bool mail_durable = false;                       ///< mail reached the session durably before
  std::optional<std::string> red_head;             ///< the head last seen settled red
  bool reassigned = false;                         ///< settled red heads are then ignored
  bool operator==(const LadderState&) const = default;
};

/// `pr-nudge/{session}.json` in the agents home; none for a session id that is
/// not 1 to 64 hexadecimal digits and dashes.
std::optional<std::filesystem::path> state_path(const paths::AgentsHome& home, std::string_view session_id);

/// The session's ladder state; the default for an unusable id or a file that is
/// missing, unreadable, not JSON, of a wrong type or with a key given twice.
LadderState load_state(const paths::AgentsHome& home, std::string_view session_id);

/// The state as the daemon arm writes it: compact JSON, keys in their fixed
/// order, absent optionals as null.
std::string state_text(const LadderState& state);

/// Whether a fleet incident holds "loops" for the row's session (an unreadable
/// record holds).
bool loop_pause_hold(const paths::AgentsHome& home, const OpenPrRow& row);

/// Whether the newest live "merge-order:{node}:after:{other}" ruling names an
/// other node that is not done (an unreadable graph holds; an unreadable
/// decision store does not).
bool merge_order_hold(const paths::AgentsHome& home, std::string_view node);

/// The head of a PR status that is settled red on an open PR; none otherwise.
std::optional<std::string> settled_red_head(const json_text::Json& status);

/// What the decision is made from.
struct NudgeInput {
  LadderState state;
  std::optional<std::int64_t> transcript_age_s;
  std::optional<std::int64_t> activity_at;  ///< now minus the age, saturating
  std::optional<std::string> settled_head;
  std::int64_t threshold_s = 0;
  std::int64_t now = 0;
  bool held = false;
  bool live = false;
  bool busy = false;
};

/// The next rung.
enum class NudgeRung { Wait, Paused, Escalate, Mail, Resume };

/// "wait", "paused", "escalate", "mail" or "resume".
std::string_view label(NudgeRung rung);

/// A rung with the state it leaves.
struct Decided {
  NudgeRung rung = NudgeRung::Wait;
  LadderState state;
};

/// The decision; pure. It resets the counters after activity or on a new
/// settled red head, and never stamps a nudge: the arm does when it acts.
Decided decide(const NudgeInput& input);

/// What a runner returns.
struct RunOutput {
  std::int32_t code = 0;
  std::string stdout_text;
  std::string stderr_text;
};

/// Runs an argv (program first) in a working directory.
using Runner = std::function<RunOutput(const std::vector<std::string>& argv, const std::string& cwd)>;

/// The decision with the status the read found (none when no read was made or
/// it gave no JSON object line).
struct NudgeDecision {
  LadderState state;
  NudgeRung rung = NudgeRung::Wait;
  std::optional<json_text::Json> status;
};

/// The decision for one row, reading the PR's status through `run` only when the
/// session is quiet past the threshold, not nudged recently, not paused by a
/// fleet incident, and the row has a PR.
NudgeDecision decide_with_read(const OpenPrRow& row, const LadderState& state, bool merge_hold, bool loop_hold,
                               std::int64_t threshold_s, std::int64_t now, const Runner& run);

/// How long `ladder_run` lets a child run: 180 s to resume, 110 s to send mail, 30 s otherwise.
std::chrono::seconds ladder_timeout(const std::vector<std::string>& argv);

/// The runner both callers use: "… pr status N" is answered in process by the PR
/// status door; any other argv runs as a bounded child.
RunOutput ladder_run(const std::vector<std::string>& argv, const std::string& cwd);

/// The sweep's dry-run nudge plan (`gc::NudgePlanner`): `plan_with` over the
/// sweep's open-PR rows with the ladder's own runner.
std::vector<std::pair<std::string, std::string>> sweep_plan(const paths::AgentsHome& home,
                                                            const std::vector<gc_sweep::OpenPrRow>& rows,
                                                            std::int64_t threshold_s, std::int64_t now);

/// The dry run: each row's id with the label of its rung, in row order.
std::vector<std::pair<std::string, std::string>> plan_with(const paths::AgentsHome& home,
                                                           const std::vector<OpenPrRow>& rows, std::int64_t threshold_s,
                                                           std::int64_t now, const Runner& run = ladder_run);

}  // namespace jiv::pr_nudge
