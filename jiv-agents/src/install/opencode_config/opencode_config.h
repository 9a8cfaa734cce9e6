#pragma once
// OpenCode's plugin arrays as the system's own plugin meets them: the
// configuration files that apply to a project, the entries there that get in
// the way (the outside oh-my-openagent plugin, npm specs named like the
// system's plugin), their removal from the global files with a backup and an
// undo line, and the outside plugin's model choices mapped onto the system's
// own agents. The OpenCode configuration directory is the caller's to resolve.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::opencode_config {

struct PluginConfigFile {
  std::filesystem::path path;
  bool project = false;  ///< found by the walk up from the project directory
};

enum class FindingKind { OhMyOpenagent, StrangerSpec };

/// "oh-my-openagent" or "stranger spec".
std::string_view kind_text(FindingKind kind);

/// One flagged plugin-array element: its text is the bytes [start, end) of the file as read.
struct Finding {
  std::filesystem::path file;
  std::string entry;
  std::size_t start = 0;
  std::size_t end = 0;
  FindingKind kind = FindingKind::OhMyOpenagent;
  bool project = false;
};

struct SuggestedAgentBlock {
  std::string block;                     ///< pretty-printed JSON, "{}" with no match
  std::vector<std::string> not_carried;  ///< outside agents with a model and no counterpart, sorted
};

/// The files to audit, in audit order, each once (the first occurrence keeps its flag):
/// `config_dir`'s four files, OPENCODE_CONFIG, OPENCODE_CONFIG_DIR's two, ~/.opencode's
/// two, then the project walk from `project_dir` up to the first directory holding `.git`.
std::vector<PluginConfigFile> plugin_config_files(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& project_dir);

/// The text without its `//` and `/* */` comments (newlines inside block comments kept).
std::string strip_comments(std::string_view text);

/// Which finding a plugin spec is, or none.
std::optional<FindingKind> classify_spec(std::string_view spec);

/// The findings of one file's text (its first top-level plugin array only).
std::vector<Finding> audit_text(std::string_view text, const PluginConfigFile& file);

/// The findings of every file that applies to `project_dir`, in file order, then element order.
std::vector<Finding> audit(const std::filesystem::path& config_dir, const std::filesystem::path& project_dir);

/// The outside plugin's configuration files that exist.
std::vector<std::filesystem::path> omo_config_paths(const std::filesystem::path& config_dir);

/// The (agent, model) pairs of ~/.omo/omo.jsonc, in file order; none when it cannot be read or has no agents object.
std::optional<std::vector<std::pair<std::string, std::string>>> omo_agent_models();

SuggestedAgentBlock suggested_agent_block(const std::vector<std::pair<std::string, std::string>>& models);

struct DisableOutcome {
  std::vector<std::string> undo;
  std::vector<std::string> problems;
};

/// Removes the findings' elements from their files (project files never), one file at a time.
DisableOutcome disable(const std::vector<const Finding*>& findings);

}  // namespace jiv::opencode_config
