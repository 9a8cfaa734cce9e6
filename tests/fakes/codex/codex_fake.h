#pragma once
// The `codex` stand-in: with no arguments its terminal interface (tui.cpp), `--version`, `exec --json` and `exec resume <id> --json`
// (the JSON Lines event stream of a headless turn), and `app-server daemon
// start|stop|version|restart` (a real background app-server on the control
// socket under CODEX_HOME, with its pid file, answering initialize, thread
// start and resume, turn start, steer and interrupt, and the goal methods), and
// `sandbox -c … -- COMMAND` (a confining sandbox, sandbox.cpp).
//
// Knobs (environment, or files under <JIV_FAKE_DIR>/knobs):
//   FAKE_CODEX_VERSION       the CLI version printed by --version (0.150.0)
//   FAKE_CODEX_DAEMON_VERSION the version the daemon reports (the CLI version)
//   FAKE_CODEX_EXEC          ok | error-only | no-session | hang | linger | invalid-utf8
//   FAKE_CODEX_REPLY         the agent message text ("done")
//   FAKE_CODEX_THREAD_ID     the id a new thread announces ("thr-fake-1")
//   FAKE_CODEX_DAEMON        ok | dead (start succeeds, nothing serves) | hung-start
//                            (start never returns) | mute (serves but never answers)
//   FAKE_CODEX_DAEMON_LIFETIME_MS how long a daemon serves before it ends (120000)
//   FAKE_CODEX_RESTART_VERSION the version a daemon started by `restart` reports (the CLI version)
//   FAKE_CODEX_RESTART_EXIT  the exit code of a failing `restart` (which then leaves the daemon as it was)
//   FAKE_CODEX_RESTART_CONFIG text `restart` writes to config.toml before the new daemon starts
//   FAKE_CODEX_ROLLOUTS      set: the daemon writes each thread's rollout file where thread/start
//                            says it is, as the real app-server does (session_meta, then each
//                            turn's user and agent messages)
//   FAKE_CODEX_LOADED        the loaded threads, a JSON array of {"id", "cwd", "status"} ([])
//   FAKE_CODEX_LOADED_AFTER  the loaded threads of a daemon started by `restart` (FAKE_CODEX_LOADED)
//   FAKE_CODEX_LOADED_PAGE   threads per page of the listing (all on one page)
//   FAKE_CODEX_TURNS         complete (each turn completes at once, its text FAKE_CODEX_REPLY)
//                            | hold (turns run until interrupted; steers are accepted)
//                            | echo (threads resume with a rollout path; every turn its own id
//                            and the reply "echo: <text>")
//   FAKE_CODEX_TURN_MS       with echo, how long a turn runs before it completes (0)
//   FAKE_CODEX_PLUGIN_LIST   what `plugin list --json` does: ok (the jiv plugin installed and
//                            enabled) | hang | fail (exit 1) | any other text, printed as the listing
//   FAKE_CODEX_SANDBOX       workspace (thread/start answers a workspaceWrite sandbox) | none
// Threads are numbered thr-app-1, thr-app-2 … and turns turn-1, turn-2 … per daemon;
// every request after initialize is appended to <fake dir>/app-server-requests.jsonl.
// and the failure knobs FAKE_CODEX_DELAY_MS, _CRASH, _EXIT, _STDOUT, _STDERR, _GARBAGE.

#include <string>
#include <vector>

namespace jiv::fakes::codex {

int exec_main(const std::vector<std::string>& args);
/// No arguments: the terminal interface (see tui.cpp).
int tui_main();
int daemon_main(const std::vector<std::string>& args);
int plugin_list_main();
/// `sandbox -c … -- COMMAND`: COMMAND run as a confining sandbox would (see sandbox.cpp).
int sandbox_main(const std::vector<std::string>& args);
std::string cli_version();

}  // namespace jiv::fakes::codex
