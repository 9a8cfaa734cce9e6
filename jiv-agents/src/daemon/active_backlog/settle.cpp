// Settling what the drive dispatched: the outcome of each unit on the mission's
// circuit breaker, the close of a node whose session finished, and the park
// (with its deferral) of a node that failed as often as the drain allows.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "daemon/active_backlog/drive.h"

namespace jiv::active_backlog::drive {

namespace {

using ojson = nlohmann::ordered_json;
using loop_runtime::CloseOutcome;
using loop_runtime::TerminationReason;

// The append result is dropped on purpose: a row that cannot be written does not stop the
// settling, and a breaker change made before it stays in force.
void settle_row(const loop_runtime::Journal& journal, const char* type, const ojson& data) { (void)journal.append(type, data); }

std::string trimmed_err(const bounded_cmd::Output& out) { return std::string(text::trim(text::utf8_lossy(out.err))); }

// An exit code in the optional form the drive's messages use: "Some(n)", or
// "None" when a signal ended the child.
std::string optional_code(const bounded_cmd::Output& out) {
  if (auto code = out.exit_code()) return fmt::format("Some({})", *code);
  return "None";
}

// The standard text of an exit status: "exit status: 1", "signal: 9 (SIGKILL)".
std::string status_text(const bounded_cmd::Output& out) {
  if (auto code = out.exit_code()) return fmt::format("exit status: {}", *code);
  if (auto sig = out.signal()) return *sig == 9 ? std::string("signal: 9 (SIGKILL)") : fmt::format("signal: {}", *sig);
  // Reached when the child neither exited nor was ended by a signal, so the raw wait status is
  // shown rather than nothing.
  return fmt::format("wait status: {}", out.status);
}

// Runs the defer verb; true when the node was deferred. Failures are printed
// to the daemon's standard error.
bool defer_node(const DrainConfig& config, const std::string& node_id, const std::string& reason) {
  // Two failures are told apart below: the verb could not be run at all, which carries an error
  // text, or it ran and exited non-zero, where the child's own standard error is the explanation.
  // Both return false and leave the node undeferred.
  auto ran = run_jiv(config, {"backlog", "defer", node_id, "--reason", reason}, config.read_timeout_seconds);
  if (!ran) {
    std::fprintf(stderr, "active-backlog: defer of %s could not run: %s\n", node_id.c_str(), ran.error().text.c_str());
    return false;
  }
  if (ran->success()) return true;
  std::fprintf(stderr, "active-backlog: defer of %s failed (exit %s): %s\n", node_id.c_str(), optional_code(*ran).c_str(),
               trimmed_err(*ran).c_str());
  return false;
}

// Counts one failed drain against the node and, when the breaker says the limit is reached, defers
// it. Both ways write exactly one row: active_backlog_skip while still counting,
// active_backlog_parked once the node is given up.
void park_or_count(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                   const std::string& node_id, const std::string& close_text) {
  if (!breaker.record_failure(node_id)) {
    ojson d = ojson::object();
    d["reason"] = "node-not-closed";
    d["mission"] = config.mission_label;
    d["node_id"] = node_id;
    d["close"] = close_text;
    auto it = breaker.failures.find(node_id);
    // The count is read back from the breaker after record_failure, so it includes this failure; 0
    // is written if the breaker holds no entry.
    d["consecutive_failures"] = it == breaker.failures.end() ? 0u : it->second;
    settle_row(journal, "active_backlog_skip", d);
    return;
  }
  // Built once and used twice, as the defer reason and in the parked row, so the two agree. The
  // close text is cut to 120 code points, not bytes, so no character is split.
  const std::string detail = fmt::format("auto-failure: {} consecutive failed drains (last: {})", config.failure_limit,
                                         text::first_code_points(close_text, 120));
  const bool deferred = defer_node(config, node_id, detail);
  // The streak is cleared whether or not the defer worked. After a failed defer the node therefore
  // counts from zero again, and the next defer attempt comes only after another full run of
  // failures; the row's deferred field tells the two cases apart.
  breaker.failures.erase(node_id);
  ojson d = ojson::object();
  d["node_id"] = node_id;
  // The entry is already erased here, so the number comes from the configured limit and not from
  // the breaker.
  d["consecutive_failures"] = config.failure_limit;
  d["detail"] = detail;
  d["deferred"] = deferred;
  settle_row(journal, "active_backlog_parked", d);
}

}  // namespace

// Decides in two stages. The termination reasons in the first switch settle the unit alone and
// ignore unit.close; every other reason falls through to the close result. A success or a wait for
// merge erases the node's failure streak, so only consecutive failures add up to a park.
void map_outcome(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                 const UnitOutcome& unit) {
  const std::string name(loop_runtime::reason_name(unit.reason));
  ojson d = ojson::object();
  d["node_id"] = unit.node_id;
  switch (unit.reason) {
    case TerminationReason::DoneBatched:
      breaker.failures.erase(unit.node_id);
      d["termination"] = name;
      d["batched"] = true;
      return settle_row(journal, "active_backlog_dispatched", d);
    case TerminationReason::DoneAwaitingMerge:
    case TerminationReason::DoneAwaitingReview:
      breaker.failures.erase(unit.node_id);
      d["termination"] = name;
      d["awaiting_merge"] = true;
      return settle_row(journal, "active_backlog_dispatched", d);
    case TerminationReason::DoneUnreviewed:
      breaker.failures.erase(unit.node_id);
      d["termination"] = name;
      d["awaiting_review"] = true;
      return settle_row(journal, "active_backlog_dispatched", d);
    default:
      break;
  }
  switch (unit.close.kind) {
    case CloseOutcome::Kind::Closed:
      breaker.failures.erase(unit.node_id);
      d["termination"] = name;
      return settle_row(journal, "active_backlog_dispatched", d);
    case CloseOutcome::Kind::AwaitingMerge:
      breaker.failures.erase(unit.node_id);
      d["awaiting_merge"] = true;
      d["close"] = "awaiting-merge";
      return settle_row(journal, "active_backlog_dispatched", d);
    // Refused and Parked count alike; the close text is what distinguishes them in the row.
    case CloseOutcome::Kind::Refused:
    case CloseOutcome::Kind::Parked:
      return park_or_count(config, breaker, journal, unit.node_id, unit.close.text);
  }
}

// Builds the note from the reason and the first line of the message, for a node closed without a
// PR reference. A blank first line adds nothing, and the result is at most 200 bytes.
std::string close_note(TerminationReason reason, const std::string& message) {
  std::string note = fmt::format("closed by the backlog drain on {}", loop_runtime::reason_name(reason));
  const std::string first_line = message.substr(0, message.find('\n'));
  const auto line = text::trim(first_line);
  if (!line.empty()) note += fmt::format(": {}", line);
  if (note.size() > 200) {
    // For example, a three-byte character at bytes 199 to 201 makes byte 200 a continuation byte,
    // so cut drops to 199 and the whole character goes.
    std::size_t cut = 200;
    // Back off to the start of the character that byte 200 falls in.
    while (cut > 0 && (static_cast<unsigned char>(note[cut]) & 0xC0) == 0x80) --cut;
    note.resize(cut);
  }
  return note;
}

// Turns a session's final evidence into a close attempt and passes the result to map_outcome on
// every path, so each call settles the unit once.
void resolve_dispatch(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                      const std::string& node_id, const loop_runtime::Evidence& termination) {
  UnitOutcome unit{CloseOutcome{}, node_id, termination.message, termination.reason};
  const auto r = termination.reason;
  const std::string name(loop_runtime::reason_name(r));
  if (r != TerminationReason::DonePRGreen && r != TerminationReason::DoneAdvisory &&
      r != TerminationReason::DoneDelivery) {
    // Nothing is closed for these reasons. The Parked value counts as a failure only if
    // map_outcome does not settle the reason by itself; DoneBatched, for one, never reads it.
    unit.close = CloseOutcome{CloseOutcome::Kind::Parked, "session terminated: " + name};
    return map_outcome(config, breaker, journal, unit);
  }
  const bool has_ref = node_has_pr_ref(config, node_id);
  // A green PR claim needs a PR on the node. Without this check the node would be closed with a
  // note although nothing was produced.
  if (r == TerminationReason::DonePRGreen && !has_ref) {
    unit.close = CloseOutcome{CloseOutcome::Kind::Parked,
                              "DonePRGreen terminal with no PR ref on the node (zero-artifact dispatch)"};
    return map_outcome(config, breaker, journal, unit);
  }
  std::vector<std::string> args{"backlog", "done", node_id};
  // Only DoneAdvisory and DoneDelivery can get here without a reference, so the note stands in as
  // the record of why the node was closed.
  if (!has_ref) {
    args.push_back("--note");
    args.push_back(close_note(r, termination.message));
  }
  auto ran = run_jiv(config, std::move(args), config.done_timeout_seconds);
  if (!ran) {
    unit.close = CloseOutcome{CloseOutcome::Kind::Parked,
                              fmt::format("jiv backlog done {} spawn failed: {}", node_id, ran.error().text)};
  } else if (ran->success()) {
    unit.close = CloseOutcome{CloseOutcome::Kind::Closed, ""};
  } else if (auto code = ran->exit_code(); code && (*code == 4 || *code == 5)) {
    unit.close = CloseOutcome{CloseOutcome::Kind::AwaitingMerge, ""};
  } else {
    std::string err = trimmed_err(*ran);
    // A silent failure still needs a text, because it ends up in the skip row and in the defer
    // reason.
    if (err.empty()) err = fmt::format("jiv backlog done {} failed (exit {})", node_id, status_text(*ran));
    unit.close = CloseOutcome{CloseOutcome::Kind::Parked, std::move(err)};
  }
  map_outcome(config, breaker, journal, unit);
}

void resolve_crash(const DrainConfig& config, CircuitBreaker& breaker, const loop_runtime::Journal& journal,
                   const std::string& node_id) {
  // NoProgress is not among the reasons map_outcome settles early, so the Parked close is what
  // makes a crash count towards the limit.
  const std::string text = "worker exited with no termination event (fire-and-forget crash floor)";
  map_outcome(config, breaker, journal,
              UnitOutcome{CloseOutcome{CloseOutcome::Kind::Parked, text}, node_id, text, TerminationReason::NoProgress});
}

}  // namespace jiv::active_backlog::drive
