// Reports from inside agent sessions reaching their registry rows through a
// real daemon: a background Claude agent started through the claude stand-in
// reports its inside leg with `jiv-agents report`, its session hook's report
// binds the transcript, and a Codex row finds its session through its rollout
// file. The daemon is started by the test and killed when it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claude_supervisor.h"
#include "cli/entry/session_report_verb.h"
#include "client/rpc/client.h"
#include "daemon_support.h"
#include "registry/identity/session_origin.h"
#include "registry/self/origin_here.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using claude_support::daemon_dir;
using claude_support::fixture_claude;
using claude_support::Supervisor;
using daemon_support::agents_home;
using daemon_support::events_of;
using json_text::Json;

RunOptions spawn_opts() {
  RunOptions o = daemon_support::daemon_env();
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "CLAUDE_SESSION_ID", "CLAUDECODE", "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF",
                        "CLAUDE_CONFIG_DIR", "ANTHROPIC_MODEL", "JIV_NODE"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.env["JIV_CLAUDE_BIN"] = fixture_claude().string();
  o.env["JIV_CLAUDE_DAEMON_DIR"] = daemon_dir().string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = tree();
  return o;
}

// The daemons these tests start skip the start-up reconcile: the rows they seed
// have no processes, and the pass would retire them before the reports arrive.
struct QuietStart {
  EnvScope env{"JIV_AGENTS_NO_STARTUP_RECONCILE", "1"};
};

ProcResult agents(std::vector<std::string> args, const RunOptions& o) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

state::RegistryEntry row_named(const std::string& name) {
  auto reg = state::load_registry(agents_home() / "registry.json");
  EXPECT_TRUE(reg);
  if (reg)
    if (const auto* r = reg->find(name)) return *r;
  ADD_FAILURE() << "no row " << name;
  return {};
}

Json session_report(const Json& params) {
  protocol::Request req;
  req.id = 1;
  req.method = "agent.session_report";
  req.params = params;
  auto r = client::call_if_running(paths::AgentsHome::from_env(), req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !r->result) return Json(nullptr);
  return *r->result;
}

TEST(AgentReports, AStandInSessionsReportsReachItsRow) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  Supervisor sup;
  auto spawned = agents({"spawn", "w", "-H", "claude", "--substrate", "thread", "--here", "fix", "it"}, spawn_opts());
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  const std::string session = row_named("w").harness_session_id.value_or("");
  ASSERT_FALSE(session.empty());
  daemon_support::start_daemon();

  auto r = agents({"report", "--session-id", session, "--seq=1", "--state", "blocked", "--reason", "needs review",
                   "--ttl-ms", "90000", "--posture", "workspace-write:on-request", "--model", "opus-4"},
                  spawn_opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto row = row_named("w");
  ASSERT_TRUE(row.inside_leg);
  EXPECT_EQ(row.inside_leg->state, state::InsideLegState::Blocked);
  EXPECT_EQ(row.inside_leg->seq, 1u);
  EXPECT_EQ(row.inside_leg->reason, std::optional<std::string>("needs review"));
  EXPECT_EQ(row.inside_leg->ttl_ms, std::optional<uint64_t>(90000));
  EXPECT_EQ(row.inside_leg->posture, (state::ObservedPosture{"observed", "workspace-write", "on-request"}));
  EXPECT_EQ(row.model, std::optional<std::string>("opus-4"));
  EXPECT_EQ(row.model_basis, std::optional<std::string>("verified"));
  auto reports = events_of("inside_leg_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json_text::compact_dumps(reports[0]["data"]),
            R"({"session_id":")" + session + R"(","seq":1,"state":"blocked"})");
  EXPECT_EQ(reports[0]["source"], "daemon");
  auto posture = events_of("agent_posture_changed");
  ASSERT_EQ(posture.size(), 1u);
  EXPECT_EQ(posture[0]["data"]["to"], "workspace-write:on-request");
  ASSERT_EQ(events_of("agent_model_changed").size(), 1u);

  // The same seq again is answered stale; the verb still exits 0 and prints nothing.
  r = agents({"report", "--session-id", session, "--seq", "1", "--state", "done"}, spawn_opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(row_named("w").inside_leg->state, state::InsideLegState::Blocked);
  ASSERT_EQ(events_of("inside_leg_report_dropped").size(), 1u);

  // A session no row holds yet is parked by the daemon.
  r = agents({"report", "--session-id", "not-yet", "--seq", "4", "--state", "working"}, spawn_opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto parked = events_of("inside_leg_report_buffered");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0]["data"]["session_id"], "not-yet");

  // The session hook's report binds the transcript and start source to the row.
  Json answer = session_report(
      Json{{"harness", "claude"},
           {"payload",
            {{"session_id", session}, {"transcript_path", (tree() / "t.jsonl").string()}, {"source", "startup"}}}});
  EXPECT_EQ(json_text::compact_dumps(answer), R"({"stored":true,"related_filled":false})");
  row = row_named("w");
  EXPECT_EQ(row.transcript_path, std::optional<std::string>((tree() / "t.jsonl").string()));
  EXPECT_EQ(row.start_source, std::optional<std::string>("startup"));
  ASSERT_EQ(events_of("session_report_stored").size(), 1u);
}

TEST(AgentReports, ACodexRowFindsItsSessionThroughItsRolloutFile) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  const std::string uuid = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";
  ASSERT_OK(state::update_registry_void(agents_home() / "registry.json", [&](state::Registry& reg) {
    state::RegistryEntry e;
    e.name = "cx";
    e.harness = "codex";
    e.cwd = tree().string();
    e.log_path = (tree() / ("rollout-2026-03-01T10-00-00-" + uuid + ".jsonl")).string();
    e.status = state::AgentStatus::Spawning;
    reg.agents.push_back(e);
  }));
  daemon_support::start_daemon();
  Json answer = session_report(Json{{"harness", "codex"}, {"session_id", uuid}});
  EXPECT_EQ(json_text::compact_dumps(answer), R"({"stored":true,"related_filled":false})");
  auto row = row_named("cx");
  EXPECT_EQ(row.harness_session_id, std::optional<std::string>(uuid));
  EXPECT_EQ(row.status, state::AgentStatus::Live);
  auto r = agents({"report", "--session-id", uuid, "--seq", "2", "--state", "done"}, daemon_support::daemon_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(row_named("cx").inside_leg->state, state::InsideLegState::Done);
}

// A Codex thread agent of the Codex stand-in: its thread's own turn reports come
// first, then the agent's report through the verb lands on the same row.
TEST(AgentReports, ACodexThreadAgentsReportLandsOnItsRow) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  fs::path work = tree() / "work", fake = tree() / "fake-codex";
  fs::create_directories(work);
  fs::create_directories(fake);
  RunOptions o = daemon_support::daemon_env();
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CODEX_SESSION_ID", "CLAUDECODE", "JIV_AGENT_SELF", "CODEX_HOME", "JIV_BIN"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = fake_bin("codex").parent_path().string() + ":/usr/bin:/bin";
  o.env["JIV_CODEX_BIN"] = fake_bin("codex").string();
  o.env["JIV_FAKE_DIR"] = fake.string();
  o.env["JIV_SPAWN_GATE"] = "0";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.env["FAKE_CODEX_REPLY"] = "ready";
  o.cwd = work;
  struct StopAppServer {
    RunOptions o;
    ~StopAppServer() { run({fake_bin("codex").string(), "app-server", "daemon", "stop"}, o); }
  } stop{o};
  auto spawned = agents({"spawn", "cx", "-H", "codex", "--substrate", "thread", "--here", "hello"}, o);
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  const std::string thread = row_named("cx").harness_session_id.value_or("");
  ASSERT_FALSE(thread.empty());
  // The thread's first turn ends with its own done report (seq 2); its working
  // report may land before or after it.
  ASSERT_TRUE(daemon_support::wait_for(
      [] {
        auto reg = state::load_registry(agents_home() / "registry.json");
        const auto* row = reg ? reg->find("cx") : nullptr;
        return row && row->inside_leg && row->inside_leg->state == state::InsideLegState::Done;
      },
      std::chrono::seconds(20)));

  auto r = agents({"report", "--session-id", thread, "--seq", "3", "--state", "blocked", "--reason", "waiting on CI",
                   "--effort", "high"},
                  o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto row = row_named("cx");
  ASSERT_TRUE(row.inside_leg);
  EXPECT_EQ(row.inside_leg->state, state::InsideLegState::Blocked);
  EXPECT_EQ(row.inside_leg->seq, 3u);
  EXPECT_EQ(row.inside_leg->reason, std::optional<std::string>("waiting on CI"));
  EXPECT_EQ(row.effort, std::optional<std::string>("high"));
  auto reports = events_of("inside_leg_report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json_text::compact_dumps(reports[0]["data"]),
            R"({"session_id":")" + thread + R"(","seq":3,"state":"blocked"})");
  ASSERT_EQ(events_of("agent_effort_changed").size(), 1u);
}

// A session hook's report waits in the spool while no daemon runs, and the
// next report replays it first.
TEST(SessionReportVerb, SpooledWithoutADaemonAndReplayedFirst) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  ASSERT_OK(state::update_registry_void(agents_home() / "registry.json", [&](state::Registry& reg) {
    for (const char* name : {"first", "second"}) {
      state::RegistryEntry e;
      e.name = name;
      e.harness = "gemini";
      e.cwd = tree().string();
      e.log_path = (tree() / name).string();
      e.status = state::AgentStatus::Spawning;
      reg.agents.push_back(e);
    }
  }));
  RunOptions o = daemon_support::daemon_env();
  o.input = R"({"session_id":"g-1","transcript_path":"/t/g-1.json","source":"startup"})";
  const int64_t before = time_text::now_unix_ms() / 1000;
  auto r = agents({"report", "--kind", "session", "--harness", "gemini", "--agent-self", "first"}, o);
  const int64_t after = time_text::now_unix_ms() / 1000;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(daemon_support::lock_pid());  // the hook never starts the daemon
  auto spooled = read_file(agents_home() / "agent-hooks/spool.jsonl");
  const std::string head =
      R"({"method":"agent.session_report","params":{"harness":"gemini","agent_self":"first","payload":{"session_id":"g-1","transcript_path":"/t/g-1.json","source":"startup"}},"spooled_at":)";
  ASSERT_EQ(spooled.rfind(head, 0), 0u) << spooled;
  ASSERT_EQ(spooled.substr(spooled.size() - 2), "}\n") << spooled;
  const auto stamp = text::parse_decimal<int64_t>(spooled.substr(head.size(), spooled.size() - head.size() - 2));
  ASSERT_TRUE(stamp) << spooled;
  EXPECT_GE(*stamp, before);
  EXPECT_LE(*stamp, after);

  daemon_support::start_daemon();
  o.input = R"({"session_id":"g-2"})";
  r = agents({"report", "--agent-self=second", "--kind", "session", "--harness", "gemini"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(read_file(agents_home() / "agent-hooks/spool.jsonl"), "");
  auto stored = events_of("session_report_stored");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["data"]["name"], "first");
  EXPECT_EQ(stored[1]["data"]["name"], "second");
  auto first = row_named("first");
  EXPECT_EQ(first.harness_session_id, std::optional<std::string>("g-1"));
  EXPECT_EQ(first.transcript_path, std::optional<std::string>("/t/g-1.json"));
  EXPECT_EQ(first.status, state::AgentStatus::Live);
  EXPECT_EQ(row_named("second").harness_session_id, std::optional<std::string>("g-2"));
}

// Stdin of this process read as /dev/null for one scope: the verb reads its
// payload from it, and the test runner's may be a pipe that never ends.
struct NullStdin {
  int saved = ::dup(STDIN_FILENO);
  NullStdin() {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  ~NullStdin() {
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
  }
};

// Whoever can write the spool chooses its lines: only session reports are
// replayed, and anything else is dropped unsent. A report waits an hour at most
// (an older one could bind a name another session has taken since), and one
// with no stamp has no age to trust.
TEST(SessionReportVerb, SpooledLinesOtherThanSessionReportsAreDroppedUnsent) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  ASSERT_OK(state::update_registry_void(agents_home() / "registry.json", [&](state::Registry& reg) {
    for (const char* name : {"victim", "first", "stale", "unstamped"}) {
      state::RegistryEntry e;
      e.name = name;
      e.harness = "gemini";
      e.cwd = tree().string();
      e.log_path = (tree() / name).string();
      e.status = state::AgentStatus::Spawning;
      reg.agents.push_back(e);
    }
  }));
  const int64_t now = time_text::now_unix_ms() / 1000;
  auto report_of = [](const std::string& name, const std::string& sid) {
    return R"({"method":"agent.session_report","params":{"harness":"gemini","agent_self":")" + name +
           R"(","payload":{"session_id":")" + sid + R"("}})";
  };
  write_file(agents_home() / "agent-hooks/spool.jsonl",
             "not json\n"
             R"({"method":"agent.rm","params":{"name":"victim","force":true},"spooled_at":)" + std::to_string(now) +
                 "}\n" + report_of("stale", "g-old") + R"(,"spooled_at":)" + std::to_string(now - 3601) + "}\n" +
                 report_of("unstamped", "g-none") + "}\n" + report_of("first", "g-1") + R"(,"spooled_at":)" +
                 std::to_string(now - 3000) + "}\n");
  daemon_support::start_daemon();
  RunOptions o = daemon_support::daemon_env();
  o.input = R"({"session_id":"g-2"})";
  auto r = agents({"report", "--kind", "session", "--harness", "gemini"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(agents_home() / "agent-hooks/spool.jsonl"), "");
  EXPECT_EQ(row_named("victim").name, "victim");
  EXPECT_EQ(row_named("first").harness_session_id, std::optional<std::string>("g-1"));
  EXPECT_EQ(row_named("stale").harness_session_id, std::nullopt);
  EXPECT_EQ(row_named("unstamped").harness_session_id, std::nullopt);
}

// Reports pile up far past the spool's cap while no daemon runs: the spool keeps
// the newest it may hold and journals the count of those it let go, and the first
// report that finds the daemon replays every kept one, oldest first, then its own.
TEST(SessionReportVerb, ReportsPastTheSpoolsCapKeepTheNewestAndAllOfThemReachTheDaemonInOrder) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  constexpr int kReports = 1200;
  constexpr int kKept = 128;
  auto words = [](int i) {
    return std::vector<std::string>{"--harness", "gemini", "--session-id", "s-" + std::to_string(i)};
  };
  RunOptions o = daemon_support::daemon_env();
  auto through_program = [&](int i) {
    std::vector<std::string> argv = {"report", "--kind", "session"};
    auto w = words(i);
    argv.insert(argv.end(), w.begin(), w.end());
    auto r = agents(argv, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
  };
  // The real program at both ends, the verb's own entry in between.
  through_program(0);
  {
    NullStdin quiet_stdin;
    const auto home = paths::AgentsHome::at(agents_home());
    for (int i = 1; i + 1 < kReports; ++i) ASSERT_EQ(report_verb::run_session_report(words(i), home), 0);
  }
  through_program(kReports - 1);
  EXPECT_FALSE(daemon_support::lock_pid());  // no report starts the daemon
  long let_go = 0;
  for (const auto& e : events_of("session_report_dropped"))
    if (e["data"]["reason"] == "spool_full") let_go += e["data"]["count"].get<long>();
  EXPECT_EQ(let_go, kReports - kKept);

  daemon_support::start_daemon();
  // Each report drains the spool within its own budget and leaves the rest to
  // the next one, which may then overtake what is left.
  int last = kReports;
  through_program(last);
  while (last < kReports + kKept && !read_file(agents_home() / "agent-hooks/spool.jsonl").empty())
    through_program(++last);
  EXPECT_EQ(read_file(agents_home() / "agent-hooks/spool.jsonl"), "");
  std::vector<std::string> spooled, new_ones, want_spooled, want_new;
  for (const auto& e : events_of("session_report_dropped")) {
    if (e["data"]["reason"] != "unknown_session") continue;
    const std::string id = e["data"]["session_id"];
    (std::stoi(id.substr(2)) < kReports ? spooled : new_ones).push_back(id);
  }
  for (int i = kReports - kKept; i < kReports; ++i) want_spooled.push_back("s-" + std::to_string(i));
  for (int i = kReports; i <= last; ++i) want_new.push_back("s-" + std::to_string(i));
  EXPECT_EQ(spooled, want_spooled);
  EXPECT_EQ(new_ones, want_new);
}

// The origin record is written beside the transcript before the daemon is
// asked; --origin-only stops there, and a resumed session records nothing.
TEST(SessionReportVerb, OriginRecordsBesideTheTranscript) {
  fs::create_directories(tree() / "t");
  RunOptions o = daemon_support::daemon_env();
  struct Case {
    const char* sid;
    const char* source;
    bool written;
  } cases[] = {{"0199aaaa-0000-4000-8000-000000000001", "startup", true},
               {"0199aaaa-0000-4000-8000-000000000002", "resume", false}};
  for (const auto& c : cases) {
    o.input = Json{{"session_id", c.sid},
                   {"transcript_path", (tree() / "t" / (std::string(c.sid) + ".jsonl")).string()},
                   {"source", c.source}}
                  .dump();
    auto r = agents({"report", "--kind", "session", "--harness", "claude", "--origin-only"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto record = tree() / "t" / (std::string(c.sid) + ".jiv.json");
    EXPECT_EQ(fs::exists(record), c.written) << c.sid;
    if (c.written) {
      auto doc = json_text::parse(read_file(record));
      ASSERT_TRUE(doc);
      EXPECT_EQ((*doc)["session_id"], c.sid);
      EXPECT_EQ((*doc)["harness"], "claude");
    }
  }
  EXPECT_FALSE(fs::exists(agents_home() / "agent-hooks/spool.jsonl"));  // --origin-only sends nothing
}

// A Codex hook names only its session: the record lands beside the rollout found
// for it, and the folder the search read is swept of this machine's stale records
// that have no transcript left, while one whose rollout is still there stays.
TEST(SessionReportVerb, ACodexRecordLandsBesideItsRolloutAndItsFolderIsSwept) {
  RunOptions o = daemon_support::daemon_env();
  const fs::path codex = tree() / "codex";
  const fs::path day = codex / "sessions/2026/01/01";
  const std::string sid = "0199bbbb-0000-4000-8000-000000000001";
  const std::string kept = "0199bbbb-0000-4000-8000-000000000002";
  const std::string orphan = "0199bbbb-0000-4000-8000-000000000003";
  write_file(day / ("rollout-2026-01-01T00-00-00-" + sid + ".jsonl"), "{}\n");
  write_file(day / ("rollout-2026-01-01T00-00-00-" + kept + ".jsonl"), "{}\n");
  const auto old = time_text::now() - std::chrono::hours(48);
  for (const auto& id : {kept, orphan}) {
    const fs::path rec = day / (id + ".jiv.json");
    write_file(rec, session_origin::record_text(session_origin::SessionOrigin::build(
                        session_origin::this_machine(), "h", "codex", id, day / "x.jsonl", old)));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(old.time_since_epoch()).count();
    struct timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, rec.c_str(), ts, 0), 0);
  }
  o.env["CODEX_HOME"] = codex.string();
  auto r = agents({"report", "--kind", "session", "--harness", "codex", "--session-id", sid, "--origin-only"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto doc = json_text::parse(read_file(day / (sid + ".jiv.json")));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["harness"], "codex");
  EXPECT_EQ((*doc)["transcript_path"], (day / ("rollout-2026-01-01T00-00-00-" + sid + ".jsonl")).string());
  EXPECT_TRUE(fs::exists(day / (kept + ".jiv.json")));
  EXPECT_FALSE(fs::exists(day / (orphan + ".jiv.json")));
}

TEST(SessionReportVerb, FlagRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--kind", "session"}, "jiv-agents: session-report needs --harness\n"},
      {{"--kind", "session", "--harness"}, "jiv-agents: --harness needs a value\n"},
      {{"--harness", "claude", "--agent-self", "--kind", "session"}, "jiv-agents: --agent-self needs a value\n"},
      {{"--kind", "session", "--harness", "claude", "--seq", "1"}, "jiv-agents: unknown flag: --seq\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"report"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = agents(argv, daemon_support::daemon_env());
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

// The reconcile pass folds the mux's session names and the default aliases into the rows.
TEST(AgentReports, TheReconcilePassFoldsSessionNamesIntoAliases) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  ASSERT_OK(state::update_registry_void(agents_home() / "registry.json", [&](state::Registry& reg) {
    state::RegistryEntry e;
    e.name = "w";
    e.harness = "codex";
    e.short_id = "ab12cd34";
    e.harness_session_id = "0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b";
    e.cwd = (tree() / "billing").string();
    e.log_path = (tree() / "w.log").string();
    reg.agents.push_back(e);
  }));
  write_file(tree() / "home/.jiv/mux/session-names.json", R"({"0199a1b2-c3d4-4e5f-8a9b-0c1d2e3f4a5b":" Payments "})");
  daemon_support::start_daemon();
  auto r = agents({"reconcile"}, daemon_support::daemon_env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(row_named("w").aliases, (std::vector<std::string>{"Payments", "billing-ab12cd34"}));
  auto merged = events_of("session_aliases_merged");
  ASSERT_GE(merged.size(), 1u);
  EXPECT_EQ(merged[0]["data"]["count"], 2);
}

TEST(ReportVerb, ArgumentsAndAnAbsentDaemon) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, "jiv-agents: report needs --session-id\n"},
      {{"--session-id", "s", "--seq", "-1", "--state", "done"}, 2, "jiv-agents: --seq needs a non-negative integer\n"},
      {{"--session-id", "s", "--seq", "+", "--state", "done"}, 2, "jiv-agents: --seq needs a non-negative integer\n"},
      {{"--session-id", "s", "--seq", "1", "--state", "idle"},
       2,
       "jiv-agents: report needs --state working|blocked|done|model\n"},
      {{"--session-id", "s", "--seq", "1", "--state", "done", "--posture", ":x"},
       2,
       "jiv-agents: --posture needs <sandbox>:<approval>\n"},
      {{"--session-id", "s", "--seq", "1", "--kind", "agent", "--state", "done"},
       2,
       "jiv-agents: unknown flag: --kind\n"},
      // No daemon runs: the report is lost quietly and never starts one.
      {{"--session-id", "s", "--seq", "1", "--state", "done", "--posture", "a:b:c"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"report"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = agents(argv, daemon_support::daemon_env());
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(daemon_support::lock_pid());
}

}  // namespace
}  // namespace jiv::testing
