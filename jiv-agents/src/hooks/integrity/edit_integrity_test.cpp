/*
 * Checks the edit hook from outside and from inside. Some tests start the built binary as a child
 * process and compare its exit code and exact text; the timeout and memory tests call check_one in
 * this process, since run takes no limits and check_one does. Where a baseline is needed, files
 * are first committed and then overwritten in the work tree, so HEAD holds the state before the
 * edit. Expected findings are compared as whole strings wherever the wording does not depend on
 * the parser.
 */
#include "hooks/integrity/edit_integrity.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::edit_integrity {
namespace {

namespace fs = std::filesystem;
using testing::tree;
using testing::write_file;

// Compared with the whole of standard error, so a change to the hook's usage text must be made
// here too.
const std::string kUsage = "usage: jiv-agents hook edit-integrity [--base <base>] [--before <file>] [--] <path>...\n";

// The working directory is part of each case: relative paths, the --before file and the search for
// a repository all depend on where the child starts.
testing::ProcResult hook(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv = {testing::bin("jiv-agents").string(), "hook", "edit-integrity"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions opts;
  opts.cwd = cwd;
  return testing::run(argv, opts);
}

// Commits the given files as the only commit on main and returns the work tree. The identity is
// passed with -c, so the commit does not depend on a configured git user. A failing git step is
// recorded without stopping the test, because EXPECT_EQ is not fatal.
fs::path repo_with(const std::vector<std::pair<std::string, std::string>>& files) {
  fs::path r = tree() / "repo";
  fs::create_directories(r);
  for (const auto& [p, t] : files) write_file(r / p, t);
  auto git = [&](std::vector<std::string> a) {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", r.string(), "-c", "user.email=a@b", "-c", "user.name=n"};
    argv.insert(argv.end(), a.begin(), a.end());
    EXPECT_EQ(testing::run(argv).exit_code, 0);
  };
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "base"});
  return r;
}

// The cases are no path at all, an option without its value, an unknown option, --before with two
// paths, and --before with none. One earlier text can stand for only one file, hence the limit of
// a single path.
TEST(EditIntegrity, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{}}, {{"--base"}}, {{"-x", "f"}}, {{"--before", "b", "f1", "f2"}}, {{"--before", "b"}}};
  for (const auto& c : cases) {
    auto r = hook(c.args, tree());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST(EditIntegrity, ABaseThatLooksLikeAnOptionNeverReachesGit) {
  fs::path r = repo_with({{"a.py", "x = 1\n"}});
  for (const char* base : {"--output=/tmp/owned", "-p"}) {
    auto res = hook({"--base", base, "a.py"}, r);
    EXPECT_EQ(res.exit_code, 2) << base;
    EXPECT_NE(res.err.find("--base must name a revision, not an option"), std::string::npos) << res.err;
  }
  // The exit code alone would not show that git was left alone; had the first base reached git as
  // an output option, this file could exist.
  EXPECT_FALSE(fs::exists("/tmp/owned"));
  // The last --base wins and only that final value is judged, so an earlier "-p" does no harm once
  // HEAD replaces it.
  auto later = hook({"--base", "-p", "--base", "HEAD", "a.py"}, r);
  EXPECT_EQ(later.exit_code, 0);
  EXPECT_EQ(later.out, "");
}

// Nine paths give eight lines in argument order: broken_before.py and still.txt give none,
// new.json gives two, and the other six give one each. The exit code is 1 because at least one
// file stopped parsing.
TEST(EditIntegrity, FindingsAgainstTheCommittedBaseline) {
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "line\n";
  fs::path r = repo_with({{"ok.py", "def f():\n    return 1\n"},
                          {"broken_before.py", "def (:\n"},
                          {"t.py", "def test_a():\n    pass\ndef test_b():\n    pass\nasync def test_c():\n    pass\n"},
                          {"notes.txt", twelve},
                          {"tail.txt", "a\n"},
                          {"still.txt", "a"}});
  write_file(r / "ok.py", "def f(:\n");
  // Already broken in HEAD, so the edit did not cause the failure and nothing is reported for it.
  write_file(r / "broken_before.py", "def (:\n  x\n");
  // Dropping test_b leaves two of three tests. The count reaches 3 only if the async function is
  // counted as well.
  write_file(r / "t.py", "def test_a():\n    pass\nasync def test_c():\n    pass\n");
  write_file(r / "notes.txt", "");
  write_file(r / "tail.txt", "a\nb");
  // HEAD's version had no final newline either, so its absence is not a finding; tail.txt differs
  // only in that its baseline ended with one.
  write_file(r / "still.txt", "ab");
  // A file without a baseline is still checked, and the newline message then leaves out any
  // mention of HEAD. It yields both a parse finding and a newline finding, in that order.
  write_file(r / "new.json", "{\"a\": ");
  write_file(r / "fixtures" / "bad.json", "{");
  write_file(r / "CAPS.Json", "{");
  auto res = hook({"ok.py", "broken_before.py", "t.py", "notes.txt", "tail.txt", "still.txt", "new.json",
                   "fixtures/bad.json", "CAPS.Json"},
                  r);
  EXPECT_EQ(res.exit_code, 1);
  std::vector<std::string> lines;
  std::string_view rest = res.out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = rest.substr(nl + 1);
  }
  ASSERT_EQ(lines.size(), 8u) << res.out;
  EXPECT_EQ(lines[0].rfind("edit-integrity: ok.py: does not parse: ", 0), 0u);
  EXPECT_EQ(lines[1],
            "edit-integrity: t.py: test count fell 3 -> 2 against HEAD. AGENTS.md: read the exact range, edit, "
            "re-read, and prove the test count before and after. If the drop is intended, ignore this.");
  EXPECT_EQ(lines[2], "edit-integrity: notes.txt: file is now empty; HEAD had 12 lines.");
  EXPECT_EQ(lines[3],
            "edit-integrity: tail.txt: last line has no newline and HEAD did; the write may have been cut short. "
            "Re-read the end of the file.");
  EXPECT_EQ(lines[4].rfind("edit-integrity: new.json: does not parse: ", 0), 0u);
  const std::string cut = ": last line has no newline; the write may have been cut short. Re-read the end of the file.";
  // Under fixtures, and with a capitalised extension, only the newline is reported.
  EXPECT_EQ(lines[5], "edit-integrity: new.json" + cut);
  EXPECT_EQ(lines[6], "edit-integrity: fixtures/bad.json" + cut);
  EXPECT_EQ(lines[7], "edit-integrity: CAPS.Json" + cut);
}

TEST(EditIntegrity, RemovedDefinitionStillImported) {
  fs::path r =
      repo_with({{"src/pkg/util.py", "def load_rows():\n    pass\n\ndef keep():\n    pass\n"},
                 {"tests/test_util.py", "from pkg.util import load_rows\n"},
                 {"tests/test_multi.py", "import os\nfrom pkg.util import (\n    keep,\n    load_rows,\n)\n"}});
  write_file(r / "src/pkg/util.py", "def keep():\n    pass\n");
  auto res = hook({"src/pkg/util.py"}, r);
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_NE(res.out.find("edit-integrity: src/pkg/util.py: removed top-level load_rows; still named at "
                         "tests/test_multi.py:4: load_rows,\n"),
            std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("removed top-level load_rows; still named at tests/test_util.py:1: from pkg.util import "
                         "load_rows\n"),
            std::string::npos)
      << res.out;
}

TEST(EditIntegrity, BeforeFileAndBinaryAndUntracked) {
  fs::path d = tree() / "plain";
  write_file(d / "before.txt", "a\n");
  write_file(d / "x.txt", "a");
  // With --before the wording changes from "HEAD did" to "before this edit did". The relative name
  // before.txt is found from the child's working directory, and outside a repository the edited
  // file is printed with its full path.
  auto res = hook({"--before", "before.txt", "x.txt"}, d);
  EXPECT_EQ(res.out,
            "edit-integrity: " + (d / "x.txt").string() +
                ": last line has no newline and before this edit did; the write may have been cut short. Re-read the "
                "end of the file.\n");
  // The length 7 is needed because the text begins with a NUL byte, at which a plain C string
  // would end. Such content counts as binary: neither the broken syntax nor the missing newline is
  // reported.
  write_file(d / "bin.py", std::string("\0def (:", 7));
  EXPECT_EQ(hook({"bin.py"}, d).out, "");
  EXPECT_EQ(first_line("\n  \r\n  SyntaxError: bad  \nmore"), "SyntaxError: bad");
  EXPECT_EQ(first_line(" \n"), "parse failed");
  EXPECT_EQ(count_rs_tests("#[test]\nfn a(){}\n#[tokio::test]\nfn b(){}"), 2u);
}

TEST(EditIntegrity, GitIsAskedForTheTopLevelOnlyWhereItCouldAnswer) {
  fs::path r = repo_with({{"README", "r\n"}});
  fs::path d = tree() / "outside";
  write_file(d / "x.txt", "a");
  fs::path bin = tree() / "logging-git";
  fs::path log = tree() / "git-calls.log";
  // The wrapper logs its arguments and then runs git by absolute path; going through PATH would
  // find the wrapper again and loop.
  write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto run = [&](const fs::path& cwd, std::map<std::string, std::optional<std::string>> env) {
    std::error_code ec;
    // Each run starts without a log, so a log that does not exist afterwards means git was not
    // called in that run.
    fs::remove(log, ec);
    testing::RunOptions opts;
    opts.cwd = cwd;
    opts.env = std::move(env);
    opts.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    // emplace does not replace existing keys, so GIT_DIR and GIT_WORK_TREE given by a case survive
    // and only the remaining variables get the empty value. This must come after the case's map
    // has been moved in.
    for (const char* k : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES"})
      opts.env.emplace(k, std::nullopt);
    auto res = testing::run({testing::bin("jiv-agents").string(), "hook", "edit-integrity", "x.txt"}, opts);
    return std::make_pair(res.out, fs::exists(log) ? testing::read_file(log) : std::string());
  };
  const std::string cut =
      ": last line has no newline; the write may have been cut short. Re-read the end of the file.\n";
  // Outside every repository the file is named in full, as git's refusal made it, with no git asked.
  auto [plain, plain_calls] = run(d, {});
  EXPECT_EQ(plain, "edit-integrity: " + (d / "x.txt").string() + cut);
  EXPECT_EQ(plain_calls, "");
  // Git told where to look makes the same directory a work tree: it must be asked.
  auto [redirected, redirected_calls] = run(d, {{"GIT_DIR", (r / ".git").string()}, {"GIT_WORK_TREE", d.string()}});
  EXPECT_EQ(redirected, "edit-integrity: x.txt" + cut);
  EXPECT_NE(redirected_calls.find("rev-parse --show-toplevel"), std::string::npos);
  // Inside a repository it is asked as before.
  write_file(r / "x.txt", "a");
  auto [inside, inside_calls] = run(r, {});
  EXPECT_EQ(inside, "edit-integrity: x.txt" + cut);
  EXPECT_NE(inside_calls.find("rev-parse --show-toplevel"), std::string::npos);
}

// A checker stopped by its own bounds says nothing about the text: it is
// reported as unchecked, never taken for a pass, and never excuses a failure.
TEST(EditIntegrity, ACheckerStoppedByItsTimeLimitIsNotAPass) {
  fs::path bin = tree() / "slow-python";
  // The path form (three arguments) answers at once as the case says; the
  // baseline on standard input never answers.
  struct Case {
    const char* path_form;
    std::string line;
  } cases[] = {
      {"sleep 30", "edit-integrity: a.py: not checked for parsing: python3 did not finish within 1 s"},
      {"echo 'SyntaxError: bad' >&2; exit 1", "edit-integrity: a.py: does not parse: SyntaxError: bad"},
  };
  // Both versions are valid Python, so the verdicts below come from the fake python3 alone.
  fs::path r = repo_with({{"a.py", "x = 1\n"}});
  write_file(r / "a.py", "x = 2\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_form);
    // With three or more arguments the script runs the case's command first; otherwise it goes
    // straight to sleep. In the second case the edited file fails at once while the baseline check
    // times out, and the failure must still be reported: an unfinished baseline is no proof that
    // the file was broken before.
    write_file(bin / "python3", std::string("#!/bin/sh\nif [ $# -ge 3 ]; then ") + c.path_form + "; fi\nsleep 30\n");
    fs::permissions(bin / "python3", fs::perms::owner_all);
    testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
    CheckerLimits limits;
    limits.timeout_secs = 1;
    EXPECT_EQ(check_one((r / "a.py").string(), "HEAD", std::nullopt, limits), std::vector<std::string>{c.line});
  }
}

// The generated text is valid Python, so a "does not parse" finding would be false. The bound of
// 64 << 20 bytes is what the message prints as 64 MiB.
TEST(EditIntegrity, ACheckerOutOfMemoryIsNotAParseFailure) {
  fs::path d = tree() / "large";
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "x" + std::to_string(i) + " = [" + std::to_string(i) + ", (1, 2), {'a': 3}]\n";
  write_file(d / "big.py", big);
  write_file(d / "small.py", "def f():\n    return 1\n");
  CheckerLimits limits;
  limits.address_space = uint64_t{64} << 20;
  EXPECT_EQ(check_one((d / "big.py").string(), "HEAD", std::nullopt, limits),
            std::vector<std::string>{"edit-integrity: " + (d / "big.py").string() +
                                     ": not checked for parsing: python3 ran out of its 64 MiB of memory"});
  // The same bound leaves an ordinary file its real verdict.
  EXPECT_EQ(check_one((d / "small.py").string(), "HEAD", std::nullopt, limits), std::vector<std::string>{});
  write_file(d / "small.py", "def f(:\n");
  auto broken = check_one((d / "small.py").string(), "HEAD", std::nullopt, limits);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_TRUE(broken[0].starts_with("edit-integrity: " + (d / "small.py").string() + ": does not parse: SyntaxError"))
      << broken[0];
}

}  // namespace
}  // namespace jiv::edit_integrity
