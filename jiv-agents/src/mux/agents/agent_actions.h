#pragma once
// The bodies of the mux server's agent verb tasks: each runs one child of the
// system's own programs (`jiv-agents stop|rm|rename|reap`, `jiv agents mail
// send`) under its time-out, off the server's Core, and turns the outcome into
// the one notice line the client that asked is shown. Nothing here touches the
// server's state; the caller delivers the text.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "mux/agents/reentry_verdict.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::mux_agents::agent_actions {

using Clock = std::chrono::steady_clock;

/// How long every verb child but the peek may run before it is killed.
inline constexpr std::chrono::seconds kVerbTimeout{20};
/// Bytes kept of each output stream of a verb child: a child that floods cannot grow the server.
inline constexpr std::size_t kStreamKeep = std::size_t{1} << 20;
/// The mail text's longest form, in characters.
inline constexpr std::size_t kMailMaxChars = 400;

/// A `jiv-agents` verb's run as its notice reads it; at most one of the flags is set.
struct AgentVerbOutput {
  std::string stdout_text, stderr_text;  ///< lossy UTF-8; empty when timed out or unavailable
  bool success = false;                  ///< exited with status 0
  bool timed_out = false;
  bool unavailable = false;  ///< could not be started or followed
};

/// One child of a verb: its program, arguments, `JIV_CALLER_KIND=mux` (and the
/// extra variables), standard input the null device, both outputs captured up
/// to kStreamKeep, the whole child killed once `timeout` has passed.
Result<bounded_cmd::Output, bounded_cmd::Error> run_child(const std::string& program, std::vector<std::string> args,
                                                         Clock::duration timeout,
                                                         std::vector<std::pair<std::string, std::string>> extra_env = {});

/// `program verb target` under `timeout`.
AgentVerbOutput run_agent_verb(const std::string& program, Clock::duration timeout, const std::string& verb,
                               const std::string& target);

/// The stop notice (and rm's when no better line exists): "stopped X",
/// "stop X: timed out", "stop X: unavailable", "stop X: failed[: stderr]".
std::string render_agent_verb(std::string_view verb, std::string_view target, const AgentVerbOutput& run);

/// rm's notice: "removed X (last stdout line)" after a success that printed one, else render_agent_verb's.
std::string measure_remove_notice(std::string_view target, const AgentVerbOutput& run);

/// "{label}: spawning {program} failed: {error} (kind {kind}, errno {Some(n)|None})".
std::string spawn_failure_text(std::string_view label, std::string_view program, const bounded_cmd::Error& error);

/// The rename task: `program rename name --name new_name`, and its notice.
std::string run_agent_rename(const std::string& program, Clock::duration timeout, const std::string& name,
                             const std::string& new_name);
std::string rename_notice(std::string_view program, std::string_view name, std::string_view new_name,
                          const Result<bounded_cmd::Output, bounded_cmd::Error>& run);

/// The mail task: `program agents mail send --from-name mux-peek -- name text`, and its notice.
std::string run_mail(const std::string& program, Clock::duration timeout, const std::string& name,
                     const std::string& text);
std::string mail_notice(std::string_view program, std::string_view name,
                        const Result<bounded_cmd::Output, bounded_cmd::Error>& run);

/// The typed mail text with every C0, DEL and C1 control dropped and the ends
/// trimmed; "message is empty" or "message too long" (over kMailMaxChars) refuse it.
Result<std::string, std::string> sanitize_mail_text(std::string_view typed);

/// The reap task: `program reap --json --no-mux` with `JIV_REAP_PROGRESS=1`, and its closing line.
std::string run_reap(const std::string& program, Clock::duration timeout);
std::string reap_closing(std::string_view program, const Result<bounded_cmd::Output, bounded_cmd::Error>& run);
/// A successful reap's line from its standard output: "reaped N", or "reap: done" when it is not JSON.
std::string reap_notice(std::string_view stdout_text);
/// What the progress lines on standard error said before the deadline.
std::string reap_progress_note(std::string_view stderr_text);

// ---- Bringing an agent back ----

/// How long a re-entry plan and a respawn may run.
inline constexpr std::chrono::seconds kPlanTimeout{20}, kRespawnTimeout{60};

/// `program reentry-plan NAME --transition T`: the verdict, or the text the operator sees.
Result<spawn_journal::ReentryVerdict, std::string> run_reentry_plan(const std::string& program, Clock::duration timeout,
                                                                    const std::string& name,
                                                                    std::string_view transition);

/// Each plan of a batch under its key: a verdict, or the text the operator sees.
using PlanResults = std::map<std::string, Result<spawn_journal::ReentryVerdict, std::string>>;

/// The plan batch: `run_reentry_plan` with "revive" for each (key, row name) in
/// order, one child at a time; a later pair under one key replaces the earlier answer.
PlanResults run_plan_batch(const std::string& program, Clock::duration timeout,
                           const std::vector<std::pair<std::string, std::string>>& pairs);

/// The first (or with `last` the last) line of `text` that is not blank once every
/// control character is removed, as the removal leaves it.
std::optional<std::string> resume_output_line(std::string_view text, bool last);

/// The notice of a respawn of `name` by `jiv-agents resume`.
std::string render_resume_notice(const std::string& name, const AgentVerbOutput& out);

}  // namespace jiv::mux_agents::agent_actions
