#pragma once
// One mux setting from the `config.toml` files: the pinned file alone when
// JIV_CONFIG names one; else the project file of the repository root, then that
// of the main checkout behind a worktree, then the global file. The first file
// that holds the key as a scalar decides; files are never merged and nothing is
// cached, so an edited file counts at the next read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::agents_config {
class ConfigValue;
}

namespace jiv::mux_config {

namespace fs = std::filesystem;

/// A reader of one file: the key's text form there, or nothing.
using FileReader = std::function<std::optional<std::string>(const fs::path&)>;

/// The text form of a scalar: strings as they are, integers in decimal, floats in
/// their shortest form (2.0 is "2"), booleans as true/false; nothing otherwise.
std::optional<std::string> scalar(const agents_config::ConfigValue& v);

/// `s` with its ASCII letters lower-cased (the settings compare no other case).
std::string ascii_lower(std::string_view s);

/// "1", "true", "yes", "on" / "0", "false", "no", "off", in any ASCII case, whole.
std::optional<bool> parse_bool(std::string_view text);

/// The nearest directory at or above `dir` holding an entry `.git`; else `dir`.
fs::path repo_root_from(const fs::path& dir);

/// The main checkout behind a worktree's `.git` file, when it is another existing directory.
std::optional<fs::path> canonical_root_with(const fs::path& root, bool switched_off);

/// The repository root, then the canonical root when there is one.
std::vector<fs::path> config_roots(const fs::path& start);

/// The global file: from JIV_GLOBAL_SETTINGS_PATH ("settings.yaml" names the
/// config.toml beside it, a .toml path itself, anything else none), else ~/.jiv/config.toml.
std::optional<fs::path> global_config_toml();

/// `key` in the top-level table `config` of the file, else at the top level.
std::optional<std::string> read_top_file(const fs::path& file, const std::string& key);

/// [table] key of one file.
std::optional<std::string> config_str(const fs::path& file, const std::string& table, const std::string& key);
/// [table.sub] key of one file.
std::optional<std::string> config_nested_str(const fs::path& file, const std::string& table, const std::string& sub,
                                             const std::string& key);
/// A top-level key of one file.
std::optional<std::string> config_top_str(const fs::path& file, const std::string& key);

/// The setting as the file order gives it (see above).
std::optional<std::string> resolve_config_key(const fs::path& start, const FileReader& reader);

/// [table] key resolved from `start`.
std::optional<std::string> mux_setting(const fs::path& start, const std::string& table, const std::string& key);

enum class RestorePolicy { Hold, Idle, Resume };
enum class CardGraph { Activity, Context };
enum class SplitOpens { Pane, Portal };

CardGraph card_graph(const fs::path& start);
SplitOpens split_opens(const fs::path& start);
bool status_row_enabled(const fs::path& start);
bool hover_focus_enabled(const fs::path& start);
bool load_readout_detailed(const fs::path& start);
bool resource_meter_enabled(const fs::path& start);
uint64_t threshold_secs(const fs::path& start);
uint64_t resource_meter_refresh_secs(const fs::path& start);
/// The restore policy; a bad `policy` value is reported through `warn` (stderr when none).
RestorePolicy mux_restore_policy(const fs::path& start, const std::function<void(const std::string&)>& warn = {});

/// The Obsidian settings: [obsidian] enabled (a boolean form, else false) and
/// vault (trimmed), each looked up on its own.
struct ObsidianCfg {
  bool enabled = false;
  std::optional<std::string> vault;
  static ObsidianCfg read(const fs::path& start);
};

/// The files whose [mux] keys tables the key map reads, in reading order: the
/// pinned file alone; else the global file, then the project files of the config
/// roots from the canonical root's to the repository root's.
std::vector<fs::path> mux_keys_table(const std::optional<fs::path>& global, const std::vector<fs::path>& roots);

/// The (action, key text) pairs of the [mux] keys table of one file's text, in
/// key order; a member that is not a string adds its warning instead.
std::vector<std::pair<std::string, std::string>> keys_from_toml(std::string_view file_text,
                                                                std::vector<std::string>& warnings);

/// The file the keys editor opens: the pinned file, else the project file of the repository root.
fs::path keys_file_path(const fs::path& start);

}  // namespace jiv::mux_config
