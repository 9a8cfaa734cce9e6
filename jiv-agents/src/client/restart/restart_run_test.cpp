/*
 * Tests the restart verb at two levels. The rendering and thread-report functions get hand-made
 * values and their text is compared exactly, while the full verb runs against a real daemon
 * process with a shell script in place of `jiv`. For the full runs a Stage must exist first,
 * because it sets the environment variables that name both programs; its destructor stops the
 * daemon and waits before the next case. Canned Legs replace the keeper and Codex steps, and the
 * captured stdout is searched for the receipt line, which is parsed and checked field by field.
 */
#include "client/restart/restart_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/update.h"

namespace jiv::restart_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json_text::Json;
using codex_daemon_upgrade::UpgradeOutcome;
namespace components = census::components;

paths::AgentsHome home() { return paths::AgentsHome::from_env(); }

// The real daemon program, and a `jiv` stand-in whose mux leg answers `mux_json`
// with exit status `rc`.
struct Stage {
  // Builds the programs and then points the environment at them, so construct it before the verb
  // runs. It also removes the call log of an earlier Stage, which lets a test that builds several
  // in a loop see just its own mux calls.
  Stage(const std::string& mux_json = R"({"sessions":[]})", int rc = 0) {
    fs::path bin = testing::tree() / "bin";
    fs::create_directories(bin);
    // A loop of cases reaches this line again with the program already in place; without
    // skip_existing the copy would throw.
    fs::copy_file(testing::bin("jiv-agents-daemon"), bin / "jiv-agents-daemon", fs::copy_options::skip_existing);
    ::setenv("JIV_AGENTS_DAEMON_BIN", (bin / "jiv-agents-daemon").c_str(), 1);
    // Each call appends its words: the daemon the restart starts runs `jiv`
    // children of its own (its backlog drive's) through the same stand-in.
    fs::remove(bin / "jiv.args");
    // `$0.args` puts the log beside the script, as bin/jiv.args. The quoted 'J' stops the shell
    // from expanding anything in mux_json, so the JSON arrives as given. The two trailing spaces
    // on the stderr line are deliberate: a test expects the verb to print it without them.
    testing::write_file(bin / "jiv", "#!/bin/sh\necho \"$@\" >> \"$0.args\"\necho 'mux says hi  ' >&2\ncat <<'J'\n" +
                                          mux_json + "\nJ\nexit " + std::to_string(rc) + "\n");
    ::chmod((bin / "jiv").c_str(), 0755);
    ::setenv("JIV_BIN", (bin / "jiv").c_str(), 1);
  }
  ~Stage() {
    // Stopped politely, so nothing it started keeps its socket open for the next case.
    (void)client::stop_daemon(home());
    // Waits at most 400 times 25 ms, about 10 seconds, for the daemon lock to come free, then goes
    // on regardless. The environment variables are cleared only after this wait.
    for (int i = 0; i < 400 && !client::daemon_lock_is_free(home()); ++i) std::this_thread::sleep_for(25ms);
    ::unsetenv("JIV_AGENTS_DAEMON_BIN");
    ::unsetenv("JIV_BIN");
  }
  // The mux leg's calls, each on its line.
  std::string mux_args() const {
    // The file also holds calls that did not come from the mux leg, so only lines starting with
    // "mux " are kept. Comparing the result with a single line therefore also proves that the leg
    // ran exactly once.
    std::istringstream in(testing::read_file(testing::tree() / "bin/jiv.args"));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("mux ")) out += line + "\n";
    return out;
  }
};

// Each leg captures its value by copy and returns the same answer however often it is called. With
// no arguments the keeper cycle is empty and the Codex outcome is the default one, which renders
// as "no codex CLI" and does not count as a failure.
Legs quiet_legs(components::KeeperCycle cycle = {}, UpgradeOutcome up = {}) {
  return {[cycle] { return cycle; }, [up] { return up; }};
}

struct Run {
  int code;
  std::string out, err;
};

// Runs the full restart with both streams captured. Both captures have to be fetched again, since
// gtest allows only one active capture per stream and the next run would abort.
Run run(const cli_args::RestartArgs& args, const Legs& legs) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_restart(args, legs);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Splits at newlines without adding an empty last entry: "a\nb\n" gives a and b, and "a\nb" gives
// the same. Blank lines in the middle are kept.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // When no newline is left, nl is npos and the count is far too large; substr cuts it at the
    // end of the string, so the unfinished last line is still returned.
    out.push_back(s.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Finds the first receipt line and parses what follows the prefix. A missing line and unreadable
// JSON both give a JSON null, which is why callers assert is_object() before they look inside.
Json receipt_of(const std::string& out) {
  const std::string prefix = "jiv agents restart: keepers ";
  for (const auto& l : lines(out))
    if (l.rfind(prefix, 0) == 0) return json_text::parse(l.substr(prefix.size())).value_or(Json(nullptr));
  return nullptr;
}

// Goes through the real argument parser. A parse failure is recorded by the EXPECT, and the test
// then continues with default arguments instead of reading an empty result.
cli_args::RestartArgs flags(std::vector<std::string> words) {
  auto a = cli_args::RestartArgs::try_parse_from(words);
  EXPECT_TRUE(a);
  return a ? *a : cli_args::RestartArgs{};
}

// The outcome values are old pid, new pid, the kill flag and a note. With the flag set, the note
// decides the wording: present gives "restarted (escalated)", absent gives "forced: killed". With
// the flag clear, a note is passed on and leaves the progress line unchanged.
TEST(RestartVerb, TheDaemonLegRendersEachPath) {
  using client::RestartOutcome;
  struct Case {
    Result<RestartOutcome, client::RestartError> r;
    std::optional<std::string> progress, note;
    int failure;
  } cases[] = {
      {RestartOutcome{std::nullopt, 7, false, std::nullopt}, "daemon was not running; started fresh (pid 7)",
       std::nullopt, 0},
      {RestartOutcome{3, 7, false, std::nullopt}, "restarted: pid 3 -> 7", std::nullopt, 0},
      {RestartOutcome{3, 7, true, "n"}, "restarted (escalated): pid 3 -> 7", "n", 0},
      {RestartOutcome{3, 7, true, std::nullopt}, "forced: killed pid 3 -> 7", std::nullopt, 0},
      {RestartOutcome{3, 7, false, "why"}, "restarted: pid 3 -> 7", "why", 0},
      {Err(client::RestartError{client::RestartError::Kind::survived_kill, 3}), std::nullopt,
       "jiv-agents: daemon pid 3 survived SIGKILL; it is still running - check it manually", 1},
  };
  for (const auto& c : cases) {
    auto r = render_restart(c.r);
    EXPECT_EQ(r.progress, c.progress);
    EXPECT_EQ(r.note, c.note);
    EXPECT_EQ(r.failure, c.failure);
  }
}

TEST(RestartVerb, TheCodexLegRendersEachOutcome) {
  using A = UpgradeOutcome::Action;
  // No before or after JSON is set here, so the live version is expected to read "unreadable".
  UpgradeOutcome reused;
  reused.action = A::ReusedCurrent;
  reused.installed = "1.2";
  UpgradeOutcome up;
  up.action = A::Upgraded;
  // The "1 -> 2" in the expected line comes from the live versions before and after; the installed
  // version is 2 in both.
  up.before_json = R"({"installed":"2","live":"1","verdict":"stale"})";
  up.after_json = R"({"installed":"2","live":"2","verdict":"current"})";
  up.threads = {{"t1", "/w", "idle", std::nullopt}, {"t2", "/w", "idle", "w2"}};
  up.config_unchanged = true;
  // Only the window before is set, so the line shows Some("200000") -> None even though the config
  // is reported unchanged.
  up.window_before = "200000";
  UpgradeOutcome refused;
  refused.action = A::Refused;
  refused.reason = "thread t1 has an active turn; refusing before mutation";
  refused.threads = {{"t1", "/w", "active", std::nullopt}};
  UpgradeOutcome failed;
  failed.action = A::Failed;
  failed.reason = "threads missing after the restart";
  failed.threads = up.threads;
  failed.missing_ids = {"t1", "t2"};
  UpgradeOutcome held;
  held.action = A::Held;
  held.reason = "provider-daemon lock busy; another caller is mid-transaction";
  struct Case {
    UpgradeOutcome o;
    std::vector<std::string> out, err;
    bool failed;
  } cases[] = {
      {reused, {"jiv agents restart: codex app-server reused (installed 1.2, live unreadable)."}, {}, false},
      {up,
       {"jiv agents restart: codex app-server upgraded (1 -> 2, 2 thread(s) re-read; config unchanged; "
        "model_context_window Some(\"200000\") -> None)."},
       {},
       false},
      {refused,
       {},
       {"jiv agents restart: codex upgrade refused before mutation (thread t1 has an active turn; refusing before "
        "mutation); 1 thread(s) hold the daemon as-is."},
       false},
      {failed,
       {},
       {"jiv agents restart: codex upgrade FAILED (threads missing after the restart); snapshot 2 thread(s), missing "
        "after restart: [t1, t2]. NO success is claimed."},
       true},
      {held,
       {},
       {"jiv agents restart: codex app-server held (provider-daemon lock busy; another caller is mid-transaction; "
        "installed unreadable, live unreadable, pid ?)."},
       false},
      {UpgradeOutcome{},
       {},
       {"jiv agents restart: no codex CLI on this machine; the shared-daemon upgrade leg is skipped."},
       false},
  };
  // Refused, held and the default outcome all write to stderr yet leave failed false; only the
  // Failed action sets it.
  for (const auto& c : cases) {
    auto r = render_upgrade(c.o);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.failed, c.failed);
  }
}

TEST(RestartVerb, WithNoDaemonItStartsOneAndJsonKeepsStdoutToTheReceipt) {
  Stage stage;
  auto r = run(flags({"--json"}), quiet_legs());
  EXPECT_EQ(r.code, 0) << r.err;
  auto out = lines(r.out);
  // With --json, stdout must carry the receipt line alone so that a program can read it; progress
  // and the final line are looked for on stderr.
  ASSERT_EQ(out.size(), 1u) << r.out;
  Json receipt = receipt_of(r.out);
  ASSERT_TRUE(receipt.is_object()) << r.out;
  EXPECT_EQ(receipt["daemon"], "restarted");
  EXPECT_EQ(receipt["components"][0]["kind"], "daemon");
  // No daemon ran before, so there is no old pid to report.
  EXPECT_TRUE(receipt["components"][0]["old_pid"].is_null());
  EXPECT_EQ(receipt["components"][1]["outcome"]["action"], "absent");
  EXPECT_EQ(receipt["ok"], true);
  EXPECT_EQ(receipt["verdict"], "ok");
  EXPECT_EQ(receipt["post_mux_keeper_refresh"], "skipped");
  auto pid = client::read_daemon_pid(home());
  ASSERT_TRUE(pid);
  auto err = lines(r.err);
  ASSERT_FALSE(err.empty());
  // The lazy start announces itself before the first line of the verb.
  EXPECT_NE(r.err.find("daemon was not running; started fresh (pid " + std::to_string(*pid) + ")\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("\nmux says hi\n"), std::string::npos);
  EXPECT_EQ(err.back(), "jiv agents restart: done; daemon pid " + std::to_string(*pid) + " runs the new build " +
                            build_rev() + ".");
  // Without --mux the leg asks for --stale-idle; with the flag, a later test expects --all.
  EXPECT_EQ(stage.mux_args(), "mux kill-server --stale-idle --json\n");
  // The PR watcher is not enabled: its refresh says so.
  EXPECT_NE(r.err.find("\njiv agents restart: pr-watch: disabled; nothing to refresh.\n"), std::string::npos) << r.err;
}

// An enabled watcher is refreshed; launchd cannot register it on this machine,
// which the restart reports without failing.
TEST(RestartVerb, AFailedWatcherRefreshIsReportedAndNotCounted) {
  Stage stage;
  testing::write_file(testing::tree() / "home/.jiv/config.toml", "[pr_watch]\nenabled = true\n");
  testing::EnvScope env({{"JIV_TEST_PR_WATCH_LAUNCH_AGENTS_DIR", (testing::tree() / "LaunchAgents").string()},
                {"JIV_TEST_PR_WATCH_LAUNCHCTL", "[[0,false],[5,false],[5,false],[5,false],[5,false]]"},
                {"JIV_TEST_PR_WATCH_TICK_PID", "0"}});
  auto r = run(flags({"--json"}), quiet_legs());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("jiv agents restart: pr-watch refresh failed (rc=1); run `jiv do pr watch refresh` by hand.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(receipt_of(r.out)["ok"], true);
  // The plist is written even though registration fails, which shows that the refresh was really
  // attempted.
  EXPECT_TRUE(fs::exists(testing::tree() / "LaunchAgents/local.jiv.pr-watcher.plist"));
}

TEST(RestartVerb, IfDriftedDoesNothingUnlessTheDaemonDrifted) {
  Stage stage;
  auto r = run(flags({"--if-drifted"}), quiet_legs());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // With no daemon running, --if-drifted must not start one.
  EXPECT_FALSE(client::read_daemon_pid(home()));
  // A fresh daemon is left alone too.
  auto started = client::start_fresh(home(), client::resolve_daemon_bin());
  ASSERT_TRUE(started);
  r = run(flags({"--if-drifted"}), quiet_legs());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  auto now = client::read_daemon_pid(home());
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, *started);
  // A drifted one is swapped.
  struct stat st {};
  ASSERT_EQ(::stat(client::resolve_daemon_bin().c_str(), &st), 0);
  // Moving the binary's modification time 60 seconds on makes the file on disk differ from the one
  // the running daemon was started from, without changing its contents.
  fs::last_write_time(client::resolve_daemon_bin(), fs::last_write_time(client::resolve_daemon_bin()) + 60s);
  r = run(flags({"--if-drifted"}), quiet_legs());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("restarted: pid " + std::to_string(*started) + " -> "), std::string::npos) << r.out;
}

// Covers both halves of the thread report: which registry rows count, and how the rows before and
// after a restart are compared.
TEST(RestartVerb, ThreadsAreReportedPreservedOrLost) {
  auto seeded = state::update_registry_void(home().registry_json(), [&](state::Registry& reg) {
    auto add = [&](std::string name, std::optional<std::string> sid, std::optional<uint32_t> keeper,
                   state::AgentStatus status) {
      state::RegistryEntry e = state::RegistryEntry::make(sid, state::Lineage::unproven("test"));
      e.name = name;
      e.cwd = testing::tree().string();
      e.harness = "codex";
      e.created_at = "2026-01-01T00:00:00Z";
      e.log_path = (testing::tree() / (name + ".log")).string();
      e.status = status;
      e.keeper_child_pid = keeper;
      reg.agents.push_back(e);
    };
    add("kept", "sess-1", std::nullopt, state::AgentStatus::Idle);
    add("keeper-only", std::nullopt, 4242, state::AgentStatus::Live);
    // Has a session but is left out of the rows, because Busy is not among the accepted statuses.
    // The row above it has no session and is accepted for its keeper child.
    add("busy", "sess-2", std::nullopt, state::AgentStatus::Busy);
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
  auto rows = read_thread_rows(home());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "kept");
  EXPECT_EQ(rows[1].name, "keeper-only");
  EXPECT_TRUE(rows[1].keeper_backed);

  // Across the restart: one session kept, one replaced, one keeper-backed row.
  std::vector<ThreadRow> before = {{"kept", "codex", "sess-1", false},
                                   {"renewed", std::nullopt, "sess-2", false},
                                   {"keeper-only", "codex", std::nullopt, true}};
  std::vector<ThreadRow> after = {{"kept", "codex", "sess-1", false}, {"renewed", std::nullopt, "sess-9", false}};
  std::vector<std::string> said;
  // A thread is preserved only if its session id is unchanged. "renewed" exists on both sides, but
  // sess-2 became sess-9, so it is called LOST, while the receipt still lists it with sess-9
  // because it is built from the rows after the restart.
  Json preserved = report_threads(before, after, [&](const std::string& s) { said.push_back(s); });
  EXPECT_EQ(said, (std::vector<std::string>{
                      "jiv agents restart: thread kept (codex) preserved with session sess-1.",
                      "jiv agents restart: thread renewed (unknown) LOST across the restart (session Some(\"sess-2\")).",
                      "jiv agents restart: thread keeper-only (codex) LOST across the restart (session None).",
                  }));
  EXPECT_EQ(preserved, Json::parse(R"([{"kind":"thread","name":"kept","session_id":"sess-1"},)"
                                   R"({"kind":"thread","name":"renewed","session_id":"sess-9"}])"));
}

TEST(RestartVerb, AFailedLegFailsTheVerdictButLaterLegsStillRun) {
  UpgradeOutcome failed;
  failed.action = UpgradeOutcome::Action::Failed;
  failed.reason = "threads missing after the restart";
  components::KeeperCycle spared;
  // Any result that starts with "spared" here stands for a keeper that was not cycled, which is
  // enough to fail the verdict.
  spared.cycled = {{"/g/graph.db", 99, "spared: mutation in flight"}};
  struct Case {
    const char* what;
    std::string mux_json;
    int mux_rc;
    Legs legs;
    std::string refresh;
  } cases[] = {
      {"mux exits non-zero", R"({"sessions":[]})", 3, quiet_legs(), "skipped"},
      {"codex leg failed", R"({"sessions":[]})", 0, quiet_legs({}, failed), "skipped"},
      {"a keeper was spared", R"({"sessions":[]})", 0, quiet_legs(spared), "skipped"},
      {"post-mux keeper unproven", R"({"sessions":[{"session":"s1","killed":true,"preserved":[{"kind":"pane"}]}]})",
       0, quiet_legs(spared), "unproven"},
  };
  // Each case breaks the run in its own way, and the mux call is expected in all of them,
  // including those where the Codex or keeper leg failed. The last case also reports a killed
  // session, which turns the post-mux refresh from "skipped" to "unproven".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage(c.mux_json, c.mux_rc);
    auto r = run(flags({"--mux"}), c.legs);
    EXPECT_EQ(r.code, 1);
    Json receipt = receipt_of(r.out);
    ASSERT_TRUE(receipt.is_object()) << r.out << r.err;
    EXPECT_EQ(receipt["ok"], false);
    EXPECT_EQ(receipt["verdict"], "FAILED");
    EXPECT_EQ(receipt["post_mux_keeper_refresh"], c.refresh);
    EXPECT_EQ(stage.mux_args(), "mux kill-server --all --json\n");
    EXPECT_NE(r.err.find("jiv agents restart: FAILED: a fleet leg did not heal (see above); daemon pid "),
              std::string::npos)
        << r.err;
  }
}

TEST(RestartVerb, KeepersOnlyTouchesNoDaemon) {
  struct Case {
    components::KeeperCycle cycle;
    int code;
    std::string summary;
  } cases[] = {
      {{}, 0, R"({"store_keepers":[],"pane_keepers_stale":0,"ok":true,"verdict":"ok"})"},
      {{{{std::nullopt, std::nullopt, "spared: x"}}, 2}, 1,
       R"({"store_keepers":[{"graph":null,"old_pid":null,"result":"spared: x"}],"pane_keepers_stale":2,"ok":false,"verdict":"FAILED"})"},
  };
  for (const auto& c : cases) {
    // No Stage is built, as this pass needs neither a daemon nor the `jiv` script.
    auto r = run(flags({"--keepers-only", "--force"}), quiet_legs(c.cycle));
    EXPECT_EQ(r.code, c.code);
    // Only the last line is compared, since keeper lines may come before the summary. Missing
    // graph and pid values appear as JSON null.
    EXPECT_EQ(lines(r.out).back(), "jiv agents restart: keepers " + c.summary);
    EXPECT_FALSE(client::read_daemon_pid(home()));
  }
}

// Enters through run_restart_verb, which does its own parsing, so the exact message and the exit
// code are both checked. The missing pid shows that the refusal comes before any daemon is
// started.
TEST(RestartVerb, UnknownFlagsAreRefusedWithExitTwo) {
  ::testing::internal::CaptureStderr();
  std::vector<std::string> words = {"--bogus"};
  int code = run_restart_verb(words);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "jiv-agents restart: unexpected argument '--bogus' found\n");
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(client::read_daemon_pid(home()));
}

}  // namespace
}  // namespace jiv::restart_run
