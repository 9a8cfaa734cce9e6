#pragma once
// The screen scrape sweep: a pane-hosted agent shows its condition on its
// screen, and the harness's readiness manifest names it. Each sweep reads the
// panes of the rows that have no hook-fed report, decides each row's next
// screen report from the one it has, commits every change in one registry
// transaction, and only then notifies and journals.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"

namespace jiv::paths {
class AgentsHome;
}
namespace jiv::daemon {
struct Emitter;
struct Ctx;
}  // namespace jiv::daemon
namespace jiv::proto {
struct AnswerablePrompt;
}

namespace jiv::scrape {

/// A report no older than this is not rewritten with the same content.
inline constexpr uint64_t kRefreshSecs = 60;
/// How long a new report stays authoritative.
inline constexpr uint64_t kReportTtlMs = 120000;
/// How long one mux call of a sweep may take. One hung `jiv` would otherwise
/// hold this sweep and, through the arm's running flag, every later one.
inline constexpr std::chrono::milliseconds kSweepMuxLimit{5000};

/// One row the sweep reads, as it stood when the sweep began.
struct ScrapeTarget {
  std::optional<state::ScreenStateReport> prior;
  std::string name;
  std::string harness_key;  ///< `harness` when set and not empty, else `legacy_provider`
  std::string mux_session;
  uint64_t pane_id = 0;
};

/// The rows to read, in row order: a running status, a mux pane, no inside-leg report.
std::vector<ScrapeTarget> scrape_targets(const state::Registry& reg);

/// The deciding rule of a manifest evaluation, without its prompt.
struct Verdict {
  std::string rule_id;
  std::string state;
  bool skip_state_update = false;
};

/// The row's next report, or none to leave it as it is.
std::optional<state::ScreenStateReport> decide(const std::optional<state::ScreenStateReport>& prior,
                                               const std::optional<Verdict>& verdict,
                                               const std::optional<proto::AnswerablePrompt>& answerable,
                                               uint64_t now_seconds, const std::string& now_text);

/// One planned change to one row; a report of none clears the row's report.
struct Update {
  std::string name, session;
  uint64_t pane_id = 0;
  std::optional<state::ScreenStateReport> report;
};

/// What became of an update inside the registry transaction.
enum class Applied : uint8_t {
  planned,  ///< the row took the new report
  cleared,  ///< the row gained a hook-fed report since the read, so its screen report went
  skipped,  ///< the row is gone or its pane changed since the read: nothing done
};

/// The sweep's mutation, inside the transaction: each update re-checked against
/// the row as it now stands. `notices` gets (name, rule) for each row the
/// mutation turns "blocked" when `notify_on_blocked`.
std::vector<Applied> apply_updates(state::Registry& reg, const std::vector<Update>& updates, bool notify_on_blocked,
                                   std::vector<std::pair<std::string, std::string>>& notices);

/// What a sweep runs against; the daemon's defaults unless a test narrows them.
struct SweepSetup {
  std::optional<std::string> jiv;  ///< the `jiv` program; `jiv_bin()` when none
  std::chrono::milliseconds mux_limit = kSweepMuxLimit;
};

/// One sweep over the home's registry (synchronous: children and the registry
/// transaction run on the calling thread).
void scrape_sweep(const paths::AgentsHome& home, const daemon::Emitter& emitter, bool notify_on_blocked,
                  const SweepSetup& setup = {});

/// The fleet arm: one sweep with the daemon's notice setting.
void run_arm(const daemon::Ctx& ctx);

}  // namespace jiv::scrape
