#pragma once
// The question sweep arm. Questions and fleet tasks about a backlog node need
// nobody once the node is closed, and machine notices once filed as operator
// questions now belong to fleet tasks: a pass closes all three, at most every
// six hours while its passes succeed (the stamp holds across restarts), and
// reports itself as one `question_sweep` event.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::events {
class EventEmitter;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::question_sweep::arm {

/// Seconds between clean passes.
inline constexpr std::int64_t kPeriodSecs = 21600;
/// Who the sweep's close rows name.
inline constexpr const char* kClosedBy = "question-sweep";

/// What a pass decides from.
struct Facts {
  std::map<std::string, std::string> statuses;     ///< backlog node id to status
  std::vector<nlohmann::ordered_json> activity;    ///< the question rows as the settled test reads them
  std::string questions_text;                      ///< the question journals' rows, one per line
};

/// The facts of the backlog and question journals of (`cwd`, `home`).
Facts read_facts(const std::filesystem::path& cwd, const std::filesystem::path& home);

/// What a pass reaches outside itself; the defaults are the real ones.
struct Deps {
  std::function<Facts(const std::filesystem::path& cwd, const std::filesystem::path& home)> reader = read_facts;
  /// Appends one row to the questions journal; its refusal as text.
  std::function<Result<void, std::string>(const std::filesystem::path& journal, const nlohmann::ordered_json& row)>
      append;
  Deps();
};

/// One pass at Unix second `now` over the agents home; true when anything was
/// closed or moved.
bool question_sweep_in(const std::filesystem::path& home, const events::EventEmitter& emitter, std::int64_t now,
                       const Deps& deps = Deps());

/// The arm's body on the blocking pool: one pass unless one is already
/// running in this process (the process-wide in-flight flag).
void daemon_tick(const std::filesystem::path& home, std::int64_t now);

/// The scheduler's line: `daemon_tick` at the current time.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::question_sweep::arm
