/*
 * Checks heal's journal rows, status line, argument parsing and run helpers through their public
 * functions. The journal tests write real rows into a directory of their own under the test tree,
 * then import and query them, so they cover the whole path from facts to stored row to printed
 * text. Times are passed in as arguments where a result depends on them, which keeps the expected
 * ages and timeouts exact. The status test also starts a real child process, because live pids are
 * part of the line it compares.
 */
#include "pr/heal/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "pr/heal/apply.h"
#include "pr/heal/verb.h"
#include "pr/heal_pid/heal_pid.h"

// POSIX leaves this declaration to the program; the child started below inherits this environment.
extern char** environ;

namespace jiv::heal {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using namespace std::chrono_literals;

// The same clock and unit that the one-argument status_line uses, so offsets from it match the
// ages computed there.
std::int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Imports before querying, as status_line does. A failed query gives an empty list, which the
// callers' size checks catch, while a row that is not JSON throws and fails the test.
std::vector<Json> rows_of(const fs::path& journal, const std::string& type) {
  (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = {type};
  std::vector<Json> out;
  if (auto rows = event_store::query_events(journal, q))
    for (const auto& r : *rows) out.push_back(Json::parse(r.line));
  return out;
}

// Gives each test its own journal directory so rows of one do not show up in another. The working
// directory is used here as text for the row's root.
Args in_dir(const std::string& name) {
  Args a;
  a.cwd = "/work/root";
  a.events_file = (t::tree() / name / "events.jsonl").string();
  fs::create_directories(t::tree() / name);
  return a;
}

TEST(TickData, KeysInOrderAndTheFoldedCounts) {
  TickFacts f;
  // The "reran" counter is planted to clash with the fixed key of that name, which must win with
  // the single rerun key's count of 1.
  f.counters = {{"still_red", 2}, {"skip_escalate_only", 1}, {"healed", 4}, {"reran", 99}};
  f.unknown = 3;
  f.rerun_keys = {"s:1"};
  f.elapsed_s = 1.23456;
  f.acted_prs = {"7", "+8", "x", "-1"};
  f.states = {{"7", {"h", "d"}}};
  Json d = tick_data("/r", f);
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  // The counters come right after root in alphabetical order, because they sit in a std::map;
  // "reran" therefore appears among them and not beside "rebased".
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "healed", "reran", "skip_escalate_only", "still_red", "unknown", "dry_run",
                                            "seen", "rebased", "escalated", "rerun_keys", "acted_prs", "pr_states",
                                            "duration_s"}));
  // 2 still_red + 1 skip_escalate_only + 3 unknown.
  EXPECT_EQ(d["escalated"], 6);
  EXPECT_EQ(d["reran"], 1) << "a counter named like a fixed key keeps its place and takes the later value";
  EXPECT_EQ(d["seen"], 0);
  EXPECT_EQ(d["rebased"], 0);
  // "+8" is read as 8, while "x" and "-1" are dropped.
  EXPECT_EQ(d["acted_prs"], Json::parse("[7,8]"));
  EXPECT_EQ(d["pr_states"], Json::parse(R"({"7":{"head":"h","digest":"d"}})"));
  EXPECT_DOUBLE_EQ(d["duration_s"].get<double>(), 1.235);

  Json bare = tick_data("/r", TickFacts{});
  // Empty lists and maps leave their keys out, whereas the counts below are written as 0.
  for (auto k : {"rerun_keys", "acted_prs", "pr_states"}) EXPECT_FALSE(bare.contains(k)) << k;
  EXPECT_EQ(bare["seen"], 0);
  EXPECT_EQ(bare["rebased"], 0);
}

TEST(StatusLine, ArmedUnarmedAgesAndLivePids) {
  Args a = in_dir("status");
  const std::string unarmed =
      "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)";
  EXPECT_EQ(status_line(a), unarmed);
  a.armed = true;
  // Armed, but the journal has no row yet.
  EXPECT_EQ(status_line(a), "Heal: armed; never ran");

  std::ostringstream err;
  TickFacts f;
  f.counters = {{"healed", 2}, {"rebased", 1}, {"still_red", 1}};
  f.acted_prs = {"12", "13"};
  f.rerun_keys = {"a:1", "b:2"};
  // Taken before the row is written, so the row's stamp is at or after it and the ages below
  // cannot come out larger than the offsets suggest.
  const auto before = now_unix();
  emit_tick_event(a, f, err);
  EXPECT_EQ(err.str(), "");
  auto rows = rows_of(a.events_file, "pr_heal_tick");
  ASSERT_EQ(rows.size(), 1u);
  // Read back from the row, since the emitter picks the stamp and the status line repeats it.
  const std::string ts = rows[0]["ts"];
  EXPECT_EQ(rows[0]["source"], "pr-heal");

  a.armed = false;
  EXPECT_EQ(status_line(a), unarmed) << "unarmed reads nothing, even with rows";
  a.armed = true;
  const std::string head = "Heal: armed; last run " + ts + " (";
  // The counts trace back to the facts: two rerun keys give "reran 2", and the one still_red gives
  // "escalated 1".
  const std::string tail = ", root /work/root); healed 2, rebased 1, reran 2, escalated 1; acted on PR 12, 13; in-flight ";
  EXPECT_EQ(status_line(a, before + 59), head + "0m ago" + tail + "none");
  // 25 hours is past the 86400 s limit, so the age switches from minutes to whole days.
  EXPECT_EQ(status_line(a, before + 25 * 3600), head + "1d ago" + tail + "none");
  EXPECT_EQ(status_line(a, before - 100), head + "0m ago" + tail + "none") << "a stamp in the future";

  // Two live heal runs recorded beside the journal: this process and a child.
  pid_t child = -1;
  std::vector<std::string> argv = {"/bin/sleep", "30"};
  // posix_spawn wants a null-terminated array of mutable char pointers; these point into argv,
  // which must outlive the call.
  std::vector<char*> raw = {argv[0].data(), argv[1].data(), nullptr};
  // This has to stop the test on failure: with child still -1, the kill further down would go to
  // every process this one may signal.
  ASSERT_EQ(::posix_spawn(&child, raw[0], nullptr, nullptr, raw.data(), environ), 0);
  fs::create_directories(events_dir(a.events_file) / "heal");
  t::write_file(heal_pid_file(a.events_file), heal_pid::record_text(static_cast<std::uint32_t>(::getpid())));
  // A second file name in the same directory shows that live runs are found beyond the one path
  // heal_pid_file gives.
  t::write_file(events_dir(a.events_file) / "heal" / "pr-heal.other.pid",
                heal_pid::record_text(static_cast<std::uint32_t>(child)));
  // The line lists pids in ascending order, and the child's may be the smaller one once the
  // system's pid numbers wrap around.
  const auto lo = std::min<pid_t>(child, ::getpid()), hi = std::max<pid_t>(child, ::getpid());
  EXPECT_EQ(status_line(a, before + 59), head + "0m ago" + tail + std::to_string(lo) + "," + std::to_string(hi));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // This process is still alive, so its record would keep showing as in flight in the check below.
  fs::remove_all(events_dir(a.events_file) / "heal");

  // A newer row without counters or acted pull requests.
  emit_tick_event(a, TickFacts{}, err);
  // The empty run is now the last row, so the earlier counts must be gone from the line.
  auto line = status_line(a, before + 59);
  EXPECT_NE(line.find("healed 0, rebased 0, reran 0, escalated 0; acted on nothing; in-flight none"), std::string::npos)
      << line;
}

TEST(FlakeRows, PerKeyAndGuards) {
  const std::string text =
      R"({"type":"pr_heal_flake","data":{"key":"K","key_guard":"s:1:a"}})" "\n"
      R"({"type":"pr_heal_flake","data":{"key":"K","node_id":"ab-12cd","key_guard":"s:2:a"}})" "\n"
      "not json\n"
      R"({"type":"pr_heal_tick","data":{"key":"K","key_guard":"tick"}})" "\n"
      R"({"type":"pr_heal_flake","data":{"key":"K","node_id":7}})" "\n"
      R"({"type":"pr_heal_flake","data":{"key":"L","key_guard":"s:3:b"}})" "\n"
      R"({"type":"pr_heal_flake"})";
  // Three rows carry key K: one without a node id, one with a text id and one whose id is the
  // number 7, which counts as none. The broken line between them is skipped.
  EXPECT_EQ(flake_rows_for_key(text, "K"),
            (std::vector<std::optional<std::string>>{std::nullopt, "ab-12cd", std::nullopt}));
  EXPECT_TRUE(flake_rows_for_key(text, "M").empty());
  // The tick row's guard is left out because of its type, and the last row has no data to read.
  EXPECT_EQ(journal_flake_guards(text), (std::set<std::string>{"s:1:a", "s:2:a", "s:3:b"}));
}

TEST(ArmRow, TheControlPlaneTickOfTheHealArm) {
  Args a = in_dir("arm");
  std::ostringstream err;
  // Two launches, one that did not start a run and one that did, cover both values of acted and an
  // outcome that is present or absent.
  emit_arm_row(a.events_file, false, "pid 9 is still running the drive loop", "in_flight", err);
  emit_arm_row(a.events_file, true, "spawned pid 10", std::nullopt, err);
  EXPECT_EQ(err.str(), "");
  auto rows = rows_of(a.events_file, "control_plane_tick");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["source"], "pr-heal");
  // The outcome is stored under skip_reason, and the 600 passed by emit_arm_row under interval_s.
  EXPECT_EQ(rows[0]["data"], Json::parse(R"({"arm":"heal","scheduler":"launchd:local.jiv.pr-watcher","acted":0,
      "interval_s":600,"skip_reason":"in_flight","detail":"pid 9 is still running the drive loop"})"));
  EXPECT_EQ(rows[1]["data"]["acted"], 1);
  // Without an outcome the key is still there, holding null.
  EXPECT_TRUE(rows[1]["data"]["skip_reason"].is_null());
}

TEST(Args, ParsingTable) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // Values are not accepted after "=", so such a word is rejected whole, and a lone "-" counts as
  // a flag, not as a pull request.
  for (const Case& c : std::vector<Case>{
           {{"--cwd"}, "--cwd needs a value"},
           {{"--events-file"}, "--events-file needs a value"},
           {{"--apply=1"}, "unknown flag: --apply=1"},
           {{"--cwd=/x"}, "unknown flag: --cwd=/x"},
           {{"12", "-"}, "unknown flag: -"},
       }) {
    auto got = parse_args(c.words);
    // Must stop here on a successful parse, as the next line reads the error.
    ASSERT_FALSE(got) << c.words.front();
    EXPECT_EQ(got.error(), c.error);
  }
  // One long command line mixes the repeat rules: the last pull request and the last --events-file
  // win, the first --cwd wins, and the second /a adds no root.
  std::vector<std::string> w = {"--gh-bin", "--all", "12", "", "34", "--cwd", "/a", "--cwd", "/b", "--cwd", "/a",
                                "--git-bin", "-g", "--apply", "--apply", "--events-file", "e1", "--events-file", "e2"};
  auto a = parse_args(w);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->gh, "--all") << "a value is taken verbatim, even a flag";
  EXPECT_FALSE(a->all);
  EXPECT_EQ(a->pr, "34");
  EXPECT_EQ(a->cwd, "/a");
  EXPECT_EQ(a->roots, (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(a->git, "-g");
  EXPECT_TRUE(a->apply);
  EXPECT_EQ(a->events_file, "e2");
  EXPECT_EQ(parse_args(std::vector<std::string>{""})->pr, "") << "an empty argument is the pull request";

  EXPECT_EQ(seam_bin("/opt/b", "jiv"), "/opt/b/jiv");
  EXPECT_EQ(seam_bin("", "jiv"), "jiv");
  EXPECT_EQ(journal_path("/x/e.jsonl"), "/x/e.jsonl");
  EXPECT_EQ(questions_store("/x/e.jsonl"), "/x/questions.jsonl");
  EXPECT_EQ(heal_pid_file("/x/e.jsonl"), "/x/heal/pr-heal.pid");
  // A bare file name has no directory part, so "." stands in and the pid file's path stays
  // relative.
  EXPECT_EQ(events_dir("e.jsonl"), ".");
  EXPECT_EQ(heal_pid_file("e.jsonl"), "./heal/pr-heal.pid");
  {
    // With no --events-file the path comes from the environment, set for this block: the parent of
    // /h/.jiv/agents is /h/.jiv.
    t::EnvScope env({{"JIV_AGENTS_HOME", std::string("/h/.jiv/agents")}});
    EXPECT_EQ(journal_path(""), "/h/.jiv/events.jsonl");
  }
  {
    t::EnvScope env({{"JIV_AGENTS_HOME", std::string("agents")}});
    EXPECT_EQ(journal_path(""), ".jiv/events.jsonl") << "an agents home without a parent";
  }

  Args timing;
  // One fixed instant serves for both the deadline and the call, so 42 s left compares exactly.
  const auto now = Clock::now();
  EXPECT_EQ(command_timeout(timing, now), 300s);
  timing.deadline = now + 42s;
  EXPECT_EQ(command_timeout(timing, now), 42s);
  timing.deadline = now - 5s;
  EXPECT_EQ(command_timeout(timing, now), 1s);
  timing.deadline = now + 900s;
  EXPECT_EQ(command_timeout(timing, now), 300s);
}

// The cases rank statuses by severity and not by number: 0, 2, 1, 3, 4, 127 from mildest to worst.
TEST(Folding, SeverityRanksAndShares) {
  struct Case {
    std::vector<int> statuses;
    int want;
  };
  for (const Case& c : std::vector<Case>{{{1, 2}, 1}, {{2, 1}, 1}, {{4, 3}, 4}, {{0, 0}, 0}, {{3, 1}, 3}, {{1, 3}, 3},
                                         {{2, 0}, 2}, {{127, 4}, 127}, {{}, 0}}) {
    // Folding starts from 0, which is also the result for an empty list.
    int folded = 0;
    for (int s : c.statuses) folded = fold_status(folded, s);
    EXPECT_EQ(folded, c.want) << ::testing::PrintToString(c.statuses);
  }
  EXPECT_EQ(root_share(90s, 3), 30s);
  EXPECT_EQ(root_share(80s, 2), 40s);
  // The division drops the remainder: 10 ns over 3 roots is 3 ns each.
  EXPECT_EQ(root_share(std::chrono::nanoseconds(10), 3), std::chrono::nanoseconds(3));
  // Both copies of --detach are removed and the other words keep their order.
  EXPECT_EQ(detached_child_args(std::vector<std::string>{"--all", "--apply", "--detach", "--detach"}),
            (std::vector<std::string>{"--all", "--apply"}));
}

}  // namespace
}  // namespace jiv::heal
