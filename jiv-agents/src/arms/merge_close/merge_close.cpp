/*
 * Runs the backlog reconcile command as a child process, condenses its JSON reply into a short
 * outcome, and journals one tick for the pass. `run_arm` reads the dispatch pause and `emit_one`
 * adds the real runner; `emit_one_with` then either reports the pause or runs the command. The
 * reply goes through `outcome_from_reconcile` to `from_summary`. Failures to start, to finish or
 * to parse come back as outcomes with a skip reason, so they reach the journal like any other
 * pass.
 */
#include "arms/merge_close/merge_close.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "base/text/text.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::merge_close {

namespace {

using Json = nlohmann::json;

// Counted in code points, not bytes, so a cut does not split a multi-byte character.
constexpr std::size_t kDetailChars = 200;

std::string cut(std::string_view s) { return std::string(text::first_code_points(s, kDetailChars)); }

// A key that is absent or not an array counts as 0, so optional lists need no check by the caller.
std::size_t count_of(const Json& summary, const char* key) {
  auto it = summary.find(key);
  return it != summary.end() && it->is_array() ? it->size() : 0;
}

std::string string_or(const Json& obj, const char* key, const std::string& fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// 12 gives "#12" and 0 gives "-". A number that is absent, negative or not an integer gives "?".
std::string pr_text(const Json& failure) {
  auto it = failure.find("pr_number");
  if (it == failure.end() || !it->is_number_unsigned()) return "?";
  const auto n = it->get<std::uint64_t>();
  return n == 0 ? "-" : "#" + std::to_string(n);
}

// `held` is looked at first because such a reply need not carry `closed`. Otherwise `closed` must
// be an array, or the whole reply counts as unreadable; the other lists are optional.
CloseOutcome from_summary(const Json& summary, std::string_view text) {
  if (!summary.is_object()) return unreadable(text);
  if (auto held = summary.find("held"); held != summary.end() && held->is_boolean() && held->get<bool>()) {
    const std::string holder = string_or(summary, "holder", "unknown");
    std::uint64_t held_for = 0;
    if (auto f = summary.find("held_for_s"); f != summary.end() && f->is_number_unsigned())
      held_for = f->get<std::uint64_t>();
    std::string detail = "flight ";
    if (auto key = summary.find("key"); key != summary.end() && key->is_string()) detail += key->get<std::string>() + " ";
    detail += "held by " + holder + " for " + std::to_string(held_for) + "s";
    return {detail, "held", 0};
  }
  auto closed = summary.find("closed");
  if (closed == summary.end() || !closed->is_array()) return unreadable(text);
  const std::size_t n_closed = closed->size(), n_failures = count_of(summary, "failures"),
                    n_evidence = count_of(summary, "supersession_evidence_failures"),
                    n_unmet = count_of(summary, "promise_unmet");
  std::string detail = "closed=" + std::to_string(n_closed) + " promise_unmet=" + std::to_string(n_unmet) +
                       " failures=" + std::to_string(n_failures);
  if (n_evidence != 0) detail += " evidence_failures=" + std::to_string(n_evidence);
  if (n_failures != 0) {
    // A count above 0 proves that `failures` is a non-empty array, which the unchecked const
    // lookups here depend on.
    const Json& first = summary["failures"][0];
    // Named so that it outlives the reference below; a first failure that is not an object then
    // prints "?" for each part.
    const Json empty = Json::object();
    const Json& f = first.is_object() ? first : empty;
    detail += "; first: " + string_or(f, "node_id", "?") + " PR " + pr_text(f) + ": " + string_or(f, "error", "?");
  }
  if (auto sync = summary.find("sync_catchup"); sync != summary.end() && sync->is_object()) {
    const std::string outcome = string_or(*sync, "outcome", "");
    // Other outcomes add nothing, and even these three change the detail alone, not the skip
    // reason or the count.
    if (outcome == "error" || outcome == "failed" || outcome == "unknown")
      detail += "; sync_catchup=" + outcome + ": " + string_or(*sync, "detail", "");
  }
  std::optional<std::string> skip;
  // A reason is set just when nothing closed: 2 closed with 1 failure is a pass that acted, while
  // 0 closed with 1 failure is "failures".
  if (n_closed == 0) skip = (n_failures != 0 || n_evidence != 0) ? "failures" : "none_to_close";
  return {cut(detail), skip, n_closed};
}

// The last argument turns parse exceptions off, so bad text comes back as a discarded value.
bool is_json_object(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  return !v.is_discarded() && v.is_object();
}

}  // namespace

// Keeps the first two non-empty lines and the last one, so "a\nb\nc\nd" gives "a | b | d". A last
// line equal to one already kept is not repeated.
std::string stderr_summary(std::string_view err) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // `at` may equal the size after a trailing newline; `substr` allows that and yields an empty
  // line, which is dropped.
  while (at <= err.size()) {
    std::size_t nl = err.find('\n', at);
    std::string_view line = err.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<std::string_view> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), 2)));
  if (lines.size() > 2) {
    const auto last = lines.back();
    if (last != kept[0] && last != kept[1]) kept.push_back(last);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += " | ";
    out += kept[i];
  }
  return out;
}

ReconcileResult run_reconcile(std::uint64_t bound_secs) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"backlog", "reconcile", "--json"});
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), bound_secs);
  if (!r) {
    // Separates a command that ran and then failed from one that never started.
    if (r.error().started) return Err("exit -1: " + r.error().message());
    return Err("spawn: " + r.error().message());
  }
  if (r->timed_out) return Err("exit -1: timed out after " + std::to_string(bound_secs) + "s");
  std::string out = text::utf8_lossy(r->out);
  const auto code = r->exit_code();
  if (code == 0) return out;
  // Exit code 4 still counts as a reply when stdout is a JSON object; without one it is reported
  // as an error like other codes.
  if (code == 4 && is_json_object(out)) return out;
  return Err("exit " + std::to_string(code.value_or(-1)) + ": " + stderr_summary(text::utf8_lossy(r->err)));
}

// Quotes the start of the reply to show what came back. The cut applies to the quote, so the
// prefix comes on top of the 200.
CloseOutcome unreadable(std::string_view text) {
  std::string shown = cut(text::trim(text));
  if (shown.empty()) shown = "<empty>";
  return {"unreadable reconcile json: " + shown, "error", 0};
}

CloseOutcome outcome_from_reconcile(const ReconcileResult& result) {
  if (!result) return {cut("reconcile: " + result.error()), "error", 0};
  // A view into `result`, which outlives it. An empty reply fails to parse and ends up as
  // unreadable.
  const std::string_view text = text::trim(*result);
  Json summary = Json::parse(text.begin(), text.end(), nullptr, false);
  if (summary.is_discarded()) return unreadable(*result);
  return from_summary(summary, *result);
}

CloseOutcome emit_one_with(const paths::AgentsHome& home, const loops_pause::DispatchPause& pause,
                           const ReconcileRunner& run) {
  using Kind = loops_pause::DispatchPause::Kind;
  CloseOutcome outcome;
  switch (pause.kind) {
    case Kind::LoopsPaused:
      outcome = {pause.message, "loops_paused", 0};
      break;
    case Kind::FleetStop:
      outcome = {"fleet incident stopped at generation " + std::to_string(pause.generation) + ": " + pause.reason,
                 "fleet_stop", 0};
      break;
    case Kind::FleetStopUnavailable:
      outcome = {"fleet incident state unreadable: " + pause.error, "fleet_stop_unavailable", 0};
      break;
    case Kind::Clear:
      // The one case that calls `run`, so no child process is started while a pause is in force.
      outcome = outcome_from_reconcile(run());
      break;
  }
  // Sits after the switch so that paused passes leave a tick too.
  daemon_arms::journal_tick(home, "merge_close", outcome.acted, outcome.skip_reason, outcome.detail,
                            static_cast<std::uint64_t>(kPeriod.count()));
  return outcome;
}

CloseOutcome emit_one(const paths::AgentsHome& home, const loops_pause::DispatchPause& pause) {
  return emit_one_with(home, pause, [] { return run_reconcile(); });
}

// The pause is read anew on every run. The outcome can be dropped because its tick is already
// journaled.
void run_arm(const daemon::Ctx& ctx) { (void)emit_one(ctx.home, loops_pause::dispatch_pause()); }

}  // namespace jiv::merge_close
