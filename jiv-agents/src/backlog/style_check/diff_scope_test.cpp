/*
 * Exercises the added-lines style check against real git, plus its hunk-header parser on
 * hand-written diff text. Each fixture test gets its own temporary repository, fills it with put
 * and commit, then calls lint, which runs the command line in this process and returns the exit
 * code and both streams. The check finds the repository through JIV_REPO_ROOT, so SetUp must set
 * that before lint runs. The environment and current directory belong to the whole process, and
 * TearDown puts both back.
 */
#include "backlog/style_check/diff_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backlog/style_check/cli.h"

namespace jiv::backlog::style_check {
namespace {

namespace fs = std::filesystem;

// Real git in a repository the test makes: a base commit, then HEAD.
class StyleDiff : public ::testing::Test {
 protected:
  fs::path repo_;
  std::optional<std::string> saved_root_;
  fs::path saved_cwd_;

  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's directories.
    repo_ = fs::temp_directory_path() / ("style_diff_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(repo_);
    fs::create_directories(repo_);
    // canonical needs an existing path, so it follows the creation. It resolves a symlinked temp
    // directory, so the root and the paths built from it share one spelling.
    repo_ = fs::canonical(repo_);
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned.
    if (const char* v = std::getenv("JIV_REPO_ROOT")) saved_root_ = v;
    ::setenv("JIV_REPO_ROOT", repo_.c_str(), 1);
    saved_cwd_ = fs::current_path();
    git("init -q -b main");
  }
  void TearDown() override {
    fs::current_path(saved_cwd_);
    // An unset variable and an empty one differ, so only a value that was there is written back.
    if (saved_root_) ::setenv("JIV_REPO_ROOT", saved_root_->c_str(), 1);
    else ::unsetenv("JIV_REPO_ROOT");
    fs::remove_all(repo_);
  }
  // HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out of the result. The
  // arguments go to the shell unquoted, so a commit message must be one word. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void git(const std::string& args) {
    const std::string cmd = "cd '" + repo_.string() +
                            "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + repo_.string() +
                            "' git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false " + args +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void put(const std::string& name, const std::string& body) {
    fs::create_directories((repo_ / name).parent_path());
    std::ofstream(repo_ / name, std::ios::binary) << body;
  }
  void commit(const std::string& message) {
    git("add -A");
    git("commit -q -m " + message);
  }
  struct Run {
    int code;
    std::string out, err;
  };
  Run lint(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    const int code = run_cli(args, in, out, err);
    return {code, out.str(), err.str()};
  }
};

// A header +11,3 gives 11 to 13, and +22 without a count gives one line. The second file's +++
// header follows a hunk that leaves the number at 23, yet must not count as an added line. In the
// last case the context line and the empty line move 5 to 7, so x is 7 and y is 8.
TEST(StyleDiffParse, HunkHeadersGiveTheNewSideLines) {
  const std::string diff =
      "diff --git a/a.md b/a.md\n--- a/a.md\n+++ b/a.md\n@@ -10,0 +11,3 @@\n+one\n+two\n+three\n"
      "@@ -20 +22 @@\n-old\n+new\n\\ No newline at end of file\r\n"
      "diff --git a/b.md b/b.md\n+++ b/b.md\n";
  EXPECT_EQ(parse_added_line_nums(diff), (std::set<std::size_t>{11, 12, 13, 22}));
  EXPECT_TRUE(parse_added_line_nums("").empty());
  // A context line moves the number on; a header with no number keeps it.
  EXPECT_EQ(parse_added_line_nums("@@ -1 +5 @@\n ctx\n\n+x\n@@ nothing @@\n+y\n"), (std::set<std::size_t>{7, 8}));
}

TEST_F(StyleDiff, OnlyAddedLinesOfMarkdownAreChecked) {
  put("doc.md", "It could be old.\n\nKept line.\n");
  put("moved.md", "Stays the same.\n\nLine two.\n");
  put("grow.md", "Intro line.\n");
  commit("base");
  git("tag base");
  put("doc.md", "It could be old.\n\nKept line.\n\nIt should be new.\n");
  // The suffix test minds case, so this "would" must not be reported.
  put("note.MD", "It would be ignored.\n");
  // Git by default prints a non-ASCII name quoted and escaped, so the listing has to recover the
  // real name for this file to be read.
  put("caf\xc3\xa9.md", "It might run.\n");
  fs::create_directories(repo_ / "sub");
  // A pure rename adds no lines but still counts as a changed file. Read as a new file it would
  // add three.
  fs::rename(repo_ / "moved.md", repo_ / "sub" / "moved.md");
  put("grow.md", "Intro line.\n");
  // Renamed and extended: only the blank line and the new sentence are added. The old text is 12
  // of the new file's 24 bytes, so a longer addition lowers the similarity by which git pairs
  // renames.
  fs::rename(repo_ / "grow.md", repo_ / "sub" / "grow.md");
  {
    std::ofstream f(repo_ / "sub" / "grow.md", std::ios::app);
    f << "\nFirst new.\n";
  }
  commit("head");
  auto r = lint({"--surface", "markdown", "--diff-base", "base"});
  EXPECT_EQ(r.code, 1) << r.err;
  // doc.md: 2 added (blank + line); café.md: 1; sub/grow.md: 2; sub/moved.md: 0.
  EXPECT_EQ(r.out, "style: inspected 5 added line(s) across 4 changed file(s).\n");
  EXPECT_NE(r.err.find("uses \"should\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("uses \"might\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\"could\""), std::string::npos) << "an old line was linted: " << r.err;
  EXPECT_EQ(r.err.find("\"would\""), std::string::npos) << ".MD was linted: " << r.err;

  // One named file narrows the listing; a file deleted since the base is accepted.
  git("rm -q sub/moved.md");
  commit("drop");
  // moved.md is gone from both the disk and HEAD, but the base still has it, so naming it is no
  // error. The two added lines are those of doc.md.
  auto named = lint({"--surface", "markdown", "--diff-base", "base", "--files", (repo_ / "doc.md").string(), "--files",
                     (repo_ / "moved.md").string()});
  EXPECT_EQ(named.code, 1) << named.err;
  EXPECT_EQ(named.out, "style: inspected 2 added line(s) across 2 changed file(s).\n");  // the deleted one is listed
}

TEST_F(StyleDiff, RefusalsComeBeforeAnyReport) {
  put("a.md", "Plain.\n");
  commit("base");
  // Only the start of the message is compared, since git's own wording follows for an unknown
  // revision.
  struct Case {
    std::vector<std::string> extra;
    std::string base;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{}, "nosuchrev", "style: bad diff-base 'nosuchrev' failed: "},
      {{}, "--output=/tmp/x", "style: bad diff-base '--output=/tmp/x' failed: not a revision\n"},
      {{}, "-p", "style: bad diff-base '-p' failed: not a revision\n"},
      {{"--files", (repo_ / "typo.md").string()}, "HEAD",
       "style: --files path does not exist: " + (repo_ / "typo.md").string() + " (resolved to " +
           (repo_ / "typo.md").string() + "), and it is not in HEAD either."},
      {{"--files", (repo_ / ".." / "elsewhere.md").string()}, "HEAD",
       "style: --files path is outside the repository: " + (repo_ / ".." / "elsewhere.md").string() + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--surface", "markdown", "--diff-base", c.base};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = lint(args);
    EXPECT_EQ(r.code, 2) << c.base;
    EXPECT_EQ(r.out, "") << c.base;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
  // Git diff takes --output as an option, so a base passed on with ...HEAD appended would have
  // left this file behind.
  EXPECT_FALSE(fs::exists("/tmp/x...HEAD"));
  // Outside any repository the root is the current directory and the base fails.
  ::unsetenv("JIV_REPO_ROOT");
  const fs::path outside = repo_ / ".." / (repo_.filename().string() + "_outside");
  fs::create_directories(outside);
  fs::current_path(outside);
  auto r = lint({"--surface", "markdown", "--diff-base", "main"});
  // Leave the directory before it is removed, so that the process does not sit in a deleted one.
  fs::current_path(saved_cwd_);
  fs::remove_all(outside);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("style: bad diff-base 'main' failed: ", 0), 0u) << r.err;
}

// The commit adds one line to x.md, but on disk that name is now a directory. Git counts one added
// line and the check can read none, so the run ends with 2 and lists the path.
TEST_F(StyleDiff, AChangedDirectoryWithAddedLinesIsUnread) {
  put("x.md", "Plain.\n");
  commit("base");
  git("tag base");
  put("x.md", "Plain.\nIt could be.\n");
  commit("head");
  fs::remove(repo_ / "x.md");
  fs::create_directories(repo_ / "x.md");
  auto r = lint({"--surface", "markdown", "--diff-base", "base"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "style: inspected 0 added line(s) across 1 changed file(s).\n");
  EXPECT_NE(r.err.find("git and this gate disagree"), std::string::npos);
  EXPECT_TRUE(r.err.ends_with(":\n  x.md\n")) << r.err;
}

}  // namespace
}  // namespace jiv::backlog::style_check
