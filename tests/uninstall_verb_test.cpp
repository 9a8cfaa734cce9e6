// `jiv uninstall` end to end: the built jiv in a temporary HOME whose PATH holds
// only the stand-ins a test names, so nothing of the account's own crontab,
// settings or processes is ever read or changed.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built jiv uninstall against a home laid out in the temporary tree and checks the
// report, the exit code and the files left behind. A fixture supplies the home, a PATH directory
// and the child's environment. Runs without a terminal go through the testkit, while typed answers
// need a pseudo-terminal and a fork made here. Refused runs are judged by files that stay byte for
// byte the same, completed ones by what was removed and what had to survive.
const char* kBlock = "# BEGIN autocorrect-managed\n*/5 * * * * x\n# END autocorrect-managed\n";

// GoogleTest builds a new fixture object for every test, so the paths are taken from tree() afresh
// each time.
struct Uninstall : ::testing::Test {
  fs::path home = tree() / "home";
  fs::path path_dir = tree() / "bin";

  void SetUp() override {
    fs::create_directories(path_dir);
    fs::create_directories(tree() / "fake");
  }
  // A program is reachable through this PATH only after a test links it here; without
  // put("crontab") the directory holds no crontab.
  void put(const std::string& program) { fs::create_symlink(fake_bin(program), path_dir / program); }

  // JIV_PANE is cleared because its mere presence makes a removing run refuse.
  std::map<std::string, std::optional<std::string>> env(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> e = {{"PATH", path_dir.string()},
                                                           {"JIV_FAKE_DIR", (tree() / "fake").string()},
                                                           {"JIV_MUX_DIR", (tree() / "mux").string()},
                                                           {"JIV_PANE", std::nullopt},
                                                           {"XDG_CACHE_HOME", std::nullopt}};
    // Assignment, so a test's value replaces a default: another PATH, or JIV_PANE set again.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  ProcResult jiv(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> extra = {}) {
    words.insert(words.begin(), {bin("jiv").string(), "uninstall"});
    RunOptions o;
    o.env = env(std::move(extra));
    return run(words, o);
  }
  // The verb on a terminal: `input` typed at it; its stdout and stderr together.
  ProcResult on_tty(std::vector<std::string> words, const std::string& input) {
    words.insert(words.begin(), {bin("jiv").string(), "uninstall"});
    int master = -1, slave = -1;
    // Only stdin is the terminal. Output goes through a pipe, so the terminal's echo of the typed
    // text, which comes back on the master side, does not mix with what the verb prints.
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    auto vars = env();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(slave, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      // This runs after the fork and changes the child's copy only. An entry without a value
      // removes the variable.
      for (auto& [k, v] : vars) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
      std::vector<char*> argv;
      // The pointers lead into words, which must stay untouched until execv; the null added last
      // marks the end of the list.
      for (auto& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(slave);
    ::close(out[1]);
    // Typed before the verb asks: the terminal keeps the line until it is read.
    EXPECT_EQ(::write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ProcResult r;
    char buf[4096];
    // Reading ends when no process holds the pipe's write end, which is why the parent closed its
    // own copy first. With that copy open the loop would never finish.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    // The master is closed only after the child has been waited for, since closing it hangs up the
    // terminal.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // Death by signal reads as 128 plus its number, so signal 9 gives 137; 127 means that execv
    // failed.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }
  // One hook of the product's and one key of the user's: removal must take the first and keep
  // "model".
  void product_hooks() {
    write_file(home / ".claude/settings.json",
               R"({"model": "m", "hooks": {"SessionStart": [{"hooks": [{"name": "jiv-session-start"}]}]}})");
  }
};

TEST_F(Uninstall, HomeMustBeAbsolute) {
  for (std::optional<std::string> h : {std::optional<std::string>("rel/home"), std::optional<std::string>()}) {
    auto r = jiv({"--dry-run"}, {{"HOME", h}});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "jiv uninstall: HOME is unset or not absolute; refusing to guess the state dir.\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Uninstall, DryRunListsEvenInsideAPaneAndChangesNothing) {
  product_hooks();
  const std::string before = read_file(home / ".claude/settings.json");
  auto r = jiv({"--dry-run"}, {{"JIV_PANE", "main:1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compares the first line only. With no newline at all, npos + 1 wraps to 0 and the empty string
  // fails the check.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "jiv uninstall: found 1 item(s):\n");
  EXPECT_NE(r.out.find("  - Claude settings hooks (" + (home / ".claude/settings.json").string() + ")  [edit "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(read_file(home / ".claude/settings.json"), before);
  // An empty JIV_PANE still counts as being in a pane: it is the variable's presence that matters,
  // not its value.
  auto pane = jiv({"--yes"}, {{"JIV_PANE", ""}});
  EXPECT_EQ(pane.exit_code, 2);
  EXPECT_NE(pane.err.find("jiv uninstall: refused inside an jiv mux pane"), std::string::npos) << pane.err;
  EXPECT_EQ(read_file(home / ".claude/settings.json"), before);
}

TEST_F(Uninstall, WithoutATerminalItNeedsYesAndPurgeNeedsATerminalAlways) {
  product_hooks();
  const std::string before = read_file(home / ".claude/settings.json");
  auto r = jiv({});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv uninstall: stdin is not a terminal; re-run with --yes to remove these.\n");
  // Gives the purge something to delete; without this directory it asks nothing, as a later test
  // shows.
  fs::create_directories(home / ".jiv");
  auto purge = jiv({"--yes", "--purge"});
  EXPECT_EQ(purge.exit_code, 2);
  EXPECT_EQ(purge.err, "jiv uninstall: --purge needs a terminal to type the confirmation word; nothing removed.\n");
  // The refusal covers the whole run: the hooks stay as well, though --yes alone would have
  // removed them.
  EXPECT_EQ(read_file(home / ".claude/settings.json"), before);
  EXPECT_TRUE(fs::is_directory(home / ".jiv"));
}

TEST_F(Uninstall, YesRemovesEachItemAndReportsTheMachineClean) {
  put("crontab");
  product_hooks();
  // The user's own line stands before the managed block and must be all that is left.
  write_file(tree() / "fake/crontab", std::string("0 1 * * * mine\n") + kBlock);
  write_file(home / ".bashrc", "alias a=b\n");
  auto r = jiv({"--yes"}, {{"JIV_AGENTS_HOME", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("autocorrect crontab block: removed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Claude settings hooks (" + (home / ".claude/settings.json").string() + "): edited "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("jiv uninstall: nothing named jiv is left on PATH, in LaunchAgents or running.\n"))
      << r.out;
  EXPECT_EQ(read_file(tree() / "fake/crontab"), "0 1 * * * mine\n");
  // The emptied "hooks" object stays in the file, and the rewritten JSON is indented by two
  // spaces.
  EXPECT_EQ(read_file(home / ".claude/settings.json"), "{\n  \"model\": \"m\",\n  \"hooks\": {}\n}\n");
  EXPECT_EQ(read_file(home / ".bashrc"), "alias a=b\n");
}

TEST_F(Uninstall, NothingFoundButJivOnPathIsALeftover) {
  fs::create_symlink(bin("jiv"), path_dir / "jiv");
  // The same directory stands twice on PATH, yet the leftover is listed once. A leftover makes the
  // exit code 1 even when there was nothing to remove.
  auto r = jiv({"--yes"}, {{"PATH", path_dir.string() + ":" + path_dir.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "jiv uninstall: no installed jiv items found.\n"
                   "jiv uninstall: still present (not removed by a known installer):\n"
                   "  - on PATH: " + (path_dir / "jiv").string() + "\n");
}

TEST_F(Uninstall, PurgeWithoutAStateDirAsksNothing) {
  fs::remove_all(home / ".jiv");
  // There is no terminal here, so a purge that wanted its confirmation word would end with 2; exit
  // code 0 shows that it did not ask.
  auto r = jiv({"--yes", "--purge"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "jiv uninstall: no installed jiv items found.\n"
                   "  - local state " + (home / ".jiv").string() +
                   " (--purge): 0 worktree(s) under it; uncommitted work there is lost\n"
                   "jiv uninstall: nothing named jiv is left on PATH, in LaunchAgents or running.\n");
}

TEST_F(Uninstall, TheAnswersOnATerminal) {
  product_hooks();
  const std::string before = read_file(home / ".claude/settings.json");
  // A capitalised, a cut-short and an empty answer all decline, and declining is no error.
  for (const char* no : {"Yes\n", "ye\n", "\n"}) {
    auto r = on_tty({}, no);
    EXPECT_EQ(r.exit_code, 0) << no;
    EXPECT_NE(r.out.find("Remove these? [y/N] jiv uninstall: nothing removed.\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(home / ".claude/settings.json"), before);
  }
  // Blanks around the answer are ignored.
  auto yes = on_tty({}, " y \n");
  EXPECT_EQ(yes.exit_code, 0) << yes.out;
  EXPECT_NE(read_file(home / ".claude/settings.json"), before);
}

TEST_F(Uninstall, PurgeNeedsTheExactWordAndNeverLeavesTheStateDir) {
  const fs::path outside = tree() / "checkout";
  write_file(outside / "work.txt", "keep");
  write_file(home / ".jiv/worktrees/repo/wt1/file", "x");
  // The link counts as a worktree beside wt1, giving the 2 expected below, but its target lies
  // outside the state directory. Deleting must remove the link without following it.
  fs::create_directory_symlink(outside, home / ".jiv/worktrees/repo/link");
  // --yes does not stand in for the typed word, and the capital letter is enough to make it wrong.
  auto no = on_tty({"--yes", "--purge"}, "Purge\n");
  EXPECT_EQ(no.exit_code, 0);
  EXPECT_NE(no.out.find("2 worktree(s) under it"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("jiv uninstall: purge not confirmed; nothing removed.\n"), std::string::npos) << no.out;
  EXPECT_TRUE(fs::exists(home / ".jiv/worktrees/repo/wt1/file"));
  auto r = on_tty({"--yes", "--purge"}, " purge \n");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Type purge to delete " + (home / ".jiv").string() + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((home / ".jiv").string() + ": removed\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(home / ".jiv"));
  EXPECT_EQ(read_file(outside / "work.txt"), "keep");
}

}  // namespace
}  // namespace jiv::testing
