/*
 * Writes handoffs for small git repositories and checks the note line by line, along with its file
 * name and what is printed. The fixture pins the clock, clears the environment variables that
 * could redirect the notes, and replaces the pull request and cost readers with recorders. Tests
 * change the fixture's `pr` and `cost` to steer those readers and inspect `calls` to see which
 * were asked, and in what order. Git itself is real, so the fallbacks are reached through the
 * shape of the history.
 */
#include "session/finalize/handoff.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "session/finalize/testing/note_fixture.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
using jiv::finalize::testing::git;
using jiv::finalize::testing::kNoteDay;
using jiv::finalize::testing::lines_of;
using jiv::finalize::testing::make_repo;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// A finished run with the exit code in the second byte of the wait status, where the platform
// keeps it.
bounded_cmd::Output exited(int code, std::string out, std::string err = "") {
  bounded_cmd::Output o;
  o.status = code << 8;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

// Each test works under a directory named after itself, so repositories and notes of different
// tests do not mix. `base` is declared before `repo` and `notes` because their initial values are
// built from it.
struct Handoff : ::testing::Test {
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path repo = base / "repo", notes = base / "notes";
  // Held as a member so that the variables stay unset for the whole test; a value from the
  // developer's shell could otherwise change where notes go.
  EnvScope env{{{"HANDOFFS_DIR", std::nullopt}, {"JIV_CONFIG", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}}};
  // Fixes both the date in the file name and the "generated" line, which could not be compared
  // exactly otherwise.
  time_text::testing::FixedClock clock{kNoteDay};
  std::vector<std::string> calls;  // what the writer asked its neighbours, in order
  std::vector<std::vector<std::string>> module_args;
  std::optional<std::string> pr = "https://github.com/o/r/pull/7";
  // The run handed to the writer by default: exit 0 and a cost of 1.5, plus a field the writer has
  // to ignore.
  Result<bounded_cmd::Output, bounded_cmd::Error> cost = exited(0, R"({"cost_usd": 1.5, "tokens": 9})");

  NoteReaders readers() {
    NoteReaders r;
    // Captures the fixture rather than the value, so a test may change `pr` or `cost` after this
    // call and the readers will see it. The readers must not outlive the fixture.
    r.pr_url = [this](const fs::path& cwd) {
      calls.push_back("pr " + cwd.filename().string());
      return pr;
    };
    r.run_module = [this](const fs::path& cwd, std::vector<std::string> args) {
      // Records just the directory's last name, which keeps expected values short and free of the
      // temporary path.
      calls.push_back("module " + cwd.filename().string());
      module_args.push_back(std::move(args));
      return cost;
    };
    return r;
  }

  // Leaves `fields`, `settings` and `home` unset, so the defaults apply unless a test fills them
  // in.
  HandoffRequest request(const std::string& session = "20260105T093000Z-wx12-0a1b2c") {
    HandoffRequest req;
    req.cwd = repo;
    req.session_id = session;
    req.cost_key = "cc-1";
    req.explicit_dir = notes;
    return req;
  }
};

TEST_F(Handoff, LinesInOrderWithThePullRequestCommitKeysAndCost) {
  make_repo(repo, 2);
  // Keeps the 40 hexadecimal digits of the hash and drops the line end that follows them in git's
  // output.
  const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  auto path = write_handoff(request(), readers());
  ASSERT_TRUE(path) << path.error();
  // The date comes from the fixed clock, and the session id is cut to its first 16 characters,
  // here exactly "20260105T093000Z".
  EXPECT_EQ(*path, (notes / "2026-01-05-20260105T093000Z-handoff.md").string());
  const auto lines = lines_of(read_file(*path));
  ASSERT_GE(lines.size(), 22u);
  const std::vector<std::string> head_lines(lines.begin(), lines.begin() + 9);
  EXPECT_EQ(head_lines,
            (std::vector<std::string>{
                "# Session handoff: Untitled",
                "",
                "- session: `20260105T093000Z-wx12-0a1b2c`",
                "- node: `-`",
                "- plan: `-`",
                "- PR: https://github.com/o/r/pull/7",
                "- completed_commit: `" + head + "`",
                "- idempotency_keys: `pr_create:" + head.substr(0, 7) + "`, `merge:" + head.substr(0, 7) + "`",
                "- cost: $1.50",
            }));
  EXPECT_EQ(lines[9], "- generated: 2026-01-05T09:30:00.000Z (mechanical, by `jiv-agents finalize`)");
  EXPECT_EQ(lines[11], "## Files changed (origin/main...HEAD)");
  // Index 17 holds because two commits without origin/main satisfy neither diff range: the section
  // body is the single line "(diff unavailable)" at 14, then the closing fence and a blank line.
  EXPECT_EQ(lines[17], "## Commits");
  EXPECT_EQ(lines.back(), "```");
  EXPECT_EQ(read_file(*path).back(), '\n');
  // The PR is read before the cost, and the cost by its key in the project.
  EXPECT_EQ(calls, (std::vector<std::string>{"pr repo", "module repo"}));
  ASSERT_EQ(module_args.size(), 1u);
  EXPECT_EQ(module_args[0], (std::vector<std::string>{"-m", "jiv.cost._session_cost", "--json", "cc-1"}));
}

// The number of commits selects the fallback. Three commits are too few for HEAD~5 but enough for
// a log, so just the diff is unavailable; seven satisfy both second reads; none at all leaves both
// fallback texts.
TEST_F(Handoff, ManifestValuesAndHistoryFallbacks) {
  struct Case {
    std::string name;
    int commits;
    bool origin;
    std::string diff_head, log_text;  // a line the section holds
  } cases[] = {
      {"no commit at all", 0, false, "(diff unavailable)", "(log unavailable)"},
      {"fewer than six commits, no origin/main", 3, false, "(diff unavailable)", "change 1"},
      {"seven commits, no origin/main", 7, false, "f7.txt", "change 1"},
      {"branch ahead of origin/main", 4, true, "f4.txt", "change 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_repo(repo, c.commits);
    if (c.origin) {
      // Sets the remote-tracking ref by hand, without a remote, one commit behind HEAD, so the
      // branch's own work is exactly "change 4" in f4.txt.
      git(repo, {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
    }
    auto req = request();
    req.fields.input = "Teach the cache to expire";
    req.fields.graph_node_id = "n-42";
    req.fields.plan_path = "plans/cache.md";
    req.cost_key.clear();
    pr.reset();
    // The fixture is shared by all cases of the loop, so calls recorded for the previous one have
    // to go.
    calls.clear();
    auto path = write_handoff(req, readers());
    ASSERT_TRUE(path) << path.error();
    const std::string doc = read_file(*path);
    const auto lines = lines_of(doc);
    EXPECT_EQ(lines[0], "# Session handoff: Teach the cache to expire");
    EXPECT_EQ(lines[3], "- node: `n-42`");
    EXPECT_EQ(lines[4], "- plan: `plans/cache.md`");
    EXPECT_EQ(lines[5], "- PR: -");
    EXPECT_EQ(lines[8], "- cost: (unavailable)");
    if (c.commits == 0) {
      EXPECT_EQ(lines[6], "- completed_commit: `-`");
      EXPECT_EQ(lines[7], "- idempotency_keys: `pr_create:-`, `merge:-`");
    }
    const auto files_at = doc.find("## Files changed"), commits_at = doc.find("## Commits");
    // Searches between the two headings, so a match in the commit list cannot pass for one in the
    // diffstat.
    EXPECT_NE(doc.substr(files_at, commits_at - files_at).find(c.diff_head), std::string::npos) << doc;
    EXPECT_NE(doc.substr(commits_at).find(c.log_text), std::string::npos) << doc;
    if (c.origin) {
      // Only the branch's own commit is listed.
      EXPECT_EQ(doc.substr(commits_at).find("change 3"), std::string::npos) << doc;
    }
    // An empty cost key starts no front-end module.
    EXPECT_EQ(calls, std::vector<std::string>{"pr repo"});
  }
}

// Separates three outcomes: a numeric cost, a valid answer without one, which stays silent, and a
// run or parse failure, which prints its reason.
TEST_F(Handoff, CostReadings) {
  bounded_cmd::Output killed;
  killed.status = 9;
  // Carries the same status as the signalled run below; this flag alone changes the reason from
  // empty to "timed out".
  killed.timed_out = true;
  bounded_cmd::Output signalled;
  signalled.status = 9;
  struct Case {
    std::string name;
    Result<bounded_cmd::Output, bounded_cmd::Error> run;
    std::string cost, printed;
  } cases[] = {
      {"a float", exited(0, R"({"cost_usd":1.5})"), "$1.50", ""},
      {"zero", exited(0, R"({"cost_usd":0})"), "$0.00", ""},
      {"an integer", exited(0, R"({"cost_usd":3})"), "$3.00", ""},
      {"rounded", exited(0, R"({"cost_usd":2.675001})"), "$2.68", ""},
      {"a string", exited(0, R"({"cost_usd":"1.5"})"), "(unavailable)", ""},
      {"missing", exited(0, R"({"usd":1})"), "(unavailable)", ""},
      {"not an object", exited(0, "[1]"), "(unavailable)", ""},
      {"not JSON", exited(0, "cost: 1"), "(unavailable)",
       "finalize: handoff cost: jiv.cost._session_cost emitted non-JSON: "},
      {"a failed exit", exited(1, "", "  boom \n"), "(unavailable)",
       "finalize: handoff cost: jiv.cost._session_cost exit Some(1): boom\n"},
      {"a signal", signalled, "(unavailable)", "finalize: handoff cost: jiv.cost._session_cost exit None: \n"},
      {"its limit", killed, "(unavailable)", "finalize: handoff cost: jiv.cost._session_cost exit None: timed out\n"},
      {"no start", tl::make_unexpected(bounded_cmd::Error{2, "No such file or directory"}), "(unavailable)",
       "finalize: handoff cost: jiv.cost._session_cost spawn failed: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader returns this member, so it has to be set before the call below.
    cost = c.run;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(session_cost_text(base, "cc-1", readers().run_module), c.cost);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Silent cases must print nothing. The others are compared by prefix, because the JSON
    // parser's own wording follows the fixed part.
    if (c.printed.empty())
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err.substr(0, c.printed.size()), c.printed);
  }
}

// The id is cut to 16 characters and its slashes become underscores in the file name:
// "../../../../escape/x" gives ".._.._.._.._esca". The note's session line still shows the id
// unshortened.
TEST_F(Handoff, SessionIdNeverLeavesTheDirectoryAndIsShownWhole) {
  make_repo(repo, 1);
  struct Case {
    std::string id, file;
  } cases[] = {
      {"../../../../escape/x", "2026-01-05-.._.._.._.._esca-handoff.md"},
      {"..", "2026-01-05-..-handoff.md"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCD", "2026-01-05-abcdefghijklmnop-handoff.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto path = write_handoff(request(c.id), readers());
    ASSERT_TRUE(path) << path.error();
    // Comparing the full path proves that the note sits directly in `notes`, not merely that a
    // file of that name exists.
    EXPECT_EQ(fs::path(*path), notes / c.file);
    EXPECT_EQ(lines_of(read_file(*path))[2], "- session: `" + c.id + "`");
  }
  // Looks for the directory that the first id would have named if its ".." parts had been
  // followed.
  EXPECT_FALSE(fs::exists(base / "escape"));
  EXPECT_FALSE(fs::exists(tree() / "escape"));
}

TEST_F(Handoff, SameDayRunReplacesTheNoteAndAnUnmakeableDirectoryWritesNothing) {
  make_repo(repo, 1);
  auto first = write_handoff(request(), readers());
  ASSERT_TRUE(first);
  // A different pull request makes the second note distinguishable from the first, so finding it
  // proves replacement and not a skipped write.
  pr = "https://github.com/o/r/pull/8";
  auto second = write_handoff(request(), readers());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(read_file(*second).find("pull/8"), std::string::npos);
  EXPECT_EQ(jiv::testing::files_under(notes).size(), 1u);

  // A regular file where a parent directory is needed makes creating the notes directory fail,
  // whatever the user's permissions.
  write_file(base / "a-file", "x");
  auto req = request();
  req.explicit_dir = base / "a-file" / "notes";
  calls.clear();
  auto failed = write_handoff(req, readers());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("mkdir " + (base / "a-file" / "notes").string() + ": ", 0), 0u) << failed.error();
  // Neither reader was asked, which holds the writer to settling its path before it starts any
  // read.
  EXPECT_TRUE(calls.empty());
}

// With no explicit directory, the note goes below the given home, in a directory named by the
// project id from the repository's config.
TEST_F(Handoff, DirectoryResolvedWhenNoneIsGiven) {
  make_repo(repo, 1);
  const fs::path home = base / "home";
  write_file(repo / ".jiv/config.toml", "[project]\nid = \"alpha\"\n");
  auto req = request();
  req.explicit_dir.reset();
  req.home = home;
  auto path = write_handoff(req, readers());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).parent_path(), home / ".jiv/handoffs/alpha");
}

}  // namespace
}  // namespace jiv::finalize
