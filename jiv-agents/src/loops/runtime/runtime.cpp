/*
 * Walks a queue one unit at a time: a unit whose session already has a termination is closed
 * directly, and others are dispatched until a termination, a refusal, the dispatch cap, a cancel
 * or the budget ends their attempts. Each step goes to the journal, and one shared outcome
 * collects the iteration count and the closed units that the rows report. After an attempt without
 * a termination, the transcript is classified to choose the context for the next one. Rows written
 * after a child exits are held until the next dispatch or the end of the walk, so each way out has
 * to pass through the final flush.
 */
#include "loops/runtime/runtime.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "drivers/claude/claude_drive.h"
#include "session/truth/interrupt_classify.h"
#include "store/store_conn/store_conn.h"

namespace jiv::loop_runtime {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The reset is needed because a moved-from optional still holds a value. Without it `has_pending`
// would stay true and the next call would hand out an emptied unit.
Result<std::optional<Unit>, LoopError> TargetQueue::next() {
  std::optional<Unit> u = std::move(unit_);
  unit_.reset();
  return u;
}

std::string classified_resume_context(const std::string& tool) {
  return fmt::format(
      "The tool call was interrupted after it was recorded, but no result was durably recorded. Its outcome is "
      "unknown. The interrupted tool was `{}`. Decide whether to retry from the tool semantics: retry only if the "
      "operation is read-only or idempotent; if it may have side effects, first verify external state or ask the "
      "user. Do not retry blindly.",
      tool);
}

namespace {

using Verdict = interrupt_classify::InterruptVerdict;

// Each missing piece, whether working directory, transcript within the time window or readable
// entries, gives Unresolved rather than an error, so failing to classify never stops the loop.
Verdict classify_attempt(Dispatcher& d, std::chrono::system_clock::time_point start,
                         std::chrono::system_clock::time_point end) {
  const Verdict unresolved{Verdict::Kind::Unresolved, {}};
  auto cwd = d.transcript_cwd();
  if (!cwd) return unresolved;
  const fs::path projects = d.transcript_projects_dir().value_or(claude_drive::claude_projects_dir());
  auto path = interrupt_classify::discover_transcript_in(*cwd, projects, start, end);
  if (!path) return unresolved;
  auto entries = interrupt_classify::read_transcript(*path);
  if (!entries) return unresolved;
  return interrupt_classify::classify_interrupted(*entries);
}

// Needs both a nonzero exit code and the phrase in the output tail. Only ASCII letters are
// lowered, so an all-capitals message matches and other bytes stay as they are.
bool background_refusal(int exit_code, const std::optional<std::string>& tail) {
  if (exit_code == 0 || !tail) return false;
  std::string low = *tail;
  for (char& c : low)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return low.find("running as a background agent") != std::string::npos;
}

// State of a single walk. It keeps references to the caller's objects, and `finish` moves the
// outcome away, so an instance serves one `run` only.
class Walk {
 public:
  Walk(Queue& q, Dispatcher& d, const LoopBudget& b, const Journal& j, const CancelProbe& c,
       std::optional<std::uint64_t> cap)
      : queue_(q), dispatcher_(d), budget_(b), journal_(j), cancel_(c), cap_(cap) {}

  // The rows a settled attempt leads to are kept back and committed together
  // with the next dispatch row (which must be down before its child starts),
  // or when the walk ends.
  Result<LoopOutcome, LoopError> run() {
    // Every look for a termination and every commit goes to the same two
    // stores: one connection to each for the walk, not an open (the WAL made
    // and synced again, the schema read, the checkpoint at close) per look or commit.
    store_conn::KeepOpen keep;
    auto out = walk();
    // Flushes even when the walk failed, so rows already held are still written. If both fail, the
    // walk's own error is the one returned.
    auto flushed = journal_.flush();
    if (!out) return out;
    if (!flushed) return Err(flushed.error());
    return out;
  }

  Result<LoopOutcome, LoopError> walk() {
    for (;;) {
      JIV_ASSIGN_OR_RETURN(auto stop, check_cancel());
      if (stop) return finish(TerminationReason::Interrupted);
      // Checked before `next`, so no unit is taken from the queue that could not be run. A spent
      // budget with nothing pending counts as NoWork, not Budget.
      if (out_.iterations >= budget_.max_iterations) {
        JIV_ASSIGN_OR_RETURN(bool pending, queue_.has_pending());
        return pending ? budget_end() : no_work_end();
      }
      JIV_ASSIGN_OR_RETURN(auto unit, queue_.next());
      if (!unit) return no_work_end();
      // A termination left by an earlier run closes the unit without a dispatch. It still costs
      // one iteration, so the budget bounds these units too.
      JIV_ASSIGN_OR_RETURN(bool done, close_if_terminated(*unit, true));
      if (done) continue;
      JIV_ASSIGN_OR_RETURN(auto ended, attempts(*unit));
      if (ended) return finish(*ended);
    }
  }

 private:
  ojson counts(std::string_view reason) const {
    ojson d;
    d["reason"] = std::string(reason);
    d["iterations_used"] = out_.iterations;
    // Counts each unit the queue gave a close outcome for, including refused and parked ones.
    d["units_closed"] = static_cast<std::uint64_t>(out_.units.size());
    return d;
  }

  Result<LoopOutcome, LoopError> finish(TerminationReason r) {
    out_.reason = r;
    return std::move(out_);
  }

  Result<LoopOutcome, LoopError> no_work_end() {
    JIV_TRY(journal_.append("loop_terminated", counts("NoWork")));
    return finish(TerminationReason::NoWork);
  }

  Result<void, LoopError> budget_row() {
    ojson d = counts("Budget");
    d["axis"] = "iterations";
    return journal_.append("loop_terminated", d);
  }

  Result<LoopOutcome, LoopError> budget_end() {
    JIV_TRY(budget_row());
    return finish(TerminationReason::Budget);
  }

  /// True when the probe reports a signal and its row was written.
  Result<bool, LoopError> check_cancel() {
    // An empty probe means the walk cannot be cancelled.
    if (!cancel_) return false;
    auto c = cancel_();
    if (!c) return false;
    JIV_TRY(journal_.append("loop_terminated",
                            c->event_data(out_.iterations, static_cast<std::uint64_t>(out_.units.size()))));
    std_streams::err() << c->refusal_message() << "\n";
    return true;
  }

  std::optional<Evidence> evidence_for(const Unit& u) const {
    // The project journal wins whenever it holds a valid event, even if the mirror has another.
    // The mirror is read only when it is a different file.
    if (auto e = Journal::scan_journal(journal_.project, u.session_id)) return e;
    if (journal_.mirrored()) return Journal::scan_journal(journal_.global, u.session_id);
    return std::nullopt;
  }

  Result<void, LoopError> close_with(const Unit& u, const Evidence& e) {
    // The queue must answer first, because the row records what it did with the unit.
    JIV_ASSIGN_OR_RETURN(auto close, queue_.close(u, e));
    JIV_TRY(journal_node_closed(journal_, u, e, close, out_.iterations));
    out_.units.push_back({close, u.id, e});
    return {};
  }

  Result<bool, LoopError> close_if_terminated(const Unit& u, bool counts_iteration) {
    auto e = evidence_for(u);
    if (!e) return false;
    if (counts_iteration) {
      // Close first, so a failing close leaves the count as it was.
      JIV_ASSIGN_OR_RETURN(auto close, queue_.close(u, *e));
      // Raised before the row is built so that `iterations_used` includes this unit: 1 for the
      // first unit of a walk.
      ++out_.iterations;
      JIV_TRY(journal_node_closed(journal_, u, *e, close, out_.iterations));
      out_.units.push_back({close, u.id, *e});
      return true;
    }
    JIV_TRY(close_with(u, *e));
    return true;
  }

  // Reads the current iteration count, so call it only after the attempt has been counted.
  ojson attempt_data(const Unit& u) const {
    ojson d;
    d["unit_id"] = u.id;
    d["session_id"] = u.session_id;
    d["iteration"] = out_.iterations;
    return d;
  }

  /// The walk's ending when the unit's attempts end it; none to go on.
  Result<std::optional<TerminationReason>, LoopError> attempts(const Unit& u) {
    // At least 1 and cannot wrap, since `walk` enters here only while the count is below the
    // maximum.
    const std::uint64_t remaining = budget_.max_iterations - out_.iterations;
    std::optional<std::string> resume;
    std::uint64_t tries = 0;
    for (;;) {
      JIV_ASSIGN_OR_RETURN(bool stop, check_cancel());
      if (stop) return std::optional(TerminationReason::Interrupted);
      // Tested before the attempt is counted: with a cap of 3 the fourth pass parks the unit and
      // the count stays at 3. A cap of 0 parks it without a dispatch. If the budget runs out on
      // the same attempt, the Budget ending below comes first and the unit is not parked.
      if (cap_ && tries >= *cap_) {
        Evidence e{fmt::format("no termination event after {} dispatch(es); unit parked", *cap_),
                   TerminationReason::NoProgress};
        JIV_TRY(close_with(u, e));
        return std::optional<TerminationReason>{};
      }
      ++out_.iterations;
      ++tries;
      ojson d = attempt_data(u);
      d["title"] = u.title;
      JIV_TRY(journal_.append("loop_unit_dispatched", d));
      JIV_TRY(journal_.flush());
      // Start and end enclose the child's whole run and bound the search for its transcript.
      const auto start = std::chrono::system_clock::now();
      auto session = dispatcher_.run_with_resume_context(u, out_.iterations, resume);
      if (!session) return Err(LoopError::dispatch(session.error().message()));
      // Cleared after use, so an attempt that ends unresolved does not pass an older attempt's
      // context to the next one.
      resume.reset();
      JIV_ASSIGN_OR_RETURN(int code, (*session)->wait());
      journal_.hold();
      const auto end = std::chrono::system_clock::now();
      // Looked at before the exit code: a session that journaled its termination is closed on it,
      // however its process ended.
      if (auto e = evidence_for(u)) {
        JIV_TRY(close_with(u, *e));
        return std::optional<TerminationReason>{};
      }
      // Re-dispatching stops for this unit only. Returning none sends the walk on to the next
      // unit.
      if (background_refusal(code, (*session)->output_tail())) {
        Evidence e{"claude bg-guard refusal (session running as a background agent); re-dispatch halted",
                   TerminationReason::NoProgress};
        JIV_TRY(close_with(u, e));
        return std::optional<TerminationReason>{};
      }
      const Verdict v = classify_attempt(dispatcher_, start, end);
      ojson i = attempt_data(u);
      i["exit_code"] = code;
      switch (v.kind) {
        case Verdict::Kind::Classified:
          i["resolution"] = "classified";
          i["calls_in_flight"] = ojson::array({ojson{{"name", v.tool}}});
          resume = classified_resume_context(v.tool);
          break;
        case Verdict::Kind::NothingInFlight:
          i["resolution"] = "nothing_in_flight";
          resume = "No tool call was left in flight; resuming this unit is retry-safe.";
          break;
        // No context is set, so the next attempt starts as a plain dispatch.
        case Verdict::Kind::Unresolved: i["resolution"] = "unresolved"; break;
      }
      JIV_TRY(journal_.append("unit_interrupted", i));
      ojson f = attempt_data(u);
      f["exit_code"] = code;
      JIV_TRY(journal_.append("node_failed", f));
      session->reset();
      // With a maximum of 2 and nothing used, the second failed attempt gives 2 == 2 and ends the
      // walk. The unit is not closed and does not appear in the outcome.
      if (tries == remaining) {
        JIV_TRY(budget_row());
        return std::optional(TerminationReason::Budget);
      }
    }
  }

  Queue& queue_;
  Dispatcher& dispatcher_;
  const LoopBudget& budget_;
  const Journal& journal_;
  const CancelProbe& cancel_;
  std::optional<std::uint64_t> cap_;
  LoopOutcome out_;
};

}  // namespace

// The cap applies to each unit separately, and an absent one leaves only the budget as a limit.
// The arguments are held by reference for the length of the call.
Result<LoopOutcome, LoopError> run_loop(Queue& queue, Dispatcher& dispatcher, const LoopBudget& budget,
                                        const Journal& journal, const CancelProbe& cancel,
                                        std::optional<std::uint64_t> max_dispatches_per_unit) {
  return Walk(queue, dispatcher, budget, journal, cancel, max_dispatches_per_unit).run();
}

}  // namespace jiv::loop_runtime
