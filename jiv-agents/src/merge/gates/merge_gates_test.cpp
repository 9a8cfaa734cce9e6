/*
 * Runs the merge gates against canned command answers and files in a scratch tree, and compares
 * the blockers, notes, stderr breadcrumbs and logged commands that come out. A test fills a World
 * with answers keyed by the joined argument string, passes its probes() to a gate and reads back
 * the calls. The probes point into that World, so it has to stay in place and outlive them. The
 * tables also pin what an unreadable answer means: coverage blocks, plan fidelity lets the merge
 * proceed, and overlap does one or the other depending on whether the base is already known to
 * have moved.
 */
#include "merge/gates/merge_gates.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::merge_gates {
namespace {

namespace fs = std::filesystem;
using authorized_merge::Blocker;
using authorized_merge::GhRun;
using authorized_merge::Probes;
using authorized_merge::ShellRun;
using json_text::Json;

// Joins with single blanks and no quoting, so {"a b"} and {"a", "b"} give the same key. That is
// enough for a lookup key but not for a command line.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A world of canned `gh` and `jiv` answers keyed by their joined arguments; an
// unknown `gh` call fails, an unknown `jiv` call cannot start. Every call is logged.
struct World {
  // emplace keeps an answer that is already there, so a test that wants to change a canned answer
  // has to assign through gh[key].
  std::map<std::string, Result<GhRun, std::string>> gh;
  std::map<std::string, Result<ShellRun, std::string>> jiv;
  // With one lane the overlap gate does its reads; zero makes it pass before the first call.
  std::uint64_t lanes = 1;
  // The default is a present, 40-character head, so an exit of 0 from the coverage verb is enough
  // to pass unless a test changes this.
  std::optional<std::string> covered = std::string(40, 'a');
  // Filled before the lookup, so calls without a canned answer are logged too, in the order they
  // were made.
  std::vector<std::string> calls;

  // The lambdas capture this, not a copy. Changes made to the World after this call are therefore
  // seen by the probes, and a copied World needs a probes() call of its own.
  Probes probes() {
    Probes p;
    p.run_gh = [this](const fs::path&, const std::vector<std::string>& args) -> Result<GhRun, std::string> {
      calls.push_back("gh " + joined(args));
      auto it = gh.find(joined(args));
      if (it == gh.end()) return GhRun{false, "HTTP 404"};
      return it->second;
    };
    p.jiv_shell = [this](const fs::path&, const std::vector<std::string>& args) -> Result<ShellRun, std::string> {
      calls.push_back("jiv " + joined(args));
      auto it = jiv.find(joined(args));
      if (it == jiv.end()) return Err(std::string("no such program"));
      return it->second;
    };
    p.live_lanes = [this](const fs::path&) { return lanes; };
    p.covered_head = [this](const fs::path&) { return covered; };
    return p;
  }
};

// Has to match the gate's arguments word for word, including pull number 7. A changed argument
// would miss the lookup and turn the table's cases into "no such program".
const char* kCoverage = "do pr coverage-check 7 --recompute";

// The exit code picks the class: 0 passes, 3 is uncovered, 5 is impossible, and another code, a
// signal or a failed start is unknown. The detail comes from trimmed stderr, or from stdout when
// stderr is blank, so exit 3 with "out" and "head abc unreviewed\n" reports only the latter.
TEST(CoverageGate, TheVerbsExitAndOutputDecide) {
  struct Case {
    const char* name;
    // An exit code of nullopt stands for a run ended by a signal. An Err stands for a run that
    // gave no result at all, and its text becomes the detail.
    Result<ShellRun, std::string> run;
    std::optional<Blocker> blocker;
    // Set only when the output, after trimming, begins with "override:" followed by a blank: "
    // override: operator waived it\n" gives "operator waived it", while "override:waived" passes
    // without a note.
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {"covered", ShellRun{"covered\n", "", 0}, std::nullopt, std::nullopt},
      {"override note", ShellRun{"  override: operator waived it\n", "", 0}, std::nullopt, "operator waived it"},
      {"override without a blank", ShellRun{"override:waived", "", 0}, std::nullopt, std::nullopt},
      {"uncovered, empty", ShellRun{"", "  \n", 3}, Blocker::held("review_coverage_uncovered", "unreviewed merge refused"),
       std::nullopt},
      {"uncovered, stderr first", ShellRun{"out", "head abc unreviewed\n", 3},
       Blocker::held("review_coverage_uncovered", "unreviewed merge refused: head abc unreviewed"), std::nullopt},
      {"impossible, empty", ShellRun{"", "", 5},
       Blocker::held("review_coverage_impossible", "review coverage impossible at this head"), std::nullopt},
      {"impossible, stdout", ShellRun{"no reviewer can run\n", "", 5},
       Blocker::held("review_coverage_impossible", "unreviewed merge refused: no reviewer can run"), std::nullopt},
      {"unexpected, empty", ShellRun{"", "", 9},
       Blocker::unknown("review_coverage_unknown", "coverage probe failed, merge refused (exit 9)"), std::nullopt},
      {"unexpected, said", ShellRun{"", "needs the Python front end", 2},
       Blocker::unknown("review_coverage_unknown", "coverage probe failed, merge refused: needs the Python front end"),
       std::nullopt},
      {"signal, stdout", ShellRun{"half a line", "", std::nullopt},
       Blocker::unknown("review_coverage_unknown", "coverage probe failed, merge refused: half a line"), std::nullopt},
      {"signal, nothing", ShellRun{"", "", std::nullopt},
       Blocker::unknown("review_coverage_unknown", "coverage probe failed, merge refused: "), std::nullopt},
      {"cannot start", Err(std::string("jiv timed out after 300s")),
       Blocker::unknown("review_coverage_unknown", "coverage probe failed, merge refused: jiv timed out after 300s"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    World w;
    w.jiv.emplace(kCoverage, c.run);
    const auto answer = coverage_gate(w.probes(), "/r", 7);
    EXPECT_EQ(answer.blocker, c.blocker) << c.name;
    EXPECT_EQ(answer.note, c.note) << c.name;
    // Exactly one call is expected in every case, so the gate neither retries a failed verb nor
    // asks gh for anything.
    EXPECT_EQ(w.calls, std::vector<std::string>{std::string("jiv ") + kCoverage}) << c.name;
  }
}

// Exit 0 alone does not pass the gate: the covered-head probe must also name a head. When it does
// not, the override note is dropped along with the pass.
TEST(CoverageGate, APassNeedsAJournaledReviewBesideTheAuthorsOwn) {
  // A missing head and an empty one have to be treated alike.
  for (const auto& covered : {std::optional<std::string>(), std::optional<std::string>("")}) {
    World w;
    w.covered = covered;
    w.jiv.emplace(kCoverage, ShellRun{"override: waived", "", 0});
    const auto answer = coverage_gate(w.probes(), "/r", 7);
    EXPECT_EQ(answer.blocker, Blocker::held("review_coverage_uncovered",
                                            "unreviewed merge refused: no review beside the PR author's own covers "
                                            "this head"));
    EXPECT_EQ(answer.note, std::nullopt);
  }
  // A record without the covered-head reader proves nothing either.
  World w;
  w.jiv.emplace(kCoverage, ShellRun{"", "", 0});
  Probes p = w.probes();
  // Empties the callable, so the gate has to test the probe before it calls it.
  p.covered_head = nullptr;
  EXPECT_EQ(coverage_gate(p, "/r", 7).blocker->code, "review_coverage_uncovered");
}

// These four keys are the gh reads of the overlap gate, for pull request 7 going from feat into
// main.
const char* kRefs = "pr view 7 --json baseRefName,headRefName";
// Comparing main...feat gives in behind_by the number of commits on main that feat lacks; 0 means
// the base has not moved.
const char* kBehind = "api repos/{owner}/{repo}/compare/main...feat -q .behind_by";
// The compare is reversed here: feat...main lists the files main has changed since the two
// branches parted. A renamed file contributes its old name as well as its new one. The adjacent
// literals form one string, so the blanks at the breaks are part of the key.
const char* kMoved =
    "api repos/{owner}/{repo}/compare/feat...main --jq {truncated: .truncated, names: [.files[] | ((.filename // "
    "empty), (.previous_filename // empty))]}";
// Prints one path per line, the previous name of a renamed file included, which is why the canned
// listings are newline-separated text rather than JSON.
const char* kFiles =
    "api repos/{owner}/{repo}/pulls/7/files --paginate --jq .[] | (.filename // empty), (.previous_filename // empty)";

// Builds the same object that the jq filter in kMoved prints.
Json names_json(const std::vector<std::string>& names, bool truncated = false) {
  return Json{{"truncated", truncated}, {"names", names}};
}

// Answers all four reads with success, so a test needs to replace only the one it wants to fail.
// Answers for reads the gate never reaches do no harm.
World moved_world(const std::string& behind, const Json& moved, const std::string& files) {
  World w;
  w.gh.emplace(kRefs, GhRun{true, R"({"baseRefName":"main","headRefName":"feat"})"});
  w.gh.emplace(kBehind, GhRun{true, behind});
  w.gh.emplace(kMoved, GhRun{true, moved.dump()});
  w.gh.emplace(kFiles, GhRun{true, files});
  return w;
}

// The detail shared by the holds where the two file sets could not be compared. A failed read of
// the PR's own files has a different text.
const std::string kHeld = "stale base: overlap probe unavailable (base moved; could not compare file sets); run jiv do "
                          "pr push, then retry";

// What a failure means depends on when it happens. While it is still unknown whether the base
// moved, unreadable refs or counts pass with a breadcrumb; once the base is known to have moved, a
// missing, cut or malformed file list holds the merge.
TEST(OverlapGate, EachRoadWithItsBreadcrumb) {
  std::vector<std::string> many;
  // Gives 299 names, src/f0.cpp to src/f298.cpp, one below the cap of 300, so the list still
  // counts as complete. None of them is x.cpp, so that case passes.
  for (int i = 0; i < 299; ++i) many.push_back("src/f" + std::to_string(i) + ".cpp");
  auto three_hundred = many;
  // The 300th name reaches the cap, and the list is then treated as cut off although its truncated
  // flag is false.
  three_hundred.push_back("src/last.cpp");
  struct Case {
    const char* name;
    World world;
    std::optional<std::string> blocker;  // the held detail
    // The exact stderr text; an empty string demands silence.
    std::string crumbs;
  };
  std::vector<Case> cases;
  // Both sides change a.cpp, yet a count of 0 passes, so the shared file does not matter while the
  // base stands still.
  cases.push_back({"base not behind", moved_world("0\n", names_json({"a.cpp"}), "a.cpp\n"), std::nullopt, ""});
  cases.push_back({"unreadable count", moved_world("not a number", names_json({"a.cpp"}), "a.cpp"), std::nullopt,
                   "pr-merge: stale-base probe unavailable (gh compare failed); merging without freshness hold\n"});
  // The count "+2" must parse as a number, since a rejected one would leave a breadcrumb. The base
  // did move, but the shared paths are all documentation.
  cases.push_back({"documentation only", moved_world("+2", names_json({"README.md", "docs/a.txt", "./docs/x.txt"}),
                                                       "README.md\ndocs/a.txt\n./docs/x.txt\n"),
                   std::nullopt, ""});
  // The documentation rule is case-sensitive, so both shared paths count as code and hold.
  cases.push_back({"Docs/ and .MD are code", moved_world("2", names_json({"Docs/a.txt", "NOTES.MD"}), "Docs/a.txt\nNOTES.MD"),
                   "stale base: base move touches files this PR also changes (Docs/a.txt, NOTES.MD); run jiv do pr "
                   "push, then retry",
                   ""});
  // The shared paths are sorted, the first three are named and the rest counted: five paths give
  // "a, b, c and 2 more". The PR's " a " also has to be trimmed to match "a".
  cases.push_back({"five paths", moved_world("1", names_json({"e", "d", "c", "b", "a"}), " a \nb\nc\nd\ne\n"),
                   "stale base: base move touches files this PR also changes (a, b, c and 2 more); run jiv do pr push, "
                   "then retry",
                   ""});
  // Exactly three paths fit in the message, so no "and 0 more" may appear.
  cases.push_back({"three paths", moved_world("1", names_json({"c", "b", "a"}), "a\nb\nc\n"),
                   "stale base: base move touches files this PR also changes (a, b, c); run jiv do pr push, then retry",
                   ""});
  // The PR renamed old.cpp to new.cpp and the base changed old.cpp, so the clash shows only
  // through the previous name.
  cases.push_back({"a moved file's old name", moved_world("1", names_json({"old.cpp"}), "new.cpp\nold.cpp\n"),
                   "stale base: base move touches files this PR also changes (old.cpp); run jiv do pr push, then retry",
                   ""});
  cases.push_back({"299 names used", moved_world("1", names_json(many), "x.cpp\n"), std::nullopt, ""});
  cases.push_back({"300 names", moved_world("1", names_json(three_hundred), "x.cpp"), kHeld,
                   "pr-merge: overlap probe unavailable (compare truncated, 300 files; caps at 300); holding for a "
                   "rebase\n"});
  // The truncated flag is enough to hold, even with 0 names listed.
  cases.push_back({"truncated with none", moved_world("1", names_json({}, true), "x.cpp"), kHeld,
                   "pr-merge: overlap probe unavailable (compare truncated, 0 files; caps at 300); holding for a "
                   "rebase\n"});
  // One entry that is not a string spoils the whole list; skipping it could hide a shared path.
  cases.push_back({"a non-string name", moved_world("1", Json{{"names", {"a", 3}}}, "a"), kHeld,
                   "pr-merge: overlap probe unavailable (compare file list carries non-string entries); holding for a "
                   "rebase\n"});
  cases.push_back({"an empty name", moved_world("1", Json{{"names", {""}}}, "a"), kHeld,
                   "pr-merge: overlap probe unavailable (compare file list carries non-string entries); holding for a "
                   "rebase\n"});
  // An answer without a names member holds as well, but without a breadcrumb, unlike the other
  // failed reads.
  cases.push_back({"no names member", moved_world("1", Json{{"truncated", false}}, "a"), kHeld, ""});
  {
    World w = moved_world("1", names_json({"a"}), "");
    // Assignment replaces the answer moved_world put there; emplace would leave the old one in
    // place.
    w.gh[kMoved] = GhRun{false, "HTTP 502"};
    cases.push_back({"reverse compare fails", w, kHeld,
                     "pr-merge: overlap probe unavailable (gh reverse compare failed); holding for a rebase\n"});
  }
  {
    World w = moved_world("1", names_json({"a"}), "");
    w.gh[kFiles] = GhRun{false, "HTTP 502"};
    cases.push_back({"own files fail", w,
                     "stale base: overlap probe unavailable (the PR's own file read failed); run jiv do pr push, then "
                     "retry",
                     "pr-merge: overlap probe unavailable (gh pr files read failed); holding for a rebase\n"});
  }
  {
    World w = moved_world("1", names_json({"a"}), "a");
    // An empty branch name is treated as unreadable refs. The base is not yet known to have moved,
    // so the merge passes.
    w.gh[kRefs] = GhRun{true, R"({"baseRefName":"main","headRefName":""})"};
    cases.push_back({"refs unreadable", w, std::nullopt,
                     "pr-merge: stale-base probe unavailable (pr refs unreadable); merging without freshness hold\n"});
  }
  // Not const, because probes() logs into the case's own World. The vector no longer grows at this
  // point, so the captured addresses stay valid.
  for (auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const auto b = overlap_blocker(c.world.probes(), "/r", 7);
    const std::string crumbs = ::testing::internal::GetCapturedStderr();
    if (c.blocker) {
      // Guards the dereference below. ASSERT leaves the whole test, so the remaining cases do not
      // run after this failure.
      ASSERT_TRUE(b) << c.name;
      EXPECT_EQ(*b, Blocker::held("base_overlap", *c.blocker)) << c.name;
    } else {
      EXPECT_EQ(b, std::nullopt) << c.name << ": " << b->detail;
    }
    EXPECT_EQ(crumbs, c.crumbs) << c.name;
  }
}

// The World describes a base 4 commits ahead that touches the same file, so only the zero lane
// count can explain the pass and the empty call log.
TEST(OverlapGate, NoLaneSlotRunsNothing) {
  World w = moved_world("4", names_json({"a"}), "a");
  w.lanes = 0;
  EXPECT_EQ(overlap_blocker(w.probes(), "/r", 7), std::nullopt);
  EXPECT_TRUE(w.calls.empty());
}

// The gate reads the refs twice, before and after the count. A second read that fails comes when
// the base is known to be 4 commits ahead, so it holds where a failed first read would pass.
TEST(OverlapGate, RefsLostAfterTheBaseMovedHold) {
  World w = moved_world("4", names_json({"a"}), "a");
  Probes p = w.probes();
  int refs_reads = 0;
  // Keeps the World's own probe, because the replacement below still forwards to it.
  auto gh = p.run_gh;
  p.run_gh = [&](const fs::path& cwd, const std::vector<std::string>& args) -> Result<GhRun, std::string> {
    // The counter moves only for refs reads, since && skips the increment for other calls.
    if (joined(args) == kRefs && ++refs_reads == 2) return GhRun{false, "HTTP 502"};
    return gh(cwd, args);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(overlap_blocker(p, "/r", 7), Blocker::held("base_overlap", kHeld));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pr-merge: overlap probe unavailable (pr refs unreadable); holding for a rebase\n");
}

TEST(PathRules, CodePathsAndPullNumbers) {
  // The suffix needs its dot ("md" is code) and the directory its slash ("docs" is code). Only one
  // leading "./" is dropped, so "././docs/x" is code, and so is an empty path.
  for (const auto& [path, code] : std::vector<std::pair<std::string, bool>>{
           {"src/a.cpp", true}, {"a.md", false}, {".md", false}, {"md", true}, {"docs/x", false}, {"./docs/x.txt", false},
           {" docs/x ", false}, {"Docs/x", true}, {"A.MD", true}, {"docs", true}, {"", true}, {"././docs/x", true}})
    EXPECT_EQ(is_code_path(path), code) << path;
  // The number follows the first "/pull/" and runs to the next slash or the end, so
  // ".../pull/3/pull/4" gives 3 while "12#top" gives nothing. A leading plus is accepted. Twenty
  // nines exceed the 64-bit maximum of 18446744073709551615 and also give nothing.
  for (const auto& [url, n] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
           {"https://github.com/a/b/pull/12", 12},
           {"https://github.com/a/b/pull/12/files", 12},
           {"https://github.com/a/b/pull/+12", 12},
           {"https://github.com/a/b/pull/12#top", std::nullopt},
           {"https://github.com/a/b/pull/12?x=1", std::nullopt},
           {"https://github.com/a/b/pull/", std::nullopt},
           {"https://github.com/a/b/pull/3/pull/4", 3},
           {"https://github.com/a/b/pull/99999999999999999999", std::nullopt},
           {"https://github.com/a/b/issues/12", std::nullopt},
           {"12", std::nullopt}})
    EXPECT_EQ(pull_number_from_url(url), n) << url;
}

// Uses a real git repository, because the ledger's directory is looked up from the repository path
// and the origin remote decides between entries.
class Ledger : public ::testing::Test {
 protected:
  fs::path repo = testing::tree() / "repo";
  // The ASSERT leaves only this helper, not the calling test, which carries on after a failed git
  // command and is merely marked as failed.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void SetUp() override {
    fs::create_directories(repo);
    git({"init", "-q", "-b", "main"});
  }
  // Stores the document as this repository's ledger; tests call it repeatedly to swap the content
  // between checks.
  void ledger(const Json& doc) {
    auto space = paths::worktree_space_dir_opt(repo);
    ASSERT_TRUE(space);
    testing::write_file(*space / "ledger.json", doc.dump());
  }
};

// Both entries carry number 7 and differ in repository. Without an origin the first one wins; with
// one, the entry whose pr_url names acme/site wins, although the remote is in ssh form and the URL
// in https form.
TEST_F(Ledger, ThePlanOfThePrsEntryOfThisRepository) {
  const Json a{{"pr_number", 7}, {"pr_url", "https://github.com/other/site/pull/7"}, {"plan_path", "plans/other.md"}};
  const Json b{{"pr_number", 7}, {"pr_url", "https://github.com/acme/site/pull/7"}, {"plan_path", "plans/mine.md"}};
  ledger(Json::array({a, b}));
  // No origin: the first entry of the PR.
  EXPECT_EQ(ledger_plan_path(repo, 7), "plans/other.md");
  git({"remote", "add", "origin", "git@github.com:acme/site.git"});
  EXPECT_EQ(ledger_plan_path(repo, 7), "plans/mine.md");
  // The entries may also sit in an object under "entries"; the choice stays the same.
  ledger(Json{{"entries", {a, b}}});
  EXPECT_EQ(ledger_plan_path(repo, 7), "plans/mine.md");
  struct Case {
    const char* name;
    Json doc;
    std::optional<std::string> plan;
  };
  // Only a non-negative JSON integer equal to the PR number matches. Once an entry is chosen its
  // missing plan is final: the plan of another entry with the same number is not borrowed. The
  // path comes back with its blanks intact.
  for (const auto& c : std::vector<Case>{
           {"object without entries", Json{{"list", {b}}}, std::nullopt},
           {"entries not an array", Json{{"entries", b}}, std::nullopt},
           {"number as a string", Json::array({Json{{"pr_number", "7"}, {"plan_path", "p.md"}}}), std::nullopt},
           {"a negative number", Json::array({Json{{"pr_number", -7}, {"plan_path", "p.md"}}}), std::nullopt},
           {"another PR", Json::array({Json{{"pr_number", 8}, {"plan_path", "p.md"}}}), std::nullopt},
           {"chosen entry without a plan",
            Json::array({Json{{"pr_number", 7}, {"pr_url", "https://github.com/acme/site/pull/7"}}, a}), std::nullopt},
           {"kept unchanged", Json::array({Json{{"pr_number", 7}, {"plan_path", " plans/p.md "}}}), " plans/p.md "},
       }) {
    ledger(c.doc);
    EXPECT_EQ(ledger_plan_path(repo, 7), c.plan) << c.name;
  }
  // A ledger that does not parse reads as having no plan.
  testing::write_file(*paths::worktree_space_dir_opt(repo) / "ledger.json", "{not json");
  EXPECT_EQ(ledger_plan_path(repo, 7), std::nullopt);
}

TEST_F(Ledger, PlanFidelityRefusesOnlyOnARefusedAnswerAndOtherwiseFailsOpen) {
  // The blanks around the path are deliberate: the gate has to trim them, as kFidelity expects
  // plain "plans/p.md".
  ledger(Json::array({Json{{"pr_number", 7}, {"plan_path", " plans/p.md "}}}));
  const char* kFilesView = "pr view 7 --json files";
  const char* kFidelity = "plan fidelity plans/p.md --json";
  // src/b.cpp is what makes this a code change. The entry with a null path does not count through
  // its filename, as the documentation-only case shows with src/x.cpp.
  const std::string code_files = R"({"files":[{"path":"README.md"},{"path":null,"filename":"src/a.cpp"},{"path":"src/b.cpp"}]})";
  struct Case {
    const char* name;
    std::string files;
    std::optional<Result<ShellRun, std::string>> verb;  // none: the verb must not run
    std::optional<Blocker> blocker;
    std::string crumbs;
  };
  // Only exit 0 with a JSON boolean true in "refused" blocks. The string "true", output that is
  // not JSON, a nonzero exit or a failed start all proceed, the last two with a breadcrumb.
  // "refused":true together with exit 1 therefore still proceeds.
  const std::vector<Case> cases = {
      {"documentation only", R"({"files":[{"path":"README.md"},{"filename":"docs/a.txt"},{"path":null,"filename":"src/x.cpp"}]})",
       std::nullopt, std::nullopt, ""},
      {"refused with a reason", code_files, ShellRun{R"({"refused":true,"reason":"step 3 missing"})", "", 0},
       Blocker::refused("plan_fidelity_refused", "plan fidelity refused: step 3 missing"), ""},
      {"refused without a reason", code_files, ShellRun{R"({"refused":true})", "", 0},
       Blocker::refused("plan_fidelity_refused", "plan fidelity refused: uncovered shortfall"), ""},
      {"refused as a string", code_files, ShellRun{R"({"refused":"true","reason":"x"})", "", 0}, std::nullopt, ""},
      {"not refused", code_files, ShellRun{R"({"refused":false})", "", 0}, std::nullopt, ""},
      {"not JSON", code_files, ShellRun{"fine", "", 0}, std::nullopt, ""},
      {"exit 1", code_files, ShellRun{R"({"refused":true})", "", 1}, std::nullopt,
       "pr-merge: plan fidelity probe answered nonzero; proceeding (fail-open)\n"},
      {"a signal", code_files, ShellRun{"", "", std::nullopt}, std::nullopt,
       "pr-merge: plan fidelity probe answered nonzero; proceeding (fail-open)\n"},
      {"cannot start", code_files, Err(std::string("jiv timed out after 120s")), std::nullopt,
       "pr-merge: plan fidelity probe unavailable (jiv timed out after 120s); proceeding (fail-open)\n"},
      {"no files array", R"({"file":[]})", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    World w;
    w.gh.emplace(kFilesView, GhRun{true, c.files});
    if (c.verb) w.jiv.emplace(kFidelity, *c.verb);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(plan_fidelity_blocker(w.probes(), repo, 7), c.blocker) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.crumbs) << c.name;
    // Checks both directions: the verb runs when the case has an answer for it, and stays unasked
    // when there are no code files to judge.
    const bool ran = std::find(w.calls.begin(), w.calls.end(), std::string("jiv ") + kFidelity) != w.calls.end();
    EXPECT_EQ(ran, c.verb.has_value()) << c.name;
  }
  // Without a ledger entry nothing is asked at all.
  World w;
  // PR 8 has no ledger entry, so the gate stops even before it lists the files.
  EXPECT_EQ(plan_fidelity_blocker(w.probes(), repo, 8), std::nullopt);
  EXPECT_TRUE(w.calls.empty());
}

// A contract dependent of the PR holds the merge until its manifest says reconciled with the
// boolean true. A missing manifest passes, while one that exists but cannot be read as JSON holds.
TEST(StubManifestGate, AContractDependentsUnreconciledManifestHolds) {
  const fs::path root = testing::tree() / "repo";
  // The dependent's id is part of the file name, so the row ids in the table select these files.
  const auto manifest = [&](const std::string& id) { return root / ".jiv" / ("stub-manifest-" + id + ".json"); };
  testing::write_file(manifest("n1"), R"({"reconciled":false,"stubs":[1,2,3]})");
  testing::write_file(manifest("n2"), R"({"reconciled":false})");
  testing::write_file(manifest("n3"), R"({"reconciled":"true","stubs":[1]})");
  testing::write_file(manifest("n4"), R"({"reconciled":true,"stubs":[1]})");
  testing::write_file(manifest("n5"), "{broken");
  // 2u << 20 is 2097152, so this is a 2 MiB file of blanks with no JSON value in it.
  testing::write_file(manifest("n6"), std::string(2u << 20, ' '));
  // A directory under the manifest's name exists but has no readable text, so it must count as
  // malformed and not as absent.
  fs::create_directories(manifest("n7"));
  // n is the length of the stubs array: 3 for n1, and 0 for n2, which has no such member.
  const auto unreconciled = [](const std::string& id, int n) {
    return Blocker::held("stub_manifest_unreconciled",
                         "contract dependent " + id + " carries a unreconciled stub-manifest (" + std::to_string(n) +
                             " stub(s)); reconcile before merge");
  };
  // Only the start is fixed, because a varying reason follows it.
  const auto malformed_prefix = [](const std::string& id) {
    return "contract dependent " + id + " carries a malformed stub-manifest (cannot prove stubs are gone): ";
  };
  const auto row = [](const std::string& id, Json extra) {
    Json r{{"id", id}, {"dep", "contract"}};
    // update overwrites keys that are already present, so a case could also replace the id or dep
    // set above.
    r.update(extra);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::optional<Blocker> exact;
    std::string malformed;  // the expected message prefix of a malformed hold
  };
  // A row belongs to the PR through pr_number or through additional_prs, whose items may be a URL,
  // an object with a url or an object with a number. The number wins over the url: 7 matches
  // beside "x/pull/9". The string "7" matches in neither place. Only the first matching contract
  // row decides, so a reconciled n4 passes even with the unreconciled n1 behind it.
  const std::vector<Case> cases = {
      {"own PR", {row("n1", {{"pr_number", 7}})}, unreconciled("n1", 3), ""},
      {"URL string in additional_prs", {row("n1", {{"additional_prs", {"https://github.com/a/b/pull/7"}}})},
       unreconciled("n1", 3), ""},
      {"object with a url", {row("n1", {{"additional_prs", {Json{{"url", "https://github.com/a/b/pull/7/files"}}}}})},
       unreconciled("n1", 3), ""},
      {"object with a number", {row("n1", {{"additional_prs", {Json{{"number", 7}, {"url", "x/pull/9"}}}}})},
       unreconciled("n1", 3), ""},
      {"another dep", {Json{{"id", "n1"}, {"dep", "soft"}, {"pr_number", 7}}}, std::nullopt, ""},
      {"another PR", {row("n1", {{"pr_number", 8}})}, std::nullopt, ""},
      {"pr_number as a string", {row("n1", {{"pr_number", "7"}, {"additional_prs", {"7"}}})}, std::nullopt, ""},
      {"no stubs member", {row("n2", {{"pr_number", 7}})}, unreconciled("n2", 0), ""},
      {"reconciled as a string", {row("n3", {{"pr_number", 7}})}, unreconciled("n3", 1), ""},
      {"reconciled", {row("n4", {{"pr_number", 7}})}, std::nullopt, ""},
      {"no manifest", {row("none", {{"pr_number", 7}})}, std::nullopt, ""},
      {"first of two dependents", {row("n4", {{"pr_number", 7}}), row("n1", {{"pr_number", 7}})}, std::nullopt, ""},
      {"first has no string id", {Json{{"id", 4}, {"dep", "contract"}, {"pr_number", 7}}, row("n1", {{"pr_number", 7}})},
       std::nullopt, ""},
      {"not JSON", {row("n5", {{"pr_number", 7}})}, std::nullopt, malformed_prefix("n5")},
      {"2 MiB manifest", {row("n6", {{"pr_number", 7}})}, std::nullopt, malformed_prefix("n6")},
      {"a directory", {row("n7", {{"pr_number", 7}})}, std::nullopt, malformed_prefix("n7")},
  };
  for (const auto& c : cases) {
    const auto b = stub_manifest_gate(root, c.rows, 7);
    if (c.malformed.empty()) {
      EXPECT_EQ(b, c.exact) << c.name;
      continue;
    }
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->code, "stub_manifest_unreconciled") << c.name;
    EXPECT_EQ(b->cls, Blocker::Class::held) << c.name;
    EXPECT_TRUE(b->detail.starts_with(c.malformed)) << c.name << ": " << b->detail;
    EXPECT_TRUE(b->detail.ends_with("; reconcile before merge")) << c.name;
    // Strictly longer than prefix and suffix together, so some reason has to stand between them.
    EXPECT_GT(b->detail.size(), c.malformed.size() + std::string("; reconcile before merge").size()) << c.name;
  }
}

}  // namespace
}  // namespace jiv::merge_gates
