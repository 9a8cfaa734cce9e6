/*
 * Folds lead sessions that have ended, one pass at a time. run_arm scans the journals for
 * check-ins, reads the live leads from the registry, keeps the newest check-in per session and
 * hands both to due_sessions, which picks what to fold. It then runs the intel program on those
 * sessions one after another and reduces the results to one Outcome. Nothing is remembered in
 * memory between passes: an entry in the leads directory whose name holds the session's handle is
 * what stops a second fold.
 */
#include "arms/lead_eval/lead_eval_arm.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "evidence/provenance/turns.h"
#include "lead/eval/lead_eval.h"
#include "lead/termination/history_scan.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "plans/plans_path/plans_path.h"
#include "registry/state/decode.h"

namespace jiv::lead_eval::arm {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Claude is asked first, so a codex transcript counts only when claude has none.
std::optional<fs::path> transcript_of(const std::string& session, const Deps& deps) {
  if (auto t = deps.transcript_for("claude", session)) return t;
  return deps.transcript_for("codex", session);
}

// Existence is tested before the lookup because reading an absent path from a const json is an
// error, not a null.
std::optional<std::string> string_at(const Json& row, const char* pointer) {
  const auto p = Json::json_pointer(pointer);
  if (!row.is_object() || !row.contains(p)) return std::nullopt;
  const auto& v = row[p];
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Trailing line breaks are cut first, so "a\nb\n" gives "b". Text made only of line breaks gives
// an empty string, which run_arm replaces with its own message.
std::string last_line(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
  const auto nl = err.rfind('\n');
  return std::string(nl == std::string_view::npos ? err : err.substr(nl + 1));
}

struct Failure {
  std::string reason, detail;
};

}  // namespace

Deps live_deps() {
  Deps d;
  d.now_s = [] { return static_cast<std::int64_t>(time_text::unix_secs_or_zero(time_text::now())); };
  d.scan = [](const std::vector<fs::path>& journals) { return lead_history::scan_scopes(journals, std::nullopt); };
  d.transcript_for = lead_history::hygiene_transcript_for_holder;
  d.plans_dir = plans_path::plans_content_dir;
  std::error_code ec;
  const fs::path own = census::own_executable(ec);
  const fs::path beside = own.parent_path() / "jiv-agents";
  // The error from own_executable is tested first, since fs::exists reuses ec and overwrites it.
  d.intel_program = !ec && !own.empty() && fs::exists(beside, ec) ? beside.string() : std::string("jiv-agents");
  return d;
}

Due due_sessions(const std::map<std::string, std::int64_t>& last_checkin, const std::vector<std::string>& live_leads,
                 std::int64_t now, const Deps& deps) {
  Due due;
  const std::int64_t cutoff = now - kQuietSecs;
  for (const auto& [session, at] : last_checkin) {
    if (std::find(live_leads.begin(), live_leads.end(), session) != live_leads.end()) continue;
    // The bound is inclusive: with now at 10000 the cutoff is 8200, so a check-in at 8200 passes
    // and one at 8201 does not.
    if (at > cutoff) continue;
    auto transcript = transcript_of(session, deps);
    if (!transcript) continue;
    auto cwd = provenance::first_cwd_row(*transcript);
    if (!cwd) continue;
    auto plans = deps.plans_dir(*cwd);
    if (!plans) {
      // The loop goes on after a lookup error, but run_arm then gives up the pass, including
      // sessions already found due.
      due.lookup_error = "plans directory could not be resolved from " + *cwd;
      continue;
    }
    const fs::path leads = *plans / ".." / "evals" / "leads";
    const std::string prefix = handle(session);
    std::error_code ec;
    fs::directory_iterator it(leads, ec);
    // With no leads directory there can be no entry yet, so the session is due. Other open errors
    // leave that unknown and count as lookup errors.
    if (ec == std::errc::no_such_file_or_directory) {
      due.sessions.emplace_back(at, session);
      continue;
    }
    if (ec) {
      due.lookup_error = "eval directory unreadable: " + ec.message();
      continue;
    }
    bool evaluated = false, unreadable = false;
    // A failed increment turns the iterator into the end iterator, so the loop stops by its
    // condition and the check after it catches the error.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename().string().find(prefix) != std::string::npos) {
        evaluated = true;
        break;
      }
    }
    if (ec) {
      due.lookup_error = "eval directory entry unreadable: " + ec.message();
      unreadable = true;
    }
    if (!evaluated && !unreadable) due.sessions.emplace_back(at, session);
  }
  // Ties keep the map's order, ascending by session id.
  std::stable_sort(due.sessions.begin(), due.sessions.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  return due;
}

Outcome run_arm(const fs::path& home, const Deps& deps) {
  const std::int64_t now = deps.now_s();
  auto scanned = deps.scan(checkin_journals(home));
  if (!scanned) return Outcome{"checkin_read_failed", 0, scanned.error()};
  std::vector<Json> checkins;
  if (scanned->is_object())
    if (auto ev = scanned->find("events"); ev != scanned->end() && ev->is_array())
      for (const auto& row : *ev)
        if (row.is_object() && row.value("type", Json()).is_string() && row["type"] == "lead_checkin")
          checkins.push_back(row);

  // Without the registry a live lead could not be told from an ended one, so a failed read ends
  // the pass before any fold.
  auto reg = state::load_registry(home / "registry.json");
  if (!reg) return Outcome{"registry_read_failed", 0, reg.error().message()};
  std::vector<std::string> live;
  for (const auto& row : reg->agents)
    if (row.role_scope && row.status != state::AgentStatus::Exited &&
        row.status != state::AgentStatus::PermanentDead && row.harness_session_id)
      live.push_back(*row.harness_session_id);

  std::map<std::string, std::int64_t> last;
  for (const auto& row : checkins) {
    const auto holder = string_at(row, "/data/holder_session");
    const auto ts = string_at(row, "/ts");
    if (!holder || !ts) continue;
    auto secs = time_text::parse_rfc3339_unix(*ts);
    if (!secs) continue;
    auto [it, fresh] = last.emplace(*holder, static_cast<std::int64_t>(*secs));
    // Rows need not come in time order, so the larger time wins: check-ins 4000 and 60 seconds ago
    // leave 60, which is not due.
    if (!fresh) it->second = std::max(it->second, static_cast<std::int64_t>(*secs));
  }

  Due due = due_sessions(last, live, now, deps);
  if (due.lookup_error) return Outcome{"eval_lookup_failed", 0, *due.lookup_error};
  if (due.sessions.empty()) return Outcome{"not_due", 0, "none due"};

  std::uint64_t wrote = 0;
  std::optional<Failure> failure;
  for (const auto& [at, session] : due.sessions) {
    // Due carries only the time and the id, so the transcript is looked up again; one gone since
    // then is recorded as a failure.
    auto transcript = transcript_of(session, deps);
    if (!transcript) {
      failure = Failure{"no_eval_root", "eval root not found for " + session};
      continue;
    }
    auto cwd = provenance::first_cwd_row(*transcript);
    if (!cwd) {
      failure = Failure{"transcript_cwd_missing", "transcript has no first cwd row for " + transcript->string()};
      continue;
    }
    std::vector<Json> rows;
    for (const auto& row : checkins)
      if (string_at(row, "/data/holder_session") == session) rows.push_back(row);
    auto dir = default_eval_dir_for(session, rows, *cwd, deps.plans_dir);
    if (!dir) {
      // With no directory there is nowhere to leave an index, so the session can come up again on
      // the next pass.
      failure = Failure{"plans_directory_missing", dir.error()};
      continue;
    }
    bounded_cmd::Command cmd(deps.intel_program,
                             {"intel", "--session", session, "--windows", "--write", dir->string()});
    auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), deps.fold_secs);
    std::string message;
    std::string reason = "child_failed";
    if (!ran) {
      message = ran.error().message();
      reason = "spawn_failed";
    } else if (ran->timed_out) {
      // A timeout keeps the reason child_failed; only the message tells it from a failing exit.
      message = "fold timed out after " + std::to_string(deps.fold_secs) + "s";
    } else if (ran->success()) {
      ++wrote;
      continue;
    } else {
      message = last_line(ran->err);
      if (message.empty()) message = "fold failed";
    }
    // Spawn errors, timeouts and failing exits all try to leave an index. If that write fails, its
    // error replaces the fold's own as the recorded failure.
    if (auto index = write_fold_failed_index(*dir, session, *transcript, message); !index)
      failure = Failure{"failed_index_write", index.error()};
    else
      failure = Failure{reason, message};
  }
  // One success is enough to drop the skip reason; a failure then shows only in the detail.
  if (wrote == 0) {
    if (failure) return Outcome{failure->reason, 0, failure->detail};
    return Outcome{"not_due", 0, "none due"};
  }
  if (!failure) return Outcome{std::nullopt, wrote, "wrote " + std::to_string(wrote) + " evals"};
  return Outcome{std::nullopt, wrote,
                 "wrote " + std::to_string(wrote) + " of " + std::to_string(due.sessions.size()) +
                     " due; last failure " + failure->reason + ": " + failure->detail};
}

void run_arm(const daemon::Ctx& ctx) {
  const Outcome out = run_arm(ctx.home.path(), live_deps());
  daemon_arms::journal_tick(ctx.home, "lead_eval", out.acted, out.skip_reason, out.detail, kPeriod.count());
}

}  // namespace jiv::lead_eval::arm
