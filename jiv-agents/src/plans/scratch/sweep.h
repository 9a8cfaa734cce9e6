#pragma once
// One scratch sweep: the control run, the walk, the pairs and their
// observations, and the filing decision of each recurring shape.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result/result.h"
#include "plans/scratch/evidence.h"

namespace jiv::events {
class EventEmitter;
}

namespace jiv::scratch {

/// The paths one sweep works on.
struct SweepPaths {
  std::filesystem::path jobs_dir;
  std::filesystem::path events_path;
  std::filesystem::path graph_path;
  std::filesystem::path repo_root;
  std::optional<std::filesystem::path> fixtures_dir;
};

/// Runs the umbrella program with the arguments: its standard output, or why not.
using JivRunner = std::function<Result<std::string, std::string>(const std::vector<std::string>&)>;

/// A backlog node that carries a scratch-shape origin.
struct KeyedNode {
  std::string id, status;
  std::optional<WallTime> completed_at;
  std::optional<WallTime> last_activity;
};

/// The decision for one shape.
struct Filing {
  struct Fold {
    std::string id;
    std::optional<WallTime> last_activity;
  };
  struct Suppressed {
    std::string id;
  };
  struct File {
    std::optional<std::string> caused_by;
  };
  std::variant<Fold, Suppressed, File> what;
};

/// The control run over the fixtures: nothing when every specimen agrees, else the message.
std::optional<std::string> control_run(const std::optional<std::filesystem::path>& fixtures);

/// The graph's scratch-shape nodes by their `origin_evidence`, in row order; none when the graph cannot be read.
std::map<std::string, std::vector<KeyedNode>> keyed_nodes(const std::filesystem::path& graph_path);

/// Fold into the open node, stay quiet for a recent close, or file (caused by an older close).
Filing resolve_filing(const std::vector<KeyedNode>& nodes, WallTime cutoff);

/// One sweep's receipt lines.
std::vector<std::string> run_sweep(const SweepPaths& paths, std::uint64_t threshold, std::uint64_t window_days,
                                   bool dry_run, const events::EventEmitter* emitter, const JivRunner& jiv,
                                   WallTime now);

/// `now` minus `days` whole days; nothing when that leaves the calendar.
std::optional<WallTime> cutoff_of(WallTime now, std::uint64_t days);

}  // namespace jiv::scratch
