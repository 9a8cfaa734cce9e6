/*
 * Tests daemon restart, stop and drift detection, and the removal command that relies on them.
 * Pure functions are checked with tables of cases; the rest runs real daemons from a copied
 * program, child processes that hold the lock, or a small socket server that breaks off the
 * removal. The tests meet the code through the environment, the agents home and the registry, so a
 * test sets up its program path and rows before it starts a daemon, and a guard object stops what
 * is left.
 */
#include "client/rpc/daemon_restart.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "client/rpc/routing.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "protocol/wire/protocol.h"

namespace jiv::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json_text::Json;

paths::AgentsHome agents_home() { return paths::AgentsHome::from_env(); }

// The real daemon program, copied into the test's tree so its file can be
// changed under a running daemon to make it drift.
fs::path daemon_copy() {
  fs::path copy = testing::tree() / "bin/jiv-agents-daemon";
  fs::create_directories(copy.parent_path());
  // Overwriting restores the real program if an earlier step changed the copy. The environment
  // variable must name this same file, because drift is judged against the program it resolves to,
  // while the restart calls are handed the path directly.
  fs::copy_file(testing::bin("jiv-agents-daemon"), copy, fs::copy_options::overwrite_existing);
  ::setenv("JIV_AGENTS_DAEMON_BIN", copy.c_str(), 1);
  return copy;
}

// Makes the file look like another build without changing its contents or size: only the
// modification time moves. A failed ASSERT here marks the test as failed but returns only from
// this helper.
void touch_later(const fs::path& p) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The sub-second part is set to zero, and the 60 s step is far larger than what that cuts off,
  // so the new time is sure to be later.
  timeval times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec + 60, 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0);
}

// Stops whatever daemon the test left running, so none outlives its tree.
struct DaemonReaper {
  // Runs even when a failed ASSERT leaves the test early. The result is ignored, since having no
  // daemon left is fine.
  ~DaemonReaper() {
    (void)stop_daemon(agents_home());
    ::unsetenv("JIV_AGENTS_DAEMON_BIN");
  }
};

// Covers both clamps and the middle of the range. A load of 9 on 2 processors is 4.5 each, halfway
// from 1 to 8, so 12.5 rounds up to 13 and gives 18 s. With 0 processors the load of 3 counts for
// one: 2/7 of 25 rounds to 7, which gives 12 s.
TEST(DaemonRestart, TeardownBoundGrowsWithLoadPerProcessor) {
  struct Case {
    std::optional<double> load;
    unsigned procs;
    int64_t seconds;
  } cases[] = {
      {std::nullopt, 4, 30}, {0.2, 4, 5}, {4.0, 4, 5}, {8.5 * 4, 4, 30}, {100.0, 2, 30}, {4.5 * 2, 2, 18}, {3.0, 0, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(teardown_bound_for(c.load, c.procs).count(), c.seconds) << c.load.value_or(-1) << "/" << c.procs;
  // The real load differs from run to run, so only the limits can be checked.
  auto live = teardown_bound().count();
  EXPECT_GE(live, 5);
  EXPECT_LE(live, 30);
}

TEST(DaemonRestart, ErrorTextsNameThePidAndTheLock) {
  RestartError stayed{RestartError::Kind::lock_stayed_held, 42,
                      describe_lock_wait(42, true, {LockObservation::Kind::held_by, 77})};
  // The constructor does not take the seconds, so they are set afterwards, as the lock wait does.
  stayed.seconds = 18;
  struct Case {
    RestartError e;
    std::string text;
  } cases[] = {
      {{RestartError::Kind::term_failed, 9, "Operation not permitted"},
       "SIGTERM to daemon pid 9 failed: Operation not permitted"},
      {{RestartError::Kind::kill_failed, 9, "boom"}, "SIGKILL to daemon pid 9 failed: boom"},
      {{RestartError::Kind::survived_kill, 9}, "daemon pid 9 survived SIGKILL; it is still running - check it manually"},
      {stayed,
       "the supervisor lock stayed held 18s after SIGKILL to daemon pid 42 (old pid 42 still alive; lock held by pid "
       "77; no new daemon answered)"},
      {{RestartError::Kind::missing_daemon_pid}, "daemon status response missing daemon.pid"},
      {RestartError::of(ClientError{ClientError::Kind::not_running}), "daemon is not running"},
  };
  // The client row shows that a wrapped failure keeps its own text, with no prefix added.
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.text);
  EXPECT_EQ(describe_lock_wait(5, false, {LockObservation::Kind::free}),
            "old pid 5 gone; lock free; no new daemon answered");
  EXPECT_EQ(describe_lock_wait(5, false, {LockObservation::Kind::held_no_pid}),
            "old pid 5 gone; lock held but the lockfile names no pid; no new daemon answered");
}

// Pairs failures that occur while a daemon binds or leaves with ones that waiting cannot mend,
// such as EACCES, malformed JSON or a missing program.
TEST(DaemonRestart, OnlyConnectionTroubleIsWorthRetrying) {
  // The detail must be exactly the strerror text, because the code under test recognises the errno
  // by comparing that text.
  auto io = [](int e) { return RestartError::of(ClientError{ClientError::Kind::io, std::strerror(e)}); };
  auto proto = [](protocol::ProtocolError::Kind k, std::string detail) {
    return RestartError::of(ClientError::codec_failure(protocol::ProtocolError{k, std::move(detail), 0}));
  };
  struct Case {
    RestartError e;
    bool transient;
  } cases[] = {
      {RestartError::of(ClientError{ClientError::Kind::not_running}), true},
      {io(ECONNREFUSED), true},
      {io(ENOENT), true},
      {io(EPIPE), true},
      {io(EACCES), false},
      {proto(protocol::ProtocolError::Kind::connection_closed, ""), true},
      {proto(protocol::ProtocolError::Kind::io, std::strerror(ECONNRESET)), true},
      {proto(protocol::ProtocolError::Kind::json, "bad"), false},
      {RestartError::of(ClientError{ClientError::Kind::daemon_binary_not_found, "/x"}), false},
      {{RestartError::Kind::missing_daemon_pid}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(restart_transition_error(cases[i].e), cases[i].transient) << i << ": " << cases[i].e.message();
}

TEST(DaemonRestart, DriftComparesTheReportedFingerprintWithTheProgramOnDisk) {
  fs::path prog = testing::tree() / "bin/daemon";
  testing::write_file(prog, "program");
  ::setenv("JIV_AGENTS_DAEMON_BIN", prog.c_str(), 1);
  // The fingerprint comes from the real file, so each status below differs from the truth only in
  // the field being tested.
  auto fp = drift::ExeFingerprint::of(prog);
  ASSERT_TRUE(fp);
  auto status = [&](Json mtime, Json size) {
    return Json{{"daemon", {{"exe_path", fp->path.string()}, {"exe_mtime", mtime}, {"exe_size", size}}}};
  };
  // Passed as a signed integer; the double made from it further down has about the same value but
  // the wrong JSON type, which is what makes that case unknown.
  auto mt = static_cast<int64_t>(fp->mtime_nanos);
  EXPECT_EQ(drift_from_status(status(mt, fp->size)), drift::DriftState::fresh);
  // A single nanosecond is enough to count as drift.
  EXPECT_EQ(drift_from_status(status(mt + 1, fp->size)), drift::DriftState::drifted);
  EXPECT_EQ(drift_from_status(status(static_cast<double>(mt), fp->size)), drift::DriftState::unknown);
  EXPECT_EQ(drift_from_status(status(mt, "7")), drift::DriftState::unknown);
  EXPECT_EQ(drift_from_status(Json::object()), drift::DriftState::unknown);
  // With the program gone there is no installed side to compare, so even a well-formed report
  // gives unknown.
  fs::remove(prog);
  EXPECT_EQ(drift_from_status(status(mt, fp->size)), drift::DriftState::unknown);
  // No daemon was started in this test, and that is settled before any fingerprint is taken, so
  // the missing program does not matter here.
  EXPECT_EQ(check_daemon_drift(agents_home()), drift::DriftState::down);
  ::unsetenv("JIV_AGENTS_DAEMON_BIN");
}

TEST(DaemonRestart, ReplacesTheRunningDaemonAndHealsDrift) {
  // Declared first, so it is destroyed last, after the other locals of the test.
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  // With nothing running, a restart is just a start, so there is no old pid to report.
  auto first = restart_daemon(agents_home(), bin, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->old_pid);
  EXPECT_FALSE(first->killed);
  EXPECT_EQ(check_daemon_drift(agents_home()), drift::DriftState::fresh);

  touch_later(bin);
  // The running daemon still reports the time its program had earlier, while the file on disk is
  // now 60 s newer.
  EXPECT_EQ(check_daemon_drift(agents_home()), drift::DriftState::drifted);
  auto second = restart_daemon(agents_home(), bin, false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->old_pid, first->new_pid);
  EXPECT_NE(second->new_pid, first->new_pid);
  EXPECT_FALSE(second->killed);
  // A note would mean that another daemon was adopted or that SIGTERM was not enough; a plain
  // replacement has none.
  EXPECT_FALSE(second->note);
  EXPECT_TRUE(process_proof::pid_confirmed_dead(first->new_pid));
  EXPECT_EQ(check_daemon_drift(agents_home()), drift::DriftState::fresh);
  auto pid = read_daemon_pid(agents_home());
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, second->new_pid);
}

TEST(DaemonRestart, StopEndsTheDaemonAndReportsWhenNoneRuns) {
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  // Asked before any daemon is started: having nothing to stop is a success with its own kind, not
  // an error.
  auto none = stop_daemon(agents_home());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, StopOutcome::Kind::not_running);
  auto pid = start_fresh(agents_home(), bin);
  ASSERT_TRUE(pid) << pid.error().message();
  auto stopped = stop_daemon(agents_home());
  ASSERT_TRUE(stopped) << stopped.error().message();
  // `stopped` rather than `killed` shows that the daemon went on SIGTERM within the grace.
  EXPECT_EQ(stopped->kind, StopOutcome::Kind::stopped);
  EXPECT_EQ(stopped->pid, *pid);
  EXPECT_TRUE(process_proof::pid_confirmed_dead(*pid));
  EXPECT_EQ(check_daemon_drift(agents_home()), drift::DriftState::down);
}

TEST(DaemonRestart, TwoRestartsAtOnceLeaveOneDaemon) {
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  ASSERT_TRUE(start_fresh(agents_home(), bin));
  // Placeholder errors that the threads overwrite. Each thread writes only its own result, and
  // both are joined before either is read.
  Result<RestartOutcome, RestartError> a = Err(RestartError{RestartError::Kind::missing_daemon_pid});
  Result<RestartOutcome, RestartError> b = a;
  std::thread ta([&] { a = restart_daemon(agents_home(), bin, false); });
  std::thread tb([&] { b = restart_daemon(agents_home(), bin, false); });
  ta.join();
  tb.join();
  auto pid = read_daemon_pid(agents_home());
  ASSERT_TRUE(pid) << pid.error().message();
  // Each either succeeded onto the daemon that runs now or was beaten to it.
  for (auto* r : {&a, &b}) {
    if (*r) {
      // The winner of the race may itself have been replaced by the other restart, so a reported
      // pid that is now dead is accepted too.
      EXPECT_TRUE((*r)->new_pid == *pid || process_proof::pid_confirmed_dead((*r)->new_pid));
    }
  }
  // The message after << is evaluated only when the check fails, that is when both hold errors, so
  // calling error() on them is valid there.
  EXPECT_TRUE(a || b) << a.error().message() << " / " << b.error().message();
  // The lock is still taken, so the daemon that answered also holds the singleton.
  EXPECT_FALSE(daemon_lock_is_free(agents_home()));
}

// A holder of the singleton lock that never answers: a forced restart kills it
// only while the lock file's pid still names the process that took the lock.
TEST(DaemonRestart, ForceKillsAProvenWedgedHolderAndStartsAFreshDaemon) {
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  testing::ChildProcesses kids;
  // No daemon has run yet to create the home, and the child needs the directory for its lock file.
  fs::create_directories(agents_home().path());
  pid_t holder = kids.lock_holder(agents_home().supervisor_sock_lock().string());
  ASSERT_GT(holder, 0);
  auto start = process_proof::process_start_time(static_cast<uint32_t>(holder));
  ASSERT_TRUE(start);
  // The text is the pid, a space and the start time. With both present and matching a live
  // process, the forced restart may signal it.
  testing::write_file(agents_home().supervisor_sock_lock(), std::to_string(holder) + " " + std::to_string(*start) + "\n");
  auto r = restart_daemon(agents_home(), bin, true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->old_pid, static_cast<uint32_t>(holder));
  // The holder does not answer status questions, so the lock file is the only way to learn its
  // pid; the kill shows that the forced path used it.
  EXPECT_TRUE(r->killed);
  EXPECT_TRUE(process_proof::pid_confirmed_dead(static_cast<uint32_t>(holder)));
  EXPECT_NE(r->new_pid, static_cast<uint32_t>(holder));
}

// The lock file outlives its daemon: the pid it names may since belong to
// another process, which a forced restart must leave alone.
TEST(DaemonRestart, ForceNeverSignalsALockPidItCannotProve) {
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  testing::ChildProcesses kids;
  fs::create_directories(agents_home().path());
  // An unrelated live process that stands for the new owner of a reused pid. It must still be
  // running at the end.
  pid_t other = kids.sleeper();
  auto start = process_proof::process_start_time(static_cast<uint32_t>(other));
  ASSERT_TRUE(start);
  const std::string pid = std::to_string(other);
  struct Case {
    std::string lock_text;
    std::string note;
  } cases[] = {
      {pid + " " + std::to_string(*start + 60'000'000) + "\n",
       "--force did not signal pid " + pid + ": the lockfile's pid is not the daemon (recycled?); restarted without it"},
      {pid + "\n", "--force did not signal pid " + pid +
                       ": the lockfile records no start time, so the pid cannot be proved to be the daemon; "
                       "restarted without it"},
  };
  for (const auto& c : cases) {
    // Only the second pass finds a daemon, the one the first pass started. It is killed and its
    // lock must clear before the file is rewritten, or the case would run against a lock that is
    // held.
    if (auto running = read_daemon_pid(agents_home())) {
      ::kill(static_cast<pid_t>(*running), SIGKILL);
      ASSERT_TRUE(process_proof::pid_gone_within(*running, std::nullopt, 10s));
      while (!daemon_lock_is_free(agents_home())) std::this_thread::sleep_for(10ms);
    }
    testing::write_file(agents_home().supervisor_sock_lock(), c.lock_text);
    auto r = restart_daemon(agents_home(), bin, true);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->old_pid, static_cast<uint32_t>(other));
    EXPECT_FALSE(r->killed);
    // The two cases differ only in the note, which tells the user why the pid was passed over.
    EXPECT_EQ(r->note, c.note);
    EXPECT_NE(r->new_pid, static_cast<uint32_t>(other));
    // Checked with the true start time, so a different process that had taken over the pid would
    // not pass for the sleeper.
    EXPECT_TRUE(process_proof::pid_is_ours(static_cast<uint32_t>(other), start)) << c.lock_text;
  }
}

// Writes one spawning row straight into the registry, so a removal has a target without a real
// worker being started.
void seed_row(const std::string& name) {
  auto seeded = state::update_registry_void(agents_home().registry_json(), [&](state::Registry& r) {
    state::RegistryEntry e = state::RegistryEntry::make("sid-" + name, state::Lineage::unproven("test"));
    e.name = name;
    // A worker reference of its own, whose socket is absent: whether the daemon has
    // yet settled the spawning row or not, the removal finds its worker down.
    e.short_id = name;
    e.cwd = testing::tree().string();
    e.harness = "gemini";
    e.created_at = "2026-01-01T00:00:00Z";
    e.log_path = (testing::tree() / (name + ".log")).string();
    // Drops an earlier row of the same name first, so seeding again in a loop leaves one row and
    // the lookup by name stays clear.
    std::erase_if(r.agents, [&](const state::RegistryEntry& row) { return row.name == name; });
    r.agents.push_back(e);
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
}

// Gives false for a missing row and also for a registry that cannot be loaded.
bool registered(const std::string& name) {
  auto reg = state::load_registry(agents_home().registry_json());
  return reg && reg->find_name_or_full_session_id(name);
}

struct Run {
  int code;
  std::string err;
};

// Runs the verb inside the test process and returns its exit code with what it wrote to stderr.
// Both captures are ended before returning, because gtest allows one capture per stream at a time
// and the tests call this in a loop.
Run rm(const std::string& name) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<std::string> rest = {name};
  int code = routing::run_client_verb("rm", rest);
  (void)::testing::internal::GetCapturedStdout();
  return {code, ::testing::internal::GetCapturedStderr()};
}

TEST(RmDriftRepair, ADriftedDaemonIsReplacedBeforeTheRemoval) {
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  seed_row("w1");
  auto first = start_fresh(agents_home(), bin);
  ASSERT_TRUE(first) << first.error().message();
  touch_later(bin);
  // A precondition: without drift the removal would succeed with no restart, and the checks below
  // would not be about the repair.
  ASSERT_EQ(check_daemon_drift(agents_home()), drift::DriftState::drifted);
  auto r = rm("w1");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(registered("w1"));
  // The old pid being dead, together with the fresh state below, shows that the daemon was
  // replaced and not merely asked.
  EXPECT_TRUE(process_proof::pid_confirmed_dead(*first));
  EXPECT_EQ(check_daemon_drift(agents_home()), drift::DriftState::fresh);
}

TEST(RmDriftRepair, AFailedRestartSendsNothing) {
  DaemonReaper reaper;
  fs::path bin = daemon_copy();
  seed_row("w1");
  ASSERT_TRUE(start_fresh(agents_home(), bin));
  // The program on disk is now one that cannot come up.
  fs::remove(bin);
  // The old file is unlinked first, since Linux refuses to write to a program that is being
  // executed. The running daemon keeps its unlinked copy, while the path now holds a script that
  // differs in size and time and so counts as drift.
  testing::write_file(bin, "#!/bin/sh\necho 'cannot start' >&2\nexit 3\n");
  ::chmod(bin.c_str(), 0755);
  auto r = rm("w1");
  // The removal ends with the restart's failure, and the message carries the script's own exit
  // status and stderr.
  EXPECT_EQ(r.code, 21);
  EXPECT_NE(r.err.find("rm refused: daemon-only restart failed: daemon exited during startup with status exit status: 3 "
                       "- daemon stderr: cannot start\n"),
            std::string::npos)
      << r.err;
  // The row is still there, so the refused command did not go on to remove it.
  EXPECT_TRUE(registered("w1"));
}

// A stand-in daemon that answers the status question with no fingerprint (so
// no repair) and drops the removal's connection unanswered, after `on_rm`.
class DroppingDaemon {
 public:
  // The socket is bound and listening before the thread starts, so ok() is settled and a client
  // can connect as soon as the constructor returns.
  explicit DroppingDaemon(std::function<void()> on_rm) {
    fs::create_directories(agents_home().path());
    // A socket file left by an earlier daemon would make bind fail with an address in use.
    fs::remove(agents_home().supervisor_sock());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays terminated even if it
    // had to be cut.
    std::strncpy(addr.sun_path, agents_home().supervisor_sock().c_str(), sizeof addr.sun_path - 1);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0;
    server_ = std::thread([this, on_rm] {
      for (;;) {
        // Connections are served one at a time. Once the destructor shuts the listener down,
        // accept fails and the thread ends.
        int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        // The deadline keeps a client that connects and sends nothing from holding the thread for
        // good.
        auto req = protocol::read_request(c, std::chrono::steady_clock::now() + 5s);
        if (req && req->method == "agent.rm") {
          // Runs before the connection is closed, so its change is in place by the time the client
          // sees the break and reads the registry.
          on_rm();
          ::close(c);
          // The server takes no further connections after one removal. Other requests get an empty
          // result, which has neither a fingerprint nor a pid.
          return;
        }
        (void)protocol::write_frame(c, R"({"id":1,"result":{}})");
        ::close(c);
      }
    });
  }
  // The shutdown wakes a thread blocked in accept. The descriptor is closed only after the join,
  // so its number cannot be reused while the thread still has it in use.
  ~DroppingDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  bool ok_ = false;
  // Started in the constructor body, after the members it reads have their values.
  std::thread server_;
};

TEST(DaemonRestart, AStopAskingADaemonThatAnswersWithoutItsPidFailsInsteadOfCallingItDown) {
  // The callback is empty because stop_daemon sends only the status question, and the server
  // answers that with an empty result.
  DroppingDaemon daemon([] {});
  ASSERT_TRUE(daemon.ok());
  auto r = stop_daemon(agents_home());
  ASSERT_FALSE(r);
  // Treating this daemon as not running would let a caller go on while the process may still be
  // writing.
  EXPECT_EQ(r.error().kind, RestartError::Kind::missing_daemon_pid);
  EXPECT_EQ(r.error().message(), "daemon status response missing daemon.pid");
}

TEST(RmDriftRepair, ATransportFailureSaysWhatTheRegistryHolds) {
  struct Case {
    const char* what;
    std::function<void()> on_rm;
    std::string verdict;
  } cases[] = {
      {"removed before the answer was lost",
       [] {
         (void)state::update_registry_void(agents_home().registry_json(), [](state::Registry& r) { r.agents.clear(); });
       },
       "the row is no longer registered"},
      {"nothing removed", [] {}, "nothing was removed - the row is still registered"},
      {"registry unreadable", [] {
         // The registry's rows live in the graph store: damage every copy of it.
         for (const auto& f : testing::files_under(testing::tree()))
           if (f.filename().string().rfind("graph.db", 0) == 0) testing::write_file(f, std::string(8192, 'x'));
       },
       "the registry could not be read to confirm whether anything was removed"},
  };
  // The case that damages the store comes last, after the passes whose seed_row needs a working
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    seed_row("w1");
    // Lives for one pass: its destructor has joined the thread before the next pass binds the same
    // socket path.
    DroppingDaemon daemon(c.on_rm);
    ASSERT_TRUE(daemon.ok());
    auto r = rm("w1");
    EXPECT_EQ(r.code, 1);
    // The first half is the same in each case, since the client sees only a dropped connection;
    // the verdict alone tells the outcomes apart.
    EXPECT_EQ(r.err, "jiv-agents: rm w1: protocol: connection closed before a full frame was read; " + c.verdict + "\n");
  }
}

}  // namespace
}  // namespace jiv::client

namespace jiv::client::rm_failure_tests {
namespace {

namespace fs = std::filesystem;

// After a failed removal the line says what the registry shows of the target,
// read afresh: still there (by name or full session id), gone, or unreadable.
TEST(RmFailureLine, SaysWhatTheRegistryShowsOfTheTarget) {
  const auto home = paths::AgentsHome::from_env();
  state::RegistryEntry row;
  row.name = "w1";
  row.cwd = "/w";
  row.harness = "codex";
  // A row can be found by its name or by this full id; both are tried below.
  row.harness_session_id = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";
  row.created_at = "2026-01-01T00:00:00Z";
  // Written to the store first, because the function under test loads the registry itself and
  // takes no rows from its caller.
  ASSERT_TRUE(state::update_registry(home.registry_json(), [&](state::Registry& reg) { reg.agents.push_back(row); }));
  const std::string stays = "nothing was removed - the row is still registered";
  EXPECT_EQ(rm_failure_line("w1", "daemon refused", home), "jiv-agents: rm w1: daemon refused; " + stays + "\n");
  EXPECT_EQ(rm_failure_line(*row.harness_session_id, "x", home),
            "jiv-agents: rm " + *row.harness_session_id + ": x; " + stays + "\n");
  // Nothing was ever stored as w2; the line reports only that no such row exists now.
  EXPECT_EQ(rm_failure_line("w2", "x", home), "jiv-agents: rm w2: x; the row is no longer registered\n");
  // Another home whose store is no database: nothing can be confirmed there.
  const auto broken = paths::AgentsHome::at(testing::tree() / "broken" / "agents");
  // The store file lies beside the "agents" directory, in its parent, so this is the file the
  // broken home reads.
  testing::write_file(testing::tree() / "broken" / "graph.db", "this is not a database\n");
  EXPECT_EQ(rm_failure_line("w1", "x", broken),
            "jiv-agents: rm w1: x; the registry could not be read to confirm whether anything was removed\n");
}

}  // namespace
}  // namespace jiv::client::rm_failure_tests
