/*
 * Carries out goal actions on a Codex thread that is already attached, and turns each outcome into
 * a JSON receipt or an error text. apply_action chooses by the type of the action, provider_action
 * by the method name. An action that changes a goal checks the goal the provider hands back before
 * it writes a receipt, and where an earlier goal was read, its usage is compared too. The checks
 * and most receipts come from lead_goal, whose run_action attaches the thread first.
 */
#include "loops/lead_goal/goal_actions.h"

#include "base/text/text.h"
#include "drivers/codex/codex_control.h"
#include "session/context_window/context_window.h"

namespace jiv::lead_goal {

namespace {

using codex_thread::CodexThread;
using codex_thread::ThreadDriverError;

std::string q(std::string_view s) { return text::debug_quoted(s); }

std::string unreadable(const ThreadDriverError& e) { return "Codex provider goal unreadable: " + e.message(); }

Result<Json, std::string> do_ensure(CodexThread& t, const Ensure& a) {
  auto goal = codex_thread::ensure_lead_goal_typed(t, a.scope, a.continuation_owner);
  if (!goal) return Err("Codex provider goal ensure refused: " + goal.error().message());
  // goal_receipt copies whatever status the goal has, so the active status must be established
  // here.
  JIV_TRY(verify_goal(*goal, codex_thread::lead_objective(a.scope), a.scope, GoalStatus::Active, "ensure"));
  return goal_receipt(t.thread_id, a.scope, a.continuation_owner, *goal);
}

// Pausing can be repeated: no goal gives an "absent" receipt and a paused goal gives a normal one,
// both without a set call. Only an active goal of this lead is changed.
Result<Json, std::string> do_pause(CodexThread& t, const Pause& a) {
  const std::string expected = codex_thread::lead_objective(a.scope);
  auto got = codex_thread::goal_get_typed(t);
  if (!got) return Err(unreadable(got.error()));
  if (!*got) {
    Json r = Json::object();
    r["provider"] = "codex";
    r["thread_id"] = t.thread_id;
    r["scope"] = a.scope;
    r["status"] = "absent";
    r["continuation_owner"] = a.continuation_owner;
    return r;
  }
  const NativeGoal& goal = **got;
  // Comes before the paused shortcut because that path skips verify_goal, and the pause receipt
  // does not compare the objective with the scope itself.
  if (!codex_thread::is_lead_objective(goal.objective, a.scope))
    return Err("Codex provider goal pause refused: objective does not match lead: " + q(goal.objective));
  if (goal.status == GoalStatus::Paused)
    return pause_lead_goal_receipt(t.thread_id, a.scope, a.continuation_owner, goal.objective, goal);
  // Past the shortcut, any status but active is refused rather than overwritten.
  JIV_TRY(verify_goal(goal, expected, a.scope, GoalStatus::Active, "pause"));
  // Sends back the goal's own objective, not `expected`: verify_goal also accepts two differing
  // texts if both are lead objectives of the scope, and a pause should not reword the goal.
  auto set = codex_thread::goal_set_typed(t, goal.objective, GoalStatus::Paused);
  if (!set) return Err("Codex provider goal pause refused: " + set.error().message());
  JIV_TRY(verify_goal(*set, expected, a.scope, GoalStatus::Paused, "pause"));
  // The token budget must be unchanged and the counters no lower, so a set that started the goal
  // afresh with zero usage is reported as a failure.
  JIV_TRY(verify_usage_preserved(goal.usage, set->usage, "pause"));
  return pause_lead_goal_receipt(t.thread_id, a.scope, a.continuation_owner, set->objective, *set);
}

// Reactivates the paused goal whose objective `expected` names: the lead
// resume and the provider's "/goal resume" share it.
Result<NativeGoal, std::string> reactivate(CodexThread& t, const NativeGoal& goal, std::string_view expected,
                                           std::string_view scope) {
  // Requires a paused goal, so resuming one that is already active is refused, unlike a second
  // pause.
  JIV_TRY(verify_goal(goal, expected, scope, GoalStatus::Paused, "resume"));
  auto set = codex_thread::goal_set_typed(t, goal.objective, GoalStatus::Active);
  if (!set) return Err("Codex provider goal resume refused: " + set.error().message());
  JIV_TRY(verify_goal(*set, expected, scope, GoalStatus::Active, "resume"));
  JIV_TRY(verify_usage_preserved(goal.usage, set->usage, "resume"));
  return std::move(*set);
}

Result<Json, std::string> do_resume(CodexThread& t, const Resume& a) {
  auto got = codex_thread::goal_get_typed(t);
  if (!got) return Err(unreadable(got.error()));
  // A missing goal is an error here, whereas do_pause answers it with a receipt: there is nothing
  // to reactivate.
  if (!*got) return Err(std::string("Codex provider goal unreadable: no goal"));
  JIV_ASSIGN_OR_RETURN(auto set, reactivate(t, **got, codex_thread::lead_objective(a.scope), a.scope));
  return goal_receipt(t.thread_id, a.scope, a.continuation_owner, set);
}

Result<Json, std::string> goal_get(CodexThread& t, std::string_view session_id, std::string_view scope) {
  auto got = codex_thread::goal_get_typed(t);
  if (!got) return Err(unreadable(got.error()));
  if (!*got) return Err(std::string("Codex provider goal unreadable: no goal"));
  return provider_goal_get_receipt(session_id, scope, **got);
}

// Writes the status as a fixed "active", so callers must have verified that first. `resumed` is
// true only for the "/goal resume" command; a plain set that wakes a paused goal leaves
// previous_status out.
Json goal_set_result(std::string_view session_id, const NativeGoal& goal, std::string_view owner,
                     bool resumed) {
  Json r = Json::object();
  r["verified"] = true;
  r["action"] = "goal_set";
  r["provider"] = "codex";
  r["thread_id"] = std::string(session_id);
  r["status"] = "active";
  if (resumed) r["previous_status"] = "paused";
  r["objective"] = goal.objective;
  r["continuation_owner"] = std::string(owner);
  r["usage"] = goal.usage.receipt_value();
  return r;
}

Result<Json, std::string> goal_set(CodexThread& t, std::string_view session_id, std::string_view text,
                                   std::string_view scope) {
  // The command is checked before the provider is asked for its goal, so malformed text fails
  // without a read.
  JIV_ASSIGN_OR_RETURN(auto contract, goal_set_contract(text, scope, session_id));
  auto got = codex_thread::goal_get_typed(t);
  if (!got) return Err(unreadable(got.error()));
  const std::string& r_obj = contract.objective;
  // For this command the contract's objective is the scope's lead objective, since the text itself
  // carries none.
  if (text::trim(text, text::Blanks::Unicode) == "/goal resume") {
    if (!*got) return Err(std::string("Codex goal resume refused: no paused lead goal"));
    JIV_ASSIGN_OR_RETURN(auto set, reactivate(t, **got, r_obj, scope));
    return goal_set_result(session_id, set, contract.continuation_owner, true);
  }
  NativeGoal final_goal;
  if (*got) {
    const NativeGoal& goal = **got;
    // An exact comparison, stricter than verify_goal: an existing goal with any other text stays
    // in place and the command is refused.
    if (goal.objective != r_obj)
      return Err("refusing to replace Codex objective " + q(goal.objective) + " with " + q(r_obj));
    // Setting the same objective again while it is active succeeds without a set call.
    if (goal.status == GoalStatus::Active) {
      JIV_TRY(verify_goal(goal, r_obj, scope, GoalStatus::Active, "goal-set"));
      return goal_set_result(session_id, goal, contract.continuation_owner, false);
    }
    JIV_TRY(verify_goal(goal, r_obj, scope, GoalStatus::Paused, "goal-set"));
    auto set = codex_thread::goal_set_typed(t, r_obj, GoalStatus::Active);
    if (!set) return Err("Codex provider goal set refused: " + set.error().message());
    // Compares usage while both goals are at hand, before `set` is moved from. The branch for no
    // earlier goal has nothing to compare.
    JIV_TRY(verify_usage_preserved(goal.usage, set->usage, "goal-set"));
    final_goal = std::move(*set);
  } else {
    auto set = codex_thread::goal_set_typed(t, r_obj, GoalStatus::Active);
    if (!set) return Err("Codex provider goal set refused: " + set.error().message());
    final_goal = std::move(*set);
  }
  // Both branches meet here, so a goal set by either is confirmed active before the result says
  // so.
  JIV_TRY(verify_goal(final_goal, r_obj, scope, GoalStatus::Active, "goal-set"));
  return goal_set_result(session_id, final_goal, contract.continuation_owner, false);
}

// Hands the driver a callback that checks the compaction receipt against the thread and reduces
// its error to text. The "completed" result is built only after the driver returns success.
Result<Json, std::string> compact(CodexThread& t, std::string_view session_id) {
  auto receipt = codex_thread::compact(t, [](const Json& r, std::string_view thread) -> Result<Json, std::string> {
    auto ok = context_window::verify_compaction_receipt(r, thread);
    if (!ok) return Err(ok.error().message());
    return std::move(*ok);
  });
  if (!receipt) return Err("Codex compaction refused: " + receipt.error().message());
  Json r = Json::object();
  r["verified"] = true;
  r["action"] = "compact";
  r["provider"] = "codex";
  r["thread_id"] = std::string(session_id);
  r["status"] = "completed";
  r["receipt"] = std::move(*receipt);
  return r;
}

}  // namespace

// Method names are matched exactly and an unknown one is refused with its name quoted. Only the
// set command uses `text`; compaction ignores `scope` as well.
Result<Json, std::string> provider_action(CodexThread& t, std::string_view session_id, std::string_view method,
                                          std::string_view text, std::string_view scope) {
  if (method == "thread/goal/get") return goal_get(t, session_id, scope);
  if (method == "thread/goal/set") return goal_set(t, session_id, text, scope);
  if (method == "thread/compact/start") return compact(t, session_id);
  return Err("unsupported Codex provider action " + q(method));
}

Result<Json, std::string> apply_action(CodexThread& t, const GoalAction& action) {
  if (const auto* a = std::get_if<Ensure>(&action)) return do_ensure(t, *a);
  if (const auto* a = std::get_if<Pause>(&action)) return do_pause(t, *a);
  if (const auto* a = std::get_if<Resume>(&action)) return do_resume(t, *a);
  // std::get throws if the action holds some other alternative, so a new kind of action needs its
  // own branch above this line.
  const auto& p = std::get<Provider>(action);
  return provider_action(t, t.thread_id, p.method, p.text, p.scope);
}

}  // namespace jiv::lead_goal
