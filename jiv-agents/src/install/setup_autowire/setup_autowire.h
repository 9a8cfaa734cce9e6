#pragma once
// `jiv config setup auto-wire`: wires the jiv plugin into Claude Code, Gemini CLI,
// Codex CLI, OpenCode, pi and the Antigravity CLI where each is on PATH, and
// prints one line per harness; setup reads those lines.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::setup_autowire {

namespace fs = std::filesystem;

struct WireOutcome {
  enum class Kind { Installed, AlreadyInstalled, NeedsManualFinish, Failed };
  Kind kind = Kind::Failed;
  std::string note;
  bool operator==(const WireOutcome&) const = default;
};

/// Program then arguments; the program's standard output, or an error text.
using Runner = std::function<Result<std::string, std::string>(const std::vector<std::string>&)>;

/// The programs the verb runs besides the harnesses.
struct Programs {
  std::optional<fs::path> agents;     ///< `jiv-agents` as the paired lookup gave it
  std::optional<fs::path> front_end;  ///< `jiv-py`, for the snippets; none when absent
};

/// The plugin's source as this build sets it; empty means none is configured.
struct PluginSource {
  std::string repo_url;
  std::string marketplace;
};
PluginSource built_plugin_source();

/// True for exactly "config setup auto-wire".
bool classify(std::span<const std::string> args);

/// The report for the harnesses on PATH; the verb's output (every line with its newline).
std::string report(const Programs& programs, const Runner& runner, const PluginSource& source);

/// Prints `report` with the real runner; exit 0 whatever the outcomes.
int run(const Programs& programs);

/// Claude Code's outcome: the skills-dir manifest, the plugin list, the plugin
/// commands, else a clone into the skills directory.
WireOutcome claude_wire(const fs::path& home, const Runner& runner, const PluginSource& source);

std::string outcome_line(std::string_view label, const WireOutcome& outcome);

struct AgyPaths {
  std::optional<std::string> adapter, role_adapter, guard_adapter;
  bool operator==(const AgyPaths&) const = default;
};
/// Three lines, "-" or empty for none; nothing for fewer than three.
std::optional<AgyPaths> parse_agy_paths(std::string_view text);

/// True when a JSON array holds an element whose `id` starts "jiv@" and is 4+ characters.
bool claude_list_has_jiv(std::string_view text);

WireOutcome parse_codex_receipt(std::string_view text);
WireOutcome parse_opencode_receipt(std::string_view text);

/// The trimmed output of `front_end -c snippet`; nothing on any failure.
std::optional<std::string> py_eval(const std::optional<fs::path>& front_end, const std::string& snippet);

/// Runs the command with no time limit, stdin closed, output captured.
Result<std::string, std::string> real_run(const std::vector<std::string>& command);

}  // namespace jiv::setup_autowire
