#include "daemon/core/entry.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "backlog/gates/install.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/version/version.h"
#include "base/version/json_output.h"
#include "config/agents_config/agents_config_daemon.h"
#include "daemon/core/loop_tick.h"
#include "os/owner_lease/owner_lease.h"
#include "daemon/core/runtime.h"
#include "daemon/core/stop_signals.h"
#include "daemon/role_migrate/role_walk.h"
#include "drivers/claude_bg/bg_ask.h"
#include "claims/store/takeover.h"
#include "claims/verbs/session_witness.h"
#include "evidence/truth_probe/truth_probe.h"
#include "fleet/census/census_verb.h"
#include "home/state_migrate/keeper_census.h"
#include "mail/inject/transports.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/build_dirs/managed.h"
#include "gc/native/gc_native.h"
#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"
#include "home/state_migrate/state_layout_migrate.h"
#include "journal/events/switch_journal.h"
#include "journal/events/events.h"
#include "session/first_check/birth_record.h"
#include "session/first_check/first_check.h"
#include "os/env/env.h"

namespace jiv::daemon {

namespace fs = std::filesystem;

namespace {

std::string trim_lower(std::string_view raw) {
  std::string s(text::trim(raw));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> home_argument(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--home") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (args[i].rfind("--home=", 0) == 0) return args[i].substr(7);
  }
  return std::nullopt;
}

// The --home a starter passed must name the home of the environment: the daemon
// serves JIV_AGENTS_HOME and nothing else. Exit code 2 when it disagrees.
std::optional<int> refuse_a_disagreeing_home(const std::vector<std::string>& args) {
  auto given = home_argument(args);
  if (!given) return std::nullopt;
  auto home = paths::AgentsHome::from_env();
  if (given->empty() || !paths::same_path(*given, home.path())) {
    std::fprintf(stderr, "jiv-agents-daemon: --home %s disagrees with JIV_AGENTS_HOME %s; refusing to start\n",
                 given->c_str(), home.path().c_str());
    return 2;
  }
  return std::nullopt;
}

// A daemon tied to an owner watches it and stops itself (SIGTERM) when the owner
// has gone; it refuses to start (exit code 3) under an owner that is already gone,
// without a watchdog, or with an incomplete lease.
std::optional<int> watch_the_owner() {
  if (auto owner = test_run::daemon_owner_from_env()) {
    if (!test_run::owner_alive(owner->pid, owner->birth)) {
      std::fprintf(stderr, "jiv-agents-daemon: declared owner pid=%u birth=%llu is not alive; refusing to start\n",
                   owner->pid, static_cast<unsigned long long>(owner->birth));
      return 3;
    }
    auto session = owner->session;
    uint32_t pid = owner->pid;
    uint64_t birth = owner->birth;
    bool started = test_run::spawn_owner_watchdog(pid, birth, "jiv-daemon-owner", [pid, birth, session]() {
      if (session)
        std::fprintf(stderr, "jiv-agents-daemon: owner_reaped owner_pid=%u owner_birth=%llu owner_session=%s\n", pid,
                     static_cast<unsigned long long>(birth), session->c_str());
      else
        std::fprintf(stderr, "jiv-agents-daemon: test_owner_reaped owner_pid=%u owner_birth=%llu\n", pid,
                     static_cast<unsigned long long>(birth));
      ::kill(::getpid(), SIGTERM);
    });
    if (!started) {
      std::fputs("jiv-agents-daemon: refusing to start without an owner watchdog\n", stderr);
      return 3;
    }
  } else if (test_run::any_owner_variable_set()) {
    std::fputs("jiv-agents-daemon: refusing incomplete JIV_OWNER_* lease\n", stderr);
    return 3;
  }
  return std::nullopt;
}

// The daemon works from the repository root of its working directory, else from
// its home; a relative home is made absolute first and the home's root created.
void enter_the_workdir(paths::AgentsHome& home, DaemonOptions& options) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  bool cwd_read = !ec;
  if (!cwd_read) cwd = ".";
  if (home.path().is_relative()) home = paths::AgentsHome::at(cwd / home.path());

  // A root that cannot be made here fails again, and is reported, when the daemon starts.
  (void)paths::ensure_root(home);

  fs::path workdir;
  if (cwd_read) {
    if (auto root = paths::canonical_repo_root(cwd))
      workdir = *root;
    else if (home.path().is_absolute())
      workdir = home.path();
    else
      workdir = cwd;
  } else {
    workdir = home.path().is_absolute() ? home.path() : fs::path(".");
  }
  if (::chdir(workdir.c_str()) == 0) {
    options.workdir = workdir;
  } else {
    std::fprintf(stderr, "jiv-agents-daemon: cannot enter %s: %s\n", workdir.c_str(), std::strerror(errno));
  }
}

}  // namespace

void wire_process() {
  // Every node-row write of the daemon meets the backlog's write gates.
  backlog::gates::install();
  // Rows the daemon removes from the registry are retired in their harness too.
  gc_native::install_surface_remover();
  // A Claude ask that no socket reaches asks the session truth probe why.
  claude_ask::set_truth_state(&truth_probe::family1_truth_state);
  // Its typed delivery is the mail transport, which proves the landing from the transcript.
  claude_ask::set_control_sock_delivery(&mail_inject::ask_control_sock_delivery);
  // A claim whose session the registry cannot settle is asked of the same probe.
  claim_verbs::set_truth_reachability(&truth_probe::reachability_within);
  // The state relocation waits on stale keepers as the full census judges them.
  state_migrate::set_census(&census::components::relocation_census);
  // A parent's node claim may move to the child it spawned, at birth and on the child's acquire.
  claims::set_takeover_hook(&first_check::take_parent_claim);
  events::set_birth_recorder(&first_check::record_envelope);
  events::journal_switch_uses();
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  wire_process();
  if (!args.empty() && (args[0] == "-V" || args[0] == "version" || args[0] == "--version")) {
    version::print_version(json_output::requested(std::span<const std::string>(args).subspan(1)));
    return 0;
  }

  // Held until the main loop handles them (it unblocks them then, whatever mask
  // the parent left): before that a stop signal would kill the daemon between
  // binding its socket and being able to remove it. Blocked here, before the
  // owner's watchdog thread starts, so that no thread takes one with the default action.
  block_stop_signals();

  if (auto rt = env::var("JIV_AGENTS_RUNTIME"); rt && trim_lower(*rt) == "python") ::unsetenv("JIV_AGENTS_RUNTIME");

  if (auto refused = refuse_a_disagreeing_home(args)) return *refused;

  // The build directory and the compiler cache's environment are set in this
  // process's own environment, so it must happen while no other thread exists to
  // read it: before the owner's watchdog and the runtime. Every child started
  // later inherits it.
  {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    cargo_build_dirs::fill_build_dir_env(ec ? std::filesystem::path(".") : cwd);
    cargo_build_dirs::fill_sccache_env(ec ? std::filesystem::path(".") : cwd);
    cargo_build_dirs::ensure_sccache_server();
  }

  if (auto refused = watch_the_owner()) return *refused;

  auto home = paths::AgentsHome::from_env();
  auto options = DaemonOptions::defaults();
  auto idle_exit = env::var("JIV_AGENTS_IDLE_EXIT_SECS");
  if (auto secs = idle_exit ? text::parse_decimal<uint64_t>(*idle_exit) : std::nullopt)
    options.idle_exit = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*secs, INT64_MAX / 2000000000)));
  options.tick = loop_tick();

  // Everything after this reads only today's role vocabulary.
  if (auto migrated = role_migration::startup::run(); !migrated) {
    std::fprintf(stderr, "role migration: %s\n", migrated.error().message().c_str());
    return 2;
  }

  enter_the_workdir(home, options);
  options.notify_on_blocked = agents_config::notify_on_blocked_enabled(options.workdir);
  options.notify_on_done = agents_config::notify_on_done_enabled(options.workdir);
  if (env::nonempty("JIV_AGENTS_NO_STARTUP_RECONCILE")) options.startup_reconcile = false;

  // Files an older layout left at the top of the state root move into place
  // before anything opens them; what cannot move now is retried at the next start.
  (void)state_migrate::run_at_daemon_start(home.path());

  auto result = run(home, options);
  if (!result) {
    std::fprintf(stderr, "jiv-agents-daemon: %s\n",
                 text::visible_controls(result.error().message(), text::LineFeeds::Keep).c_str());
    return 1;
  }
  return 0;
}

}  // namespace jiv::daemon
