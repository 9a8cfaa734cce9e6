// The lead evaluation through the built jiv-agents: `intel --windows` over a
// lead transcript in a scratch Claude projects directory, its summary, its
// record, and pages written once and kept on a rerun.
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built jiv-agents over one short lead session and checks its summary, its JSON record,
// its exit codes and the pages it writes under evals. SetUp writes the transcript, and agents()
// starts the program with its data directories pointed into the scratch tree, so the session
// figures expected below come from two transcript rows. The rerun test depends on order: the first
// run creates pages and the second must leave them as they were. This id names both the transcript
// file and the session the commands ask for.
constexpr const char* kLead = "0199a1b2-0000-4000-8000-0000000000e2";

// The transcript has two rows half an hour apart, a typed message and an answer with one Bash
// call. The summary must therefore give 0.5 hours, 1 tool, 0 errors, 1 typed and 0 machine.
class LeadEvalCli : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work);
    const auto row = [](const json& j) { return j.dump() + "\n"; };
    // The file name is the session id plus .jsonl. The path is kept because the JSON record must
    // name this same file as its transcript.
    t_path = tree() / "projects" / "-work" / (std::string(kLead) + ".jsonl");
    write_file(t_path,
               row({{"type", "user"},
                    {"cwd", work.string()},
                    {"timestamp", "2026-03-01T10:00:00Z"},
                    {"message", {{"role", "user"}, {"content", "start"}}}}) +
                   row({{"type", "assistant"},
                        {"timestamp", "2026-03-01T10:30:00Z"},
                        {"message",
                         {{"role", "assistant"},
                          {"id", "m1"},
                          {"content",
                           json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})}}}}));
  }
  ProcResult agents(std::vector<std::string> args) const {
    args.insert(args.begin(), bin("jiv-agents").string());
    RunOptions o;
    o.env["JIV_CLAUDE_PROJECTS_DIR"] = (tree() / "projects").string();
    o.env["CODEX_HOME"] = (tree() / "codex").string();
    o.env["JIV_BUS_DIR"] = (tree() / "bus").string();
    // The intel fold reads the agents home's journal and the caller's identity.
    o.env["JIV_AGENTS_HOME"] = (tree() / "agents").string();
    // These variables get no value, since the tests may themselves be started from a harness
    // session whose identity would otherwise reach the program.
    o.env["JIV_HARNESS_NAME"] = std::nullopt;
    o.env["JIV_HARNESS_SESSION_ID"] = std::nullopt;
    o.env["CLAUDE_CODE_SESSION_ID"] = std::nullopt;
    o.env["CLAUDE_SESSION_ID"] = std::nullopt;
    o.env["CODEX_THREAD_ID"] = std::nullopt;
    return run(args, o);
  }
  const fs::path work = tree() / "work";
  fs::path t_path;
};

TEST_F(LeadEvalCli, UsageAndTheExitCodesOfEachFailure) {
  auto help = agents({"intel", "--windows", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out,
            "jiv-agents intel --windows --session <id>|--team <scope> [--since DATE] [--until DATE] [--json|-J] "
            "[--write [dir]]\n");
  // The session exists, so the date in slash form is the one thing wrong here, and it counts as
  // bad usage with exit 2.
  auto usage = agents({"intel", "--windows", "--session", kLead, "--since", "03/01/2025"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "jiv-agents intel --windows: invalid date: 03/01/2025\n");
  // A well-formed id with no transcript behind it exits 3, which a caller can tell from the 2 of
  // bad usage.
  auto missing = agents({"intel", "--windows", "--session", "0199a1b2-0000-4000-8000-00000000ffff"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.err,
            "jiv-agents intel --windows: transcript not found for session 0199a1b2-0000-4000-8000-00000000ffff "
            "(claude or codex)\n");
  // A plain file named data inside the target directory makes the write fail. The run exits 1, yet
  // the page x.md beside that directory is still written and carries the failed status.
  write_file(tree() / "evals" / "x" / "data", "in the way");
  auto unwritable = agents({"intel", "--windows", "--session", kLead, "--write", (tree() / "evals" / "x").string()});
  EXPECT_EQ(unwritable.exit_code, 1);
  EXPECT_NE(read_file(tree() / "evals" / "x.md").find("status: fold-failed"), std::string::npos);
  // Without --windows the verb folds the window instead: the lead's session, in
  // the whole machine's fold, is one row of the report.
  auto meters = agents({"intel", "--session", kLead, "--all-projects", "-H", "claude", "--json"});
  EXPECT_EQ(meters.exit_code, 0) << meters.err;
  const auto report = json::parse(meters.out);
  ASSERT_EQ(report["sessions"].size(), 1u);
  EXPECT_EQ(report["sessions"][0]["session"], kLead);
}

TEST_F(LeadEvalCli, TheSummaryAndTheRecordOfOneSession) {
  auto text = agents({"intel", "--session", kLead, "--windows"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, std::string("session ") + kLead +
                          "\nharness claude\n# start end hours tools errors typed machine\n"
                          "1 \"2026-03-01T10:00:00Z\" \"2026-03-01T10:30:00Z\" 0.5 1 0 1 0\n"
                          "totals {\"tool_calls\":1,\"errors\":0,\"typed\":1,\"machine\":0,\"tools\":{\"Bash\":1},"
                          "\"buckets\":{},\"wakes_by_class\":{\"unknown\":1}}\n"
                          "bound ceiling=3 inside=1 after=0\n");
  auto j = agents({"intel", "--windows", "--session", kLead, "-J"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const auto record = json::parse(j.out);
  EXPECT_EQ(record["session"], kLead);
  EXPECT_EQ(record["transcript"], t_path.string());
  EXPECT_EQ(record["totals"]["tool_calls"], 1);
  // No team org-alpha is set up here. The answer is an empty list with exit 0, unlike an unknown
  // session id, which exits 3.
  auto team = agents({"intel", "--windows", "--team", "org-alpha", "--json"});
  EXPECT_EQ(team.exit_code, 0) << team.err;
  EXPECT_EQ(team.out, "{\"sessions\":[]}\n");
}

TEST_F(LeadEvalCli, ARepeatedWriteKeepsEveryPageAndAPlantedLinkIsNeverFollowed) {
  const fs::path dir = tree() / "evals" / "lead-e1";
  const fs::path victim = tree() / "victim.md";
  write_file(victim, "not yours");
  fs::create_directories(dir);
  // The link takes the name of a page the run would create. The program must report that name as
  // kept and leave the link's target with its old text.
  fs::create_symlink(victim, dir / "part1-metrics.md");
  auto first = agents({"intel", "--windows", "--session", kLead, "--write", dir.string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The session line follows straight after one kept line, so the planted name is the only page
  // that the first run found already there.
  EXPECT_EQ(first.out.rfind("kept part1-metrics.md\nsession " + std::string(kLead) + "\n", 0), 0u) << first.out;
  EXPECT_EQ(read_file(victim), "not yours");
  EXPECT_NE(read_file(tree() / "evals" / "lead-e1.md").find("- [Part 1: metrics](lead-e1/part1-metrics.md)"),
            std::string::npos);

  // The listing is taken after the first run and covers the index page beside the directory too;
  // bodies[i] is the text of files[i].
  const auto files = files_under(tree() / "evals");
  std::vector<std::string> bodies;
  for (const auto& f : files) bodies.push_back(read_file(f));
  auto again = agents({"intel", "--windows", "--session", kLead, "--write", dir.string(), "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // On the rerun six kept lines come before the opening brace, so with --write and --json together
  // standard output is not JSON from its first byte.
  EXPECT_EQ(again.out.rfind("kept part1-metrics.md\nkept part2-timeline.md\nkept part3-failures.md\n"
                            "kept part4-reforms.md\nkept fold.json\nkept lead-e1.md\n{",
                            0),
            0u)
      << again.out;
  // The loop below pairs old names with old bodies by index, so the test stops here if the rerun
  // added or removed a file.
  ASSERT_EQ(files_under(tree() / "evals"), files);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(read_file(files[i]), bodies[i]) << files[i];
}

}  // namespace
}  // namespace jiv::testing
