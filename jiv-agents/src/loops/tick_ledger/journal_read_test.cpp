/*
 * Checks the journal folds, the starvation rules and the launchd parsing against small hand-made
 * inputs. Journal lines are built by `row` and `tick` at offsets from a fixed time, then either
 * written through Journals and read back or parsed straight into rows for the pure folds. The
 * launchd parsers get literal text, while the live functions run a shell script that stands first
 * on PATH and logs its calls, so a test can tell whether and how launchctl was run.
 */
#include "loops/tick_ledger/journal_read.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "loops/pause/loops_pause.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::tick_ledger {
namespace journal_read_test {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// Handed to the readers as `now`, so ages come out exact whatever the machine's clock says.
constexpr std::uint64_t kNow = 1735689600 + 30 * 86400;  // 2025-01-31T00:00:00Z

std::string stamp(std::uint64_t secs) { return time_text::rfc3339_like_from_secs(secs); }

// One journal line with its line feed, so that results can be joined into a file with plus.
std::string row(const std::string& type, std::uint64_t at, const OJson& data) {
  return OJson{{"ts", stamp(at)}, {"type", type}, {"source", "t"}, {"data", data}}.dump() + "\n";
}

// The defaults describe an idle tick with no reason given, and `extra` overrides them key by key:
// {{"acted", 1}} replaces the 0 and leaves the rest.
std::string tick(const std::string& arm, std::uint64_t at, OJson extra = OJson::object()) {
  OJson data = {{"arm", arm}, {"scheduler", "daemon"}, {"acted", 0}, {"skip_reason", nullptr}};
  for (auto& [k, v] : extra.items()) data[k] = v;
  return row("control_plane_tick", at, data);
}

// Returns a copy, so changing the result leaves the list as it was. A missing arm fails the test
// and yields a default status.
ArmStatus named(const std::vector<ArmStatus>& all, const std::string& arm) {
  for (const auto& s : all)
    if (s.arm == arm) return s;
  ADD_FAILURE() << "no status for " << arm;
  return {};
}

// Two journals outside the state root: the stores beside them are their own.
struct Journals {
  // Each name gets a home of its own, so two instances in one test do not share files.
  explicit Journals(const char* name = "j") : home(tree() / name / "agents") {}
  fs::path home;
  // Built from `home`, which therefore has to stay declared above it.
  std::vector<fs::path> paths = journals(paths::AgentsHome::at(home));
  void add(std::size_t i, const std::string& text) {
    fs::create_directories(paths[i].parent_path());
    // Rewrites the file with its old text in front, so repeated calls build one journal in call
    // order.
    write_file(paths[i], read_file(paths[i]) + text);
  }
  // Plain text in the place of the store beside the journal makes the store refuse, which sends
  // journal_rows to the live file.
  void refuse(std::size_t i) { write_file(paths[i].parent_path() / "events.db", "tiny"); }
};

TEST(TickJournals, ArmsAreFoldedFromBothJournalsOverSevenDays) {
  Journals j;
  // The "other" row is newer and names the same arm, yet must not count as a tick; the broken and
  // the blank line must not stop the read.
  j.add(0, tick("reap", kNow - 30, {{"acted", 2}}) + row("other", kNow, {{"arm", "reap"}}) + "not json\n\n");
  j.add(1, tick("retire", kNow - 40) +
               row("pr_heal_tick", kNow - 50, {{"seen", 1}, {"rebased", 1}, {"reran", 0}, {"escalated", 0}}));
  auto arms = read_arms(j.paths, kNow);
  // Counts the arms the fold reports, ticks or no ticks, so it changes when an arm is added or
  // removed.
  ASSERT_EQ(arms.size(), 25u);
  EXPECT_EQ(named(arms, "reap").acted, 2u);
  EXPECT_EQ(named(arms, "retire").age_s, 40u);
  EXPECT_EQ(named(arms, "heal").acted, 1u);
  // The row carries no still_red, and the detail shows it as 0.
  EXPECT_EQ(named(arms, "heal").detail, "seen=1 rebased=1 reran=0 escalated=0 still_red=0");
}

TEST(TickJournals, AStoreThatRefusesGivesTheWholeLiveFile) {
  Journals j;
  // Nine days old, so outside both the one-day cut asked for below and the week that
  // read_tick_trace uses.
  const std::string old_tick = tick("reap", kNow - 9 * 86400);
  j.add(0, old_tick + row("pr_watch_tick_end", kNow - 5, {{"phase", "merge"}}) + row("unrelated", kNow, {}) +
               "{\"broken\":\r\n" + tick("retire", kNow - 1));
  j.refuse(0);
  // Asks for one type and one day, yet the old tick, the end row, the unrelated row and the retire
  // tick all come back, in file order.
  auto rows = journal_rows(j.paths, {"control_plane_tick"}, static_cast<std::int64_t>(kNow - 86400) * 1000);
  ASSERT_EQ(rows.size(), 4u) << "every type and age of the live file, the broken line skipped";
  EXPECT_EQ(rows[2]["type"], "unrelated");
  EXPECT_EQ(named(arms_from_rows(rows, kNow), "reap").age_s, 9u * 86400) << "the fold reads what it is given";
  TickTrace trace = read_tick_trace(j.paths, kNow);
  EXPECT_EQ(trace.end_age_s, 5u);
  EXPECT_EQ(trace.end_phase, "merge");
  EXPECT_FALSE(trace.attempt_stamp) << "other types are still ignored";
  // An unreadable file adds nothing.
  Journals gone("gone");
  // No journal was written in this home, so after the refusal there is no live file to map either.
  gone.refuse(0);
  EXPECT_TRUE(journal_rows(gone.paths, {"control_plane_tick"}, 0).empty());
}

TEST(TickTrace, TheNewestAttemptAndEndOfThePrWatcher) {
  Journals j;
  // The newer attempt is written first, so taking the last row of the file would give the wrong
  // stamp. The two end rows share a stamp to test the tie, and the nine-day-old one falls outside
  // the week.
  j.add(0, row("pr_watch_tick_attempt", kNow - 100, {}) + row("pr_watch_tick_attempt", kNow - 300, {}) +
               row("pr_watch_tick_end", kNow - 200, {{"phase", "sweep"}, {"outcome", "ok"}, {"cut", {"merge", 3, "sweep"}}}) +
               row("pr_watch_tick_end", kNow - 200, {{"phase", "merge"}, {"outcome", "cut"}, {"cut", {"merge", 3, "sweep"}}}) +
               row("pr_watch_tick_end", kNow - 9 * 86400, {{"phase", "ancient"}}));
  TickTrace t = read_tick_trace(j.paths, kNow);
  EXPECT_EQ(t.attempt_stamp, kNow - 100);
  EXPECT_EQ(t.attempt_age_s, 100u);
  EXPECT_EQ(t.end_age_s, 200u);
  EXPECT_EQ(t.end_phase, "merge") << "of equal stamps the later row wins";
  EXPECT_EQ(t.end_outcome, "cut");
  // The 3 in the array is dropped because it is not a string.
  EXPECT_EQ(t.cut_phases, (std::vector<std::string>{"merge", "sweep"}));
  EXPECT_FALSE(t.foreign_plist_path || t.dispatch_pause);

  // Newer than the rows above and with fields of the wrong type, so it must clear the phase,
  // outcome and cut phases they set, not keep them.
  j.add(0, row("pr_watch_tick_end", kNow - 10, {{"outcome", 4}, {"cut", "merge"}}));
  t = read_tick_trace(j.paths, kNow);
  EXPECT_FALSE(t.end_phase) << "a newer end row without a phase leaves none";
  EXPECT_FALSE(t.end_outcome);
  EXPECT_FALSE(t.cut_phases) << "a cut that is a string gives no phases";
  EXPECT_EQ(t.end_age_s, 10u);
}

TEST(StarvedArms, AnArmThatRanButNeverActedIsStarved) {
  // The threshold in seconds; the two boundary cases below sit exactly on it and one second inside
  // it.
  constexpr std::uint64_t S = 3600;
  // Cases with a tick 50 s ago keep the arm fresh, so the older tick decides. The stale case has
  // its single idle tick at 500 s, well within S, so it is the staleness that holds back the mark.
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    bool starved;
  } cases[] = {
      {"idle ticks", {tick("reap", kNow - 100), tick("reap", kNow - 50)}, true},
      {"a starved reason is no reason", {tick("reap", kNow - 100, {{"skip_reason", "starved"}}), tick("reap", kNow - 50)}, true},
      {"an other reason clears it", {tick("reap", kNow - 100, {{"skip_reason", "in_flight"}}), tick("reap", kNow - 50)}, false},
      {"an act clears it", {tick("reap", kNow - 100, {{"acted", 1}}), tick("reap", kNow - 50)}, false},
      {"an act exactly S ago is not recent", {tick("reap", kNow - S, {{"acted", 1}}), tick("reap", kNow - 50)}, true},
      {"an act S - 1 ago is recent", {tick("reap", kNow - (S - 1), {{"acted", 1}}), tick("reap", kNow - 50)}, false},
      {"a stale arm is not starved", {tick("reap", kNow - 500)}, false},
      {"a failing arm is not starved", {tick("reap", kNow - 50, {{"skip_reason", "error"}})}, false},
  };
  for (const auto& c : cases) {
    std::vector<OJson> rows;
    for (const auto& r : c.rows) rows.push_back(OJson::parse(r));
    // The statuses come from the same rows that are then marked, as in read_arms_starved.
    auto statuses = arms_from_rows(rows, kNow);
    mark_starved_rows(rows, statuses, kNow, S);
    EXPECT_EQ(named(statuses, "reap").starved, c.starved) << c.name;
    EXPECT_FALSE(named(statuses, "retire").starved) << c.name << ": an unobserved arm is never starved";
  }
  // A heal pass that changed nothing is a tick that did nothing; a switched-off arm is never starved.
  std::vector<OJson> heal = {OJson::parse(row("pr_heal_tick", kNow - 60, {{"rebased", 0}, {"reran", 0}, {"escalated", 0}})),
                             OJson::parse(tick("slot_cutover", kNow - 60))};
  auto statuses = arms_from_rows(heal, kNow);
  // Called for its check alone: it fails the test if the fold has no heal arm.
  named(statuses, "heal");
  // Set on the list itself, since `named` would only change a copy. The arm's tick is as idle as
  // the heal one, so the "false" value alone spares it.
  for (auto& s : statuses)
    if (s.arm == "slot_cutover") s.arm_value = "false";
  mark_starved_rows(heal, statuses, kNow, S);
  EXPECT_TRUE(named(statuses, "heal").starved);
  EXPECT_FALSE(named(statuses, "slot_cutover").starved);
  // With no rows there are no ticks, and the marking returns before it looks at a status.
  auto none = arms_from_rows({}, kNow);
  mark_starved_rows({}, none, kNow, S);
  for (const auto& s : none) EXPECT_FALSE(s.starved) << s.arm;
}

TEST(StarvedArms, TheWindowStaysAWeekUnderAShorterThreshold) {
  // read_arms_starved takes its threshold from this configuration, here one hour in place of the
  // default.
  write_file(tree() / "home" / ".jiv" / "config.toml", "[notify]\narm_starved_after_s = 3600\n");
  Journals j;
  // Acted two days ago, idle within the hour: starved under one hour. The act
  // two days back is read (the week's window), but does not decide.
  j.add(0, tick("reap", kNow - 2 * 86400, {{"acted", 1}}) + tick("reap", kNow - 60) +
               tick("retire", kNow - 2 * 86400, {{"acted", 1}, {"interval_s", 600'000}}));
  auto statuses = read_arms_starved(j.paths, kNow);
  EXPECT_TRUE(named(statuses, "reap").starved);
  EXPECT_FALSE(named(statuses, "retire").starved) << "no tick in the last hour";
  EXPECT_EQ(named(statuses, "active_backlog").arm_value, "false") << "the switches are filled";
  fs::remove(tree() / "home" / ".jiv" / "config.toml");
  // Same journal, longer threshold: the act two days ago now lies inside the window and clears the
  // mark.
  EXPECT_FALSE(named(read_arms_starved(j.paths, kNow), "reap").starved) << "a week decides by default";
}

TEST(Launchd, TheListingFoldsTheWatchedLabelsAndTheDeadOnes) {
  LaunchdFold empty = parse_launchctl_list("");
  // One entry for each watched label even though the listing is empty.
  ASSERT_EQ(empty.labels.size(), 7u);
  for (const auto& f : empty.labels) EXPECT_EQ(f.json().dump(), R"({"label":")" + f.label + R"(","loaded":false,"exit":null})");
  EXPECT_TRUE(empty.dead.empty());
  // Each line tries one shape: a carriage return, a running job with no status, a failure, a
  // negative status, a label outside the system, spaces for tabs, a plus sign and a number beyond
  // int64.
  const std::string text =
      "PID\tStatus\tLabel\n"
      "-\t0\tlocal.jiv.pr-watcher\r\n"
      "123\t-\tlocal.jiv.groom\n"
      "-\t78\tlocal.jiv.sync-backlog\n"
      "-\t-9\tlocal.jiv.other\n"
      "-\t1\tlocal.other.job\n"
      "- 5 local.jiv.autocontinue\n"
      "-\t+3\tcom.user.autocorrect\n"
      "-\t99999999999999999999\tlocal.jiv.board-server\n";
  LaunchdFold f = parse_launchctl_list(text);
  // A label that is not found gives default facts, which also read as not loaded.
  auto label = [&](const std::string& l) {
    for (const auto& x : f.labels)
      if (x.label == l) return x;
    return LaunchdLabelFacts{};
  };
  EXPECT_EQ(label("local.jiv.pr-watcher").json().dump(), R"({"label":"local.jiv.pr-watcher","loaded":true,"exit":0})");
  EXPECT_EQ(label("local.jiv.groom").json().dump(), R"({"label":"local.jiv.groom","loaded":true,"exit":null})");
  EXPECT_EQ(label("local.jiv.sync-backlog").exit, 78);
  EXPECT_FALSE(label("local.jiv.autocontinue").loaded) << "spaces are not tabs";
  EXPECT_TRUE(label("local.jiv.board-server").loaded);
  EXPECT_FALSE(label("local.jiv.board-server").exit) << "out of range";
  // The statuses 78, -9 and +3, in listing order. local.other.job failed too but is not a system
  // label, and board-server has no status that could be read.
  ASSERT_EQ(f.dead.size(), 3u);
  EXPECT_EQ(f.dead[0].json().dump(), R"({"label":"local.jiv.sync-backlog","loaded":true,"exit":78})");
  // Dead although it is not among the watched labels.
  EXPECT_EQ(f.dead[1].label, "local.jiv.other");
  EXPECT_EQ(f.dead[1].exit, -9);
  EXPECT_EQ(f.dead[2].label, "com.user.autocorrect");
  EXPECT_EQ(f.dead[2].exit, 3);
}

TEST(Launchd, APlistElsewhereIsForeignButALinkToTheExpectedOneIsNot) {
  const fs::path home = tree() / "h";
  const fs::path expected = home / "Library/LaunchAgents/local.jiv.pr-watcher.plist";
  // Runs before the file is written, so only the comparison of the paths as text can accept it.
  EXPECT_FALSE(foreign_plist_path("\tpath = " + expected.string() + "\n", home.string()))
      << "the expected path as written, though no file is there";
  EXPECT_EQ(foreign_plist_path("state = running\n  path = /opt/other/local.jiv.pr-watcher.plist  \n", home.string()),
            "/opt/other/local.jiv.pr-watcher.plist");
  // The target has to exist from here on: canonical must resolve both the link and the expected
  // path to find them equal.
  write_file(expected, "<plist/>");
  const fs::path link = tree() / "elsewhere.plist";
  fs::create_symlink(expected, link);
  EXPECT_FALSE(foreign_plist_path("path = " + link.string() + "\n", home.string()));
  // Without spaces around the equals sign the line is not taken for a path at all.
  EXPECT_FALSE(foreign_plist_path("no path here\npath=" + link.string(), home.string()));
}

// A launchctl first on PATH that logs its arguments and answers as told.
struct FakeLaunchctl {
  fs::path dir = tree() / "fakebin";
  fs::path log = tree() / "launchctl.log";
  // Holds the changed PATH for as long as the fake is in scope; a pointer because it is set in the
  // constructor body, once the script is written.
  std::unique_ptr<jiv::testing::EnvScope> path_scope;
  explicit FakeLaunchctl(const std::string& list_body, const std::string& print_body) {
    // The log is appended to, so a log of exactly one line shows exactly one run. The two bodies
    // are shell text placed into the case branches.
    write_file(dir / "launchctl", "#!/bin/sh\necho \"$@\" >> '" + log.string() +
                                      "'\ncase \"$1\" in\n  list) " + list_body + " ;;\n  print) " + print_body +
                                      " ;;\nesac\n");
    ::chmod((dir / "launchctl").c_str(), 0755);
    const char* was = ::getenv("PATH");
    // The old PATH stays behind the fake's directory because the script still needs commands such
    // as sleep.
    path_scope = std::make_unique<jiv::testing::EnvScope>("PATH", dir.string() + ":" + (was ? was : "/usr/bin:/bin"));
  }
};

TEST(Launchd, TheLiveFoldRunsTheListingUnderItsBound) {
  {
    // The doubled backslashes leave \t and \n for the shell's printf to expand.
    FakeLaunchctl fake("printf 'PID\\tStatus\\tLabel\\n-\\t0\\tlocal.jiv.pr-watcher\\n'; exit 0", "exit 0");
    auto fold = launchd_fold_live();
    ASSERT_TRUE(fold);
    EXPECT_TRUE(fold->labels[0].loaded);
    EXPECT_EQ(read_file(fake.log), "list\n");
  }
  {
    // The listing is the same as above and only the exit status differs, so that alone must turn
    // the result into none.
    FakeLaunchctl fake("printf 'PID\\tStatus\\tLabel\\n-\\t0\\tlocal.jiv.pr-watcher\\n'; exit 1", "exit 0");
    EXPECT_FALSE(launchd_fold_live()) << "a failing listing gives no fold";
  }
  {
    // Sleeps 30 s against a bound of 5 s.
    FakeLaunchctl fake("sleep 30", "exit 0");
    EXPECT_FALSE(launchd_fold_live()) << "a hung listing is cut at its bound";
  }
}

TEST(Launchd, TheLiveTraceAsksLaunchdOnlyForAStalePrWatcher) {
  const std::string home = ::getenv("HOME");
  FakeLaunchctl fake("exit 0", "echo '  path = /opt/x/local.jiv.pr-watcher.plist'; exit 0");
  Journals j;
  // Folded from no rows, so no arm is stale and the trace returns before it builds a command.
  auto statuses = arms_from_rows({}, kNow);
  TickTrace t = read_tick_trace_live(j.paths, statuses, kNow);
  EXPECT_FALSE(t.foreign_plist_path);
  EXPECT_FALSE(fs::exists(fake.log)) << "no stale PR-watcher arm runs no launchctl";
  EXPECT_FALSE(t.dispatch_pause);

  // The last tick is 5000 s old with an interval of 600 s, which makes the arm stale, and its
  // scheduler is the exact text the trace looks for.
  j.add(0, tick("watchdog", kNow - 5000, {{"scheduler", "launchd:local.jiv.pr-watcher"}, {"interval_s", 600}}));
  statuses = read_arms(j.paths, kNow);
  ASSERT_TRUE(named(statuses, "watchdog").stale);
  t = read_tick_trace_live(j.paths, statuses, kNow);
  EXPECT_EQ(t.foreign_plist_path, "/opt/x/local.jiv.pr-watcher.plist");
  // A single line, so launchctl ran once for this trace and not at all for the one before.
  EXPECT_EQ(read_file(fake.log), "print gui/" + std::to_string(::getuid()) + "/local.jiv.pr-watcher\n")
      << "the real uid names the domain";

  // The dispatch pause: a sentinel pause with no incident; a stop that holds only merges is none.
  write_file(paths::AgentsHome::from_env().path() / "fleet-stop.json",
             R"({"version":1,"state":"stopped","generation":2,"changed_at":"","changed_by":"","reason":"x","holds":["merges"]})");
  // Empty statuses keep launchctl out of it, leaving the pause as the only live fact under test.
  EXPECT_FALSE(read_tick_trace_live(j.paths, {}, kNow).dispatch_pause);
  // Written while the merge-only stop is still in place, so the pause seen next comes from this
  // sentinel, as its detail shows by naming who paused.
  write_file(*loops_pause::sentinel_path(), R"({"who":"ops","paused_at":1})");
  auto paused = read_tick_trace_live(j.paths, {}, kNow).dispatch_pause;
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->detail(), "loops paused by ops");
  (void)home;
}

TEST(Launchd, AHungPrintIsCutAndLeavesNoPath) {
  // The print hangs for 30 s against its bound of 2 s; the trace must still come back, with the
  // path left absent.
  FakeLaunchctl fake("exit 0", "sleep 30");
  Journals j;
  j.add(0, tick("pr_watch_merge", kNow - 5000, {{"scheduler", "launchd:local.jiv.pr-watcher"}}));
  EXPECT_FALSE(read_tick_trace_live(j.paths, read_arms(j.paths, kNow), kNow).foreign_plist_path);
}

}  // namespace
}  // namespace journal_read_test
}  // namespace jiv::tick_ledger
