/*
 * Runs one sweep pass and decides when it may run. Control goes from `run_arm` through
 * `daemon_tick`, which lets one pass in at a time, to `question_sweep_in`, which checks the stamp
 * file, reads one set of facts and works out what to close before it writes anything. Close rows
 * are then appended one by one, and the event reports those that went through. The stamp is
 * written last and only when no error was collected, so a pass that failed in part stays due.
 */
#include "arms/question_sweep/question_sweep_arm.h"
#include "arms/question_sweep/internal/process_state.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/context/context.h"
#include "feed/fleet_task/fleet_task.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "needs/held/held.h"
#include "os/atomic_file/atomic_file.h"
#include "needs/inbox/args.h"
#include "needs/inbox/question_sweep.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::question_sweep::arm {

namespace internal {

// The flag lives inside the function and is built on first use, which the language makes safe
// across threads. Every caller in the process gets the same one.
std::atomic<bool>& in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace internal

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A stamp that is missing or does not parse as a number gives none, and the caller then treats the
// pass as due. White space around the number is allowed.
std::optional<std::int64_t> read_stamp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text::parse_decimal<std::int64_t>(text::trim(body), text::DecimalForm{true, true, false});
}

// The object keeps its insertion order, so the row is written as ts, type, source, data.
Json close_row(const std::string& ts, const char* type, Json data) {
  Json row = Json::object();
  row["ts"] = ts;
  row["type"] = type;
  row["source"] = "daemon";
  row["data"] = std::move(data);
  return row;
}

}  // namespace

Deps::Deps() : append(provider_cap::append_questions_row) {}

// Combines the backlog's statuses with the text of every question journal found for this home and
// working directory. `rung.activity` is moved out, so `rung` must not be read for it afterwards.
Facts read_facts(const fs::path& cwd, const fs::path& home) {
  auto rung = question_sweep::read_closed_rung_facts(cwd, home);
  Facts facts{question_sweep::status_map(rung.rows), std::move(rung.activity), {}};
  for (const auto& journal : needs::question_journals(needs::state_root(paths::AgentsHome::at(home)), cwd)) {
    facts.questions_text += event_store::journal_text(
        journal, {"operator_question", "operator_question_closed", "fleet_task", "fleet_task_closed"});
    // Keeps the last row of one journal and the first of the next on separate lines, even when a
    // journal does not end in a newline.
    facts.questions_text += '\n';
  }
  return facts;
}

bool question_sweep_in(const fs::path& home, const events::EventEmitter& emitter, std::int64_t now,
                       const Deps& deps) {
  const fs::path stamp = home / "question-sweep.stamp";
  if (auto last = read_stamp(stamp)) {
    std::int64_t since = 0;
    // When the difference does not fit, its sign decides. A hugely negative stamp counts as very
    // old and the pass runs; otherwise `now` is far below the stamp and the pass waits.
    if (__builtin_sub_overflow(now, *last, &since)) since = *last < 0 ? INT64_MAX : INT64_MIN;
    // Exactly 21600 seconds is due and 21599 is not. A pass held here leaves no event and does not
    // touch the stamp.
    if (since < kPeriodSecs) return false;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  // All three id lists below come from this one reading, so rows appended during the pass cannot
  // change what it closes.
  const Facts facts = deps.reader(cwd, home);
  const auto question_ids = needs::node_closed_question_ids(facts.activity, facts.statuses);
  const auto task_ids =
      fleet_task::node_closed_task_ids(fleet_task::fold_open_tasks(facts.questions_text), facts.statuses);
  const auto legacy_ids = fleet_task::legacy_question_ids(facts.questions_text);

  // A clock before 1970 counts as zero, because the conversion to unsigned would turn a negative
  // second into a huge one.
  const auto secs = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  auto result = question_sweep::close_questions(home, question_ids, secs, kClosedBy);
  // Only the errors are moved out; `result.closed` is still needed for the event and the return
  // value.
  std::vector<std::string> errors = std::move(result.errors);
  std::vector<std::string> tasks_closed, moved;
  if (question_ids.empty() && task_ids.empty() && legacy_ids.empty()) {
    (void)emitter.emit("question_sweep",
                       Json{{"closed", 0}, {"tasks_closed", 0}, {"legacy_moved", 0}, {"outcome", "none"}});
  } else {
    const fs::path journal = provider_cap::questions_path(home);
    // A time past the calendar's end cannot be written as a date.
    const std::string ts =
        secs <= 253402300799ull ? time_text::rfc3339_like_from_secs(secs) : "1970-01-01T00:00:00Z";
    // A refused append is noted and the loop goes on, so one bad row does not block the rest. If
    // ft-a fails and ft-b does not, ft-b is closed and ft-a is left for the next pass.
    for (const auto& id : task_ids) {
      auto r = deps.append(journal, close_row(ts, "fleet_task_closed",
                                              Json{{"task_id", id}, {"reason", "node-closed"}, {"closed_by", kClosedBy}}));
      if (r)
        tasks_closed.push_back(id);
      else
        errors.push_back("task " + id + ": " + r.error());
    }
    for (const auto& id : legacy_ids) {
      auto r = deps.append(journal, close_row(ts, "operator_question_closed",
                                              Json{{"question_id", id},
                                                   {"answer", ""},
                                                   {"reason", "moved-to-fleet-task"},
                                                   {"closed_by", kClosedBy}}));
      if (r)
        moved.push_back(id);
      else
        errors.push_back("legacy question " + id + ": " + r.error());
    }
    Json data = Json::object();
    // The counts and ids come from what was really closed, not from what was selected; the
    // difference shows up in `errors`.
    data["closed"] = result.closed.size();
    data["tasks_closed"] = tasks_closed.size();
    data["legacy_moved"] = moved.size();
    data["outcome"] = errors.empty() ? "closed" : "partial";
    data["ids"] = result.closed;
    data["task_ids"] = tasks_closed;
    data["legacy_ids"] = moved;
    data["errors"] = errors;
    (void)emitter.emit("question_sweep", data);
  }
  // A pass with an error runs again on the next tick, for what is still open.
  if (errors.empty()) {
    (void)atomic_file::write_file_atomic(stamp, std::to_string(now));
  }
  // True also for a partial pass, as long as one row was closed or moved.
  return !result.closed.empty() || !tasks_closed.empty() || !moved.empty();
}

void daemon_tick(const fs::path& home, std::int64_t now) {
  // `exchange` returns the earlier value, so just one of two racing callers sees false and goes
  // on. The loser returns before `Clear` exists and therefore cannot reset the winner's flag.
  if (internal::in_flight().exchange(true)) return;
  // Resets the flag on every way out, an exception included. Without it one failed pass would stop
  // the sweep until the daemon restarts.
  struct Clear {
    ~Clear() { internal::in_flight().store(false); }
  } clear;
  const events::EventEmitter emitter(paths::AgentsHome::at(home).events_jsonl(), "daemon");
  (void)question_sweep_in(home, emitter, now);
}

void run_arm(const daemon::Ctx& ctx) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  daemon_tick(ctx.home.path(), now);
}

}  // namespace jiv::question_sweep::arm
