/*
 * Pins down the decision rules, the state file format and the settings fallbacks. The decision
 * tests start from one prior state and a reading identical to it, then change just what a case is
 * about, so the outcome can be traced to that change. The helpers reduce a decision to its kind,
 * reason and state for comparison. Only the settings test writes files, in a separate directory
 * for each case.
 */
#include "arms/burn_watch/burn_state.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::burn_watch::arm {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A fixed clock works because `decide` takes the time as an argument; the ages below are exact
// offsets from it.
constexpr std::int64_t kNow = 1'800'000'000;

// Touched and committed 100 s ago, far below the 7200 s idle limit, so no case burns by idleness
// unless it moves those times back. The task fields and notes are set to non-default values so
// that a test can see whether they are kept or dropped.
BurnState prior() {
  BurnState s;
  s.cost_usd = 1.0;
  s.head = "aaa";
  s.commits = 5;
  s.touched_at = kNow - 100;
  s.last_commit_at = kNow - 100;
  s.task_key = "burning worker on n-1";
  s.task_cwd = "/w";
  s.escalation_noted = true;
  s.first_edit_noted = true;
  return s;
}

// Positional initialisation: the order follows BurnReading, where `head` comes last, and not
// BurnState.
BurnReading same(const BurnState& s) { return BurnReading{s.cost_usd, s.commits, s.touched_at, s.last_commit_at, s.head}; }

const char* kind(const BurnDecision& d) {
  // Indexed by the variant's position, so the names must stay in the order of the alternatives in
  // BurnDecision.
  static const char* names[] = {"baseline", "clear", "wake", "escalate", "hold"};
  return names[d.index()];
}

std::string reason(const BurnDecision& d) {
  if (auto w = std::get_if<Wake>(&d)) return w->reason;
  if (auto e = std::get_if<Escalate>(&d)) return e->reason;
  return {};
}

// The reference points into the decision passed in. Given a temporary, it is valid only until the
// end of that full expression, so callers copy the state or compare it at once.
const BurnState& state(const BurnDecision& d) {
  return std::visit([](const auto& v) -> const BurnState& { return v.state; }, d);
}

// Each `edit` may change the prior state, the reading or both. Changing one side creates a
// difference between passes; changing both alike shifts the times without looking like progress.
TEST(BurnDecide, TheDecisionAsOneTable) {
  struct Case {
    const char* name;
    std::function<void(std::optional<BurnState>&, BurnReading&)> edit;
    double spend;
    const char* want;
    const char* why;
  } cases[] = {
      {"no prior state", [](auto& p, auto&) { p.reset(); }, 0.01, "baseline", ""},
      {"cost lost", [](auto&, auto& r) { r.cost_usd.reset(); }, 0.01, "hold", ""},
      {"commits lost", [](auto&, auto& r) { r.commits.reset(); }, 0.01, "hold", ""},
      {"head lost", [](auto&, auto& r) { r.head.reset(); }, 0.01, "hold", ""},
      {"a new head", [](auto&, auto& r) { r.head = "bbb"; }, 0.01, "clear", ""},
      {"a new commit count", [](auto&, auto& r) { r.commits = 6; }, 0.01, "clear", ""},
      {"a node touch", [](auto&, auto& r) { r.touched_at = kNow; }, 0.01, "clear", ""},
      {"touched_at lost is no progress", [](auto&, auto& r) { r.touched_at.reset(); }, 0.01, "clear", ""},
      {"nothing moved, nothing spent", [](auto&, auto&) {}, 0.01, "clear", ""},
      {"threshold 0 burns every quiet pass", [](auto&, auto&) {}, 0.0, "wake",
       "spend grew to $1.00 with no new commit and no node touch"},
      {"the spend reason prints the total", [](auto&, auto& r) { r.cost_usd = 3.456; }, 0.01, "wake",
       "spend grew to $3.46 with no new commit and no node touch"},
      {"a prior without cost never burns by spend",
       [](auto& p, auto& r) {
         // With a limit of 0, any two known costs that did not fall would burn, so the clear
         // result shows that a missing prior cost skips the spend check.
         p->cost_usd.reset();
         r.cost_usd = 50.0;
       },
       0.0, "clear", ""},
      {"7,199 s idle",
       [](auto& p, auto& r) {
         // One second short of the limit on both times; the next case sits exactly on it and
         // wakes.
         p->touched_at = r.touched_at = kNow - 7199;
         p->last_commit_at = r.last_commit_at = kNow - 7199;
       },
       0.01, "clear", ""},
      {"7,200 s idle",
       [](auto& p, auto& r) {
         // 7200 / 3600 gives the 2h printed for both times.
         p->touched_at = r.touched_at = kNow - 7200;
         p->last_commit_at = r.last_commit_at = kNow - 7200;
       },
       0.01, "wake", "node untouched 2h with no new commit in 2h"},
      {"idle without a last commit time",
       [](auto& p, auto& r) {
         // The age is far over the limit, but the idle check needs both times to be known.
         p->touched_at = r.touched_at = kNow - 99999;
         p->last_commit_at.reset();
         r.last_commit_at.reset();
       },
       0.01, "clear", ""},
  };
  for (const auto& c : cases) {
    std::optional<BurnState> p = prior();
    // Copied from the prior state before the edit runs, so an unedited pair shows no movement and
    // no spending.
    BurnReading r = same(*p);
    c.edit(p, r);
    const BurnDecision d = decide(p, r, kNow, 7200, c.spend);
    EXPECT_STREQ(kind(d), c.want) << c.name;
    EXPECT_EQ(reason(d), c.why) << c.name;
  }
}

TEST(BurnDecide, WhatEachOutcomeKeeps) {
  const BurnState p = prior();
  BurnReading r = same(p);
  auto base = decide(std::nullopt, r, kNow, 7200, 0.01);
  BurnState want;
  want.cost_usd = r.cost_usd;
  want.head = r.head;
  want.commits = r.commits;
  want.touched_at = r.touched_at;
  want.last_commit_at = r.last_commit_at;
  EXPECT_EQ(state(base), want) << "the reading and nothing of any streak or note";

  // A state in the middle of a streak, with its measured values still those of `p`; the commit
  // count going from 5 to 9 must clear it.
  BurnState mid = p;
  mid.attempts = 2;
  mid.escalated = true;
  mid.last_wake_at = kNow - 900;
  r.commits = 9;
  const BurnState cleared = state(decide(mid, r, kNow, 7200, 0.01));
  EXPECT_EQ(cleared.attempts, 0u);
  EXPECT_FALSE(cleared.escalated);
  EXPECT_FALSE(cleared.last_wake_at);
  EXPECT_EQ(cleared.task_key, p.task_key) << "progress keeps the task fields so the task can be closed";
  EXPECT_EQ(cleared.task_cwd, p.task_cwd);
  EXPECT_FALSE(cleared.escalation_noted);
  EXPECT_EQ(cleared.commits, 9u);

  BurnReading lost = same(p);
  lost.head.reset();
  // Compares the whole state, notes included, because a hold on a lost reading returns before
  // anything is rewritten.
  EXPECT_EQ(state(decide(mid, lost, kNow, 7200, 0.01)), mid) << "a lost reading holds the prior state whole";
}

// Wakes 1 to 3, the escalation on the fourth burning pass, then holds.
TEST(BurnDecide, ThreeWakesThenOneEscalationThenHolds) {
  std::optional<BurnState> s = prior();
  std::vector<std::string> kinds;
  for (int pass = 0; pass < 6; ++pass) {
    BurnReading r = same(*s);
    // A spend limit of 0 with an unchanged cost makes each pass burn, so the outcome depends on
    // the streak alone.
    BurnDecision d = decide(s, r, kNow, 7200, 0.0);
    kinds.push_back(kind(d));
    BurnState next = state(d);
    if (std::holds_alternative<Wake>(d)) {
      // Plays the caller's part, since `decide` leaves the count alone. Attempts of 0, 1 and 2
      // wake; at 3 the fourth pass escalates, and the last two hold with the count still 3.
      ++next.attempts;
      next.last_wake_at = kNow;
    }
    s = next;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"wake", "wake", "wake", "escalate", "hold", "hold"}));
  EXPECT_TRUE(s->escalated);
  EXPECT_EQ(s->attempts, 3u);
}

TEST(BurnStateFile, ThePathAndTheCodec) {
  const fs::path home = "/h/agents";
  EXPECT_EQ(state_path(home, "0b5C-9f"), fs::path("/h/agents/burn-watch/0b5C-9f.json"));
  EXPECT_EQ(state_path(home, std::string(64, 'a')), fs::path("/h/agents/burn-watch/" + std::string(64, 'a') + ".json"));
  // Covers the empty id, one character over the limit of 64, and characters outside hex and "-",
  // including "g", the first letter past the hex range.
  for (std::string bad : {std::string(""), std::string("ab_cd"), std::string("ab.cd"), std::string(65, 'a'),
                          std::string("../x"), std::string("abg")})
    EXPECT_FALSE(state_path(home, bad)) << bad;

  // Compares the exact text, so a renamed, reordered or dropped key fails here even if encoding
  // and decoding still agree with each other.
  EXPECT_EQ(encode_state(BurnState{}),
            R"({"cost_usd":null,"head":null,"commits":null,"touched_at":null,"last_commit_at":null,"attempts":0,)"
            R"("escalated":false,"last_wake_at":null,"task_key":null,"task_cwd":null,"escalation_noted":false,)"
            R"("first_edit_noted":false})");
  BurnState full = prior();
  full.attempts = 2;
  full.escalated = true;
  full.last_wake_at = kNow;
  EXPECT_EQ(decode_state(encode_state(full)), full);
  EXPECT_EQ(decode_state("{}"), BurnState{}) << "missing keys read as null, 0 or false";
  // The integer 2 is accepted for a floating-point field, and the unknown key does not fail the
  // record.
  auto extra = decode_state(R"({"cost_usd":2,"attempts":1,"later_key":[1,2]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->cost_usd, 2.0);
  EXPECT_EQ(extra->attempts, 1u);
  // One wrongly typed field rejects the whole record. 4294967296 is one more than a 32-bit count
  // can hold.
  for (const char* bad : {"not json", "[]", R"({"attempts":-1})", R"({"head":5})", R"({"escalated":"yes"})",
                          R"({"attempts":4294967296})"})
    EXPECT_FALSE(decode_state(bad)) << bad;
}

// The second case shows that 0 is a real value for a threshold and that keys left out keep their
// defaults. The later ones give wrong types, negatives and an oversized number, which all fall
// back: the string "false" leaves the arm on, and the integer 1 is not taken as a spend limit.
TEST(BurnSettings, ThresholdsAndSwitches) {
  struct Case {
    const char* toml;
    BurnThresholds thresholds;
    bool on;
    std::int64_t idle;
    double spend;
  } cases[] = {
      {"", BurnThresholds{}, true, 7200, 0.01},
      {"[burn_watch]\nescalate_red_rounds = 0\nescalate_diff_lines = 10\nfirst_edit_minutes = 0\nenabled = false\n"
       "idle_threshold_s = 60\nspend_threshold_usd = 0.0\n",
       BurnThresholds{0, 2, 10, 24, 60, 0}, false, 60, 0.0},
      {"[burn_watch]\nescalate_red_rounds = -1\nescalate_hours = 1.5\nescalate_conflict_merges = \"3\"\n"
       "enabled = \"false\"\nidle_threshold_s = 0\nspend_threshold_usd = 1\n",
       BurnThresholds{}, true, 7200, 0.01},
      {"[burn_watch]\nspend_threshold_usd = -0.5\nescalate_red_rounds = 4294967296\n", BurnThresholds{}, true, 7200,
       0.01},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own directory, so no case reads the settings of another.
    const fs::path dir = t::tree() / ("cfg-" + std::to_string(++n));
    t::write_file(dir / ".jiv" / "config.toml", c.toml);
    EXPECT_EQ(read_thresholds(dir), c.thresholds) << c.toml;
    EXPECT_EQ(enabled(dir), c.on) << c.toml;
    EXPECT_EQ(idle_threshold(dir), c.idle) << c.toml;
    EXPECT_EQ(spend_threshold(dir), c.spend) << c.toml;
  }
}

}  // namespace
}  // namespace jiv::burn_watch::arm
