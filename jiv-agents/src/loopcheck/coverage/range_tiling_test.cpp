/*
 * Checks the range tiling against a real git repository built anew for each test. Journal lines
 * are made from the shas of that repository, so the expected gaps and chain heads are worked out
 * from its commits and not fixed in advance. The tests cover how ranges join, overlap or miss the
 * path, what is left when git fails, and which head off the path is carried.
 */
#include "loopcheck/coverage/range_tiling.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::coverage {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// Runs a shell command in dir and returns its output without trailing newlines. The redirect binds
// to the last command of an && chain, so only that one's output is returned. The out.txt it leaves
// in the repository is never added, so it gets into no commit.
std::string run(const fs::path& dir, const std::string& cmd) {
  std::string full = "cd '" + dir.string() + "' && " + cmd + " > out.txt";
  EXPECT_EQ(std::system(full.c_str()), 0) << cmd;
  std::string out = jiv::testing::read_file(dir / "out.txt");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// main has one commit M; feat adds c1, c2, c3.
struct Repo {
  // A fresh tree per Repo; c[0] to c[2] are c1 to c3, which sit at path indexes 0 to 2 when the
  // head is c3.
  fs::path dir = tree() / "repo";
  std::string m, c[3];
  Repo() {
    fs::create_directories(dir);
    // The identity is given on the command line so that commits work on a machine without git
    // settings. Empty commits are enough, as only the shape of the history matters; equal messages
    // still give different shas because the parents differ.
    const std::string commit = "git -c user.name=t -c user.email=t@t commit -q --allow-empty -m ";
    run(dir, "git init -q -b main . && " + commit + "m");
    m = run(dir, "git rev-parse HEAD");
    run(dir, "git checkout -q -b feat");
    for (auto& sha : c) {
      run(dir, commit + "c");
      sha = run(dir, "git rev-parse HEAD");
    }
  }
};

// One attestation line on branch feat whose head_sha equals its reviewed head, so placing a range
// and asking for its freshness look at the same sha. Text in extra goes inside the data object and
// has to begin with a comma.
std::string ranged(const std::string& base, const std::string& head, const std::string& extra = "") {
  return R"({"type":"review_attestation","data":{"reviewer":"r","verdict":"pass","branch":"feat","head_sha":")" + head +
         R"(","reviewed_base_sha":")" + base + R"(","reviewed_head_sha":")" + head + "\"" + extra + "}}\n";
}

// Each gap as from..to; with 7-digit shas, the form the cases use.
std::string gap_text(const RangeTiling& t) {
  std::string s;
  for (const auto& [from, to] : t.gaps) s += from.substr(0, 7) + ".." + to.substr(0, 7) + ";";
  return s;
}

TEST(RangeTiling, TilesThePath) {
  read_bounds::disarm();
  Repo r;
  auto s = [](const std::string& sha) { return sha.substr(0, 7); };
  struct Case {
    const char* name;
    std::string journal;
    bool tiled;
    std::string gaps, chain;
    std::size_t dropped;
  };
  // Worked on c1, c2, c3: the range c3..c1 has head index 0 below base index 2, so it is dropped
  // and the whole path stays open as m..c3. The two identical m..c2 ranges and the empty c2..c2
  // share one head, which is listed once, whereas the same unknown head dropped twice counts
  // twice.
  const std::vector<Case> cases = {
      {"one range covers all", ranged(r.m, r.c[2]), true, "", s(r.c[2]) + ";", 0},
      {"two adjoining ranges", ranged(r.m, r.c[0]) + ranged(r.c[0], r.c[2]), true, "", s(r.c[0]) + ";" + s(r.c[2]) + ";", 0},
      {"first alone leaves a gap to the head", ranged(r.m, r.c[0]), false, s(r.c[0]) + ".." + s(r.c[2]) + ";",
       s(r.c[0]) + ";", 0},
      {"gap at the start from the merge base", ranged(r.c[0], r.c[2]), false, s(r.m) + ".." + s(r.c[0]) + ";",
       s(r.c[2]) + ";", 0},
      {"base after head is dropped", ranged(r.c[2], r.c[0]), false, s(r.m) + ".." + s(r.c[2]) + ";", "", 1},
      {"off-path head dropped twice", ranged(r.m, "feedface") + ranged(r.m, "feedface"), false,
       s(r.m) + ".." + s(r.c[2]) + ";", "", 2},
      {"empty range still a chain head", ranged(r.c[1], r.c[1]) + ranged(r.m, r.c[1]) + ranged(r.m, r.c[1]), false,
       s(r.c[1]) + ".." + s(r.c[2]) + ";", s(r.c[1]) + ";", 0},
      {"overlaps leave no gap", ranged(r.m, r.c[1]) + ranged(r.c[0], r.c[2]), true, "", s(r.c[1]) + ";" + s(r.c[2]) + ";", 0},
  };
  for (const Case& c : cases) {
    RangeTiling t = compute_range_tiling("git", r.dir, "main", c.journal, "feat", r.c[2], 2, nullptr);
    EXPECT_EQ(t.tiled, c.tiled) << c.name;
    EXPECT_EQ(gap_text(t), c.gaps) << c.name;
    // Checked on the full shas before shortening, since order is part of the result.
    EXPECT_TRUE(std::is_sorted(t.chain_heads.begin(), t.chain_heads.end())) << c.name;
    std::vector<std::string> want, got;
    for (std::size_t at = 0, end; (end = c.chain.find(';', at)) != std::string::npos; at = end + 1) {
      want.push_back(c.chain.substr(at, end - at));
    }
    for (const auto& h : t.chain_heads) got.push_back(s(h));
    // The cases name heads in path order, but chain_heads is sorted by sha, which has nothing to
    // do with that order; both sides are sorted before comparing.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(t.dropped.size(), c.dropped) << c.name;
  }
}

TEST(RangeTiling, HeadAtTheMergeBaseAndFailures) {
  read_bounds::disarm();
  Repo r;
  // The head is the merge base, so the path is empty and counts as tiled, while c1 lies beyond it
  // and is dropped.
  RangeTiling at_base = compute_range_tiling("git", r.dir, "main", ranged(r.m, r.c[0]), "feat", r.m, 2, nullptr);
  EXPECT_TRUE(at_base.tiled);
  EXPECT_EQ(at_base.dropped.size(), 1u);
  EXPECT_TRUE(at_base.gaps.empty());

  std::string numbered = ranged(r.m, r.c[2], R"(,"review_round":1)");
  // The unknown ref stops the work at merge-base, yet the round is still counted. The limit of 0
  // is compared as 1, so one round exhausts it, and rounds_max still reports 0.
  RangeTiling bad_base = compute_range_tiling("git", r.dir, "no-such-ref", numbered, "feat", r.c[2], 0, nullptr);
  EXPECT_FALSE(bad_base.tiled);
  EXPECT_TRUE(bad_base.chain_heads.empty());
  EXPECT_EQ(bad_base.rounds_used, 1u);
  EXPECT_EQ(bad_base.rounds_max, 0);
  EXPECT_TRUE(bad_base.rounds_exhausted);
  // A git program that does not exist fails like a bad ref; one round used of three is not
  // exhausted.
  RangeTiling no_git = compute_range_tiling((tree() / "no-git").string(), r.dir, "main", numbered, "feat", r.c[2], 3,
                                            nullptr);
  EXPECT_FALSE(no_git.tiled);
  EXPECT_FALSE(no_git.rounds_exhausted);
}

TEST(RangeTiling, CarriesTheFirstAcceptedOffPathHead) {
  read_bounds::disarm();
  Repo r;
  using F = review_freshness::Freshness;
  // Here aaaa is stale and bbbb has 4 changed lines, so both are refused. Both cccc and dddd would
  // be accepted, which shows that the first in journal order wins.
  FreshnessOf f = [](std::string_view sha) {
    if (sha == "aaaa") return F::stale();
    if (sha == "bbbb") return F{F::Kind::carried_interdiff, 4, 10};
    if (sha == "cccc") return F{F::Kind::carried_interdiff, 0, 10};
    return F{F::Kind::carried_subset};
  };
  // Only c1 is covered by a range on the path, so the tiling is incomplete and the resolver gets
  // asked.
  std::string journal = ranged(r.m, r.c[0]) + ranged(r.c[0], "aaaa") + ranged(r.c[0], "bbbb") + ranged(r.c[0], "cccc") +
                        ranged(r.c[0], "dddd");
  RangeTiling t = compute_range_tiling("git", r.dir, "main", journal, "feat", r.c[2], 2, &f);
  EXPECT_TRUE(t.tiled);
  EXPECT_TRUE(t.gaps.empty());
  ASSERT_EQ(t.carried.size(), 1u);
  EXPECT_EQ(t.carried[0].first, "cccc");
  EXPECT_EQ(t.carried[0].second, "carried_interdiff(n=0, cap=10)");
  EXPECT_EQ(t.chain_heads.back(), "cccc");
  // All four heads off the path are dropped, the carried cccc among them.
  EXPECT_EQ(t.dropped.size(), 4u);
}

}  // namespace
}  // namespace jiv::loopcheck::coverage
