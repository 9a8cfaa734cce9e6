#pragma once
// The shapes of throw-away scripts agents leave in evals jobs: the fixed rule
// table, the monitor attribute, and the walk that finds recent scripts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/regex/regex_engine.h"

namespace jiv::scratch {

/// One row of the rule table: the shape and its expression sources.
struct Rule {
  std::string_view name;
  std::vector<std::string_view> any;
  std::vector<std::string_view> all;
};

/// The 16 rules in priority order, sources exactly as stored.
const std::vector<Rule>& rules();

/// A rule with its sources compiled case-insensitively; a source that does not compile is left out.
struct CompiledRule {
  std::string name;
  std::vector<regex::Regex> any;
  std::vector<regex::Regex> all;
};

/// The compiled table, built once per process on first use.
const std::vector<CompiledRule>& rules_compiled();

/// The name of the first rule the text matches, or nothing.
std::optional<std::string> classify(std::string_view text);

/// What a script is beside its shape.
struct Attributes {
  bool monitor = false;  ///< a polling loop with a sleep after its opening
};

/// The monitor attribute of a script's text.
Attributes attributes(std::string_view text);

using WallTime = std::chrono::system_clock::time_point;

/// A recent script under a job's `tmp` directory.
struct CandidateFile {
  std::filesystem::path path;
  std::string job;
  WallTime modified;
  bool top_level = false;  ///< directly in `tmp`
};

/// The shell and Python scripts under each job's `tmp` modified within `window_days`
/// before `now`. Never fails; a directory reached twice (through a link) is walked once.
std::vector<CandidateFile> walk_jobs(const std::filesystem::path& jobs_dir, std::int64_t window_days, WallTime now);

namespace load_evals_config {
/// The parsed TOML table of one file; nothing when it cannot be read or parsed.
std::optional<toml::table> table_at(const std::filesystem::path& path);
}  // namespace load_evals_config

}  // namespace jiv::scratch
