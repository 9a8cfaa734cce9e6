#pragma once
// The arm watch: the control plane watching itself. The arms journal tick
// rows; every 300 s this pass folds them into one status per arm and, with the
// machine's stuck work and the teams that stood empty too long, tells the
// operator once per distinct set of findings ("control plane: needs
// attention"), no more often than the threshold. A clear pass forgets the last
// notice, so the next failure is told at once. Before telling, self-heal
// repairs what it safely can; lead settle runs on the same org payload.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "loops/arm_repair/heal.h"
#include "loops/stuck_work/stuck_work.h"
#include "loops/tick_ledger/arms.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::daemon {
struct Ctx;
}

namespace jiv::arm_watch {

inline constexpr std::chrono::seconds kPeriod{300};

/// What one watch evaluation did: 1 when a notice went out.
struct WatchOutcome {
  std::uint64_t acted = 0;
  std::optional<std::string> skip_reason;
  std::string detail;
};

/// The org payload, or why it could not be read.
using OrgPayload = Result<json_text::Json, std::string>;
/// The stuck-work search.
using StuckWork = Result<std::vector<stuck_work::Finding>, std::string>;

/// The findings of a stuck-work search, or none and "stuck work unread: {error}".
struct Split {
  std::vector<stuck_work::Finding> findings;
  std::optional<std::string> note;
};
Split split(const StuckWork& stuck);

/// The failing arms' trimmed lines, then the findings' lines, while the body
/// stays within 566 bytes, then "jiv agents status" (or "+{k} more: jiv agents
/// status" when k lines did not fit).
std::string notice_body(const std::vector<const tick_ledger::ArmStatus*>& failing,
                        const std::vector<stuck_work::Finding>& findings);

/// What the evaluation reaches outside itself; the defaults are the real ones.
struct Seams {
  /// The stuck-work search of the root directory.
  std::function<StuckWork(const std::filesystem::path& root)> stuck = stuck_work::collect;
  /// The operator notice (title, body, pointer); true when it landed.
  std::function<bool(const std::string&, const std::string&, const std::string&)> notify;
};

/// One watch evaluation over explained statuses (annotated here): stuck work
/// and team findings, self-heal, then the notice.
WatchOutcome tick_with_heal(std::vector<tick_ledger::ArmStatus>& statuses, bool install_off_main, bool self_heal,
                            std::uint64_t threshold_s, const std::filesystem::path& store, std::uint64_t now,
                            const std::filesystem::path& root, const OrgPayload& org,
                            const arm_repair::RepairRunner& run, const Seams& seams = {});

/// The lead settle row of a pass: (acted, skip reason, detail).
struct SettleRow {
  std::uint64_t acted = 0;
  std::optional<std::string> skip_reason;
  std::string detail;
};
SettleRow settle_row(const OrgPayload& org, const std::filesystem::path& root, std::uint64_t now);

/// One whole pass over an agents home from the daemon's root directory: both
/// tick rows journaled.
void run_pass(const paths::AgentsHome& home, const std::filesystem::path& root);

/// The arm's body on the blocking pool.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::arm_watch
