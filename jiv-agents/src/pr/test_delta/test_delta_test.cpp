/*
 * Pins how test declarations are counted in a unified diff, which test files own a changed source
 * file, and what the gates and the `test-delta` verb say about both. The counting, census, report
 * and gate tests feed literal strings to the functions; the owner lookup also reads a small tree
 * on disk. The `Repo` tests run real git, and the verb test starts the `jiv-agents` binary.
 * `kDiff` feeds both the counting and the census tests, so an edit to it shifts the expected
 * numbers of both.
 */
#include "pr/test_delta/test_delta.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"

namespace jiv::test_delta {
namespace {

namespace t = jiv::testing;

// Pairs accepted declarations with near misses. A Python name must start with `test_`, so
// `helper_test_x` and `testx` do not count. A Rust attribute may be followed by blanks but not by
// code. A shell function needs its opening brace, `@test` needs a name, and a `# T` comment needs
// a digit straight after the T. The language decides first: the same Python line under "sh" or
// "txt" yields none.
TEST(DeclarationBucket, DeclarationsPerLanguage) {
  struct Case {
    const char* language;
    const char* content;
    Bucket bucket;
  };
  const Case cases[] = {
      {"py", "def test_x():", Bucket::python},
      {"py", "async def test_y():", Bucket::python},
      {"py", "def helper_test_x():", Bucket::none},
      {"py", "def testx():", Bucket::none},
      {"rs", "#[test]    ", Bucket::rust},
      {"rs", "#[test] fn x() {}", Bucket::none},
      {"rs", "#[tokio::test(flavor = \"multi_thread\")]", Bucket::rust},
      {"rs", "#[test_case(1)]", Bucket::none},
      {"sh", "test_foo() {", Bucket::shell},
      {"sh", "test_foo()", Bucket::none},
      {"sh", "@test \"it works\" {", Bucket::shell},
      {"sh", "@test", Bucket::none},
      {"sh", "# T1 checks x", Bucket::shell},
      {"sh", "# Tx checks x", Bucket::none},
      {"sh", "# T", Bucket::none},
      {"sh", "def test_x():", Bucket::none},
      {"txt", "def test_x():", Bucket::none},
      {"", "#[test]", Bucket::none},
  };
  // One expectation serves the whole table, so the streamed content is what tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(declaration_bucket(c.language, c.content), c.bucket) << c.content;
}

TEST(IsTestPath, TheFourRules) {
  // `tests` counts as a whole path component, alone or at any depth, which is why `mytests/a.py`
  // and `pkg/testsuite/x.py` fail below. The `_test` suffix holds for Rust but not for Python, and
  // the `test_` prefix needs exactly `.py` at the end.
  for (const char* yes : {"pkg/tests/helpers.py", "tests", "a/tests/b/c.rs", "test_x.py", "deep/test_x.py",
                          "conftest.py", "pkg/conftest.py", "crates/a/src/b_test.rs"})
    EXPECT_TRUE(is_test_path(yes)) << yes;
  for (const char* no : {"pkg/testsuite/x.py", "testing.py", "test_x.pyc", "x_test.py", "mytests/a.py", "src/b.rs",
                         "tests.py"})
    EXPECT_FALSE(is_test_path(no)) << no;
}

// A modified Rust file, then a deleted Python file: the deleted file's removed
// declaration is classified by the Rust file's language in the counting, and by
// its own path in the census.
constexpr const char* kDiff =
    "diff --git a/crates/a/src/lib.rs b/crates/a/src/lib.rs\n"
    "--- a/crates/a/src/lib.rs\n"
    "+++ b/crates/a/src/lib.rs\n"
    "@@ -1 +1,2 @@\n"
    "+    #[test]\r\n"
    "+fn plain() {}\n"
    "diff --git a/pkg/old_test_helpers.py b/pkg/old_test_helpers.py\n"
    "--- a/pkg/tests/test_gone.py\n"
    "+++ /dev/null\n"
    "@@ -1,2 +0,0 @@\n"
    "-def test_a():\n"
    "-    pass\n"
    "--- a/pkg/tests/test_mod.py\n"
    "+++ b/pkg/tests/test_mod.py\n"
    "-def test_b():\n"
    "-  async def test_c():\n"
    "+def test_d():\n"
    "--- a/run.sh\n"
    "+++ b/run.sh\n"
    "+test_run() {\n"
    "-@test \"x\" {\n"
    "+# T9 smoke";

// The language changes at a `+++` header that names a file; `+++ /dev/null` leaves the previous
// one in force. That is why the removed `def test_a` is looked at as Rust and adds to no counter.
TEST(FromDiff, CountsByTheLanguageOfTheLastNewFileHeader) {
  const TestDelta d = TestDelta::from_diff(kDiff);
  // The one Rust hit is indented and ends in CR LF, so leading blanks and a trailing carriage
  // return must not hide a declaration.
  EXPECT_EQ(d.rs_added, 1u);
  EXPECT_EQ(d.rs_removed, 0u) << "the deleted file's def test_a is read as Rust";
  EXPECT_EQ(d.py_added, 1u);
  // `test_b` and the indented `async def test_c`; `test_a` is missing from this count.
  EXPECT_EQ(d.py_removed, 2u);
  EXPECT_EQ(d.sh_added, 2u) << "the last line counts without a line end";
  EXPECT_EQ(d.sh_removed, 1u);
  // Added 1 + 1 + 2 = 4, removed 2 + 0 + 1 = 3, net 4 - 3 = 1.
  EXPECT_EQ(d.total_net(), 1);
  // The whole text is compared, so spacing and row order are part of the contract. A language row
  // prints a positive net bare, as `1`, while the total row carries the sign, as `+1`.
  EXPECT_EQ(d.table(),
            "| Language | Added | Removed | Net |\n"
            "|---|---:|---:|---:|\n"
            "| Python | 1 | 2 | -1 |\n"
            "| Rust | 1 | 0 | 1 |\n"
            "| Shell | 2 | 1 | 1 |\n"
            "| **Total** | **4** | **3** | **+1** |");
  // `rfind` plus one cuts out the last row, which works because the table ends without a line end.
  // A net of zero still prints as `+0`.
  EXPECT_EQ(TestDelta::from_diff("").table().substr(TestDelta::from_diff("").table().rfind('\n') + 1),
            "| **Total** | **0** | **0** | **+0** |");
  // The fields not set here are expected to read as zero. With 0 added and 2 removed the net must
  // print as -2, with one minus sign and no plus before it.
  TestDelta minus;
  minus.sh_removed = 2;
  EXPECT_NE(minus.table().find("| Shell | 0 | 2 | -2 |\n| **Total** | **0** | **2** | **-2** |"), std::string::npos);
}

TEST(Census, TouchedGrownAndCutsPerFileSection) {
  // Paths come from the `---` and `+++` lines: `pkg/old_test_helpers.py` stands just in a `diff
  // --git` line and is not listed. For the deleted file the `---` side gives the path, since the
  // other side is `/dev/null`.
  const DiffCensus c = census(kDiff);
  EXPECT_EQ(c.touched, (std::vector<std::string>{"crates/a/src/lib.rs", "pkg/tests/test_gone.py",
                                                 "pkg/tests/test_mod.py", "run.sh"}));
  // `lib.rs` and `run.sh` gain declarations too, but neither has the path of a test file.
  // `test_mod.py` loses two and gains one, so a file counts as grown even when its net is
  // negative.
  EXPECT_EQ(c.tests_grown, (std::vector<std::string>{"pkg/tests/test_mod.py"}));
  // Files without a cut, here `lib.rs`, get no entry. The sum is 1 + 2 + 1 = 4 against 3 removed
  // in `from_diff`, because here `test_a` is judged by its own Python path.
  const std::vector<std::pair<std::string, std::uint64_t>> cuts{
      {"pkg/tests/test_gone.py", 1}, {"pkg/tests/test_mod.py", 2}, {"run.sh", 1}};
  EXPECT_EQ(c.cuts, cuts);
  const DiffCensus before_header = census("-def test_a():\n+x\n");
  EXPECT_TRUE(before_header.touched.empty()) << "lines before any header have no path";
}

TEST(Owners, PythonAndRustOwnersAndNone) {
  // `b.rs` carries its own `#[cfg(test)]` module and so owns itself. `c.rs` has none and is owned
  // by the file of the same name in the crate's `tests` directory.
  t::write_file(t::tree() / "crates/a/src/b.rs", "fn b() {}\n#[cfg(test)]\nmod t {}\n");
  t::write_file(t::tree() / "crates/a/src/c.rs", "fn c() {}\n");
  t::write_file(t::tree() / "crates/a/tests/c.rs", "#[test]\nfn c() {}\n");
  // A directory with a matching name: checking mere existence would accept it as the owner of
  // `src/d.rs`, while the table expects no owner.
  std::filesystem::create_directories(t::tree() / "crates/a/tests/d.rs");
  // These Python files are not created on disk; the lookup works on the list it is handed. The
  // list is deliberately out of order, which shows that the owners come back sorted.
  const std::vector<std::string> py{"tests/test_foo.py", "other/test_pkg_foo.py", "tests/test_bar.py",
                                    "x/test_foo.py"};
  struct Case {
    std::string path;
    std::vector<std::string> owners;
  };
  // A Python file is owned by `test_<stem>.py` in whatever directory, or by
  // `test_<parent>_<stem>.py`: `pkg/foo.py` matches `test_foo.py` and `test_pkg_foo.py`. A bare
  // `foo.py` has no parent directory, so it matches just the first form. Dotfiles, names without
  // an extension and shell scripts have no owners.
  const Case cases[] = {
      {"pkg/foo.py", {"other/test_pkg_foo.py", "tests/test_foo.py", "x/test_foo.py"}},
      {"foo.py", {"tests/test_foo.py", "x/test_foo.py"}},
      {"crates/a/src/b.rs", {"crates/a/src/b.rs"}},
      {"crates/a/src/c.rs", {"crates/a/tests/c.rs"}},
      {"crates/a/src/d.rs", {}},
      {"crates/a/src/missing.rs", {}},
      {"src/b.rs", {}},
      {".bashrc", {}},
      {"Makefile", {}},
      {"run.sh", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_test_files(c.path, py, t::tree()), c.owners) << c.path;

  DiffCensus census;
  // Results are joined in the order of `touched`: three owners for `pkg/foo.py`, none for the test
  // path, one for `c.rs`, two for `foo.py`, six in all with two repeats.
  census.touched = {"pkg/foo.py", "tests/test_foo.py", "crates/a/src/c.rs", "foo.py"};
  EXPECT_EQ(owners_of(census, py, t::tree()),
            (std::vector<std::string>{"other/test_pkg_foo.py", "tests/test_foo.py", "x/test_foo.py",
                                      "crates/a/tests/c.rs", "tests/test_foo.py", "x/test_foo.py"}))
      << "a touched test path owns nothing; the caller sorts and removes repeats";
}

TEST(OwnersReport, UnauditedAuditedAndNone) {
  using Cuts = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    std::vector<std::string> owners, grown;
    Cuts cuts;
    std::optional<std::string> line;
  };
  // Without owners there is no line, whatever was cut. Growth or a cut in a file that is no owner,
  // like `c`, leaves the owners unaudited. One owner that grew or was cut is enough for the
  // audited form, which then lists the others as `(no cut)`. In the last row the two entries for
  // `a` add up, 1 + 2 = 3, and the 5 of `c` is ignored.
  const Case cases[] = {
      {{}, {"a"}, {{"a", 1}}, std::nullopt},
      {{"a", "b"}, {"c"}, {{"c", 2}}, "Owner tests unaudited: a b"},
      {{"a", "b"}, {"b"}, {}, "Audited owners: a (no cut), b (no cut)"},
      {{"a", "b"}, {}, {{"a", 1}, {"c", 5}, {"a", 2}}, "Audited owners: a (cut 3), b (no cut)"},
  };
  for (const auto& c : cases) EXPECT_EQ(owners_report(c.owners, c.grown, c.cuts), c.line);
}

TEST(OwnersGate, RefusesOnlyWithoutCutsAndWithoutTheLine) {
  const std::vector<std::string> owners{"t/test_a.py", "t/test_b.py"};
  // The full text is pinned because it tells the reader of the refusal what to do next; the owners
  // follow at its end, joined by commas.
  const std::string refusal =
      "no test declaration was cut and the body carries no `Audited owners:` line; run /jiv:test-audit prune on "
      "the owner test files of the changed production files, then land cuts or the line naming why nothing was "
      "cut. Owner test files: t/test_a.py, t/test_b.py";
  EXPECT_EQ(owners_gate("Fixes a bug.\n", owners, 0), refusal);
  EXPECT_EQ(owners_gate("Audited owners none\n", owners, 0), refusal) << "the colon is needed";
  // The line may be indented and need not come first in the body.
  EXPECT_EQ(owners_gate("x\n  Audited owners: none needed\n", owners, 0), std::nullopt);
  // A single cut passes the gate even though the body has no audit line.
  EXPECT_EQ(owners_gate("Fixes a bug.\n", owners, 1), std::nullopt);
  EXPECT_EQ(owners_gate("Fixes a bug.\n", {}, 0), std::nullopt);
}

// A repository with a base commit on main and a branch "work" checked out on top.
class Repo : public ::testing::Test {
 protected:
  // The base commit pairs `pkg/foo.py` with `tests/test_foo.py`, which owns it by name, so a later
  // change to `foo.py` has an owner to report.
  void SetUp() override {
    std::filesystem::create_directories(root);
    // Naming the branch keeps the tests independent of the default branch set on the machine; they
    // compare against `main` by name.
    git({"init", "-q", "-b", "main"});
    t::write_file(root / "pkg/foo.py", "x = 1\n");
    t::write_file(root / "tests/test_foo.py", "def test_old():\n    pass\n");
    commit("base");
    git({"checkout", "-q", "-b", "work"});
  }
  // The identity is passed with `-c`, so commits work where no git user is configured. A fatal
  // assertion leaves just this helper, and the test body runs on after it.
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "git", "-C", root.string(), "-c", "user.name=t",
                                  "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = t::run(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void commit(const std::string& message) {
    // Stages new, changed and deleted files alike, so a test just writes to the tree and commits.
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }
  // Runs in the repository's root, since the verb is given no directory and must find the
  // repository and its configuration from where it starts.
  t::ProcResult verb(const std::vector<std::string>& words) {
    std::vector<std::string> argv{t::bin("jiv-agents").string(), "test-delta"};
    argv.insert(argv.end(), words.begin(), words.end());
    t::RunOptions o;
    o.cwd = root;
    return t::run(argv, o);
  }
  std::filesystem::path root = t::tree() / "repo";
};

TEST_F(Repo, DiffRangeRefusesAnOptionAndNamesGitsFailure) {
  t::write_file(root / "pkg/foo.py", "x = 2\n");
  commit("work");
  // Three dots compare HEAD with the merge base of the two refs, so later commits on main would
  // not show up in the diff.
  auto got = diff_range("git", root, "main...HEAD");
  ASSERT_TRUE(got) << got.error();
  EXPECT_NE(got->find("+++ b/pkg/foo.py"), std::string::npos);
  // git would read this word as an option and write the diff to the named file. The missing file
  // afterwards shows that the word was refused before git could act on it.
  got = diff_range("git", root, "--output=" + (t::tree() / "written").string());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "could not run git diff: a ref may not begin with '-'");
  EXPECT_FALSE(std::filesystem::exists(t::tree() / "written"));
  // An unknown ref lets git start and fail, which reads "git diff failed"; a program that cannot
  // be started reads "could not run git diff" below.
  got = diff_range("git", root, "nosuch...HEAD");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("git diff failed: fatal: ")) << got.error();
  got = diff_range((t::tree() / "no-git").string(), root, "main...HEAD");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("could not run git diff: ")) << got.error();

  EXPECT_EQ(python_test_files("git", root), (std::vector<std::string>{"tests/test_foo.py"}));
  EXPECT_TRUE(python_test_files("git", t::tree()).empty()) << "outside a repository";
}

TEST_F(Repo, ShrinkOnlyGateAndTheCapFromConfiguration) {
  t::write_file(root / "tests/test_foo.py", "def test_old():\n    pass\ndef test_new():\n    pass\n");
  commit("grow");
  EXPECT_EQ(max_net_new(root), std::nullopt);
  // Two layers: the outer result says whether the diff could be taken, the inner optional holds
  // the refusal. A true `pass` therefore does not mean that the gate let the change through.
  auto pass = shrink_only_gate("git", root, "main", std::nullopt);
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, std::nullopt) << "no cap, no gate";
  pass = shrink_only_gate("git", root, "main", 1);
  ASSERT_TRUE(pass);
  EXPECT_EQ(*pass, std::nullopt) << "a net equal to the cap passes";
  // The branch adds `test_new` and removes nothing, so the net is 1: it passes a cap of 1 and
  // exceeds a cap of 0.
  auto refused = shrink_only_gate("git", root, "main", 0);
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->has_value());
  EXPECT_TRUE((*refused)->starts_with("net +1 test declarations against main exceeds the cap 0 ([test] max_net_new "
                                      "in .jiv/config.toml). Delete a test that guards no contract of its own:\n"
                                      "| Language | Added | Removed | Net |\n"))
      << **refused;
  EXPECT_FALSE(shrink_only_gate("git", root, "nosuch", 0)) << "the diff's error";

  // The file is not committed, so the cap is read from the working tree and not from a commit.
  t::write_file(root / ".jiv/config.toml", "[test]\nmax_net_new = 0\n");
  EXPECT_EQ(max_net_new(root / "pkg"), 0) << "the worktree's file, from a directory inside it";
  t::write_file(root / ".jiv/config.toml", "[test]\nmax_net_new = \"3\"\n");
  EXPECT_EQ(max_net_new(root), std::nullopt) << "only an integer is a cap";
  t::write_file(root / ".jiv/config.toml", "[test\n");
  EXPECT_EQ(max_net_new(root), std::nullopt) << "an unparsable file is passed over";
}

TEST_F(Repo, TheVerbsArgumentsTableAndExitCodes) {
  t::write_file(root / "pkg/foo.py", "x = 2\n");
  t::write_file(root / "tests/test_foo.py", "def test_old():\n    pass\ndef test_x():\n    pass\n");
  commit("grow");
  const std::string usage = "usage: jiv-agents test-delta --base <ref> [--max-net <n>]\n";
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Exit 2 marks bad arguments, 1 a failed diff or an exceeded cap, 0 a pass. A word starting with
  // `-` is refused as a ref, yet `--max-net` takes `-1`, a cap that demands a net loss. The
  // twenty-digit number does not fit 64 bits and counts as a usage error.
  const Case cases[] = {
      {{}, 2, usage},
      {{"--max-net", "3"}, 2, usage},
      {{"--base"}, 2, "test-delta: --base requires a ref\n"},
      {{"--base", "--max-net", "3"}, 2, "test-delta: --base requires a ref\n"},
      {{"--base", "-x"}, 2, "test-delta: --base requires a ref\n"},
      {{"--base", "main", "--max-net"}, 2, usage},
      {{"--base", "main", "--max-net", "-"}, 2, usage},
      {{"--base", "main", "--max-net", "+"}, 2, usage},
      {{"--base", "main", "--max-net", ""}, 2, usage},
      {{"--base", "main", "--max-net", "1x"}, 2, usage},
      {{"--base", "main", "--max-net", "99999999999999999999"}, 2, usage},
      {{"--base", "nosuch"}, 1, "test-delta: git diff failed: fatal: "},
      {{"--base", "main", "--max-net", "0"}, 1,
       "test-delta: net +1 test declarations against main exceeds the cap 0. Delete a test that guards no contract "
       "of its own.\n"},
      {{"--base", "main", "--max-net", "-1"}, 1,
       "test-delta: net +1 test declarations against main exceeds the cap -1. Delete a test that guards no contract "
       "of its own.\n"},
      {{"--base", "main", "--max-net", "+1"}, 0, ""},
      {{"--base", "main"}, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = verb(c.words);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.words) << r.err;
    // Compared as a prefix because the rest of git's message is left open; for the rows with an
    // empty text this check passes on whatever was printed.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    if (c.code == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
  const auto shown = verb({"--base", "main"});
  // `foo.py` changed, so its owner is looked up; that owner gained `test_x` and lost nothing,
  // hence audited with `(no cut)`.
  EXPECT_EQ(shown.out,
            "| Language | Added | Removed | Net |\n|---|---:|---:|---:|\n| Python | 1 | 0 | 1 |\n| Rust | 0 | 0 | 0 |\n"
            "| Shell | 0 | 0 | 0 |\n| **Total** | **1** | **0** | **+1** |\n"
            "Audited owners: tests/test_foo.py (no cut)\n");

  // The cap from the worktree's configuration; a cut makes the net "+0".
  t::write_file(root / ".jiv/config.toml", "[test]\nmax_net_new = 0\n");
  // The same diff passed without a cap above; the configured 0 now refuses its net of 1 with no
  // `--max-net` given.
  EXPECT_EQ(verb({"--base", "main"}).exit_code, 1);
  // `test_old` goes while `test_x` stays: against main that is one added and one removed, net 0,
  // which a cap of 0 allows.
  t::write_file(root / "tests/test_foo.py", "def test_x():\n    pass\n");
  commit("cut");
  const auto cut = verb({"--base", "main"});
  EXPECT_EQ(cut.exit_code, 0) << cut.err;
  EXPECT_NE(cut.out.find("| **Total** | **1** | **1** | **+0** |\nAudited owners: tests/test_foo.py (cut 1)\n"),
            std::string::npos)
      << cut.out;
  // An empty base is taken as given: "...HEAD" compares HEAD with itself.
  const auto empty = verb({"--base", ""});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_NE(empty.out.find("| **Total** | **0** | **0** | **+0** |"), std::string::npos) << empty.out;
}

}  // namespace
}  // namespace jiv::test_delta
