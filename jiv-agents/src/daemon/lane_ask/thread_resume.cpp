/*
 * Returns the actor that drives a Codex thread, reopening the recorded thread when the table holds
 * none. A new actor comes from a fixed sequence: the row is checked, the thread is resumed on a
 * new connection, the sandbox facts are written back to the row, and the actor is installed in the
 * table. The slow resume runs outside the install lock, so two callers may reopen the same thread
 * at once. The table is therefore looked up again under the lock, and the registry is read again
 * before the insert.
 */
#include "daemon/lane_ask/thread_resume.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/launch.h"
#include "daemon/lanes/lane_thread.h"
#include "daemon/lanes/thread_actors.h"
#include "daemon/lanes/thread_requests.h"
#include "daemon/lanes/turn_recovery.h"
#include "daemon/thread_row/thread_identity.h"
#include "drivers/codex/codex_posture.h"
#include "drivers/codex/codex_thread_args.h"
#include "drivers/codex/codex_thread_messages.h"
#include "registry/state/update.h"

namespace jiv::lane_ask {

namespace fs = std::filesystem;

namespace {

// Resumes look the table up and install under this one lock, so a resume that
// finds no actor cannot be overtaken by another resume between its look-up and
// its insert. The table's own lock is taken inside it, one operation at a time.
std::mutex g_install_mu;

// The row the caller read is still the row in the registry: same thread, and not
// ended since (a row that was already ended when read may still be reached).
bool row_still_current(const daemon::Ctx& ctx, const state::RegistryEntry& read) {
  auto reg = daemon::load_registry_cached(ctx.home.registry_json());
  // An unreadable registry proves no change; the resume stands.
  if (!reg) return true;
  // The look-up also matches session ids, so it can return a different row whose session id equals
  // this name. The name is compared again for that reason.
  const state::RegistryEntry* now = (*reg)->find_name_or_full_session_id(read.name);
  if (!now || now->name != read.name) return false;
  if (now->harness_session_id != read.harness_session_id) return false;
  // A row read as live that has since ended gives false, and the resume is dropped. A row already
  // ended when it was read gives true, so an ended agent can still be reached on purpose.
  return !thread_row::is_ended_status(now->status) || thread_row::is_ended_status(read.status);
}

// Opens a connection, asks for the recorded thread and fills in the `LaneThread` from the reply,
// the row and the posture. Any failure returns before the thread is handed out, so the caller gets
// either a confirmed thread or a text.
Result<lanes::LaneThread, std::string> resume_with_state_dirs(const internal::ThreadLauncher& launch,
                                                              const thread_row::ThreadIdentity& id,
                                                              const codex_posture::CodexPosture& posture,
                                                              const std::vector<std::string>& roots,
                                                              const state::RegistryEntry& row,
                                                              const codex_thread::HarnessCarry& carry) {
  auto launched = launch(id.cwd);
  if (!launched) return Err(launched.error());
  lanes::LaneThread t = std::move(*launched);
  const lanes::Json* config = carry.config.empty() ? nullptr : &carry.config;
  // The 1 is the request's id, and the next call waits for the reply with that same id. The two
  // must change together.
  std::string frame = lanes::thread_resume_request_with_options(1, id.thread_id, id.cwd, row.model, posture, config);
  auto reply = t.request(frame, 1);
  if (!reply) return Err(reply.error().message());
  auto confirmed = codex_thread::parse_thread_start_response(*reply);
  if (!confirmed) return Err(codex_thread::ThreadDriverError::protocol(confirmed.error().message()).message());
  // A reply for another thread is refused, since the actor would otherwise drive a conversation
  // that is not the one in the row.
  if (confirmed->thread_id != id.thread_id)
    return Err(codex_thread::ThreadDriverError::protocol("thread/resume returned " + confirmed->thread_id +
                                                         ", expected " + id.thread_id)
                   .message());
  t.conn.thread_id = confirmed->thread_id;
  t.rollout_path = confirmed->path;
  t.cwd = id.cwd;
  // An empty effort text counts as none, so the thread carries either a real value or nothing.
  t.effort = row.effort && !row.effort->empty() ? row.effort : std::nullopt;
  t.writable_roots = lanes::granted_roots(id.cwd, roots);
  t.posture = posture;
  t.resolved_sandbox_policy = codex_thread::parse_resolved_sandbox(*reply);
  t.resolved_sandbox_type = codex_thread::parse_resolved_sandbox_type(*reply);
  return t;
}

}  // namespace

namespace internal {

ThreadLauncher default_launcher() {
  return [](const fs::path& cwd) { return lanes::LaneThread::launch(cwd); };
}

}  // namespace internal

Result<ActorPtr, std::string> ensure_codex_thread_handle(const daemon::Ctx& ctx, const state::RegistryEntry& row) {
  return internal::ensure_codex_thread_handle_with(ctx, row, internal::default_launcher());
}

Result<ActorPtr, std::string> internal::ensure_codex_thread_handle_with(const daemon::Ctx& ctx,
                                                                        const state::RegistryEntry& row,
                                                                        const ThreadLauncher& launch,
                                                                        uint32_t max_turn_failures) {
  // The context must have a thread table here, as it is dereferenced without a test.
  auto& table = *ctx.thread_actors;
  // The usual path: a live actor is returned without reading the row any further, and without the
  // install lock.
  if (auto live = table.find(row.name)) return live;

  auto identity = thread_row::codex_thread_resume_identity(row);
  if (std::holds_alternative<std::monostate>(identity)) return Err("agent '" + row.name + "' is not a Codex thread");
  if (auto* refused = std::get_if<thread_row::IdentityRefusal>(&identity)) return Err(refused->text);
  const thread_row::ThreadIdentity& id = std::get<thread_row::ThreadIdentity>(identity);

  std::error_code ec;
  // The overload with an error code does not throw. A directory that cannot be examined gives
  // false and is refused like a missing one.
  if (!fs::is_directory(id.cwd, ec))
    return Err("codex thread '" + row.name + "' cwd " + id.cwd + " no longer exists; resume refused");
  // The stored arguments are parsed before anything is launched, so a row with unusable arguments
  // costs no connection.
  auto carry = codex_thread::parse_harness_args(row.harness_args);
  if (!carry) return Err("codex thread '" + row.name + "' stored harness_args refuse to re-parse: " + carry.error());

  const bool full_access =
      codex_posture::entry_posture_is_full_access(row.requested_permission_mode, row.sandbox_posture);
  const std::vector<std::string> granted = row.granted_writable_roots;
  const auto posture = codex_posture::CodexPosture::from_record(row.requested_permission_mode, row.sandbox_posture);

  auto reopened = resume_with_state_dirs(launch, id, posture, granted, row, *carry);
  if (!reopened) return Err("codex thread '" + row.name + "' resume refused: " + reopened.error());
  lanes::LaneThread& thread = *reopened;

  // Reports a resume whose sandbox is limited while the row records no granted roots. With full
  // access the missing grant makes no difference, so no event is sent.
  if (!full_access && granted.empty()) {
    daemon::Json d = daemon::Json::object();
    d["name"] = row.name;
    d["lane"] = "thread";
    d["session_id"] = id.thread_id;
    ctx.emitter.emit("codex_thread_resumed_without_state_grant", d);
  }

  const std::string sandbox_type = thread.resolved_sandbox_type.value_or("unknown");
  // Joins the thread's roots with those already granted, in that order and without adding a
  // granted root twice: {A, B} and {B, C} give {A, B, C}. Earlier grants are therefore kept in the
  // row.
  std::vector<std::string> roots = thread.writable_roots;
  for (const auto& r : granted)
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  const std::string source = thread.resolved_sandbox_policy ? "resolved" : "requested";
  // Best effort: a refused or failed write leaves the actor standing.
  (void)daemon::update_registry_row_offloaded(
      ctx.home.registry_json(), state::row_found_by(row.name), [&](state::RowEdit& e) {
        state::RegistryEntry* r = e.row;
        // The row is changed only while it is still the thread that was reopened.
        if (!r || r->name != row.name || r->harness_session_id != row.harness_session_id) return;
        // A sandbox type already on record is kept. Only a missing, empty or "unknown" value is
        // replaced, so a reply without a type cannot wipe out a known one.
        if (!r->resolved_sandbox || r->resolved_sandbox->empty() || *r->resolved_sandbox == "unknown")
          r->resolved_sandbox = sandbox_type;
        r->granted_writable_roots = roots;
        r->requested_permission_mode = row.requested_permission_mode;
        r->turn_policy_source = source;
      });

  // Taken only now, after the connection and the row update, so that a slow resume of one agent
  // does not hold up the others. It is held until the function returns, which covers the look-up,
  // the building of the actor and the insert.
  std::lock_guard<std::mutex> install(g_install_mu);
  if (auto won = table.find(row.name)) return won;  // the reopened connection closes with `thread`
  auto recovery = std::make_shared<lanes::TurnRecovery>();
  // Numbering goes on after the recorded leg: a `seq` of 4 gives 5, and a row without a leg starts
  // at 1.
  recovery->next_seq = row.inside_leg ? row.inside_leg->seq + 1 : 1;
  auto callbacks = lanes::bounded_thread_callbacks(ctx, row.name, id.thread_id, recovery, max_turn_failures);
  ActorPtr actor = lanes::into_actor(std::move(thread), std::move(callbacks.on_done), std::move(callbacks.on_status));
  {
    // The callbacks need the recovery object before the actor exists, and the actor is built from
    // the callbacks, so the link back is filled in afterwards. The lock is needed because the
    // callbacks already share this object.
    std::lock_guard<std::mutex> lock(recovery->mu);
    recovery->actor = actor;
  }
  // A stop or removal that landed while the thread was reopened leaves no actor behind.
  if (!table.insert_if(row.name, actor, [&] { return row_still_current(ctx, row); }))
    return Err("codex thread '" + row.name + "' changed in the registry while it was resumed; resume abandoned");
  return actor;
}

}  // namespace jiv::lane_ask
