#pragma once
// Where mail-inject can deliver and whether it may deliver now: the Claude
// target behind a session (control socket and transcript), the harnesses whose
// sessions a pane keeper hosts, the route hint for an unproven control-socket
// paste, and the quiet wait that keeps mail out while the operator types, the
// session asks the operator something, or its stop hooks still run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "feed/operator_witness/operator_witness.h"

namespace jiv::mail_inject {

/// A Claude session that a control-socket delivery can reach.
struct InjectTarget {
  std::filesystem::path control_sock;
  std::string short_id;  ///< the worker's session id up to its first "-"
  std::string session_id;
  std::filesystem::path transcript;
};

/// The target, or "not-injectable" / "no-transcript".
using TargetOrWord = std::variant<InjectTarget, std::string>;

/// `resolve_target_in` over the Claude supervisor's and projects directories.
TargetOrWord resolve_target(const std::string& session);
TargetOrWord resolve_target_in(const std::string& session, const std::filesystem::path& daemon_dir,
                               const std::filesystem::path& projects_dir);

/// True for a harness whose contract row resumes interactively and has no attach.
bool keeper_lane_harness(const std::string& name);

/// The measured route for a thread row, whose control-socket paste proves nothing.
std::optional<std::string> route_hint_for_session(const std::filesystem::path& agents_home, const std::string& session);

/// Why the session must not be typed into now ("session-asking…" or "stop-hooks"), or nothing.
std::optional<std::string> session_hold(const std::filesystem::path& registry_path,
                                        const std::filesystem::path& projects_dir, const std::string& session,
                                        std::int64_t now_ms);

/// True when the transcript holds a turn that moved after `since_ms`.
bool turn_moved_since(const std::filesystem::path& transcript, std::int64_t since_ms);

/// The operator's typing into a session at `now_ms`, from an events journal.
using TypingProbe = std::function<operator_witness::TypingState(const std::filesystem::path& events,
                                                                const std::string& session, std::int64_t now_ms)>;

/// The clock and the hold probe of a quiet wait.
struct QuietServices {
  std::function<std::int64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<std::string>(const std::filesystem::path& registry, const std::filesystem::path& projects,
                                            const std::string& session, std::int64_t now_ms)>
      hold;
  TypingProbe typing;
  static QuietServices standard();
};

/// Nothing once the session is quiet; the last reason when `deadline` passes first.
std::optional<std::string> wait_for_quiet_in(const std::filesystem::path& events_path,
                                             const std::filesystem::path& registry_path,
                                             const std::filesystem::path& projects_dir, const std::string& session,
                                             std::chrono::milliseconds deadline, std::chrono::milliseconds poll,
                                             const QuietServices& services = QuietServices::standard());

/// Wall-clock milliseconds since the epoch; 0 before it.
std::int64_t now_ms();

}  // namespace jiv::mail_inject
