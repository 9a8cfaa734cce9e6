/*
 * Runs a one-shot Codex agent: it creates a session, sends a single prompt, returns the reply and
 * removes the agent's row again. The name's lock is held throughout, and the row is added only
 * after Codex has answered, so a failed create leaves nothing to clean up in the registry.
 * Failures after that point name the session, which exists in Codex without a row. A separate
 * helper adds a daemon's receipt line to a successful outcome.
 */
#include "drivers/codex_exec/codex_once.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/codex_exec/codex_exec.h"
#include "drivers/harness_daemon/harness_daemon.h"
#include "graph/lock/agent_lock.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"

namespace jiv::codex_ask {

namespace {

namespace fs = std::filesystem;
using claude_ask::AskOutcome;
using claude_ask::EventField;

constexpr auto kOnceLockWait = std::chrono::milliseconds(30000);
// Used when the caller passes no timeout.
constexpr std::chrono::seconds kOnceTimeout{600};

// A create can also end without a session id, so that case has a stage of its own here; whatever
// is left falls through to codex-subprocess.
const char* stage_of(const CodexAskError& e) {
  if (std::holds_alternative<CodexAskError::TimedOut>(e.v)) return "codex-timeout";
  if (std::holds_alternative<CodexAskError::Interrupted>(e.v)) return "codex-interrupted";
  if (std::holds_alternative<CodexAskError::NoSessionId>(e.v)) return "codex-no-session";
  return "codex-subprocess";
}

// The session id the row's reader derives: the recorded Codex id, else the harness session.
std::string session_of(const state::RegistryEntry& row) {
  if (row.codex_session_id && !row.codex_session_id->empty()) return *row.codex_session_id;
  return row.harness_session_id.value_or("");
}

}  // namespace

AskOutcome dispatch_codex_once(const paths::AgentsHome& home, const std::string& name, const std::string& message,
                               const std::string& from_name, const fs::path& work_dir, bool yolo,
                               std::optional<std::chrono::seconds> timeout, const std::optional<std::string>& model,
                               const std::optional<std::string>& effort, const std::optional<std::string>& add_dir,
                               const std::vector<std::string>& harness_args) {
  if (auto refused = claude_ask::validate_spawn_inputs(name, from_name)) return AskOutcome::err(*refused, 2);
  const fs::path journal = home.events_jsonl();
  auto emit = [&](std::string_view type, std::vector<EventField> fields) {
    claude_ask::emit_event(journal, type, fields);
  };
  // Held until the function returns, so it covers the Codex run, the registration and the
  // teardown.
  auto lock = agent_lock::AgentLock::acquire(home, name, kOnceLockWait);
  if (!lock) {
    emit("agent_ask_failed", {{"stage", "lock-timeout"}, {"name", name}, {"provider", "codex"}});
    return AskOutcome::err(
        fmt::format("lock timeout for agent {} after {:.1f}s{}", claude_ask::py_repr(name),
                    std::chrono::duration<double>(kOnceLockWait).count(), agent_lock::holder_note(home, name)),
        11);
  }
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return AskOutcome::err("registry read failed: " + reg.error().message(), 12);
  // Checked before Codex starts, so a name already in use costs no session. This refusal and the
  // failed read above are not journaled.
  if (reg->find(name))
    return AskOutcome::err(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                       claude_ask::py_repr(name), name),
                           2);

  // Only a zero-length message is replaced; one made of blanks is sent as it is.
  const std::string prompt = message.empty() ? "hello" : message;
  const fs::path log = home.path() / "agents" / "logs" / (name + ".jsonl");
  // No row exists while this runs, so the error branch below only has to journal and return.
  auto ran = codex_create(work_dir, prompt, from_name, yolo, log, timeout.value_or(kOnceTimeout), name, model, effort,
                          add_dir, harness_args);
  if (auto* err = std::get_if<CodexAskError>(&ran)) {
    std::int32_t code = err->exit_code();
    emit("agent_ask_failed", {{"stage", stage_of(*err)}, {"name", name}, {"provider", "codex"}, {"returncode", code}});
    return AskOutcome::err(err->message() + " (see " + log.string() + " for details)", code);
  }
  const CodexRun& run = std::get<CodexRun>(ran);
  // A create that succeeded always named its thread.
  const std::string thread = run.session_id.value_or("");

  state::RegistryEntry row = state::RegistryEntry::make(thread, spawn_lineage::ambient_lineage());
  row.name = name;
  row.harness = "codex";
  row.provider = "openai";
  row.route_provider_id = "openai";
  row.account_record_id = "default";
  row.substrate = "headless";
  row.status = state::AgentStatus::Live;
  row.origin = "spawn";
  // Path bytes need not be valid UTF-8, but the registry is JSON text, so both paths are converted
  // and invalid bytes do not survive unchanged.
  row.cwd = text::utf8_lossy(work_dir.native());
  row.log_path = text::utf8_lossy(log.native());
  row.created_at = claude_ask::now_iso();
  if (auto node = env::nonempty("JIV_NODE")) row.node = *node;
  // Both model fields take the name the caller asked for; without one they stay as make() left
  // them.
  if (model && !model->empty()) {
    row.requested_model = *model;
    row.model_name = *model;
  }
  if (effort) row.effort = *effort;
  // An empty effort is kept in effort above but does not count as a requested one.
  if (effort && !effort->empty()) row.requested_effort = *effort;
  row.short_id = "";
  row.project_root = "";
  row.predecessor_session_ids.clear();

  auto added = state::update_registry(home.registry_json(), [&](state::Registry& r) {
    // The name is tested again inside the update, because the first look was taken before the
    // Codex run and another writer may have added it since. Returning false leaves the existing
    // row alone.
    if (r.find(name)) return false;
    r.agents.push_back(row);
    return true;
  });
  // The result has two layers: an error here means the registry update failed, while a false value
  // below means the name was taken. Both exit with 12 and give the session id, since no row
  // records it.
  if (!added) {
    emit("agent_ask_failed",
         {{"stage", "registry-write"}, {"name", name}, {"provider", "codex"}, {"codex_session_id", thread}});
    return AskOutcome::err(fmt::format("registry write failed: {}. orphaned codex session: {} (see output.jsonl)",
                                       added.error().message(), text::debug_quoted(thread)),
                           12);
  }
  if (!*added) {
    emit("agent_ask_failed",
         {{"stage", "name-collision"}, {"name", name}, {"provider", "codex"}, {"codex_session_id", thread}});
    return AskOutcome::err(fmt::format("agent {} already exists (registered concurrently); orphaned codex session: {}",
                                       text::debug_quoted(name), text::debug_quoted(thread)),
                           12);
  }
  // Journaled before the teardown, so a row that cannot be removed does not change the record of a
  // finished ask.
  emit("agent_ask_done", {{"stage", "dispatch"},
                          {"name", name},
                          {"provider", "codex"},
                          {"codex_session_id", thread},
                          {"duration_ms", static_cast<std::int64_t>(run.duration_ms)},
                          {"yolo", yolo}});

  // The exchange is over: the row goes again.
  std::string recorded;
  // The id is read back before the row is erased, as it could not be found afterwards. If the read
  // fails or the row is gone, recorded stays empty and the teardown still goes ahead.
  if (auto again = state::load_registry(home.registry_json()))
    if (const auto* r = again->find(name)) recorded = session_of(*r);
  auto torn = state::update_registry_void(home.registry_json(), [&](state::Registry& r) {
    std::erase_if(r.agents, [&](const state::RegistryEntry& e) { return e.name == name; });
  });
  AskOutcome out;
  out.stdout_text = run.reply;
  // The reply has been obtained, so the exit code is 0 even when the teardown failed; that error
  // is only passed to the teardown line on stderr.
  out.exit_code = 0;
  out.stderr_text = claude_ask::one_shot_teardown_line(
      name, "codex", recorded, torn ? std::nullopt : std::optional<std::string>(torn.error().message()));
  return out;
}

void append_daemon_receipt(AskOutcome& out, const harness_daemon::DaemonReceipt& receipt) {
  // A failed outcome keeps its error text unchanged; on success the receipt is appended after
  // whatever stderr already holds, such as the teardown line.
  if (out.exit_code != 0) return;
  out.stderr_text += fmt::format("spawn: harness={} durability={} incarnation={} endpoint={}\n", receipt.harness,
                                 receipt.durability, receipt.incarnation, receipt.endpoint);
}

}  // namespace jiv::codex_ask
