/*
 * Checks how command lines become group names, which processes are left out of the groups, how
 * groups add up and rank, and how the question record survives a trip through its file. The
 * grouping tests feed hand-made rows straight to the functions and need no live process table. The
 * file tests steer ask_path through environment variables and keep what they write under the test
 * tree. Expected JSON is compared as exact text, so a change in key order fails here even if the
 * record still parses.
 */
#include "daemon/machine_watch/ask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::machine_load::ask {
namespace ask_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// The order is pid, parent pid, CPU percent, resident KiB, command; the two pids sit side by side
// with the same type, so a swap would compile.
census::ProcRow prow(std::uint32_t pid, std::uint32_t ppid, double cpu, std::uint64_t rss, std::string command) {
  census::ProcRow r;
  r.pid = pid;
  r.ppid = ppid;
  r.cpu_percent = cpu;
  r.rss_kib = rss;
  r.command = std::move(command);
  return r;
}

TEST(OutsideGroups, TheGroupNameOfACommandLine) {
  struct Case {
    std::string command;
    std::string name;
    bool bundle;
  };
  // The pairs to compare are the Chrome row, where blanks belong to the bundle path, and the
  // Tool.app row, where a blank and a slash show that the bundle is python3's argument. The Xcode
  // row holds two bundles and must give the outer one.
  const std::vector<Case> cases = {
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome --type=gpu", "Google Chrome", true},
      {"/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app/Contents/MacOS/Simulator", "Xcode", true},
      {"/Applications/Foo Bar.app/Contents/MacOS/Foo Bar", "Foo Bar", true},
      {"/usr/bin/python3 /Applications/Tool.app/Contents/Resources/run.py", "python3", false},
      {"Safari.app/Contents/MacOS/Safari", "Safari", true},
      {"/usr/bin/python3 tool.py", "python3", false},
      {"  node\tserver.js", "node", false},
      {"", "", false},
      {"   ", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(app_group_name(c.command), c.name);
    // Checked apart from the name, because a plain program name and a bundle name look alike once
    // extracted.
    EXPECT_EQ(app_bundle(c.command).has_value(), c.bundle);
  }
}

// Keeps the order of the groups, so the comparisons below test the ranking as well as the
// membership.
std::vector<std::string> names_of(const std::vector<OutsideGroup>& gs) {
  std::vector<std::string> out;
  for (const auto& g : gs) out.push_back(g.name);
  return out;
}

TEST(OutsideGroups, TheFleetAndThisSystemsProgramsAndTheirDescendantsAreSetAside) {
  struct Case {
    std::string name;
    std::vector<census::ProcRow> rows;
    std::set<std::uint32_t> fleet;
    std::vector<std::string> groups;
  };
  // In "own programs", 5 and 8 match by name, 6 and 7 fall as child and grandchild of 5, and 0 is
  // skipped despite its 99 percent, which leaves only "ji". In the tie case zeta is listed before
  // alpha, both at 30, so alpha coming first proves name order and not row order; "ten" is the
  // fourth group and drops out. In the NaN case "bad" sorts before "ok" by name, so its last place
  // can only come from the ranking.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"all fleet", {prow(10, 1, 50, 1, "/bin/zsh"), prow(11, 10, 80, 1, "node x")}, {10}, {}},
      // The grandchild is listed before its parent, which is listed before the fleet root.
      {"children first",
       {prow(30, 20, 90, 1, "cc1plus"), prow(20, 10, 5, 1, "make"), prow(10, 1, 1, 1, "claude"),
        prow(40, 1, 9, 1, "Finder")},
       {10},
       {"Finder"}},
      {"own programs",
       {prow(5, 1, 1, 1, "/usr/local/bin/jiv-agents-daemon --serve"), prow(6, 5, 70, 1, "/usr/bin/python3 t.py"),
        prow(7, 6, 70, 1, "sh -c x"), prow(8, 1, 3, 1, "jiv"), prow(9, 1, 2, 1, "ji"), prow(0, 0, 99, 1, "kernel")},
       {},
       {"ji"}},
      {"jivx counts as own", {prow(5, 1, 1, 1, "jivx"), prow(6, 1, 1, 1, "jx")}, {}, {"jx"}},
      {"top three, ties in name order",
       {prow(1, 0, 10, 1, "ten"), prow(2, 0, 30, 1, "zeta"), prow(3, 0, 50, 1, "fifty"), prow(4, 0, 30, 1, "alpha")},
       {},
       {"fifty", "alpha", "zeta"}},
      {"nan never goes ahead", {prow(1, 0, std::nan(""), 1, "bad"), prow(2, 0, 1, 1, "ok")}, {}, {"ok", "bad"}},
      {"blank line groups under the empty name", {prow(3, 1, 4, 1, "")}, {}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fleet_before = c.fleet;
    EXPECT_EQ(names_of(outside_groups(c.rows, c.fleet)), c.groups);
    EXPECT_EQ(c.fleet, fleet_before);
  }
}

// The helper's own program name differs from Mail, yet both rows share the bundle: 40 + 25 gives
// 65 percent and 1000 + 500 gives 1500 KiB. The pids stay 31, 22 as listed, not sorted. These sums
// are exact in a double, so plain equality is enough.
TEST(OutsideGroups, MembersOfOneGroupAddUpInTableOrder) {
  const std::vector<census::ProcRow> rows = {
      prow(31, 1, 40, 1000, "/Applications/Mail.app/Contents/MacOS/Mail"),
      prow(12, 1, 5, 10, "/usr/bin/vim"),
      prow(22, 1, 25, 500, "/Applications/Mail.app/Contents/XPCServices/helper"),
  };
  auto gs = outside_groups(rows, {});
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0], (OutsideGroup{"Mail", {31, 22}, 65.0, 1500, true}));
  EXPECT_EQ(gs[1], (OutsideGroup{"vim", {12}, 5.0, 10, false}));
  // Every field is given a value that differs from its default, so one lost in the copy would
  // show.
  EXPECT_EQ(stored(gs[0]), (StoredGroup{"Mail", {31, 22}, 65.0, 1500, true}));
}

TEST(AskFile, ThePathFollowsTheVariableAndFallsBackToTheHome) {
  t::EnvScope home("HOME", (t::tree() / "h").string());
  {
    // A variable that is set but empty must act as if unset. The inner block ends this setting
    // before the next one is made.
    t::EnvScope empty("JIV_MACHINE_LOAD_ASK", "");
    EXPECT_EQ(ask_path().filename(), "machine-load-ask.json");
    EXPECT_EQ(ask_path().parent_path(), t::tree() / "h" / ".jiv");
  }
  t::EnvScope named("JIV_MACHINE_LOAD_ASK", "/x/ask.json");
  EXPECT_EQ(ask_path(), fs::path("/x/ask.json"));
}

// The first record fills every field but declined, and the second sets declined and leaves qid
// out, so between them both optional fields are read back set and unset.
TEST(AskFile, ARecordRoundTripsInItsFixedForm) {
  PendingAsk a;
  a.qid = "q-7";
  a.kind = "outside-load";
  a.groups = {StoredGroup{"Safari", {4, 2}, 12.5, 2048, true}};
  // The start of 0 is the unread mark and must come back as 0, with its pair kept.
  a.paused_pids = {{9, 1700000000000000}, {3, 0}};
  a.asked_at = 1700000000;
  a.applied = {"2027-01-01T00:00:00Z"};
  EXPECT_EQ(ask_text(a),
            R"({"qid":"q-7","kind":"outside-load","groups":[{"name":"Safari","cpu_pct":12.5,"rss_kb":2048,)"
            R"("bundle":true,"pids":[4,2]}],"paused_pids":[[9,1700000000000000],[3,0]],"asked_at":1700000000,)"
            R"("applied":["2027-01-01T00:00:00Z"],"declined":null})");
  EXPECT_EQ(parse_ask(ask_text(a)), a);
  PendingAsk b;
  b.kind = "budget-declined";
  b.declined = 4;
  EXPECT_EQ(parse_ask(ask_text(b)), b);

  const fs::path file = t::tree() / "roundtrip" / "ask.json";
  t::EnvScope e("JIV_MACHINE_LOAD_ASK", file.string());
  // A file that does not exist yet reads as no record, not as an error.
  EXPECT_EQ(pending_ask(), std::nullopt);
  write_pending(a);
  EXPECT_EQ(pending_ask(), a);
  EXPECT_EQ(t::mode_of(file) & 0777, 0600u);
  // The count is taken after the write, so a temporary file left behind by the replacement would
  // make it 2.
  EXPECT_EQ(t::files_under(file.parent_path()).size(), 1u) << "no temporary file is left beside it";
}

TEST(AskFile, AnythingButOneWholeWellTypedRecordReadsAsNone) {
  // One valid group to splice into a record; its whole-number cpu_pct shows that an integer is
  // accepted where a double is stored.
  const std::string groups = R"("groups":[{"name":"a","cpu_pct":1,"rss_kb":2,"bundle":false,"pids":[3]}])";
  struct Case {
    std::string text;
    bool reads;
  };
  // Most refused rows differ from a good record in one point, such as a missing key, trailing
  // text, a negative time, a pair with one element or a pid one past the 32-bit range. An unknown
  // key, "later", must not refuse the record.
  const std::vector<Case> cases = {
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,"applied":[]})", true},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,"applied":[],"later":1})", true},
      {R"({"kind":"x",)" + groups + R"(,"paused_pids":[[1,2]],"asked_at":0,"applied":["t"]})", true},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5})", false},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,"applied":[]} x)", false},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,"applied":[]})", true},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":"5","applied":[]})", false},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":-1,"applied":[]})", false},
      {R"({"qid":7,"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,"applied":[]})", false},
      {R"({"kind":"budget","groups":[],"paused_pids":[[1]],"asked_at":5,"applied":[]})", false},
      {R"({"kind":"budget","groups":[{"name":"a","cpu_pct":1,"rss_kb":2,"bundle":false}],"paused_pids":[],"asked_at":5,"applied":[]})",
       false},
      {R"({"kind":"budget","groups":[],"paused_pids":[[4294967296,1]],"asked_at":5,"applied":[]})", false},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,"applied":[],"declined":"4"})", false},
      {R"({"kind":"budget","groups":[],"paused_pids":[],"asked_at":5,)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_ask(c.text);
    EXPECT_EQ(a.has_value(), c.reads);
    // Among the records that read, those without a qid key must leave both optional fields unset.
    // A new readable case that sets declined but has no qid would fail here.
    if (a && c.text.find("qid") == std::string::npos) {
      EXPECT_EQ(a->qid, std::nullopt);
      EXPECT_EQ(a->declined, std::nullopt);
    }
  }
}

}  // namespace ask_test
}  // namespace jiv::machine_load::ask
