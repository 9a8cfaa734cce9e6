#pragma once
// How a stopped or detached Claude session is entered again: the transition, the
// mechanism (attach, respawn or bg-resume), and the exact program arguments,
// environment, working directory and account binding a caller must use. The
// resolver only describes; it starts nothing, and it refuses with a sentence
// naming the fix whenever re-entering would have to guess.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::claude_ask {
struct ClaudeHome;
}

namespace jiv::reentry {

/// What the caller asks for.
enum class Transition { Attach, Resume, Recover, Revive };

/// The word of a transition ("attach", "resume", "recover", "revive").
std::string_view transition_word(Transition t);

/// A route recovered from the transcript and recorded on the row.
struct RecoveredRoute {
  std::string model;
  std::string provider;
  std::string route_settings_path;
};

/// One resolved re-entry.
struct ReentryPlan {
  Transition transition = Transition::Resume;  ///< the effective transition
  std::string mechanism;                       ///< "attach", "respawn" or "bg-resume"
  std::string name;
  std::optional<std::string> jiv_id;
  std::optional<std::string> node;
  std::string session_id;
  std::string short_id;  ///< the transport key (the Claude job id)
  std::string launch_account;
  std::optional<std::string> claude_config_dir;
  std::optional<std::string> route_settings_path;
  std::string cwd;
  std::string substrate;
  std::optional<state::MuxRef> mux;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::optional<RecoveredRoute> recovered;  ///< off the wire

  /// The plan as its JSON rendering.
  json_text::Json to_json() const;
  /// Appends the "--model" and "--effort" this plan's words carry to `target`,
  /// so a resume built from the contract keeps the session's pins.
  void carry_pins(std::vector<std::string>& target) const;
};

/// The Claude configuration directory a launch account is bound to, none for an
/// api-key lane, or why it cannot be told.
using AccountBinding =
    std::function<Result<std::optional<std::filesystem::path>, std::string>(const std::string& account)>;

/// Asks `jiv config accounts show {account} --print-binding` for the account's CLAUDE_CONFIG_DIR.
Result<std::optional<std::filesystem::path>, std::string> shell_account_binding(const std::string& account);

/// The 8 hex digits before the first "-" of a session id, lower-cased; else empty.
std::string derived_short_id(std::string_view session_id);

/// "pane" for a row with a mux reference, "daemon" for an interactive host, else "bg".
std::string substrate_of(const state::RegistryEntry& row);

/// The directory a resumed Claude session must start in: the recorded one when the
/// transcript lives under its project folder, else a worktree's, else the newest
/// transcript's own cwd record, else the recorded one (each with its notice).
std::string resolve_resume_cwd(const claude_ask::ClaudeHome& home, const std::string& recorded,
                               const std::string& session_id);

/// The settings path a background job was last started with (its state.json's respawnFlags).
std::optional<std::string> saved_job_settings(const std::filesystem::path& state_file);

/// The resolver over rows already read: the plan or the refusal.
Result<ReentryPlan, std::string> resolve(const std::vector<state::RegistryEntry>& rows, const std::string& name,
                                         Transition transition, const std::optional<std::string>& session,
                                         const std::optional<std::string>& cwd_override,
                                         const claude_ask::ClaudeHome& home, const AccountBinding& binding);

/// Reads the registry, resolves, and records a recovered route on the row.
Result<ReentryPlan, std::string> resolve_reentry(const std::filesystem::path& registry, const std::string& name,
                                                 Transition transition, const std::optional<std::string>& session,
                                                 const std::optional<std::string>& cwd_override);

/// Why a plan must not be run as it stands (its first word is not the Claude
/// program, or it sets something that is not a variable name), naming the agent
/// `name`; none for a sound plan. Callers run a plan's words directly, never
/// through a shell, so these are the only checks it needs.
std::optional<std::string> plan_fault(const ReentryPlan& plan, std::string_view name);

}  // namespace jiv::reentry
