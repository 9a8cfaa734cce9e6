#pragma once
// A thread-lane session lives in a pane keeper (a `jiv-agents-worker --keeper`
// process hosting the harness child on a PTY behind a Unix socket). When that
// keeper is gone, a resume starts a new one around the harness's resume command
// line, proves that the keeper answering on the row's thread socket is the one it
// started and hosts the resumed session, checks that the child survives its first
// seconds, and only then turns the row into a live thread row. Every way out that
// leaves no revived keeper gives the resume's claims back.
//
// Exit codes: 0 revived, already live, or revived by a concurrent resume; 1 a
// launch error, a keeper that is not this revival's, no Identify in time, a child
// gone within its first seconds, an undelivered message; 13 a row gone, an
// unavailable contract, a posture refusal, a silent keeper, a keeper serving
// another session, a refused flip.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "resume/routes/resume_gate.h"

namespace jiv::keeper_revival {

/// One keeper launch.
struct LaunchSpec {
  std::vector<std::string> argv;  ///< the worker program first, then its arguments
  std::filesystem::path socket;
  std::filesystem::path cwd;
  std::filesystem::path log;  ///< "keeper.log" in the row's directory of the agents home
  std::string name;
  std::string harness;
  std::string session_id;
};

/// The worker's argv: program, "--keeper", "--sock" S, "--session" NAME,
/// "--pane-key" SESSION, "--cwd" CWD, "--", then the child command line.
std::vector<std::string> keeper_argv(const std::filesystem::path& worker, const std::filesystem::path& socket,
                                     const std::string& name, const std::string& session_id,
                                     const std::filesystem::path& cwd, const std::vector<std::string>& child);

/// A keeper this process started: its pid and the start time read right after
/// the start, so a later stop signals that process and no other.
struct Launched {
  uint32_t pid = 0;
  std::optional<uint64_t> start_time;
};

/// Starts the keeper detached in a session of its own (stdin and stdout the null
/// device, stderr appended to the log), the log's and socket's directories made
/// owner-only and the log 0600, the identity environment stamped. Not waited for.
Result<Launched, std::string> launch_keeper(const LaunchSpec& spec);

/// Stops a keeper this revival started: SIGTERM, up to 20 checks 50 ms apart, then
/// SIGKILL. Only while the pid still carries the start time it had at launch.
void terminate_keeper(const Launched& keeper);

/// What the revival reads of a keeper's Info answer.
struct ReplyParts {
  std::optional<std::string> session;  ///< the session id in the child argv
  std::optional<uint32_t> keeper_pid;
  std::optional<uint32_t> child_pid;
  bool operator==(const ReplyParts&) const = default;
};
ReplyParts reply_parts(const json_text::Json& info);

/// The last non-blank line of the log, trimmed; "(empty)" when there is none,
/// "(unreadable)" when the file cannot be read as UTF-8 text.
std::string last_line(const std::filesystem::path& log);

/// Journals a resume event ("agent_resumed", "agent_resume_failed") beside the agents home.
void append_resume_event(const std::filesystem::path& agents_home, const std::string& type, const std::string& name,
                         const std::string& harness, const std::string& session_id, const std::string& cwd,
                         const std::filesystem::path& socket, const std::optional<std::string>& reason);

/// What the revival was asked to bring back, from the resume verb.
struct Request {
  std::filesystem::path agents_home;
  std::string name;
  std::string harness;
  std::string session_id;
  std::string cwd;
  std::vector<std::string> resume_argv;
  std::optional<std::string> message;
  /// The node reservations the resume's gate took, given back on a failure.
  resume_gate::Reservation reserved;
};

/// The revival's side effects and clock; `production()` is the running system.
struct Seams {
  std::function<Result<Launched, std::string>(const LaunchSpec&)> launch;
  std::function<void(const Launched&)> stop;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  /// Gives the resume's claims back.
  std::function<void(const Request&)> release;
  static Seams production();
};

/// How long the confirmation may take, and how long the child must then survive.
inline constexpr std::chrono::seconds kConfirmLimit{10};
inline constexpr std::chrono::seconds kChildCheck{8};

/// The revival; the exit code of the verb.
int revive(const Request& request);
int revive_with(const Request& request, const Seams& seams);

}  // namespace jiv::keeper_revival
