#pragma once
// jiv-agents restart: replace a (possibly stale or wedged) daemon with the
// installed build, report which agent sessions survived, cycle stale store
// keepers, upgrade the shared Codex app-server when it is stale, restart mux
// servers, print one JSON receipt and prove the new daemon runs the build on
// disk. Each leg reports its own lines; only a failed daemon restart stops the
// verb early.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "client/rpc/cli_args.h"
#include "client/rpc/daemon_restart.h"
#include "drivers/codex_upgrade/codex_daemon_upgrade.h"
#include "fleet/census/components.h"

namespace jiv::restart_run {

/// One live agent session of the registry.
struct ThreadRow {
  std::string name;
  std::optional<std::string> harness;
  std::optional<std::string> harness_session_id;
  bool keeper_backed = false;
};

/// The rows (registry order) that are spawning, ready, idle or live and carry a
/// harness session or a keeper child; empty when the registry cannot be read.
std::vector<ThreadRow> read_thread_rows(const paths::AgentsHome& home);

/// Says, for each row before the restart, whether its session survived; the
/// receipt's thread entries (every row after the restart with a session).
json_text::Json report_threads(const std::vector<ThreadRow>& before, const std::vector<ThreadRow>& after,
                               const std::function<void(const std::string&)>& say);

/// What the daemon restart leg prints.
struct RenderedRestart {
  std::optional<std::string> progress;
  std::optional<std::string> note;  ///< for stderr
  int failure = 0;
};
RenderedRestart render_restart(const Result<client::RestartOutcome, client::RestartError>& r);

/// The lines of the Codex leg, and whether it failed.
struct RenderedUpgrade {
  std::vector<std::string> out, err;
  bool failed = false;
};
RenderedUpgrade render_upgrade(const codex_daemon_upgrade::UpgradeOutcome& o);

/// Prints the keeper lines of one cycle; `pane_line` adds the stale pane-keeper line.
void say_keeper_cycle(const census::components::KeeperCycle& c, const std::function<void(const std::string&)>& say,
                      bool pane_line = true);

/// True when the mux leg's JSON names a session whose `killed` is true.
bool post_mux_kill(const std::optional<json_text::Json>& mux);

/// The first 12 characters of the build's source revision.
std::string build_rev();

/// The legs that reach beyond the daemon, replaceable for tests.
struct Legs {
  std::function<census::components::KeeperCycle()> keeper_cycle;
  std::function<codex_daemon_upgrade::UpgradeOutcome()> codex_upgrade;
};
Legs live_legs();

/// The full restart (or the keepers-only pass); the exit code.
int run_restart(const cli_args::RestartArgs& args, const Legs& legs);
int run_keepers_only(bool json, const Legs& legs);

/// The verb: the words after the verb word.
int run_restart_verb(std::span<const std::string> words);

}  // namespace jiv::restart_run
