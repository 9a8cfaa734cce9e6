/*
 * Turns a Claude background job into a registered agent. The outer road checks the daemon, then
 * dispatch takes the agent's lock, refuses a known name and has create launch the job and append
 * its row. Dispatch reads that row back, waits for the job to record its prompt and builds the
 * JSON line, into which the daemon's receipt is merged last. Each step hands on an AskOutcome, and
 * a non-zero exit code ends the road at once. After the line is built, trouble with the daemon
 * only adds a warning.
 */
#include "drivers/claude_bg/bg_spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/claude_daemon.h"
#include "drivers/claude/claude_sessions.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/messaging.h"
#include "drivers/claude_bg/bg_launch.h"
#include "drivers/claude_bg/internal/shared.h"
#include "graph/lock/agent_lock.h"
#include "os/env/env.h"
#include "registry/row/row_helpers.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"

namespace jiv::claude_ask {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

using internal::kAgentLockWait;
using internal::read_registry;

// The JSON string body of a text: json_string_ascii without its quotes.
std::string json_body(std::string_view text) {
  std::string quoted = json_string_ascii(text);
  return quoted.substr(1, quoted.size() - 2);
}

// Whole seconds print without a fraction: 5000 ms gives 5, and 1500 ms gives 1.5.
std::string seconds_text(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000);
  return fmt::format("{}", static_cast<double>(wait.count()) / 1000.0);
}

// Treats an empty option as absent, so an empty model sets no model field in the row and adds no
// model member to the JSON line.
std::optional<std::string> nonempty(const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; }

// The agent's log file exists after a launch; nothing is written into it here.
std::optional<std::string> prepare_log(const paths::AgentsHome& home, const std::string& name) {
  fs::path log = home.path() / "logs" / (name + ".log");
  std::error_code ec;
  // The error is dropped because a missing directory makes the open below fail, and that is
  // handled. A log that can't be opened doesn't stop the spawn; the row then has no log path.
  fs::create_directories(log.parent_path(), ec);
  // Without O_TRUNC, a log left under the same name keeps its content.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return text::utf8_lossy(log.string());
}

}  // namespace

// The launch has to come before the row, since the row needs the short id. Every failure after the
// launch therefore leaves a running job that the registry doesn't know, which is why those
// messages carry the short id. Exit codes are 14 for a missing program, 12 for the registry and 1
// for other launch failures.
AskOutcome create(const SpawnRequest& req, const std::optional<std::string>& permission_mode,
                  std::uint64_t timeout_secs) {
  const fs::path events = req.agents_home.events_jsonl();
  const fs::path registry = req.agents_home.registry_json();
  BgLaunch launch;
  launch.name = req.name;
  launch.message = req.message;
  launch.cwd = req.cwd;
  launch.timeout = std::chrono::seconds(timeout_secs);
  launch.overlay = req.overlay;
  launch.model = req.model;
  launch.permission_mode = permission_mode;
  launch.effort = req.effort;
  launch.flags = req.flags;
  auto made = bg_create(launch);
  if (!made) {
    if (const auto* parse = std::get_if<AskError::ShortIdParse>(&made.error().v)) {
      emit_event(events, "agent_ask_failed",
                 {{"stage", "parse"}, {"name", req.name}, {"provider", "claude"}, {"short_id_raw", parse->output}});
      return AskOutcome::err("unable to parse short-id from claude --bg output: " + parse->output, 1);
    }
    const auto* bg = std::get_if<AskError::BgExited>(&made.error().v);
    // An error of any other kind counts as code 1 and supplies its own message.
    const std::int32_t code = bg ? bg->code : 1;
    emit_event(events, "agent_ask_failed",
               {{"stage", "subprocess"}, {"name", req.name}, {"provider", "claude"}, {"returncode", code}});
    // Only 127, the program not found, gets an exit code of its own. A time-out, 124, leaves here
    // as 1, while the journal event above keeps the original number.
    return AskOutcome::err(bg ? bg->output : made.error().message(), code == 127 ? 14 : 1);
  }

  // Finding no session is not a failure: the row then starts as Spawning instead of Live, and a
  // warning goes to standard error at the end.
  auto session = claude_sessions::resolve_session_uuid_at_spawn(req.claude_home, made->short_id);
  auto log_path = prepare_log(req.agents_home, req.name);
  auto lineage = spawn_lineage::ambient_lineage();
  auto account = state::launch_account_from_env();
  auto account_source = state::launch_account_source_from_env();
  auto model = nonempty(req.model);

  state::RegistryEntry row = state::RegistryEntry::make(session, lineage);
  row.name = req.name;
  row.short_id = made->short_id;
  row.harness = "claude";
  row.provider = "anthropic";
  row.route_provider_id = "anthropic";
  row.substrate = "thread";
  row.origin = "spawn";
  row.status = session ? state::AgentStatus::Live : state::AgentStatus::Spawning;
  row.model = model;
  row.requested_model = model;
  row.model_name = model;
  // The name comes from the request and not from the running job, and the basis records that.
  if (model) row.model_basis = "requested";
  row.requested_effort = nonempty(req.effort);
  row.cwd = text::utf8_lossy(req.cwd.string());
  row.created_at = now_iso();
  row.log_path = log_path;
  row.node = env::nonempty("JIV_NODE");
  row.launch_account = account;
  row.account_record_id = account;
  row.launch_account_source = account_source;

  // Dispatch has already checked the name, but the registry may have changed during the launch, so
  // the check is repeated in the same update that appends the row. The result has two layers: no
  // value means the update failed, and false means the name was taken and the registry was left as
  // it was.
  auto appended = state::update_registry(registry, [&](state::Registry& reg) {
    if (reg.find(req.name)) return false;
    reg.agents.push_back(row);
    return true;
  });
  if (!appended) {
    emit_event(events, "agent_ask_failed",
               {{"stage", "registry-write"}, {"name", req.name}, {"provider", "claude"}, {"short_id", made->short_id}});
    return AskOutcome::err(fmt::format("registry write failed. supervisor session {0} is orphaned (registry not "
                                       "updated). Adopt it with `jiv agents adopt {0}`, then `jiv agents rm` if you "
                                       "want it gone.",
                                       made->short_id),
                           12);
  }
  if (!*appended) {
    emit_event(events, "agent_ask_failed",
               {{"stage", "name-collision"}, {"name", req.name}, {"provider", "claude"}, {"short_id", made->short_id}});
    return AskOutcome::err(fmt::format("agent {0} already exists (registered concurrently); supervisor session {1} "
                                       "is orphaned (registry not updated). Adopt it with `jiv agents adopt {1}`, "
                                       "then `jiv agents rm` if you want it gone.",
                                       py_repr(req.name), made->short_id),
                           12);
  }
  // Journaled only once the row is in the registry. The duration covers the launch up to the short
  // id, not the session lookup or the registry write.
  emit_event(events, "agent_ask_done",
             {{"stage", "dispatch"},
              {"name", req.name},
              {"provider", "claude"},
              {"short_id", made->short_id},
              {"duration_ms", made->elapsed_ms},
              {"yolo", req.yolo}});
  AskOutcome out;
  // Dispatch takes this text as the short id after stripping the newline, so nothing else may be
  // written to standard output here.
  out.stdout_text = made->short_id + "\n";
  if (!session)
    out.stderr_text = fmt::format(
        "jiv agents: warning: registry row {} is tracked as spawning because harness_session_id is unresolved; "
        "short_id {} was not expanded or guessed\n",
        py_repr(req.name), made->short_id);
  return out;
}

// Polls state.json every 200 ms. An unreadable file, a missing intent and a blank one all count as
// not recorded yet. The file is read before the clock is checked, so even a zero wait gets one
// look, and the last look can fall after the deadline: with a wait of 300 ms the reads come at
// about 0, 200 and 400 ms.
std::optional<std::string> seed_unverified_reason(const fs::path& job_dir, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto state = read_state_json(job_dir);
    if (state && state->intent && !text::trim(*state->intent, text::Blanks::Unicode).empty()) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline)
      return (job_dir / "state.json").string() + " records no prompt after " + seconds_text(wait) + "s";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Exit codes are 2 for bad input or a taken name, 11 for the lock and 12 for the registry; those
// of create pass through unchanged. The lock object stays in scope until the return, so the name
// check, the launch, the row and the wait for the prompt all happen under one hold.
AskOutcome dispatch_claude_spawn(const SpawnRequest& req, std::chrono::milliseconds seed_wait) {
  if (auto refusal = validate_spawn_inputs(req.name, req.from_name)) return AskOutcome::err(*refusal, 2);
  const fs::path events = req.agents_home.events_jsonl();
  const fs::path registry = req.agents_home.registry_json();
  auto lock = agent_lock::AgentLock::acquire(req.agents_home, req.name, kAgentLockWait);
  if (!lock) {
    emit_event(events, "agent_ask_failed", {{"stage", "lock-timeout"}, {"name", req.name}, {"provider", "claude"}});
    return AskOutcome::err(fmt::format("lock timeout for agent {} after {:.1f}s{}", py_repr(req.name), 30.0,
                                       agent_lock::holder_note(req.agents_home, req.name)),
                           11);
  }
  auto before = read_registry(registry);
  if (!before) return AskOutcome::err("registry read failed: " + before.error(), 12);
  // Refusing here means that a taken name starts no job; create can only discover a clash once the
  // job is running.
  if (before->find(req.name))
    return AskOutcome::err(fmt::format("agent {} already exists; use 'jiv agents rm {}' first or pick another name",
                                       py_repr(req.name), req.name),
                           2);

  // An explicit mode wins, even an empty one; --yolo alone asks to bypass permissions.
  std::optional<std::string> mode = req.permission_mode;
  // The test is for presence, not content: an explicit empty mode keeps --yolo from applying, adds
  // no flag in build_argv and is left out of the JSON line.
  if (!mode && req.yolo) mode = "bypassPermissions";
  auto made = create(req, mode, req.timeout_secs.value_or(120));
  // Create has already journaled its failure, so nothing is added here.
  if (made.exit_code != 0) return made;
  std::string short_id = made.stdout_text;
  while (!short_id.empty() && short_id.back() == '\n') short_id.pop_back();

  // Read afresh, because the status to print is the one in the stored row. From here on an error
  // no longer means that nothing was started: the job runs and its row was written.
  auto after = read_registry(registry);
  if (!after)
    return AskOutcome::err(
        fmt::format("spawned agent {} but its registry row is unreadable: {}", py_repr(req.name), after.error()), 12);
  // Points into the registry held by after, which must outlive it.
  const state::RegistryEntry* row = after->find(req.name);
  if (!row)
    return AskOutcome::err(fmt::format("spawned agent {} but its registry row is missing", py_repr(req.name)), 12);
  std::string status;
  if (row->status == state::AgentStatus::Spawning)
    status = "spawning";
  else if (row->status == state::AgentStatus::Live)
    status = "live";
  else
    return AskOutcome::err(fmt::format("registry row {} has unexpected post-spawn status {}", py_repr(req.name),
                                       state::status_name(row->status)),
                           12);

  std::optional<std::string> unverified;
  // A blank message leaves no prompt to look for; checking anyway would use up the whole wait and
  // report the seed as unverified.
  if (!text::trim(req.message, text::Blanks::Unicode).empty()) {
    unverified = seed_unverified_reason(req.claude_home.jobs_dir_for(short_id), seed_wait);
    // Changes only the printed status, even for a row stored as live; the registry is not touched.
    if (unverified) status = "spawning";
  }
  auto model = nonempty(req.model);
  // Each optional part brings its own leading comma, so leaving one out keeps the JSON valid. With
  // no options the line reads {"name": "w1", "short_id": "0a1b2c3d", "harness": "claude",
  // "status": "live"}. The short id and the status go in unescaped, since one is plain hex and the
  // other one of two fixed words; other text has to go through the JSON helpers.
  std::string line = fmt::format(
      "{{\"name\": \"{}\", \"short_id\": \"{}\", \"harness\": \"claude\"{}, \"status\": \"{}\"{}{}{}}}\n",
      json_body(req.name), short_id, model ? ", \"model\": " + json_string_ascii(*model) : "", status,
      mode && !mode->empty() ? ", \"permission_mode_requested\": " + json_string_ascii(*mode) : "",
      req.show_cwd ? ", \"cwd\": " + json_string_ascii(text::utf8_lossy(req.cwd.string())) : "",
      unverified ? ", \"seed\": \"unverified\", \"seed_unverified\": " + json_string_ascii(*unverified) : "");
  AskOutcome out;
  out.stdout_text = std::move(line);
  // Carries over create's warning about an unresolved session.
  out.stderr_text = made.stderr_text;
  return out;
}

// Does nothing to a failed outcome or to output that is not a JSON object, so the caller still
// gets the line it had.
void stamp_daemon_receipt(AskOutcome& outcome, const harness_daemon::DaemonReceipt& receipt) {
  if (outcome.exit_code != 0) return;
  auto doc = json_text::parse(text::trim(outcome.stdout_text, text::Blanks::Unicode));
  if (!doc || !doc->is_object()) return;
  (*doc)["durability"] = receipt.durability;
  (*doc)["harness"] = receipt.harness;
  (*doc)["incarnation"] = receipt.incarnation;
  (*doc)["endpoint"] = receipt.endpoint;
  outcome.stdout_text = json_text::compact_dumps(*doc, false) + "\n";
}

// The preflight has three results: a refusal text ends with exit code 13 before anything starts, a
// receipt is kept for the stamp, and anything else means that the daemon is ensured after the
// spawn.
AskOutcome run_claude_bg_spawn(const SpawnRequest& req) {
  auto pre = preflight_claude_daemon(req.claude_home);
  if (const auto* refusal = std::get_if<std::string>(&pre))
    return AskOutcome::err(
        "claude spawn refused: harness=claude observed=unreadable remedy=repair the Claude daemon "
        "roster: " +
            *refusal,
        13);
  AskOutcome out = dispatch_claude_spawn(req);
  if (out.exit_code != 0) return out;
  std::optional<harness_daemon::DaemonReceipt> receipt;
  if (const auto* r = std::get_if<harness_daemon::DaemonReceipt>(&pre)) receipt = *r;
  if (!receipt) {
    auto ensured = ensure_claude_daemon(req.claude_home);
    // The job already exists, so this still exits with 0, but the line lacks the four receipt
    // members.
    if (!ensured) return warn_after_create(std::move(out), ensured.error().message());
    receipt = *ensured;
  }
  stamp_daemon_receipt(out, *receipt);
  return out;
}

// Appends to standard error instead of replacing it, because a warning from create may already be
// there.
AskOutcome warn_after_create(AskOutcome out, const std::string& why) {
  // The agent is registered and running: its receipt line stays, so the caller
  // keeps its short id, and the failed check is a warning beside it.
  out.stderr_text +=
      "claude spawn warning after create: harness=claude observed=unreadable remedy=inspect the Claude daemon "
      "roster: " +
      why + "\n";
  return out;
}

}  // namespace jiv::claude_ask
