/*
 * Pins the verdict and exact wording of the gate that decides whether a backlog node may close.
 * Tests write carve-out files and plans under a temporary repository, build a node row as JSON,
 * and pass it in with scripted or real dependencies. The gate works in stages: deferred
 * carve-outs, then reading and parsing the plan, then prove-it verdicts, and after those the close
 * probes and the count of merged PRs. An early stop must leave the later dependencies unasked, so
 * the recorded calls are checked as well as the verdict. Two fixtures repeat parts of this with
 * real git and a GitHub model.
 */
#include "backlog/promise/promise.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::promise {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using merge_evidence::PrRef;
using merge_evidence::PrStateReading;
using merge_state::PrReadError;
using Reading = Result<PrStateReading, PrReadError>;

Reading state(const char* s) { return PrStateReading{s, std::nullopt}; }
// The failure kind is worked out from the text alone: the tests below get `not_found` from "HTTP
// 404: Not Found" and `availability` from "timed out". Changing a scripted text can therefore
// change the verdict, not just the message.
Reading fail(const char* text) { return Err(PrReadError::make(text)); }

// One PR read as the gate asked for it. A read carries either the repository or, when none is
// known, the directory to run in; the ship tests check which of the two was set.
struct Read {
  std::int64_t pr;
  std::optional<std::string> repo;
  std::optional<fs::path> cwd;
};

// What the gate asked outside itself, and the answers it got.
struct Scripted {
  // The defaults describe an untroubled close: no verdict rows, and a probe run that exits 0. A
  // test scripts just the answers it wants to differ.
  Result<std::vector<Json>, std::string> verdicts = std::vector<Json>{};
  acceptance_evidence::ProbeRun probe{0, "{}"};
  std::map<std::int64_t, Reading> states;
  int verdict_reads = 0;
  std::vector<std::vector<std::string>> probes;
  std::vector<Read> reads;
  // The lambdas hold `this`, so the Scripted object must outlive the Deps made from it, and a
  // copied Scripted needs its own `deps()` call to record into itself.
  Deps deps() {
    return {[this] {
              ++verdict_reads;
              return verdicts;
            },
            [this](const std::vector<std::string>& a) {
              probes.push_back(a);
              return probe;
            },
            [this](std::int64_t pr, const std::optional<std::string>& repo, const std::optional<fs::path>& cwd) {
              reads.push_back({pr, repo, cwd});
              // `at` throws for a PR with no scripted answer, so a read the test did not foresee
              // fails the test instead of passing as some default state.
              return states.at(pr);
            }};
  }
};

const fs::path& repo() {
  static const fs::path r = t::tree() / "repo";
  return r;
}

// `extra` is spliced in right after the id, so it must start with a comma: `,"plan_path":""` gives
// `{"id":"ab-1","plan_path":""}`.
Json node(const char* extra = "") { return Json::parse(std::string(R"({"id":"ab-1")") + extra + "}"); }

void plan(const std::string& frontmatter, const std::string& rel = "plans/x.md") {
  t::write_file(repo() / rel, "---\n" + frontmatter + "\n---\n# Plan\n");
}

void carveouts(const fs::path& root, const std::string& lines) { t::write_file(root / ".jiv" / "carveouts.jsonl", lines); }

// Three references of which the first alone has a URL. PRs 12 and 13 must borrow `o/r` from it,
// which the ship tests rely on.
std::string refs3() {
  return R"(,"pr_number":11,"pr_url":"https://github.com/o/r/pull/11","additional_prs":[{"number":12},{"number":13}])";
}

// The node has no plan path, so once the carve-outs let it through nothing else can refuse it, and
// Pass speaks for the carve-out stage alone.
TEST(PromiseGate, DeferredCarveouts) {
  const std::string desc100(100, 'd');
  struct Case {
    const char* what;
    std::string lines;
    std::optional<std::string> refusal;  // none: passes
  } cases[] = {
      {"none", "", std::nullopt},
      {"other kinds, other nodes and lines that are no object",
       "{\"kind\":\"shipped\",\"node\":\"ab-1\",\"id\":\"c1\"}\nnot json\n[1]\n\n{\"kind\":\"deferred\",\"node\":\"ab-2\"}"
       "\n{\"kind\":\"deferred\",\"node\":1}\n",
       std::nullopt},
      {"one",
       "  {\"kind\":\"deferred\",\"node\":\"ab-1\",\"id\":\"c1\",\"need\":\"the retry path\"}  \r\n",
       std::string("Refused: ab-1 would close with 1 unharvested deferred carve-out(s) filed by this node's session.\n"
                   "  A `deferred` carve-out is declared scope that did not ship.\n  carve-outs:\n"
                   "    c1: the retry path\n\n  Two legal exits:\n    harvest them into nodes (`jiv backlog retro "
                   "sweep-carveouts` previews;\n      `--apply` files and consumes each), then close; or\n    close "
                   "with --force --reason \"deferred carve-out <id> filed as <node>\"")},
      {"an empty need shows the description cut to 80",
       "{\"kind\":\"deferred\",\"node\":\"ab-1\",\"need\":\"\",\"description\":\"" + desc100 + "\"}\n",
       "    ?: " + desc100.substr(0, 80) + "\n\n"},
  };
  for (const auto& c : cases) {
    // Starting from an empty directory keeps one case's carve-out file from deciding the next.
    fs::remove_all(repo());
    carveouts(repo(), c.lines);
    Scripted s;
    auto v = resolve_promise_evidence_with(node(), repo(), {}, s.deps());
    if (!c.refusal) {
      EXPECT_EQ(v.klass, PromiseClass::Pass) << c.what << ": " << v.refusal.value_or("");
      EXPECT_FALSE(v.refusal) << c.what;
      continue;
    }
    EXPECT_EQ(v.klass, PromiseClass::Refused) << c.what;
    ASSERT_TRUE(v.refusal) << c.what;
    // A text starting with "Refused" is the whole message and is compared exactly; any other is a
    // fragment to be found. The fragment for the long description ends in two newlines right after
    // 80 characters, which shows the cut leaves no tail. Its carve-out has no id, hence the `?`.
    if (c.refusal->starts_with("Refused"))
      EXPECT_EQ(*v.refusal, *c.refusal) << c.what;
    else
      EXPECT_NE(v.refusal->find(*c.refusal), std::string::npos) << *v.refusal;
    EXPECT_EQ(s.verdict_reads, 0) << "the gate ends at the carve-outs";
  }

  // Seven matching lines show the limit of the listing: the headline counts all 7, five are named,
  // and the remaining 7 - 5 = 2 are folded into "...and 2 more".
  std::string seven;
  for (int i = 1; i <= 7; ++i)
    seven += "{\"kind\":\"deferred\",\"node\":\"ab-1\",\"id\":\"c" + std::to_string(i) + "\",\"need\":\"n\"}\n";
  carveouts(repo(), seven);
  Scripted s;
  auto v = resolve_promise_evidence_with(node(), repo(), {}, s.deps());
  ASSERT_TRUE(v.refusal);
  EXPECT_NE(v.refusal->find("close with 7 unharvested"), std::string::npos);
  EXPECT_NE(v.refusal->find("  carve-outs:\n    c1: n\n    c2: n\n    c3: n\n    c4: n\n    c5: n\n    ...and 2 more\n\n"),
            std::string::npos)
      << *v.refusal;
}

// A main checkout with a linked worktree, made with real git.
class Worktrees : public ::testing::Test {
 protected:
  // Git refuses to commit without an identity, and a system-wide configuration could change its
  // behaviour, so both are fixed through the environment. The scope sits in an optional because it
  // is built here and must last until the fixture is destroyed.
  void SetUp() override {
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"GIT_AUTHOR_NAME", "t"},
                                                                    {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                                                    {"GIT_COMMITTER_NAME", "t"},
                                                                    {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
                                                                    {"GIT_CONFIG_NOSYSTEM", "1"}});
  }
  // Runs in the temporary tree, so the scripts use paths relative to it. A failed assertion
  // returns from this helper only; the calling test goes on.
  void sh(const std::string& script) {
    auto r = t::run({"/bin/sh", "-c", script}, {{}, "", std::nullopt, t::tree(), 60000});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::optional<t::EnvScope> env_;
};

TEST_F(Worktrees, TheCarveoutFileOfTheMainCheckout) {
  sh("git init -q main && cd main && git commit -q --allow-empty -m one && git worktree add -q ../linked");
  const fs::path main = t::tree() / "main", linked = t::tree() / "linked";
  // Both sides are made canonical because git may print a path with its symbolic links resolved,
  // while the tree's own path may still contain them.
  EXPECT_EQ(fs::canonical(carveout_root(linked)), fs::canonical(main));
  carveouts(main, "{\"kind\":\"deferred\",\"node\":\"ab-1\",\"id\":\"c1\"}\n");
  Scripted s;
  // The carve-out was written to the main checkout but the gate is asked from the linked one.
  // Refused therefore proves that a session in a worktree is held to the shared file.
  EXPECT_EQ(resolve_promise_evidence_with(node(), linked, {}, s.deps()).klass, PromiseClass::Refused);

  // A bare repository listed first is skipped for the first checkout.
  sh("git init -q --bare hub.git && git -C main push -q ../hub.git HEAD:refs/heads/trunk && "
     "git -C hub.git worktree add -q ../from-hub trunk");
  EXPECT_EQ(fs::canonical(carveout_root(t::tree() / "from-hub")), fs::canonical(t::tree() / "from-hub"));

  // Without git, or outside a checkout, the root given is the root.
  {
    t::EnvScope no_git({{"PATH", (t::tree() / "empty-bin").string()}});
    // Compared without `canonical`: on fallback the path must come back just as it was given.
    EXPECT_EQ(carveout_root(linked), linked);
  }
  // A git that hangs is killed at its bound and counts as one that printed nothing.
  {
    // `exec` replaces the shell with the sleep, so killing the started process ends the sleep too
    // and leaves no child behind. The sleep of 600 seconds far outlasts the bound passed below.
    t::write_file(t::tree() / "slow-bin" / "git", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(t::tree() / "slow-bin" / "git", fs::perms::owner_all);
    t::EnvScope slow({{"PATH", (t::tree() / "slow-bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(carveout_root_within(linked, 1), linked);
  }
  // The porcelain blocks as git prints them: a bare entry is skipped even with a
  // .git inside, a block needs a path, the path needs a .git, and a later
  // worktree line of a block replaces the earlier.
  {
    const fs::path a = t::tree() / "pa", c = t::tree() / "pc", d = t::tree() / "pd", e = t::tree() / "pe";
    fs::create_directories(a / ".git");
    fs::create_directories(c);
    fs::create_directories(d / ".git");
    t::write_file(e / ".git", "gitdir: elsewhere\n");
    // The listing holds, in order: `pa`, bare with blanks around the word; a block with no path;
    // `pc`, which has no .git; a block naming `pd` and then `pe`; and `pd` again. The answer is
    // `pe`, so the search ends at the first block that qualifies, or the last one would have given
    // `pd`. The .git of `pe` is a plain file, as in a linked worktree, and that is enough.
    t::write_file(t::tree() / "list-bin" / "git", "#!/bin/sh\nprintf 'worktree " + a.string() +
                                                      "\\n bare \\n\\nHEAD 0\\n\\nworktree " + c.string() +
                                                      "\\n\\nworktree " + d.string() + "\\nworktree " +
                                                      e.string() + "\\n\\nworktree " + d.string() + "\\n'\n");
    fs::permissions(t::tree() / "list-bin" / "git", fs::perms::owner_all);
    t::EnvScope listed({{"PATH", (t::tree() / "list-bin").string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(carveout_root(linked), e);
  }
  fs::create_directories(t::tree() / "plain");
  EXPECT_EQ(carveout_root(t::tree() / "plain"), t::tree() / "plain");
  // With no root at all the current directory stands in.
  EXPECT_EQ(carveout_root(std::nullopt), fs::path("."));
}

// One Scripted serves every step, so the zero at the end covers them all: an unreadable, escaping,
// malformed or absent plan is settled before the verdicts are read.
TEST(PromiseGate, PlanPathReadAndParse) {
  Scripted s;
  auto v = resolve_promise_evidence_with(node(R"(,"plan_path":"plans/x.md#wave-2")"), repo(), {}, s.deps());
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  ASSERT_TRUE(v.refusal);
  // The message names the file without its `#wave-2` fragment. The reason in the parentheses comes
  // from the failed read, so only the text on either side is pinned.
  EXPECT_EQ(v.refusal->rfind("ab-1: promise gate cannot read plan plans/x.md (", 0), 0u) << *v.refusal;
  EXPECT_TRUE(v.refusal->ends_with(
      "); the plan's promises are unverified. Restore the plan or close with --force --reason."));

  for (const char* path : {"../../x.md", "plans/../../x.md", ".."}) {
    // This file sits just outside the repository, where `plans/../../x.md` leads. It exists and is
    // readable, so that path is refused for where it points and not for a missing file.
    t::write_file(t::tree() / "x.md", "---\nexpected_url_count: 1\n---\n");
    v = resolve_promise_evidence_with(node((std::string(R"(,"plan_path":")") + path + "\"").c_str()), repo(), {},
                                      s.deps());
    EXPECT_EQ(v.refusal, "ab-1: promise gate cannot read plan " + std::string(path) +
                             " (the plan path leaves the repository); the plan's promises are unverified. Restore the "
                             "plan or close with --force --reason.")
        << path;
  }

  // An indented line after a key that already has a value is a wrapped scalar, which the parser
  // rejects. The gate refuses instead of reading the rest of the plan, since a promise could be
  // lost in the part it misread.
  plan("a: 1\n  wrapped");
  v = resolve_promise_evidence_with(node(R"(,"plan_path":"plans/x.md")"), repo(), {}, s.deps());
  EXPECT_EQ(v.refusal,
            "ab-1: promise gate cannot parse plan plans/x.md (Malformed frontmatter at line 2 (continuation of 'a'): "
            "frontmatter scalars must be single-line - a wrapped or indented continuation line is not supported. Put "
            "the whole value on the key's own line. Offending line: '  wrapped'); the plan's promises are unverified. "
            "Fix the frontmatter or close with --force --reason.");

  // No plan path, or an empty one, passes before any read.
  for (const char* extra : {"", R"(,"plan_path":"")", R"(,"plan_path":7)"}) {
    v = resolve_promise_evidence_with(node(extra), repo(), {}, s.deps());
    EXPECT_EQ(v.klass, PromiseClass::Pass) << extra;
    EXPECT_FALSE(v.refusal || v.warning) << extra;
  }
  EXPECT_EQ(s.verdict_reads, 0);
}

// Two of the three PRs are merged, so a count taken as 3 must refuse while a count that is ignored
// passes. The lists, the decimal `2.0` and the words are ignored, not errors; the quoted ` +3 `
// with blanks and a sign does read as 3. Counts of 1 and below ask for no PR reads.
TEST(PromiseGate, OnlyACountOfTwoOrMoreIsCheckedAgainstShips) {
  struct Case {
    const char* frontmatter;
    bool checked;
  } cases[] = {
      {"expected_url_count: 1", false},   {"expected_url_count: 0", false},
      {"expected_url_count: -4", false},  {"expected_url_count: abc", false},
      {"expected_url_count: 2.0", false}, {"expected_url_count:\n  three ships", false},
      {"expected_url_count: [3]", false}, {"expected_url_count:\n  - 3", false},
      {"title: x", false},                {"expected_url_count: 3", true},
      {"expected_url_count: ' +3 '", true},
  };
  for (const auto& c : cases) {
    plan(c.frontmatter);
    Scripted s;
    s.states = {{11, state("MERGED")}, {12, state("MERGED")}, {13, state("OPEN")}};
    auto v = resolve_promise_evidence_with(node((R"(,"plan_path":"plans/x.md")" + refs3()).c_str()), repo(), {},
                                           s.deps());
    EXPECT_EQ(!s.reads.empty(), c.checked) << c.frontmatter;
    EXPECT_EQ(v.klass, c.checked ? PromiseClass::Refused : PromiseClass::Pass) << c.frontmatter;
  }
}

TEST(PromiseGate, PromisedShips) {
  plan("expected_url_count: 3");
  const char* kPlan = R"(,"plan_path":"plans/x.md#wave-2")";
  // Builds the same node each time, so the cases differ just in the scripted states and in the
  // references given explicitly.
  auto gate = [&](Scripted& s, const std::vector<PrRef>& explicit_refs = {}) {
    return resolve_promise_evidence_with(node((kPlan + refs3()).c_str()), repo(), explicit_refs, s.deps());
  };
  Scripted short_one;
  // A closed PR is a successful read that does not count: 11 and 13 give 2 of 3, which is a plain
  // refusal with no failure to report.
  short_one.states = {{11, state("MERGED")}, {12, state("CLOSED")}, {13, state("MERGED")}};
  auto v = gate(short_one);
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  EXPECT_EQ(v.refusal,
            "Refused: ab-1 promised 3 ships; only 2 merged.\n  plan: plans/x.md#wave-2\n  expected_url_count: 3    "
            "merged refs: 2\n\n  Two legal exits:\n    ship the rest, then close; or\n    file the remainder (`jiv "
            "backlog idea`) and close with\n      --force --reason \"remaining ships filed as <id>\"");
  // References without a URL are read in the first one's repository.
  ASSERT_EQ(short_one.reads.size(), 3u);
  for (const auto& r : short_one.reads) {
    EXPECT_EQ(r.repo, "o/r");
    EXPECT_FALSE(r.cwd);
  }

  Scripted unknown;
  // Even if PR 11 turned out merged the count would be 2 of 3, yet the verdict is Unknown and not
  // Refused: a retryable failure takes precedence over the shortfall.
  unknown.states = {{11, fail("HTTP 502: Bad Gateway")}, {12, state("MERGED")}, {13, state("OPEN")}};
  v = gate(unknown);
  EXPECT_EQ(v.klass, PromiseClass::Unknown);
  EXPECT_EQ(v.refusal,
            "Unknown: ab-1 could not confirm 3 ships (1 confirmed MERGED): PR #11: HTTP 502: Bad Gateway\n  The read "
            "failed retryably; the node stays open. Retry with `jiv backlog reconcile --node ab-1` once GitHub "
            "answers.");
  // The copy also brings along the three reads recorded by the run above, so they are cleared
  // before counting again.
  Scripted with_explicit = unknown;
  with_explicit.states.emplace(40, state("CLOSED"));
  with_explicit.reads.clear();
  // Reference 11 is stored already and 40 is given twice, so the merged list is 11, 12, 13, 40:
  // four reads, with the explicit one last. The retry advice changes with it, because a reconcile
  // would not know about PR 40.
  v = gate(with_explicit, {{11, std::nullopt}, {40, std::nullopt}, {40, std::nullopt}});
  EXPECT_EQ(v.klass, PromiseClass::Unknown);
  EXPECT_TRUE(v.refusal->ends_with(
      "Re-run the same close command once GitHub answers; it records the explicit --pr ref, which this refusal "
      "exited before writing."));
  ASSERT_EQ(with_explicit.reads.size(), 4u);
  EXPECT_EQ(with_explicit.reads[3].pr, 40);

  Scripted not_found;
  // PR 11 fails first, but the message is about PR 12: a missing PR will not be cured by waiting,
  // so it displaces the retryable failure and turns Unknown into Refused. The reference is shown
  // as `o/r#12` with the borrowed repository.
  not_found.states = {{11, fail("HTTP 502: Bad Gateway")}, {12, fail("HTTP 404: Not Found")}, {13, state("OPEN")}};
  v = gate(not_found);
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  EXPECT_EQ(v.refusal,
            "Refused: ab-1 could not verify promised ships: PR #12: HTTP 404: Not Found\n  Stored PR reference o/r#12 "
            "was not found. Repair it with `jiv backlog update <node> --pr-url <correct-url>`; do not retry against "
            "the ambient repository.");
}

TEST(PromiseGate, CountingStopsAtTheExpectedCount) {
  Scripted s;
  s.states = {{1, fail("timed out")}, {2, state("MERGED")}, {3, state("MERGED")}, {4, fail("HTTP 404: Not Found")}};
  std::vector<PrRef> refs{{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}, {4, std::nullopt}};
  // PR 1 fails, PRs 2 and 3 bring the count to the 2 expected, and the loop ends there. PR 4 is
  // not read, so its 404 cannot spoil a promise that is already met.
  auto c = count_merged_refs_with(refs, 2, repo(), s.deps().states);
  EXPECT_EQ(c.merged, 2);
  EXPECT_FALSE(c.error) << "a merge count reached drops the kept failure";
  ASSERT_EQ(s.reads.size(), 3u);
  EXPECT_EQ(s.reads[0].cwd, repo()) << "a read without a repository runs in the root";

  s.reads.clear();
  // With 5 expected all four are read and 2 are merged. The 404 on PR 4 replaces the timeout kept
  // from PR 1, and without a repository or root there is no `failed_repo` and no remedy to name.
  c = count_merged_refs_with(refs, 5, std::nullopt, s.deps().states);
  EXPECT_EQ(c.merged, 2);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->message, "PR #4: HTTP 404: Not Found");
  EXPECT_EQ(c.error->kind, "not_found");
  EXPECT_FALSE(c.error->remedy);
  EXPECT_EQ(c.failed_number, 4);
  EXPECT_FALSE(c.failed_repo);

  // The first of two failures of one kind stays.
  s.states = {{1, fail("timed out")}, {2, fail("HTTP 503: Service Unavailable")}};
  c = count_merged_refs_with({{1, std::nullopt}, {2, std::nullopt}}, 2, std::nullopt, s.deps().states);
  EXPECT_EQ(c.error->message, "PR #1: timed out");
  EXPECT_EQ(c.error->kind, "availability");
  // Only an availability failure gives way, and only to another kind.
  s.states = {{1, fail("HTTP 404: Not Found")}, {2, fail("HTTP 401: Bad credentials")}, {3, fail("timed out")}};
  c = count_merged_refs_with({{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}, 2, std::nullopt,
                             s.deps().states);
  EXPECT_EQ(c.error->message, "PR #1: HTTP 404: Not Found");
  EXPECT_EQ(c.failed_number, 1);
  EXPECT_EQ(count_merged_refs_with({}, 2, std::nullopt, s.deps().states).merged, 0);
}

TEST(PromiseGate, ProveItVerdicts) {
  // The plan also declares a probe and a ship count, so the later stages would have work to do if
  // the verdict stage failed to stop them.
  plan("close_probes: [a]\nexpected_url_count: 2");
  const std::string row_plan = std::string(R"(,"plan_path":"plans/x.md")") + refs3();
  Scripted open;
  // Four rows must be passed over: one for another node, and three for this node whose `open` is
  // false, null or absent. The last alone has `open` true for ab-1. Its claim contains a control
  // character, which the message must show escaped as `\x07` and not send raw to a terminal.
  open.verdicts = std::vector<Json>{
      Json::parse(R"({"node":"ab-2","open":true,"report":"x","claim":"y"})"),
      Json::parse(R"({"node":"ab-1","open":false,"report":"r0.md","claim":"old"})"),
      Json::parse(R"({"node":"ab-1","open":null,"report":"r1.md","claim":"older"})"),
      Json::parse(R"({"node":"ab-1","report":"r2.md","claim":"oldest"})"),
      Json::parse(R"({"node":"ab-1","open":true,"report":"a/r.md","claim":"cache \u0007 warm"})"),
  };
  auto v = resolve_promise_evidence_with(node(row_plan.c_str()), repo(), {}, open.deps());
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  EXPECT_EQ(v.refusal,
            "ab-1: prove-it FAIL on its own plan artifacts (a/r.md): cache \\x07 warm. Fix and re-run prove-it, rule "
            "with jiv inbox decide, or close with --force --reason.");
  EXPECT_TRUE(open.probes.empty());

  Scripted broken;
  broken.verdicts = Err(std::string("graph at g could not be read: gone"));
  // This probe would fail and no PR state is scripted, so reaching either later stage could not
  // end in a Pass. An unreadable verdict store thus lets the node close, with a warning in place
  // of a refusal.
  broken.probe = {1, "{}"};
  v = resolve_promise_evidence_with(node(row_plan.c_str()), repo(), {}, broken.deps());
  EXPECT_EQ(v.klass, PromiseClass::Pass);
  EXPECT_FALSE(v.refusal);
  EXPECT_EQ(v.warning, "prove-it verdict read failed (graph at g could not be read: gone); gate skipped for this close");
  EXPECT_TRUE(broken.probes.empty()) << "probes are skipped with the verdicts";
  EXPECT_TRUE(broken.reads.empty()) << "so are the ships";

  Scripted no_id;
  // A row without an id has nothing to match verdicts against, so they are not even read.
  v = resolve_promise_evidence_with(Json::parse(R"({"plan_path":"plans/x.md"})"), repo(), {}, no_id.deps());
  EXPECT_EQ(no_id.verdict_reads, 0);
}

TEST(PromiseGate, CloseProbes) {
  const char* kNode = R"(,"plan_path":"plans/x.md#w")";
  // The real runner: a node whose close probes pass closes; one whose probe
  // fails is refused with the runner's reason as the detail.
  const Deps real{[] { return Result<std::vector<Json>, std::string>(std::vector<Json>{}); },
                  acceptance_evidence::decide_probe_run, nullptr};
  // `test -d plans` holds only when the probe runs in the repository root, so the pass also proves
  // the working directory.
  plan("close_probes:\n  - echo closed\n  - test -d plans && echo tree");
  auto v = resolve_promise_evidence_with(node(kNode), repo(), {}, real);
  EXPECT_EQ(v.klass, PromiseClass::Pass) << v.refusal.value_or("");
  // The first probe passes and is not mentioned; the refusal names the failing command with its
  // exit code.
  plan("close_probes:\n  - echo closed\n  - echo no >&2; exit 3");
  v = resolve_promise_evidence_with(node(kNode), repo(), {}, real);
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  EXPECT_EQ(*v.refusal,
            "Refused: ab-1 declared close_probes and at least one failed.\n  plan: plans/x.md#w\n  `echo no >&2; exit 3` "
            "exited 3\n\n  Two legal exits:\n    make every close_probe pass, then close; or\n    close with --force "
            "--reason \"<why the unmet probe is acceptable>\"");

  // Where no call is expected the scripted run would exit 1, so an unwanted call would show as a
  // refusal. A JSON `reason` string becomes the detail even with blanks around the object. Output
  // without such a string is trimmed and cut to 200 characters, 250 `x` becoming 200, and is
  // reported with the exit code.
  struct Case {
    const char* frontmatter;
    bool called;
    acceptance_evidence::ProbeRun run;
    std::optional<std::string> detail;  // none: passes
  } cases[] = {
      {"close_probes: []", false, {1, ""}, std::nullopt},
      {"close_probes: '  '", false, {1, ""}, std::nullopt},
      {"title: no probes", false, {1, ""}, std::nullopt},
      {"close_probes: make check", true, {0, "{}"}, std::nullopt},
      {"close_probes: [a]", true, {1, R"( {"reason": "probe a failed", "passed": false} )"}, "probe a failed"},
      {"close_probes:\n  run it", true, {1, "  " + std::string(250, 'x') + "  "},
       "close_probes declared but the probe runner did not evaluate them (rc=1): " + std::string(200, 'x')},
      {"close_probes: a", true, {2, R"({"reason": 5})"},
       R"(close_probes declared but the probe runner did not evaluate them (rc=2): {"reason": 5})"},
  };
  for (const auto& c : cases) {
    plan(c.frontmatter);
    Scripted s;
    s.probe = c.run;
    v = resolve_promise_evidence_with(node(kNode), repo(), {}, s.deps());
    ASSERT_EQ(s.probes.size(), c.called ? 1u : 0u) << c.frontmatter;
    if (c.called) {
      // The runner gets the plan path without its `#w` fragment, while the refusal checked below
      // keeps the path as the node has it.
      EXPECT_EQ(s.probes[0],
                (std::vector<std::string>{"--plan", "plans/x.md", "--key", "close_probes", "--cwd", repo().string()}));
    }
    if (!c.detail) {
      EXPECT_EQ(v.klass, PromiseClass::Pass) << c.frontmatter << v.refusal.value_or("");
    } else {
      EXPECT_EQ(v.refusal, promise_refusal_b("ab-1", "plans/x.md#w", *c.detail)) << c.frontmatter;
    }
  }
  // Without a root the plan path is read as it is, and no --cwd is given.
  const fs::path abs = repo() / "plans" / "x.md";
  plan("close_probes: a");
  Scripted s;
  s.probe = {1, "{}"};
  resolve_promise_evidence_with(node((R"(,"plan_path":")" + abs.string() + "\"").c_str()), std::nullopt, {}, s.deps());
  ASSERT_EQ(s.probes.size(), 1u);
  EXPECT_EQ(s.probes[0], (std::vector<std::string>{"--plan", abs.string(), "--key", "close_probes"}));
}

TEST(PromiseGate, MergedDeliveries) {
  // The first row names 10 twice and 11 twice, all merged, and 12 open. Distinct merged numbers
  // are 10 and 11, so the count is 2.
  EXPECT_EQ(delivery_merged_refs(Json::parse(
                R"({"merge_status":"merged","pr_number":10,"additional_prs":[{"number":10,"merge_status":"merged"},
                {"number":11,"merge_status":"merged"},{"number":11,"merge_status":"merged"},
                {"number":12,"merge_status":"open"}]})")),
            2u);
  // A merge recorded in `additional_prs` counts though the primary PR has no status of its own. A
  // repeated -3 counts once, like any repeated integer. 7.5 is not taken for 7, so that row gives
  // 2. 9223372036854775808 is one more than a signed 64-bit integer can hold. The status is
  // matched with its case, so `MERGED` gives 0.
  struct Case {
    const char* row;
    std::uint64_t want;
  } cases[] = {
      {R"({"pr_number":10,"additional_prs":[{"number":10,"merge_status":"merged"}]})", 1},
      {R"({"merge_status":"merged","pr_number":-3,"additional_prs":[{"number":-3,"merge_status":"merged"}]})", 1},
      {R"({"merge_status":"merged","pr_number":7.5,"additional_prs":[{"number":7,"merge_status":"merged"}]})", 2},
      {R"({"merge_status":"merged","additional_prs":[{"number":7.0,"merge_status":"merged"},
          {"number":9223372036854775808,"merge_status":"merged"},{"number":"8","merge_status":"merged"}]})", 1},
      {R"({"merge_status":"MERGED","additional_prs":{"number":1}})", 0},
      {R"([])", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery_merged_refs(Json::parse(c.row)), c.want) << c.row;
}

// The rule here is stricter than the gate's: a plan that cannot be found, parsed or read as a
// count leaves the delivery unsettled however many PRs merged.
TEST(PromiseGate, MergedDeliverySettled) {
  plan("expected_url_count: 2");
  plan("title: none", "plans/free.md");
  plan("expected_url_count: many", "plans/bad.md");
  plan("a: 1\n  wrapped", "plans/broken.md");
  // This plan is valid and asks for a single ship, so the false expected for it with 9 merged is
  // due to its place outside the repository.
  t::write_file(t::tree() / "other" / "x.md", "---\nexpected_url_count: 1\n---\n");
  t::write_file(t::tree() / "home" / "plans" / "h.md", "---\nexpected_url_count: 2\n---\n");
  struct Case {
    std::uint64_t merged;
    std::optional<std::string> plan;
    bool root;
    bool want;
  } cases[] = {
      {0, std::nullopt, true, true},
      {0, std::string(""), true, true},
      {1, std::string("plans/x.md#w"), true, false},
      {2, std::string("plans/x.md#w"), true, true},
      {2, std::string("plans/x.md"), false, false},
      {0, std::string("plans/free.md"), true, true},
      {9, std::string("plans/bad.md"), true, false},
      {9, std::string("plans/broken.md"), true, false},
      {9, std::string("plans/missing.md"), true, false},
      {2, std::string("../repo/plans/x.md"), true, true},
      {9, std::string("../other/x.md"), true, false},
      {2, (repo() / "plans/x.md").string(), false, true},
      {2, std::string("~/plans/h.md"), false, true},
      {1, std::string("~/plans/h.md"), false, false},
  };
  t::EnvScope home({{"HOME", (t::tree() / "home").string()}});
  for (const auto& c : cases)
    EXPECT_EQ(merged_delivery_settled(c.merged, c.plan, c.root ? std::optional<fs::path>(repo()) : std::nullopt),
              c.want)
        << c.plan.value_or("<none>") << " " << c.merged;
  // Without HOME a `~/` path cannot be resolved, and the two merges that settled it above no
  // longer do, even with a root given.
  t::EnvScope no_home({{"HOME", std::nullopt}});
  EXPECT_FALSE(merged_delivery_settled(2, std::string("~/plans/h.md"), repo()));
}

// The ship count against the GitHub model the gh stand-in answers from.
class ModelShips : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    env_.emplace(t::github_model_env(fake_));
    seed({"repo", "o/r"});
    fs::path co = t::tree() / "co";
    seed({"clone", "o/r", co.string()});
    // Each branch gets a commit of its own, so each can carry a PR. The second `checkout` covers a
    // clone with no `main` to branch from.
    auto r = t::run({"/bin/sh", "-c",
                     "for b in b1 b2 b3 b4; do git checkout -q -b $b main 2>/dev/null || git checkout -q -b $b; "
                     "echo $b > $b; git add $b; git commit -qm $b; git push -q origin $b; done"},
                    {{}, "", std::nullopt, co, 60000});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The PRs are opened in this order and the tests refer to them as 1 to 4, so the order must
    // stay. Merging 2 and 3 leaves 1 and 4 open.
    for (const char* b : {"b1", "b2", "b3", "b4"}) seed({"pr", "open", "o/r", "--head", b});
    seed({"pr", "merge", "o/r", "2"});
    seed({"pr", "merge", "o/r", "3"});
    plan("expected_url_count: 2", "plans/two.md");
    plan("expected_url_count: 3", "plans/three.md");
  }
  void seed(std::vector<std::string> words) {
    auto r = t::github_model(std::move(words));
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The first number becomes the primary PR and the only one with a URL, so `prs` must not be
  // empty and its order matters.
  PromiseVerdict gate(const char* plan_file, std::vector<int> prs) {
    Json n = node();
    n["plan_path"] = plan_file;
    n["pr_number"] = prs[0];
    n["pr_url"] = "https://github.com/o/r/pull/" + std::to_string(prs[0]);
    n["additional_prs"] = Json::array();
    for (std::size_t i = 1; i < prs.size(); ++i) n["additional_prs"].push_back(Json{{"number", prs[i]}});
    Deps d = Deps::real();
    // PR reads stay real and go to the model. The verdict read is replaced with an empty answer
    // because there is no graph store here.
    d.verdicts = [] { return Result<std::vector<Json>, std::string>(std::vector<Json>{}); };
    return resolve_promise_evidence_with(n, repo(), {}, d);
  }
  fs::path fake_;
  std::optional<t::EnvScope> env_;
};

TEST_F(ModelShips, MergedOpenAndFailingReads) {
  // 1 and 4 open, 2 and 3 merged, 9 missing.
  auto v = gate("plans/three.md", {1, 2, 3});
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  EXPECT_NE(v.refusal->find("promised 3 ships; only 2 merged"), std::string::npos) << *v.refusal;

  // From here on every read of PR 1 answers 502. With 2 ships promised the merged 2 and 3 still
  // satisfy the plan; with 3 promised, PR 2 is the one confirmed and the failure makes it Unknown.
  seed({"knob", "repos/o/r/pulls/1", "--http", "502"});
  v = gate("plans/two.md", {1, 2, 3});
  EXPECT_EQ(v.klass, PromiseClass::Pass) << v.refusal.value_or("");
  v = gate("plans/three.md", {1, 2, 4});
  EXPECT_EQ(v.klass, PromiseClass::Unknown);
  EXPECT_NE(v.refusal->find("(1 confirmed MERGED): PR #1: "), std::string::npos) << *v.refusal;
  EXPECT_TRUE(v.refusal->ends_with("Retry with `jiv backlog reconcile --node ab-1` once GitHub answers."));
  // PR 1 still fails with 502 and PR 9 does not exist. The missing one decides the verdict, as in
  // the scripted case.
  v = gate("plans/three.md", {1, 9, 2});
  EXPECT_EQ(v.klass, PromiseClass::Refused);
  EXPECT_NE(v.refusal->find("could not verify promised ships: PR #9: "), std::string::npos) << *v.refusal;
  EXPECT_NE(v.refusal->find("Stored PR reference o/r#9 was not found."), std::string::npos);
  // The reference without a URL was read in the first one's repository.
  EXPECT_NE(t::read_file(fake_ / "calls.jsonl").find("repos/o/r/pulls/9"), std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog::promise
