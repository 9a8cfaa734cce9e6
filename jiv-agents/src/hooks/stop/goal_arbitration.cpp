/*
 * Decides whether a goal may take over a stopping session, and records the decision as an event.
 * One path builds goal truths from the stop payload and the manifest text, the other reads the
 * Codex provider goal; what survives their own checks goes to arbitrate_goal_truth, which compares
 * it with the owner and scope the manifest gives. The first check that fails returns at once, so
 * the order of the checks settles which message a user sees. The code here keeps no state between
 * calls.
 */
#include "hooks/stop/goal_arbitration.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "hooks/core/outputs.h"
#include "loopcheck/engine/loopcheck.h"
#include "loops/lead_goal/lead_goal.h"
#include "os/env/env.h"

namespace jiv::goal_arbitration {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using stop::first_raw_field;
using V = ContinuationVerdict;

namespace {

std::string q(std::string_view s) { return text::debug_quoted(s); }

// A key whose value is not a string is skipped as if absent: {"objective":5,"goal":"x"} read with
// both keys gives "x". An empty string does count as found and ends the search.
std::optional<std::string> json_str(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it != o.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Folds a missing scope into an empty string. Code that has to refuse on a missing scope calls
// first_raw_field itself.
std::string scope_of(std::string_view manifest) {
  return first_raw_field(manifest, {"scope", "role_scope"}).value_or("");
}

}  // namespace

std::string render(const GoalTruth& t) {
  return "GoalTruth { objective: " + q(t.objective) + ", status: " + q(t.status) +
         ", continuation_owner: " + q(t.continuation_owner) + " }";
}

// A failed read is handed on as data in `error`, so arbitration can turn it into a refusal. With
// neither field set, the thread simply has no goal.
CodexGoalSource default_codex_goal_source() {
  CodexGoalSource s;
  s.read = [](const std::string& session_id) {
    CodexGoalReading r;
    auto got = lead_goal::read_codex_goal_for_stop(session_id);
    if (!got)
      r.error = got.error();
    else
      r.goal = std::move(*got);
    return r;
  };
  return s;
}

// Presence decides, not the value: {"goal":null,"native_goal":{"a":1}} returns the JSON null and
// never looks at native_goal.
std::optional<Json> goal_payload(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* k : {"goal", "native_goal", "provider_goal"}) {
    auto it = payload.find(k);
    if (it != payload.end()) return *it;
  }
  for (const char* k : {"goal_status", "goal_objective", "continuation_owner"})
    if (payload.contains(k)) return payload;
  return std::nullopt;
}

// An explicit continuation_owner line wins for any driver. Otherwise "jiv_id: N1" gives a target
// the owner "target:N1" and "scope: core" gives a lead "lead:core"; any other driver has no
// expected owner.
std::optional<std::string> expected_continuation_owner(std::string_view driver, std::string_view manifest) {
  if (auto owner = first_raw_field(manifest, {"continuation_owner"})) return owner;
  std::string scope = scope_of(manifest);
  std::string node = first_raw_field(manifest, {"node_id", "jiv_id"}).value_or("");
  if (driver == "target" && !node.empty()) return "target:" + node;
  if (driver == "lead" && !scope.empty()) return "lead:" + scope;
  return std::nullopt;
}

ContinuationVerdict arbitrate_goal_truth(std::string_view driver, std::string_view manifest,
                                         const std::optional<GoalTruth>& truth) {
  // Status comes before ownership, so a paused or completed goal with a foreign owner yields no
  // goal instead of a refusal.
  if (!truth || truth->status != "active") return V::no_goal();
  if (truth->continuation_owner.empty()) return V::refused("active goal truth is missing continuation owner");
  auto expected = expected_continuation_owner(driver, manifest);
  if (!expected) return V::refused("active goal truth cannot be verified: manifest scope/node is missing");
  if (truth->continuation_owner != *expected)
    return V::refused("conflicting goal truth: expected continuation owner " + q(*expected) + ", got " +
                      q(truth->continuation_owner));
  // The objective is tied to the manifest only for a lead; for other drivers the matching owner is
  // enough.
  if (driver != "lead") return V::delegated();
  // The scope may still be missing here, because the expected owner can come from an explicit
  // continuation_owner line that needs no scope.
  auto scope = first_raw_field(manifest, {"scope", "role_scope"});
  if (!scope) return V::refused("active goal truth cannot be verified: manifest scope is missing");
  if (codex_thread::is_lead_objective(truth->objective, *scope)) return V::delegated();
  return V::refused("conflicting goal truth: expected objective " + q(codex_thread::lead_objective(*scope)) + ", got " +
                    q(truth->objective));
}

// The payload goal is checked in full before the manifest is read, so a bad payload goal refuses
// the stop whatever the manifest says. Both sources are then reduced to one truth for the shared
// check.
ContinuationVerdict arbitrate_continuation(std::string_view driver, const stop::Fire& fire, std::string_view manifest) {
  std::optional<GoalTruth> payload_truth;
  if (fire.goal) {
    auto goal = json_text::parse(*fire.goal);
    if (goal && !goal->is_null()) {
      // JSON null means no goal, while any other value that is not an object, such as "x" or [1],
      // refuses.
      if (!goal->is_object()) return V::refused("goal truth is unreadable: expected an object");
      GoalTruth t;
      t.objective = std::string(text::trim(json_str(*goal, {"objective", "goal"}).value_or("")));
      t.status = std::string(text::trim(json_str(*goal, {"status"}).value_or("")));
      // A blank status means active, and "done" is stored as "completed". The comparison is case
      // sensitive, so "Active" is refused as unknown.
      if (t.status.empty()) t.status = "active";
      if (t.status == "done") t.status = "completed";
      if (t.status != "active" && t.status != "paused" && t.status != "completed")
        return V::refused("goal truth has unknown status " + q(t.status));
      auto verified = goal->find("verified");
      // Only a boolean false refuses. A missing mark or the text "false" has no effect here.
      if (verified != goal->end() && verified->is_boolean() && !verified->get<bool>())
        return V::refused("goal truth is not verified");
      // This applies to every accepted status, so even a paused goal without an objective refuses
      // the stop.
      if (t.objective.empty()) return V::refused("goal truth is missing objective");
      t.continuation_owner =
          std::string(text::trim(json_str(*goal, {"continuationOwner", "continuation_owner", "owner"}).value_or("")));
      payload_truth = std::move(t);
    }
  }
  std::optional<GoalTruth> manifest_truth;
  auto objective = first_raw_field(manifest, {"goal_objective", "native_goal_objective", "goal"});
  auto status = first_raw_field(manifest, {"goal_status", "native_goal_status"});
  auto owner = first_raw_field(manifest, {"goal_continuation_owner", "goal_owner"});
  auto verified = first_raw_field(manifest, {"goal_verified", "native_goal_verified"});
  // One of these lines is enough to claim a goal. "goal_status: active" alone is therefore refused
  // for its missing objective rather than ignored.
  if (objective || status || owner || verified) {
    if (verified && *verified == "false") return V::refused("manifest goal truth is not verified");
    if (!objective) return V::refused("manifest goal truth is missing objective");
    // The manifest lies in the agent's own worktree: goal lines there delegate
    // the stop only when they carry the proof mark, else they are no goal at all.
    if (verified && *verified == "true")
      manifest_truth = GoalTruth{*objective, status.value_or("active"), owner.value_or("")};
  }
  std::optional<GoalTruth> chosen;
  if (payload_truth && manifest_truth) {
    // All three fields must agree. Owners "target:N1" and "target:N2" with the same objective
    // refuse the stop, and the message shows both sides in full.
    if (!(*payload_truth == *manifest_truth))
      return V::refused("conflicting goal truth: payload " + render(*payload_truth) + ", manifest " +
                        render(*manifest_truth));
    chosen = payload_truth;
  } else if (payload_truth) {
    chosen = payload_truth;
  } else {
    chosen = manifest_truth;
  }
  // With neither source present `chosen` is empty, which the shared check answers with no goal.
  return arbitrate_goal_truth(driver, manifest, chosen);
}

ContinuationVerdict arbitrate_codex_continuation_from_reading(std::string_view driver, const stop::Fire& fire,
                                                              std::string_view manifest,
                                                              const CodexGoalReading& reading) {
  // The session is matched with the manifest before the reading is looked at, so a session
  // mismatch is reported even when the read failed too.
  if (driver != "lead") return V::no_goal();
  auto hsid = first_raw_field(manifest, {"harness_session_id"});
  if (!hsid) return V::refused("Codex Stop manifest has no exact harness session id");
  if (*hsid != fire.session_id)
    return V::refused("Codex Stop session mismatch: expected " + q(*hsid) + ", got " + q(fire.session_id));
  if (reading.error) return V::refused("Codex provider goal unreadable: " + *reading.error);
  if (!reading.goal) return V::no_goal();
  const auto& goal = *reading.goal;
  // The goal must belong to the stopping thread itself; a goal of another thread cannot hold this
  // stop.
  if (goal.thread_id != fire.session_id)
    return V::refused("Codex provider goal thread mismatch: expected " + q(fire.session_id) + ", got " +
                      q(goal.thread_id));
  auto expected = expected_continuation_owner("lead", manifest);
  if (!expected) return V::refused("active Codex goal owner is not defined by the manifest");
  auto scope = first_raw_field(manifest, {"scope", "role_scope"});
  if (!scope) return V::refused("active Codex goal has no team scope");
  // Stricter than the payload path: an explicit owner "boss" can pass there, but here the owner
  // must be exactly "lead:" plus the trimmed scope.
  std::string derived = "lead:" + std::string(text::trim(*scope));
  if (*expected != derived)
    return V::refused("active Codex goal owner must derive from team scope: expected " + q(derived) + ", got " +
                      q(*expected));
  // Checked ahead of the status, so a paused goal with a foreign objective is refused. The shared
  // check alone would call it no goal.
  if (!codex_thread::is_lead_objective(goal.objective, *scope))
    return V::refused("conflicting goal truth: expected objective " + q(codex_thread::lead_objective(*scope)) +
                      ", got " + q(goal.objective));
  // The expected owner is passed in as the goal's own, so the owner comparison holds by
  // construction and the status decides: active delegates, paused gives no goal.
  return arbitrate_goal_truth(
      "lead", manifest, GoalTruth{goal.objective, std::string(codex_thread::goal_status_wire(goal.status)), *expected});
}

ContinuationVerdict arbitrate_codex_continuation(std::string_view driver, const stop::Fire& fire,
                                                 std::string_view manifest, const CodexGoalSource& source) {
  // Returning before the read keeps sessions that are not leads from touching the source at all.
  if (driver != "lead") return V::no_goal();
  CodexGoalReading reading = source.read(fire.session_id);
  V v = arbitrate_codex_continuation_from_reading(driver, fire, manifest, reading);
  // Left empty when the manifest has no scope, which keeps the heal text below from being added.
  std::string scope(text::trim(scope_of(manifest)));
  // A goal whose objective is the bare word "resume" is a "/goal resume" the
  // provider took for a new objective. The heal is ensuring the lead goal, and
  // ensure refuses any objective but the lead's before it writes, so its answer
  // is known from the goal just read: the thread is not resumed (nor the
  // app-server started) inside a stop only to be refused.
  if (reading.goal && text::trim(reading.goal->objective) == "resume" && !scope.empty() &&
      v.kind == V::Kind::refused)
    if (auto heal_error = lead_goal::ensure_refusal(reading.goal, scope))
      v.message += " (goal self-heal failed: " + *heal_error + ")";
  return v;
}

// Text from the session and the manifest passes through utf8_lossy because nlohmann's dump throws
// by default on invalid UTF-8. The object keeps insertion order, so moving an assignment changes
// the journaled key order.
Json stop_decision_data(const stop::Fire& fire, const std::optional<fs::path>& manifest, std::string_view driver,
                        std::string_view owner, std::string_view decision, std::string_view klass,
                        std::string_view manifest_text) {
  std::string sid = fire.session_id.empty() ? fire.session_key : fire.session_id;
  Json d = Json::object();
  d["session_id"] = text::utf8_lossy(sid);
  Json cands = Json::array();
  for (const auto& c : fire.raw_identity_candidates) cands.push_back(text::utf8_lossy(c));
  d["raw_identity_candidates"] = std::move(cands);
  d["turn_id"] = text::utf8_lossy(fire.turn_id);
  d["manifest"] = manifest ? paths::display_lossy(*manifest) : std::string();
  d["scope"] = text::utf8_lossy(scope_of(manifest_text));
  d["node_id"] = text::utf8_lossy(first_raw_field(manifest_text, {"node_id", "jiv_id"}).value_or(""));
  d["driver"] = std::string(driver);
  d["continuation_owner"] = std::string(owner);
  d["decision"] = std::string(decision);
  d["class"] = std::string(klass);
  // Falls back in both parts: with session key "k1" and neither a session id nor a turn id it
  // reads "stop:k1:stop".
  d["correlation_id"] = text::utf8_lossy("stop:" + sid + ":" + (fire.turn_id.empty() ? "stop" : fire.turn_id));
  std::string contract;
  if (decision == "allow") {
    contract = "empty";
  } else {
    // Any sign of Claude is enough, but an id of another harness overrides them all, even a fire
    // already marked "claude". Every decision other than "allow", including "refuse", goes through
    // this choice.
    bool claude = (fire.harness && *fire.harness == "claude") || env::var("CLAUDECODE").value_or("") == "1" ||
                  env::nonempty("CLAUDE_PLUGIN_ROOT").has_value();
    bool other = env::nonempty("CODEX_THREAD_ID") || env::nonempty("CODEX_SESSION_ID") ||
                 env::nonempty("GEMINI_SESSION_ID") || env::nonempty("OPENCODE_SESSION_ID");
    contract = claude && !other ? "json_block" : "exit_2_stderr";
  }
  d["harness_output_contract"] = contract;
  return d;
}

void emit_stop_decision(const fs::path& hook_dir, const stop::Fire& fire, const std::optional<fs::path>& manifest,
                        std::string_view driver, std::string_view owner, std::string_view decision,
                        std::string_view klass, std::string_view manifest_text) {
  fs::path project = paths::events_path(hook_dir);
  // The global path is derived from the project path, so both journals follow from the one hook
  // directory.
  fs::path global = hook::global_events_path(project);
  loopcheck::fire_history::emit_to_both(
      project, global, "stop_decision",
      stop_decision_data(fire, manifest, driver, owner, decision, klass, manifest_text));
}

}  // namespace jiv::goal_arbitration
