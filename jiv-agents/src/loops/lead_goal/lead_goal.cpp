/*
 * Starts goal actions for a Codex session and holds the rules they are checked against. The entry
 * points settle session, scope and owner, then run_action attaches to the thread on a worker and
 * hands over to apply_action, which calls back into the checks and receipts here. The stop read
 * uses the same worker but its own driver call. Two forms of owner tie it together: "lead:" with
 * the trimmed scope, or "target:" with the session id. Errors travel as text.
 */
#include "loops/lead_goal/lead_goal.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <thread>

#include "base/text/text.h"
#include "drivers/codex/codex_control.h"
#include "lead/termination/lead_termination.h"
#include "loops/lead_goal/goal_actions.h"

namespace jiv::lead_goal {

namespace {

constexpr std::chrono::milliseconds kStopReadLimit{500};

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }
bool blank(std::string_view s) { return trim(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(trim(s)); }
// Only the scope is trimmed; the objective is tested as it stands.
bool is_lead_of(std::string_view objective, std::string_view scope) {
  return codex_thread::is_lead_objective(objective, trim(scope));
}

// The text up to the first white space.
std::string_view first_word(std::string_view s) {
  // Steps by whole decoded characters, so the cut never falls inside one. Invalid bytes count as
  // part of the word.
  for (size_t i = 0; i < s.size();) {
    const auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) return s.substr(0, i);
    i += cp.len;
  }
  return s;
}

// Runs `body` on a thread of its own and joins it: the caller may itself be
// inside an event loop, and a goal action never nests in it.
template <class T, class Body>
Result<T, std::string> on_goal_thread(Body body) {
  // Starts out as an error, so a result is reported only if the body assigned one. The worker
  // writes it by reference, which is sound because the join comes before the return.
  Result<T, std::string> out = Err(std::string("Codex provider goal thread panicked"));
  try {
    std::thread worker([&out, &body] {
      // Linux keeps 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), "codex-prov-goal");
      // An exception leaving a std::thread's function ends the whole process, so it is turned into
      // an error on the worker itself.
      try {
        out = body();
      } catch (...) {
        out = Err(std::string("Codex provider goal thread panicked"));
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // std::thread throws this when the system cannot start a thread; the body has not run then.
    return Err("Codex provider goal thread unavailable: " + std::string(e.what()));
  }
  return out;
}

Json identity_head(std::string_view thread_id, std::string_view scope) {
  Json r = Json::object();
  r["provider"] = "codex";
  r["thread_id"] = std::string(thread_id);
  r["scope"] = std::string(scope);
  return r;
}

}  // namespace

Result<Json, std::string> run_action(std::string_view session_id, const std::filesystem::path& cwd,
                                     GoalAction action) {
  if (blank(session_id)) return Err(std::string("Codex provider action is missing an exact session id"));
  // The session id is copied into the lambda. Attaching happens on the worker as well, so the
  // Codex thread object is created, used and destroyed there.
  return on_goal_thread<Json>([session = std::string(session_id), cwd, action = std::move(action)]()
                                  -> Result<Json, std::string> {
    auto t = codex_thread::resume_for_control(cwd, session);
    if (!t) return Err("Codex provider goal unreadable: " + t.error().message());
    return apply_action(*t, action);
  });
}

Result<Json, std::string> ensure(std::string_view session_id, std::string_view scope,
                                 const std::filesystem::path& cwd) {
  const std::string s = trimmed(scope);
  // A scope of " E1 " becomes "E1" with owner "lead:E1", the form continuation_owner_for_goal
  // derives again when the receipt is built.
  return run_action(session_id, cwd, Ensure{s, "lead:" + s});
}

// Judges a goal the caller already holds, so it takes no session id and starts no worker. No value
// means ensure would be accepted; otherwise the text has the same opening as a refusal from
// do_ensure.
std::optional<std::string> ensure_refusal(const std::optional<NativeGoal>& goal, std::string_view scope) {
  const std::string s = trimmed(scope);
  auto ok = codex_thread::ensure_lead_goal(goal, s, "lead:" + s);
  if (ok) return std::nullopt;
  return "Codex provider goal ensure refused: " + codex_thread::ThreadDriverError::protocol(ok.error()).message();
}

Result<Json, std::string> pause_codex_lead_goal(const lead_termination::LeadManifest& manifest,
                                                const std::filesystem::path& cwd) {
  // The manifest is checked first, so a lead of another harness is refused before any thread is
  // started.
  JIV_ASSIGN_OR_RETURN(auto id, manifest_identity(manifest));
  return run_action(id.session_id, cwd, Pause{id.scope, id.continuation_owner});
}

Result<Json, std::string> resume(const lead_termination::LeadManifest& manifest, const std::filesystem::path& cwd) {
  JIV_ASSIGN_OR_RETURN(auto id, manifest_identity(manifest));
  return run_action(id.session_id, cwd, Resume{id.scope, id.continuation_owner});
}

// Does not go through resume_for_control; the driver's own stop read gets the 500 ms limit. The
// limit covers that call only, as the join around it waits without one. An empty optional is
// passed on as a success, apart from a failed read.
Result<std::optional<NativeGoal>, std::string> read_codex_goal_for_stop(std::string_view session_id) {
  if (blank(session_id)) return Err(std::string("Codex Stop goal read has no exact session id"));
  return on_goal_thread<std::optional<NativeGoal>>(
      [session = std::string(session_id)]() -> Result<std::optional<NativeGoal>, std::string> {
        auto got = codex_thread::read_goal_for_stop(session, kStopReadLimit);
        if (!got) return Err(got.error().message());
        return std::move(*got);
      });
}

// The session id is returned exactly as the manifest has it, though a blank one is refused, while
// the scope is trimmed. The owner is built from the trimmed scope so that later comparisons match.
Result<Identity, std::string> manifest_identity(const lead_termination::LeadManifest& manifest) {
  if (manifest.harness != "codex") return Err(std::string("provider goal belongs to a non-Codex lead"));
  if (blank(manifest.harness_session_id)) return Err(std::string("Codex provider goal has no session id"));
  const std::string scope = trimmed(manifest.scope);
  if (scope.empty()) return Err(std::string("Codex provider goal has no scope"));
  return Identity{manifest.harness_session_id, scope, "lead:" + scope};
}

// With a scope, the objective must be that scope's lead objective and the owner is the lead.
// Without one, the session owns its goal: session "s-1" gives "target:s-1".
Result<std::string, std::string> continuation_owner_for_goal(std::string_view objective, std::string_view scope,
                                                             std::string_view session_id) {
  if (!blank(scope)) {
    if (is_lead_of(objective, scope)) return "lead:" + trimmed(scope);
    return Err("Codex teamed goal objective does not match scope " + text::debug_quoted(trim(scope)));
  }
  // Keeps a lead objective from being filed under a target owner when its scope was left out. The
  // prefix ends in a space, so only the whole word matches.
  if (objective.starts_with("$jiv:lead ")) return Err(std::string("Codex lead goal owner requires the exact manifest scope"));
  if (blank(session_id)) return Err(std::string("Codex provider goal has no exact session id"));
  return "target:" + std::string(session_id);
}

Result<GoalSetContract, std::string> goal_set_contract(std::string_view text, std::string_view scope,
                                                       std::string_view session_id) {
  const std::string_view line = trim(text);
  // Only the exact command resumes. "/goal resume now" falls through and is read as a new
  // objective, "resume now".
  if (line == "/goal resume") {
    if (blank(scope)) return Err(std::string("Codex goal resume requires the exact team scope"));
    return GoalSetContract{codex_thread::lead_objective(trimmed(scope)), "lead:" + trimmed(scope)};
  }
  std::string objective;
  // Five is the length of "/goal", so "/goal ship it" leaves "ship it". Any other command leaves
  // the objective empty and is refused below.
  if (line.starts_with("/goal")) objective = trimmed(line.substr(5));
  if (objective.empty()) return Err(std::string("Codex goal command needs a non-empty active objective"));
  // Compares the whole first word: "clear the queue" is refused, but "clearance check" is accepted
  // as an objective.
  const std::string_view word = first_word(objective);
  if (word == "clear" || word == "complete" || word == "completed")
    return Err(std::string("Codex goal clear/complete is not exposed by the provider lane"));
  // The owner has to be worked out before the next line moves the objective away.
  JIV_ASSIGN_OR_RETURN(auto owner, continuation_owner_for_goal(objective, scope, session_id));
  return GoalSetContract{std::move(objective), std::move(owner)};
}

Result<void, std::string> verify_goal(const NativeGoal& goal, std::string_view expected_objective,
                                      std::string_view scope, GoalStatus expected, std::string_view label) {
  // Two differing texts still match if both are lead objectives of this scope; for any other goal
  // only the identical text will do. `label` just names the action in the message.
  const bool same = goal.objective == expected_objective ||
                    (is_lead_of(goal.objective, scope) && is_lead_of(expected_objective, scope));
  if (!same)
    return Err("Codex provider goal " + std::string(label) + " refused: objective does not match lead: " +
               text::debug_quoted(goal.objective));
  if (goal.status != expected)
    return Err("Codex provider goal " + std::string(label) + " refused: expected " +
               std::string(codex_thread::goal_status_name(expected)) + ", got " +
               std::string(codex_thread::goal_status_name(goal.status)));
  return {};
}

Result<void, std::string> verify_usage_preserved(const GoalUsage& before, const GoalUsage& after,
                                                 std::string_view label) {
  // Usage may grow between the two readings but not shrink. With 400 tokens used before, 450
  // afterwards passes and 390 fails; the budget must be equal.
  if (before.token_budget != after.token_budget || after.tokens_used < before.tokens_used ||
      after.time_used_seconds < before.time_used_seconds)
    return Err("Codex provider goal " + std::string(label) + " refused: token budget or usage regressed");
  return {};
}

Result<Json, std::string> goal_receipt(std::string_view thread_id, std::string_view scope,
                                       std::string_view continuation_owner, const NativeGoal& goal) {
  // Derives the owner again from the objective and scope, so a caller cannot put a different one
  // on the receipt. The goal must also belong to the named thread. The status is copied without a
  // check, which leaves that to the caller.
  JIV_ASSIGN_OR_RETURN(auto expected, continuation_owner_for_goal(goal.objective, scope, thread_id));
  if (blank(thread_id) || blank(scope) || blank(continuation_owner) || thread_id != goal.thread_id ||
      blank(goal.objective) || continuation_owner != expected)
    return Err(std::string("provider goal receipt is missing identity"));
  Json r = identity_head(thread_id, scope);
  r["objective"] = goal.objective;
  r["status"] = std::string(codex_thread::goal_status_wire(goal.status));
  r["continuation_owner"] = std::string(continuation_owner);
  r["usage"] = goal.usage.receipt_value();
  return r;
}

// Writes "paused" whatever status the goal carries and checks only for blank fields, so do_pause
// has to confirm objective and status first.
Result<Json, std::string> pause_lead_goal_receipt(std::string_view thread_id, std::string_view scope,
                                                  std::string_view continuation_owner, std::string_view objective,
                                                  const NativeGoal& goal) {
  if (blank(thread_id) || blank(scope) || blank(continuation_owner) || blank(objective))
    return Err(std::string("provider goal receipt is missing identity"));
  Json r = identity_head(thread_id, scope);
  r["objective"] = std::string(objective);
  r["status"] = "paused";
  r["continuation_owner"] = std::string(continuation_owner);
  r["usage"] = goal.usage.receipt_value();
  return r;
}

Result<Json, std::string> provider_goal_get_receipt(std::string_view thread_id, std::string_view scope,
                                                    const NativeGoal& goal) {
  JIV_ASSIGN_OR_RETURN(auto owner, continuation_owner_for_goal(goal.objective, scope, thread_id));
  // The owner was just derived from the same values, so goal_receipt's owner check holds and the
  // thread id and blank checks remain. "verified" is added only once they pass.
  JIV_ASSIGN_OR_RETURN(auto r, goal_receipt(thread_id, scope, owner, goal));
  r["verified"] = true;
  r["action"] = "goal_get";
  return r;
}

}  // namespace jiv::lead_goal
