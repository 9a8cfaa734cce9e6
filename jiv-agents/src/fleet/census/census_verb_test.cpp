#include "fleet/census/census_verb.h"

#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "client/rpc/daemon_restart.h"
#include "mux/cli/testing/cli_run.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

namespace jiv::census::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json_text::Json;

struct Run {
  int code;
  std::string out, err;
};

// Runs the verb inside the test process, so a held clock and environment variables set by the test
// reach it. Both streams are captured, since a refused flag is told on stderr.
Run census(std::vector<std::string> words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = run_census(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

TEST(CensusVerb, WithNoDaemonTheDaemonRowIsCurrent) {
  // PATH is put back before the first check, so a failing ASSERT cannot leave the later tests
  // without their programs.
  const std::string path = env::var("PATH").value_or("");
  ::setenv("PATH", "/nonexistent", 1);  // no codex, no jiv: only the daemon and keeper rows
  // The verb has no special case for --json; the word falls through to the full list of rows.
  auto r = census({"--json"});
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(r.code, 0);
  auto rows = json_text::parse(r.out);
  ASSERT_TRUE(rows && rows->is_array() && !rows->empty()) << r.out;
  // The daemon's row is pushed before the others, so it is element 0 whatever else runs on the
  // machine.
  const Json& d = (*rows)[0];
  EXPECT_EQ(d["component"], "daemon");
  EXPECT_EQ(d["verdict"], "current");
  EXPECT_EQ(d["evidence"], "no daemon running");
  EXPECT_TRUE(d["pid"].is_null());
  EXPECT_EQ(d["name"], "agents home");
}

TEST(CensusVerb, TheDaemonRowFollowsTheStatusOutcome) {
  using R = Result<protocol::Response, client::ClientError>;
  // Wraps a result as a successful reply, so the cases differ only in what the daemon would have
  // said.
  auto answer = [](Json result) { return R(protocol::Response::ok(1, std::move(result))); };
  struct Case {
    R status;
    Json pid;
    std::string verdict, evidence;
  } cases[] = {
      {answer(Json{{"daemon", {{"pid", 41}}}}), 41, "unknown", "status reply carries no drift verdict"},
      {R(protocol::Response::err(1, protocol::ErrorCode::internal, "x")), nullptr, "unknown",
       "status reply unparseable"},
      {R(Err(client::ClientError{client::ClientError::Kind::io, "Permission denied"})), nullptr, "unknown",
       "status call failed: io: Permission denied"},
      {R(Err(client::ClientError{client::ClientError::Kind::not_running})), nullptr, "current", "no daemon running"},
  };
  for (const auto& c : cases) {
    // In the first case pid 41 is kept though the verdict is "unknown": the two are read from the
    // reply separately. The error reply arrived but carries no result, which makes it
    // "unparseable", not a failed call.
    auto row = daemon_row(c.status);
    EXPECT_EQ(row["pid"], c.pid);
    EXPECT_EQ(row["verdict"], c.verdict);
    EXPECT_EQ(row["evidence"], c.evidence);
  }
}

TEST(CensusVerb, ADriftedDaemonIsStaleByItsOwnReport) {
  fs::path bin = testing::tree() / "bin/jiv-agents-daemon";
  fs::create_directories(bin.parent_path());
  // A copy, so that its write time can be changed below without touching the built program.
  fs::copy_file(testing::bin("jiv-agents-daemon"), bin);
  ::setenv("JIV_AGENTS_DAEMON_BIN", bin.c_str(), 1);
  auto home = paths::AgentsHome::from_env();
  auto pid = client::start_fresh(home, bin);
  ASSERT_TRUE(pid) << pid.error().message();
  auto row = daemon_row(client::call_if_running(home, client::status_request()));
  EXPECT_EQ(row["verdict"], "current");
  EXPECT_EQ(row["evidence"], "build self-report");
  // The daemon keeps running while its program file appears written 60 s later, which is all it
  // takes for its own report to turn from fresh to drifted.
  fs::last_write_time(bin, fs::last_write_time(bin) + 60s);
  row = daemon_row(client::call_if_running(home, client::status_request()));
  EXPECT_EQ(row["verdict"], "stale");
  EXPECT_EQ(row["evidence"], "build self-report");
  EXPECT_EQ(row["pid"], *pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // Waits up to 10 s for the killed daemon to go, so that it does not run on into the next test.
  process_proof::pid_gone_within(*pid, std::nullopt, 10s);
  ::unsetenv("JIV_AGENTS_DAEMON_BIN");
}

TEST(CensusVerb, TheProcessTableIsOneLinePerProcess) {
  ProcessTable t;
  // The first row has an age under a minute, the second one of 262,861 s, which is 3 days, 1 hour,
  // 1 minute and 1 second. 0.25 prints as 0.2: it is an exact tie in binary and rounds to the even
  // digit.
  t.rows = {{1, 0, 'S', 59, 0.25, 1024, "init"},
            {42, 1, 'R', 3 * 86400 + 3661, 12.5, 8, "sh -c 'a\nb\rc'"}};
  EXPECT_EQ(ps_text(t), "PID PPID STAT ELAPSED %CPU RSS COMMAND\n"
                        "1 0 S 00:59 0.2 1024 init\n42 1 R 03-01:01:01 12.5 8 sh -c 'a\\012b\\015c'\n");
  EXPECT_EQ(std::string("PID PPID STAT ELAPSED %CPU RSS COMMAND\n").size(), 39u) << "the header with its line feed";
  // One age for each form: 86,400 + 3,600 + 60 + 1 shows days, 3,725 shows hours and 65 shows only
  // minutes and seconds.
  const std::pair<uint64_t, const char*> ages[] = {{90'061, "01-01:01:01"}, {3'725, "01:02:05"}, {65, "01:05"}};
  for (auto [secs, text] : ages) {
    ProcessTable one;
    one.rows = {{7, 1, 'S', secs, 0, 0, "a\nb"}};
    EXPECT_EQ(ps_text(one), std::string("PID PPID STAT ELAPSED %CPU RSS COMMAND\n7 1 S ") + text + " 0.0 0 a\\012b\n");
  }

  auto live = process_table();
  const auto me = static_cast<uint32_t>(::getpid());
  // This process is certain to be running, and its pid and parent are known from other calls, so
  // its row checks the kernel reading without fixed data.
  auto it = std::find_if(live.rows.begin(), live.rows.end(), [&](const ProcRow& r) { return r.pid == me; });
  ASSERT_NE(it, live.rows.end());
  EXPECT_EQ(it->ppid, static_cast<uint32_t>(::getppid()));
  EXPECT_GT(it->rss_kib, 0u);
}

TEST(CensusVerb, APsListingGivesOneRowPerWholeLine) {
  // The line of pid 43 has five fields and "xyz" is no pid, so both are dropped. The line of pid
  // 44 has exactly six fields and stays, though its parent, age and CPU share cannot be read.
  ProcessTable t = parse_ps_table(
      "  PID  PPID STAT     ELAPSED  %CPU   RSS COMMAND\n"
      "    1     0 Ss    2-03:04:05   0.0  9000 /sbin/init   splash\n"
      "   42     1 R+        01:05  12.5   abc sh  -c   'a  b'\n"
      "   43     1 S         01:05   1.0\n"
      "  xyz     1 S         01:05   1.0    10 bad pid\n"
      "   44   zz I          junk  nan%    10\n");
  ASSERT_EQ(t.rows.size(), 3u) << "a five-field line and an unreadable pid give no row";
  // The parser never counts unreadable pids; only the kernel reading fills that number.
  EXPECT_EQ(t.unreadable, 0u);
  EXPECT_EQ(t.rows[0].state, 'S');
  // 2-03:04:05 is 172,800 + 10,800 + 240 + 5 = 183,845 s.
  EXPECT_EQ(t.rows[0].elapsed_secs, 2u * 86400 + 3 * 3600 + 4 * 60 + 5);
  EXPECT_EQ(t.rows[0].rss_kib, 9000u);
  EXPECT_EQ(t.rows[0].command, "/sbin/init splash");
  EXPECT_EQ(t.rows[1].rss_kib, 0u) << "an rss of abc is 0";
  // The same line has the bad rss, so one unreadable field does not spoil its neighbours.
  EXPECT_EQ(t.rows[1].cpu_percent, 12.5);
  EXPECT_EQ(t.rows[1].command, "sh -c 'a b'") << "runs of blanks collapse";
  EXPECT_EQ(t.rows[2].pid, 44u);
  EXPECT_EQ(t.rows[2].ppid, 0u);
  EXPECT_EQ(t.rows[2].state, 'I');
  EXPECT_EQ(t.rows[2].elapsed_secs, 0u);
  EXPECT_EQ(t.rows[2].cpu_percent, 0.0);
  EXPECT_EQ(t.rows[2].command, "");

  // The fixed text above could differ from what the installed ps prints; this reads a real listing
  // through the same parser.
  auto live = process_table_ps();
  const auto me = static_cast<uint32_t>(::getpid());
  EXPECT_TRUE(std::any_of(live.rows.begin(), live.rows.end(), [&](const ProcRow& r) { return r.pid == me; }))
      << "the real ps lists this process";
}

TEST(CensusVerb, AZombieKeepsItsNameButNoLoad) {
  pid_t child = ::fork();
  // _exit skips the exit handlers and the flushing of buffers copied from the parent, which would
  // otherwise run a second time in the child.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child exits unreaped; its row stays until it is waited for.
  for (int i = 0; i < 2000 && !census::pid_is_zombie(child); ++i) ::usleep(1000);
  // The table must be read before the waitpid below, because waiting for the child removes its
  // row.
  auto t = process_table();
  auto it = std::find_if(t.rows.begin(), t.rows.end(), [&](const ProcRow& r) { return r.pid == static_cast<uint32_t>(child); });
  ASSERT_NE(it, t.rows.end());
  EXPECT_EQ(it->state, 'Z');
  // The child did use some CPU time before it ended; process_table leaves the load fields at 0 for
  // state Z.
  EXPECT_EQ(it->cpu_percent, 0.0);
  EXPECT_EQ(it->rss_kib, 0u);
  EXPECT_FALSE(it->command.empty()) << "its short name stands for the arguments it no longer has";
  // The name stands bare, without the square brackets ps puts around a name it shows in place of
  // arguments.
  EXPECT_NE(it->command.front(), '[');
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(CensusVerb, TheCodexAppServerHasItsRowEvenWithoutCodex) {
  // An empty PATH directory and no JIV_CODEX_BIN leave no codex to be found, whatever the machine
  // has installed.
  jiv::testing::EnvScope no_codex({{"PATH", (jiv::testing::tree() / "empty-bin").string()}, {"JIV_CODEX_BIN", std::nullopt}});
  auto rows = codex_app_server_rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& r = rows[0];
  EXPECT_EQ(r["component"], "codex-app-server");
  EXPECT_EQ(r["name"], "codex-app-server");
  EXPECT_TRUE(r["exe"].is_null());
  EXPECT_TRUE(r["pid"].is_null()) << "no daemon state records a pid";
  EXPECT_TRUE(r["started_at"].is_null());
  EXPECT_TRUE(r["installed_version"].is_null());
  EXPECT_EQ(r["evidence"], "installed unreadable, live unreadable, down, home " + r["codex_home"].get<std::string>());
  EXPECT_FALSE(r.contains("health")) << "the health is told in the evidence";
  std::vector<std::string> keys;
  // Json keeps its keys in the order they were added, so the iteration shows that the three Codex
  // fields come last.
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"installed_version", "live_version", "codex_home"}));
}

TEST(CensusVerb, ThePsReportNamesARunningCompilerCacheServer) {
  // A process whose only word is "sccache": the server as the cache's own rule finds it.
  int in[2];
  // The pipe keeps the child alive: cat waits on the read end until the parent closes the write
  // end, then sees the end of input and exits.
  ASSERT_EQ(::pipe(in), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child closes its own copy of the write end; with that still open, cat would never see the
  // end of input. It then runs cat under the name "sccache".
  if (child == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execl("/bin/cat", "sccache", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  json_text::Json report;
  // Until exec has happened the child still shows the test's own arguments, so the report is asked
  // again, up to 200 times with 10 ms between.
  for (int i = 0; i < 200; ++i) {
    report = *json_text::parse(ps_report());
    if (!report["sccache_server_pid"].is_null()) break;
    ::usleep(10'000);
  }
  ::close(in[1]);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(report["sccache_server_pid"].is_number_unsigned()) << report.dump();
}

TEST(CensusVerb, PsAndWorkersAreDecidedByOrder) {
  struct Case {
    std::vector<std::string> words;
    int code;
    // Whether the words lead to the process-table report; when false, the top view answers and its
    // text is checked instead.
    bool ps_report;
  } cases[] = {
      {{"--ps"}, 0, true},
      {{"--ps", "--workers"}, 0, true},
      {{"x", "--ps"}, 0, true},
      {{"--workers", "--ps"}, 2, false},
      {{"--workers", "--json", "-h"}, 0, false},
  };
  // Restarts 10 s and 3,600 s ago fall in the hour; 3,601 s ago and a text do not.
  const fs::path watch = jiv::testing::tree() / "sccache-watch.json";
  // The hour is counted from the verb's own clock read, so it is held at the
  // instant the restarts are written against: a second passing between the two
  // reads would push the 3,600 s restart out of the hour.
  const auto now = static_cast<long long>(time_text::now_epoch_secs());
  // Stays in scope for the whole loop below, so each of the cases counts from the same instant.
  time_text::testing::FixedClock held{time_text::Clock::time_point(std::chrono::seconds(now))};
  jiv::testing::write_file(watch, "{\"last_pid\":7,\"restarts\":[" + std::to_string(now - 10) + "," +
                                      std::to_string(now - 3600) + "," + std::to_string(now - 3601) + ",\"x\"]}");
  jiv::testing::EnvScope watched("JIV_SCCACHE_WATCH", watch.string());
  for (const auto& c : cases) {
    auto r = census(c.words);
    EXPECT_EQ(r.code, c.code) << c.words[0];
    if (!c.ps_report) {
      // The words after --workers are the top view's own: it refuses --ps and
      // answers -h with its usage, building nothing.
      if (c.code == 2) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "jiv agents top: unknown flag --ps\n");
      } else {
        EXPECT_TRUE(r.out.starts_with("jiv agents top [--json] [--subagents] [--pane-stats]\n\n")) << r.out;
        EXPECT_EQ(r.err, "");
      }
      continue;
    }
    auto o = json_text::parse(r.out);
    ASSERT_TRUE(o && o->is_object()) << r.out;
    std::vector<std::string> keys;
    for (auto it = o->begin(); it != o->end(); ++it) keys.push_back(it.key());
    // The order of the keys is checked as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"ps", "unreadable", "sccache_server_pid", "sccache_restarts_1h"}));
    // The line feed before and the space after pin the whole pid field: 12 would otherwise also be
    // found in 512 or 123.
    EXPECT_NE((*o)["ps"].get<std::string>().find("\n" + std::to_string(::getpid()) + " "), std::string::npos);
    EXPECT_EQ((*o)["sccache_restarts_1h"], 2);
  }
}

// The stand-in `jiv` installed where Cargo puts programs, answering from the
// fixtures of its directory.
struct MuxStage {
  fs::path fake = jiv::testing::tree() / "fake-jiv";
  fs::path cargo = jiv::testing::tree() / "cargo";
  // Lives as long as the stage, so a test that sets further variables does so in a scope of its
  // own on top of this one.
  jiv::testing::EnvScope env;
  MuxStage()
      : env({{"CARGO_HOME", (jiv::testing::tree() / "cargo").string()},
             {"JIV_FAKE_DIR", (jiv::testing::tree() / "fake-jiv").string()},
             {"PATH", (jiv::testing::tree() / "empty-bin").string()}}) {
    fs::create_directories(fake / "answers");
    fs::create_directories(cargo / "bin");
    // A link is enough, because the search for jiv asks for a regular file and that check follows
    // links.
    fs::create_symlink(jiv::testing::fake_bin("jiv"), cargo / "bin" / "jiv");
  }
  // The name stands for the command being answered, such as "mux-ls", with the session at the end
  // for a pane listing: "mux-pane-ls-a".
  void answer(const std::string& name, const std::string& text) const {
    jiv::testing::write_file(fake / "answers" / name, text);
  }
  // The path of the link, not of its target: a mux row reports the program as the search found it.
  std::string exe() const { return (cargo / "bin" / "jiv").string(); }
};

// mux_rows reads only the pid and the age of a table row, so the other fields keep their defaults.
ProcRow proc(uint32_t pid, uint64_t elapsed) {
  ProcRow r;
  r.pid = pid;
  r.elapsed_secs = elapsed;
  return r;
}

TEST(MuxRows, EachLiveSessionCountsItsKeptAndUnkeptPanes) {
  MuxStage stage;
  const uint32_t me = static_cast<uint32_t>(::getpid());
  // Five sessions for four rows: "a" has this process's pid, "b" a pid that fits 32 bits but is
  // not in the table, the third neither name nor pid, "d" is dead and left out, and "e" has a
  // negative pid, which counts as none.
  stage.answer("mux-ls", R"([{"session":"a","state":"live","pid":)" + std::to_string(me) +
                             R"(},{"session":"b","state":"live","pid":4000000000},{"state":"live"},)"
                             R"({"session":"d","state":"dead","pid":1},{"session":"e","state":"live","pid":-3}])");
  stage.answer("mux-pane-ls-a", R"([{"child_pid":10},{"child_pid":11},{"child_pid":12},{"index":3}])");
  // Of the four keepers only the first holds a shell of "a": the second is stale, the third
  // belongs to another session and the fourth gives its pid as text. That leaves pane 10 kept and
  // the other three unkept.
  stage.answer("mux-keeper-list", R"([{"session":"a","child_pid":10},{"session":"a","child_pid":11,"stale":true},)"
                                  R"({"session":"other","child_pid":12},{"session":"a","child_pid":"12"}])");
  // An age of 0 puts the start of "a" at the present moment, after its program was written, hence
  // "current".
  auto rows = mux_rows({proc(me, 0), proc(1, 5)});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "a");
  EXPECT_EQ(rows[0]["exe"], stage.exe());
  EXPECT_EQ(rows[0]["pid"], me);
  EXPECT_EQ(rows[0]["verdict"], "current");
  EXPECT_EQ(rows[0]["evidence"], "started at-or-after the binary was written");
  EXPECT_TRUE(rows[0]["started_at"].is_number_float());
  EXPECT_EQ(rows[0]["on_restart"], "ending 3 unkept shell(s); keeps 1 kept pane(s)");
  EXPECT_EQ(rows[0]["survives"], "1 kept pane(s); 3 unkept");
  // A pid the table does not hold has no start.
  EXPECT_EQ(rows[1]["verdict"], "unknown");
  EXPECT_EQ(rows[1]["evidence"], "no readable start time");
  EXPECT_EQ(rows[1]["started_at"], nullptr);
  EXPECT_EQ(rows[1]["on_restart"], "ending 0 unkept shell(s); keeps 0 kept pane(s)");
  EXPECT_EQ(rows[1]["survives"], "0 kept pane(s) (no panes); 0 unkept");
  for (int i : {2, 3}) {
    EXPECT_EQ(rows[i]["evidence"], "no pid sidecar") << i;
    EXPECT_EQ(rows[i]["pid"], nullptr) << i;
  }
  EXPECT_EQ(rows[2]["name"], "unnamed");
  auto calls = jiv::testing::read_file(stage.fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["mux","pane","ls","--session","a","--json"])"), std::string::npos) << calls;
}

TEST(MuxRows, AFailedOrShapelessListingGivesNoRows) {
  const std::string listing = R"([{"session":"a","state":"live","pid":1}])";
  // A good listing with a failing exit, valid JSON that is no array, and text that is no JSON:
  // each stops mux_rows at a different check.
  const std::map<std::string, std::optional<std::string>> cases[] = {
      {{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDOUT", listing}},
      {{"FAKE_JIV_GARBAGE", R"({"sessions":[]})"}},
      {{"FAKE_JIV_GARBAGE", "not json"}},
  };
  for (const auto& knobs : cases) {
    MuxStage stage;
    stage.answer("mux-ls", listing);
    // Shows first that the stage gives a row, so the empty result below can only come from the
    // knobs.
    ASSERT_EQ(mux_rows({}).size(), 1u);
    jiv::testing::EnvScope scoped(knobs);
    EXPECT_TRUE(mux_rows({}).empty()) << knobs.begin()->first;
    // The next pass builds its stage at the same paths, and creating a link that already exists
    // would throw.
    fs::remove_all(stage.cargo);
    fs::remove_all(stage.fake);
  }
}

TEST(MuxRows, TheCargoInstallIsPreferredToPath) {
  MuxStage stage;
  stage.answer("mux-ls", R"([{"session":"a","state":"live"}])");
  const fs::path on_path = jiv::testing::tree() / "on-path";
  fs::create_directories(on_path);
  fs::create_symlink(jiv::testing::fake_bin("jiv"), on_path / "jiv");
  // The cases without CARGO_HOME count on HOME being this "home" directory of the test's tree.
  const fs::path home_cargo = jiv::testing::tree() / "home" / ".cargo" / "bin";
  struct Case {
    const char* what;
    std::optional<std::string> cargo_home;
    bool home_install;
    // The path the row must report, which tells which of the possible installs was chosen.
    std::optional<std::string> exe;
  } cases[] = {
      {"CARGO_HOME", stage.cargo.string(), true, stage.exe()},
      {"HOME/.cargo", std::nullopt, true, (home_cargo / "jiv").string()},
      {"PATH", (jiv::testing::tree() / "no-cargo").string(), true, (on_path / "jiv").string()},
      {"PATH without HOME/.cargo", std::nullopt, false, (on_path / "jiv").string()},
  };
  // In the third case CARGO_HOME names a directory without jiv while ~/.cargo has one, and PATH
  // still wins: once CARGO_HOME is set, the home install is not looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared on each pass, so that the link can be made anew and the last case really has no home
    // install.
    fs::remove_all(home_cargo);
    if (c.home_install) {
      fs::create_directories(home_cargo);
      fs::create_symlink(jiv::testing::fake_bin("jiv"), home_cargo / "jiv");
    }
    jiv::testing::EnvScope scoped({{"CARGO_HOME", c.cargo_home}, {"PATH", on_path.string()}});
    auto rows = mux_rows({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["exe"], *c.exe);
  }
  // With no install and nothing on PATH there is no program to ask, and mux_rows returns before
  // running anything.
  jiv::testing::EnvScope nowhere({{"CARGO_HOME", (jiv::testing::tree() / "no-cargo").string()},
                                  {"PATH", (jiv::testing::tree() / "empty-bin").string()}});
  EXPECT_TRUE(mux_rows({}).empty());
}

TEST(MuxRows, AHungListingIsCutAtItsBound) {
  MuxStage stage;
  stage.answer("mux-ls", R"([{"session":"a","state":"live"}])");
  jiv::testing::EnvScope hung("FAKE_JIV_DELAY_MS", "600000");
  EXPECT_TRUE(mux_rows({}).empty());
}

TEST(MuxRows, ARealServerAndItsPaneKeeperAreListedThenTheServerIsStaleOnceItsProgramIsRewritten) {
  namespace mt = mux_cli::testing;
  mt::StartedServer cleanup;
  auto run = mt::jiv_run({"mux", "pane", "run", "--", "sleep", "120"}, mt::server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // atoi gives 0 for text that is no number, which the check on the next line catches.
  const int server_pid = std::atoi(jiv::testing::read_file(mt::mux_dir() / "main.pid").c_str());
  ASSERT_GT(server_pid, 0);
  auto keepers = mt::jiv_run({"mux", "pane", "keeper", "list", "--json"});
  ASSERT_EQ(keepers.exit_code, 0) << keepers.err;
  const auto keeper_rows = json_text::parse(keepers.out);
  ASSERT_TRUE(keeper_rows && keeper_rows->is_array()) << keepers.out;
  std::size_t kept = 0;
  // The same rule mux_rows uses for a keeper that counts: the right session and no "stale" key.
  for (const auto& k : *keeper_rows) kept += k["session"] == "main" && !k.contains("stale") ? 1 : 0;
  ASSERT_EQ(kept, 1u) << "the server runs its pane under a keeper: " << keepers.out;

  // The census finds the real `jiv` where Cargo installs it: a launcher of its
  // own, so its write time is the test's to set without touching the build.
  const fs::path cargo = jiv::testing::tree() / "cargo";
  const fs::path exe = cargo / "bin" / "jiv";
  jiv::testing::write_file(exe, "#!/bin/sh\nexec '" + jiv::testing::bin("jiv").string() + "' \"$@\"\n");
  fs::permissions(exe, fs::perms::owner_all);
  // Set an hour back, so the server started a moment ago is clearly younger than its program and
  // the first census must find it current.
  fs::last_write_time(exe, fs::file_time_type::clock::now() - 1h);
  jiv::testing::RunOptions o;
  o.env = {{"CARGO_HOME", cargo.string()},
           {"PATH", "/usr/bin:/bin"},
           {"JIV_MUX_DIR", mt::mux_dir().string()},
           {"JIV_AGENTS_HOME", mt::agents_home().string()}};
  for (const char* v : {"JIV_SERVER", "JIV_SESSION", "JIV_PANE", "JIV_BIN"}) o.env[v] = std::nullopt;
  std::optional<Json> keeper;
  // Runs the whole census as a separate program and returns its mux row, noting the keeper's row
  // in `keeper` on the way. An ASSERT cannot be used in a lambda that returns a value, so a
  // failure comes back as a null Json, which the callers check for.
  auto mux_row = [&]() -> Json {
    auto r = jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "census", "--json"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto rows = json_text::parse(r.out);
    if (!rows || !rows->is_array()) return Json();
    Json found;
    for (const auto& row : *rows) {
      if (row["component"] == "mux-server") found = row;
      // Matched by the keeper's pid, so keepers of other sessions on the machine are passed over.
      if (row["component"] == "pane-keeper" && row["pid"] == (*keeper_rows)[0]["keeper_pid"]) keeper = row;
    }
    return found;
  };

  const Json live = mux_row();
  ASSERT_TRUE(live.is_object()) << "no mux-server row";
  // The pane's keeper is a worker of this build, and says so when asked.
  ASSERT_TRUE(keeper) << "no row of the pane's keeper";
  EXPECT_EQ((*keeper)["name"], "main");
  EXPECT_EQ((*keeper)["sock"], (*keeper_rows)[0]["socket"]);
  EXPECT_EQ((*keeper)["verdict"], "current");
  EXPECT_EQ((*keeper)["evidence"], "build self-report");
  EXPECT_EQ(live["name"], "main");
  EXPECT_EQ(live["pid"], server_pid);
  EXPECT_EQ(live["exe"], exe.string());
  EXPECT_EQ(live["verdict"], "current");
  EXPECT_TRUE(live["started_at"].is_number_float()) << live.dump();
  // The one pane is held by its keeper, so a daemon swap ends no shell.
  EXPECT_EQ(live["on_restart"], "ending 0 unkept shell(s); keeps 1 kept pane(s)");
  EXPECT_EQ(live["survives"], "1 kept pane(s); 0 unkept");

  // A program written after the server started: the server runs an older build.
  fs::last_write_time(exe, fs::file_time_type::clock::now() + 1h);
  // The server was not restarted between the two runs; only the write time of its program moved
  // past its start, so the verdict change comes from that alone.
  const Json stale = mux_row();
  ASSERT_TRUE(stale.is_object());
  EXPECT_EQ(stale["verdict"], "stale");
  EXPECT_EQ(stale["evidence"], "predates build self-report");
}

}  // namespace
}  // namespace jiv::census::components
