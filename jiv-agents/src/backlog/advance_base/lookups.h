#pragma once
// The small lookups the advance engine's steps share: the program's own
// executable, the selection child (`select-read`), the held questions, the
// walker claim, the auto-continue switch, the live-worked overlay, the
// staleness horizon and the RFC 3339 reading of journal stamps.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"

namespace jiv::backlog::advance {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

/// The program's own executable, which every child run of its own verbs starts.
std::optional<std::string> own_program();

/// How long the engine waits for each of its children, in seconds.
struct ChildBounds {
  std::uint64_t select_read = 180;
  std::uint64_t defer = 300;
  std::uint64_t route_slot = 30;
  std::uint64_t grid = 90;  ///< a grid lane's route-slot
  std::uint64_t launch = 600;  ///< `agents spawn` of a resolved dispatch
};
/// The bounds in force.
const ChildBounds& child_bounds();

/// The answer of `select-read {verb} {extra…}`, or the error text.
Result<Json, std::string> select_read(const std::string& verb, const std::vector<std::string>& extra);
/// The head of the ready frontier (null when there is none), or the error text.
Result<Json, std::string> next_node(const std::optional<std::string>& project);
/// Node id to held question, read at most every 30 s per process; empty on error.
std::map<std::string, std::string> held_questions();
/// "walker:" and the repository root of the current directory (else the directory).
std::optional<std::string> walker_key();
/// True when the walker claim of `root` is live or suspect.
bool walker_live_at(const std::string& root);
/// Whether auto-continue is on, and the setting that decided it ("env", "config", "autonomy").
std::pair<bool, std::string> auto_continue_resolve(const std::optional<fs::path>& root);
/// Node id to the live workers on it, or why the worked authority cannot say.
Result<std::map<std::string, std::vector<std::string>>, std::string> live_worked_overlay();
/// The staleness horizon in days (`backlog.staleness_days`, else 21).
std::int64_t guard_staleness_days(const std::optional<fs::path>& root);
/// Seconds since the Unix epoch of an RFC 3339 stamp, to the millisecond.
std::optional<double> rfc3339_to_epoch(std::string_view text);

}  // namespace jiv::backlog::advance
