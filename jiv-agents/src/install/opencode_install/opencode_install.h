#pragma once
// The system's OpenCode integration written into OpenCode's configuration
// directory: the source checkout it is taken from, the files it becomes (the
// plugin file, the command wrappers, the subagents rendered for the installed
// OpenCode's permission contract, the primary agent, the skill trees), the
// manifest that records what the install owns, the install and uninstall that
// touch only owned files, and the two views of the result (from files alone,
// and from what OpenCode reports it loads).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::opencode_install {

/// The record of what an install owns in one configuration directory.
struct Manifest {
  std::string version;
  std::map<std::string, std::string> files;  ///< key relative to the directory -> BLAKE3 hex of the bytes written
  std::string opencode_contract;             ///< "1.x", "2.x", or empty when never recorded
};

/// JIV_OPENCODE_BIN when set and not empty; else ~/.opencode/bin/opencode when it is a
/// regular file; else "opencode", found on PATH when it runs.
std::string opencode_bin();

/// `opencode-install-<h>.json` in the plugin state root, <h> the first 12 hex digits of the
/// BLAKE3 digest of the directory's canonical path text (the path as given when it has none).
std::filesystem::path manifest_path(const std::filesystem::path& config_dir);

/// The manifest of `config_dir`; none when it is absent, unreadable or malformed.
std::optional<Manifest> read_manifest(const std::filesystem::path& config_dir);

/// The manifest's file form: two-space indented, keys in record order, one newline at the end.
std::string manifest_text(const Manifest& m);

/// The string `version` of the tree's `.claude-plugin/plugin.json`, else "unknown".
std::string plugin_version(const std::filesystem::path& root);

/// Both `.claude-plugin/plugin.json` and the OpenCode plugin file are regular files under `dir`.
bool is_jivane_tree(const std::filesystem::path& dir);

/// The first jivane tree of: the recorded plugin root, the staged copy, `cwd`'s repository root.
Result<std::filesystem::path, std::string> resolve_source(const std::filesystem::path& cwd);

/// The plugin version of the tree resolved from the working directory; none without a tree.
std::optional<std::string> source_version();

/// The first usable `description` of a leading front-matter block.
std::optional<std::string> frontmatter_value(std::string_view text);

/// Every file below `dir` read whole into `out` under `prefix`/relative path, links to
/// directories followed; a directory already on the walk's own path (a link back to an
/// ancestor) is skipped.
Result<void, std::string> walk_files(const std::filesystem::path& dir, const std::string& prefix,
                                     std::map<std::string, std::string>& out);

/// Relative path -> the exact bytes the install writes there.
using EntryMap = std::map<std::string, std::string>;

/// The entry map of a source tree for the given contract. Warnings go to `warnings`
/// when given, else to standard error, one line each.
Result<EntryMap, std::string> build_entries(const std::filesystem::path& root, bool is_2x,
                                            std::vector<std::string>* warnings = nullptr);

/// A double-quoted YAML scalar: backslashes doubled, then double quotes escaped.
std::string yaml_quote(std::string_view text);

/// The names of a bracketed list; none when the value is not one.
std::optional<std::vector<std::string>> bracket_names(std::string_view value);

/// One subagent rendered for OpenCode; none when the agent is skipped.
std::optional<std::string> agent_file(std::string_view text, std::string_view stem, bool is_2x,
                                      std::vector<std::string>* warnings = nullptr);

/// OpenCode's configuration directory and how it was found ("env", "debug paths", "fallback").
struct ConfigDir {
  std::filesystem::path dir;
  std::string source;
};
ConfigDir config_dir_resolved();

/// The bound of every OpenCode run the installer makes, in seconds.
inline constexpr std::uint64_t kOpencodeRunBoundSecs = 30;

/// `program args...`'s standard output when it exits 0 within the bound with at most 32 MiB; else nothing.
std::optional<std::string> run_bounded(const std::string& program, const std::vector<std::string>& args);

struct LegacyReplacement {
  std::string path;
  std::string backup;
};

struct InstallReceipt {
  std::string status;
  std::string version;
  std::filesystem::path config_dir;
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> kept;
  std::uint64_t removed = 0;
  std::filesystem::path manifest;
  std::string contract;
  std::optional<std::string> opencode_version;
  std::string opencode_bin;
  std::string config_dir_source;
  std::vector<LegacyReplacement> replaced_legacy;

  json_text::Json to_json() const;
};

struct UninstallReceipt {
  std::string status;
  std::filesystem::path config_dir;
  std::uint64_t removed = 0;
  std::vector<std::string> kept;

  json_text::Json to_json() const;
};

/// Writes the entry map of the tree resolved from `cwd` into the configuration directory.
Result<InstallReceipt, std::string> install(const std::filesystem::path& cwd);

/// Removes what the manifest lists, unless edited, prunes the directories left empty and the manifest.
Result<UninstallReceipt, std::string> uninstall();

/// Whether the install is absent, partial, stale or installed, judged from files alone.
json_text::Json installed_status();

/// What OpenCode reports as loaded; a set is none when its catalog could not be read.
struct LoadedCatalog {
  std::optional<std::set<std::string>> commands;
  std::optional<std::set<std::string>> agents;
  std::optional<std::set<std::string>> skills;
};
LoadedCatalog read_loaded_catalog(const std::string& program, const std::filesystem::path& config_dir);

struct DoctorLine {
  std::string level;
  std::string text;
};

/// The full status report: what OpenCode loads against the manifest, drift, the audit, doctor lines.
json_text::Json status_json();

}  // namespace jiv::opencode_install
