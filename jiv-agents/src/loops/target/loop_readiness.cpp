/*
 * Decides whether a harness session may take part in a loop, by filling four legs (machine,
 * lifecycle, Stop, provider goal) that are each Ready, Blocked or Unreadable, plus a continuation
 * owner. The first three kinds of evidence are the Codex plugin list, the packaged harness
 * contract and the session's hook journal. Before a launch there is no session to look up, so the
 * Stop leg is preset to Ready. The run function gathers the legs, may then ensure a Codex lead
 * goal, and only afterwards derives the refusal, the JSON and the exit code, since that step can
 * still turn a leg Unreadable.
 */
#include "loops/target/loop_readiness.h"

#include <csignal>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "drivers/codex/codex_readiness.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/lead_goal/lead_goal.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::loop_readiness {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kPlugin = "jiv@jivane";
constexpr std::uint64_t kPluginListSecs = 5;

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }
bool blank(std::string_view s) { return trimmed(s).empty(); }

// Relies on a default-constructed Leg being Ready with no reason.
Leg ready() { return {}; }
Leg blocked(std::string r) { return {LegState::Blocked, std::move(r)}; }
Leg unreadable(std::string r) { return {LegState::Unreadable, std::move(r)}; }

// Lower-case spelling for the JSON output; state_debug gives the capitalised one used in refusal
// sentences.
std::string_view state_word(LegState s) {
  return s == LegState::Ready ? "ready" : s == LegState::Blocked ? "blocked" : "unreadable";
}
std::string_view state_debug(LegState s) {
  return s == LegState::Ready ? "Ready" : s == LegState::Blocked ? "Blocked" : "Unreadable";
}

Leg plugin_missing() {
  return blocked("plugin-missing: " + std::string(kPlugin) + " is not enabled; run `jiv config plugin install codex`");
}

// The pointer refers into o, so o must outlive it and stay unmodified. A missing key and a
// non-string value both give null.
const Json* text_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &*it : nullptr;
}

// A snapshot whose measurement finished, or whose every missing figure timed out.
bool measurement_complete(const Json& data) {
  if (auto it = data.find("measurement_complete"); it != data.end() && it->is_boolean() && it->get<bool>())
    return true;
  // Without an explicit true flag, the listed errors must show that timeouts were the sole cause.
  // No error array means there is no such proof, so the snapshot counts as incomplete.
  auto errs = data.find("measurement_errors");
  if (errs == data.end() || !errs->is_array()) return false;
  std::vector<std::string> texts;
  for (const auto& e : *errs)
    if (e.is_string()) texts.push_back(e.get<std::string>());
  if (texts.empty()) return false;
  // Two string errors with measurement_timeouts 2 count as complete. With a count of 1 this test
  // fails, and the wording of each error decides instead.
  if (auto t = data.find("measurement_timeouts");
      t != data.end() && t->is_number_integer() && t->get<std::int64_t>() >= 0 &&
      static_cast<std::size_t>(t->get<std::int64_t>()) == texts.size())
    return true;
  for (const auto& s : texts)
    if (s.find("timed out after") == std::string::npos) return false;
  return true;
}

// Static storage keeps the returned reference valid when an event has no data object; lookups on
// it then simply find nothing.
const Json& data_of(const Json& ev) {
  static const Json kEmpty = Json::object();
  auto it = ev.find("data");
  return it != ev.end() && it->is_object() ? *it : kEmpty;
}

bool text_is(const Json& o, const char* key, std::string_view want) {
  const Json* v = text_member(o, key);
  return v && v->get_ref<const std::string&>() == want;
}

// The value after the first `flag`; none when absent or in last place.
std::optional<std::string> first_value(std::span<const std::string> args, std::string_view flag) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == flag) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

bool has_flag(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args)
    if (a == flag) return true;
  return false;
}

// The generic variable wins over the harness's own one. An unknown harness without it yields an
// empty id, which the Stop leg reports as Unreadable.
std::string env_session_id(std::string_view harness) {
  if (auto v = env::var("JIV_HARNESS_SESSION_ID")) return *v;
  const char* name = harness == "codex" ? "CODEX_THREAD_ID"
                     : harness == "claude" ? "CLAUDE_SESSION_ID"
                     : harness == "gemini" ? "GEMINI_SESSION_ID"
                                           : nullptr;
  if (!name) return {};
  return env::var(name).value_or("");
}

}  // namespace

// Must agree with first_refusal: this is true exactly when that returns nothing. A new leg has to
// be added to both, and to to_json.
bool EffectiveLoopReadiness::ready() const {
  return !blank(continuation_owner) && machine.state == LegState::Ready && lifecycle.state == LegState::Ready &&
         stop.state == LegState::Ready && provider_goal.state == LegState::Ready;
}

std::optional<std::string> EffectiveLoopReadiness::first_refusal() const {
  if (blank(continuation_owner)) return std::string("continuation owner is unreadable");
  // The order sets which problem is reported when several legs fail: with machine and Stop both
  // Blocked, only machine is named.
  const std::pair<const char*, const Leg*> legs[] = {
      {"machine", &machine}, {"lifecycle", &lifecycle}, {"Stop", &stop}, {"provider-goal", &provider_goal}};
  for (const auto& [name, leg] : legs)
    if (leg->state != LegState::Ready)
      return std::string(name) + " readiness is " + std::string(state_debug(leg->state)) + ": " +
             leg->reason.value_or("no reason was readable");
  return std::nullopt;
}

Json leg_json(const Leg& leg) {
  Json j = Json::object();
  j["state"] = std::string(state_word(leg.state));
  j["reason"] = leg.reason ? Json(*leg.reason) : Json(nullptr);
  return j;
}

Json EffectiveLoopReadiness::to_json() const {
  Json j = Json::object();
  j["ready"] = ready();
  Json legs = Json::object();
  legs["machine"] = leg_json(machine);
  legs["lifecycle"] = leg_json(lifecycle);
  legs["stop"] = leg_json(stop);
  legs["provider_goal"] = leg_json(provider_goal);
  j["legs"] = std::move(legs);
  j["continuation_owner"] = continuation_owner;
  auto refusal = first_refusal();
  j["refusal"] = refusal ? Json(*refusal) : Json(nullptr);
  return j;
}

// Scope takes precedence over name, so scope " api " gives "lead:api" whatever the name is. If
// both are blank the result is empty, which ready() rejects.
std::string continuation_owner(std::string_view scope, std::string_view name) {
  if (!blank(scope)) return "lead:" + trimmed(scope);
  if (!blank(name)) return "target:" + trimmed(name);
  return {};
}

// Only codex is probed. Failing to get a usable answer gives Unreadable, while a readable list
// that lacks the enabled plugin gives Blocked with the install command.
Leg machine_leg(std::string_view harness) {
  if (harness != "codex") return ready();
  auto program = codex_daemon_readiness::codex_cli_path();
  if (!program) return unreadable("codex CLI is not available for plugin readiness");
  auto ran = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command{program->string(), {"plugin", "list", "--json"}}, kPluginListSecs);
  if (!ran) return unreadable("codex plugin list failed: " + ran.error().text);
  // The 5s is written out by hand, so it has to change together with kPluginListSecs.
  if (ran->timed_out) return unreadable("codex plugin list timed out after 5s");
  if (!ran->success()) {
    // A process ended by a signal has no exit code, so the signal number is shown instead.
    const std::string status =
        ran->exit_code() ? std::to_string(*ran->exit_code()) : "signal " + std::to_string(ran->signal().value_or(0));
    return unreadable("codex plugin list exited " + status + ": " + trimmed(ran->err));
  }
  std::string why;
  auto doc = json_text::parse(ran->out, &why);
  if (!doc) return unreadable("codex plugin list JSON: " + why);
  auto list = doc->is_object() ? doc->find("installed") : doc->end();
  // The object test comes first so that list is dereferenced only when it points at a real member.
  if (!doc->is_object() || list == doc->end() || !list->is_array())
    return unreadable("codex plugin list has no installed array");
  for (const auto& p : *list) {
    // The first entry with the plugin's id settles the answer; later duplicates are not looked at.
    if (!p.is_object() || !text_is(p, "pluginId", kPlugin)) continue;
    auto inst = p.find("installed");
    auto en = p.find("enabled");
    if (inst == p.end() || en == p.end() || !inst->is_boolean() || !en->is_boolean())
      return unreadable("codex plugin list has unreadable installed/enabled state for " + std::string(kPlugin));
    return inst->get<bool>() && en->get<bool>() ? ready() : plugin_missing();
  }
  return plugin_missing();
}

// A blank command means there is no loop command to support, so the contract is not even loaded.
// Otherwise "native" participation is enough, "extension" also needs its file under cwd, and other
// values are Blocked.
Leg lifecycle_leg(std::string_view harness, std::string_view command, const fs::path& cwd) {
  if (blank(command)) return ready();
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return unreadable(contract.error().message());
  auto row = contract->capabilities(harness);
  if (!row) return unreadable(row.error().message());
  const auto& caps = row->get();
  if (caps.loop_participation == "native") return ready();
  if (caps.loop_participation == "extension" && !caps.loop_extension.empty()) {
    std::error_code ec;
    // An empty cwd means the directory could not be determined. Without this test the extension
    // path would be resolved relative to the process instead.
    if (!cwd.empty() && fs::is_regular_file(cwd / caps.loop_extension, ec)) return ready();
    return unreadable("loop extension is absent or stale: " + caps.loop_extension);
  }
  return blocked("harness " + text::debug_quoted(harness) + " declares loop_participation=" +
                 text::debug_quoted(caps.loop_participation));
}

Leg provider_goal_leg(std::string_view harness) {
  if (harness != "codex") return ready();
  auto contract = harness_capabilities::HarnessContract::packaged();
  if (!contract) return unreadable(contract.error().message());
  auto it = contract->harness.find("codex");
  if (it == contract->harness.end()) return unreadable("unknown provider " + text::debug_quoted("codex"));
  const auto& actions = it->second.provider_actions;
  if (actions.contains("goal_get") && actions.contains("goal_set")) return ready();
  return unreadable("Codex native goal_get and goal_set actions are not both declared");
}

// Ready needs two facts in journal order: a complete, marked context snapshot for this exact
// session and harness, then a Stop decision correlated with the same session. A newer snapshot
// voids earlier Stop decisions.
Leg stop_leg_from_events(std::string_view session_id, std::string_view harness, const fs::path& cwd) {
  if (blank(session_id)) return unreadable("exact harness session id is unavailable");
  auto journal = event_store::journal_text_checked(
      paths::events_path(cwd), event_store::EventQuery::of_types({"context_snapshot", "stop_decision"}));
  if (!journal) return unreadable("session hook journal unreadable: " + journal.error().message());
  std::vector<Json> events;
  // A view into the journal text, which must stay alive through the loop. The last line needs no
  // trailing newline.
  std::string_view rest = *journal;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::string why;
    auto doc = json_text::parse(line, &why);
    // One malformed row makes the whole leg Unreadable, even if it belongs to another session,
    // because a skipped row might have been the deciding one.
    if (!doc) return unreadable("readiness event JSON: " + why);
    if (!doc->is_object()) return unreadable("readiness event row is not an object");
    events.push_back(std::move(*doc));
  }
  // Newest means last in the journal; no timestamps are compared.
  std::optional<std::size_t> newest;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Json& d = data_of(events[i]);
    if (text_is(events[i], "type", "context_snapshot") && text_is(d, "harness", harness) &&
        text_is(d, "session_id", session_id))
      newest = i;
  }
  const std::string sid(session_id);
  if (!newest) return blocked("session-hook-unobserved: no context snapshot for exact session " + sid);
  const Json& snap = data_of(events[*newest]);
  const Json* entry = text_member(snap, "entry_state");
  const std::string state = entry ? entry->get<std::string>() : "";
  const bool marked = state == "startup" || state == "resume" || state == "clear" || state == "post_compact";
  // Only the newest snapshot is judged. An older complete one does not make up for it.
  if (!measurement_complete(snap) || !marked)
    return blocked("session-hook-unobserved: newest context snapshot for " + sid +
                   " is incomplete or has no lifecycle marker");
  // The closing colon keeps ids apart: for session "ab" the prefix "stop:ab:" does not match
  // "stop:abc:1".
  const std::string prefix = "stop:" + sid + ":";
  // With rows snapshot, stop, snapshot, newest is 2 and the search starts at 3, so the stop at 1
  // is ignored and the leg is Blocked.
  for (std::size_t i = *newest + 1; i < events.size(); ++i) {
    const Json& d = data_of(events[i]);
    const Json* corr = text_member(d, "correlation_id");
    if (text_is(events[i], "type", "stop_decision") && text_is(d, "session_id", session_id) && corr &&
        corr->get_ref<const std::string&>().starts_with(prefix))
      return ready();
  }
  return blocked("session-refresh-unverified: no correlated Stop fire after the newest context snapshot for " + sid);
}

EffectiveLoopReadiness pre_launch_snapshot(std::string_view harness, std::string_view command, std::string_view owner) {
  EffectiveLoopReadiness r;
  r.continuation_owner = std::string(owner);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  r.machine = machine_leg(harness);
  r.lifecycle = lifecycle_leg(harness, command, ec ? fs::path() : cwd);
  // A Ready leg may carry a reason; it shows up in the JSON but never in a refusal.
  r.stop = {LegState::Ready, std::string("pre-launch: the worker's Stop hook checks this leg")};
  r.provider_goal = provider_goal_leg(harness);
  return r;
}

std::optional<std::string> pre_launch_refusal(std::string_view harness, std::string_view command) {
  // The fixed non-blank owner ensures that a refusal can come only from the legs.
  return pre_launch_snapshot(harness, command, "target:pre-launch").first_refusal();
}

int run(std::span<const std::string> args) {
  const std::string harness = first_value(args, "--harness").value_or(env::var("JIV_HARNESS").value_or("claude"));
  const std::string scope = first_value(args, "--scope").value_or("");
  const std::string command =
      first_value(args, "--command").value_or(blank(scope) ? std::string() : "/jiv:lead " + trimmed(scope));
  const bool pre_launch = has_flag(args, "--pre-launch");
  const bool ensure_goal = has_flag(args, "--ensure-goal");
  std::string session;
  if (!pre_launch) {
    auto given = first_value(args, "--session");
    session = given && !blank(*given) ? *given : env_session_id(harness);
  }
  auto owner_given = first_value(args, "--continuation-owner");
  const std::string owner = owner_given && !blank(*owner_given)
                                ? *owner_given
                                : continuation_owner(scope, pre_launch ? std::string_view("pre-launch") : session);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";

  EffectiveLoopReadiness r;
  if (pre_launch) {
    r = pre_launch_snapshot(harness, command, owner);
  } else {
    r.continuation_owner = owner;
    r.machine = machine_leg(harness);
    r.lifecycle = lifecycle_leg(harness, command, cwd);
    r.stop = stop_leg_from_events(session, harness, cwd);
    r.provider_goal = provider_goal_leg(harness);
  }
  std::optional<Json> receipt;
  // The goal is ensured only once all legs are Ready. Under --pre-launch the session is empty, so
  // combining it with --ensure-goal on codex ends in the Unreadable branch below.
  if (ensure_goal && harness == "codex" && r.ready()) {
    if (!blank(scope) && !blank(session)) {
      auto got = lead_goal::ensure(session, scope, cwd);
      if (got)
        receipt = std::move(*got);
      else
        r.provider_goal = unreadable(got.error());
    } else {
      r.provider_goal = unreadable("Codex lead goal ensure requires exact session and scope");
    }
  }
  // The refusal goes to stderr and the JSON to stdout, so stdout stays parseable in both outcomes.
  if (auto refusal = r.first_refusal()) std_streams::err() << *refusal << "\n" << std::flush;
  Json out = r.to_json();
  if (receipt) out["goal_receipt"] = std::move(*receipt);
  std_streams::out() << out.dump() << "\n" << std::flush;
  return r.ready() ? 0 : 1;
}

}  // namespace jiv::loop_readiness
