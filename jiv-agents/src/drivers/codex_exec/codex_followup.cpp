/*
 * Decides whether an ask belongs to the headless Codex lane and, if it does, runs one follow-up
 * turn on the agent's recorded session. Both entry points go through run_codex_ask, which either
 * declines the target or calls dispatch_codex_ask and prints its outcome. The turn runs under the
 * agent's lock: the row is read once the lock is held, its fields are checked, its model route is
 * restored, the session is resumed, and a separate registry update marks the row. The order
 * matters because a registry failure after the resume can no longer take the message back.
 */
#include "drivers/codex_exec/codex_followup.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/codex/codex_route.h"
#include "drivers/codex_exec/codex_exec.h"
#include "graph/lock/agent_lock.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::codex_ask {

namespace {

using Json = nlohmann::ordered_json;
using claude_ask::AskOutcome;
using claude_ask::EventField;

// Applies when the ask has no timeout or one that is not a non-negative integer.
constexpr std::uint64_t kDefaultTimeoutSecs = 600;
constexpr auto kLockWait = std::chrono::milliseconds(30000);

std::string dbg(std::string_view s) { return text::debug_quoted(s); }

bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

AskOutcome failed(const std::string& text, std::int32_t code) { return AskOutcome::err(text, code); }

// Characters as the reply's reader counts them: code points, not bytes.
std::int64_t char_count(const std::string& s) {
  std::int64_t n = 0;
  // UTF-8 continuation bytes look like 10xxxxxx, so masking with 0xC0 leaves 0x80 and they are
  // skipped. For the two bytes C3 A9 of one accented letter, C3 gives C0 and counts, A9 gives 80
  // and does not, so n is 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string row_codex_harness(const state::RegistryEntry& row) {
  if (present(row.harness)) return *row.harness;
  return row.legacy_provider;
}

bool is_codex_thread_target(const state::Registry& registry, std::string_view target) {
  const auto* row = registry.find_name_or_full_session_id(target);
  // A Codex row without host_mode is not a thread target, which leaves it to the headless lane.
  return row && row_codex_harness(*row) == "codex" && row->host_mode && *row->host_mode == "interactive";
}

namespace {

// The first value says whether this lane took the ask. A refusal also counts as taken, so its exit
// code is final; with false the code is a meaningless 0.
std::pair<bool, std::int32_t> run_codex_ask(const paths::AgentsHome& home, const state::Registry& registry,
                                            const Json& params, const std::string& target) {
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    // A value of the wrong type is treated as absent, so a numeric provider neither throws nor
    // matches anything.
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto provider = str("provider");
  const auto* row = registry.find_name_or_full_session_id(target);
  if (row) {
    bool codex_row = row_codex_harness(*row) == "codex";
    // This conflict is tested before the thread check below, so an interactive Codex row asked
    // with provider "claude" is refused with 2 instead of being declined.
    if (provider && codex_row && *provider != "codex") {
      jiv::std_streams::err() << "jiv-agents: agent " << dbg(target)
                              << " already exists with provider 'codex'; refusing to override with --provider "
                              << *provider << "\n";
      return {true, 2};
    }
    // Rows of another harness and interactive Codex threads are declined here, even when the
    // provider given is "codex".
    if (!codex_row || is_codex_thread_target(registry, target)) return {false, 0};
  } else if (!provider || *provider != "codex") {
    // With no row, only an explicit "codex" provider claims the ask; it then goes on to the
    // dispatch, which reports the unknown agent with code 16.
    return {false, 0};
  }
  std::uint64_t timeout = kDefaultTimeoutSecs;
  if (auto it = params.find("timeout"); it != params.end()) {
    // The JSON library keeps signed and unsigned integers as separate types, and a positive number
    // set from a signed C++ value is stored as signed, so both are accepted. A value of -5 or
    // "soon" leaves the default of 600.
    if (it->is_number_unsigned())
      timeout = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      timeout = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  bool yolo = false;
  if (auto it = params.find("yolo"); it != params.end() && it->is_boolean()) yolo = it->get<bool>();
  auto outcome =
      dispatch_codex_ask(home, target, str("message").value_or(""), str("from_name").value_or("jiv"), yolo, timeout);
  if (!outcome.stderr_text.empty()) jiv::std_streams::err() << outcome.stderr_text << std::flush;
  if (!outcome.stdout_text.empty()) jiv::std_streams::out() << outcome.stdout_text << std::flush;
  return {true, outcome.exit_code};
}

}  // namespace

std::pair<bool, std::int32_t> maybe_run_codex_ask(const paths::AgentsHome& home, const Json& params,
                                                  const std::string& target) {
  auto loaded = state::load_registry(home.registry_json());
  if (!loaded) {
    jiv::std_streams::err() << "jiv-agents: cannot read agents registry at " << dbg(home.registry_json().string())
                            << ": " << loaded.error().message() << "\n";
    // Without the rows there is no telling whose agent the target is, so the ask counts as taken
    // and ends with 12.
    return {true, 12};
  }
  return run_codex_ask(home, *loaded, params, target);
}

std::optional<int> codex_ask_slot(const paths::AgentsHome& home, const state::Registry& registry, const Json& params,
                                  const std::string& target) {
  // The caller's registry only settles who takes the ask; the dispatch reads the file again under
  // the lock.
  auto [taken, code] = run_codex_ask(home, registry, params, target);
  if (!taken) return std::nullopt;
  return code;
}

AskOutcome dispatch_codex_ask(const paths::AgentsHome& home, const std::string& name, const std::string& message,
                              const std::string& from_name, bool yolo, std::uint64_t timeout_secs) {
  // Both input refusals return before the lock is requested and before anything is journaled.
  if (auto refusal = claude_ask::validate_spawn_inputs(name, from_name)) return failed(*refusal, 2);
  if (text::trim(message).empty()) return failed("message must be non-empty", 2);
  const auto journal = home.events_jsonl();
  const auto registry = home.registry_json();
  auto emit = [&](std::string_view type, std::vector<EventField> fields) {
    claude_ask::emit_event(journal, type, fields);
  };

  // The target may be a session id, but the lock goes by the row's name: asking "thr-ana" locks
  // "ana", so asks by name and by id exclude each other. This read is made without the lock and
  // serves only to pick that name; if it fails, the read under the lock reports the error.
  std::string lock_name = name;
  if (auto first = state::load_registry(registry)) {
    if (const auto* row = first->find_name_or_full_session_id(name)) lock_name = row->name;
  }
  // The lock object lives until the function returns, so it spans the registry read, the whole
  // Codex turn and the final update.
  auto lock = agent_lock::AgentLock::acquire(home, lock_name, kLockWait);
  if (!lock) {
    emit("agent_ask_failed", {{"stage", "lock-timeout"}, {"name", name}, {"provider", "codex"}});
    return failed(
        fmt::format("lock timeout for agent {} after {:.1f}s{}", dbg(lock_name),
                    std::chrono::duration<double>(kLockWait).count(), agent_lock::holder_note(home, lock_name)),
        11);
  }

  // Read anew because the row may have changed or gone while this call waited for the lock.
  auto loaded = state::load_registry(registry);
  if (!loaded) {
    emit("agent_ask_failed",
         {{"stage", "registry-read"}, {"name", name}, {"provider", "codex"}, {"error", loaded.error().message()}});
    return failed("registry read failed: " + loaded.error().message(), 12);
  }
  const auto* found = loaded->find_name_or_full_session_id(name);
  if (!found) {
    emit("agent_ask_failed", {{"stage", "unknown-name"}, {"name", name}, {"provider", "codex"}});
    return failed("unknown agent " + claude_ask::py_repr(name) + "; spawn it first: jiv agents spawn " + name +
                      " --harness <harness>",
                  16);
  }
  // A copy of the row; agent and session below are references into it, so it must stay unchanged
  // to the end of the function.
  const state::RegistryEntry row = *found;
  const std::string& agent = row.name;
  // The three field checks here return before the started event, so a row that cannot be resumed
  // leaves no follow-up events.
  if (!present(row.codex_session_id))
    return failed("registry entry " + dbg(agent) +
                      " has no codex_session_id; cannot follow up. Recover the id from the harness if it can still "
                      "name the session; 'jiv agents rm " +
                      agent +
                      "' drops the row and its route bindings, so run it to recreate, not to clear this refusal.",
                  11);
  if (!present(row.log_path))
    return failed(
        "registry entry " + dbg(agent) + " has empty log_path; run 'jiv agents rm " + agent + "' and recreate.", 11);
  if (row.cwd.empty())
    return failed("registry entry " + dbg(agent) +
                      " has empty cwd; codex sessions are cwd-pinned. Run 'jiv agents rm " + agent + "' and recreate.",
                  11);
  const std::string& session = *row.codex_session_id;
  // Once this event is out, every return below emits either agent_followup_failed or
  // agent_followup_done.
  emit("agent_followup_started",
       {{"name", agent}, {"provider", "codex"}, {"codex_session_id", session}, {"yolo", yolo}});

  std::optional<codex_route::CodexRoute> route;
  // The result holds a reason as a string when the route cannot be named, for instance a provider
  // without a model, or a pair to resolve. With neither, route stays empty and the resume gets a
  // null pointer.
  auto identity = codex_route::row_route_identity(row.harness, row.route_provider_id, row.model_name);
  if (auto* why = std::get_if<std::string>(&identity)) {
    emit("agent_followup_failed",
         {{"stage", "codex-route"}, {"name", agent}, {"provider", "codex"}, {"codex_session_id", session}});
    return failed("registry entry " + dbg(agent) + " was launched on a codex route and it cannot be restored (" + *why +
                      "); not following up on codex's default provider. rm the row and re-ask to recreate it on "
                      "today's route",
                  2);
  }
  if (auto* pair = std::get_if<std::pair<std::string, std::string>>(&identity)) {
    // Resolved from the row's own directory, not from the one the caller happens to be in.
    auto resolved = codex_route::resolve_codex_route(row.cwd, pair->first, pair->second);
    if (!resolved) {
      emit("agent_followup_failed", {{"stage", "codex-route"},
                                     {"name", agent},
                                     {"provider", "codex"},
                                     {"codex_session_id", session},
                                     {"returncode", 2}});
      return failed("registry entry " + dbg(agent) + " was launched on codex route " + dbg(pair->first) +
                        " and it cannot be restored (" + resolved.error().message() +
                        "); not following up on codex's default provider",
                    2);
    }
    route = std::move(*resolved);
  }

  std::optional<std::chrono::nanoseconds> timeout = std::chrono::seconds(timeout_secs);
  auto ran = codex_resume(session, row.cwd, message, from_name, yolo, *row.log_path, timeout, row.effort, agent,
                          route ? &*route : nullptr);
  if (auto* err = std::get_if<CodexAskError>(&ran)) {
    // Only timeouts and interruptions have a stage of their own; other errors are journaled as
    // codex-subprocess, and the exit code tells them apart.
    const char* stage = std::holds_alternative<CodexAskError::TimedOut>(err->v)      ? "codex-timeout"
                        : std::holds_alternative<CodexAskError::Interrupted>(err->v) ? "codex-interrupted"
                                                                                     : "codex-subprocess";
    std::int32_t code = err->exit_code();
    emit("agent_followup_failed", {{"stage", stage},
                                   {"name", agent},
                                   {"provider", "codex"},
                                   {"codex_session_id", session},
                                   {"returncode", code}});
    return failed(err->message() + " (see " + *row.log_path +
                      " for details). If the session was lost, run 'jiv agents rm " + agent + "' then re-ask.",
                  code);
  }
  const auto& run = std::get<CodexRun>(ran);
  // The row is looked up again by name, harness and session, since the registry may have changed
  // during the turn. If a row of the same name now holds another session, nothing is marked and
  // the turn still succeeds.
  auto wrote = state::update_registry_void(registry, [&](state::Registry& reg) {
    for (auto& r : reg.agents) {
      bool holds = (r.codex_session_id && *r.codex_session_id == session) ||
                   (r.harness_session_id && *r.harness_session_id == session);
      if (r.name == agent && row_codex_harness(r) == "codex" && holds) {
        r.status = state::AgentStatus::Live;
        r.last_message_at = claude_ask::now_iso();
        return;
      }
    }
  });
  // Codex has already had the message by now, so the text warns against a retry, which would send
  // it a second time.
  if (!wrote) {
    emit("agent_followup_failed", {{"stage", "registry-write"},
                                   {"name", agent},
                                   {"provider", "codex"},
                                   {"codex_session_id", session},
                                   {"error", wrote.error().message()}});
    return failed("registry write failed: " + wrote.error().message() +
                      ". NOTE: message was already delivered; do not retry. (agent=" + dbg(agent) +
                      " session=" + dbg(session) + ")",
                  12);
  }
  emit("agent_followup_done", {{"stage", "followup"},
                               {"name", agent},
                               {"provider", "codex"},
                               {"codex_session_id", session},
                               {"reply_chars", char_count(run.reply)},
                               {"yolo", yolo}});
  return AskOutcome{run.reply, "", 0};
}

}  // namespace jiv::codex_ask
