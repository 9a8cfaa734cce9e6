/*
 * Turns the status and done calls of a Codex thread into registry changes, journal lines and
 * operator notices. Each call becomes a write of two halves: a change that edits the row inside
 * the registry transaction, and an after step that is told whether it committed and then announces
 * the result. The halves share a heap object, because the change decides what the after step may
 * say. The callbacks queue their writes, while the blocking functions make the same writes on the
 * caller's thread. Status reports pass a gate that drops stale ones; the end of a turn leaves the
 * stored report alone.
 */
#include "daemon/lanes/thread_row_status.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "daemon/context/registry_access.h"
#include "daemon/lanes/row_writes.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::lanes {

using state::InsideLegReport;
using state::InsideLegState;

namespace {

// How long a "working" report stays authoritative unless the actor renews it.
constexpr uint64_t kWorkingLeaseMs = 90000;
// A report that is not newer by sequence still wins when it is this much later.
constexpr uint64_t kStaleSeqGraceSecs = 120;

// A higher sequence number wins whatever the times say. Otherwise the new report must be more than
// 120 s later: with equal numbers, 10:02:00 loses to a stored 10:00:00 and 10:02:01 replaces it.
// If either time cannot be read, the stored report stays.
bool newer_than(const InsideLegReport& stored, const InsideLegReport& next) {
  if (next.seq > stored.seq) return true;
  auto a = time_text::rfc3339_like_to_secs(stored.received_at);
  auto b = time_text::rfc3339_like_to_secs(next.received_at);
  if (!a || !b) return false;
  // The values are unsigned, so an earlier time is turned into zero here; a plain subtraction
  // would wrap to a huge gap and let the older report win.
  const uint64_t later = *b > *a ? *b - *a : 0;
  return later > kStaleSeqGraceSecs;
}

}  // namespace

// A repeated working or done report is no transition, so renewing the lease refreshes the row
// without adding a journal line. A blocked agent is journaled again when its reason changes.
bool journals_transition(const std::optional<InsideLegReport>& stored, const InsideLegReport& next) {
  if (!stored) return true;
  if (stored->state != next.state) return true;
  if (next.state == InsideLegState::Blocked) return stored->reason != next.reason;
  return false;
}

// Only the first row that holds the session is considered; the search ends there even when the
// report is stale. The report is taken by value because it may gain the stored posture before it
// is moved into the row.
GateOutcome gate_inside_leg_onto_row_journaled(state::Registry& registry, std::string_view session,
                                               InsideLegReport report) {
  for (auto& row : registry.agents) {
    if (!daemon::entry_holds_session(row, session)) continue;
    const auto& stored = row.inside_leg;
    // The empty outcome means no badge and no journal line, and the row keeps its report and its
    // screen state.
    if (stored && !newer_than(*stored, report)) return {};
    GateOutcome out;
    // `stored` refers into the row itself, so everything that depends on the old report must be
    // worked out before the new one is moved over it below.
    out.journal = journals_transition(stored, report);
    const std::string text = report.reason ? *report.reason : std::string(state::inside_leg_word(report.state));
    const bool was_blocked = stored && stored->state == InsideLegState::Blocked;
    const bool was_done = stored && stored->state == InsideLegState::Done;
    // The badge marks entry into the blocked state only. A new reason while already blocked is
    // journaled but raises no second notice.
    if (report.state == InsideLegState::Blocked && !was_blocked) out.badge = Badge{text, false};
    // A lead's own "done" is not the operator's news: only plain agents toast.
    if (report.state == InsideLegState::Done && !was_done && row.role_level.value_or(0) == 0)
      out.badge = Badge{text, true};
    // A report without a posture must not erase the one already observed, so the stored posture is
    // carried over.
    if (!report.posture && stored && stored->posture) report.posture = stored->posture;
    row.inside_leg = std::move(report);
    row.screen_state.reset();
    return out;
  }
  return {};
}

// The session id is written as null when the row has none, so the key is present either way.
void emit_inside_leg_completion(const daemon::Emitter& emitter, const state::RegistryEntry& row) {
  if (!row.inside_leg) return;
  daemon::Json data = daemon::Json::object();
  data["name"] = row.name;
  data["session_id"] = row.session_id ? daemon::Json(*row.session_id) : daemon::Json(nullptr);
  data["final_state"] = std::string(state::inside_leg_word(row.inside_leg->state));
  data["seq"] = row.inside_leg->seq;
  emitter.emit("inside_leg_completed", data);
}

namespace {

// A status report's write: the gate inside the transaction, then its notice
// and journal line once committed. The change may be made more than once (a
// batch made again without a write that threw), so it starts from its inputs.
row_writes::Write inside_leg_write(InsideLegReport report, const std::string& name, const std::string& session,
                                   const daemon::Emitter& emitter, bool notify_on_blocked, bool notify_on_done) {
  // The word and the number are taken out first, because the report is moved into the change below
  // and can't be read afterwards.
  const std::string word(state::inside_leg_word(report.state));
  const uint64_t seq = report.seq;
  auto out = std::make_shared<GateOutcome>();
  // The gate gets a fresh copy of the report on each run, and the whole outcome is overwritten, so
  // a second run leaves nothing of the first.
  auto change = [out, report = std::move(report), session](state::Registry& reg) {
    *out = gate_inside_leg_onto_row_journaled(reg, session, report);
  };
  // Captures by value, including the emitter behind the reference, since a queued write can run
  // after the caller's arguments are gone.
  auto after = [=](bool committed) {
    if (!committed) return;
    if (out->badge) notify_badge(name, out->badge->text, out->badge->is_done, notify_on_blocked, notify_on_done);
    if (out->journal) {
      daemon::Json data = daemon::Json::object();
      data["name"] = name;
      data["session_id"] = session;
      data["state"] = word;
      data["seq"] = seq;
      emitter.emit("codex_thread_inside_leg", data);
    }
  };
  return row_writes::Write{std::move(change), std::move(after)};
}

// A finished turn's write: the row back to live inside the transaction, then
// the outcome's journal line, with the session only when the write committed.
row_writes::Write turn_end_write(const TurnReceipt& receipt, const std::string& name, const std::string& thread_id,
                                 const daemon::Emitter& emitter) {
  // Stays empty unless the change finds this thread's row, which tells the after step whether to
  // name a session.
  auto session = std::make_shared<std::optional<std::string>>();
  auto change = [session, name, thread_id](state::Registry& reg) {
    session->reset();
    state::RegistryEntry* row = reg.find_mut(name);
    // The name may since belong to another agent: only this thread's row is touched.
    if (!row || row->harness_session_id != thread_id) return;
    // An exited or permanently dead row is not brought back to live, though its session is still
    // reported with the outcome.
    if (row->status != state::AgentStatus::Exited && row->status != state::AgentStatus::PermanentDead) {
      row->status = state::AgentStatus::Live;
      row->last_message_at = time_text::now_rfc3339_like();
    }
    *session = row->harness_session_id;
  };
  auto after = [=](bool committed) {
    // The change may have filled this in before the commit failed, so it is cleared. The outcome
    // is still journaled, only without a session.
    if (!committed) session->reset();
    daemon::Json data = daemon::Json::object();
    data["name"] = name;
    data["backend"] = "codex-thread";
    data["turn_id"] = receipt.turn_id;
    data["turn_status"] = receipt.status;
    if (*session) data["session_id"] = **session;
    if (receipt.error) data["error"] = *receipt.error;
    // The turn's outcome is the one line of this task worth a word when it is lost.
    auto wrote = events::EventEmitter(emitter.journal, emitter.source)
                     .emit(receipt.failed() ? "codex_turn_error" : "agent_ask_done", data);
    if (!wrote)
      std::fprintf(stderr, "codex-thread: completion event write failed: %s\n", wrote.error().message().c_str());
  };
  return row_writes::Write{std::move(change), std::move(after)};
}

// Makes one write in a transaction of its own, on the caller's thread.
void make_now(const std::filesystem::path& registry, const row_writes::Write& w) {
  // The after step runs on failure too, because a turn's outcome is journaled whether or not the
  // row could be written.
  auto r = daemon::update_registry_offloaded(registry, w.change);
  w.after(r.has_value());
}

}  // namespace

void write_thread_inside_leg(InsideLegReport report, const std::string& name, const std::string& session,
                             const daemon::Emitter& emitter, const std::filesystem::path& registry,
                             bool notify_on_blocked, bool notify_on_done) {
  make_now(registry, inside_leg_write(std::move(report), name, session, emitter, notify_on_blocked, notify_on_done));
}

OnStatus codex_thread_on_status(daemon::Emitter emitter, std::filesystem::path registry, std::string name,
                                std::string session, uint64_t first_seq, bool notify_on_blocked, bool notify_on_done) {
  // Shared by all copies of the callback, so they draw from one sequence and no number is used
  // twice.
  auto seq = std::make_shared<std::atomic<uint64_t>>(first_seq);
  return [=](ThreadTurnPhase phase) {
    InsideLegReport report;
    // fetch_add returns the value before the increment: with a first number of 7, the calls report
    // 7, then 8.
    report.seq = seq->fetch_add(1);
    report.state = phase == ThreadTurnPhase::Working ? InsideLegState::Working : InsideLegState::Done;
    // Only a working report carries a lease; a done report has no time limit.
    if (phase == ThreadTurnPhase::Working) report.ttl_ms = kWorkingLeaseMs;
    report.received_at = time_text::now_rfc3339_like();
    row_writes::enqueue(registry, inside_leg_write(std::move(report), name, session, emitter, notify_on_blocked,
                                                   notify_on_done));
  };
}

void finish_thread_turn(const TurnReceipt& receipt, const std::string& name, const std::string& thread_id,
                        const daemon::Emitter& emitter, const std::filesystem::path& registry) {
  make_now(registry, turn_end_write(receipt, name, thread_id, emitter));
}

OnDone codex_thread_on_done(daemon::Emitter emitter, std::filesystem::path registry, std::string name,
                            std::string thread_id) {
  // The receipt is copied into the queued write, so the caller's object need not outlive this
  // call.
  return [=](const TurnReceipt& receipt) {
    row_writes::enqueue(registry, turn_end_write(receipt, name, thread_id, emitter));
  };
}

std::string toast_script(const std::string& text, const std::string& name) {
  // Each input character is looked at once, so an added backslash is never escaped again. The two
  // characters \" come out as \\\".
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  return "display notification \"" + escape(text) + "\" with title \"" + escape(name) + "\"";
}

void local_toast(const std::vector<std::string>& argv) {
  // The program is argv[0], so an empty list has to be turned away before it is read.
  if (argv.empty()) return;
  bounded_cmd::Command cmd(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  (void)bounded_cmd::output_with_timeout_result(std::move(cmd), 5);
}

void notify_transition(const std::string& name, const std::string& reason) {
  operator_notice::notify_operator_with(scrape::jiv_bin(), name, reason, std::nullopt);
}

void notify_badge(const std::string& name, const std::string& text, bool is_done, bool notify_on_blocked,
                  bool notify_on_done) {
  if (!is_done) {
    if (notify_on_blocked) notify_transition(name, text);
    return;
  }
  if (!notify_on_done) return;
  // Only the exact value "1" holds the toast back; a value such as "yes" does not. Blocked notices
  // have already returned above and do not consult this switch.
  if (env::operator_switch("JIV_TEST_HERMETIC") == std::optional<std::string>("1")) return;
  std::vector<std::string> argv{"osascript", "-e", toast_script(text, name)};
  try {
    // The thread is detached so that the caller doesn't wait for the program, and it owns a copy
    // of the arguments because this function returns first.
    std::thread([argv] { local_toast(argv); }).detach();
  } catch (const std::system_error&) {
    // No thread, no toast: notices are best effort.
  }
}

}  // namespace jiv::lanes
