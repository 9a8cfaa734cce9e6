#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arms/codex_watch/quiet_run.h"
#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"

#include <unistd.h>

namespace jiv::codex_watch::quiet {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Stands in for the command runner. `calls` and `dirs` grow together, so the same position in both
// describes one child.
struct Recorder {
  std::vector<std::vector<std::string>> calls;
  std::vector<fs::path> dirs;
  std::map<std::string, burn_watch::CommandResult> answers;  // by the third word
  // The returned function holds `this`, so the Recorder must outlive it and must not be moved
  // while it is in use.
  burn_watch::CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, const fs::path& cwd) {
      calls.push_back(argv);
      dirs.push_back(cwd);
      // The third word tells the children apart: `jiv agents resume` looks up "resume", `jiv mux
      // workspace restore` looks up "workspace" and `jiv agents mail send` looks up "mail". The
      // length check keeps a shorter argv from being read past its end.
      auto it = answers.find(argv.size() > 2 ? argv[2] : "");
      // A command without a prepared answer succeeds with empty output, so a case lists only the
      // replies that matter to it.
      return it == answers.end() ? burn_watch::CommandResult{"", "", 0} : it->second;
    };
  }
};

// `pane` picks the road that restore takes. With a mux reference it restores the workspace member
// and then mails the text; without one it resumes the thread and passes the text along directly.
state::RegistryEntry row_at(const fs::path& cwd, bool pane) {
  state::RegistryEntry r;
  r.name = "w1";
  r.cwd = cwd.string();
  if (pane) r.mux = state::MuxRef{"sess-7", 2};
  return r;
}

// Quotes, markup and a newline would be altered by shell splitting or escaping, so finding this
// string unchanged in an argv shows that it travelled as one untouched argument.
const std::string kText = "control: \"quoted\" <b>[x]</b>\nsecond line";

// The resume roads with the children's answers the case gives: what is run,
// and success or the reason.
TEST(QuietRestore, TheResumeRoadsAsOneTable) {
  const fs::path wt = tree() / "wt";
  fs::create_directories(wt);
  const ResumeFacts facts{wt.string(), "codex resume S"};
  using R = burn_watch::CommandResult;
  struct Case {
    const char* name;
    bool pane;
    std::map<std::string, R> answers;
    // Empty when the restore should succeed, else the complete error. Refusals join the child's
    // output, a space and its error text, so output "o" with error "e" reads "o e", and an empty
    // error text still leaves the space, as in "resumed ; resume:".
    std::optional<std::string> want_error;
    std::vector<std::string> words;  // the third word of each call
  } cases[] = {
      {"a thread resume that exits 0", false, {}, std::nullopt, {"resume"}},
      {"a thread resume that exits non-zero", false, {{"resume", R{"o", "e", 2}}},
       "thread resume refused: o e; resume: codex resume S", {"resume"}},
      {"a pane restored, the mail handed", true,
       {{"workspace", R{R"( {"members":[{"outcome":"resumed"}]} )", "", 0}}, {"mail", R{"delivered (hosted)\n", "", 0}}},
       std::nullopt, {"workspace", "mail"}},
      {"a focused member counts as restored; a durable mail as sent whatever its exit", true,
       {{"workspace", R{R"({"members":[{"outcome":"skipped"},{"outcome":"focused"}]})", "", 0}},
        {"mail", R{"queued (durable)\n", "slow", 7}}},
       std::nullopt, {"workspace", "mail"}},
      {"a restore with no restored member is refused", true,
       {{"workspace", R{R"({"members":[{"outcome":"skipped"}]})", "", 0}}},
       R"(workspace restore refused: {"members":[{"outcome":"skipped"}]} ; resume: codex resume S)", {"workspace"}},
      {"a restore answer that is not JSON is refused", true, {{"workspace", R{"resumed", "", 0}}},
       "workspace restore refused: resumed ; resume: codex resume S", {"workspace"}},
      {"a restore that exits non-zero is refused", true,
       {{"workspace", R{R"({"members":[{"outcome":"resumed"}]})", "boom", 1}}},
       R"(workspace restore refused: {"members":[{"outcome":"resumed"}]} boom; resume: codex resume S)", {"workspace"}},
      {"a restored pane whose mail fails", true,
       {{"workspace", R{R"({"members":[{"outcome":"resumed"}]})", "", 0}}, {"mail", R{"refused\n", "nope", 1}}},
       "recovery message refused: refused\n nope", {"workspace", "mail"}},
      {"a hosted receipt with a failing exit is no delivery", true,
       {{"workspace", R{R"({"members":[{"outcome":"resumed"}]})", "", 0}}, {"mail", R{"delivered (hosted)\n", "", 1}}},
       "recovery message refused: delivered (hosted)\n ", {"workspace", "mail"}},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case keeps one case's calls out of the next one's list.
    Recorder rec;
    rec.answers = c.answers;
    const auto row = row_at(wt, c.pane);
    const auto got = restore(rec.runner(), facts, row, "S", kText);
    if (c.want_error) {
      // The fatal form ends the test here on an unexpected success, before error() is read from a
      // result that has none.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want_error) << c.name;
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // touched on success.
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    }
    std::vector<std::string> words;
    for (const auto& call : rec.calls) words.push_back(call[2]);
    // Comparing the whole list also proves the order and the stopping point: a refused workspace
    // restore must leave just "workspace", with no mail sent to a pane that did not come back.
    EXPECT_EQ(words, c.words) << c.name;
    for (const auto& d : rec.dirs) EXPECT_EQ(d, wt) << c.name;
  }
}

TEST(QuietRestore, EachTextArrivesAsOneArgumentAndAGoneWorktreeRunsNothing) {
  const fs::path wt = tree() / "wt";
  fs::create_directories(wt);
  Recorder rec;
  // "resume" gets no entry, so the thread road below relies on the recorder's default of exit 0.
  rec.answers["workspace"] = {R"({"members":[{"outcome":"resumed"}]})", "", 0};
  rec.answers["mail"] = {"delivered (hosted)\n", "", 0};
  // Both roads write to the same recorder: the thread resume becomes call 0, and the pane road
  // adds the workspace restore as call 1 and the mail as call 2.
  ASSERT_TRUE(restore(rec.runner(), {wt.string(), "r"}, row_at(wt, false), "S", kText));
  ASSERT_TRUE(restore(rec.runner(), {wt.string(), "r"}, row_at(wt, true), "S", kText));
  // Fatal, because the checks below index as far as call 2.
  ASSERT_EQ(rec.calls.size(), 3u);
  EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"jiv", "agents", "resume", "S", "--message", kText}));
  EXPECT_EQ(rec.calls[1], (std::vector<std::string>{"jiv", "mux", "workspace", "restore", "--session", "sess-7",
                                                    "--member-session", "S", "--json"}));
  EXPECT_EQ(rec.calls[2], (std::vector<std::string>{"jiv", "agents", "mail", "send", "--from-name",
                                                    "jiv/quiet-recovery", "--origin", "scheduler", "S", kText}));

  // A separate recorder, so that an empty call list can only mean that the missing directory
  // stopped everything.
  Recorder none;
  const auto gone = restore(none.runner(), {(tree() / "deleted").string(), "claude --resume S"}, row_at(wt, false), "S",
                            kText);
  ASSERT_FALSE(gone);
  // The refusal still carries the resume command from the facts, word for word, whichever harness
  // it belongs to.
  EXPECT_EQ(gone.error(), "recorded worktree is gone; resume: claude --resume S");
  EXPECT_TRUE(none.calls.empty());
}

// Help is stricter than restore about receipts. "queued (durable)" fails here even with exit 0,
// while restore accepts it with exit 7; a hosted receipt needs exit 0 in both.
TEST(QuietHelp, OnlyAMailHandedToTheLeadCounts) {
  const fs::path wt = tree() / "wt";
  using R = burn_watch::CommandResult;
  struct Case {
    // The first case sets the receipt between a notice line and a blank line, so the receipt need
    // not be the whole output.
    R mail;
    bool ok;
  } cases[] = {
      {{"notice\ndelivered (hosted)\n\n", "", 0}, true},
      {{"queued (durable)\n", "", 0}, false},
      {{"delivered (hosted)\n", "", 1}, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.answers["mail"] = c.mail;
    const auto got = help(rec.runner(), row_at(wt, false), "team-a", "n-1", "why \"so\"");
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.mail.out;
    if (!c.ok) {
      // The output goes into the error untrimmed: the second case yields "queued (durable)", its
      // newline, then the joining space and an empty error text.
      EXPECT_EQ(got.error(), "lead delivery refused: " + c.mail.out + " " + c.mail.err);
    }
    ASSERT_EQ(rec.calls.size(), 1u);
    // The whole help element is the last argument, and the quotes inside the reason stay as given,
    // without escaping.
    EXPECT_EQ(rec.calls[0].back(), "control: <help class=\"stuck\" reason=\"unfinished-worker\">n-1: w1 in " +
                                       wt.string() +
                                       ": why \"so\". Review the unfinished work and take ownership of this node.</help>");
    // Positions count from "jiv" at 0. The flag and the team name must be neighbours, since the
    // name is the flag's value.
    EXPECT_EQ(rec.calls[0][8], "--to-lead");
    EXPECT_EQ(rec.calls[0][9], "team-a");
  }
}

// git in a test repository; the output, or a failed assertion.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  bounded_cmd::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  // These two settings shut out the user's and the machine's git configuration, so options such as
  // commit signing or a global ignore file cannot change the results.
  cmd.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  cmd.env["GIT_CONFIG_NOSYSTEM"] = "1";
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), 60);
  // Not fatal: the failure is recorded with git's own error text and the caller carries on.
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().text);
  return r ? r->out : "";
}

// Binary mode keeps every byte as stored. A file that cannot be opened reads as an empty string,
// so two missing files would compare equal.
std::string bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a repository whose worktree differs from its one commit in several ways at once: an
// edited file, a deleted one, an ignored one, a newly staged one and, when `untracked` is set, a
// new file that git has not been told about.
fs::path repo_with_work(const std::string& name, bool untracked) {
  const fs::path dir = tree() / name;
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
  // A commit needs an identity, and the helper hides the global configuration, so it is set in the
  // repository itself. The commit that salvage makes in this repository can use it too.
  git(dir, {"config", "user.email", "t@example.com"});
  git(dir, {"config", "user.name", "t"});
  write_file(dir / "kept.txt", "one\n");
  write_file(dir / "gone.txt", "bye\n");
  write_file(dir / ".gitignore", "ignored.log\n");
  git(dir, {"add", "-A"});
  git(dir, {"commit", "-q", "-m", "base"});
  write_file(dir / "kept.txt", "one\ntwo\n");
  fs::remove(dir / "gone.txt");
  // Matches the committed .gitignore, so it must not turn up in a recovery commit.
  write_file(dir / "ignored.log", "noise\n");
  // The spaces and the " -- " in this path would break a listing split on blanks, or a path
  // mistaken for an option separator.
  if (untracked) write_file(dir / "new dir" / "fresh -- file.txt", "new\n");
  // A staged change of the worker's own, which its index must keep.
  write_file(dir / "staged.txt", "staged\n");
  git(dir, {"add", "staged.txt"});
  return dir;
}

TEST(QuietSalvage, PreservesTheWorkOnARecoveryRefWithoutTouchingTheWorker) {
  const fs::path dir = repo_with_work("salvage", true);
  // Raw bytes catch any rewrite of the index file, even one that `git status` would not show.
  const std::string index_before = bytes(dir / ".git" / "index");
  const std::string head_before = bytes(dir / ".git" / "HEAD");
  const std::string status_before = git(dir, {"status", "--porcelain", "--untracked-files=all"});
  const std::string parent = git(dir, {"rev-parse", "HEAD"});

  const auto got = salvage(dir, "S", 1'800'000'000);
  ASSERT_TRUE(got) << got.error();
  const std::string ref = "refs/heads/recovery/S-1800000000";
  // Cuts off the newline after the 40 hex digits, so the hash can be placed inside the expected
  // message.
  const std::string commit = git(dir, {"rev-parse", ref}).substr(0, 40);
  EXPECT_EQ(*got, "salvaged " + ref + " at " + commit + "; original index and worktree preserved");
  EXPECT_EQ(bytes(dir / ".git" / "index"), index_before);
  EXPECT_EQ(bytes(dir / ".git" / "HEAD"), head_before);
  EXPECT_EQ(git(dir, {"status", "--porcelain", "--untracked-files=all"}), status_before);
  // The worker's HEAD must be the direct parent of the recovery commit. Both sides keep git's
  // trailing newline, so they compare as they are.
  EXPECT_EQ(git(dir, {"rev-parse", ref + "^"}), parent);
  EXPECT_EQ(git(dir, {"log", "-1", "--format=%s", ref}), "chore: preserve unfinished worker changes\n");
  // gone.txt is absent because the deletion was recorded, and ignored.log because it is ignored;
  // the untracked and the staged file are both present.
  EXPECT_EQ(git(dir, {"ls-tree", "-r", "--name-only", ref}),
            ".gitignore\nkept.txt\nnew dir/fresh -- file.txt\nstaged.txt\n");
  EXPECT_EQ(git(dir, {"show", ref + ":kept.txt"}), "one\ntwo\n");

  // A second salvage in the same second finds the ref there and moves nothing.
  write_file(dir / "kept.txt", "three\n");
  const auto again = salvage(dir, "S", 1'800'000'000);
  ASSERT_FALSE(again);
  // The ref must still name the first commit; the newline cut off earlier is added back for the
  // comparison.
  EXPECT_EQ(git(dir, {"rev-parse", ref}), commit + "\n");
}

TEST(QuietSalvage, WithoutUntrackedFilesAndOutsideARepository) {
  const fs::path dir = repo_with_work("tracked-only", false);
  const auto got = salvage(dir, "S", 7);
  ASSERT_TRUE(got) << got.error();
  // staged.txt is saved even though the repository has no untracked files, because salvage works
  // from an index that starts at HEAD, where that file is still unknown.
  EXPECT_EQ(git(dir, {"ls-tree", "-r", "--name-only", "refs/heads/recovery/S-7"}), ".gitignore\nkept.txt\nstaged.txt\n");
  const fs::path plain = tree() / "plain";
  fs::create_directories(plain);
  // Git looks for a repository in parent directories too, so this check needs tree() to lie
  // outside any repository.
  EXPECT_FALSE(salvage(plain, "S", 7));
}

}  // namespace
}  // namespace jiv::codex_watch::quiet

namespace jiv::codex_watch::quiet {
namespace {

// The app-server's health from the adapter's recorded state: a live pid with
// its recorded start is up; a dead pid, a recycled one, or no record and no
// control socket is down.
TEST(QuietAppServer, HealthFromTheRecordedDaemon) {
  const fs::path dir = tree() / "codex";
  fs::create_directories(dir);
  // The test's own process is the one pid sure to be alive while the cases run. The recycled case
  // keeps this pid but records an earlier start, showing that a live pid alone is not enough.
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto start = process_proof::process_start_time(me);
  ASSERT_TRUE(start);
  struct Case {
    const char* name;
    std::optional<std::string> record;
    bool down;
  } cases[] = {
      {"a live pid with its start", R"({"pid":)" + std::to_string(me) + R"(,"process_start_time":)" +
                                        std::to_string(*start) + "}",
       false},
      {"a recycled pid", R"({"pid":)" + std::to_string(me) + R"(,"process_start_time":)" +
                             std::to_string(*start - 600'000'000) + "}",
       true},
      {"a dead pid", R"({"pid":2147483000,"process_start_time":5})", true},
      {"no record and no control socket", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Each case has its own pid file, so the case without a record really finds none and falls
    // through to the socket check, where missing.sock does not exist.
    const fs::path pid_file = dir / (std::string(c.name) + ".pid");
    if (c.record) write_file(pid_file, *c.record);
    const codex_daemon::CodexDaemonAdapter adapter(pid_file, dir / "lock", dir / "missing.sock");
    EXPECT_EQ(app_server_down(adapter), c.down) << c.name;
  }
}

}  // namespace
}  // namespace jiv::codex_watch::quiet

namespace jiv::codex_watch::quiet {
namespace {

// The pass over a real home: an empty one runs and makes its episode
// directory; an unreadable registry ends the pass with its error.
TEST(QuietRun, APassOverARealHome) {
  // The home is nested one level down because run looks for the graph beside it, in the parent
  // directory.
  const fs::path home = tree() / "state" / "agents";
  fs::create_directories(home);
  // No registry or graph has been written here, so success means that absent stores count as empty
  // rather than as errors.
  const auto empty = run(home);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(fs::is_directory(home / "quiet-recovery"));

  const fs::path bad = tree() / "bad" / "agents";
  // Malformed text makes the registry load fail, which is the first thing run does.
  write_file(bad / "registry.json", "{not a registry");
  const auto refused = run(bad);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_FALSE(fs::exists(bad / "quiet-recovery")) << "nothing is made before the inputs are read";
}

}  // namespace
}  // namespace jiv::codex_watch::quiet

namespace jiv::codex_watch::quiet {
namespace {

std::vector<std::vector<std::string>> stand_in_calls() {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a broken line parses to a discarded value, fails is_object() and
    // is skipped, as is a record without "argv". A missing file gives an empty list.
    const auto rec = nlohmann::json::parse(line, nullptr, false);
    if (rec.is_object() && rec.contains("argv")) out.push_back(rec["argv"].get<std::vector<std::string>>());
  }
  return out;
}

// The pane road through the `jiv` stand-in, the real runner underneath: each
// text reaches the child whole, as one argument, and the restore's answer
// decides.
TEST(QuietRestore, ThePaneRoadThroughTheJivStandIn) {
  const fs::path wt = tree() / "wt";
  fs::create_directories(wt);
  const ResumeFacts facts{wt.string(), "codex resume S"};
  struct Case {
    const char* name;
    std::string restore_answer;
    std::map<std::string, std::optional<std::string>> knobs;
    // The third case expects two spaces after "refused:" because the output part is empty there:
    // one space belongs to the prefix and the other joins output and error text.
    std::optional<std::string> want_error;
  } cases[] = {
      {"a resumed member, then the mail", R"({"members":[{"session":"S","outcome":"resumed"}]})", {}, std::nullopt},
      {"an answer that is not JSON", "restored it, probably", {},
       "workspace restore refused: restored it, probably ; resume: codex resume S"},
      {"a restore that exits non-zero", R"({"members":[{"outcome":"resumed"}]})",
       {{"FAKE_JIV_RESTORE_EXIT", "3"}, {"FAKE_JIV_RESTORE_STDERR", "no such session"}},
       "workspace restore refused:  no such session; resume: codex resume S"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's answers and its calls.jsonl; otherwise the call counts below
    // would include earlier cases.
    fs::remove_all(tree() / "fake");
    write_file(tree() / "fake" / "answers" / "mux-restore", c.restore_answer);
    write_file(tree() / "fake" / "answers" / "mail-send", "delivered (hosted)\n");
    jiv::testing::JivStandIn jiv(c.knobs);
    const auto got = restore(command, facts, row_at(wt, true), "S", kText);
    if (c.want_error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want_error) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    }
    const auto calls = stand_in_calls();
    ASSERT_GE(calls.size(), 1u) << c.name;
    EXPECT_EQ(std::vector<std::string>(calls[0].end() - 8, calls[0].end()),
              (std::vector<std::string>{"mux", "workspace", "restore", "--session", "sess-7", "--member-session", "S",
                                        "--json"}))
        << c.name;
    // A refused restore must end after one call; only an accepted one goes on to the mail.
    ASSERT_EQ(calls.size(), c.want_error ? 1u : 2u) << c.name;
    if (!c.want_error) {
      EXPECT_EQ(calls[1].back(), kText) << "the text arrives whole, as one argument";
    }
  }
}

}  // namespace
}  // namespace jiv::codex_watch::quiet
