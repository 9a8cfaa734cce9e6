#pragma once
// Claude Code asks once per directory whether the user trusts it and records
// the answer in its state file. A Claude agent started anywhere but in a pane
// cannot answer that prompt, so the spawn checks the record first and refuses
// with the fix when there is none.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace jiv::claude_workspace_trust {

/// What the preflight found.
struct Outcome {
  enum class Kind { NotApplicable, Trusted, Untrusted };
  Kind kind = Kind::NotApplicable;
  std::string trust_file;  ///< Untrusted: the displayed path of the file read
};

/// True, after printing the refusal on stderr, when a Claude spawn's working
/// directory is not trusted under the spawn's account; `JIV_SPAWN_GATE=0` skips it.
bool spawn_preflight_refuses(const nlohmann::ordered_json& params, std::string_view substrate);

/// The check for one spawn: not applicable unless the harness is "claude" and
/// the substrate is not "pane"; a relative `cwd` is taken from the current directory.
Outcome preflight(std::string_view harness, std::string_view substrate, const std::optional<std::string>& account,
                  std::string_view cwd);

/// The directory holding the account's `.claude.json`: the account's
/// `config_dir` in the global configuration, else `CLAUDE_CONFIG_DIR`, else `HOME`, else "/".
std::filesystem::path resolved_config_root(const std::optional<std::string>& account);

/// Nothing when `root`/.claude.json records trust for `cwd` (as given or
/// canonical); else the displayed path of that file.
std::optional<std::string> check(const std::filesystem::path& root, const std::filesystem::path& cwd);

/// "~/rest" under `HOME` when `HOME` is set; any other text unchanged.
std::filesystem::path expand_home(std::string_view text);

}  // namespace jiv::claude_workspace_trust
