/*
 * Runs write_postmortem against a real git repository and checks the document, its path and the
 * corrections log, mostly by exact text. The fixture gives each test its own directory, clears the
 * variables that steer paths and pins the clock, so that dates can be written into the expected
 * values. Tests take a request from request(), adjust it, call the writer and read the files back.
 * Documents of one day, session and directory share a path, so a later write replaces the earlier
 * one, while the log gains a line.
 */
#include "session/finalize/postmortem.h"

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

// The first 16 characters, 20260105T093000Z, are what the file name and title show; the full id
// appears in the session line.
constexpr const char* kJivId = "20260105T093000Z-wx12-0a1b2c";

struct Postmortem : ::testing::Test {
  // The directory is named after the running test. The paths below are built from it, so it must
  // stay declared first: members are initialised in declaration order.
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path repo = base / "repo", home = base / "home", transcript = base / "transcript.jsonl";
  fs::path log = home / ".jiv/logs/corrections.log";
  // An absent value unsets the variable. A JIV_HOME or POSTMORTEMS_DIR inherited from the caller's
  // shell would otherwise move the files that the tests look for.
  EnvScope env{{{"POSTMORTEMS_DIR", std::nullopt},
                {"POSTMORTEM_CORRECTIONS_LOG", std::nullopt},
                {"JIV_HOME", std::nullopt},
                {"JIV_CONFIG", std::nullopt}}};
  time_text::testing::FixedClock clock{kNoteDay};

  void SetUp() override {
    fs::remove_all(base);
    make_repo(repo, 2);
  }

  // The transcript's stand-in holds the last assistant text itself.
  PostmortemRequest request(const std::string& reason, const std::optional<std::string>& last = std::nullopt) {
    PostmortemRequest req;
    req.cwd = repo;
    req.session_id = kJivId;
    req.reason = reason;
    req.home = home;
    // Without a text the request has no transcript, so the writer skips the callback and uses its
    // placeholder.
    if (last) {
      write_file(transcript, *last);
      req.transcript = transcript;
    }
    req.last_assistant_text = [](const fs::path& t) -> std::optional<std::string> { return read_file(t); };
    return req;
  }
};

TEST_F(Postmortem, StuckSessionGetsTriageAndOneCorrectionsLine) {
  write_file(repo / "f1.txt", "changed\n");
  write_file(repo / "new.txt", "new\n");
  auto req = request("Interrupted", "I could not reach the registry.\nShould I retry?");
  req.fields.graph_node_id = "n-7";
  req.fields.input = "Ship the registry fix";
  // Under this umask a file made with 0666 would come out as 0644, so the 0600 seen below must be
  // what the writer asked for.
  jiv::testing::UmaskScope umask(022);
  auto path = write_postmortem(req);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), home / ".jiv/postmortems" / "2026-01-05-20260105T093000Z.md");

  const std::string doc = read_file(*path);
  const auto lines = lines_of(doc);
  // A one-line message and a one-line tree with two commits make 31 lines; here the message and
  // the status have two lines each, which makes 33.
  ASSERT_EQ(lines.size(), 33u) << doc;
  const std::vector<std::string> head(lines.begin(), lines.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "# Postmortem: 20260105T093000Z",
                      "",
                      std::string("- session: `") + kJivId + "`",
                      "- termination: **Interrupted** (stuck: exited without shipping)",
                      "- node: `n-7`",
                      "- plan: `-`",
                      "- feature: Ship the registry fix",
                      "- generated: 2026-01-05T09:30:00.000Z (mechanical, by `jiv-agents finalize`)",
                      "",
                      "## Last assistant message",
                  }));
  // The expected log is asked of git so that no commit hash is fixed here; its final newline puts
  // the closing fence on a line of its own.
  const std::string commits = git(repo, {"log", "--oneline", "-10"});
  EXPECT_NE(doc.find("```\nI could not reach the registry.\nShould I retry?\n```\n\n## Recent commits\n\n```\n" +
                     commits + "```\n\n## Working tree\n\n```\n M f1.txt\n?? new.txt\n```\n\n## Triage\n\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(lines.back().rfind("A `Interrupted` terminal means `jiv-agents loop-check` saw no forward progress", 0),
            0u);
  EXPECT_EQ(doc.back(), '\n');

  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(jiv::testing::mode_of(log), 0600u);
  EXPECT_EQ(read_file(log), "2026-01-05T09:30:00.000Z | S1 | target-postmortem | " + *path +
                                " | Interrupted: I could not reach the registry. Should I retry?\n");
  // A second postmortem adds its own line and keeps the first.
  ASSERT_TRUE(write_postmortem(request("Budget", "again")));
  const auto log_lines = lines_of(read_file(log));
  ASSERT_EQ(log_lines.size(), 2u);
  EXPECT_EQ(log_lines[1].substr(log_lines[1].size() - 15), "| Budget: again");
}

TEST_F(Postmortem, KindFollowsTheReasonsOutcome) {
  struct Case {
    std::string reason;
    bool stuck;
  } cases[] = {
      {"Interrupted", true},    {"Aborted", true},      {"Budget", true},  {"NoProgress", true},
      {"HeldOnQuestion", true}, {"DonePRGreen", false}, {"NoWork", false}, {"delegated", false},
      {"DoneDelivery", false},  {"donePRGreen", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto path = write_postmortem(request(c.reason));
    ASSERT_TRUE(path) << path.error();
    const auto lines = lines_of(read_file(*path));
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0], std::string(c.stuck ? "# Postmortem: " : "# Completion eval: ") + "20260105T093000Z");
    EXPECT_EQ(lines[3], "- termination: **" + c.reason + "**" + (c.stuck ? " (stuck: exited without shipping)" : ""));
    // With 31 lines the heading is the third from the end: index 28, then a blank line at 29 and
    // the paragraph at 30.
    EXPECT_EQ(lines[28], c.stuck ? "## Triage" : "## Eval");
    const std::string opening = c.stuck ? "A `" + c.reason + "` terminal means `jiv-agents loop-check`"
                                        : "A `" + c.reason + "` terminal means this session completed - ";
    EXPECT_EQ(lines[30].rfind(opening, 0), 0u) << lines[30];
  }
}

TEST_F(Postmortem, FallbacksAndTheSummaryCut) {
  const std::string long_text(200, 'x');
  // `message_line` is the first line of the fenced message and `summary` the end of the log line,
  // so "a\nb\nc" expects "a" in one and "a b c" in the other. An empty `commits_line` means the
  // commits are not compared.
  struct Case {
    std::string name;
    std::optional<std::string> last;
    bool repo;
    std::string message_line, commits_line, tree_line, summary;
  } cases[] = {
      {"no transcript, clean tree", std::nullopt, true, "(transcript unavailable)", "", "(clean)",
       "(transcript unavailable)"},
      {"no repository", "done", false, "done", "(log unavailable)", "(clean)", "done"},
      {"three one-letter lines", "a\nb\nc", true, "a", "", "(clean)", "a b c"},
      {"a long message", long_text, true, long_text, "", "(clean)", std::string(80, 'x')},
      {"blank message", "  \n ", true, "  ", "", "(clean)", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log gains a line per write; removing it lets each case compare the whole file with a
    // single line.
    fs::remove(log);
    auto req = request("NoProgress", c.last);
    // The directory lies beside the repository, not inside it, because git also searches the
    // parents of its working directory. Both git reads then give their fallbacks, "(log
    // unavailable)" and "(clean)".
    if (!c.repo) req.cwd = base / "not-a-repo";
    fs::create_directories(req.cwd);
    auto path = write_postmortem(req);
    ASSERT_TRUE(path) << path.error();
    const auto lines = lines_of(read_file(*path));
    EXPECT_EQ(lines[12], c.message_line);
    const std::string doc = read_file(*path);
    if (!c.commits_line.empty()) {
      EXPECT_NE(doc.find("```\n" + c.commits_line + "\n```"), std::string::npos);
    }
    EXPECT_NE(doc.find("## Working tree\n\n```\n" + c.tree_line + "\n```"), std::string::npos) << doc;
    EXPECT_EQ(read_file(log),
              "2026-01-05T09:30:00.000Z | S1 | target-postmortem | " + *path + " | NoProgress: " + c.summary + "\n");
  }
}

TEST_F(Postmortem, CorrectionsLineOnlyForTheDefaultRoot) {
  // An explicit directory outside the root: written, the log untouched.
  auto req = request("Aborted", "stuck");
  req.explicit_dir = base / "elsewhere";
  auto path = write_postmortem(req);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path).parent_path(), base / "elsewhere");
  EXPECT_FALSE(fs::exists(log));
  // Not even the directory is made: the root check returns before the log is created.
  EXPECT_FALSE(fs::exists(home / ".jiv/logs"));

  // The variable names the log; the postmortem is still under the default root.
  {
    // The folder "named" does not exist yet, so this also covers making the log's parent.
    EnvScope named("POSTMORTEM_CORRECTIONS_LOG", (base / "named/c.log").string());
    ASSERT_TRUE(write_postmortem(request("Aborted", "stuck")));
    EXPECT_EQ(lines_of(read_file(base / "named/c.log")).size(), 1u);
    EXPECT_FALSE(fs::exists(log));
  }
  // With JIV_HOME the root is its postmortems directory and the log is under it.
  {
    const fs::path jiv_home = base / "jh";
    EnvScope vars(
        {{"JIV_HOME", jiv_home.string()}, {"POSTMORTEMS_DIR", " " + (jiv_home / "postmortems").string() + " "}});
    auto in_root = write_postmortem(request("Aborted", "stuck"));
    ASSERT_TRUE(in_root);
    EXPECT_EQ(fs::path(*in_root).parent_path(), jiv_home / "postmortems");
    EXPECT_EQ(lines_of(read_file(jiv_home / "logs/corrections.log")).size(), 1u);
    // The home's default directory lies outside that root.
    EnvScope unset("POSTMORTEMS_DIR", std::nullopt);
    ASSERT_TRUE(write_postmortem(request("Aborted", "stuck")));
    EXPECT_EQ(lines_of(read_file(jiv_home / "logs/corrections.log")).size(), 1u);
  }
  // An old log at the state root is used while only it exists.
  write_file(home / ".jiv/corrections.log", "old\n");
  // This holds because no step above made logs/corrections.log under this home: each wrote its
  // line elsewhere or wrote none.
  EXPECT_EQ(corrections_log_path(home), home / ".jiv/corrections.log");
  ASSERT_TRUE(write_postmortem(request("Aborted", "stuck")));
  EXPECT_EQ(lines_of(read_file(home / ".jiv/corrections.log")).size(), 2u);
  EXPECT_EQ(corrections_log_path(std::nullopt), std::nullopt);
}

TEST_F(Postmortem, DirectoryRulesAndFailures) {
  const fs::path settings = base / "settings.toml";
  // The "~" must expand to the home passed in, not to that of the process.
  write_file(settings, "[paths]\npostmortems_dir = \"~/pm\"\n");
  EXPECT_EQ(resolve_postmortems_dir(std::nullopt, settings, repo, home), home / "pm");
  {
    // The word NULL counts as unset even with blanks around it, so the default applies.
    EnvScope null_dir("POSTMORTEMS_DIR", " NULL ");
    EXPECT_EQ(resolve_postmortems_dir(std::nullopt, std::nullopt, repo, home), home / ".jiv/postmortems");
  }
  EXPECT_EQ(resolve_postmortems_dir(std::nullopt, std::nullopt, repo, std::nullopt), repo / ".jiv/postmortems");

  // A regular file as the parent makes creating the directory fail whatever the permissions, even
  // for root.
  write_file(base / "a-file", "x");
  auto req = request("Aborted");
  req.explicit_dir = base / "a-file" / "pm";
  auto failed = write_postmortem(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("mkdir " + (base / "a-file" / "pm").string() + ": ", 0), 0u) << failed.error();
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(Postmortem, SessionIdNeverLeavesTheDirectory) {
  auto req = request("Aborted");
  // At 15 characters the id fits within the 16 shown in the title, so it appears there whole. In
  // the file name its slashes become underscores, which leaves a single path component.
  req.session_id = "../../../../out";
  auto path = write_postmortem(req);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(fs::path(*path), home / ".jiv/postmortems" / "2026-01-05-.._.._.._.._out.md");
  EXPECT_EQ(lines_of(read_file(*path))[0], "# Postmortem: ../../../../out");
  EXPECT_FALSE(fs::exists(base / "out.md"));
}

}  // namespace
}  // namespace jiv::finalize
