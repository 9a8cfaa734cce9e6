/*
 * Drives the rows feed with every outside reach replaced by a fake that counts calls and returns
 * what the test sets. Most tests call `pass()` by hand on the test thread, so the order of reads,
 * printed lines and sent messages is exact; one test runs the real loop on a second thread and
 * steers it through a `ClientCount`. Time in the hand-driven tests is a plain variable that moves
 * only when the test assigns it. The remaining tests call the free functions directly: tail
 * targets, the daemon start and its program path, and the truth probe.
 */
#include "mux/server/rows_feed.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_server {
namespace rows_feed_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents_view::FileRead;
using agents_view::FileStamp;
using Clock = std::chrono::steady_clock;

// The wall clock stands still here; tests that need time to pass move `mono` instead.
constexpr uint64_t kNow = 1'767'225'600;

// Only the first stamp field varies in these tests, so two stamps differ exactly when their
// `stamp` arguments do.
FileRead doc(int64_t stamp, std::string bytes) { return FileRead{FileStamp{stamp, 0, 0}, std::move(bytes)}; }

// Sources that count every reach outside the feed and answer from the test.
struct Fake {
  // Guards `watch_since` and `catalog_refreshes`, which the test thread polls while `run` is on
  // another thread. The other counters take no lock.
  std::mutex mu;
  // By default the daemon answers but brings neither stamp nor bytes, so a test that sets nothing
  // sees no outage.
  std::function<Result<FileRead, std::string>(const std::optional<FileStamp>&)> watch_answer =
      [](const std::optional<FileStamp>&) -> Result<FileRead, std::string> { return FileRead{}; };
  std::function<FileRead(const std::optional<FileStamp>&)> fallback_answer = [](const std::optional<FileStamp>&) {
    return FileRead{};
  };
  TextMap tails;
  std::vector<std::optional<FileStamp>> watch_since;
  int fallback_reads = 0, scans = 0, daemon_starts = 0, catalog_refreshes = 0;
  std::vector<std::string> branch_dirs, lines;
  std::vector<uint64_t> probes;
  std::vector<FeedMsg> sent;
  bool core_gone = false;
  Clock::time_point mono = Clock::now();
  // Must stay declared after `mono`: members initialise in declaration order, and this copies its
  // value. Tests express times as offsets from it.
  Clock::time_point start = mono;

  int watches() {
    std::lock_guard lock(mu);
    return static_cast<int>(watch_since.size());
  }
  // The lambdas capture `this`, so the Fake must stay in place and outlive the feed built from it.
  // Answers and tails are looked up at call time, which lets a test change them between passes.
  FeedSources sources() {
    FeedSources s;
    s.sock = "/agents/supervisor.sock";
    s.roster = "/claude/roster.json";
    s.watch = [this](const std::optional<FileStamp>& since) {
      std::lock_guard lock(mu);
      watch_since.push_back(since);
      // Runs with `mu` held, so a `watch_answer` must not call `watches()` or lock `mu` itself:
      // the mutex is not recursive.
      return watch_answer(since);
    };
    s.registry_fallback = [this](const std::optional<FileStamp>& held) {
      ++fallback_reads;
      return fallback_answer(held);
    };
    s.scan = [this](const fs::path&, const std::optional<FileStamp>&) {
      ++scans;
      return FileRead{};
    };
    s.isolated_rosters = [] { return std::vector<agents_view::IsolatedAccount>{}; };
    s.tails = [this](const std::vector<TailTarget>&) { return std::pair<TextMap, TextMap>{tails, {}}; };
    s.branch = [this](const fs::path& d) -> std::optional<std::string> {
      branch_dirs.push_back(d.string());
      return "br-" + d.filename().string();
    };
    // Leaves the running mark alone, so a probe seems to run until the test clears the mark.
    s.start_probe = [this](uint64_t seq, std::shared_ptr<std::atomic<bool>>) { probes.push_back(seq); };
    s.start_daemon = [this] { ++daemon_starts; };
    s.refresh_catalog = [this] {
      std::lock_guard lock(mu);
      ++catalog_refreshes;
    };
    s.send = [this](FeedMsg m) {
      // The refusal comes only through `send`, so a pass with nothing to send would not notice it.
      if (core_gone) return false;
      sent.push_back(std::move(m));
      return true;
    };
    s.print = [this](const std::string& l) { lines.push_back(l); };
    s.now_secs = [] { return kNow; };
    s.monotonic = [this] { return mono; };
    return s;
  }
};

class RowsFeedTest : public ::testing::Test {
 protected:
  // A fixture member, so both variables point into the test tree before a test body builds its
  // feed.
  testing::EnvScope env{{{"JIV_AGENTS_HOME", (testing::tree() / "agents").string()},
                         {"JIV_CLAIMS_ROOT", (testing::tree() / "claims").string()}}};
};

// Gives an empty list for a message that is not `AgentRows`, so a wrong kind shows up as a failed
// comparison instead of an exception.
std::vector<std::string> names(const FeedMsg& m) {
  std::vector<std::string> out;
  if (const auto* r = std::get_if<msg::AgentRows>(&m))
    for (const auto& a : r->rows) out.push_back(a.name);
  return out;
}

// Holds the socket path set in `Fake::sources()` and the error text returned by the outage test's
// `watch_answer`; change either and this must follow.
const std::string kFallbackLine =
    "jiv mux: no agent daemon answering at /agents/supervisor.sock (agent.watch: round trip exceeded 2s); reading the "
    "registry file directly (degraded fallback, retried every tick)\n";
const std::string kRecoveryLine = "jiv mux: agent daemon answering again; rows are served\n";

TEST_F(RowsFeedTest, OutageFallsBackOnceFollowsTheRevisionAndRecoversOnce) {
  Fake f;
  bool down = true;
  f.watch_answer = [&](const std::optional<FileStamp>&) -> Result<FileRead, std::string> {
    if (down) return Err(std::string("agent.watch: round trip exceeded 2s"));
    return FileRead{FileStamp{9, 0, 0}, std::nullopt};  // "doc": null
  };
  // The store's revision is the fallback's version: a row written moves it.
  int64_t revision = 1;
  std::string registry = R"({"agents":[{"name":"a"}]})";
  f.fallback_answer = [&](const std::optional<FileStamp>& held) {
    FileRead r{FileStamp{revision, 0, 0}, std::nullopt};
    // Bytes come only when the stamp differs from the held one. Passes 2 and 3 hold revision 1 and
    // get none, so four fallback reads yield just two row messages.
    if (r.stamp != held) r.bytes = registry;
    return r;
  };
  RowsFeed feed(f.sources());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(feed.pass());
  revision = 2;
  registry = R"({"agents":[{"name":"a"},{"name":"b"}]})";
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(f.lines, (std::vector<std::string>{kFallbackLine}));
  EXPECT_EQ(f.daemon_starts, 1);
  EXPECT_EQ(f.fallback_reads, 4);
  EXPECT_EQ(f.scans, 4);  // the roster every pass
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(names(f.sent[0]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(f.sent[1]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(std::get<msg::AgentRows>(f.sent[1]).rows_complete);

  // The daemon now answers with stamp 9 but no document. The feed keeps the stamp of the rows it
  // holds, so the second pass still asks since 2, not 9.
  down = false;
  ASSERT_TRUE(feed.pass());
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(f.lines, (std::vector<std::string>{kFallbackLine, kRecoveryLine}));
  EXPECT_EQ(f.fallback_reads, 4);  // an answering daemon leaves the file alone
  // The watch asks since the held revision.
  EXPECT_EQ(f.watch_since.back(), (FileStamp{2, 0, 0}));
  // A second outage is a new one: its line and its start again.
  down = true;
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.daemon_starts, 2);
}

TEST_F(RowsFeedTest, ProbeGateWaitsAPeriodRunsOneAtATimeAndWarnsOnce) {
  Fake f;
  RowsFeed feed(f.sources());
  auto& running = *feed.probe_running();
  // The first period counts from the feed's construction, when `mono` equalled `start`: nothing at
  // 59s, the first probe at 60s.
  f.mono = f.start + 59s;
  feed.pass();
  EXPECT_TRUE(f.probes.empty());
  f.mono = f.start + 60s;
  feed.pass();
  EXPECT_EQ(f.probes, (std::vector<uint64_t>{1}));
  // The fake never sets this mark, so the feed must have set it itself when starting the probe.
  EXPECT_TRUE(running.load());
  // Probe 1 began at 60s, so it has now run 61s: a new one is due, but the mark holds it back and
  // the warning is printed. The pass at 200s is held back too, without a second warning.
  f.mono = f.start + 121s;
  feed.pass();
  f.mono = f.start + 200s;
  feed.pass();
  EXPECT_EQ(f.probes, (std::vector<uint64_t>{1}));
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{
                "jiv mux: a fleet truth probe has run over 60s; skipping probes until it exits\n"}));
  running.store(false);  // the probe ended
  // 141s after the last start, so probe 2 begins on the first pass that finds the mark cleared.
  f.mono = f.start + 201s;
  feed.pass();
  EXPECT_EQ(f.probes, (std::vector<uint64_t>{1, 2}));
  // The next one counts from that start, and a later overrun prints nothing.
  f.mono = f.start + 260s;
  feed.pass();
  // Exactly 60s after the start at 201s, so a probe is due again and only the mark, still set for
  // probe 2, stops a third.
  f.mono = f.start + 261s;
  feed.pass();
  EXPECT_EQ(f.probes, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(f.lines.size(), 1u);
}

TEST_F(RowsFeedTest, UnchangedRowsSendOnlyChangedMapsAndBranchesOncePerDirectory) {
  Fake f;
  f.watch_answer = [](const std::optional<FileStamp>& since) -> Result<FileRead, std::string> {
    // Echoes the held stamp without bytes, so only the first pass receives a document.
    if (since) return FileRead{since, std::nullopt};
    return doc(5, R"({"agents":[{"name":"a","cwd":"/w/x"},{"name":"b","cwd":"/w/x"},{"name":"c","cwd":""}]})");
  };
  RowsFeed feed(f.sources());
  ASSERT_TRUE(feed.pass());
  ASSERT_EQ(f.sent.size(), 1u);
  // Rows a and b share a directory and c has an empty one, so three rows cost one lookup.
  EXPECT_EQ(f.branch_dirs, (std::vector<std::string>{"/w/x"}));
  EXPECT_EQ(std::get<msg::AgentRows>(f.sent[0]).branches, (TextMap{{"/w/x", "br-x"}}));
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(f.sent.size(), 1u);  // nothing changed: nothing sent
  f.tails = {{"s1", "new line"}};
  ASSERT_TRUE(feed.pass());
  ASSERT_EQ(f.sent.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<msg::AgentMaps>(f.sent[1]));
  EXPECT_EQ(std::get<msg::AgentMaps>(f.sent[1]).tails, f.tails);
  ASSERT_TRUE(feed.pass());
  EXPECT_EQ(f.sent.size(), 2u);
  EXPECT_EQ(f.branch_dirs.size(), 1u);  // branches only with new rows
  f.core_gone = true;
  // New tails force a send, which is how this pass learns that the Core is gone.
  f.tails = {{"s1", "newer"}};
  EXPECT_FALSE(feed.pass());
}

TEST(RowsFeedTargets, KeyIsTheClaudeSessionElseTheHarnessSessionWithAJsonlPath) {
  using mux_agents::RegistryAgent;
  auto row = [](std::optional<std::string> harness, std::optional<std::string> hsid, std::optional<std::string> uuid,
                std::optional<std::string> log) {
    RegistryAgent a;
    a.harness = std::move(harness);
    a.harness_session_id = std::move(hsid);
    a.claude_session_uuid = std::move(uuid);
    a.log_path = std::move(log);
    return a;
  };
  std::vector<RegistryAgent> rows = {
      row("claude", "c1", "u1", "/t/c1.jsonl"),  // a Claude row's transcript is found by its id
      row("claude", std::nullopt, "u2", std::nullopt),
      row("codex", "x1", std::nullopt, "/t/x1.jsonl"),
      row("codex", "x2", std::nullopt, "rel/x2.jsonl"),
      row("codex", "x3", std::nullopt, "/t/x3.log"),
      row("pi", std::nullopt, "u4", "/t/p.jsonl"),
  };
  // Six rows give five targets. The first has both ids and goes by c1; a relative path or a name
  // not ending in .jsonl loses the path but keeps the key; the pi row has no harness session id,
  // and its u4 does not count as a key.
  EXPECT_EQ(tail_targets_of(rows), (std::vector<TailTarget>{{"c1", std::nullopt},
                                                            {"u2", std::nullopt},
                                                            {"x1", "/t/x1.jsonl"},
                                                            {"x2", std::nullopt},
                                                            {"x3", std::nullopt}}));
}

TEST_F(RowsFeedTest, NoClientNoPassAndACountChangePassesAtOnce) {
  Fake f;
  RowsFeed feed(f.sources());
  ClientCount count;
  // A period far longer than the test: every pass here comes from a count change.
  std::thread t([&] { feed.run(count, std::chrono::hours(1)); });
  auto wait_for = [](auto&& done) {
    // The deadline only bounds a failing run; `done` is evaluated once more at the end, so its
    // last state decides.
    const auto until = Clock::now() + 30s;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  };
  // The refresh happens with no client attached, and waiting for it proves the loop is running
  // before the checks that nothing was read. These are EXPECTs because an early return would
  // destroy a joinable thread and terminate the program.
  EXPECT_TRUE(wait_for([&] {
    std::lock_guard lock(f.mu);
    return f.catalog_refreshes == 1;
  }));
  count.publish(0);  // no change: nothing
  EXPECT_EQ(f.watches(), 0);
  EXPECT_EQ(f.fallback_reads + f.scans, 0);  // nor any file read
  count.publish(1);
  EXPECT_TRUE(wait_for([&] { return f.watches() == 1; }));
  // The loop may see these two changes as one or apart. With the earlier one that makes three
  // changes and at most one pass for each, hence the final bound of 3.
  count.publish(0);
  count.publish(2);
  EXPECT_TRUE(wait_for([&] { return f.watches() >= 2; }));
  // Must come before the join: `run` returns only on the close or when the Core goes, and the fake
  // Core stays.
  count.close();
  t.join();
  EXPECT_LE(f.watches(), 3);
}

TEST(RowsFeedTasks, DaemonStartSaysStartedOnlyOnceADaemonAnswers) {
  const fs::path home = testing::tree() / "agents-home";
  // A program that exits at once, serving nothing, has not started a daemon.
  const std::string quits = start_agent_daemon(home, "/bin/true");
  // Even exit status 0 counts as a failed start. `rfind` with position 0 is a prefix test, leaving
  // the rest of the line open.
  EXPECT_EQ(
      quits.rfind("jiv mux: agent daemon start failed: daemon exited during startup with status exit status: 0", 0), 0u)
      << quits;
  const std::string missing = start_agent_daemon(home, testing::tree() / "no-such-daemon");
  EXPECT_EQ(missing.rfind("jiv mux: agent daemon start failed: daemon binary not found: ", 0), 0u) << missing;
  EXPECT_EQ(missing.back(), '\n');
}

TEST(RowsFeedTasks, TheDaemonProgramIsTheOneTheAgentsProgramWouldStart) {
  const fs::path dir = testing::tree() / "pair";
  testing::write_file(dir / "jiv-agents", "");
  // The execute permission matters for the bare name below, which has to be found through PATH.
  fs::permissions(dir / "jiv-agents", fs::perms::owner_all);
  testing::EnvScope unset("JIV_AGENTS_DAEMON_BIN", std::nullopt);
  // No daemon file is created in `dir`, so the path is derived from the agents program's place and
  // not from finding the daemon there. `canonical` resolves symlinks in the test tree's own path.
  EXPECT_EQ(daemon_program_for((dir / "jiv-agents").string()), fs::canonical(dir) / "jiv-agents-daemon");
  {
    testing::EnvScope path("PATH", dir.string());
    EXPECT_EQ(daemon_program_for("jiv-agents"), fs::canonical(dir) / "jiv-agents-daemon");
  }
  // The variable wins even though the agents program has a directory of its own to derive from.
  testing::EnvScope told("JIV_AGENTS_DAEMON_BIN", "/opt/other/daemon");
  EXPECT_EQ(daemon_program_for((dir / "jiv-agents").string()), fs::path("/opt/other/daemon"));
}

TEST(RowsFeedTasks, ProbeWithoutADaemonHasNoReadings) {
  // A failed round trip is an absent result, distinct from an empty map of readings.
  EXPECT_EQ(truth_probe::probe_truth_map(testing::tree() / "absent.sock"), std::nullopt);
}

}  // namespace rows_feed_test
}  // namespace jiv::mux_server
