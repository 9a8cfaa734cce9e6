#pragma once
// The argument lists that bring a harness session back in a terminal or a mux
// pane: the `resume-argv` verb, the rendered interactive resume form with the
// Codex additions, the pane-run words and the identity assignments.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace jiv::pane_relaunch {

/// The verb with the words after it; the exit code.
int run_resume_argv(std::span<const std::string> words);

/// The interactive resume words, not pre-exec composed, with the Codex additions.
std::optional<std::vector<std::string>> build_resume_argv_tokens_split(const std::string& harness,
                                                                       const std::string& session_id,
                                                                       const std::optional<std::string>& cwd,
                                                                       bool with_cd);

/// The same, pre-exec composed; `--cd` only for a non-empty directory.
std::optional<std::vector<std::string>> build_resume_argv(const std::string& harness, const std::string& session_id,
                                                          const std::optional<std::string>& cwd);

/// The mux's pane-run words for a command.
std::vector<std::string> mux_pane_run_argv(const std::string& server, const std::string& cwd,
                                           const std::vector<std::string>& command,
                                           const std::vector<std::string>& env_assignments,
                                           const std::optional<std::string>& worker);

/// The words that carry an agent's identity into a relaunched process, or the
/// refusal sentence of a value that cannot ride an env(1) assignment.
std::variant<std::vector<std::string>, std::string> mesh_identity_assignments(const std::string& name,
                                                                              const std::string& harness,
                                                                              const std::optional<std::string>& node);

/// One "KEY=value" word per pair, unquoted.
std::vector<std::string> env_prefixed(const std::vector<std::pair<std::string, std::string>>& pairs);

/// The words shell-quoted and joined by single spaces.
std::string print_relaunch_command(const std::vector<std::string>& words);

}  // namespace jiv::pane_relaunch
