#pragma once
// The command lines of headless Codex runs: `codex exec --json` for a first turn
// and `codex exec resume <id> --json` for a follow-up, with the sandbox,
// approval and hook-trust flag groups they are made of.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::codex_ask {

/// The yolo or workspace-write sandbox flags of a new run.
std::vector<std::string> sandbox_flag(bool yolo);
/// The sandbox flag of a resumed run (its sandbox comes through `-c` otherwise).
std::vector<std::string> sandbox_flag_resume(bool yolo);
/// "--ask-for-approval never" unless yolo.
std::vector<std::string> approval_flag(bool yolo);

/// The hook-trust flag for `version`: present from Codex 0.148.0 on.
std::vector<std::string> hook_trust_tokens(const std::optional<std::string>& version);
/// The hook-trust flag for the Codex in force (`JIV_CODEX_VERSION`, else the installed one, cached).
std::vector<std::string> hook_trust_flag();
/// The version named by a `JIV_CODEX_VERSION` value: its first run of three dotted numbers.
std::optional<std::string> version_from_text(const std::string& value);
/// Forgets the cached installed version, so the next flag asks the program again.
void reset_version_cache();

/// The first-turn command line, the program first.
std::vector<std::string> build_argv_create(const std::filesystem::path& work_dir, const std::string& prompt, bool yolo,
                                           const std::optional<std::string>& model,
                                           const std::optional<std::string>& effort,
                                           const std::optional<std::string>& add_dir,
                                           const std::vector<std::string>& extra_args);

/// The follow-up command line, the program first.
std::vector<std::string> build_argv_resume(const std::filesystem::path& work_dir, const std::string& session_id,
                                           const std::string& prompt, bool yolo,
                                           const std::optional<std::string>& effort);

}  // namespace jiv::codex_ask
