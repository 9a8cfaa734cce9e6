/*
 * Walks a registry snapshot in stored order, reopens each Codex thread row that has not ended, and
 * writes the outcome back to that row. The scheduler moves the walk to a detached thread, while
 * the walk itself is synchronous and takes its launcher as an argument, so it can be run in place.
 * A row is compared with the snapshot before the reopen and again inside the registry update,
 * since a request may change it in between.
 */
#include "daemon/lane_ask/recovery.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "daemon/context/registry_access.h"
#include "daemon/lane_ask/launch.h"
#include "daemon/lane_ask/thread_resume.h"
#include "daemon/thread_row/thread_identity.h"
#include "registry/state/update.h"

namespace jiv::lane_ask {

namespace {

// The row as it stands now still names the thread that was read, and has not
// ended since: a stop or removal that landed while earlier rows were recovered wins.
bool same_live_row(const state::RegistryEntry* now, const state::RegistryEntry& read) {
  return now && now->name == read.name && now->harness_session_id == read.harness_session_id &&
         !thread_row::is_ended_status(now->status);
}

}  // namespace

void recover_codex_threads(const daemon::Ctx& ctx) {
  internal::recover_codex_threads_with(ctx, internal::default_launcher());
}

void internal::recover_codex_threads_with(const daemon::Ctx& ctx, const ThreadLauncher& launch) {
  const auto registry = ctx.home.registry_json();
  auto loaded = daemon::load_registry_offloaded(registry);
  if (!loaded) {
    daemon::Json d = daemon::Json::object();
    d["op"] = "resume_codex_thread_registry";
    d["error"] = loaded.error().message();
    ctx.emitter.emit("daemon_recovery_error", d);
    return;
  }
  for (const state::RegistryEntry& row : loaded->agents) {
    if (!std::holds_alternative<thread_row::ThreadIdentity>(thread_row::codex_thread_resume_identity(row))) continue;
    if (thread_row::is_ended_status(row.status)) continue;
    // Rows are taken from the copy read at the start; one that ended since is left alone.
    if (auto fresh = daemon::load_registry_cached(registry)) {
      // A removed row gives null here and is skipped. When the fresh load itself fails, this check
      // is passed over and the reopen goes ahead.
      if (!same_live_row((*fresh)->find_name_or_full_session_id(row.name), row)) continue;
    }
    auto handle = ensure_codex_thread_handle_with(ctx, row, launch);
    if (handle) {
      (void)daemon::update_registry_row_offloaded(registry, state::row_found_by(row.name), [&](state::RowEdit& e) {
        state::RegistryEntry* r = e.row;
        if (!same_live_row(r, row)) return;
        r->status = state::AgentStatus::Live;
        // A live thread row carries no process, so the pid and its start time are dropped
        // together.
        r->pid.reset();
        r->pid_start_time.reset();
      });
      continue;
    }
    daemon::Json d = daemon::Json::object();
    d["op"] = "resume_codex_thread";
    d["name"] = row.name;
    d["error"] = handle.error();
    ctx.emitter.emit("daemon_recovery_error", d);
    (void)daemon::update_registry_row_offloaded(registry, state::row_found_by(row.name), [&](state::RowEdit& e) {
      state::RegistryEntry* r = e.row;
      if (!same_live_row(r, row)) return;
      r->status = state::AgentStatus::Orphaned;
    });
  }
}

void schedule_codex_thread_recovery(std::shared_ptr<const daemon::Ctx> ctx) {
  try {
    // The lambda owns a share of the context, which keeps it alive for the detached thread after
    // the caller returns.
    std::thread([ctx = std::move(ctx)]() { recover_codex_threads(*ctx); }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "jiv-agents-daemon: codex thread recovery skipped: %s\n", e.what());
  }
}

}  // namespace jiv::lane_ask
