/*
 * Tests the title and file comparison as plain functions, then the whole command through run()
 * against a real temporary git repository and a fake gh program. Fixture builds the repository,
 * registers canned gh answers per endpoint and captures exit code, stdout and stderr in an Out.
 * The command tests assert exact messages and the list of gh calls, so they also pin down which
 * steps run and in which order.
 */
#include "pr/create/create.h"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "base/testkit/test_env.h"
#include "pr/push/testing/fake_gh.h"
#include "pr/rebase/testing/git_repo.h"

namespace jiv::pr_create {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using pr_push::testing::FakeGh;
using pr_rebase::testing::GitRepo;
using Tokens = std::vector<std::string>;

// Spelled out again instead of shared with the implementation, so a change to the usage text has
// to be made in both places. This copy includes the final newline.
const std::string kUsage =
    "usage: jiv do pr create --title <t> --body-file <path> [--base <branch>] [--not-duplicate <pr>]... | "
    "--check-only --title <t> [--base <branch>]\n";

struct Out {
  int code;
  std::string out, err;
};

// "CI ok" has only two-byte words and gives nothing, the hyphen and the underscore both split
// words, and the last case needs lower-casing beyond ASCII.
TEST(SubjectTokens, Cases) {
  struct Case {
    std::string title;
    Tokens tokens;
  };
  const Case cases[] = {
      {"CI ok", {}},
      {"retry retry", {"retry", "retry"}},
      {"feat(pr): Add pr-create scan", {"add", "create", "scan"}},
      {"Add PR create scan", {"add", "create", "scan"}},
      // ": " at byte 40 stays in the subject; at 39 it is a prefix.
      {std::string(40, 'x') + ": tail words", {std::string(40, 'x'), "tail", "words"}},
      {std::string(39, 'x') + ": tail words", {"tail", "words"}},
      {"ÉCOLE über_straße 123", {"école", "über", "straße", "123"}},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_tokens(c.title), c.tokens) << c.title;
}

TEST(Similar, SharedTokensAgainstTheShorterList) {
  // Numbered tokens from one stem: n(2, "a") is a0, a1.
  auto n = [](std::size_t count, const std::string& stem) {
    Tokens out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
    return out;
  };
  // The first `shared` tokens are the same for both sides and the rest come from the stem, so
  // with_shared(3, 2, "a") is same0, same1, a0. Two lists match only in the "same" tokens if their
  // stems differ, and shared must not exceed size because the subtraction is unsigned.
  auto with_shared = [&](std::size_t size, std::size_t shared, const std::string& stem) {
    Tokens out = n(shared, "same");
    for (const auto& x : n(size - shared, stem)) out.push_back(x);
    return out;
  };
  struct Case {
    Tokens mine, theirs;
    bool similar;
  };
  // With 2 shared, lists of 3 and 10 pass since 4 >= 3, while 6 and 8 fail since 4 < 6. The first
  // case passes only because the repeated word counts twice.
  const Case cases[] = {
      {{"retry", "retry"}, {"retry", "the", "build"}, true},
      {with_shared(1, 1, "a"), with_shared(1, 1, "b"), false},  // one shared never
      {with_shared(3, 2, "a"), with_shared(10, 2, "b"), true},
      {with_shared(6, 2, "a"), with_shared(8, 2, "b"), false},
      {{}, {"x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(similar(c.mine, c.theirs), c.similar) << c.mine.size() << "/" << c.theirs.size();
}

TEST(PrFiles, NamesAndOverlap) {
  const Json rows = *json_text::parse(R"([{"filename":"a"},{"filename":3},{"status":"x"},{"filename":"c"}])");
  EXPECT_EQ(pr_files(rows), (Tokens{"a", "c"}));
  // The result follows the first list, so c comes before a although the other list has them
  // reversed.
  EXPECT_EQ(find_duplicate({"c", "b", "a"}, {"a", "c"}), (Tokens{"c", "a"}));
}

// A branch "feat" that changes calc.py (owned by tests/test_calc.py) and six
// text files, pushed nowhere; origin names a GitHub repository.
struct Fixture {
  GitRepo repo;
  FakeGh gh{t::tree() / "gh"};
  Tools tools;
  Fixture() {
    repo.write("tests/test_calc.py", "def test_calc():\n    pass\n");
    repo.write("calc.py", "X = 1\n");
    repo.commit("base");
    // Pushing and fetching happen while origin is still a local repository; that leaves the
    // origin/main ref the diffs are taken against. The address is switched to GitHub afterwards,
    // and from then on nothing may contact the remote.
    repo.git({"push", "-q", "origin", "main"});
    repo.git({"fetch", "-q", "origin"});
    repo.git({"checkout", "-q", "-b", "feat"});
    repo.write("calc.py", "X = 2\n");
    // Together with calc.py this makes seven changed files, two more than the refusal message
    // lists by name.
    for (int i = 1; i <= 6; ++i) repo.write(fmt::format("f{}.txt", i), "x\n");
    repo.commit("work");
    // The capitals are deliberate input: the canned answers use repos/o/r, so these tests pass
    // only if the slug arrives in lower case.
    repo.git({"remote", "set-url", "origin", "https://github.com/O/R.git"});
    tools.gh = gh.program();
    tools.git = "git";
  }
  // Calls run() in this process instead of starting a program. The --cwd pair goes in front, so a
  // test's own last word can still be a flag lacking its value.
  Out create(std::vector<std::string> words) const {
    words.insert(words.begin(), {"--cwd", repo.work().string()});
    std::ostringstream out, err;
    const int code = run(words, tools, out, err);
    return {code, out.str(), err.str()};
  }
  // Answers page 1 only, which is enough as long as the text holds fewer than 100 rows, because
  // the scan then asks for no second page.
  void open_prs(const std::string& page1) const { gh.answer("repos/o/r/pulls?state=open&per_page=100&page=1", page1); }
  fs::path body(const std::string& name, const std::string& text) const {
    const fs::path p = t::tree() / name;
    t::write_file(p, text);
    return p;
  }
};

// Holds just the fields the scan insists on. Building it through Json escapes control characters
// in a title correctly.
std::string pr_json(std::int64_t number, const std::string& title, const std::string& branch,
                    const std::string& author = "someone") {
  Json row{{"number", number}, {"title", title}, {"head", {{"ref", branch}}}, {"user", {{"login", author}}}};
  return json_text::compact_dumps(row, false);
}

std::string files_json(const Tokens& names) {
  Json rows = Json::array();
  for (const auto& n : names) rows.push_back(Json{{"filename", n}});
  return json_text::compact_dumps(rows, false);
}

// Needs no repository and no fake gh: all of these cases return while the words are parsed or
// checked, before a program is started.
TEST(PrCreate, ArgumentErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // The message echoes the raw value, so the blank one leaves two spaces before the line end. The
  // last number is one above the largest signed 64-bit value.
  const Case cases[] = {
      {{}, "pr-create: --title is required\n" + kUsage},
      {{"--title", "T"}, "pr-create: --body-file is required\n" + kUsage},
      {{"--title", "T", "--draft"}, "pr-create: unknown flag: --draft\n" + kUsage},
      {{"--title"}, "pr-create: --title needs a value\n"},
      {{"--title", "T", "--base"}, "pr-create: --base needs a value\n"},
      {{"--not-duplicate", "-"}, "pr-create: --not-duplicate wants a PR number, got -\n"},
      {{"--not-duplicate", " "}, "pr-create: --not-duplicate wants a PR number, got  \n"},
      {{"--not-duplicate", "+"}, "pr-create: --not-duplicate wants a PR number, got +\n"},
      {{"--not-duplicate", "12x"}, "pr-create: --not-duplicate wants a PR number, got 12x\n"},
      {{"--not-duplicate", "+-1"}, "pr-create: --not-duplicate wants a PR number, got +-1\n"},
      {{"--not-duplicate", "9223372036854775808"},
       "pr-create: --not-duplicate wants a PR number, got 9223372036854775808\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(run(c.words, Tools{}, out, err), 2) << c.err;
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
}

// Each case passes the steps before the one it targets, so the checkouts in between set up the
// state for the next refusal.
TEST(PrCreate, RefusalsBeforeTheScan) {
  Fixture f;
  // "feat" is compared as origin/feat, which was never fetched.
  const Out none = f.create({"--title", "T", "--check-only", "--base", "feat"});
  EXPECT_EQ(none.code, 2);
  EXPECT_TRUE(none.err.starts_with("pr-create: could not diff origin/feat...HEAD: ")) << none.err;
  EXPECT_TRUE(none.err.ends_with(" (fetched the base ref?)\n")) << none.err;
  // A base that would be a git option never reaches git.
  const std::string written = (t::tree() / "written").string();
  const Out dash = f.create({"--title", "T", "--check-only", "--base", "--output=" + written});
  EXPECT_EQ(dash.code, 2);
  EXPECT_EQ(dash.err, "pr-create: could not diff --output=" + written +
                          "...HEAD: a ref may not begin with '-' (fetched the base ref?)\n");
  // git would have created this file had it read the base as its --output option.
  EXPECT_FALSE(fs::exists(written));

  // A branch that starts at origin/main and adds no commit has an empty diff.
  f.repo.git({"checkout", "-q", "-b", "empty", "origin/main"});
  const Out empty = f.create({"--title", "T", "--check-only"});
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "pr-create: no changed files against origin/main; nothing to guard\n");
  f.repo.git({"checkout", "-q", "--detach", "feat"});
  EXPECT_EQ(f.create({"--title", "T", "--check-only"}).err,
            "pr-create: could not read the head branch (detached HEAD?)\n");
  // Back to a branch with changes, otherwise the run would stop at the detached HEAD and not reach
  // the remote's address.
  f.repo.git({"checkout", "-q", "feat"});
  f.repo.git({"remote", "set-url", "origin", "https://gitlab.com/o/r.git"});
  const Out slug = f.create({"--title", "T", "--check-only"});
  EXPECT_EQ(slug.code, 2);
  EXPECT_EQ(slug.err, "pr-create: could not resolve owner/repo: origin is not a github remote: https://gitlab.com/o/r.git\n");
  // All refusals above come before the scan, so gh was not started once.
  EXPECT_TRUE(f.gh.calls().empty());
}

TEST(PrCreate, DuplicateRefusal) {
  Fixture f;
  // The title of #5 splits into tune, the, calc and 31mengine. It shares tune and calc with this
  // title's three tokens, and 4 >= 3 makes it similar. The escape byte and the tab must show up as
  // visible text in the message.
  f.open_prs("[" + pr_json(4, "Calc fixes", "feat") + "," + pr_json(5, "Tune the calc \x1b[31mengine", "other\tb", "ann") +
             "]");
  // Listed in a different order and with a foreign file, to show that the report follows this
  // branch's order and names only shared files.
  f.gh.answer("repos/o/r/pulls/5/files?per_page=100",
              files_json({"f6.txt", "calc.py", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "zzz"}));
  const Out o = f.create({"--title", "feat(calc): tune calc engine", "--check-only"});
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "pr-create: REFUSED: open PR #5 already touches the same changed files with an overlapping subject\n"
            "  PR:     #5 Tune the calc \\x1b[31mengine\n"
            "  branch: other\\tb\n"
            "  author: ann\n"
            "  files:  calc.py, f1.txt, f2.txt, f3.txt, f4.txt (and 2 more)\n"
            "  this:   feat(calc): tune calc engine (branch feat, 7 files)\n"
            "  pass anyway: add --not-duplicate 5\n");
  // Its own branch's PR (#4) was skipped without a file listing.
  EXPECT_EQ(f.gh.endpoints(), (Tokens{"repos/o/r/pulls?state=open&per_page=100&page=1",
                                      "repos/o/r/pulls/5/files?per_page=100"}));

  // The blanks around the number are trimmed, so this exempts #5 and the run passes.
  EXPECT_EQ(f.create({"--title", "feat(calc): tune calc engine", "--check-only", "--not-duplicate", " 5 "}).code, 0);
  // Similar subjects without a shared file are no duplicate.
  f.gh.answer("repos/o/r/pulls/5/files?per_page=100", files_json({"zzz"}));
  EXPECT_EQ(f.create({"--title", "feat(calc): tune calc engine", "--check-only"}).code, 0);
  // A title of short words has no tokens: nothing is similar, no listing asked.
  const auto asked = f.gh.endpoints().size();
  EXPECT_EQ(f.create({"--title", "CI ok", "--check-only"}).code, 0);
  // The one new request is the listing of open pull requests.
  EXPECT_EQ(f.gh.endpoints().size(), asked + 1);
}

TEST(PrCreate, ScanPagesAndReadFailures) {
  Fixture f;
  // Makes `count` rows with consecutive numbers. "Unrelated" shares no word with the title used
  // below, so no row leads to a file listing.
  auto page = [](std::int64_t first, int count) {
    std::string s = "[";
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + pr_json(first + i, "Unrelated", "b");
    return s + "]";
  };
  auto ep = [](int p) { return fmt::format("repos/o/r/pulls?state=open&per_page=100&page={}", p); };
  f.gh.answer(ep(1), page(1, 100));
  f.gh.answer(ep(2), page(101, 100));
  f.gh.answer(ep(3), page(201, 100));
  // Three full pages still let the command succeed; only a note says that reading stopped.
  Out o = f.create({"--title", "Some change here", "--check-only"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "pr-create: open-PR scan stopped at 3 pages (300 rows); later pages unread\n");
  // A short third page proves the list was complete, so the note disappears.
  f.gh.answer(ep(3), page(201, 50));
  o = f.create({"--title", "Some change here", "--check-only"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");

  struct Case {
    std::string page1;
    std::string err;
  };
  // The third row is valid JSON but has no user, and this single row is enough to fail the scan.
  const Case cases[] = {
      {"nope", "pr-create: gh api pulls list page 1 returned non-JSON\n"},
      {"{}", "pr-create: gh api pulls list page 1 returned a non-array\n"},
      {R"([{"number":1,"title":"t","head":{"ref":"b"}}])", "pr-create: gh api pulls list page 1 carried a malformed row\n"},
  };
  for (const auto& c : cases) {
    f.gh.answer(ep(1), c.page1);
    o = f.create({"--title", "Some change here", "--check-only"});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, c.err);
  }
  f.gh.fail(ep(1), "HTTP 502\n");
  o = f.create({"--title", "Some change here", "--check-only"});
  EXPECT_EQ(o.code, 4);
  EXPECT_TRUE(o.err.starts_with("pr-create: gh api repos/o/r/pulls?state=open&per_page=100&page=1 failed")) << o.err;

  // The same title on another branch makes the command go on to the file listing, where the next
  // two failures sit.
  f.open_prs("[" + pr_json(5, "Some change here", "b") + "]");
  for (const auto& [files, err] : std::vector<std::pair<std::string, std::string>>{
           {"x", "pr-create: gh api files for #5 non-JSON\n"}, {"{}", "pr-create: gh api files for #5 a non-array\n"}}) {
    f.gh.answer("repos/o/r/pulls/5/files?per_page=100", files);
    o = f.create({"--title", "Some change here", "--check-only"});
    EXPECT_EQ(o.code, 4);
    EXPECT_EQ(o.err, err);
  }
}

TEST(PrCreate, OwnersGateThenCreate) {
  Fixture f;
  f.open_prs("[]");
  const std::string plain = f.body("plain.md", "Work.\n").string();
  const std::string audited = f.body("audited.md", "Work.\nAudited owners: nothing to cut\n").string();
  // The check-only form runs the owners gate only with a body file.
  EXPECT_EQ(f.create({"--title", "T", "--check-only"}).code, 0);
  // The branch changes calc.py but cuts no test, and the plain body lacks the audit line, so the
  // gate refuses and names the owning test file.
  Out o = f.create({"--title", "T", "--check-only", "--body-file", plain});
  EXPECT_EQ(o.code, 5);
  EXPECT_TRUE(o.err.starts_with("pr-create: REFUSED: no test declaration was cut")) << o.err;
  EXPECT_TRUE(o.err.ends_with("Owner test files: tests/test_calc.py\n")) << o.err;
  o = f.create({"--title", "T", "--body-file", (t::tree() / "missing.md").string()});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "pr-create: could not read the body file " + (t::tree() / "missing.md").string() +
                       ": No such file or directory\n");
  EXPECT_EQ(f.create({"--title", "T", "--check-only", "--body-file", audited}).code, 0);
  // Makes sure the loop below has calls to look at; over an empty list it would pass without
  // proving anything.
  EXPECT_TRUE(f.gh.calls().size() > 0);
  for (const auto& call : f.gh.calls()) EXPECT_FALSE(call.starts_with("pr create")) << call;

  // Registered under "pr", the first word of the create call, whereas the api answers are keyed by
  // endpoint.
  f.gh.answer("pr", "https://github.com/o/r/pull/77\n");
  o = f.create({"--title", "T", "--body-file", audited, "--base", "main"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "https://github.com/o/r/pull/77\n");
  EXPECT_EQ(f.gh.calls().back(), "pr create --title T --body-file " + audited);

  f.gh.fail("pr", "a pull request already exists\n");
  o = f.create({"--title", "T", "--body-file", audited});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, "pr-create: gh pr create failed: exit 1: a pull request already exists\n");
  EXPECT_EQ(o.out, "");

  // A gh that outlives the (injected) bound.
  const fs::path slow = t::tree() / "slow-gh";
  // Answers the scan with an empty list at once and hangs on anything else, so only the create
  // step can time out. exec puts sleep in the shell's own process, so ending that process leaves
  // no sleeping child.
  t::write_file(slow, "#!/bin/sh\ncase \"$1\" in api) echo '[]';; *) exec sleep 30;; esac\n");
  fs::permissions(slow, fs::perms::owner_all);
  f.tools.gh = slow.string();
  // One second instead of the default 300 keeps the test short.
  f.tools.create_limit_secs = 1;
  o = f.create({"--title", "T", "--body-file", audited});
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.err, "pr-create: gh pr create timed out after 1s\n");
}

}  // namespace
}  // namespace jiv::pr_create
