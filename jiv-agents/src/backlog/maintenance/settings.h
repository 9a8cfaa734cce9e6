#pragma once
// What every piece of one maintenance pass shares: the settings read once per
// invocation, the seams through which the pass reaches outside stores and
// services (so tests give them fixed answers), the line sink and the flags.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backlog/maintenance_validity/predicates.h"
#include "backlog/maintenance_validity/sweep.h"
#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog::maintenance {

struct Settings {
  std::filesystem::path graph_path;
  std::optional<std::string> worktrees_base;
  std::optional<std::filesystem::path> history_path;
  std::optional<std::filesystem::path> decks_dir;
  json_text::Json validity_days = 60;
  json_text::Json validity_batch_size = 25;
  std::int64_t staleness_days = 30;
  std::int64_t max_failed_attempts = 3;
  std::int64_t abandoned_do_row_hours = 24;
  std::int64_t budget_seconds = 300;
  std::int64_t ready_staleness_days = 21;
  std::int64_t now_cap = 20;
  std::map<std::string, std::string> project_paths;
};

/// The settings of a pass run from `cwd`; never fails (unreadable values take
/// their defaults or stay unset).
Settings load_settings(const std::filesystem::path& cwd);

/// The merged documents the settings are read from, so the reading itself can be tested.
void apply_settings_documents(Settings& settings, const json_text::Json& backlog_merged,
                              const json_text::Json& global_merged);

/// A setting that is a JSON integer from 1 up; anything else gives `fallback`.
std::int64_t positive_int_setting(const json_text::Json* value, std::int64_t fallback);

using LiveClaimsSeam = std::function<Result<std::set<std::string>, std::string>()>;
using EventsSeam = std::function<std::vector<json_text::Json>()>;
/// Node id to the live, reachable worker agents on it, or why the roster could not be read.
using ReachableWorkersSeam = std::function<Result<std::map<std::string, std::vector<std::string>>, std::string>()>;

struct Seams {
  LiveClaimsSeam live_claims;
  EventsSeam events;
  validity::SlugSlot slug_from_node_cwd;
  ReachableWorkersSeam reachable_workers;
  validity::ExistsForSource validity_exists;
  validity::SearchSource validity_search;
  validity::RetroSource validity_retro;
  validity::AnalysisSource validity_analysis;
};

/// The line sink of a pass: each line written with its newline at once.
struct Out {
  std::function<void(const std::string&)> line_fn;
  std::function<void(const std::string&)> err_fn;
  void line(const std::string& text) const;
  void err(const std::string& text) const;
  /// Standard output and standard error.
  static Out standard();
};

struct Flags {
  bool apply = false;
  bool json = false;
  bool recheck = false;
  bool no_validity = false;
  bool suspect_reverts = false;
};

}  // namespace jiv::backlog::maintenance
