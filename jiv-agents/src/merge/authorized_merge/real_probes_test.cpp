/*
 * Pins how outside answers become merge verdicts: each test builds its own world (a fake `jiv` or
 * `gh` executable, a claims store, a seeded graph), calls one operation and compares the resulting
 * verdict or text. Two outcomes are kept apart throughout: a definite refusal, and an answer that
 * could not be read. Settings reach the child processes through environment variables held by
 * scope objects, so a variable must be set before the call it affects. Two tests overwrite their
 * graph with junk as the last step, after the cases that need it readable.
 */
#include "merge/authorized_merge/real_probes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::authorized_merge {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using Unresolved = ChecksRead::Unresolved;

// The first half covers replies that yield nothing, the second a reply with every field filled,
// and the table the odd shapes of single fields.
TEST(ChecksReadFromReply, EachFieldAndTheFallback) {
  // The third reply is valid JSON but not an object, and it falls back just as text that does not
  // parse.
  for (const char* reply : {"not json", "", "[1,2]"}) {
    ChecksRead r = checks_read_from_reply(reply);
    EXPECT_EQ(r.verdict, "unknown") << reply;
    EXPECT_FALSE(r.optional_reviews_unresolved || r.rerun_recovered || r.recovered_failures || r.missing_checks);
  }
  // Entries of the wrong type are skipped, not fatal: the 3 among the failures and the 7 among the
  // missing checks vanish while their neighbours stay. Missing checks are reported because
  // "github_blocked" is among the blockers.
  ChecksRead full = checks_read_from_reply(
      R"({"verdict":"green","optional_reviews_unresolved":0,"rerun_recovered":true,"recovered_failures":["lint",3,"unit"],
          "ready_blockers":["x","github_blocked"],"github_merge_state":{"missing_required_checks":["build",7,"test"],"source":"s"}})");
  EXPECT_EQ(full.verdict, "green");
  // The flag tells a readable count from an unreadable one, so a real zero is {true, 0} and a
  // garbled value is {false, 0}.
  EXPECT_EQ(full.optional_reviews_unresolved, (Unresolved{true, 0}));
  EXPECT_EQ(full.rerun_recovered, true);
  EXPECT_EQ(full.recovered_failures, (std::vector<std::string>{"lint", "unit"}));
  // Named checks win over the "source" text and are joined with a comma and a space.
  EXPECT_EQ(full.missing_checks, "build, test");

  struct Case {
    const char* reply;
    std::optional<Unresolved> unresolved;
    std::optional<std::string> missing;
  };
  // A count must be an integer that fits: 2.5, "2" and 18446744073709551615 (2^64-1) are present
  // but unreadable, while -3 is kept as it is. For missing checks the order is the named checks,
  // then a string "source", then the bare blocker name. An empty "source" still counts as a string
  // and gives "", and [1] with source 5 leaves neither, so "github_blocked" remains. Without that
  // blocker in an array the field stays unset.
  for (const auto& c : std::vector<Case>{
           {R"({"optional_reviews_unresolved":2.5})", Unresolved{false, 0}, std::nullopt},
           {R"({"optional_reviews_unresolved":"2"})", Unresolved{false, 0}, std::nullopt},
           {R"({"optional_reviews_unresolved":-3})", Unresolved{true, -3}, std::nullopt},
           {R"({"optional_reviews_unresolved":18446744073709551615})", Unresolved{false, 0}, std::nullopt},
           {R"({"ready_blockers":["github_blocked"]})", std::nullopt, "github_blocked"},
           {R"({"ready_blockers":["github_blocked"],"github_merge_state":{"source":""}})", std::nullopt, ""},
           {R"({"ready_blockers":["github_blocked"],"github_merge_state":{"missing_required_checks":[],"source":"BLOCKED"}})",
            std::nullopt, "BLOCKED"},
           {R"({"ready_blockers":["github_blocked"],"github_merge_state":{"missing_required_checks":[1],"source":5}})",
            std::nullopt, "github_blocked"},
           {R"({"ready_blockers":["ci_red"],"github_merge_state":{"source":"s"}})", std::nullopt, std::nullopt},
           {R"({"ready_blockers":"github_blocked"})", std::nullopt, std::nullopt},
       }) {
    ChecksRead r = checks_read_from_reply(c.reply);
    EXPECT_EQ(r.optional_reviews_unresolved, c.unresolved) << c.reply;
    EXPECT_EQ(r.missing_checks, c.missing) << c.reply;
    // These replies are objects without a verdict, and the missing field reads the same as an
    // unreadable reply.
    EXPECT_EQ(r.verdict, "unknown") << c.reply;
  }
}

// Points the `jiv` runs at a fake executable and gives that fake a directory of its own for its
// call log. The environment scope is optional so that SetUp can build it in place; it then lasts
// as long as the fixture.
struct WithStandIns : ::testing::Test {
  fs::path fake = jiv::testing::tree() / "fake";
  fs::path dir = jiv::testing::tree() / "repo";
  std::optional<jiv::testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(dir);
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_FAKE_DIR", fake.string()}, {"JIV_BIN", jiv::testing::fake_bin("jiv").string()}});
  }
};

// The exit code picks the verdict, and the output only supplies its wording.
TEST_F(WithStandIns, ReviewHoldByTheVerbsExit) {
  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    GateVerdict verdict;
  };
  // Exit 3 blocks with the trimmed stdout, or with a fixed sentence when stdout is empty. Exit 1
  // is unknown and quotes stderr, so "out" on stdout is ignored. A crash leaves no exit code,
  // hence "exit None" with an empty reason after the colon.
  for (const auto& c : std::vector<Case>{
           {{}, GateVerdict::pass()},
           {{{"FAKE_JIV_REVIEW_HOLD_EXIT", "3"}}, GateVerdict::block("a review is in flight on this PR")},
           {{{"FAKE_JIV_REVIEW_HOLD_EXIT", "3"}, {"FAKE_JIV_REVIEW_HOLD_STDOUT", " reviewer r1 runs \n"}},
            GateVerdict::block("reviewer r1 runs")},
           {{{"FAKE_JIV_REVIEW_HOLD_EXIT", "1"},
             {"FAKE_JIV_REVIEW_HOLD_STDOUT", "out"},
             {"FAKE_JIV_REVIEW_HOLD_STDERR", " journal unreadable\n"}},
            GateVerdict::unknown("review-activity-unreadable (exit Some(1)): journal unreadable; refusing to assume no "
                                 "review is running")},
           {{{"FAKE_JIV_REVIEW_HOLD_CRASH", "1"}},
            GateVerdict::unknown("review-activity-unreadable (exit None): ; refusing to assume no review is running")},
       }) {
    // The scope lives for one iteration, so a knob set for one case is not meant to reach the
    // next.
    jiv::testing::EnvScope knobs(c.knobs);
    EXPECT_EQ(RealProbes{}.review_hold(dir, 8), c.verdict) << c.verdict.detail;
  }
  // The log gathers the calls of all cases; its first line belongs to the first one, which is
  // enough to check the argument list, with the PR number passed as text.
  auto log = jiv::testing::read_file(fake / "calls.jsonl");
  auto first = json_text::parse(log.substr(0, log.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["argv"], Json::array({"do", "pr", "review-hold", "check", "8"}));

  // A binary that cannot start is also unknown, never a pass. The middle of the message is the
  // system's error, so only its fixed ends are compared.
  jiv::testing::EnvScope missing("JIV_BIN", (jiv::testing::tree() / "no-such-jiv").string());
  auto v = RealProbes{}.review_hold(dir, 8);
  EXPECT_EQ(v.kind, GateVerdict::Kind::unknown);
  EXPECT_TRUE(v.detail.starts_with("review-activity-unreadable (")) << v.detail;
  EXPECT_TRUE(v.detail.ends_with("); refusing to assume no review is running")) << v.detail;
}

TEST_F(WithStandIns, JivAndGhRunsAreBoundedAndTheirTimeOutIsAnError) {
  auto shell = RealProbes{}.jiv_shell(dir, {"do", "pr", "hold-check", "3"});
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->code, 0);
  {
    // The inner block confines the hang to this run, and the explicit limit of 1 second replaces
    // the 120-second default so the test stays quick.
    jiv::testing::EnvScope hang("FAKE_JIV_HANG", "1");
    auto timed = RealProbes{}.jiv(dir, {"do", "pr", "hold-check", "3"}, 1);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), "jiv timed out after 1s");
  }
  const fs::path bin = jiv::testing::tree() / "bin";
  // This script echoes its arguments to stdout, writes one line to stderr and exits 4, which lets
  // one run show argument passing, stream order and the exit status.
  jiv::testing::write_file(bin / "gh", "#!/bin/sh\necho \"out $*\"; echo err >&2; exit 4\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  // The script's directory comes first, so it is found before an installed `gh`.
  jiv::testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  auto gh = RealProbes{}.run_gh(dir, {"api", "repos/{owner}/{repo}/compare/main...abc", "--jq", ".behind_by"});
  // A non-zero exit is still a run that started: the result holds a value and only `success` is
  // false. An error is kept for runs that cannot start or time out.
  ASSERT_TRUE(gh);
  EXPECT_FALSE(gh->success);
  EXPECT_EQ(gh->text, "out api repos/{owner}/{repo}/compare/main...abc --jq .behind_by\nerr\n");
  // Nothing creates this directory, so the lookup of `gh` finds no program and the run cannot
  // start.
  jiv::testing::EnvScope none("PATH", (jiv::testing::tree() / "empty").string());
  EXPECT_FALSE(RealProbes{}.run_gh(dir, {"api", "x"}));
}

// Counts go from none, to two among three claims, to the zero given outside a repository.
TEST(LiveLanes, TheRepositorysLaneSlotClaims) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  bounded_cmd::Command init("git", {"init", "-q", repo.string()});
  ASSERT_TRUE(bounded_cmd::output_with_timeout(std::move(init), 30));
  EXPECT_EQ(RealProbes{}.live_lanes(repo), 0u);
  claims::AcquireOpts opts;
  // The claims are written under the resolved path, so a symlink in the temporary directory's path
  // does not give the root a second spelling. The directory must exist for fs::canonical to
  // succeed.
  opts.root = fs::canonical(repo);
  // Ten minutes, far longer than the test, so no claim expires before it is counted.
  opts.ttl_ms = 600000;
  opts.pid_unavailable = true;
  // The "node:" claim sits in the same store and must not be counted, so three claims give 2.
  for (const char* key : {"lane-slot:1", "lane-slot:2", "node:n1"})
    ASSERT_TRUE(claims::acquire(key, "worker", opts).acquired()) << key;
  EXPECT_EQ(RealProbes{}.live_lanes(repo), 2u);
  // A failed lookup also gives 0, so a caller cannot tell it from a repository without lanes.
  EXPECT_EQ(RealProbes{}.live_lanes(jiv::testing::tree() / "not-a-repo"), 0u);
}

// The slot has one holder per base: PR 5 is refused while PR 4 holds "main", and the error names
// the holder.
TEST(RealSlot, TakeAndReleaseGoThroughTheSlot) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(RealProbes{}.take_slot(repo, "main", 4));
  auto other = RealProbes{}.take_slot(repo, "main", 5);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "merge slot already held by pr:4");
  RealProbes{}.release_slot(repo, "main", 4);
  // Releasing returns nothing, so its effect is shown by PR 5 now getting the slot it was refused.
  EXPECT_TRUE(RealProbes{}.take_slot(repo, "main", 5));
}


// Builds one graph node, using the id as its title. Keys in `extra` are written last and so
// replace a default of the same name.
Json row(const std::string& id, const std::string& project, Json extra = Json::object()) {
  Json r{{"id", id}, {"title", id}, {"project", project}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// Builds the facts of a PR against "main". A body of nullopt means it was not fetched, while "" is
// a fetched but empty body; the two lead to different verdicts.
PrFacts facts(std::uint64_t n, std::string head, std::string url, std::optional<std::string> body) {
  PrFacts f;
  f.number = n;
  f.head_sha = std::string(40, 'c');
  f.head_ref = std::move(head);
  f.base_ref = "main";
  f.url = std::move(url);
  f.body = std::move(body);
  return f;
}

// Replaces the whole graph directory with a file that is no database. Removing the directory first
// keeps earlier seeded data from still being read, so call this only once the seeded graph is no
// longer needed.
void unreadable_graph() {
  const fs::path dir = org_board::scope::graph_json_path().parent_path();
  fs::remove_all(dir);
  fs::create_directories(dir);
  jiv::testing::write_file(dir / "graph.db", "not a database");
}

TEST(NodeBinding, BoundUnboundAndWhatCannotTell) {
  const fs::path repo = jiv::testing::tree() / "repo";
  const fs::path elsewhere = jiv::testing::tree() / "elsewhere";
  fs::create_directories(repo);
  fs::create_directories(elsewhere);
  const std::string url9 = "https://github.com/acme/tools/pull/9";
  const std::string url13 = "https://github.com/acme/tools/pull/13";
  // The `cwd` of ab-2000 ties the repo directory to the project "tools"; no node does so for
  // `elsewhere`. The other two nodes carry PR 9 and PR 13.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {row("ab-2000", "tools", {{"cwd", repo.string()}}),
                       row("ab-2001", "tools", {{"pr_number", 9}, {"pr_url", url9}}),
                       row("ab-2002", "tools", {{"pr_number", 13}, {"pr_url", url13}})});
  // The opening lists the three ways to bind that were tried: the branch name, the node's PR link
  // and a closure line in the body.
  const std::string unbound10 =
      "PR 10 is unbound: branch names no node; no node carries this PR; body carries no closure line. A merge the "
      "graph cannot see is refused. Bind it: pick or file the node (jiv backlog idea \"...\"), run jiv do pr "
      "closure-trailer <id> [--extra <id> ...], append the printed ONE line to the PR body, then retry. A revert or "
      "hotfix binds the same way; no flag bypasses this gate.";
  struct Case {
    const char* what;
    fs::path cwd;
    PrFacts facts;
    GateVerdict verdict;
  };
  // One way of binding is enough: PR 11 passes on its branch alone and PR 12 on its closure line,
  // both without a URL. The URL comparison tolerates a trailing slash. When nothing binds, a URL
  // makes the refusal definite, while without one the node link could not be checked and the
  // verdict is only unknown. A missing body is unknown even where the branch names a node.
  const Case cases[] = {
      {"no backlog project needs no binding, body or not", elsewhere, facts(10, "topic", "", std::nullopt),
       GateVerdict::pass()},
      {"no body in the fetch", repo, facts(9, "feat/ab-2001", url9, std::nullopt),
       GateVerdict::unknown("PR body was not in the fetch (deployed jiv predates the body field; jiv doctor update); "
                            "refusing to assume bound")},
      {"the branch names the node", repo, facts(11, "feat/ab-2001-x", "", ""), GateVerdict::pass()},
      {"the node carries the PR", repo, facts(9, "topic", url9 + "/", ""), GateVerdict::pass()},
      {"a closure line names the node", repo, facts(12, "topic", "", "Work.\n\nFixes ab-2001\n"), GateVerdict::pass()},
      {"nothing binds, with a url", repo, facts(10, "topic", "https://github.com/acme/tools/pull/10", ""),
       GateVerdict::block(unbound10)},
      // A Retarget line binds only once the graph followed it.
      {"a hand-over the graph followed", repo,
       facts(13, "topic", url13, "Retarget ab-2001 ab-2002 msg-a1b2c3\nFixes ab-2002"), GateVerdict::pass()},
      {"a hand-over the graph has not followed", repo,
       facts(9, "topic", url9, "Retarget ab-2001 ab-2002 msg-a1b2c3\nFixes ab-2002"),
       GateVerdict::block("the Retarget line hands ab-2001 to ab-2002 (approval msg-a1b2c3), but the graph binding "
                          "has not moved: ab-2001 still carries this PR, or ab-2002 does not yet. Move it first: jiv "
                          "backlog update ab-2001 --pr-number null --pr-url null, then jiv backlog update ab-2002 "
                          "--pr-number 9 --pr-url " + url9 + ". Stop and ask instead if ab-2002 already carries "
                          "another PR.")},
      {"nothing binds, no url", repo, facts(10, "topic", "", ""),
       GateVerdict::unknown("PR carried no comparable url, so the graph back-pointer key could not be scoped; "
                            "refusing to assume unbound")},
  };
  for (const auto& c : cases) EXPECT_EQ(RealProbes{}.node_binding(c.cwd, c.facts), c.verdict) << c.what;

  // Must follow the table, which needs the seeded graph. The branch still names ab-2001, but a
  // name that cannot be looked up does not bind.
  unreadable_graph();
  const GateVerdict v = RealProbes{}.node_binding(repo, facts(9, "feat/ab-2001", url9, ""));
  EXPECT_EQ(v.kind, GateVerdict::Kind::unknown);
  EXPECT_TRUE(v.detail.starts_with("graph unreadable (") && v.detail.ends_with("); refusing to assume bound"))
      << v.detail;
}

TEST(MainRepairHold, TheRepairLaneMergesAndEveryOtherPrIsToldTheLane) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  const Json repair = Json::array({"main-repair"});
  // ab-3002 and ab-3003 are the open repair nodes, in different projects; ab-3003 has no status
  // and still counts as open. ab-3001 and ab-3004 are done, so they are never offered as a lane.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {row("ab-3001", "tools", {{"tags", repair}, {"status", "done"}}),
                       row("ab-3002", "tools", {{"tags", Json::array({"x", "main-repair"})}, {"status", "in_progress"}}),
                       row("ab-3003", "other", {{"tags", repair}}),
                       row("ab-3004", "tools", {{"tags", repair}, {"status", "done"}}),
                       row("ab-3005", "tools")});
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::string> hold;
  };
  // A bound PR is told only its own project's lane: ab-3005 is in "tools", so ab-3003 of "other"
  // is left out. An unbound PR has no project to narrow by and gets both.
  const Case cases[] = {
      {"bound to a repair node, even a done one", "feat/ab-3001", std::nullopt},
      {"bound to a node of the project: its open lane", "feat/ab-3005", "the declared repair lane is ab-3002"},
      {"bound to nothing: every open lane", "topic", "the declared repair lane is ab-3002, ab-3003"},
  };
  // The body is absent in each case, yet the branch name alone is enough to bind here.
  for (const auto& c : cases)
    EXPECT_EQ(RealProbes{}.main_repair_hold(repo, facts(7, c.head, "", std::nullopt)), c.hold) << c.what;

  unreadable_graph();
  // The same branch was let through above; with the graph unreadable its tag cannot be confirmed,
  // so the PR is held.
  const auto hold = RealProbes{}.main_repair_hold(repo, facts(7, "feat/ab-3001", "", std::nullopt));
  ASSERT_TRUE(hold);
  EXPECT_TRUE(hold->starts_with("the graph is unreadable (") &&
              hold->ends_with(") so no repair lane can be named; tag the repair node: jiv backlog update <node> "
                              "--tag main-repair"))
      << *hold;
}

// The PR is bound to a node, but one without the tag, and no other node has it either, so the text
// asks for a tag instead of naming a lane.
TEST(MainRepairHold, NoDeclaredLaneAsksForOne) {
  const fs::path repo = jiv::testing::tree() / "repo";
  fs::create_directories(repo);
  graph_test::seed_at(org_board::scope::graph_json_path(), {row("ab-3005", "tools")});
  EXPECT_EQ(RealProbes{}.main_repair_hold(repo, facts(7, "feat/ab-3005", "", std::nullopt)),
            "no node is declared the repair lane; tag the repair node: jiv backlog update <node> --tag main-repair");
}

TEST(CiBase, TheCommitsBehindAndTheCompareThatCannotBeRead) {
  const fs::path dir = jiv::testing::tree() / "repo";
  const fs::path bin = jiv::testing::tree() / "bin";
  fs::create_directories(dir);
  fs::create_directories(bin);
  // This `gh` appends its arguments to a log, prints GH_OUT with its backslash escapes expanded
  // (hence the doubled backslashes in the cases) and exits with GH_EXIT, or 0 when that is unset.
  jiv::testing::write_file(bin / "gh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$GH_ARGS\"\nprintf '%b' \"$GH_OUT\"\nexit ${GH_EXIT:-0}\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const fs::path args = jiv::testing::tree() / "gh-args";
  jiv::testing::EnvScope path({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"GH_ARGS", args.string()}});
  struct Case {
    const char* out;
    const char* exit;
    GateVerdict verdict;
  };
  // The output is trimmed before it is read, so "\n7\n" is 7 and " +0 " is 0. Words and negative
  // numbers are unreadable, and a failed run gives its own text as the reason. No overlap reader
  // is passed here, so being 7 behind blocks with the overlap called unreadable.
  const Case cases[] = {
      {"\\n7\\n", "0", GateVerdict::block("ci_base_stale: PR is 7 behind its base and the file overlap is unreadable")},
      {"0\\n", "0", GateVerdict::pass()},
      {" +0 \\n", "0", GateVerdict::pass()},
      {"abc\\n", "0", GateVerdict::unknown("ci base compare unreadable: expected behind_by, got abc")},
      {"-2\\n", "0", GateVerdict::unknown("ci base compare unreadable: expected behind_by, got -2")},
      {"HTTP 404: Not Found\\n", "1", GateVerdict::unknown("ci base compare unreadable: HTTP 404: Not Found")},
  };
  for (const auto& c : cases) {
    jiv::testing::EnvScope knobs({{"GH_OUT", c.out}, {"GH_EXIT", c.exit}});
    EXPECT_EQ(RealProbes{}.ci_base(dir, facts(4, "topic", "", std::nullopt)), c.verdict) << c.out;
  }
  // Behind its base, the verdict is over the files both sides changed, read
  // only then.
  int reads = 0;
  using Paths = std::optional<std::vector<std::string>>;
  // Seven commits behind is no refusal by itself: an empty overlap passes, a shared file blocks
  // and is named, and an unreadable overlap blocks too.
  const std::pair<Paths, GateVerdict> overlap_cases[] = {
      {std::vector<std::string>{}, GateVerdict::pass()},
      {std::vector<std::string>{"src/a.cpp"},
       GateVerdict::block("ci_base_stale: PR is 7 behind its base and the newer commits touch files it changes (src/a.cpp)")},
      {std::nullopt, GateVerdict::block("ci_base_stale: PR is 7 behind its base and the file overlap is unreadable")},
  };
  for (const auto& [paths, verdict] : overlap_cases) {
    jiv::testing::EnvScope knobs({{"GH_OUT", "7\\n"}, {"GH_EXIT", "0"}});
    // The init-capture gives the lambda its own copy of the structured binding, and `reads` is
    // shared by reference to count the calls.
    EXPECT_EQ(RealProbes{}.ci_base(dir, facts(4, "topic", "", std::nullopt), [&, p = paths] { ++reads; return p; }),
              verdict);
  }
  {
    // The reader would return an unreadable overlap, which blocks, so a pass shows that it was not
    // consulted.
    jiv::testing::EnvScope knobs({{"GH_OUT", "0\\n"}, {"GH_EXIT", "0"}});
    EXPECT_EQ(RealProbes{}.ci_base(dir, facts(4, "topic", "", std::nullopt), [&] { ++reads; return Paths{}; }),
              GateVerdict::pass());
  }
  // One read for each of the three overlap cases and none for the PR that is level with its base.
  EXPECT_EQ(reads, 3);
  // The log's first line comes from the first case. The range runs from the base branch to the
  // head commit, not the head branch, and `gh` itself fills in {owner} and {repo} from the
  // directory it runs in.
  const std::string calls = jiv::testing::read_file(args);
  EXPECT_EQ(calls.substr(0, calls.find('\n')),
            "api repos/{owner}/{repo}/compare/main..." + std::string(40, 'c') + " --jq .behind_by");
  // A `gh` that cannot start ends in the same unreadable-compare wording as one that fails; the
  // rest of the text depends on the system.
  jiv::testing::EnvScope none("PATH", (jiv::testing::tree() / "empty").string());
  EXPECT_TRUE(RealProbes{}.ci_base(dir, facts(4, "topic", "", std::nullopt)).detail.starts_with("ci base compare unreadable: "));
}

}  // namespace
}  // namespace jiv::authorized_merge
