/*
 * Runs the update verb inside the test process against a small seeded graph and checks its exit
 * code, both output streams and the rows stored afterwards. The fixture writes three nodes to the
 * path the settings give; a test passes flags through the capturing helper, then reads the graph
 * again from disk, so the assertions see what was stored and not what was printed. Runs inside one
 * test share that graph and build on each other. Two tables of refusals also compare the graph's
 * version before and after. The final test calls the plan-size helper directly, with no graph.
 */
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/update_cli/update_cli.h"
#include "base/testkit/test_env.h"
#include "graph/model/settings.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::update_cli {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

// What one run left behind. `code` starts at -1, so a result that was never filled in does not
// pass for success.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Both captures must open before `run` and be collected after it. Googletest allows one capture
// per stream at a time and aborts on a second, so a caller must not hold one open. The capture
// works on the file descriptor, so what a child process prints is collected too.
Ran run_verb(const Args& args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Ran r;
  r.code = run(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

Json js(const std::string& text) { return Json::parse(text); }

// Rows added to the graph the verb reads.
void seed(graph_store::Rows fresh) {
  graph_store::apply_defaults(fresh, false);
  // Appends to the rows the store hands in and answers `write`, so that they are saved. The rows
  // are copied and not moved, which leaves `fresh` whole should the step be called more than once.
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    for (auto& r : fresh) rows.push_back(r);
    return graph_store::StepAnswer::write;
  };
  auto out = graph_store::mutate_rows(settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
  // An `ASSERT_` macro returns from this function alone and needs it to be void. The failure still
  // counts as fatal for `SetUp`, so googletest skips the test body instead of running it on an
  // empty graph.
  ASSERT_TRUE(out) << out.error().message();
}

// The tests lean on the differences between the seeded nodes: ab-0001 and ab-0002 carry no
// pull-request link, while ab-0003 holds number 13 with a matching URL. Changing that link breaks
// the cases that expect a clash with 13 or with the recorded repository.
class UpdateVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    seed({js(R"({"id":"ab-0001","title":"One","priority":"p2","slug":"one"})"),
                      js(R"({"id":"ab-0002","title":"Two","slug":"two"})"),
                      js(R"({"id":"ab-0003","title":"Three","slug":"three","pr_number":13,
                            "pr_url":"https://github.com/quarrow/jivane/pull/13"})")});
    // The same call gave `seed` its path, and `run_verb` passes none, so verb and assertions meet
    // at the graph the settings name.
    graph = settings::graph_path();
  }
  // Taken before and after a refused run; equal values show that nothing was written.
  std::string version() const { return backlog::version(graph).value_or("<unreadable>"); }
  // Reads the graph afresh on each call, so a result kept from before a run does not follow later
  // writes. An id that matches no row gives a JSON null.
  Json row(const std::string& id) const {
    auto rows = graph_store::read_rows(graph);
    for (const Json& r : *rows)
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  fs::path graph;
};

// Several cases break two rules at once, and the refusal expected shows which check comes first.
// With the malformed id `zz` and an unreadable details file, the file is what gets reported.
TEST_F(UpdateVerb, ChecksInTheirOrder) {
  struct Case {
    Args args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;
  };
  const std::string backend_refusal =
      "jiv backlog update: this verb owns graph state; under the {} tracker backend it is refused. Track the item in "
      "the tracker by its id.\n";
  // Puts the backend's name into the message exactly as it was set. For " graph" the leading space
  // stays, so the text reads "under the", two spaces, "graph": the value is neither trimmed before
  // the comparison nor when printed.
  auto backend = [&](const std::string& name) {
    std::string out = backend_refusal;
    out.replace(out.find("{}"), 2, name);
    return out;
  };
  // This path is not created. The case that gives `--details` as well must therefore be refused
  // for giving both, before any attempt to read the file.
  const std::string missing = (tree() / "missing.md").string();
  for (const Case& c : std::vector<Case>{
           {{"ab-0001", "--title", "t"}, {{"JIV_TRACKER_BACKEND", "linear"}}, 1, backend("linear")},
           {{"ab-0001", "--title", "t"}, {{"JIV_TRACKER_BACKEND", " graph"}}, 1, backend(" graph")},
           // A parse error wins over the backend.
           {{"ab-0001", "--frob"}, {{"JIV_TRACKER_BACKEND", "linear"}}, 2, ""},
           {{"ab-0001", "--model-tier", "x", "--title", "ok"},
            {},
            2,
            "--model-tier was retired: the work-difficulty axis is --difficulty low|medium|high, an intrinsic property "
            "of the work (`jiv backlog update <id> --difficulty <band>`).\n"},
           {{"ab-0001", "--details", "d", "--details-file", missing},
            {},
            1,
            "error: provide the details once - inline or as a file, not both\n"},
           // The details file is read before the id is checked.
           {{"zz", "--details-file", missing}, {}, 1, "error: cannot read " + missing + ": "},
           {{"zz", "--title", "t"}, {}, 1, "Error: task_id must be a <prefix>-<4..8 hex> node id, got 'zz'\n"},
           {{"ab-0001", "--priority", "P1"}, {}, 1, "Error: invalid priority 'P1'. Must be: p0, p1, p2, p3\n"},
           {{"ab-0001", "-p", "p0"}, {}, 2, "Error: p0 blocks everything else, usually a bug."},
           {{"ab-0001", "-p", "p0", "--blocks-everything=no"}, {}, 2, "Error: p0 blocks everything else, usually a bug."},
           {{"ab-0001", "--project", " \t"}, {}, 1, "Error: --project must be a non-empty string\n"},
           {{"ab-0001", "--size", "medium"}, {}, 1, "Error: invalid size 'medium'. Must be one of: S, M, L\n"},
           {{"ab-0001", "--size", " S"}, {}, 1, "Error: invalid size ' S'. Must be one of: S, M, L\n"},
           {{"ab-0001", "--model", std::string(65, 'a')}, {}, 1, "Error: --model must be a single token"},
           {{"ab-0001", "--model", "op*s"}, {}, 1, "Error: --model must be a single token"},
           {{"ab-0001", "--type", "Bug"}, {}, 1, "Error: invalid type 'Bug'. Must be one of: bug, epic, feature, roadmap\n"},
           {{"ab-0001", "-c", "  "}, {}, 1, "Error: --cwd must be a non-empty string\n"},
           {{"ab-0001", "--blocked-by", "ab-0002", "--add-blocker", "ab-0003"},
            {},
            2,
            "Error: --blocked-by is mutually exclusive with --add-blocker/--remove-blocker\n"},
       }) {
    // Lives to the end of the iteration, so a backend set for one case does not reach the next,
    // which would then be refused for the wrong reason.
    EnvScope env(c.env);
    const std::string before = version();
    Ran r = run_verb(c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    // Compares the start of the text, which leaves the system's reason after "cannot read" open.
    // An empty `err` matches any text: for `--frob` it is the exit code, 2 against the backend's
    // 1, that shows the parse error won.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(version(), before) << ::testing::PrintToString(c.args);
  }
}

// The accepted neighbours of the refused values: letter case is ignored in "m" and "NULL", though
// " S" with its space is refused. An `--add-blocker` of "," names no id, so it does not clash with
// `--blocked-by`.
TEST_F(UpdateVerb, ValuesThatPassTheChecks) {
  for (const Args& args : std::vector<Args>{
           {"ab-0001", "--size", "NULL"},
           {"ab-0001", "--size", "m"},
           {"ab-0001", "--model", "NULL"},
           {"ab-0001", "--type", "roadmap"},
           {"ab-0001", "-p", "p0", "--blocks-everything"},
           {"ab-0001", "--blocked-by", "ab-0002", "--add-blocker", ","},
           {"ab-0001", "--project", "p", "--cwd", "/srv/p"},
       }) {
    // A value of spaces alone counts as no backend, unlike " graph", which is refused.
    EnvScope blank("JIV_TRACKER_BACKEND", "   ");
    Ran r = run_verb(args);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, "Updated ab-0001\n") << ::testing::PrintToString(args);
    // With --cwd given, no work-map lookup is made and nothing is warned.
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
  }
  // Read after the whole loop. The runs hit one node in turn, so the blockers stored by the sixth
  // must still be there after the seventh sets the cwd.
  EXPECT_EQ(row("ab-0001")["cwd"], "/srv/p");
  EXPECT_EQ(row("ab-0001")["blocked_by"], js(R"(["ab-0002"])"));
}

// Help answers even under a backend that refuses the verb, and wherever its flag stands among
// otherwise valid arguments.
TEST_F(UpdateVerb, HelpComesFirst) {
  EnvScope other("JIV_TRACKER_BACKEND", "linear");
  for (const Args& args : {Args{"--help"}, Args{"ab-0001", "-h", "--title", "t"}}) {
    Ran r = run_verb(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, help_text());
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(UpdateVerb, DoorsGoToThePatchVerbUnmixed) {
  struct Case {
    Args args;
    // The legacy flags as the refusal lists them: long names in alphabetical order, so `-F`
    // appears as `--force` and `-d` as `--details`. A flag given an empty value is listed too, as
    // `--blocked-by` shows.
    std::string listed;
  };
  for (const Case& c : std::vector<Case>{
           {{"ab-0001", "--set", "title=x", "--title", "t"}, "--title"},
           {{"ab-0001", "--status", "ready", "-F"}, "--force"},
           {{"ab-0001", "--set", "title=x", "--no-public", "-d", "x", "--tag", "a", "--blocked-by", ""},
            "--blocked-by, --details, --no-public, --tag"},
           {{"ab-0001", "--leave", "deferred", "--reverted=true", "-c", "/x", "--model-tier", "y"},
            "--cwd, --model-tier, --reverted"},
       }) {
    Ran r = run_verb(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "Error: --status/--leave/--set cannot be mixed with the legacy field flags (" + c.listed +
                         "). Run two calls: one through the door, one with the legacy flags.\n");
  }
  // An inline false counts as not given; the door changes the node.
  Ran forced = run_verb({"ab-0001", "--set", "title=Door", "--force=false"});
  EXPECT_EQ(forced.code, 0) << forced.err;
  // The old title is still "One", which also proves that the mixed calls above, two of them with
  // `--set title=x`, changed nothing.
  EXPECT_EQ(forced.out, "ab-0001 title: One -> Door\n");
  EXPECT_EQ(row("ab-0001")["title"], "Door");
  // The id is not checked on the door path: the patch verb answers for it.
  Ran malformed = run_verb({"zz", "--status", "ready", "--leave", "deferred"});
  EXPECT_EQ(malformed.err.find("task_id"), std::string::npos) << malformed.err;
  EXPECT_NE(malformed.code, 0);
  Ran both = run_verb({"ab-0002", "--status", "ready", "--leave", "deferred"});
  // Calls the patch verb directly with the id as `--node` and the path as `--graph`. Equal code
  // and streams pin down how the update verb forwards a door call, without fixing the patch verb's
  // own wording here.
  Ran direct = [&] {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Ran r;
    r.code = patch::run_update({"--node", "ab-0002", "--graph", graph.string(), "--status", "ready", "--leave", "deferred"});
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
  }();
  EXPECT_EQ(both.code, direct.code);
  EXPECT_EQ(both.out, direct.out);
  EXPECT_EQ(both.err, direct.err);
}

TEST_F(UpdateVerb, DetailsFromAFileAreBounded) {
  write_file(tree() / "details.md", "null");
  Ran ok = run_verb({"ab-0001", "--details-file", (tree() / "details.md").string()});
  ASSERT_EQ(ok.code, 0) << ok.err;
  // A file's text is stored whatever it holds: "null" is the text.
  EXPECT_EQ(row("ab-0001")["details"], "null");
  // One byte past 1 MiB, 1,048,577 in all, is already too long.
  write_file(tree() / "big.md", std::string(1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(jiv::testing::make_device_like(tree() / "fifo"));
  for (const fs::path& bad : {tree() / "big.md", tree() / "fifo", tree()}) {
    Ran r = run_verb({"ab-0001", "--details-file", bad.string()});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.err.rfind("error: cannot read " + bad.string() + ": ", 0), 0u) << r.err;
  }
  // Still the text from the first run: none of the three unreadable paths replaced it.
  EXPECT_EQ(row("ab-0001")["details"], "null");
}

TEST_F(UpdateVerb, AProjectOutsideTheWorkMapIsWarned) {
  Ran r = run_verb({"ab-0001", "--project", "nowhere"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "warning: project 'nowhere' not in any settings.yaml work-map; cwd left unchanged\n");
  EXPECT_EQ(row("ab-0001")["project"], "nowhere");
  // A missing key and a null both count as no cwd, since the defaults applied while seeding may
  // add the key.
  EXPECT_FALSE(row("ab-0001").contains("cwd") && row("ab-0001")["cwd"].is_string());
}

TEST_F(UpdateVerb, PrLinkRefusals) {
  struct Case {
    Args args;
    std::string err;
  };
  // The ab-0003 cases depend on the stored 13: a URL for 12 is refused there though the call names
  // no number. `--pr-number` takes neither a plus sign nor a value beyond 64 bits, such as the
  // twenty nines.
  for (const Case& c : std::vector<Case>{
           {{"ab-0001", "--add-pr", "x7"}, "Error: Invalid value for '--add-pr': 'x7' is not a valid integer."},
           {{"ab-0001", "--remove-pr", "1.5"}, "Error: Invalid value for '--remove-pr': '1.5' is not a valid integer."},
           {{"ab-0001", "--add-pr-note", ""}, "Error: --add-pr-url and --add-pr-note require --add-pr"},
           {{"ab-0003", "--pr-url", "https://github.com/quarrow/jivane/pull/12"},
            "Error: --pr-url names PR #12, not #13 - a row pointing at two different PRs matches neither."},
           {{"ab-0003", "--pr-url", "https://gitlab.com/q/j/pull/12"},
            "Error: --pr-url 'https://gitlab.com/q/j/pull/12' is not a GitHub PR url (expected "
            "https://github.com/<owner>/<repo>/pull/<n>)"},
           {{"ab-0001", "--add-pr", "5", "--add-pr-url", "https://github.com/q/j/pull/6"},
            "Error: --add-pr-url names PR #6, not #5 - a row pointing at two different PRs matches neither."},
           {{"ab-0003", "--pr-url", "null"},
            "Error: --pr-url null would leave this node's pr_number (13) unattributable. Pass --pr-number null too, or "
            "supply a replacement url."},
           {{"ab-0001", "--repo", "q/j", "--pr-url", "https://github.com/q/j/pull/1"},
            "Error: --repo and --pr-url both name a repo; pass one, not both"},
           {{"ab-0001", "--repo", "q/j", "--add-pr", "1", "--add-pr-url", "https://github.com/q/j/pull/1"},
            "Error: --repo and --add-pr-url both name a repo; pass one, not both"},
           {{"ab-0001", "--pr-number", "+4"}, "Error: --pr-number '+4' is not a number (or 'null')"},
           {{"ab-0001", "--pr-number", "99999999999999999999"},
            "Error: --pr-number '99999999999999999999' is not a number (or 'null')"},
           {{"ab-0001", "--pr-number", "4", "--pr-url", "null"},
            "Error: --pr-url null cannot accompany --pr-number: that writes a url-less pr_number. Clear both, or "
            "supply a url."},
           {{"ab-0001", "--pr-number", "4", "--repo", "a/b/c"},
            "Error: --repo 'a/b/c' is not an owner/name slug (expected <owner>/<repo>, e.g. quarrow/jivane)"},
           {{"ab-0001", "--add-pr", "7", "--cwd", "/"},
            "Error: cannot resolve the repo for PR #7 - refusing to stamp an unattributable pr_number. Fix with either "
            "`gh auth login` or `--add-pr-url https://github.com/<owner>/<repo>/pull/7`."},
       }) {
    // The fake `gh` is found ahead of an installed one, so the outcome does not hang on a login on
    // the machine. The rest of PATH stays for other tools.
    EnvScope path("PATH", jiv::testing::fake_bin("gh").parent_path().string() + ":" + std::getenv("PATH"));
    EnvScope fake("JIV_FAKE_DIR", (tree() / "fake").string());
    const std::string before = version();
    Ran r = run_verb(c.args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(c.args);
    // Guards the subtraction below. Sizes are unsigned, so a shorter output would wrap to a huge
    // offset and make `substr` throw.
    ASSERT_GE(r.err.size(), c.err.size() + 1) << r.err;
    // Compares the end of the text, because notes or warnings may come before the refusal.
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size() - 1), c.err + "\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(version(), before);
  }
}

TEST_F(UpdateVerb, PrLinksThatLand) {
  // The number and the trimmed asserted repository make the URL.
  Ran stamped = run_verb({"ab-0001", "--pr-number", "42", "--repo", "  quarrow/jivane "});
  ASSERT_EQ(stamped.code, 0) << stamped.err;
  EXPECT_NE(stamped.err.find("note: stamped --repo quarrow/jivane https://github.com/quarrow/jivane/pull/42\n"),
            std::string::npos)
      << stamped.err;
  EXPECT_EQ(row("ab-0001")["pr_number"], 42);
  EXPECT_EQ(row("ab-0001")["pr_url"], "https://github.com/quarrow/jivane/pull/42");
  EXPECT_NE(stamped.out.find("ownership: node=ab-0001 owner=unknown pr=42 status="), std::string::npos) << stamped.out;
  // "Updated ab-0001" and its newline are 16 characters, so this checks that the ownership line
  // comes before the closing line.
  EXPECT_EQ(stamped.out.substr(stamped.out.size() - 16), "Updated ab-0001\n");
  // The number of a given URL is stored with it; a matching --pr-number passes the check.
  Ran url = run_verb({"ab-0003", "--pr-url", "https://github.com/quarrow/jivane/pull/12", "--pr-number", "12"});
  ASSERT_EQ(url.code, 0) << url.err;
  EXPECT_EQ(row("ab-0003")["pr_number"], 12);
  // Both cleared together: no ownership line.
  Ran cleared = run_verb({"ab-0003", "--pr-url", "null", "--pr-number", "NULL"});
  ASSERT_EQ(cleared.code, 0) << cleared.err;
  EXPECT_EQ(cleared.out, "Updated ab-0003\n");
  EXPECT_EQ(row("ab-0003")["pr_number"], nullptr);
  EXPECT_EQ(row("ab-0003")["pr_url"], nullptr);
}

TEST_F(UpdateVerb, ADerivedLinkNeverMovesRepositories) {
  const fs::path dir = tree() / "checkout";
  fs::create_directories(dir);
  ASSERT_EQ(std::system(("git init --quiet '" + dir.string() + "' && git -C '" + dir.string() +
                         "' remote add origin git@github.com:Other/Place.git")
                            .c_str()),
            0);
  // The cwd given in this very call supplies the repository, Other/Place, which differs from the
  // recorded one. The refusal names repositories in lower case but keeps the derived URL's own
  // spelling.
  Ran moved = run_verb({"ab-0003", "--pr-number", "14", "--cwd", dir.string()});
  EXPECT_EQ(moved.code, 2);
  EXPECT_EQ(moved.err,
            "Error: derived --pr-url https://github.com/Other/Place/pull/14 names repo other/place, but this node's "
            "recorded pr_url names quarrow/jivane - refusing to re-stamp a cross-repo move on a cwd derivation. Assert "
            "it with --repo other/place (or a full --pr-url url), or clear the link with --pr-number null first.\n");
  // A node without a recorded link takes the derived URL, and the checkout of the cwd step.
  Ran derived = run_verb({"ab-0001", "--pr-number", "14", "--cwd", dir.string()});
  ASSERT_EQ(derived.code, 0) << derived.err;
  EXPECT_NE(derived.err.find("note: derived --pr-url https://github.com/Other/Place/pull/14\n"), std::string::npos);
  EXPECT_EQ(row("ab-0001")["pr_url"], "https://github.com/Other/Place/pull/14");
  EXPECT_EQ(row("ab-0001")["cwd"], dir.string());
}

}  // namespace
}  // namespace jiv::backlog::update_cli

namespace jiv::backlog::update_cli {
namespace {

// A size is trimmed and upper-cased, then must be S, M or L. Anything else, including a plan that
// cannot be read, yields no size and not an error.
TEST(LinkedPlanSize, TheSizeLetterOfThePlansFrontMatter) {
  const fs::path dir = tree() / "plans";
  // The quotes make YAML keep the spaces, so " m " reaches the code untrimmed and must still give
  // "M".
  write_file(dir / "small.md", "---\ntitle: x\nsize: ' m '\n---\nbody\n");
  write_file(dir / "large.md", "---\nsize: L\n---\n");
  write_file(dir / "xl.md", "---\nsize: XL\n---\n");
  write_file(dir / "number.md", "---\nsize: 3\n---\n");
  write_file(dir / "none.md", "---\ntitle: x\n---\n");
  write_file(dir / "no-fence.md", "size: S\n");
  // The size stands in the first lines, yet none is expected: a file this long is turned down as a
  // whole and not read as far as its front matter.
  write_file(dir / "huge.md", "---\nsize: S\n---\n" + std::string(5 * 1024 * 1024, 'x'));
  struct Case {
    std::optional<std::string> plan_path;
    std::optional<std::string> size;
  };
  const fs::path here = fs::current_path();
  // The relative paths below are resolved against the process's working directory.
  fs::current_path(tree());
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"NULL", std::nullopt},
           {(dir / "small.md").string(), "M"},
           {"plans/large.md", "L"},
           {"plans/xl.md", std::nullopt},
           {"plans/number.md", std::nullopt},
           {"plans/none.md", std::nullopt},
           {"plans/no-fence.md", std::nullopt},
           {"plans/huge.md", std::nullopt},
           {"plans", std::nullopt},
           {"plans/missing.md", std::nullopt},
       }) {
    UpdateArgs a;
    a.plan_path = c.plan_path;
    EXPECT_EQ(linked_plan_size(a), c.size) << c.plan_path.value_or("<none>");
  }
  // The working directory belongs to the whole process, so later tests would inherit the change.
  // The loop uses `EXPECT_EQ`, which carries on after a mismatch and so still reaches this line.
  fs::current_path(here);
}

}  // namespace
}  // namespace jiv::backlog::update_cli
