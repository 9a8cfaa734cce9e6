#pragma once
// The lead eval arm. When a lead's tenure is over its work is evaluated once:
// every ten minutes each lead session that stopped checking in at least 30
// minutes ago, is no longer a live lead and has no entry of its own in its
// project's leads directory is folded by `jiv-agents intel --session {id}
// --windows --write {dir}`. A failed fold leaves a fold-failed index there, so
// the session is not folded again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::daemon {
struct Ctx;
}

namespace jiv::lead_eval::arm {

inline constexpr std::chrono::seconds kPeriod{600};
/// How long a lead has been quiet before its tenure counts as over.
inline constexpr std::int64_t kQuietSecs = 1800;
/// The fold has no deadline of its own; this keeps one hung fold from holding
/// the arm, and a blocking thread, for ever.
inline constexpr std::uint64_t kFoldSecs = 3600;

/// What a pass did, for its tick row.
struct Outcome {
  std::optional<std::string> skip_reason;
  std::uint64_t acted = 0;
  std::string detail;
};

/// What a pass reaches outside itself; the defaults are the real ones.
struct Deps {
  std::function<std::int64_t()> now_s;
  std::function<Result<nlohmann::json, std::string>(const std::vector<std::filesystem::path>&)> scan;
  std::function<std::optional<std::filesystem::path>(const std::string& harness, const std::string& session)>
      transcript_for;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)> plans_dir;
  /// The program that serves `intel`.
  std::string intel_program;
  std::uint64_t fold_secs = kFoldSecs;
};

/// The running system's: the `jiv-agents` beside this program when there is
/// one, else the one on PATH.
Deps live_deps();

/// The due rule over the last check-in of each holder session: quiet since
/// the cutoff, not a live lead, with a transcript whose first working
/// directory resolves a leads directory holding no entry of its prefix. Due
/// sessions as (last check-in, session), most recent first; the last lookup
/// error, which suspends every fold of the pass.
struct Due {
  std::vector<std::pair<std::int64_t, std::string>> sessions;
  std::optional<std::string> lookup_error;
};
Due due_sessions(const std::map<std::string, std::int64_t>& last_checkin, const std::vector<std::string>& live_leads,
                 std::int64_t now, const Deps& deps);

/// One pass over the agents home.
Outcome run_arm(const std::filesystem::path& agents_home, const Deps& deps);

/// The arm's body on the blocking pool: one pass and its tick row.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::lead_eval::arm
