/*
 * Exercises the socket probe, the keeper and store sweeps and the start-up sequence. Some tests
 * use real Unix sockets, either bare listeners or a small serving thread that speaks the keeper
 * frames; others script the probe answers or the clock through seams. The start-up tests replace
 * the stages with recorders, so order and journaling can be checked without real sweeps.
 * Assertions draw on the returned reports, the registry loaded again afterwards, the files left on
 * disk and the journaled events.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/testkit/test_env.h"
#include "daemon/context/registry_access.h"
#include "daemon/reconcile/keeper_sweep.h"
#include "daemon/reconcile/socket_probe.h"
#include "daemon/reconcile/startup.h"
#include "daemon/reconcile/store_socket_sweep.h"
#include "daemon/reconcile/testing/reconcile_fixture.h"
#include "journal/event_store/query.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "registry/state/registry_read.h"

namespace jiv::reconcile {
namespace {

namespace fs = std::filesystem;
using state::AgentStatus;
using namespace jiv::reconcile::test;

// A listening Unix socket; with `fill`, its backlog is full so new connections
// fail with EAGAIN although the owner is alive.
struct Listener {
  int fd = -1;
  std::vector<int> clients;
  explicit Listener(const fs::path& path, bool fill = false) {
    fs::create_directories(path.parent_path());
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The backlog is the smallest one can ask for, so with `fill` a few unaccepted connections are
    // enough to exhaust it.
    EXPECT_EQ(::listen(fd, 0), 0);
    // The loop normally ends at the first refused connect; 64 is only an upper bound.
    for (int i = 0; fill && i < 64; ++i) {
      // The client must be non-blocking: a blocking connect to a full backlog would wait for room
      // instead of failing with EAGAIN.
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        ::close(c);
        break;
      }
      // Queued clients stay open as long as the Listener does and are closed by its destructor.
      clients.push_back(c);
    }
  }
  // Closes the descriptors but leaves the socket file in place. stale_socket depends on this: its
  // Listener dies at once, and the path stays behind with nobody listening.
  ~Listener() {
    for (int c : clients) ::close(c);
    if (fd >= 0) ::close(fd);
  }
};

// A socket file whose listener has gone.
void stale_socket(const fs::path& path) { Listener l(path); }

TEST(SocketProbe, OnlyRefusedOrMissingMeansNoListener) {
  auto dir = testing::tree() / "s";
  Listener live(dir / "live.sock");
  Listener full(dir / "full.sock", true);
  stale_socket(dir / "stale.sock");
  // Nothing accepts here. A Unix connect succeeds as soon as it is queued, so a listener that is
  // slow to accept still counts as Listening.
  EXPECT_EQ(connect_unix(dir / "live.sock", std::chrono::milliseconds(250)), Connect::Listening);
  // The connect fails at once with EAGAIN, not EINPROGRESS, so it goes directly to the errno
  // classification and does not use up the 250 ms.
  EXPECT_EQ(connect_unix(dir / "full.sock", std::chrono::milliseconds(250)), Connect::Unknown);
  // The two NoListener cases differ in errno: a file without a listener gives ECONNREFUSED, a
  // missing file gives ENOENT.
  EXPECT_EQ(connect_unix(dir / "stale.sock", std::chrono::milliseconds(250)), Connect::NoListener);
  EXPECT_EQ(connect_unix(dir / "missing.sock", std::chrono::milliseconds(250)), Connect::NoListener);
  for (int e : {EACCES, EAGAIN, ETIMEDOUT, EPERM, ENOTSOCK})
    EXPECT_EQ(classify_connect_errno(e), Connect::Unknown) << e;
}

// Puts one file for each decision branch into the two roots and sweeps them once, then checks the
// counts, the surviving files and the events against each other.
TEST(StoreSocketSweep, RemovesOnlyWhatNobodyOwns) {
  auto state_dir = testing::tree() / "state";
  auto store_dir = testing::tree() / "jiv-store-0";
  stale_socket(state_dir / "notes.store.sock");       // no database, nobody listens: removed
  stale_socket(state_dir / "graph.json.store.sock");  // the graph's database exists: left
  // The file is empty because the sweep asks only whether the database exists and does not open
  // it.
  testing::write_file(state_dir / "db" / "graph.db", "");
  stale_socket(state_dir / "supervisor.sock");            // not a store socket: ignored
  // It has no database, so the name check lets it through and only the Unknown verdict of the
  // probe keeps it.
  Listener busy(state_dir / "busy.store.sock", true);     // a live keeper with a full backlog: left
  Listener live(store_dir / "k1.sock");                   // listening: left
  stale_socket(store_dir / "k2.sock");                    // removed
  testing::write_file(store_dir / "k1.sock.lock", "");    // its socket exists: left
  testing::write_file(store_dir / "gone.sock.lock", "");  // abandoned: removed
  testing::write_file(store_dir / "held.sock.lock", "");  // held by another process: left
  // The pipe orders the two processes: the child writes its byte after flock returns, and the
  // parent's read blocks until then, so the lock is held before the sweep starts.
  int holder_ready[2];
  ASSERT_EQ(::pipe(holder_ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // The child opens the file itself, so the lock belongs to its own descriptor and lasts until
    // the process is killed.
    int fd = ::open((store_dir / "held.sock.lock").c_str(), O_WRONLY);
    ::flock(fd, LOCK_EX);
    (void)!::write(holder_ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  ASSERT_EQ(::read(holder_ready[0], &c, 1), 1);

  auto [sockets, locks] = store_socket_sweep_in(state_dir, store_dir, journal());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The two sockets are notes.store.sock and k2.sock; the one lock is gone.sock.lock.
  EXPECT_EQ(sockets, 2u);
  EXPECT_EQ(locks, 1u);
  EXPECT_FALSE(fs::exists(state_dir / "notes.store.sock"));
  EXPECT_FALSE(fs::exists(store_dir / "k2.sock"));
  EXPECT_FALSE(fs::exists(store_dir / "gone.sock.lock"));
  for (auto p : {state_dir / "graph.json.store.sock", state_dir / "supervisor.sock", state_dir / "busy.store.sock",
                 store_dir / "k1.sock", store_dir / "k1.sock.lock", store_dir / "held.sock.lock"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  // Events match the counts one to one, so a file that was left alone must not be journaled as
  // unlinked.
  EXPECT_EQ(test::events("store_socket_unlinked").size(), 2u);
  EXPECT_EQ(test::events("store_seat_lock_unlinked").size(), 1u);
}

// The keeper sockets live beside the agents home, under its parent directory, not inside it.
fs::path threads_dir() { return home().path().parent_path() / "mux" / "threads"; }

// Builds a row whose working directory and session id both derive from `name`: "own" gets "/w/own"
// and "own-0000-4000-8000-000000000000". Tests make a keeper match or differ by repeating or
// changing these strings.
state::RegistryEntry keeper_row(const std::string& name, const std::string& sock, AgentStatus status) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "claude";
  r.cwd = "/w/" + name;
  r.status = status;
  r.harness_session_id = name + "-0000-4000-8000-000000000000";
  r.messaging_socket_path = (threads_dir() / sock).string();
  return r;
}

// Runs seven sockets through one sweep: a to e have a row, f and g have none. No listener and a
// differing directory end the row, silence leaves it as it was, a matching answer makes it Live,
// and a row already Exited stays so even though its keeper answers. The two sockets without a row
// yield only events.
TEST(KeeperSweep, EachProbeOutcomeDoesWhatTheTableSays) {
  store_rows({keeper_row("dead", "a.sock", AgentStatus::Busy), keeper_row("wedged", "b.sock", AgentStatus::Busy),
              keeper_row("other", "c.sock", AgentStatus::Busy), keeper_row("home", "d.sock", AgentStatus::Idle),
              keeper_row("over", "e.sock", AgentStatus::Exited)});
  for (auto s : {"a.sock", "b.sock", "c.sock", "d.sock", "e.sock", "f.sock", "g.sock"})
    testing::write_file(threads_dir() / s, "");
  testing::write_file(threads_dir() / "notes.txt", "");
  // Builds the answer in the same session id form as keeper_row, so id("home", "") matches the row
  // named "home".
  auto id = [](std::string sid, std::string cwd) {
    return json_text::Json{{"session_id", sid + "-0000-4000-8000-000000000000"}, {"child_pid", 77}, {"cwd", cwd}};
  };
  std::map<std::string, KeeperAnswer> answers{
      {"a.sock", {KeeperAnswer::Kind::NoListener, {}}},
      {"b.sock", {KeeperAnswer::Kind::Silent, {}}},
      {"c.sock", {KeeperAnswer::Kind::Answered, id("other", "/elsewhere")}},
      {"d.sock", {KeeperAnswer::Kind::Answered, id("home", "")}},  // empty cwd: not compared
      {"e.sock", {KeeperAnswer::Kind::Answered, id("over", "/w/over")}},
      {"f.sock", {KeeperAnswer::Kind::Answered, id("stranger", "/x")}},
      {"g.sock", {KeeperAnswer::Kind::Silent, {}}},
  };
  KeeperSweepSeams seams;
  // Answers are looked up by file name, and `at` throws for an unlisted one, so a probe of
  // notes.txt could not pass unnoticed.
  seams.probe = [&](const fs::path& p, std::chrono::milliseconds) { return answers.at(p.filename().string()); };
  auto report = keeper_registry_sweep(home(), journal(), seams);
  ASSERT_TRUE(report) << report.error();
  // Seven .sock files are counted; notes.txt is not.
  EXPECT_EQ(report->sockets, 7u);
  EXPECT_EQ(report->rebound, std::vector<std::string>{"home"});
  ASSERT_EQ(report->dead.size(), 2u);
  // Entries follow socket order: a.sock before c.sock.
  EXPECT_EQ(report->dead[0], (std::pair<std::string, std::string>{"dead", "no listener"}));
  EXPECT_EQ(report->dead[1].second, R"(keeper cwd "/elsewhere" differs from row cwd "/w/other")");
  // Only b.sock counts as wedged. g.sock is silent too, but it has no row and is reported by its
  // own event instead.
  EXPECT_EQ(report->wedged.size(), 1u);
  // The refused socket file is removed, while the silent one stays because its keeper may still be
  // alive.
  EXPECT_FALSE(fs::exists(threads_dir() / "a.sock"));
  EXPECT_TRUE(fs::exists(threads_dir() / "b.sock"));

  // Loads the registry afresh, so the checks below see what the sweep stored and not just what it
  // reported.
  auto reg = daemon::load_registry_asserted(home().registry_json());
  std::map<std::string, state::RegistryEntry> by;
  for (const auto& r : reg->agents) by[r.name] = r;
  EXPECT_EQ(by["dead"].status, AgentStatus::Exited);
  EXPECT_EQ(by["other"].status, AgentStatus::Exited);
  EXPECT_EQ(by["wedged"].status, AgentStatus::Busy);
  EXPECT_EQ(by["home"].status, AgentStatus::Live);
  // 77 is the child pid from the scripted answer; a rebind writes it into the row.
  EXPECT_EQ(by["home"].keeper_child_pid, 77u);
  EXPECT_EQ(by["over"].status, AgentStatus::Exited);
  EXPECT_EQ(test::events("keeper_socket_orphan").size(), 1u);
  EXPECT_EQ(test::events("keeper_socket_silent_no_row").size(), 1u);
  EXPECT_EQ(test::events("keeper_row_terminal_socket_live").size(), 1u);
}

// Checks the exact reason text, and with it which difference is named when an answer has several.
TEST(KeeperSweep, MismatchMessagesNameBothSides) {
  store_rows({keeper_row("s", "a.sock", AgentStatus::Busy)});
  // Records child pid 5 in the row, which the second case contradicts with 6.
  ASSERT_TRUE(
      state::update_registry(home().registry_json(), [](state::Registry& r) { r.agents[0].keeper_child_pid = 5; }));
  testing::write_file(threads_dir() / "a.sock", "");
  struct Case {
    json_text::Json identity;
    std::string reason;
  };
  // The first answer has a matching directory but no session id, so None is reported. The second
  // matches on session id, which lets the pid difference show. The third differs in both session
  // id and directory, and the session id is the one named; its embedded quote must come out
  // escaped.
  const Case cases[] = {
      {json_text::Json{{"cwd", "/w/s"}},
       R"(keeper answers session id None, row stores Some("s-0000-4000-8000-000000000000"))"},
      {json_text::Json{{"session_id", "s-0000-4000-8000-000000000000"}, {"child_pid", 6}},
       "child pid changed: row records 5, keeper answers 6"},
      {json_text::Json{{"session_id", "x\"y"}, {"cwd", "/nowhere"}},
       R"(keeper answers session id Some("x\"y"), row stores Some("s-0000-4000-8000-000000000000"))"},
  };
  for (const auto& c : cases) {
    KeeperSweepSeams seams;
    seams.probe = [&](const fs::path&, std::chrono::milliseconds) {
      return KeeperAnswer{KeeperAnswer::Kind::Answered, c.identity};
    };
    // The row stays busy between cases: the change is written, so put it back.
    ASSERT_TRUE(state::update_registry(home().registry_json(),
                                       [](state::Registry& r) { r.agents[0].status = AgentStatus::Busy; }));
    auto report = keeper_registry_sweep(home(), journal(), seams);
    ASSERT_TRUE(report) << report.error();
    ASSERT_EQ(report->dead.size(), 1u);
    EXPECT_EQ(report->dead[0].second, c.reason);
  }
}

// Uses the default seams, so real sockets are probed. k.sock has a full backlog and must keep both
// its file and its Busy row; z.sock has no listener and no row, and is the single unlinked entry.
TEST(KeeperSweep, LiveKeeperWithAFullBacklogIsNeverUnlinked) {
  store_rows({keeper_row("busy", "k.sock", AgentStatus::Busy)});
  Listener full(threads_dir() / "k.sock", true);
  stale_socket(threads_dir() / "z.sock");
  auto report = keeper_registry_sweep(home(), journal());
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(fs::exists(fs::symlink_status(threads_dir() / "k.sock")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(threads_dir() / "z.sock")));
  EXPECT_EQ(report->unlinked.size(), 1u);
  EXPECT_EQ(daemon::load_registry_asserted(home().registry_json())->agents[0].status, AgentStatus::Busy);
}

// A pane keeper stand-in: it answers every hello on its socket with a screen
// frame and then its info frame, and takes connections until it is told to stop.
struct KeeperStandIn {
  Listener listener;
  std::atomic<bool> stop{false};
  std::thread serve;
  KeeperStandIn(const fs::path& sock, json_text::Json info) : listener(sock) {
    // Room for the connection test and the hello behind it.
    EXPECT_EQ(::listen(listener.fd, 8), 0);
    // The thread captures `this`, so the object must stay at its address until the destructor has
    // joined the thread.
    serve = std::thread([this, info = std::move(info)] {
      while (!stop) {
        pollfd p{listener.fd, POLLIN, 0};
        // The 20 ms timeout lets the loop look at `stop` again even when nobody connects; without
        // it the join in the destructor could wait forever.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(listener.fd, nullptr, nullptr);
        if (c < 0) continue;
        std::string got;
        char buf[16];
        // A read may return only part of the hello, so bytes are gathered until at least five are
        // in. A peer that closes without sending ends the loop through a read of 0.
        while (got.size() < 5) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        auto hello = pane_keeper::decode(got);
        if (hello.kind == pane_keeper::Decode::frame && hello.value.tag == pane_keeper::kHello) {
          // The screen output goes first in the same write, so the asking side has to get past a
          // frame it did not ask for before it finds the info.
          std::string out = pane_keeper::encode(pane_keeper::kOutput, "\x1b[2Jscreen") +
                            pane_keeper::encode(pane_keeper::kInfo, json_text::compact_dumps(info));
          (void)::write(c, out.data(), out.size());
        }
        ::close(c);
      }
    });
  }
  // The thread is joined in the destructor body, before the members are destroyed, so the
  // listener's descriptor stays open while the thread still polls it.
  ~KeeperStandIn() {
    stop = true;
    serve.join();
  }
};

// Takes the whole path through real sockets and frames: one keeper confirms its row, the other
// answers with a foreign session id.
TEST(KeeperSweep, AnsweringKeepersAreAskedThroughTheFrameAndDecided) {
  store_rows({keeper_row("own", "own.sock", AgentStatus::Busy), keeper_row("moved", "moved.sock", AgentStatus::Busy)});
  KeeperStandIn own(threads_dir() / "own.sock", json_text::Json{{"argv", {"claude"}},
                                                                {"keeper_pid", 10},
                                                                {"child_pid", 4242},
                                                                {"session_id", "own-0000-4000-8000-000000000000"},
                                                                {"cwd", "/w/own"}});
  // The answer carries no directory, so the differing session id alone decides that the row is
  // dead.
  KeeperStandIn moved(threads_dir() / "moved.sock",
                      json_text::Json{{"child_pid", 7}, {"session_id", "else-0000-4000-8000-000000000000"}});
  auto report = keeper_registry_sweep(home(), journal());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->rebound, std::vector<std::string>{"own"});
  ASSERT_EQ(report->dead.size(), 1u);
  EXPECT_EQ(report->dead[0].first, "moved");
  EXPECT_TRUE(report->wedged.empty());
  // The moved keeper's row ends, but its socket stays, because something did answer on it.
  EXPECT_TRUE(report->unlinked.empty());
  auto reg = daemon::load_registry_asserted(home().registry_json());
  std::map<std::string, state::RegistryEntry> by;
  for (const auto& r : reg->agents) by[r.name] = r;
  EXPECT_EQ(by["own"].status, AgentStatus::Live);
  EXPECT_EQ(by["own"].keeper_child_pid, 4242u);
  EXPECT_EQ(by["moved"].status, AgentStatus::Exited);
  auto rebound = test::events("keeper_row_rebound");
  ASSERT_EQ(rebound.size(), 1u);
  // The event carries the pid from the info frame, the same 4242 that was stored in the row.
  EXPECT_EQ(rebound[0]["child_pid"], 4242);
}

TEST(KeeperSweep, BudgetLeavesTheSortedTailUnprobed) {
  // The names run from s10.sock to s21.sock, all with two digits, so sorting them as text gives
  // the numeric order.
  for (int i = 0; i < 12; ++i) testing::write_file(threads_dir() / ("s" + std::to_string(10 + i) + ".sock"), "");
  int probed = 0;
  KeeperSweepSeams seams;
  seams.probe = [&](const fs::path&, std::chrono::milliseconds) {
    ++probed;
    return KeeperAnswer{KeeperAnswer::Kind::Silent, {}};
  };
  int reads = 0;
  // Each clock reading is 2 s later: the fifth socket finds 10 s spent.
  seams.now = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(2 * reads++); };
  auto report = keeper_registry_sweep(home(), journal(), seams);
  ASSERT_TRUE(report);
  // The report counts the sockets found, not those probed, so it still says 12.
  EXPECT_EQ(report->sockets, 12u);
  // The first reading, at 0 s, is the start. The checks before the first four sockets read 2, 4, 6
  // and 8 s and pass, and the next reads 10 s and stops the sweep.
  EXPECT_EQ(probed, 4);
  auto ev = test::events("keeper_sweep_budget_exhausted");
  ASSERT_EQ(ev.size(), 1u);
  // 12 sockets less 4 probed leaves 8.
  EXPECT_EQ(ev[0]["remaining"], 8);
}

// Uses a broken registry as a tripwire through three states: no directory, a directory without
// sockets, then one socket. The first two succeed only because the registry is left unread; the
// third must fail.
TEST(KeeperSweep, NoDirectoryOrNoSocketsReadsNothing) {
  // A registry that cannot be read would fail the sweep if it were read.
  auto db = registry_read::database_path(home().registry_json());
  ASSERT_TRUE(db);
  // The text is not a usable database, so opening the registry gives an error instead of an empty
  // result.
  testing::write_file(*db, "SQLite format 3");
  auto none = keeper_registry_sweep(home(), journal());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->sockets, 0u);
  testing::write_file(threads_dir() / "readme.txt", "");
  auto only_files = keeper_registry_sweep(home(), journal());
  ASSERT_TRUE(only_files) << only_files.error();
  EXPECT_EQ(only_files->sockets, 0u);
  // One socket is enough to make the sweep need the rows, and the read error then becomes the
  // sweep's own error.
  testing::write_file(threads_dir() / "a.sock", "");
  auto read = keeper_registry_sweep(home(), journal());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("registry read failed: ")) << read.error();
}

TEST(Startup, DelaySettingReadsOnlyPlainDigits) {
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> want;
  };
  // The last value is 2^64, one more than uint64_t can hold; it must give no delay rather than
  // wrap round to 0. "2s" shows that trailing text rejects the whole value instead of giving 2.
  const Case cases[] = {{"2000", 2000},
                        {"+7", 7},
                        {"-5", std::nullopt},
                        {"2s", std::nullopt},
                        {"", std::nullopt},
                        {std::nullopt, std::nullopt},
                        {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(startup_delay_ms(c.value), c.want) << c.value.value_or("<unset>");
}

// Builds stages that only note their names and return fixed figures, which the tests then look for
// in the events. The lambdas hold `log` by reference, so it must outlive the stages. With
// `keeper_ok` false the keeper stage returns an error instead of a report.
StartupStages recorded(std::vector<std::string>& log, bool keeper_ok) {
  StartupStages s;
  s.keeper_sweep = [&log, keeper_ok]() -> Result<KeeperSweepReport, std::string> {
    log.push_back("keeper");
    if (!keeper_ok) return Err(std::string("registry read failed: nope"));
    KeeperSweepReport r;
    r.sockets = 3;
    r.rebound = {"a"};
    return r;
  };
  s.store_sweep = [&log]() {
    log.push_back("store");
    return std::pair<size_t, size_t>{2, 1};
  };
  s.boot_revival = [&log]() { log.push_back("revival"); };
  s.reconcile = [&log]() -> Result<PassResult, std::string> {
    log.push_back("reconcile");
    PassResult p;
    p.outcome.updated = {"x", "y"};
    return p;
  };
  s.sleep_ms = [&log](uint64_t ms) { log.push_back("sleep " + std::to_string(ms)); };
  return s;
}

TEST(Startup, StagesRunInOrderAndAFailedKeeperSweepSkipsOnlyTheStoreSweep) {
  std::vector<std::string> log;
  {
    // The scope ends before the second run, so that run has no delay and its log has no sleep
    // entry.
    testing::EnvScope env("JIV_AGENTS_STARTUP_RECONCILE_DELAY_MS", std::string("2000"));
    run_startup_reconcile(journal(), recorded(log, true));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"sleep 2000", "keeper", "store", "revival", "reconcile"}));
  auto done = test::events("keeper_sweep_done");
  ASSERT_EQ(done.size(), 1u);
  // Compares the whole text, which fixes the key order as well as the values: lists are reported
  // by size, and 2 and 1 come from the store stage's pair.
  EXPECT_EQ(
      done[0].dump(),
      R"({"sockets":3,"rebound":1,"dead":0,"wedged":0,"superseded":0,"store_unlinked":2,"store_locks_unlinked":1})");
  log.clear();
  run_startup_reconcile(journal(), recorded(log, false));
  // The store sweep is missing, yet the revival and the reconcile pass still run.
  EXPECT_EQ(log, (std::vector<std::string>{"keeper", "revival", "reconcile"}));
  EXPECT_EQ(test::events("keeper_sweep_failed").size(), 1u);
  auto ok = test::events("startup_reconcile_done");
  // Both runs write to the same journal, so the second run's event is at index 1.
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[1].dump(), R"({"updated":2,"deferred":0})");
}

// The sweeps' events and their summary are stored together before the boot
// revival; the pass's and the start-up's outcome together once it ends.
TEST(Startup, EachStageGroupStoresItsEventsWhenItEnds) {
  std::vector<std::string> log;
  auto stages = recorded(log, true);
  // Reads the journal back from storage, so events waiting in an open batch do not show up in the
  // result.
  auto kinds = [] {
    std::vector<std::string> out;
    auto rows = event_store::query_events(home().events_jsonl(), event_store::EventQuery::of_types({}));
    if (rows)
      for (const auto& r : *rows) out.push_back(r.type);
    return out;
  };
  std::vector<std::string> at_keeper_end, at_revival, at_reconcile_end;
  stages.keeper_sweep = [&]() -> Result<KeeperSweepReport, std::string> {
    // The stages emit events of their own so that each batch has something to hold back besides
    // its summary.
    journal().emit("keeper_socket_unlinked", json_text::Json{{"path", "/a.sock"}});
    journal().emit("keeper_row_dead", json_text::Json{{"name", "a"}, {"reason", "no listener"}});
    at_keeper_end = kinds();
    return KeeperSweepReport{};
  };
  stages.boot_revival = [&] { at_revival = kinds(); };
  stages.reconcile = [&]() -> Result<PassResult, std::string> {
    journal().emit("reconcile_done", json_text::Json{{"updated", 0}, {"orphans", 0}, {"recovered", 0}});
    at_reconcile_end = kinds();
    return PassResult{};
  };
  run_startup_reconcile(journal(), stages);
  const std::vector<std::string> sweeps = {"keeper_socket_unlinked", "keeper_row_dead", "keeper_sweep_done"};
  // Two events were emitted before this snapshot, but the batch around the sweeps was still open.
  EXPECT_TRUE(at_keeper_end.empty());
  EXPECT_EQ(at_revival, sweeps);
  // The snapshot follows the emit of reconcile_done, yet shows only the first three events,
  // because the second batch had not ended.
  EXPECT_EQ(at_reconcile_end, sweeps);
  auto all = sweeps;
  // After the run the second batch has been stored too, with the pass's event ahead of the
  // start-up summary.
  all.insert(all.end(), {"reconcile_done", "startup_reconcile_done"});
  EXPECT_EQ(kinds(), all);
}

// Covers the two ways to startup_reconcile_failed: the switch, which returns before the first
// stage, and an exception thrown by a stage.
TEST(Startup, ForcedFailureRunsNothingAndAThrowIsContained) {
  std::vector<std::string> log;
  {
    testing::EnvScope env("JIV_AGENTS_FAIL_STARTUP_RECONCILE", std::string(""));
    run_startup_reconcile(journal(), recorded(log, true));
  }
  EXPECT_TRUE(log.empty());
  auto stages = recorded(log, true);
  // Only the last stage throws. Its message "boom" does not reach the journal; the event carries a
  // fixed text.
  stages.reconcile = []() -> Result<PassResult, std::string> { throw std::runtime_error("boom"); };
  run_startup_reconcile(journal(), stages);
  auto failed = test::events("startup_reconcile_failed");
  // One event comes from each run, the forced failure first.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["error"], "forced startup-reconcile failure (JIV_AGENTS_FAIL_STARTUP_RECONCILE)");
  EXPECT_EQ(failed[1]["error"], "startup reconcile sweep panicked; serving last-recorded status");
}

// With JIV_AGENT_SELF set beside it, the failure switch has no effect: all four stages run and no
// failure is journaled.
TEST(Startup, AnAgentsProcessCannotForceTheFailure) {
  std::vector<std::string> log;
  testing::EnvScope env({{"JIV_AGENTS_FAIL_STARTUP_RECONCILE", std::string("")}, {"JIV_AGENT_SELF", "agent-1"}});
  run_startup_reconcile(journal(), recorded(log, true));
  EXPECT_EQ(log, (std::vector<std::string>{"keeper", "store", "revival", "reconcile"}));
  EXPECT_TRUE(test::events("startup_reconcile_failed").empty());
}

}  // namespace
}  // namespace jiv::reconcile
