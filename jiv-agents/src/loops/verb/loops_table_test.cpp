/*
 * Tests the loops table at two levels. The red rule and the three renderers are called directly
 * with hand-made statuses and folds, so their text can be compared exactly. The last test runs the
 * built program as a child process, first on an empty home and then with one old tick in the
 * journal. That run covers what the direct calls can't: reading the journals, the repair advice
 * and the exit codes.
 */
#include "loops/verb/loops_table.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "loops/tick_ledger/tick_ledger.h"

namespace jiv::loops_verb {
namespace {

namespace t = jiv::testing;
using tick_ledger::ArmStatus;
using tick_ledger::LaunchdFold;
using tick_ledger::LaunchdLabelFacts;
using Json = json_text::Json;

// Gives a healthy arm that has been observed; each test then sets only the fields it is about.
ArmStatus arm(const std::string& name) {
  ArmStatus s;
  s.arm = name;
  s.line = name + "  ok";
  s.producer_evidence = tick_ledger::ProducerEvidence::observed;
  return s;
}

TEST(LoopsTable, TheRedRule) {
  struct Case {
    const char* what;
    ArmStatus s;
    bool red;
  };
  ArmStatus stale = arm("worker_wake");
  stale.stale = true;
  ArmStatus failing = arm("merge_sweep");
  failing.failing = true;
  // Copied from the stale arm, so only the key and its value can explain why it isn't red. The
  // `on` copy then changes just the value and must be red again.
  ArmStatus off = stale;
  off.arm_key = "active_backlog.enabled";
  off.arm_value = "false";
  ArmStatus on = off;
  on.arm_value = "true";
  // This and the upstream case start from a failing arm, which proves that the exemption outranks
  // the alarm flag.
  ArmStatus starved = failing;
  starved.starved = true;
  ArmStatus upstream = failing;
  upstream.cause = "upstream_down";
  // Lack of evidence alone is not red; a new install would otherwise fail its health check before
  // any loop had run.
  ArmStatus unseen = arm("heal");
  unseen.producer_evidence = tick_ledger::ProducerEvidence::unobserved;
  const Case cases[] = {
      {"stale", stale, true},          {"failing", failing, true},          {"switched off", off, false},
      {"switched on", on, true},       {"starved", starved, false},         {"upstream down", upstream, false},
      {"healthy", arm("heal"), false}, {"never observed", unseen, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads_red(c.s), c.red) << c.what;
}

TEST(LoopsTable, PlainAndJsonFormsWithAndWithoutAFold) {
  ArmStatus stale = arm("worker_wake");
  stale.stale = true;
  stale.line = "worker_wake  STALE";
  const std::vector<ArmStatus> statuses = {arm("heal"), stale};
  LaunchdFold fold;
  // The second label has no exit code, which must print as `-` and not as 0.
  fold.labels = {LaunchdLabelFacts{"local.jiv.pr-watcher", true, 0}, LaunchdLabelFacts{"local.jiv.groom", false, {}}};
  // The dead entry has exit 78 while the same label in the list above has 0, so the test can tell
  // that each part prints its own entry.
  fold.dead = {LaunchdLabelFacts{"local.jiv.pr-watcher", true, 78}};

  // Compared as a whole, so that a stray launchd line in the form without a fold would fail the
  // test.
  EXPECT_EQ(plain_table(statuses, std::nullopt),
            "control-plane loops, one row per scheduled loop (regenerate the doc: jiv agents loops table --markdown):\n"
            "heal  ok\nworker_wake  STALE\nlaunchd: not applicable on this host\n"
            "detail per loop: run the row's reader verb, or jiv agents loops table --json\n");
  const std::string with_fold = plain_table(statuses, fold);
  EXPECT_NE(with_fold.find("launchd labels, loaded / last exit:\n"
                           "  local.jiv.pr-watcher         loaded     exit 0\n"
                           "  local.jiv.groom              not loaded exit -\n"
                           "launchd: DEAD labels: local.jiv.pr-watcher (exit 78)\n"),
            std::string::npos)
      << with_fold;
  // Only the dead list is emptied. The two labels stay, and the JSON check near the end counts
  // them.
  fold.dead.clear();
  EXPECT_NE(plain_table(statuses, fold).find("launchd: no dead labels\n"), std::string::npos);

  auto doc = json_text::parse(json_table(statuses, std::nullopt));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  // Collects the keys in document order, since the comparison below also fixes the order in which
  // they are written.
  for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arms", "launchd", "any_red"}));
  EXPECT_EQ((*doc)["arms"].size(), 2u);
  EXPECT_EQ(json_text::compact_dumps((*doc)["launchd"]), R"({"applicable":false,"labels":[],"dead":[]})");
  // One stale arm beside a healthy one is enough to set the flag.
  EXPECT_EQ((*doc)["any_red"], true);
  auto folded = json_text::parse(json_table({arm("heal")}, fold));
  ASSERT_TRUE(folded);
  EXPECT_EQ((*folded)["launchd"]["applicable"], true);
  EXPECT_EQ((*folded)["launchd"]["labels"].size(), 2u);
  EXPECT_EQ((*folded)["any_red"], false);
}

TEST(LoopsTable, TheReferenceDocumentRowsAndSections) {
  const std::string md = markdown_table(std::nullopt);
  // Searching backwards from position 0 can match only at the start, so this means "begins with".
  EXPECT_EQ(md.rfind("# Scheduled loops\n\n", 0), 0u);
  EXPECT_NE(md.find("after changing `KNOWN_ARMS` in `jiv-agents/src/loops/tick_ledger/arms.cpp`."), std::string::npos);
  EXPECT_NE(md.find("| `heal` | `launchd:local.jiv.pr-watcher` | 600 | `auto_heal.enabled` | `pr_heal_tick` | "
                    "`jiv do pr watch status` |\n"),
            std::string::npos)
      << md;
  EXPECT_NE(md.find("| `worker_wake` | `daemon` | 60 | always | `control_plane_tick` | `jiv agents loops table` |\n"),
            std::string::npos);
  EXPECT_NE(md.find("\n### slot_cutover\n\nStart: "), std::string::npos);
  // The advice is searched for from this heading onwards, so a match in an earlier section doesn't
  // count.
  const auto slot = md.find("\n### slot_cutover\n");
  EXPECT_NE(md.find("If the row reads `unarmed`, add `[slot_cutover] enabled = true` to the daemon's `config.toml`.\n",
                    slot),
            std::string::npos);
  EXPECT_NE(md.find("\n### worker_wake\n\nStart: daemon fires, every 60s. End: a `control_plane_tick` receipt lands in "
                    "the journal. If it looks wrong, run `jiv agents loops table`. If the row reads red, its `cause=` "
                    "suffix names the next read.\n"),
            std::string::npos);
  const std::string last = "\nThe launchd fold is not applicable on this host, and the table fabricates no alarm for it.\n";
  EXPECT_TRUE(md.ends_with(last));
  // An empty fold is still a fold: launchd applies on the host, so the closing paragraph must be
  // left out.
  EXPECT_FALSE(markdown_table(LaunchdFold{}).ends_with(last));
  // One row per arm of the table.
  std::size_t rows = 0;
  // Only arm rows open with a pipe, a space and a backtick. The header starts with a plain word
  // and the rule with dashes, so neither is counted. Moving on by one character keeps the search
  // from finding the same row again.
  for (std::size_t at = md.find("\n| `"); at != std::string::npos; at = md.find("\n| `", at + 1)) ++rows;
  EXPECT_EQ(rows, tick_ledger::KNOWN_ARMS.size());
}

struct Verb {
  int code;
  std::string out, err;
};

// Runs the built program with the given words after `loops table`. PATH is narrowed to one
// directory of the test tree, so that what the child finds by name doesn't depend on the machine;
// the test expects launchd not to apply under it.
Verb table(std::vector<std::string> words) {
  t::RunOptions o;
  o.env = {{"PATH", (t::tree() / "empty-bin").string()}};
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), "loops", "table"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto r = t::run(argv, o);
  return {r.exit_code, r.out, r.err};
}

TEST(LoopsTable, TheVerbOverTheLiveJournals) {
  // A scratch home: every arm unobserved, none stale or failing.
  auto plain = table({});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_NE(plain.out.find("launchd: not applicable on this host\n"), std::string::npos);
  // The Markdown flag comes first on purpose: JSON must win whatever the order of the words.
  auto json = table({"--markdown", "--json"});
  EXPECT_EQ(json.code, 0);
  auto doc = json_text::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["arms"].size(), tick_ledger::KNOWN_ARMS.size());
  EXPECT_EQ(table({"--markdown"}).out.rfind("# Scheduled loops\n", 0), 0u);

  // A worker_wake tick 200 seconds old, with no daemon running.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // With an interval of 60 seconds, an age of 200 is more than three missed ticks, which must read
  // as stale. The row is built with the same `tick_data` that defines the format, so the test
  // follows a change of keys.
  nlohmann::ordered_json row = {{"ts", time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(now - 200))},
                                {"type", "control_plane_tick"},
                                {"source", "daemon"},
                                {"data", tick_ledger::tick_data("worker_wake", "daemon", 0, std::nullopt, std::nullopt, 60)}};
  // The first path is the journal in the agents home itself. It has to be the home the child
  // process resolves too, or the row would go unseen.
  const auto journal = tick_ledger::journals(paths::AgentsHome::from_env()).front();
  t::write_file(journal, row.dump() + "\n");
  auto red = table({});
  EXPECT_EQ(red.code, 1) << red.out;
  std::string line;
  // Walks the output line by line and keeps the one that starts with the arm's name. A last line
  // without a newline is taken to the end of the text, and the position is then set to the size so
  // that the loop ends.
  for (std::size_t at = 0; at < red.out.size();) {
    auto nl = red.out.find('\n', at);
    std::string l = red.out.substr(at, nl - at);
    if (l.rfind("worker_wake", 0) == 0) line = l;
    at = nl == std::string::npos ? red.out.size() : nl + 1;
  }
  EXPECT_NE(line.find("STALE"), std::string::npos) << line;
  // The cause is tested apart from the STALE word because a stale arm that waited on its upstream
  // would not be red.
  EXPECT_NE(line.find("cause=daemon_down"), std::string::npos) << line;
  // The table's rows carry the repair advice: the command to run and who heals it.
  EXPECT_TRUE(line.ends_with(" cause=daemon_down (daemon not running) repair: jiv agents restart heal=operator"))
      << line;
  auto advised = json_text::parse(table({"--json"}).out);
  ASSERT_TRUE(advised);
  for (const auto& a : (*advised)["arms"])
    if (a["arm"] == "worker_wake") {
      EXPECT_EQ(a["repair"], "jiv agents restart");
      EXPECT_EQ(a["heal"], "operator");
    }
  // The exit code follows the red arm in JSON as in the plain form, while the Markdown document
  // exits 0 over the same journal.
  EXPECT_EQ(table({"--json"}).code, 1);
  EXPECT_EQ(table({"--markdown"}).code, 0);

  // The verb's other words are answered beside the table.
  t::RunOptions o;
  // `status` goes through the same program but not through the table, so a red arm must not affect
  // its exit code.
  auto other = t::run({t::bin("jiv-agents").string(), "loops", "status"}, o);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "not paused\n");
}

}  // namespace
}  // namespace jiv::loops_verb
