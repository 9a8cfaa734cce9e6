#include "board/backlog_view/sources.h"

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "board/backlog_view/side_facts.h"
#include "mux/settings/companions.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::backlog_view {

namespace {

using Clock = std::chrono::steady_clock;

// The sweep runs every few seconds beside the board; a slow one is dropped
// rather than waited for, and the reader keeps its last overlay.
constexpr auto kSweepLimit = std::chrono::milliseconds(800);
// A hung tracker door would otherwise hold the board reader's worker for good.
constexpr auto kSnapshotLimit = std::chrono::seconds(30);

std::string agents_program() { return mux_config::paired_bin("JIV_AGENTS_BIN", "jiv-agents"); }

}  // namespace

std::optional<LiveClaims> run_claim_sweep() {
  auto run = bounded_cmd::output_until(bounded_cmd::Command(agents_program(), {"claim", "sweep", "--json"}),
                                       Clock::now() + kSweepLimit);
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  return live_claims_from_sweep(text::utf8_lossy(run->out));
}

std::optional<std::string> read_snapshot() {
  auto run = bounded_cmd::output_until_stdin(bounded_cmd::Command(agents_program(), {"backlog", "get"}),
                                             Clock::now() + kSnapshotLimit, kSnapshotRequest);
  if (!run || run->timed_out || !run->success()) return std::nullopt;
  std::string out = text::utf8_lossy(run->out);
  if (!json_text::parse(out)) return std::nullopt;
  return out;
}

}  // namespace jiv::backlog_view
