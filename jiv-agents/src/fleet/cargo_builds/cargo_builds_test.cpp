/*
 * Exercises the builds view from both ends: most tests call `run` as the command line would and
 * read back its JSON and its table, while others call the helpers for queue depths, job rows,
 * cargo kinds, durations and manifest ids directly. Claims are taken through the claim store,
 * queue tickets are entered under the lock's lanes, and waiter records and manifests are written
 * as files, so the view meets the same inputs as in use. Real child processes stand behind the
 * pids, because liveness decides what is listed or counted.
 */
#include "fleet/cargo_builds/cargo_builds.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/queue/claim_queue.h"
#include "claims/store/claims.h"
#include "home/paths/paths.h"
#include "os/machine/testing/proc_root.h"

namespace jiv::cargo_builds {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json = nlohmann::ordered_json;  // keeps the view's key order for the checks

struct Out {
  int code;
  std::string out, err;
};

// Runs the command in this process with its two streams kept apart, so a test can tell output from
// complaint as well as read the exit code.
Out view(const std::vector<std::string>& args) {
  std::ostringstream o, e;
  const int code = run(args, o, e);
  return {code, o.str(), e.str()};
}

// A child whose command line reads "/bin/sh -c sleep 300"; killed and reaped on scope exit.
struct Child {
  pid_t pid = -1;
  Child() {
    pid = fork();
    if (pid == 0) {
      execl("/bin/sh", "/bin/sh", "-c", "sleep 300", static_cast<char*>(nullptr));
      // Reached only if the exec fails. `_exit` ends the copy without running the test program's
      // exit handlers or flushing its buffers a second time.
      _exit(127);
    }
  }
  ~Child() {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the wait ends promptly. Without it the child would linger as a
    // zombie that still owns its pid.
    int st = 0;
    waitpid(pid, &st, 0);
  }
};

std::int32_t gone_pid() {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // The wait reaps the child. Before it, the pid would still name a zombie, not an ended process.
  waitpid(child, &status, 0);
  return child;
}

// Returns void because a gtest ASSERT needs that. A failed ASSERT here leaves only this helper,
// and the calling test runs on with the failure recorded.
void hold(const std::string& key, const std::string& holder, std::int32_t pid) {
  claims::AcquireOpts o;
  o.pid = pid;
  ASSERT_TRUE(claims::acquire(key, holder, o).acquired()) << key;
}

TEST(CargoBuilds, ArgumentsPickTheOutputOrAreRefused) {
  // Help wins even behind a valid flag and goes to stdout with code 0. A refused argument gives
  // code 2 and leaves stdout empty, so a reader of the JSON never gets half a document.
  const auto help = view({"-J", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "usage: jiv doctor builds [--json|-J]\n");
  const auto bad = view({"--verbose"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "jiv doctor builds: unrecognized argument: --verbose. usage: jiv doctor builds [--json|-J]\n");
  const auto both = view({"-J", "--json"});
  ASSERT_EQ(both.code, 0) << both.err;
  const json doc = json::parse(both.out);
  // Keys are gathered into a list, not a set, so moving one in the output fails the test too.
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"load", "compile_slots", "queue", "jobs"}));
  EXPECT_EQ(doc["jobs"], json::array());
  const auto text = view({});
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("no cargo job holds or waits at the admission doors\n"), std::string::npos) << text.out;
  // `rfind` with position 0 can match only at the very start, so this reads "begins with". The
  // rest of the line depends on the machine's load and is left open.
  EXPECT_EQ(text.out.rfind("compile slots for agents: ", 0), 0u) << text.out;
}

TEST(CargoBuilds, HoldersAndWaitersShowOncePerCargo) {
  // `a` plays the cargo. `b` only lends a live pid to claims whose holder text names something
  // else.
  Child a, b;
  const fs::path wt = fs::canonical(t::tree()) / "wt:one";
  // The holder reads cargo:path:pid and the path itself has a colon. For "cargo:/t/wt:one:77" the
  // pid must be taken after the last colon, giving /t/wt:one and 77; splitting at an earlier one
  // would spoil both.
  const std::string holder = "cargo:" + wt.string() + ":" + std::to_string(a.pid);
  // Two claims with one holder text must fold into a single job that lists both slots.
  hold("build:cargo", holder, a.pid);
  hold("test:cargo-run:0", holder, a.pid);
  // Not a cargo holder, and a holder whose pid is not a number: both left out.
  hold("build:cargo:1", "worktree:" + wt.string(), b.pid);
  hold("build:cargo:2", "cargo:/x:abc", b.pid);
  // A cargo pid that has ended since its claim was taken.
  const std::int32_t gone = gone_pid();
  // The claim is bound to the live `b`, so it stands, while the pid inside the holder text has
  // ended. That job is still listed, with kind "gone".
  hold("test:cargo-run:1", "cargo:/elsewhere:" + std::to_string(gone), b.pid);

  auto doc = json::parse(view({"--json"}).out);
  auto jobs = doc["jobs"];
  ASSERT_EQ(jobs.size(), 2u) << doc.dump();
  // Rows come in pid order and the kernel chose the pids, so the two are told apart by pid and not
  // by position.
  const json& ja = jobs[0]["cargo_pid"] == a.pid ? jobs[0] : jobs[1];
  const json& jg = jobs[0]["cargo_pid"] == a.pid ? jobs[1] : jobs[0];
  EXPECT_EQ(ja["state"], "running");
  EXPECT_EQ(ja["kind"], "build");
  EXPECT_EQ(ja["lane"], nullptr);
  EXPECT_EQ(ja["slots"], json({"build:cargo", "test:cargo-run:0"}));
  EXPECT_EQ(ja["worktree"], wt.string()) << "the checkout may hold a colon";
  EXPECT_EQ(jg["kind"], "gone");
  EXPECT_EQ(jg["worktree"], "/elsewhere");
  std::vector<std::string> keys;
  for (auto it = jobs[0].begin(); it != jobs[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cargo_pid", "state", "kind", "lane", "slots", "secs", "worktree", "node",
                                            "session"}));

  // A live waiter for the same cargo turns the job into a waiting one; one without a lane is "normal".
  const fs::path dir = *claims::build_waiters_dir();
  const std::int64_t started = claims::probe_pid(b.pid).start_ms;
  // The wait is dated five seconds after `b` started; a record older than the process could not
  // have been written by it.
  const std::int64_t since = started + 5000;
  // The record's cargo_pid is what ties it to the job that already holds two slots. The pid beside
  // it is the waiter's own.
  t::write_file(dir / (claims::encode_key(wt.string()) + ".json"),
                json({{"pid", b.pid}, {"cargo_pid", a.pid}, {"holder", "x"}, {"since_ms", since}, {"worktree", wt.string()},
                      {"lane", "repair"}})
                    .dump());
  const fs::path other = fs::canonical(t::tree()) / "other";
  t::write_file(dir / (claims::encode_key(other.string()) + ".json"),
                json({{"pid", b.pid}, {"cargo_pid", 4242}, {"holder", "x"}, {"since_ms", since}, {"worktree", other.string()}})
                    .dump());
  doc = json::parse(view({"-J"}).out);
  jobs = doc["jobs"];
  ASSERT_EQ(jobs.size(), 3u) << doc.dump();
  // Indexed by pid so that the checks don't depend on where each row lands; the order is checked
  // by itself below.
  std::map<std::uint32_t, json> by_pid;
  for (const auto& j : jobs) by_pid[j["cargo_pid"].get<std::uint32_t>()] = j;
  EXPECT_EQ(by_pid[a.pid]["state"], "waiting");
  EXPECT_EQ(by_pid[a.pid]["lane"], "repair");
  // Waiting doesn't drop the slots already held: the job keeps both and gains a lane.
  EXPECT_EQ(by_pid[a.pid]["slots"], json({"build:cargo", "test:cargo-run:0"}));
  EXPECT_EQ(by_pid[4242]["lane"], "normal");
  EXPECT_EQ(by_pid[4242]["slots"], json::array());
  EXPECT_EQ(by_pid[4242]["worktree"], other.string());
  EXPECT_EQ(jobs[0]["cargo_pid"].get<std::uint32_t>() < jobs[1]["cargo_pid"].get<std::uint32_t>(), true)
      << "ascending pid order";

  // The table cuts a long session id to 8 bytes; the JSON keeps it whole.
  fs::create_directories(wt / ".git");
  const auto space = paths::worktree_space_dir_opt(wt);
  ASSERT_TRUE(space);
  const std::string sid = "0123456789abcdef0123456789abcdef0123";
  // Node and session come from this file in the checkout's space, so the same job gains both ids
  // with no change to its claims or its waiter record.
  t::write_file(*space / "target-state.md", "graph_node_id: n-7\nsession_id: " + sid + "\n");
  doc = json::parse(view({"-J"}).out);
  for (const auto& j : doc["jobs"])
    if (j["cargo_pid"] == a.pid) {
      EXPECT_EQ(j["node"], "n-7");
      EXPECT_EQ(j["session"], sid);
    }
  const std::string text = view({}).out;
  // Each cell is padded to eleven bytes, as under the NODE and SESSION headings: "n-7" plus eight
  // spaces, then the eight bytes kept of the id plus three.
  EXPECT_NE(text.find("  n-7        01234567   " + wt.string() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PID      STATE    KIND    LANE        TIME  NODE       SESSION    CHECKOUT\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::to_string(a.pid)), std::string::npos) << text;
  // The match stops after the lane, since the TIME cell moves with the clock.
  EXPECT_NE(text.find(" waiting  build   repair  "), std::string::npos) << text;
}

TEST(CargoBuilds, QueuedLanesAreCountedUnderTheirLabels) {
  const auto lock = claims::claim_path("build:cargo", std::nullopt);
  ASSERT_TRUE(lock);
  // The lane stored as "queue" is shown as "normal". Two tickets of one process count as two, so
  // the tally is of tickets and not of processes.
  ASSERT_TRUE(claim_queue::enter_as(claim_queue::lane_dir_for(*lock, "queue"), static_cast<std::uint32_t>(getpid())));
  ASSERT_TRUE(claim_queue::enter_as(claim_queue::lane_dir_for(*lock, "queue"), static_cast<std::uint32_t>(getpid())));
  ASSERT_TRUE(claim_queue::enter_as(claim_queue::lane_dir_for(*lock, "repair"), static_cast<std::uint32_t>(getpid())));
  // A dead process's ticket is not counted.
  ASSERT_TRUE(claim_queue::enter_as(claim_queue::lane_dir_for(*lock, "full"), static_cast<std::uint32_t>(gone_pid())));
  const auto doc = json::parse(view({"-J"}).out);
  // The JSON lists lanes alphabetically, whereas the table line below has them in the order of
  // `kLanes`. Comparing the dumped text pins that order.
  EXPECT_EQ(doc["queue"].dump(), R"({"full":0,"normal":2,"prepush":0,"priority":0,"repair":1})");
  const std::string text = view({}).out;
  EXPECT_NE(text.find("queued at the build door: priority 0, repair 1, prepush 0, normal 2, full 0\n"),
            std::string::npos)
      << text;
}

TEST(CargoBuilds, QueueDepthsPerLaneInTheTablesOrder) {
  // Only the parent directory is made. The lock file itself needn't exist for the lanes beside it
  // to be counted.
  const fs::path lock = t::tree() / "census" / "build%3Acargo.lock";
  fs::create_directories(lock.parent_path());
  using Depths = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(queue_depths(lock, kLanes),
            (Depths{{"priority", 0}, {"repair", 0}, {"prepush", 0}, {"normal", 0}, {"full", 0}}))
      << "no tickets";
  const fs::path prepush = claim_queue::lane_dir_for(lock, "prepush");
  ASSERT_TRUE(claim_queue::enter_as(prepush, static_cast<std::uint32_t>(getpid())));
  ASSERT_TRUE(claim_queue::enter_as(prepush, static_cast<std::uint32_t>(gone_pid())));
  const auto tickets = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(prepush)) ++n;
    return n;
  };
  // Checked before the count, so that the later drop to one can be laid to `queue_depths` and not
  // to `enter_as`.
  ASSERT_EQ(tickets(), 2u);
  EXPECT_EQ(queue_depths(lock, kLanes),
            (Depths{{"priority", 0}, {"repair", 0}, {"prepush", 1}, {"normal", 0}, {"full", 0}}));
  EXPECT_EQ(tickets(), 1u) << "the dead process's ticket is removed by the count";
}

TEST(CargoBuilds, JobRowsInTheirKeyOrder) {
  constexpr std::int64_t kNow = 1'767'225'600'000;
  // Pid 43 is missing on purpose: a job whose pid has no command line gets kind "gone".
  const std::map<std::uint32_t, std::string> commands = {{41, "cargo test -p x"}, {42, "cargo build"}};
  struct Case {
    const char* what;
    // Filled by position: checkout, slots, lane, start in ms, cargo pid. A lane makes the row
    // "waiting", none makes it "running". Ages are cut to whole seconds, so 61,999 ms gives 61 and
    // 999 ms gives 0, and a start 5,000 ms ahead of now gives 0, not a negative number.
    Job job;
    const char* row;
  } cases[] = {
      {"waiting in its lane", {"", {}, "repair", kNow - 61'999, 41},
       R"({"cargo_pid":41,"state":"waiting","kind":"test","lane":"repair","slots":[],"secs":61,"worktree":"","node":null,"session":null})"},
      {"running on two slots", {"/w", {"build:cargo", "build:cargo:1"}, std::nullopt, kNow - 999, 42},
       R"({"cargo_pid":42,"state":"running","kind":"build","lane":null,"slots":["build:cargo","build:cargo:1"],"secs":0,"worktree":"/w","node":null,"session":null})"},
      {"a start after now", {"/w", {"build:cargo"}, std::nullopt, kNow + 5'000, 42},
       R"({"cargo_pid":42,"state":"running","kind":"build","lane":null,"slots":["build:cargo"],"secs":0,"worktree":"/w","node":null,"session":null})"},
      {"an exited cargo", {"/w", {"build:cargo"}, std::nullopt, kNow - 3'600'000, 43},
       R"({"cargo_pid":43,"state":"running","kind":"gone","lane":null,"slots":["build:cargo"],"secs":3600,"worktree":"/w","node":null,"session":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(job_json(c.job, commands, kNow).dump(), c.row) << c.what;

  const fs::path checkout = fs::canonical(t::tree()) / "job-repo";
  fs::create_directories(checkout / ".git");
  const auto space = paths::worktree_space_dir_opt(checkout);
  ASSERT_TRUE(space);
  t::write_file(*space / "target-state.md", "graph_node_id: n-7\nsession_id: s-9\n");
  const auto row = job_json({checkout.string(), {}, std::nullopt, kNow, 42}, commands, kNow);
  EXPECT_EQ(row["node"], "n-7");
  EXPECT_EQ(row["session"], "s-9");
}

TEST(CargoBuilds, TheLoadDecidesTheCompileSlots) {
  const fs::path proc = t::tree() / "proc";
  // The first figure is the one-minute load. 41.6 lies between 30 and 60, so two slots are
  // offered; the text rounds it to 42 while the JSON keeps 41.6.
  t::write_file(proc / "loadavg", "41.6 20.0 10.0 3/900 4242\n");
  {
    machine::testing::ProcRootScope scope(proc);
    // 88 is the length of the whole first line with its newline, so nothing may be added to it
    // unnoticed.
    EXPECT_EQ(view({}).out.substr(0, 88),
              "compile slots for agents: 2 at load 42 (3 under 30, 2 to 60, 1 to 150, user only above)\n");
    const auto doc = json::parse(view({"-J"}).out);
    EXPECT_EQ(doc["load"], 41.6);
    EXPECT_EQ(doc["compile_slots"], 2);
  }
  t::write_file(proc / "loadavg", "garbage\n");
  machine::testing::ProcRootScope scope(proc);
  // A load that can't be read is neither taken as zero, which would offer three slots, nor as too
  // high, which would offer none: one slot remains.
  EXPECT_EQ(view({}).out.rfind("compile slots for agents: 1 at load unreadable (", 0), 0u);
  const auto doc = json::parse(view({"-J"}).out);
  EXPECT_EQ(doc["load"], nullptr);
  EXPECT_EQ(doc["compile_slots"], 1);
}

TEST(CargoBuilds, KindsOfCargoCommandLines) {
  // The first word after cargo that is neither a +toolchain nor a flag decides. In "cargo +nightly
  // -q nextest run" that is nextest, hence "test"; reading on to run would give "build". A line
  // with no such word is "unknown".
  const std::pair<const char*, const char*> cases[] = {
      {"cargo +nightly -q nextest run", "test"}, {"cargo --locked build", "build"}, {"cargo", "unknown"},
      {"", "unknown"},  {"cargo -v --offline", "unknown"},   {"cargo t", "test"},
      {"cargo bench", "test"}, {"cargo   c", "check"}, {"cargo clippy --all", "check"}, {"cargo run", "build"},
      {"/usr/bin/cargo\ttest", "test"}};
  for (const auto& [line, kind] : cases) EXPECT_EQ(cargo_kind(line), kind) << line;
}

TEST(CargoBuilds, DurationCells) {
  // Two units at most, the smaller padded to two digits: 3725 s is 1 h, 2 min and 5 s, and the
  // seconds are dropped.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {3725, "1h02m"}, {3600, "1h00m"}, {125, "2m05s"}, {60, "1m00s"}, {59, "59s"}, {0, "0s"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(duration_cell(s), text) << s;
}

TEST(CargoBuilds, ManifestIdsSkipEmptyAndNullValues) {
  const fs::path checkout = fs::canonical(t::tree()) / "repo";
  fs::create_directories(checkout / ".git");
  EXPECT_EQ(manifest_ids(std::nullopt), (std::pair<std::optional<std::string>, std::optional<std::string>>{}));
  EXPECT_EQ(manifest_ids(checkout).first, std::nullopt) << "no manifest yet";
  const auto space = paths::worktree_space_dir_opt(checkout);
  ASSERT_TRUE(space);
  // The null value is passed over, graph_node_idx must not match as a prefix, the quotes around
  // n-42 are stripped, and the first usable value beats "later". The empty harness_session_id lets
  // session_id speak.
  t::write_file(*space / "target-state.md",
                "# target\n  graph_node_id: null\ngraph_node_idx: wrong\ngraph_node_id: \"n-42\"\n"
                "harness_session_id: ''\nsession_id: 0123456789abcdef0123456789abcdef0123\ngraph_node_id: later\n");
  const auto [node, session] = manifest_ids(checkout);
  EXPECT_EQ(node, "n-42");
  EXPECT_EQ(session, "0123456789abcdef0123456789abcdef0123");
  // With both ids filled in, harness_session_id wins.
  t::write_file(*space / "target-state.md", "harness_session_id: 'h-1'\nsession_id: s-2\n");
  EXPECT_EQ(manifest_ids(checkout).second, "h-1");
}

}  // namespace
}  // namespace jiv::cargo_builds
