/*
 * Starts the child process of a pane and reads the facts its argv carries. A spawn job runs either
 * the interactive shell or a given command; both try a keeper first when one is wanted and
 * otherwise fall back to a local PTY. The result carries the child together with any keeper error,
 * so a caller can tell a kept pane from a fallback. Killing a child is moved to a thread of its
 * own because it can block.
 */
#include "mux/server/panes.h"

#include <thread>

#include "base/text/text.h"
#include "mux/agents/argv_facts.h"
#include "mux/agents/resume_forms.h"

namespace jiv::mux_server {

namespace fs = std::filesystem;
using mux_pty::AdmissionPermit;
using mux_pty::LocalPty;
using mux_pty::PtyShell;

// A shared lock is enough: the map itself is not changed and the counter is atomic. A pane no
// longer in the map is ignored.
void count_frame_emitted(PaneCounterMap& map, uint64_t pane) {
  std::shared_lock lock(map.mu);
  auto it = map.by_pane.find(pane);
  if (it != map.by_pane.end()) it->second->frames_emitted.fetch_add(1, std::memory_order_relaxed);
}

std::string keeper_fallback_notice(uint64_t pane, const std::string& error) {
  return "keeper spawn failed for pane " + std::to_string(pane) + " (" + error + "); opening an unkept inline shell";
}

// For env JIV_NODE=n1 JIV_AGENT_SELF=w1 claude A=b, the node becomes n1 and both agent_self and
// name become w1; the scan stops at claude, so A=b is not read. Facts without an assignment keep
// their earlier value.
void apply_argv_facts(PaneEntry& entry, const std::vector<std::string>& argv) {
  entry.program = !argv.empty();
  entry.command = mux_agents::argv_facts::cmd_from_argv(argv);
  entry.resume_target = mux_agents::resume_argv::resume_target_from_argv(argv);
  // Comparing the file name accepts a full path such as /usr/bin/env. The empty check must come
  // first, as front() needs an element.
  if (argv.empty() || fs::path(argv.front()).filename() != "env") return;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return;  // the program env runs
    const std::string_view name(a.data(), eq);
    std::string value = a.substr(eq + 1);
    if (name == "JIV_NODE")
      entry.node = std::move(value);
    else if (name == "JIV_AGENT_SELF") {
      // Copied here and moved on the next line; the other order would leave agent_self with a
      // moved-from string.
      entry.agent_self = value;
      entry.name = std::move(value);
    }
    else if (name == "JIV_ACCOUNT")
      entry.account = std::move(value);
    else if (name == "JIV_REFUSED_WORKER")
      entry.refused_worker = std::move(value);
    else if (name == "JIV_PORTAL_HELD")
      entry.portal_held = std::move(value);
    else if (name == "JIV_VIEW_TRANSIENT")
      entry.view_transient = true;
  }
}

void kill_async(std::unique_ptr<PtyShell> child) {
  if (!child) return;
  // A keeper's kill waits up to 2 s for the exit, and a local one reaps.
  std::thread([c = std::move(child)]() mutable { c->kill(); }).detach();
}

namespace {

std::optional<fs::path> cwd_of(const std::string& cwd) {
  if (cwd.empty()) return std::nullopt;
  return fs::path(cwd);
}

// Tries the shells in order under a keeper, skipping those without a keeper argv, and returns at
// the first that starts. If none does, the local spawn gets the whole list.
SpawnOutcome run_shell(SpawnJob& job) {
  const auto cwd = cwd_of(job.order.cwd);
  std::optional<std::string> keeper_error;
  if (job.order.keeper) {
    for (const auto& shell : job.shells) {
      auto argv = mux_pty::keeper_shell_argv(shell, job.session, job.pane);
      if (!argv) continue;
      auto started = PtyShell::spawn_cmd_keeper_with_permit(mux_pty::worker_program(), argv->first, job.order.rows,
                                                            job.order.cols, cwd, job.session, job.pane,
                                                            job.channels, AdmissionPermit{});
      if (started) {
        SpawnedPane out;
        out.child = std::move(started->first);
        out.handshake = std::move(started->second);
        out.rc_dir = argv->second;
        return out;
      }
      keeper_error = started.error().text();
      // The rc directory made for the failed attempt has no user left. The error code overload
      // keeps a failed removal from throwing and stopping the fallback.
      std::error_code ec;
      fs::remove_all(argv->second, ec);
    }
  }
  auto local = LocalPty::spawn_with_permit(job.shells, job.order.rows, job.order.cols, cwd, job.session, job.pane,
                                           job.channels, AdmissionPermit{});
  if (!local) return Err(local.error().text());
  SpawnedPane out;
  out.child = std::make_unique<PtyShell>(std::move(*local));
  out.keeper_error = std::move(keeper_error);
  return out;
}

// The argv is fixed, so there is one keeper attempt and no rc directory to hand on or remove.
SpawnOutcome run_cmd(SpawnJob& job) {
  const auto cwd = cwd_of(job.order.cwd);
  std::optional<std::string> keeper_error;
  if (job.order.keeper) {
    auto started = PtyShell::spawn_cmd_keeper_with_permit(mux_pty::worker_program(), job.order.argv, job.order.rows,
                                                          job.order.cols, cwd, job.session, job.pane, job.channels,
                                                          AdmissionPermit{});
    if (started) {
      SpawnedPane out;
      out.child = std::move(started->first);
      out.handshake = std::move(started->second);
      return out;
    }
    keeper_error = started.error().text();
  }
  auto local = LocalPty::spawn_cmd_with_permit(job.order.argv, job.order.rows, job.order.cols, cwd, job.session,
                                               job.pane, job.channels, AdmissionPermit{});
  if (!local) return Err(local.error().text());
  SpawnedPane out;
  out.child = std::make_unique<PtyShell>(std::move(*local));
  // A child together with a keeper error means the command runs, but without a keeper.
  out.keeper_error = std::move(keeper_error);
  return out;
}

}  // namespace

// Callable only on an rvalue, so the caller has to give up the job to run it.
SpawnOutcome SpawnJob::run() && { return order.shell ? run_shell(*this) : run_cmd(*this); }

}  // namespace jiv::mux_server
