/*
 * Carries out agent commands as Gemini turns and keeps the registry and the event journal in step
 * with them. A spawn and an ask follow the same path: check the input, take the agent's lock, read
 * the registry, run the turn, then write the registry and report. The spawn adds its row after the
 * turn and removes it before returning, whereas the ask needs a row that already exists and
 * updates it. The route functions at the end decide from the row and the request whether an ask
 * belongs here, then print what the dispatch returned.
 */
#include "drivers/gemini/gemini_dispatch.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/run_frame/subprocess_ask.h"
#include "graph/lock/agent_lock.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"
#include "store/store_conn/store_conn.h"

namespace fs = std::filesystem;

namespace jiv::gemini_ask {

namespace {

using claude_ask::EventField;
using Json = json_text::Json;

void emit(const paths::AgentsHome& home, std::string_view type, const std::vector<EventField>& fields) {
  claude_ask::emit_event(home.events_jsonl(), type, fields);
}

// `name` looks up the holder, while `shown` is the already quoted form, because spawn and ask
// quote names in different styles. The wait of 30000 ms prints as "30.0s".
std::string lock_timeout(const paths::AgentsHome& home, const std::string& name, const std::string& shown) {
  return fmt::format("lock timeout for agent {} after {:.1f}s{}", shown, kTurnLockWait.count() / 1000.0,
                     agent_lock::holder_note(home, name));
}

// Names the log for a spawn. An ask takes the path stored in the row instead, so changing this
// layout does not move the logs of existing agents.
fs::path run_log_path(const paths::AgentsHome& home, const std::string& name) {
  return home.path() / "agents" / "logs" / (name + ".jsonl");
}

// Tests whether a limit was given, not its size: an explicit 0 s is passed on, and an absent one
// becomes 600 s.
Timeout or_default(Timeout t) { return t ? t : Timeout(kDefaultTurnTimeout); }

}  // namespace

// Gives the journal and the process the same verdict, since both callers put this code in the
// event and return it. There is one overload for each kind of error and no catch-all, so a new
// kind will not compile until it is given a stage and a code.
std::pair<std::string, std::int32_t> stage_and_code(const GeminiAskError& e) {
  struct V {
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::NotFound&) const {
      return {"gemini-subprocess", 14};
    }
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::UnparsableOutput&) const {
      return {"gemini-parse", 11};
    }
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::TeeOpen&) const {
      return {"gemini-subprocess", 12};
    }
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::Timeout&) const {
      return {"gemini-timeout", 15};
    }
    // A child that needed SIGKILL can still report 0; a failed turn never exits 0.
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::Exit& x) const {
      return {"gemini-subprocess", x.code == 0 ? 1 : x.code};
    }
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::OsError&) const {
      return {"gemini-subprocess", 1};
    }
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::Interrupted&) const {
      // 130 is the shell's usual code for a command ended by SIGINT, 128 + 2.
      return {"gemini-interrupted", 130};
    }
    std::pair<std::string, std::int32_t> operator()(const GeminiAskError::ConfinementUnavailable&) const {
      // Shares code 2 with the input refusals below: in both cases the turn was turned down and
      // not tried.
      return {"gemini-subprocess", 2};
    }
  };
  return std::visit(V{}, e.v);
}

// The lock object lives until the function returns, so it covers the turn and both registry
// writes. No row exists while the turn runs, so a failed turn has nothing to undo.
AskOutcome dispatch_gemini_once(const paths::AgentsHome& home, const std::string& name, const std::string& prompt_in,
                                const std::string& from_name, const fs::path& cwd, bool yolo, Timeout timeout,
                                const std::optional<std::string>& model) {
  // Comes before the lock and the journal, so a bad name leaves no trace in either.
  if (auto refused = claude_ask::validate_spawn_inputs(name, from_name)) return AskOutcome::err(*refused, 2);
  auto lock = agent_lock::AgentLock::acquire(home, name, kTurnLockWait);
  if (!lock) {
    emit(home, "agent_ask_failed", {{"stage", "lock-timeout"}, {"name", name}, {"provider", "gemini"}});
    return AskOutcome::err(lock_timeout(home, name, claude_ask::py_repr(name)), 11);
  }
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return AskOutcome::err(fmt::format("registry read failed: {}", reg.error().message()), 12);
  // Checked before the turn so that a taken name does not cost a Gemini run. The answer can go
  // stale while the turn runs, hence the second check inside the update.
  if (reg->find(name))
    return AskOutcome::err(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                       claude_ask::py_repr(name), name),
                           2);
  // An empty prompt alone is replaced; one made of blanks is sent as it is.
  const std::string prompt = prompt_in.empty() ? "hello" : prompt_in;
  const fs::path log = run_log_path(home, name);
  auto reply = gemini_create(cwd, prompt, from_name, yolo, log, or_default(timeout), name, model);
  if (!reply) {
    // For example, output that does not parse gives "gemini-parse" and 11, which go into the event
    // and become the exit code.
    auto [stage, code] = stage_and_code(reply.error());
    emit(home, "agent_ask_failed", {{"stage", stage}, {"name", name}, {"provider", "gemini"}, {"returncode", code}});
    return AskOutcome::err(fmt::format("{} (see {} for details)", reply.error().message(), log.string()), code);
  }
  // What follows the turn commits to the registry's database three times (the
  // row, its identity, its teardown) and to the journal at least twice: each
  // store is opened once for all of it (its schema read and WAL set-up paid
  // once), not once per write; every commit stays its own.
  store_conn::KeepOpen keep;
  // Read without a check, so it relies on a successful new-session turn carrying an id.
  const std::string sid = *reply->session_id;
  state::RegistryEntry row = state::RegistryEntry::make(sid, spawn_lineage::ambient_lineage());
  row.name = name;
  row.short_id = "";
  // The registry holds text, while a path may contain bytes that are not valid UTF-8, so those are
  // replaced instead of failing the write.
  row.cwd = text::utf8_lossy(cwd.string());
  row.project_root = "";
  row.predecessor_session_ids.clear();
  row.created_at = claude_ask::now_iso();
  row.harness = "gemini";
  // This is the field a later ask reads to resume the session; without it the ask is refused.
  row.gemini_session_id = sid;
  // An empty model counts as none, as it does on the command line, so the row does not claim a
  // model that was never requested.
  if (model && !model->empty()) {
    row.requested_model = *model;
    row.model_name = *model;
  }
  row.route_provider_id = "google";
  row.account_record_id = "default";
  row.status = state::AgentStatus::Live;
  row.substrate = "headless";
  row.log_path = text::utf8_lossy(log.string());
  row.origin = "spawn";
  // The result has three outcomes: an error when the write failed, false when the name was taken
  // in the meantime, and true when the row went in. The two failures are handled separately below,
  // because in both a Gemini session already exists with no row pointing at it.
  auto added = state::update_registry(home.registry_json(), [&](state::Registry& r) {
    if (r.find(name)) return false;
    r.agents.push_back(row);
    return true;
  });
  if (!added) {
    // The session id goes into the event so that the orphaned session can still be identified
    // later.
    emit(home, "agent_ask_failed",
         {{"stage", "registry-write"}, {"name", name}, {"provider", "gemini"}, {"gemini_session_id", sid}});
    return AskOutcome::err(
        fmt::format("registry write failed: {}. orphaned gemini session: gemini sessions persist on disk; clean up via "
                    "'gemini --delete-session <index>' if desired (--list-sessions to find the index)",
                    added.error().message()),
        12);
  }
  if (!*added) {
    emit(home, "agent_ask_failed",
         {{"stage", "name-collision"}, {"name", name}, {"provider", "gemini"}, {"gemini_session_id", sid}});
    return AskOutcome::err(fmt::format("agent {} already exists (registered concurrently); orphaned gemini session: {}",
                                       text::debug_quoted(name), text::debug_quoted(sid)),
                           12);
  }
  // Written once the row is in and before the teardown, so a failing teardown does not change the
  // record of a turn that succeeded.
  emit(home, "agent_ask_done",
       {{"stage", "dispatch"},
        {"name", name},
        {"provider", "gemini"},
        {"gemini_session_id", sid},
        {"duration_ms", reply->elapsed_ms},
        {"yolo", yolo}});
  // Read back from the registry instead of reusing `sid`, so the teardown line reports what was
  // really stored. It stays empty if the read fails or the row is gone.
  std::string recorded;
  if (auto again = state::load_registry(home.registry_json()))
    if (const auto* r = again->find(name); r && r->gemini_session_id) recorded = *r->gemini_session_id;
  // Removes by name, and finding no such row is not an error.
  auto torn = state::update_registry_void(home.registry_json(), [&](state::Registry& r) {
    std::erase_if(r.agents, [&](const state::RegistryEntry& e) { return e.name == name; });
  });
  AskOutcome out;
  out.stdout_text = reply->response;
  // Success even when the teardown failed: the reply is already there, and the teardown error is
  // handed to the stderr line instead. The row then stays behind.
  out.exit_code = 0;
  out.stderr_text = claude_ask::one_shot_teardown_line(
      name, "gemini", recorded, torn ? std::nullopt : std::optional<std::string>(torn.error().message()));
  return out;
}

// The caller's directory is ignored on purpose: the resume runs in the row's own, because Gemini
// ties a session to the directory it was created in. The lock is held to the end, so two asks of
// one agent take turns.
AskOutcome dispatch_gemini_ask(const paths::AgentsHome& home, const std::string& name, const std::string& message,
                               const std::string& from_name, const fs::path& /*cwd*/, bool yolo, Timeout timeout) {
  if (auto refused = claude_ask::validate_spawn_inputs(name, from_name)) return AskOutcome::err(*refused, 2);
  // Trimmed for this check alone; the message itself is sent with its blanks.
  if (text::trim(message).empty()) return AskOutcome::err("message must be non-empty", 2);
  auto lock = agent_lock::AgentLock::acquire(home, name, kTurnLockWait);
  if (!lock) {
    emit(home, "agent_ask_failed", {{"stage", "lock-timeout"}, {"name", name}, {"provider", "gemini"}});
    return AskOutcome::err(lock_timeout(home, name, text::debug_quoted(name)), 11);
  }
  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    emit(home, "agent_ask_failed",
         {{"stage", "registry-read"}, {"name", name}, {"provider", "gemini"}, {"error", reg.error().message()}});
    return AskOutcome::err(fmt::format("registry read failed: {}", reg.error().message()), 12);
  }
  const auto* found = reg->find(name);
  if (!found) {
    emit(home, "agent_ask_failed", {{"stage", "unknown-name"}, {"name", name}, {"provider", "gemini"}});
    return AskOutcome::err(fmt::format("unknown agent {}; spawn it first: jiv agents spawn {} --harness <harness>",
                                       claude_ask::py_repr(name), name),
                           16);
  }
  // A snapshot for the length of the turn. The update afterwards looks the row up again, since the
  // registry may have changed by then.
  const state::RegistryEntry row = *found;
  if (!row.gemini_session_id || row.gemini_session_id->empty())
    return AskOutcome::err(
        fmt::format("registry entry {} has no gemini_session_id; cannot follow up. Recover the id from the harness if "
                    "it can still name the session; 'jiv agents rm {}' drops the row and its route bindings, so run it "
                    "to recreate, not to clear this refusal.",
                    text::debug_quoted(name), name),
        11);
  const std::string sid = *row.gemini_session_id;
  // Journalled before the log path and cwd are checked, so a refusal by either of those leaves a
  // started event with no failed event after it.
  emit(home, "agent_followup_started",
       {{"name", name}, {"provider", "gemini"}, {"gemini_session_id", sid}, {"yolo", yolo}});
  if (!row.log_path || row.log_path->empty())
    return AskOutcome::err(fmt::format("registry entry {} has empty log_path; run 'jiv agents rm {}' and recreate.",
                                       text::debug_quoted(name), name),
                           11);
  if (row.cwd.empty())
    return AskOutcome::err(fmt::format("registry entry {} has empty cwd; gemini sessions are cwd-pinned and resume "
                                       "cannot proceed. Run 'jiv agents rm {}' and recreate.",
                                       text::debug_quoted(name), name),
                           11);
  // No model is passed on a resume. The limit falls back to 600 s here as well.
  auto reply = gemini_resume(sid, row.cwd, message, from_name, yolo, *row.log_path, or_default(timeout), name);
  if (!reply) {
    auto [stage, code] = stage_and_code(reply.error());
    // Nothing has been written to the row at this point, so its status and last message time stay
    // as they were.
    emit(home, "agent_followup_failed",
         {{"stage", stage}, {"name", name}, {"gemini_session_id", sid}, {"returncode", code}});
    return AskOutcome::err(fmt::format("{} (see {} for details). If the session was deleted (e.g. 'gemini "
                                       "--delete-session'), run 'jiv agents rm {}' then re-ask.",
                                       reply.error().message(), *row.log_path, name),
                           code);
  }
  const std::string now = claude_ask::now_iso();
  auto updated = state::update_registry_void(home.registry_json(), [&](state::Registry& r) {
    // Looked up by session as well as name. If the row was removed during the turn, nothing is
    // changed or recreated and the ask still counts as done.
    if (auto* e = state::find_keyed_mut(r, state::WriteKey{"gemini", sid}, name)) {
      e->status = state::AgentStatus::Live;
      e->last_message_at = now;
    }
  });
  // Gemini has already taken the message by now, so a retry would send it a second time; the error
  // text says so.
  if (!updated) {
    emit(home, "agent_followup_failed",
         {{"stage", "registry-write"},
          {"name", name},
          {"gemini_session_id", sid},
          {"error", updated.error().message()},
          {"error_type", "RegistryWriteError"}});
    return AskOutcome::err(fmt::format("registry write failed: {}. NOTE: message was already delivered; do not retry.",
                                       updated.error().message()),
                           12);
  }
  emit(home, "agent_followup_done",
       {{"stage", "followup"},
        {"name", name},
        {"provider", "gemini"},
        {"gemini_session_id", sid},
        {"reply_chars", claude_ask::char_count(reply->response)},
        {"yolo", yolo}});
  AskOutcome out;
  out.stdout_text = reply->response;
  return out;
}

namespace {

// Returns (handled, exit code). A pair of false and 0 declines the ask without printing, so
// another harness can take it; a refusal is returned as handled, so no other one tries.
std::pair<bool, std::int32_t> run_gemini_ask(const paths::AgentsHome& home, const state::Registry& registry,
                                             const json_text::Json& params, const std::string& target) {
  std::optional<std::string> provider;
  // A missing key, a value that is not a string and params that are not an object all read as
  // absent.
  auto text_param = [&](const char* key) -> std::optional<std::string> {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  provider = text_param("provider");
  if (const auto* row = registry.find(target)) {
    // The row's harness wins; a row where it is missing or empty falls back to its legacy provider
    // field.
    const std::string harness = row->harness && !row->harness->empty() ? *row->harness : row->legacy_provider;
    if (harness != "gemini") return {false, 0};
    if (provider && *provider != "gemini") {
      std::fprintf(stderr,
                   "jiv-agents: agent %s already exists with provider 'gemini'; refusing to override with --provider "
                   "%s\n",
                   text::debug_quoted(target).c_str(), provider->c_str());
      return {true, 2};
    }
  } else if (provider != "gemini") {
    return {false, 0};
  }
  const std::string message = text_param("message").value_or("");
  const std::string from_name = text_param("from_name").value_or("jiv");
  const fs::path cwd = subprocess_ask::resolve_ask_cwd(text_param("cwd"));
  Timeout timeout;
  // Takes whole numbers from 0 upwards. The sign is checked before the unsigned read, where -5
  // would turn into a huge limit; -5, 1.5 and "60" are all ignored and leave the default in force.
  if (params.is_object())
    if (auto t = params.find("timeout"); t != params.end() && t->is_number_integer())
      if (t->is_number_unsigned() || t->get<std::int64_t>() >= 0)
        timeout = std::chrono::seconds(t->get<std::uint64_t>());
  // Turned on by a JSON true alone; the string "true" or the number 1 leaves it off.
  bool yolo = false;
  if (params.is_object())
    if (auto y = params.find("yolo"); y != params.end() && y->is_boolean()) yolo = y->get<bool>();
  auto out = dispatch_gemini_ask(home, target, message, from_name, cwd, yolo, timeout);
  if (!out.stderr_text.empty()) std::fwrite(out.stderr_text.data(), 1, out.stderr_text.size(), stderr);
  if (!out.stdout_text.empty()) {
    // Written by length, so a zero byte in the reply does not cut it short.
    std::fwrite(out.stdout_text.data(), 1, out.stdout_text.size(), stdout);
    std::fflush(stdout);
  }
  return {true, out.exit_code};
}

}  // namespace

// An unreadable registry is reported as handled, with 12, whatever the target, since without it
// there is no telling which harness owns the agent. This read serves the routing; the dispatch
// reads again under the lock.
std::pair<bool, std::int32_t> maybe_run_gemini_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                                   const std::string& target) {
  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    std::fprintf(stderr, "jiv-agents: cannot read agents registry at %s: %s\n",
                 text::debug_quoted(home.registry_json().string()).c_str(), reg.error().message().c_str());
    return {true, 12};
  }
  return run_gemini_ask(home, *reg, params, target);
}

std::optional<int> gemini_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                   const json_text::Json& params, const std::string& name) {
  // A handled ask that succeeds yields 0, which must stay distinct from none, so callers should
  // test for presence and not for the value.
  auto [handled, code] = run_gemini_ask(home, registry, params, name);
  return handled ? std::optional<int>(code) : std::nullopt;
}

}  // namespace jiv::gemini_ask
