#include "pr/heal/verb.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "pr/heal/journal.h"
#include "pr/heal/signatures.h"
#include "pr/heal/testing/heal_fixture.h"
#include "pr/heal_pid/heal_pid.h"

namespace jiv::heal {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using testing::check_run;
using namespace std::chrono_literals;

struct Ran {
  int status;
  std::string out, err;
};

// Runs the verb in this process with string streams in place of the standard ones, so both outputs
// can be compared exactly.
Ran verb(const std::vector<std::string>& words) {
  std::ostringstream out, err;
  const int status = run_heal(words, Io{out, err});
  return {status, out.str(), err.str()};
}

// Imports the journal file into the event store before querying, as rows just written would
// otherwise not be found. Gives the "data" part of each row; a failed query gives an empty list,
// which the size checks of the callers then catch.
std::vector<Json> rows_of(const std::string& journal, const std::string& type) {
  (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = {type};
  std::vector<Json> out;
  if (auto r = event_store::query_events(journal, q))
    for (const auto& row : *r) out.push_back(Json::parse(row.line)["data"]);
  return out;
}

// Pins which mode wins when flags are combined, and the exact text of every refusal listed here.
TEST(HealVerb, ModeTable) {
  const std::string events = (t::tree() / "events.jsonl").string();
  const std::string usage(kUsage);
  const std::string needs = "pr-heal: needs a PR number (or --all, or --playbook)\n";
  const std::string detach = "pr-heal: --detach rehearses nothing and reports nothing on its own; it belongs to --all --apply\n";
  const std::string dry = "pr-heal: --dry-run rehearses the --all --apply drive loop; plain --all and the single-PR report "
                          "are already dry\n";
  const std::string unarmed =
      "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)\n";
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  };
  // The playbook wins over all the flags beside it, and --status wins over --detach. In the last
  // row --gh-bin takes "--all" as its value, so neither a sweep nor a number is left and the verb
  // asks for a PR number.
  for (const Case& c : std::vector<Case>{
           {{}, 4, "", needs},
           {{"--playbook", "12", "--apply", "--status", "--detach"}, 0, playbook(), ""},
           {{"--status", "--all", "--apply", "--detach"}, 0, unarmed, ""},
           {{"--status", "--armed", "--events-file", events}, 0, "Heal: armed; never ran\n", ""},
           {{"--detach"}, 4, "", detach},
           {{"--detach", "--all"}, 4, "", detach},
           {{"--dry-run", "12"}, 4, "", dry},
           {{"--all", "--dry-run"}, 4, "", dry},
           {{"--cwd"}, 4, "", "pr-heal: --cwd needs a value\n" + usage},
           {{"--apply=yes"}, 4, "", "pr-heal: unknown flag: --apply=yes\n" + usage},
           {{"--gh-bin", "--all"}, 4, "", needs},
       }) {
    auto r = verb(c.words);
    // The words are printed with a failure, as the loop gives the rows no names of their own.
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
  }
}

// googletest builds a new object for each test, so the fixture's constructor sets up the checkout
// and the gh answers afresh every time.
class HealSweeps : public ::testing::Test, public testing::HealFixture {
 protected:
  std::vector<std::string> base_words() const {
    Args a = args();
    return {"--gh-bin", a.gh, "--cwd", a.cwd.string(), "--bin-dir", a.bin_dir, "--events-file", a.events_file};
  }
  // The answer is a list of pages, hence the extra brackets: list("[]") means one page without
  // pull requests.
  void list(const std::string& page) const {
    gh.answer(std::string(kBase) + "/pulls?state=open&per_page=100", "[" + page + "]");
  }
};

TEST_F(HealSweeps, TheReadOnlySweepFoldsEachReport) {
  list("[]");
  Args a = args();
  std::ostringstream out, err;
  EXPECT_EQ(run_all(a, Io{out, err}), 0);
  EXPECT_EQ(out.str(), "");

  // Three entries, two usable: 7 has a full answer, 8 fails when it is read, and "9" has a string
  // for its number and is left out of the sweep, so no heading for it is expected.
  list(R"([{"number":7,"head":{"sha":")" + head + R"("}},{"number":8},{"number":"9"}])");
  answer_pr(7);
  gh.fail(std::string(kBase) + "/pulls/8", "HTTP 404");
  // Job 11 of run 100 fails with a log line in the form of a mypy error, which the report names as
  // mypy with the action escalate.
  answer_checks(head, "[" + check_run("types", "failure", 100, 11) + "]");
  answer_log("11", "src/a.py:1: error: x\nmore");
  auto w = base_words();
  w.push_back("--all");
  auto r = verb(w);
  EXPECT_EQ(r.status, 4) << "a read error ranks above a finding";
  // The heading of PR 8 is printed before it is read, so it appears in the output although the
  // read fails; the error itself goes to the other stream.
  EXPECT_EQ(r.out, "\u2500\u2500 PR 7\ndry run: nothing was changed, nothing was pushed\n"
                   "types  mypy  escalate  cd cli && uv run mypy src/\n\u2500\u2500 PR 8\n");
  EXPECT_EQ(r.err, "pr-heal: gh api repos/{owner}/{repo}/pulls/8 failed: HTTP 404\n");

  gh.fail(std::string(kBase) + "/pulls?state=open&per_page=100", "HTTP 502");
  r = verb(w);
  EXPECT_EQ(r.status, 4);
  // rfind from position 0 matches at the start only, so this checks the beginning of the message
  // and leaves its tail open.
  EXPECT_EQ(r.err.rfind("pr-heal: gh api repos/{owner}/{repo}/pulls?state=open&per_page=100 failed", 0), 0u) << r.err;
}

TEST_F(HealSweeps, ASinglePrRunJournalsItsRerunKeys) {
  answer_pr(7);
  // A cancelled job, unlike a failed one with a known log, leads to a rerun; the key expected
  // below joins the head commit and the run number, here 100.
  answer_checks(head, "[" + check_run("build", "cancelled", 100, 11) + "]");
  answer_log("11", "");
  auto w = base_words();
  w.insert(w.end(), {"7", "--apply"});
  auto r = verb(w);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto ticks = rows_of(args().events_file, "pr_heal_tick");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0]["rerun_keys"], Json::array({head + ":100"}));
  EXPECT_EQ(ticks[0]["reran"], 1);
  EXPECT_EQ(ticks[0]["healed"].is_null(), true) << "no counters";
  EXPECT_FALSE(ticks[0].contains("acted_prs"));

  // A report changes nothing and journals nothing.
  w.pop_back();
  r = verb(w);
  // The same words without --apply leave the count at the one row of the first run.
  EXPECT_EQ(rows_of(args().events_file, "pr_heal_tick").size(), 1u);
}

TEST_F(HealSweeps, ApplyOverRootsAndThePidFileOfThePass) {
  list("[]");
  const fs::path other = t::tree() / "other-root";
  fs::create_directories(other);
  // The same directory twice is one root: the single-root pass.
  auto w = base_words();
  // base_words already names this directory, so the flag now appears twice with one value.
  w.insert(w.end(), {"--all", "--apply", "--cwd", args().cwd.string()});
  auto pid_file = heal_pid_file(args().events_file);
  fs::create_directories(pid_file.parent_path());
  // The verb runs inside the test process, so a record with the test's own pid is what the pass
  // takes for its own.
  t::write_file(pid_file, heal_pid::record_text(static_cast<std::uint32_t>(::getpid())));
  auto r = verb(w);
  EXPECT_EQ(r.status, 0) << r.err;
  // One summary line shows that one root was handled.
  EXPECT_EQ(r.out, "pr heal: seen=0 healed=0 unknown=0 skipped=\n");
  EXPECT_FALSE(fs::exists(pid_file)) << "the pass removes the pid file that names it";

  // Pid 1 is not this process, so the cleanup must not touch the file.
  t::write_file(pid_file, "1\n");
  w.insert(w.end(), {"--cwd", other.string()});
  r = verb(w);
  EXPECT_EQ(r.out, "pr heal: seen=0 healed=0 unknown=0 skipped=\npr heal: seen=0 healed=0 unknown=0 skipped=\n");
  EXPECT_TRUE(fs::exists(pid_file)) << "another process's pid file is left alone";
  auto ticks = rows_of(args().events_file, "pr_heal_tick");
  // One row comes from the single-root pass and two from the pass over both roots, in the order
  // the roots were given.
  ASSERT_EQ(ticks.size(), 3u);
  EXPECT_EQ(ticks[1]["root"], args().cwd.string());
  EXPECT_EQ(ticks[2]["root"], other.string());

  // A deadline already past runs no root.
  Args a = args();
  a.roots = {a.cwd, other};
  a.deadline = Clock::now() - 1s;
  std::ostringstream out, err;
  // No root runs, so nothing is folded and the status keeps its start value of 0.
  EXPECT_EQ(run_roots_apply(a, false, Io{out, err}), 0);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(rows_of(args().events_file, "pr_heal_tick").size(), 3u);
}

// The detached pass: a stand-in program records its arguments and stays alive.
class Detached : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = (t::tree() / "jiv-agents").string();
    // exec replaces the shell with sleep under the same pid, so the recorded pid stays alive for
    // later launches to find, and killing it leaves no second process behind.
    t::write_file(exe, "#!/bin/sh\necho \"$*\" > '" + (t::tree() / "child-args").string() + "'\nexec sleep 30\n");
    fs::permissions(exe, fs::perms::owner_all);
    a.events_file = (t::tree() / "j" / "events.jsonl").string();
    a.all = a.apply = a.detach = true;
    fs::create_directories(t::tree() / "j");
  }
  // spawn_detached never waits for its child, so the test has to end it and also collect it, or it
  // would stay as a zombie.
  void TearDown() override {
    for (pid_t p : children) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
  }
  // The pid the pid file records, as this test's child to end later.
  std::optional<pid_t> recorded() {
    // A missing or unreadable record gives no pid; a found one is noted for TearDown first, so the
    // child is ended even when a later check fails.
    if (!fs::exists(heal_pid_file(a.events_file))) return std::nullopt;
    auto rec = heal_pid::parse_record(t::read_file(heal_pid_file(a.events_file)));
    if (!rec) return std::nullopt;
    children.push_back(static_cast<pid_t>(rec->pid));
    return static_cast<pid_t>(rec->pid);
  }
  std::vector<Json> arm_rows() const { return rows_of(a.events_file, "control_plane_tick"); }

  std::string exe;
  Args a;
  std::vector<pid_t> children;
};

TEST_F(Detached, OneBackgroundPassAtATime) {
  // --detach stands here twice, to show that every copy is dropped while the repeated --cwd words
  // keep their order.
  const std::vector<std::string> words = {"--all", "--detach", "--apply", "--cwd", "/r1", "--detach", "--cwd", "/r2"};
  std::ostringstream out, err;
  EXPECT_EQ(run_detached(a, words, exe, Io{out, err}), 0);
  auto pid = recorded();
  ASSERT_TRUE(pid);
  auto rows = arm_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["acted"], 1);
  EXPECT_EQ(rows[0]["detail"], "spawned pid " + std::to_string(*pid));
  EXPECT_TRUE(t::eventually([&] { return fs::exists(t::tree() / "child-args"); }));
  // The shell creates the file before echo fills it, so its existence is not enough and the
  // content is polled for as well.
  EXPECT_TRUE(t::eventually([&] { return t::read_file(t::tree() / "child-args") == "pr-heal --all --apply --cwd /r1 --cwd /r2\n"; }));
  EXPECT_EQ(heal_pid::parse_record(t::read_file(heal_pid_file(a.events_file)))->start.has_value(), true)
      << "the start time proves the writer";

  // The first child is still asleep, so this launch must find it and start nothing.
  EXPECT_EQ(run_detached(a, words, exe, Io{out, err}), 0);
  rows = arm_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["acted"], 0);
  EXPECT_EQ(rows[1]["skip_reason"], "in_flight");
  EXPECT_EQ(rows[1]["detail"], "pid " + std::to_string(*pid) + " is still running the drive loop");
  EXPECT_EQ(err.str(), "");
}

// Each thread has its own streams, as string streams may not be written from two threads; the
// arguments are shared but only read.
TEST_F(Detached, TwoLaunchesAtOnceStartOnePass) {
  const std::vector<std::string> words = {"--all", "--apply", "--detach"};
  std::ostringstream out1, err1, out2, err2;
  std::thread first([&] { run_detached(a, words, exe, Io{out1, err1}); });
  std::thread second([&] { run_detached(a, words, exe, Io{out2, err2}); });
  first.join();
  second.join();
  // This also registers the child for TearDown.
  ASSERT_TRUE(recorded());
  auto rows = arm_rows();
  ASSERT_EQ(rows.size(), 2u);
  int spawned = 0;
  // Either thread may win, so the order of the rows is open; the sum must be 1 + 0 = 1.
  for (const auto& r : rows) spawned += r["acted"].get<int>();
  EXPECT_EQ(spawned, 1);
}

TEST_F(Detached, APausedDispatchStartsNothing) {
  const auto sentinel = t::tree() / "home/.jiv/loops-paused.json";
  const auto breaker = t::tree() / "home/.jiv/agents/fleet-stop.json";
  struct Case {
    std::optional<std::string> sentinel, breaker;
    std::string reason;
  };
  // One case for the pause file, one for a fleet stop that holds spawns, and one for a stop file
  // that cannot be parsed, which also blocks the launch but under its own reason.
  for (const Case& c : std::vector<Case>{
           {R"({"who":"op","paused_at":1})", std::nullopt, "loops_paused"},
           {std::nullopt, R"({"version":1,"state":"stopped","generation":3,"changed_at":"","changed_by":"","reason":"","holds":["spawns"]})", "fleet_stop"},
           {std::nullopt, "not json", "fleet_stop_unavailable"},
       }) {
    // Both files go first, so that a case never sees the state the one before it left.
    fs::remove(sentinel);
    fs::remove(breaker);
    if (c.sentinel) t::write_file(sentinel, *c.sentinel);
    if (c.breaker) t::write_file(breaker, *c.breaker);
    std::ostringstream out, err;
    EXPECT_EQ(run_detached(a, std::vector<std::string>{"--all", "--apply", "--detach"}, exe, Io{out, err}), 0);
    auto rows = arm_rows();
    ASSERT_FALSE(rows.empty());
    // Rows pile up over the cases, so the last one belongs to the launch just made.
    EXPECT_EQ(rows.back()["skip_reason"], c.reason);
    EXPECT_EQ(rows.back()["acted"], 0);
    EXPECT_FALSE(rows.back()["detail"].get<std::string>().empty()) << c.reason;
  }
  // The pause check comes before the lock and the start, so no case leaves a pid file or a child.
  EXPECT_FALSE(fs::exists(heal_pid_file(a.events_file)));
  EXPECT_FALSE(fs::exists(t::tree() / "child-args"));
}

TEST_F(Detached, AStartThatFailsIsAnArmRow) {
  std::ostringstream out, err;
  // The program does not exist, so the start itself fails; the launch still returns 0 and reports
  // the failure in its row.
  EXPECT_EQ(run_detached(a, std::vector<std::string>{"--all", "--apply"}, (t::tree() / "missing").string(), Io{out, err}), 0);
  auto rows = arm_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["skip_reason"], "spawn_failed");
  EXPECT_EQ(rows[0]["detail"], "No such file or directory");
  // The pid file is written only after a successful start.
  EXPECT_FALSE(fs::exists(heal_pid_file(a.events_file)));
}

}  // namespace
}  // namespace jiv::heal
