/*
 * Runs one `jivane` child per turn and keeps the agent's registry row in step with it. A spawn
 * takes the agent's lock, mints a session id, builds a launch spec and adds a busy row once the
 * child has a pid; an ask finds an existing row, takes the same lock and resumes that row's
 * session. Both go through `run_turn`, which turns the way the child ended into an exit code. That
 * code then decides whether the row is marked exited, put back as it was or dropped. The lock is
 * held until the row has its final state.
 */
#include "drivers/jivane/jivane_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/launch_text.h"
#include "drivers/jivane/transcript.h"
#include "drivers/run_frame/subprocess_ask.h"
#include "graph/lock/agent_lock.h"
#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "registry/identity/identity.h"
#include "registry/state/decode.h"
#include "registry/state/spawn_edge.h"
#include "registry/state/update.h"

namespace fs = std::filesystem;

namespace jiv::jivane_harness {

namespace {

constexpr const char* kBuildHint =
    "build it from the jivane harness sources and put it beside jiv-agents, on PATH, or in JIV_JIVANE_BIN";

Outcome refusal(std::string_view text, std::int32_t code) { return Outcome::err(text, code); }

// Follows symbolic links, so a link to a regular file counts. A missing or unreadable path is
// simply false.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void drop_rows_named(const paths::AgentsHome& home, const std::string& name) {
  auto r = state::update_registry_void(home.registry_json(), [&](state::Registry& reg) {
    std::erase_if(reg.agents, [&](const state::RegistryEntry& e) { return e.name == name; });
  });
  (void)r;  // a row left behind is cleared by `jiv agents rm`; the turn's outcome stands
}

// The wait is kept in milliseconds and shown in seconds with one decimal, so 30000 reads as "after
// 30.0s".
std::string lock_timeout(const paths::AgentsHome& home, const std::string& name) {
  return fmt::format("lock timeout for agent {} after {:.1f}s{}", text::debug_quoted(name),
                     kTurnLockWait.count() / 1000.0, agent_lock::holder_note(home, name));
}

// The name becomes the lock's file name: one that could climb out of the locks directory is never locked.
std::optional<agent_lock::AgentLock> take_lock(const paths::AgentsHome& home, const std::string& name) {
  if (!paths::is_safe_component(name)) return std::nullopt;
  return agent_lock::AgentLock::acquire(home, name, kTurnLockWait);
}

}  // namespace

fs::path resolve_jivane_bin() {
  // The override is returned without checking that it exists; a wrong path shows up later as the
  // "binary not found" refusal when the start fails.
  if (auto v = env::nonempty("JIV_JIVANE_BIN")) return fs::path(*v);
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "jivane";
    if (is_regular(beside)) return beside;
  }
  return fs::path("jivane");
}

// A time-out of 90 gives 90 + 120 = 210 seconds. A missing or zero time-out gives 3600, so zero
// never means an immediate kill.
std::uint64_t turn_cap_secs(const jivane_transcript::LaunchSpec& spec) {
  // The program honours the spec's time-out itself; the cap only ends a program that did not.
  return spec.timeout_secs && *spec.timeout_secs > 0 ? *spec.timeout_secs + kTurnCapGraceSecs : kDefaultTurnCapSecs;
}

Outcome run_turn(const fs::path& cwd, const jivane_transcript::LaunchSpec& spec, const OnStarted& on_started) {
  return run_turn_capped(cwd, spec, on_started, turn_cap_secs(spec));
}

// Exit codes tell the callers what happened: the child's own code if it exited, 2 if it could not
// be started, 12 if waiting failed or a signal ended it, 130 if that signal followed a forwarded
// Ctrl-C, and -1 if `on_started` turned it down. Since a child may also exit with 2 itself,
// callers need more than the code to tell the two apart.
Outcome run_turn_capped(const fs::path& cwd, const jivane_transcript::LaunchSpec& spec, const OnStarted& on_started,
                        std::uint64_t cap) {
  const fs::path bin = resolve_jivane_bin();
  bounded_cmd::Command cmd(bin.string());
  cmd.cwd = cwd;
  // A launched program inherits none of the launching session's identity: it is a session of its own.
  claims::clear_inherited_identity(cmd);
  bool refused_after_start = false;
  std::optional<subprocess_ask::SigintForwarder> forwarder;
  cmd.on_started = [&](int pid) {
    // Installed before the caller's callback runs, so a Ctrl-C that arrives while the registry is
    // being updated already has a child to go to.
    forwarder.emplace(subprocess_ask::SigintForwarder::install(pid));
    if (on_started && !on_started(pid)) {
      // Remembered because the SIGKILL sent here looks the same afterwards as one sent for running
      // past the cap. The negative pid addresses the whole process group, so helpers the child has
      // started go too.
      refused_after_start = true;
      ::kill(-pid, SIGKILL);
    }
  };
  // The text contains the endpoint's key, so it travels on stdin and is kept out of arguments and
  // messages.
  const std::string input = jivane_transcript::to_text(spec);
  auto out = bounded_cmd::output_with_timeout_stdin(std::move(cmd), cap, input);
  if (!out) {
    const auto& e = out.error();
    // ENOENT gets its own message with the build hint; other errors whose text starts with "spawn
    // " are also start failures with code 2. What is left went wrong after the start and gets 12.
    if (e.os_error == ENOENT)
      return refusal(fmt::format("jivane binary not found at {}; {}", bin.string(), kBuildHint), 2);
    if (e.os_error != 0 && e.text.rfind("spawn ", 0) == 0)
      return refusal(fmt::format("cannot start {}: {}", bin.string(), std::strerror(e.os_error)), 2);
    return refusal(fmt::format("jivane: wait failed: {}", e.text), 12);
  }
  Outcome o;
  // Output may hold bytes that are not valid UTF-8, for example a character cut short when the
  // child was killed.
  o.stdout_text = text::utf8_lossy(out->out);
  o.stderr_text = text::utf8_lossy(out->err);
  const bool interrupted = forwarder && subprocess_ask::ASK_INTERRUPTED.load();
  forwarder.reset();
  // An exit code is used first, so a child that catches the interrupt and exits by itself keeps
  // its own code. 130 is only for one that a signal ended.
  if (auto code = out->exit_code()) {
    o.exit_code = *code;
  } else if (interrupted) {
    o.exit_code = 130;
  } else {
    o.exit_code = 12;
    // The time-out note is left out when the kill came from a refused start, as the cap had
    // nothing to do with that.
    if (!refused_after_start && out->signal() == SIGKILL)
      o.stderr_text += fmt::format("jivane: turn still running after {}s; its process group was killed\n", cap);
  }
  if (refused_after_start) o.exit_code = -1;
  return o;
}

// Reading the transcript is optional: if it fails, the row still becomes exited and loses its pid,
// and only the model name stays unfilled. A row that has since been removed is not created again.
void mark_row(const paths::AgentsHome& home, const std::string& name, const fs::path& transcript) {
  std::optional<std::string> reported;
  if (auto recs = jivane_transcript::read_records(transcript)) {
    for (const auto& r : *recs) {
      // Anything that is not a "model_response" object is passed over. The search stops at the
      // first one even if it reports no model, so a later response is never used instead.
      if (!r.is_object() || r.value("type", json_text::Json()) != "model_response") continue;
      auto d = r.find("data");
      if (d != r.end() && d->is_object()) {
        auto m = d->find("reported_model");
        if (m != d->end() && m->is_string()) reported = m->get<std::string>();
      }
      break;
    }
  }
  const std::string now = time_text::now_rfc3339_like();
  auto r = state::update_registry_row_void(home.registry_json(), state::row_found_by(name), [&](state::RowEdit& edit) {
    auto* row = edit.row;
    if (!row) return;
    row->status = state::AgentStatus::Exited;
    row->pid.reset();
    row->last_message_at = now;
    // A name already on the row is kept, so a resumed turn served by another model does not change
    // it.
    if (!row->model_name) row->model_name = reported;
  });
  (void)r;  // the row may keep a stale status; the next turn or the reaper corrects it
}

// The checks that need no child come first, so bad input, a taken name or an unusable endpoint is
// refused with nothing started and no row written. The row is added from the start callback, when
// the pid is known, and the child's exit then decides whether it stays.
Outcome dispatch_once(const paths::AgentsHome& home, const std::string& name, const std::string& message,
                      const std::string& from_name, const fs::path& cwd, const std::optional<std::string>& model,
                      std::optional<std::uint64_t> timeout_secs, const json_text::Json& params) {
  if (auto refused = claude_ask::validate_spawn_inputs(name, from_name)) return refusal(*refused, 2);
  if (!model || model->empty()) return refusal("-H jivane needs -m <model>", 2);
  // Held across the whole turn, so an ask of the same name waits for the spawn to finish.
  auto lock = take_lock(home, name);
  if (!lock) return refusal(lock_timeout(home, name), 11);
  // Read under the lock, so another spawn of this name has either finished and left its row or not
  // yet begun.
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return refusal(fmt::format("registry read failed: {}", reg.error().message()), 12);
  if (reg->find(name))
    return refusal(fmt::format("agent {} already exists; use 'jiv agents rm {}' first", name, name), 2);
  auto minted = identity::mint_jiv_id();
  if (!minted) return refusal(minted.error().message(), 2);
  const std::string sid = *minted;
  const fs::path sdir = transcript::session_dir(transcript::sessions_root(), cwd, sid);
  const fs::path tfile = jivane_transcript::transcript_file(sdir, sid);
  std::optional<std::string> node, permission;
  // Values of the wrong type are treated as absent, not refused: a numeric `node` leaves the node
  // unset.
  if (params.is_object()) {
    if (auto n = params.find("node"); n != params.end() && n->is_string()) node = n->get<std::string>();
    if (auto p = params.find("permission_mode"); p != params.end() && p->is_string())
      permission = p->get<std::string>();
  }
  auto spec = launch_spec("create", sid, sdir, cwd, *model, message, timeout_secs, node, permission);
  if (!spec) return refusal(spec.error(), 2);

  // Carries the reason out of the callback, which can only answer true or false to
  // `run_turn_capped`.
  std::optional<Outcome> registered_refusal;
  // Runs while the child is already alive, so returning false has it killed. A child that never
  // starts never reaches this point, and so leaves no row.
  auto on_started = [&](int pid) {
    state::RegistryEntry row = state::RegistryEntry::make(sid, spawn_lineage::ambient_lineage());
    row.name = name;
    row.short_id = sid;
    row.jiv_id = sid;
    row.session_id = sid;
    row.harness = "jivane";
    row.provider = "jivane";
    row.substrate = "headless";
    row.status = state::AgentStatus::Busy;
    row.pid = static_cast<uint32_t>(pid);
    row.cwd = text::utf8_lossy(cwd.string());
    row.created_at = time_text::now_rfc3339_like();
    row.log_path = tfile.string();
    // The node, permission mode and provider id are taken from the finished spec, so the row
    // records what the child was actually sent.
    row.node = spec->node;
    row.requested_model = *model;
    row.requested_permission_mode = spec->permission_mode;
    row.route_provider_id = spec->endpoint.provider_id;
    row.origin = "spawn";
    row.account_record_id = "default";
    // The name is looked up again inside the update, because rows can be added by a writer that
    // does not hold this agent's lock. The two failures stay apart: no result means the write
    // failed, false means the name is taken.
    auto added = state::update_registry(home.registry_json(), [&](state::Registry& r) {
      if (r.find(name)) return false;
      r.agents.push_back(row);
      return true;
    });
    if (!added) {
      registered_refusal = refusal(fmt::format("registry write failed: {}", added.error().message()), 12);
      return false;
    }
    if (!*added) {
      registered_refusal = refusal(fmt::format("agent {} already exists", name), 2);
      return false;
    }
    return true;
  };
  Outcome out = run_turn(cwd, *spec, on_started);
  // Must come before the cleanup below. With a duplicate name, the row found by that name belongs
  // to another agent, and `mark_row` would mark it exited and clear its pid.
  if (registered_refusal) return *registered_refusal;
  // A program that refused the launch before writing anything leaves no agent behind.
  std::error_code ec;
  // Code 2 alone is not enough to drop the row: a child that began a transcript and then refused
  // has a session on disk, and its row is what leads back to it.
  if (out.exit_code == 2 && !fs::is_regular_file(tfile, ec))
    drop_rows_named(home, name);
  else
    mark_row(home, name, tfile);
  return out;
}

// Rows are tried in registry order and the first match of any kind wins, so an earlier row
// matching by an old session id is chosen over a later one matching by name. The pointer refers
// into `registry` and lasts only as long as that vector is left alone.
const state::RegistryEntry* ask_target_row(const state::Registry& registry, const std::string& target) {
  for (const auto& row : registry.agents) {
    auto full = [&](const std::optional<std::string>& id) {
      // Only tier 0 is accepted, so a shortened session handle does not reach a row here.
      return id && identity::session_handle_tier(target, *id) == 0u;
    };
    bool pred = false;
    for (const auto& p : row.predecessor_session_ids) pred = pred || full(p);
    if (row.name == target || full(row.harness_session_id) || full(row.related_session_id) || pred) return &row;
  }
  return nullptr;
}

namespace {

// The first value says whether the ask belongs here. Until the row is known to be a `jivane` one
// with a session id, the answer is {false, 0} with nothing printed, so the caller can try
// elsewhere; after that each failure is printed and returned as handled.
std::pair<bool, std::int32_t> run_ask(const paths::AgentsHome& home, const state::Registry& registry,
                                      const json_text::Json& params, const std::string& target) {
  const state::RegistryEntry* found = ask_target_row(registry, target);
  if (!found) return {false, 0};
  const std::string harness = found->harness && !found->harness->empty() ? *found->harness : found->legacy_provider;
  if (harness != "jivane") return {false, 0};
  std::string sid;
  if (found->jiv_id && !found->jiv_id->empty())
    sid = *found->jiv_id;
  else if (found->harness_session_id && !found->harness_session_id->empty())
    sid = *found->harness_session_id;
  else
    return {false, 0};
  // Copied so that the rest of the turn no longer depends on the caller's registry.
  const state::RegistryEntry row = *found;
  std::string message;
  std::optional<std::uint64_t> timeout;
  if (params.is_object()) {
    if (auto m = params.find("message"); m != params.end() && m->is_string()) message = m->get<std::string>();
    // Only a non-negative integer counts: 30 is used, while 1.5 or -1 leaves the turn without a
    // time-out of its own.
    if (auto t = params.find("timeout"); t != params.end() && t->is_number_integer()) {
      if (t->is_number_unsigned() || t->get<std::int64_t>() >= 0) timeout = t->get<std::uint64_t>();
    }
  }
  // The session id is a stored value that becomes a path component below: one that is not a
  // plain name could point the turn at a transcript outside the sessions tree.
  if (!transcript::is_session_component(sid)) {
    std::fprintf(stderr, "jiv-agents: jivane session id %s is not a plain name; refusing to resume it\n",
                 text::debug_quoted(sid).c_str());
    return {true, 2};
  }
  auto lock = take_lock(home, row.name);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock_timeout(home, row.name).c_str());
    return {true, 11};
  }
  // The directory is searched for by id, not worked out from the working directory as a spawn
  // does, and a session without one is refused, not created.
  auto sdir = transcript::find_session_dir(transcript::sessions_root(), sid);
  if (!sdir) {
    std::fprintf(stderr, "jiv-agents: jivane session %s has no transcript on disk\n", sid.c_str());
    return {true, 2};
  }
  const fs::path tfile = jivane_transcript::transcript_file(*sdir, sid);
  auto spec = launch_spec("resume", sid, *sdir, row.cwd, row.requested_model.value_or(""), message, timeout,
                          std::nullopt, row.requested_permission_mode);
  if (!spec) {
    std::fprintf(stderr, "jiv-agents: %s\n", spec.error().c_str());
    return {true, 2};
  }
  // Saved inside the update that overwrites them, so they are the values being replaced and not
  // the older copy in `row`. They stay empty if the child never started or the row has gone.
  std::optional<state::AgentStatus> before_status;
  std::optional<uint32_t> before_pid;
  auto on_started = [&](int pid) {
    auto r =
        state::update_registry_row_void(home.registry_json(), state::row_found_by(row.name), [&](state::RowEdit& edit) {
          auto* e = edit.row;
          if (!e) return;
          before_status = e->status;
          before_pid = e->pid;
          e->status = state::AgentStatus::Busy;
          e->pid = static_cast<uint32_t>(pid);
        });
    (void)r;  // a row not marked busy only shows a stale status during the turn
    return true;
  };
  Outcome out = run_turn(row.cwd, *spec, on_started);
  // Code 2 means no turn was run, so the previous status and pid return and `last_message_at` is
  // left alone. If the child never started there is nothing to undo.
  if (out.exit_code == 2) {
    if (before_status) {
      auto r = state::update_registry_row_void(home.registry_json(), state::row_found_by(row.name),
                                               [&](state::RowEdit& edit) {
                                                 auto* e = edit.row;
                                                 if (!e) return;
                                                 e->status = *before_status;
                                                 e->pid = before_pid;
                                               });
      (void)r;
    }
  } else {
    mark_row(home, row.name, tfile);
  }
  // Written by length, so embedded NUL bytes survive, and flushed so that the reply is out before
  // the diagnostics.
  std::fwrite(out.stdout_text.data(), 1, out.stdout_text.size(), stdout);
  std::fflush(stdout);
  std::fwrite(out.stderr_text.data(), 1, out.stderr_text.size(), stderr);
  return {true, out.exit_code};
}

}  // namespace

// An unreadable registry is a silent decline, not an error.
std::pair<bool, std::int32_t> maybe_run_ask(const paths::AgentsHome& home, const json_text::Json& params,
                                            const std::string& target) {
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return {false, 0};
  return run_ask(home, *reg, params, target);
}

std::optional<int> jivane_ask_slot(const paths::AgentsHome& home, const state::Registry& registry,
                                   const json_text::Json& params, const std::string& name) {
  auto [handled, code] = run_ask(home, registry, params, name);
  return handled ? std::optional<int>(code) : std::nullopt;
}

}  // namespace jiv::jivane_harness
