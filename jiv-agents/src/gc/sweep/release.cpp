/*
 * Decides whether an operator's release still applies to a row and which kind of hold it
 * overrides, words the refusals, and closes the open do row that a release lets go. The matching
 * and wording functions work on their arguments alone; the settle pair reads the graph and has it
 * changed. settle_released_do_row hands the production steps to settle_released_do_row_with, which
 * looks the row up again by node and session and then retries the close until it succeeds or the
 * attempts run out.
 */
#include "gc/sweep/release.h"

#include <fmt/format.h>

#include <chrono>

#include "drivers/claude/claude_adopt.h"
#include "gc/sweep/graph_rows.h"
#include "gc/sweep/hold_words.h"
#include "gc/sweep/retire_commit.h"
#include "graph/api/typed_api.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc_sweep {

namespace {
// Five attempts have four pauses between them, so the pauses add at most one second to a refused
// settle.
constexpr int kReleaseSettleAttempts = 5;
constexpr std::chrono::milliseconds kReleaseSettlePause{250};
}  // namespace

bool Release::matches(std::string_view current_reason, std::string_view current_detail) const {
  // Stop holds are compared as a class, because "no terminal roster state" in the dry run may read
  // "pid 4 alive" by now and the release must still hold.
  if (stop_class(reason) && stop_class(current_reason)) return true;
  return reason == current_reason && detail == current_detail;
}

ReleaseKind release_kind(const Release& release) {
  if (release.reason == hold_reason::kOpenDoRow) return ReleaseKind::OpenDoRow;
  if (stop_class(release.reason)) return ReleaseKind::Stop;
  // The reason alone is not enough: the same reason with another detail falls through to None.
  if (release.reason == hold_reason::kTranscriptUnresolved && release.detail == hold_detail::kAbsenceIsNotQuiet)
    return ReleaseKind::TranscriptUnresolved;
  // The planning hold's detail is "{node} {status}: no close and no plan written by this session".
  constexpr std::string_view kPlanningTail = ": no close and no plan written by this session";
  // The strict size test asks for at least one character before the tail, so a detail that is the
  // bare tail gives None.
  if (release.reason == hold_reason::kPlanningUnfinished && release.detail.size() > kPlanningTail.size() &&
      release.detail.ends_with(kPlanningTail))
    return ReleaseKind::Planning;
  return ReleaseKind::None;
}

bool release_targets(const Release& release, const state::RegistryEntry& row) {
  return release.handle == retire_row_id(row);
}

std::string keep_reason_option(const std::optional<gc::KeepReason>& keep) {
  if (!keep) return "None";
  return "Some(" + gc::diagnostic(*keep) + ")";
}

std::string release_refused_hold(std::string_view id, const Release& release, std::string_view reason,
                                 std::string_view detail) {
  return fmt::format("{}: release refused: hold changed from {} ({}) to {} ({})", id, release.reason, release.detail,
                     reason, detail);
}

std::string release_refused_keep(std::string_view id, const Release& release,
                                 const std::optional<gc::KeepReason>& keep) {
  return fmt::format("{}: release refused: hold changed from {} ({}) to {}", id, release.reason, release.detail,
                     keep_reason_option(keep));
}

std::string release_refused_unfillable(std::string_view id, std::string_view node, std::string_view why) {
  return fmt::format("{}: release refused: the open do row on {} is not fillable: {}", id, node, why);
}

Result<void, std::string> settle_released_do_row(const paths::AgentsHome& home, std::string_view node,
                                                 std::string_view session_id) {
  return settle_released_do_row_with(home, node, session_id, production_settle_steps("reap-release"));
}

Result<void, std::string> settle_released_do_row_with(const paths::AgentsHome& home, std::string_view node,
                                                      std::string_view session_id, const SettleSteps& steps) {
  const auto graph = sweep_graph_path(home);
  auto rows = backlog::api::rows(graph);
  if (!rows) return Err("graph unreadable: " + rows.error().message());
  // Only the session is folded; the node below must match byte for byte.
  const std::string want = identity::ascii_lower(session_id);
  std::optional<StaleDoRow> target;
  for (auto& row : stale_open_do_rows(*rows)) {
    if (row.node == node && identity::ascii_lower(row.session_id) == want) {
      target = std::move(row);
      break;
    }
  }
  // A wrong node ends here as well as a wrong session, before any write is tried.
  if (!target) return Err(fmt::format("no open do row of session {} on a settled node", session_id));
  // Taken once and under the session id as the graph spells it, so each attempt passes the same
  // stamp.
  const auto stamp = claude_adopt::transcript_stamp(target->session_id);
  std::string error;
  for (int attempt = 1; attempt <= kReleaseSettleAttempts; ++attempt) {
    auto closed = steps.close(graph, *target, stamp);
    if (closed) return {};
    // Each error is retried alike, whatever its text, and only the last one reaches the caller.
    error = closed.error();
    // No pause follows the last attempt, since nothing is left to wait for.
    if (attempt < kReleaseSettleAttempts) steps.sleep(kReleaseSettlePause);
  }
  return Err(fmt::format("settle write refused: {} (after {} attempts)", error, kReleaseSettleAttempts));
}

}  // namespace jiv::gc_sweep
