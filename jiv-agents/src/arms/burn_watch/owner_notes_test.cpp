/*
 * Checks the wording of the notes and the rules for sending them, with real git run on throwaway
 * repositories and the answers of gh and jiv taken from fixture fields. A repository case builds a
 * Worker, shapes its checkout, calls the code with deps() and then reads back the logged commands,
 * the mail text or the filed tasks. The parsing helpers are tested on literals alone. "Now" is
 * passed in as a constant, so ages are exact and no case has to wait.
 */
#include "arms/burn_watch/owner_notes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "feed/fleet_task/fleet_task.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::burn_watch::arm {
namespace owner_notes_testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json = nlohmann::ordered_json;

// Unix seconds. Start times are written as offsets from it, such as kNow - 3 * 3600 for three
// hours.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(BurnNotes, RedRoundsCountDistinctFailingHeadsPerWorkflow) {
  // A null conclusion leaves the key out of the object altogether, so a run that has none can be
  // tested.
  auto run = [](const char* name, const char* sha, const char* conclusion, const char* status = "completed") {
    json r{{"name", name}, {"head_sha", sha}, {"status", status}};
    if (conclusion) r["conclusion"] = conclusion;
    return r;
  };
  // "build" fails on a, b and c, with c listed twice but counted once. "test" fails on x, y and z,
  // where y has no conclusion and z has it in capitals. That makes 3 against 3. "zz" sorts last
  // and has three heads, so it would win if its successful, cancelled and unfinished runs were
  // counted.
  const json tie = json::array({run("build", "a", "failure"), run("build", "b", "failure"), run("build", "c", "timed_out"),
                               run("build", "c", "failure"), run("test", "x", "failure"), run("test", "y", nullptr),
                               run("test", "z", "FAILURE"), run("zz", "1", "success"), run("zz", "2", "cancelled"),
                               run("zz", "3", "failure", "in_progress")});
  EXPECT_EQ(red_rounds(tie), (std::pair<std::string, std::uint64_t>{"test", 3})) << "a tie goes to the name sorting last";
  // The second run is completed without a conclusion, like y above, so it is the numeric name that
  // rules it out.
  EXPECT_FALSE(red_rounds(json::array({run("b", "a", "success"), json{{"name", 5}, {"head_sha", "a"}, {"status", "completed"}}})));
  EXPECT_FALSE(red_rounds(json::object()));
}

TEST(BurnNotes, ShortstatNumbersAndTheQueryValue) {
  const std::string both = " 3 files changed, 120 insertions(+), 4 deletions(-)\n";
  EXPECT_EQ(diff_lines(both, "insertion"), 120u);
  EXPECT_EQ(diff_lines(both, "deletion"), 4u);
  const std::string only_deletions = " 1 file changed, 7 deletions(-)\n";
  // "insertion" does not occur, so that call scans from the end of the line, meets ")" and gives
  // 0; the sum is 0 + 7.
  EXPECT_EQ(diff_lines(only_deletions, "insertion") + diff_lines(only_deletions, "deletion"), 7u);
  EXPECT_EQ(diff_lines("", "insertion"), 0u);
  // The largest 64-bit value is 18446744073709551615, so the last digit overflows and the result
  // falls to 0.
  EXPECT_EQ(diff_lines("99999999999999999999 insertions", "insertion"), 0u) << "past 64 bits";
  EXPECT_EQ(query_value("feat/a&b#c?d%e f~x_y.z-1"), "feat%2Fa%26b%23c%3Fd%25e%20f~x_y.z-1");
  // The last non-blank line wins over the first, and its trailing spaces are trimmed.
  EXPECT_EQ(first_line("a\r\nb  \n \n"), "b");
  EXPECT_FALSE(first_line(" \n\t\n"));
}

// Identity, default branch and signing are set on each command, so the tests do not depend on the
// git configuration of the machine. A failed ASSERT here leaves only this helper; the calling test
// is marked failed but runs on. Pass may_fail for a command that is expected to exit non-zero.
void git(const fs::path& dir, std::vector<std::string> args, bool may_fail = false) {
  args.insert(args.begin(), {"/usr/bin/git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@t", "-c",
                             "init.defaultBranch=main", "-c", "commit.gpgsign=false"});
  auto r = t::run(args);
  if (!may_fail) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
}

// A worker checkout cloned from a bare origin whose HEAD is main, on a branch
// of its own; the runner runs git for real and answers gh and jiv as the
// case chooses, logging their argv.
struct Worker {
  // Must stay the first field: members are initialised in declaration order, and the three paths
  // below are built from it.
  fs::path base;
  fs::path home = base / "agents";
  fs::path origin = base / "origin.git";
  fs::path cwd = base / "work";
  // Collects the argv of each command in order and is not cleared between calls on the same
  // Worker.
  std::vector<std::vector<std::string>> calls;
  std::string gh_out = R"({"workflow_runs":[]})";
  int gh_status = 0;
  // This text counts as an accepted delivery. A case that wants the fleet-task path replaces it.
  std::string mail_out = "delivered (hosted)\n";
  std::int64_t hold_s = 0;

  explicit Worker(const fs::path& where = t::tree()) : base(where) {
    // Creating home also creates base, which git -C needs to exist.
    fs::create_directories(home);
    git(base, {"init", "--bare", origin.string()});
    git(base, {"clone", origin.string(), cwd.string()});
    t::write_file(cwd / "f.txt", "base\n");
    git(cwd, {"add", "."});
    git(cwd, {"commit", "-m", "base"});
    // The order matters: the bare origin has no branch until this push creates main, and only then
    // can set-head point origin/HEAD at it. The code under test finds its base through that ref.
    git(cwd, {"push", "origin", "HEAD:main"});
    git(cwd, {"remote", "set-head", "origin", "main"});
    // The "/" and "&" in the name give the query encoding something to escape.
    git(cwd, {"checkout", "-b", "feat/a&b"});
  }

  void commit(const std::string& file, const std::string& text) {
    t::write_file(cwd / file, text);
    git(cwd, {"add", "."});
    git(cwd, {"commit", "-m", file});
  }

  // The lambdas hold a pointer to this Worker, so it must outlive the returned deps. They read its
  // fields when called, so a field changed after deps() still takes effect, and several deps share
  // one log.
  NoteDeps deps() {
    NoteDeps d;
    d.run = [this](const std::vector<std::string>& argv, const fs::path& dir) {
      calls.push_back(argv);
      if (argv[0] == "gh") return CommandResult{gh_out, "", gh_status};
      if (argv[0] == "jiv") return CommandResult{mail_out, "", 0};
      std::vector<std::string> real = argv;
      // Swapped in after logging, so the log keeps the argv exactly as the code under test gave
      // it.
      real[0] = "/usr/bin/git";
      return run_command(real, dir);
    };
    d.gh_hold_s = [this](std::int64_t) { return hold_s; };
    // No build wait is reported, so the cargo build door does not appear as a reading in these
    // notes.
    d.build_wait_since_ms = [](const fs::path&) { return std::optional<std::int64_t>(); };
    return d;
  }

  // Carries no start time and no PR number. A case adds the ones it needs; without them the hours
  // stay unread and gh is not called.
  NoteSubject who() const {
    NoteSubject s;
    s.session = "5e55-1";
    s.node = "n-1";
    s.cwd = cwd.string();
    s.harness = "claude";
    s.model = "opus";
    s.owner = "alpha";
    return s;
  }

  // The note is the last argument of the mail command, so back() is its full text.
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c[0] == "jiv") out.push_back(c.back());
    return out;
  }

  std::vector<fleet_task::Task> tasks() const {
    auto open = fleet_task::open_tasks(provider_cap::questions_path(home));
    EXPECT_TRUE(open) << open.error();
    return open ? *open : std::vector<fleet_task::Task>{};
  }
};

// The diff trigger over real git: the other readings name what was read, the
// red rounds unread without a PR, and a hosted delivery files no task.
TEST(BurnNotes, ACapabilityNoteNamesItsTriggersAndTheOtherReadings) {
  Worker w;
  // Two lines of thirty characters are two insertions and no deletions, which just meets the
  // threshold of 2.
  w.commit("big.txt", std::string(30, 'x') + "\n" + std::string(30, 'y') + "\n");
  BurnThresholds t;
  t.escalate_diff_lines = 2;
  auto who = w.who();
  // Three hours is below the default limit, so it shows up among the other readings and not as a
  // trigger.
  who.execute_start = kNow - 3 * 3600;
  ASSERT_TRUE(capability_note(w.home, who, t, kNow, w.deps()));
  ASSERT_EQ(w.mails().size(), 1u);
  // The whole text is compared, so a change of wording in capability_note has to be made here as
  // well.
  EXPECT_EQ(w.mails()[0],
            std::string(kNotice) +
                " node n-1, session 5e55-1 on claude / opus: 2 changed lines against the base (threshold 2). Other "
                "readings: red rounds unread; 0 merges of the base; 3h on the node. The team chooses the destination: "
                "`skills/target/scripts/handoff.sh --harness <harness> --model <model>` "
                "(docs/architecture/target-self-handoff.md). Nothing was moved. This note is sent once per worker.");
  for (const auto& c : w.calls) EXPECT_NE(c[0], "gh") << "no PR, no GitHub call";
  EXPECT_TRUE(w.tasks().empty()) << "a hosted delivery files no task";

  BurnThresholds quiet;
  EXPECT_FALSE(capability_note(w.home, who, quiet, kNow, w.deps())) << "no trigger, no note";
}

// Red rounds with a PR: the branch reaches gh percent-encoded as one query
// value; a budget hold or a failed call reads them as unread.
TEST(BurnNotes, RedRoundsComeFromGitHubWithTheBranchEncoded) {
  Worker w;
  // Three distinct failing heads meet the default red-round threshold of 3, so no threshold has to
  // be set.
  w.gh_out = json{{"workflow_runs", json::array({json{{"name", "ci"}, {"head_sha", "a"}, {"status", "completed"}, {"conclusion", "failure"}},
                                                 json{{"name", "ci"}, {"head_sha", "b"}, {"status", "completed"}, {"conclusion", "failure"}},
                                                 json{{"name", "ci"}, {"head_sha", "c"}, {"status", "completed"}, {"conclusion", "failure"}}})}}
                 .dump();
  BurnThresholds t;
  auto who = w.who();
  who.pr_number = 42;
  ASSERT_TRUE(capability_note(w.home, who, t, kNow, w.deps()));
  std::vector<std::string> gh;
  for (const auto& c : w.calls)
    if (c[0] == "gh") gh = c;
  ASSERT_EQ(gh.size(), 3u);
  EXPECT_EQ(gh[2], "repos/{owner}/{repo}/actions/runs?branch=feat%2Fa%26b&status=failure&per_page=100");
  ASSERT_EQ(w.mails().size(), 1u);
  EXPECT_NE(w.mails()[0].find(": ci red on 3 heads (threshold 3). Other readings: 0 merges of the base; 0 changed lines."),
            std::string::npos)
      << w.mails()[0];

  // Mode 0 is a hold in force, mode 1 a failing exit status and mode 2 a body that is not JSON.
  // Modes 0 and 1 keep the three failing runs in the answer, so red rounds would appear if the
  // guard did not work.
  for (int mode = 0; mode < 3; ++mode) {
    Worker v(t::tree() / ("mode-" + std::to_string(mode)));
    v.gh_out = w.gh_out;
    if (mode == 0) v.hold_s = 30;
    if (mode == 1) v.gh_status = 1;
    if (mode == 2) v.gh_out = "not json";
    BurnThresholds diff;
    // One changed line is enough to send a note, which is needed to see how the red rounds are
    // reported.
    diff.escalate_diff_lines = 1;
    v.commit("x.txt", "x\n");
    auto with_pr = v.who();
    with_pr.pr_number = 42;
    ASSERT_TRUE(capability_note(v.home, with_pr, diff, kNow, v.deps()));
    ASSERT_EQ(v.mails().size(), 1u);
    EXPECT_NE(v.mails()[0].find("Other readings: red rounds unread"), std::string::npos) << mode << ": " << v.mails()[0];
  }
}

// Merges of the base: one with a conflict resolution counts, a clean one does not.
TEST(BurnNotes, OnlyMergesThatNeededAResolutionCount) {
  Worker w;
  // Edits the line that the base is about to change too, which sets up the conflict.
  w.commit("f.txt", "worker\n");
  // The base moves twice: once in the same line (a conflict), once elsewhere.
  const fs::path other = t::tree() / "other";
  git(t::tree(), {"clone", w.origin.string(), other.string()});
  t::write_file(other / "f.txt", "upstream\n");
  git(other, {"commit", "-am", "upstream"});
  git(other, {"push", "origin", "HEAD:main"});
  git(w.cwd, {"fetch", "origin"});
  // Stops on the conflict and exits non-zero, hence may_fail. The commit two lines down concludes
  // the merge, with content that matches neither side, so redoing the merge shows f.txt as
  // changed.
  git(w.cwd, {"merge", "origin/main", "-m", "merge 1"}, true);
  t::write_file(w.cwd / "f.txt", "resolved\n");
  git(w.cwd, {"commit", "-am", "merge 1"});
  t::write_file(other / "g.txt", "more\n");
  git(other, {"add", "."});
  git(other, {"commit", "-m", "more"});
  git(other, {"push", "origin", "HEAD:main"});
  git(w.cwd, {"fetch", "origin"});
  // The base only added g.txt, so this merge is clean and its re-merge diff is empty. Two merges
  // are in the range, but the count is 1.
  git(w.cwd, {"merge", "origin/main", "-m", "merge 2"});
  BurnThresholds t;
  t.escalate_conflict_merges = 1;
  ASSERT_TRUE(capability_note(w.home, w.who(), t, kNow, w.deps()));
  ASSERT_EQ(w.mails().size(), 1u);
  EXPECT_NE(w.mails()[0].find(": 1 merges of the base needed a resolution (threshold 1)."), std::string::npos)
      << w.mails()[0];
}

// A mail not delivered into a hosted lead, or no owner, files a fleet task,
// once per lane, title and cwd.
TEST(BurnNotes, AnUndeliveredNoteIsFiledOnceAsAFleetTask) {
  Worker w;
  w.mail_out = "queued (durable)\n";
  // The mail is sent but only queued, so the note is filed. The second call has no owner and goes
  // straight to filing, where the same lane, title and cwd add no second task.
  note_owner(w.home, w.deps().run, std::string("alpha"), "the note", w.cwd.string(), "n-1", "capability escalation for n-1",
             "skills/target/scripts/handoff.sh");
  note_owner(w.home, w.deps().run, std::nullopt, "the note again", w.cwd.string(), "n-1",
             "capability escalation for n-1", "skills/target/scripts/handoff.sh");
  ASSERT_EQ(w.mails().size(), 1u) << "no owner, no mail";
  ASSERT_EQ(w.calls[0], (std::vector<std::string>{"jiv", "agents", "mail", "send", "--from-name", "jiv/burn-watch",
                                                  "--origin", "scheduler", "--to-lead", "alpha", "the note"}));
  auto tasks = w.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].lane, "jiv/burn-watch");
  EXPECT_EQ(tasks[0].key, "capability escalation for n-1");
  // The text of the first note stays; the repeat does not overwrite it.
  EXPECT_EQ(tasks[0].text, "the note");
  EXPECT_EQ(tasks[0].run, "skills/target/scripts/handoff.sh");
  EXPECT_EQ(tasks[0].node, "n-1");
}

// The no-first-edit note: no commit past the base and a clean tree long after
// the phase opened; one commit, a dirty tree, an early check or no base stop it.
TEST(BurnNotes, TheFirstEditNoteAsOneTable) {
  // Each row changes the checkout through act and sets the age in minutes. The rows at 20 and 19
  // minutes lie on either side of the default deadline. Those at 600 are far past it, so only the
  // state of the checkout can hold the note back.
  struct Case {
    const char* name;
    std::function<void(Worker&)> act;
    std::int64_t minutes;
    bool noted;
  } cases[] = {
      {"clean and commitless at 20 minutes", [](Worker&) {}, 20, true},
      {"at 19 minutes", [](Worker&) {}, 19, false},
      {"one commit past the base", [](Worker& w) { w.commit("x.txt", "x\n"); }, 600, false},
      {"a dirty tree", [](Worker& w) { t::write_file(w.cwd / "f.txt", "edited\n"); }, 600, false},
      {"no origin/HEAD", [](Worker& w) { git(w.cwd, {"remote", "set-head", "origin", "-d"}); }, 600, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own for each row, since act leaves its changes in the repository.
    Worker w(t::tree() / ("case-" + std::to_string(++n)));
    c.act(w);
    auto who = w.who();
    who.started_at = kNow - c.minutes * 60;
    const bool sent = first_edit_note(w.home, who, BurnThresholds{}, kNow, w.deps());
    EXPECT_EQ(sent, c.noted) << c.name;
    // Only the row that sends has a text to compare. No build wait is reported, so the gate reads
    // "none measurable without the transcript".
    if (c.noted) {
      ASSERT_EQ(w.mails().size(), 1u);
      EXPECT_EQ(w.mails()[0], std::string(kNotice) + " Stuck: node n-1, session 5e55-1 on claude has made no edit 20m "
                                                     "after its execute phase opened (no commit past origin/main, clean "
                                                     "tree in " + w.cwd.string() +
                                  "). Gate it is on: none measurable without the transcript. Read it with `jiv agents "
                                  "logs 5e55-1`. The deadline is 20m; this note is sent once per worker.");
    }
  }
}

}  // namespace owner_notes_testing
}  // namespace jiv::burn_watch::arm
