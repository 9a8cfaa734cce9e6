#pragma once
// The lead delegation guard: a promoted lead that holds an org-shaped lead
// manifest operates the machine and delegates; it does not write the
// repository's source. Every other session, and every call it cannot judge, passes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::lead_guard {

/// The `lead-guard` hook verb (optional `--wire agy`); returns the exit status.
int run(const std::vector<std::string>& words);

/// The absolute path a target resolves to: links followed through its nearest existing ancestor.
std::filesystem::path real_of(std::string_view target, const std::filesystem::path& cwd);

/// True when the target lies at or under the prefix, compared component by component.
bool real_prefix(std::string_view target, const std::filesystem::path& cwd, const std::filesystem::path& prefix);

/// True when `dir` holds a regular `CACHEDIR.TAG` that begins with the standard signature.
bool marks_build_output(const std::filesystem::path& dir);

/// The write roots of `lead.write_roots` (a text or an array of texts) under the repository root.
std::vector<std::filesystem::path> write_roots(const std::optional<std::vector<std::string>>& value,
                                               const std::filesystem::path& repo_root);

/// True when a lead may write the target.
bool permitted(std::string_view target, const std::filesystem::path& cwd, const std::filesystem::path& repo_root,
               const std::vector<std::filesystem::path>& roots);

}  // namespace jiv::lead_guard

namespace jiv::lead_guard_wire {

/// The agy payload in the Claude form; null when it is not an object.
nlohmann::ordered_json agy_to_claude(const nlohmann::ordered_json& payload);

/// The first write target of the call that `permit` refuses, or none.
std::optional<std::string> read_denied(std::string_view tool, const nlohmann::ordered_json& tool_input,
                                       const std::vector<std::string>& bash_targets,
                                       const std::function<bool(std::string_view)>& permit);

/// The target paths of an apply-patch text.
std::vector<std::string> patch_targets(std::string_view command);

/// The refusal message for a denied target.
std::string deny_text(std::string_view target, const std::filesystem::path& repo_root);

/// True when the transcript lies in `<session>/subagents/`.
bool is_subagent_transcript(std::string_view transcript, std::string_view session_id);

/// True when the transcript's end holds an unanswered Task or Agent call.
bool transcript_is_open_spawn(std::string_view transcript);

}  // namespace jiv::lead_guard_wire
