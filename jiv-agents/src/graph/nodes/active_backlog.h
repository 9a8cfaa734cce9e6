#pragma once
// Which territories of live teams the active-backlog drive may work on, with
// which limits, and when none, why: drain targets built from the territories,
// the held nodes left out, and a report with its skip reason.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::active_backlog {

using graph_store::Json;

/// The drive's configuration as read for a directory.
struct ActiveBacklogFacts {
  std::optional<std::uint64_t> interval_seconds;        ///< absent when it cannot be read
  std::optional<std::map<std::string, bool>> projects;  ///< per-project enabled flags
  bool default_enabled = false;
  std::uint32_t failure_limit = 0;
  std::uint32_t max_concurrent = 1;
  /// False without an interval; else the project's flag (table; false without a
  /// name) or the one flag for every name.
  bool is_enabled_for(const std::optional<std::string>& project) const;
  /// True when some project can be enabled at all.
  bool any_enabled() const;
};

/// The drive's configuration for `start`: the `active_backlog` table of the first
/// `config.toml` that has one, whole (keys are not merged across files), over
/// the defaults interval 300, disabled, failure limit 3 and one at a time. Never fails.
ActiveBacklogFacts active_backlog_facts(const std::filesystem::path& start);

/// One territory of a live team.
struct Territory {
  std::string scope;
  std::vector<std::string> members;
  std::string project;
  std::string cwd;
  bool leadless = false;
  std::uint8_t rung = 0;
};

/// One drain target.
struct ResolvedTarget {
  std::string project;
  std::string cwd;
  std::uint64_t interval_seconds = 0;
  std::uint32_t failure_limit = 0;
  std::optional<std::string> mission;
  std::string scope;
  std::uint8_t rung = 0;
  bool leadless = false;
  std::vector<std::string> members;
  std::uint32_t max_concurrent = 1;
  /// The ten keys in declaration order.
  Json to_json() const;
};

/// A value that is not a drain target.
struct DecodeError {
  std::string text;
  std::string message() const { return text; }
};
/// Decodes a target from an object (unknown keys skipped) or an array in field order.
Result<ResolvedTarget, DecodeError> target_from_json(const Json& value);

/// Sorts target objects by their `scope` text (missing or not text as ""), stably.
void order_targets(std::vector<Json>& targets);

/// What the drain makes of the territories.
struct DrainTargets {
  std::vector<Json> targets;
  std::uint32_t disabled = 0;
  std::uint32_t pathless = 0;
  std::vector<std::pair<std::string, std::string>> held;  ///< (scope, question id)
};
/// The target objects of the enabled territories with a path, held missions left out.
DrainTargets drain_targets_json(const ActiveBacklogFacts& facts, const std::vector<Territory>& territories,
                                const std::map<std::string, std::string>& held);

/// The report of one planning round.
struct DrainResolve {
  std::vector<ResolvedTarget> targets;
  std::optional<std::string> skip_reason;
  std::optional<std::string> error;
  std::uint64_t missions = 0;
};
/// The report from the facts, the territories (or why they could not be resolved) and the held map.
DrainResolve resolve_targets_report(const ActiveBacklogFacts& facts,
                                    const std::variant<std::vector<Territory>, std::string>& territories,
                                    const std::map<std::string, std::string>& held);

}  // namespace jiv::active_backlog
