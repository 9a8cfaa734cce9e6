/*
 * Checks the test hold from both ends: the store's text format and the command matching are called
 * directly, while `reconcile` runs against a home in the test tree, whose breaker file, store and
 * registry the tests write first. Announcements go to a recorder with process-wide state, so a
 * test that expects a certain message id or count clears it beforehand. The process tests start
 * real children, poll the process table until these show up under their final command lines,
 * reconcile, and then look at who is still alive. They end by killing what they started, since the
 * sleeps would otherwise run for ten minutes.
 */
#include "fleet/test_hold/test_hold.h"

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/testkit/test_env.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/file_lock/file_lock.h"

namespace jiv::test_hold {
namespace test_hold_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// An `Announcer` is a plain function pointer and can capture nothing, so the bodies sent are kept
// in a static that outlives each test.
std::vector<std::string>& sent() {
  static std::vector<std::string> s;
  return s;
}

// The id is taken after the push, so it counts from one: the first body after a clear gives "m-1",
// the second "m-2".
Result<std::string, std::string> record_send(const std::string& body) {
  sent().push_back(body);
  return std::string("m-") + std::to_string(sent().size());
}

Result<std::string, std::string> failing_send(const std::string&) { return Err(std::string("no live recipient")); }

paths::AgentsHome home() { return paths::AgentsHome::at(t::tree() / "agents"); }

// Stands in the same stop file each time, so a later call replaces the hold an earlier one set.
// The default author and the fixed reason are what the announcement shows as "held by op (drill)".
// The assertion leaves only this helper when the write fails; the calling test runs on.
void breaker(const std::string& state, const std::vector<std::string>& holds, const std::string& author = "op") {
  auto r = fleet_incident::write_transition_with_metadata(fleet_incident::fleet_stop_path(home()), state,
                                                          std::string("drill"), author, holds, {});
  ASSERT_TRUE(r) << r.error();
}

fs::path store() { return home().path() / "test-pause.json"; }

// Four reconciles walk through one whole hold: put into effect, unchanged, lifted, idle. Only the
// first and the third may send, so the recorder's size must read 1, 1, 2, 2.
TEST(TestHold, AHoldIsAnnouncedOnceAndItsLiftOnce) {
  sent().clear();
  breaker("stopped", {"spawns", "tests"});
  auto first = reconcile(home(), record_send);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->line(), "tests: paused 0, resumed 0, killed 0; announced m-1");
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], "Tests are held by op (drill). Keep coding. Do not rerun tests. Wait for the all-clear.");
  ASSERT_TRUE(fs::exists(store()));
  // Nothing in the breaker has changed; the store left by the first call is what keeps the second
  // from announcing again.
  auto again = reconcile(home(), record_send);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->line(), std::nullopt);
  EXPECT_EQ(sent().size(), 1u);
  // The id has to reach the file, because the next reconcile may run in another process and can
  // know of the announcement only from there.
  auto kept = parse_pause(t::read_file(store()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->announced, "m-1");

  // The fleet stays "stopped", but "tests" is no longer among the holds. The list of holds decides
  // the lift, not the state.
  breaker("stopped", {"merges"});
  auto lifted = reconcile(home(), record_send);
  ASSERT_TRUE(lifted);
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1], "All clear: the test hold is lifted. Tests may run again.");
  EXPECT_FALSE(fs::exists(store()));
  // With the store removed and no hold on tests there is nothing left to lift, so no second
  // all-clear goes out.
  auto idle = reconcile(home(), record_send);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->line(), std::nullopt);
  EXPECT_EQ(sent().size(), 2u);
}

// The first word is both the program's path and its name in the process table, and `posix_spawn`
// does not search PATH, so callers pass full paths. The pointers borrow from `argv`, which
// outlives the call.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ), 0) << argv[0];
  return pid;
}

// Looks at direct children only and matches the start of the command line, so arguments such as
// "600" need not be given. A child that has not yet exec'd still shows its parent's command and is
// not matched.
std::optional<uint32_t> child_named(pid_t parent, const std::string& name) {
  for (const auto& r : census::process_table())
    if (r.ppid == static_cast<uint32_t>(parent) && r.command.rfind(name, 0) == 0 && r.stat.state != 'Z') return r.pid;
  return std::nullopt;
}

// A zombie counts as dead: a killed process keeps its table entry until its parent reaps it, and
// for a grandchild that moment is not in this test's hands.
bool alive(uint32_t pid) {
  auto st = census::read_stat(pid);
  return st && st->state != 'Z';
}

// An agent's shell runs a test and a program that is none; the operator runs
// a test of their own.
TEST(TestHold, AHoldKillsTheTestRunsUnderLiveAgentsAndNothingElse) {
  // Copies of `sleep` under other names give harmless processes whose command lines read as a test
  // run and as an ordinary program.
  const std::string bin = (t::tree() / "bin").string();
  fs::create_directories(bin);
  for (const char* name : {"pytest", "node"}) fs::copy_file("/bin/sleep", bin + "/" + name);
  // The `wait` keeps the shell alive as the parent of both. If it exited, they would be handed to
  // another parent and no longer descend from the agent's pid.
  const pid_t agent = spawn({"/bin/sh", "-c", bin + "/pytest 600 & " + bin + "/node 600 & wait"});
  // Same program and arguments as the agent's run, but a child of this test process, so ancestry
  // alone tells the two apart.
  const pid_t own = spawn({bin + "/pytest", "600"});
  std::optional<uint32_t> test, other;
  ASSERT_TRUE(t::eventually([&] {
    test = child_named(agent, bin + "/pytest");
    other = child_named(agent, bin + "/node");
    return test && other;
  }));
  // The registry row carries the start time next to the pid, because a pid by itself can be reused
  // by a later process.
  const auto start = census::start_time_micros(agent);
  ASSERT_TRUE(start);
  nlohmann::json row{{"name", "w1"},         {"cwd", "/w"},        {"harness", "codex"}, {"status", "busy"},
                     {"substrate", "pane"}, {"pid", agent}, {"pid_start_time", *start}};
  t::write_file(home().registry_json(), nlohmann::json{{"schema_version", 40}, {"agents", {row}}}.dump());

  sent().clear();
  breaker("stopped", {"tests"});
  auto out = reconcile(home(), record_send);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->killed, 1u);
  EXPECT_EQ(out->line(), "tests: paused 0, resumed 0, killed 1; announced m-1");
  // A signal takes effect some time after `kill` returns, so the death is polled for; the
  // survivors are checked only once it has been seen.
  EXPECT_TRUE(t::eventually([&] { return !alive(*test); }));
  EXPECT_TRUE(alive(*other));
  EXPECT_TRUE(alive(static_cast<uint32_t>(agent)));
  EXPECT_TRUE(alive(static_cast<uint32_t>(own)));
  // The runs are gone: a second reconcile under the same hold finds none.
  auto again = reconcile(home(), record_send);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->killed, 0u);

  // Only direct children can be waited for. The "node" process is the shell's child, so it is just
  // killed.
  for (pid_t p : {agent, own}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ::kill(static_cast<pid_t>(*other), SIGKILL);
}

// The parent pid is left unset, since `pick` is given the ancestry separately in its `parents`
// map.
census::ProcessRow proc_row(uint32_t pid, const std::string& command, char state) {
  census::ProcessRow r;
  r.pid = pid;
  r.command = command;
  r.stat.state = state;
  return r;
}

TEST(TestHold, ThePickTakesTestCommandsDescendingFromARoot) {
  // Two branches under process 1: 10 has the root 5 as its parent, while 30 goes up through 20 to
  // 1 and never meets it. The same "pytest" is therefore refused for 30 on ancestry alone.
  const std::map<uint32_t, uint32_t> parents = {{10, 5}, {5, 2}, {2, 1}, {30, 20}, {20, 1}};
  struct Case {
    const char* command;
    uint32_t pid;
    char state;
    bool want;
  } cases[] = {
      {"/usr/bin/pytest -q", 10, 'S', true},
      {"py.test", 10, 'R', true},
      {"python3.12 -m pytest", 10, 'S', true},
      {"python -mpytest", 10, 'S', true},
      {"python3 /venv/bin/pytest", 10, 'S', true},
      {"cargo +nightly test", 10, 'S', true},
      {"cargo nextest r", 10, 'S', true},
      {"/root/.cargo/bin/cargo t -p x", 10, 'S', true},
      {"python3.x -m pytest", 10, 'S', false},
      {"python2 -m pytest", 10, 'S', false},
      {"cargo build", 10, 'S', false},
      {"cargo nextest list", 10, 'S', false},
      {"pytest", 10, 'Z', false},          // a zombie is never picked
      {"pytest", 30, 'S', false},          // started outside every agent
      {"", 10, 'S', false},
  };
  // The only root is 5, so for pid 10 the ancestry holds in each case and the command or the
  // zombie state decides.
  for (const auto& c : cases) EXPECT_EQ(pick(proc_row(c.pid, c.command, c.state), {5}, parents), c.want) << c.command;
  // A root more than 63 generations up is out of reach.
  std::map<uint32_t, uint32_t> chain;
  // Each process is the child of the next number, so the nth ancestor of 100 is 100 + n. Root 163
  // is the 63rd and still found; 164 is the 64th and is not.
  for (uint32_t p = 100; p < 200; ++p) chain[p] = p + 1;
  EXPECT_TRUE(pick(proc_row(100, "pytest", 'S'), {163}, chain));
  EXPECT_FALSE(pick(proc_row(100, "pytest", 'S'), {164}, chain));
  // The map puts 7 above process 1, which no real table does: a walk that went on through 1 would
  // find the root and pick the row.
  EXPECT_FALSE(pick(proc_row(100, "pytest", 'S'), {7}, {{100, 1}, {1, 7}})) << "the walk stops below process 2";
}

// The holds list is empty here, yet the reconcile still tries to announce: a stop by this author
// holds tests without naming them. A failed announcement does not fail the reconcile; its error
// ends up in the outcome's line.
TEST(TestHold, AMachineWatchStopLeadsWithItsReasonAndAFailedAnnouncementIsReported) {
  breaker("stopped", {}, "machine_watch");
  auto r = reconcile(home(), failing_send);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->line(), "tests: paused 0, resumed 0, killed 0; announcement failed: no live recipient");
  auto kept = parse_pause(t::read_file(store()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->announced, std::nullopt);
  // Both searches give the same position only when the key is followed directly by null. Had an id
  // been stored, the left one would find nothing and the two would differ.
  EXPECT_EQ(t::read_file(store()).find("\"announced\":null"), t::read_file(store()).find("\"announced\""));
}

TEST(TestHold, AnUnreadableBreakerChangesNothing) {
  // A hold already in force makes a wrong lift visible: if the broken breaker were taken for "no
  // stop", this store would be removed.
  t::write_file(store(), R"({"generation":1,"paused":[],"announced":null})");
  t::write_file(fleet_incident::fleet_stop_path(home()), "{broken");
  auto r = reconcile(home(), record_send);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->line(), std::nullopt);
  EXPECT_EQ(t::read_file(store()), R"({"generation":1,"paused":[],"announced":null})");
}

TEST(TestHold, TheStoreRoundTripsAndRefusesOtherShapes) {
  PauseState s{4, {{12, 34}}, std::string("id")};
  EXPECT_EQ(pause_text(s), R"({"generation":4,"paused":[[12,34]],"announced":"id"})");
  auto back = parse_pause(pause_text(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->paused, s.paused);
  // Columns count from 1 and point at the last character read. In `{"paused":[]}` the missing
  // field shows only at the closing brace, column 13; a duplicate key is reported at its own
  // closing quote, column 28 for the second "generation". A pid of 4294967296 is 2^32, one more
  // than 32 bits hold. The repeated "extra" is accepted because only the three known keys are
  // checked for duplicates.
  struct Case {
    const char* text;
    const char* error;  // "" when it reads
  } cases[] = {
      {R"({"generation":3,"paused":[]})", ""},
      {R"({"generation":3,"paused":[],"extra":{"any":[1]},"extra":2})", ""},
      {R"([3,[[1,2]]])", ""},
      {R"([3,[],"id"])", ""},
      {R"([3,[],null])", ""},
      {"{}", "missing field `generation` at line 1 column 2"},
      {R"({"paused":[]})", "missing field `generation` at line 1 column 13"},
      {R"({"generation":3})", "missing field `paused` at line 1 column 16"},
      {R"({"generation":1,"generation":2,"paused":[]})", "duplicate field `generation` at line 1 column 28"},
      {R"({"generation":1,"paused":[],"announced":null,"announced":"x"})",
       "duplicate field `announced` at line 1 column 56"},
      {R"({"generation":1,"paused":[[1]],"announced":null})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 30"},
      {R"({"generation":1,"paused":[[1,2,3]]})", "invalid length 3, expected fewer elements in array at line 1 column 34"},
      {R"({"generation":1,"paused":[5]})", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 28"},
      {R"({"generation":-1,"paused":[],"announced":null})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"generation":"1","paused":[]})", "invalid type: string \"1\", expected u64 at line 1 column 17"},
      {R"({"generation":1,"paused":[[4294967296,1]]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 41"},
      {R"({"generation":1,"paused":[[-1,1]]})", "invalid value: integer `-1`, expected u32 at line 1 column 33"},
      {R"({"generation":1,"paused":null})", "invalid type: null, expected a sequence at line 1 column 29"},
      {R"({"generation":1,"paused":[],"announced":5})", "invalid type: integer `5`, expected a string at line 1 column 41"},
      {"[3]", "invalid length 1, expected struct PauseState with 3 elements at line 1 column 3"},
      {R"([3,[],null,4])", "invalid length 4, expected fewer elements in array at line 1 column 13"},
      {"\"x\"", "invalid type: string \"x\", expected struct PauseState at line 1 column 3"},
      {"{broken", "syntax error while parsing object key"},
  };
  for (const auto& c : cases) {
    const auto r = parse_pause(c.text);
    const std::string got = r ? std::string() : r.error();
    // Every string starts with the empty one, so the prefix check below would accept any error for
    // a case that ought to read. Errors are compared by prefix because the syntax message
    // continues with the JSON library's own detail.
    if (std::string(c.error).empty())
      EXPECT_EQ(got, "") << c.text;
    else
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.text << ": " << got;
  }
  // The table above shows only that these shapes are accepted; from here the values read are
  // checked too.
  const auto plain = parse_pause(R"({"generation":3,"paused":[]})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->generation, 3u);
  EXPECT_TRUE(plain->paused.empty());
  EXPECT_EQ(plain->announced, std::nullopt) << "a missing announcement reads as null";
  const auto arr = parse_pause(R"([3,[[7,9]],"id"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->paused, (std::vector<std::pair<uint32_t, uint64_t>>{{7, 9}}));
  EXPECT_EQ(arr->announced, "id");
}

// A process started as `argv` (its first word the name it runs under) by
// `parent`'s fork, so its command line reads as a real one's would.
pid_t start_named(const std::string& program, const std::vector<std::string>& argv) {
  // Unlike `spawn`, the program run and the name it shows are separate, so `/bin/sleep` can appear
  // as plain "pytest".
  const pid_t p = ::fork();
  // `execv` returns only on failure. The `_exit` then ends the child at once; without it a second
  // copy of the test program would carry on from here.
  if (p == 0) {
    std::vector<char*> a;
    for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
    a.push_back(nullptr);
    ::execv(program.c_str(), a.data());
    ::_exit(127);
  }
  return p;
}

// A stand-in agent session starts test runs of each kind and two that are none;
// the operator's own terminal starts a pytest outside it.
TEST(TestHold, ThePickOverTheRealProcessTable) {
  const std::string cargo = t::fake_bin("cargo-bin/cargo").string();
  // `picked` is the answer expected from `pick` for the command line that `argv` gives.
  struct Run {
    std::string program;
    std::vector<std::string> argv;
    bool picked;
  };
  // Words after a `-c` script become its `$0` and `$1`, so "-m pytest" stays in the command line
  // without affecting the shell. The trailing `:` keeps the shell from replacing itself with
  // `sleep`, which would change that line.
  const std::vector<Run> runs = {
      {"/bin/sleep", {"pytest", "600"}, true},
      {"/bin/sh", {"python3.12", "-c", "sleep 600; :", "-m", "pytest"}, true},
      {"/bin/sh", {"python2", "-c", "sleep 600; :", "-m", "pytest"}, false},
      {cargo, {"cargo", "+nightly", "test"}, true},
      {cargo, {"cargo", "build"}, false},
  };
  const pid_t agent = ::fork();
  // The group is set in the child and again in the parent, so it exists whichever of them runs
  // first. The runs are started after that and inherit it, which lets one `killpg` reach them all.
  if (agent == 0) {
    ::setpgid(0, 0);
    ::setenv("JIV_FAKE_DIR", (t::tree() / "fake").c_str(), 1);
    for (const auto& r : runs) start_named(r.program, r.argv);
    // The agent must neither exit, which would give its runs another parent, nor return into the
    // test's own code.
    for (;;) ::pause();
  }
  ::setpgid(agent, agent);
  const pid_t own = start_named("/bin/sleep", {"pytest", "600"});
  std::vector<census::ProcessRow> table;
  std::map<uint32_t, uint32_t> parents;
  // The children are killed however the test ends: a failed assertion must
  // not leave them holding the runner's output open.
  struct Reaper {
    // `own` is killed by pid because it shares this program's process group; signalling that group
    // would end the test runner as well.
    pid_t own, agent;
    ~Reaper() {
      ::kill(own, SIGKILL);
      ::waitpid(own, nullptr, 0);
      ::killpg(agent, SIGKILL);
      ::waitpid(agent, nullptr, 0);
    }
  } reaper{own, agent};
  // Every child by its own command line: one forked but not yet exec'd still
  // shows this program's.
  const auto all_under_agent = [&] {
    for (const auto& run : runs) {
      std::string line;
      for (const auto& w : run.argv) line += (line.empty() ? "" : " ") + w;
      const bool seen = std::any_of(table.begin(), table.end(), [&](const census::ProcessRow& r) {
        return r.ppid == static_cast<uint32_t>(agent) && r.command == line;
      });
      if (!seen) return false;
    }
    return true;
  };
  // `table` keeps the snapshot in which everything was seen, and the parent map and the checks
  // below use that same one, so a process cannot change between them.
  ASSERT_TRUE(t::eventually([&] {
    table = census::process_table();
    bool own_seen = false;
    for (const auto& r : table) own_seen = own_seen || (r.pid == static_cast<uint32_t>(own) && r.command == "pytest 600");
    return own_seen && all_under_agent();
  }));
  for (const auto& r : table) parents[r.pid] = r.ppid;
  const std::set<uint32_t> roots = {static_cast<uint32_t>(agent)};
  for (const auto& run : runs) {
    std::string line;
    for (const auto& w : run.argv) line += (line.empty() ? "" : " ") + w;
    const auto row = std::find_if(table.begin(), table.end(), [&](const census::ProcessRow& r) {
      return r.ppid == static_cast<uint32_t>(agent) && r.command == line;
    });
    ASSERT_NE(row, table.end()) << line;
    EXPECT_EQ(pick(*row, roots, parents), run.picked) << line;
  }
  const auto mine = std::find_if(table.begin(), table.end(),
                                 [&](const census::ProcessRow& r) { return r.pid == static_cast<uint32_t>(own); });
  ASSERT_NE(mine, table.end());
  EXPECT_FALSE(pick(*mine, roots, parents)) << "the operator's own pytest has no agent above it";
}

// An agent's test leads a process group of its own with a child in it; the
// operator runs an equal test outside every agent.
TEST(TestHold, AGroupLeaderDiesWithItsGroupAndCountsOnce) {
  const std::string bin = (t::tree() / "bin").string();
  fs::create_directories(bin);
  // A shell is copied this time, not `sleep`, because the run needs a child of its own.
  fs::copy_file("/bin/sh", bin + "/pytest");
  // A background job of a non-interactive shell leads no group, so `setsid` need not fork: it
  // keeps its pid and stays the agent's direct child, where `child_named` looks for it. The last
  // sleep keeps the agent's pid alive meanwhile.
  const pid_t agent =
      spawn({"/bin/sh", "-c", "/usr/bin/setsid " + bin + "/pytest -c '/bin/sleep 600 & wait' & /bin/sleep 600"});
  const pid_t own = spawn({bin + "/pytest", "-c", "/bin/sleep 600 & wait"});
  std::optional<uint32_t> leader, child;
  // The leader has to be found first, as its pid is what the search for the child starts from.
  ASSERT_TRUE(t::eventually([&] {
    leader = child_named(agent, bin + "/pytest");
    child = leader ? child_named(static_cast<pid_t>(*leader), "/bin/sleep") : std::nullopt;
    return leader && child;
  }));
  // Both pid sets checked twice before any signal can go: the group is the
  // leader's own, and it is not this test's.
  ASSERT_EQ(::getpgid(static_cast<pid_t>(*leader)), static_cast<pid_t>(*leader));
  // The child must share the leader's group, or its death would not show that the group was
  // signalled.
  ASSERT_EQ(::getpgid(static_cast<pid_t>(*child)), static_cast<pid_t>(*leader));
  ASSERT_NE(::getpgid(static_cast<pid_t>(*leader)), ::getpgrp());
  const auto start = census::start_time_micros(agent);
  ASSERT_TRUE(start);
  nlohmann::json row{{"name", "w1"},         {"cwd", "/w"},  {"harness", "codex"},        {"status", "busy"},
                     {"substrate", "pane"}, {"pid", agent}, {"pid_start_time", *start}};
  t::write_file(home().registry_json(), nlohmann::json{{"schema_version", 40}, {"agents", {row}}}.dump());

  sent().clear();
  breaker("stopped", {"tests"});
  auto out = reconcile(home(), record_send);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->killed, 1u) << "the group went with one kill";
  EXPECT_TRUE(t::eventually([&] { return !alive(*leader) && !alive(*child); }));
  EXPECT_TRUE(alive(static_cast<uint32_t>(agent)));
  EXPECT_TRUE(alive(static_cast<uint32_t>(own))) << "the operator's own test survives";
  // The sleeps this test's shells started go first, by their own pids.
  for (pid_t p : {agent, own})
    if (auto sleeper = child_named(p, "/bin/sleep")) ::kill(static_cast<pid_t>(*sleeper), SIGKILL);
  // The shells go last: once they are dead their sleeps have another parent, and `child_named`
  // could no longer find them.
  for (pid_t p : {agent, own}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(TestHold, TheLiftResumesOnlyTheProcessItPaused) {
  const pid_t stopped = spawn({"/bin/sleep", "600"});
  const pid_t reused = spawn({"/bin/sleep", "600"});
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  ASSERT_EQ(::kill(reused, SIGSTOP), 0);
  // Stopping is not immediate either. Without this wait a process not yet stopped could later pass
  // for one that was resumed.
  ASSERT_TRUE(t::eventually([&] {
    auto a = census::read_stat(static_cast<uint32_t>(stopped)), b = census::read_stat(static_cast<uint32_t>(reused));
    return a && b && a->state == 'T' && b->state == 'T';
  }));
  const auto start = census::start_time_micros(static_cast<uint32_t>(stopped));
  const auto other = census::start_time_micros(static_cast<uint32_t>(reused));
  ASSERT_TRUE(start && other);
  // The second entry's pid now runs a process started a minute from the one recorded.
  PauseState held{3,
                  {{static_cast<uint32_t>(stopped), *start}, {static_cast<uint32_t>(reused), *other + 60'000'000}},
                  std::string("m-0")};
  // The store is written by hand, as an earlier reconcile would have left it, so the next one
  // finds a hold to lift.
  t::write_file(store(), pause_text(held));
  breaker("stopped", {"merges"});
  sent().clear();
  auto out = reconcile(home(), record_send);
  ASSERT_TRUE(out) << out.error();
  // The first entry matches in pid and start time. The second is off by 60,000,000 microseconds,
  // 60 seconds, so its pid counts as another process and gets no signal.
  EXPECT_EQ(out->resumed, 1u);
  EXPECT_EQ(out->line(), "tests: paused 0, resumed 1, killed 0; announced m-1");
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_TRUE(t::eventually([&] { return census::read_stat(static_cast<uint32_t>(stopped))->state != 'T'; }));
  EXPECT_EQ(census::read_stat(static_cast<uint32_t>(reused))->state, 'T');
  // SIGKILL also ends a stopped process, so the one left in state T needs no resume first.
  for (pid_t p : {stopped, reused}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(TestHold, AReconcileWaitsForTheOneHoldingTheLock) {
  breaker("stopped", {"tests"});
  const fs::path lock_path = home().path() / "test-pause.json.lock";
  // Taken before the thread starts, so the reconcile is certain to find the lock held.
  auto held = file_lock::open_and_lock(lock_path, 0666, std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error();
  std::atomic<bool> done{false};
  std::thread other([&] {
    auto r = reconcile(home(), record_send);
    EXPECT_TRUE(r) << r.error();
    done = true;
  });
  // Long enough for a reconcile that ignored the lock to write the store and be caught by the two
  // checks that follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load()) << "the store is not touched while another reconcile holds the lock";
  EXPECT_FALSE(fs::exists(store()));
  held->release();
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_TRUE(fs::exists(store()));
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is put back at once. The thread has been joined
  // by now and cannot create a file under the zero mask. With a mask of 022 the expected mode is
  // 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask)) << "the lock file is created 0666";
}

TEST(TestHold, TheLockErrorsNameTheLockFile) {
  // The directory is never created, so opening fails before any locking is tried.
  const fs::path missing = t::tree() / "no-such-dir" / "test-pause.json.lock";
  auto r = file_lock::open_and_lock(missing, 0666, std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot open " + missing.string() + ": ", 0), 0u) << r.error();
  const fs::path lock_path = t::tree() / "busy.lock";
  // `first` stays in scope to the end and keeps its lock. The second call opens the file anew and
  // has no time to wait, so it fails even within one process.
  auto first = file_lock::open_and_lock(lock_path, 0666, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  auto second = file_lock::open_and_lock(lock_path, 0666, std::chrono::milliseconds(0));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("cannot lock " + lock_path.string() + ": ", 0), 0u) << second.error();
}

}  // namespace test_hold_test
}  // namespace jiv::test_hold
