// `jiv-agents probe-run` as a caller meets it: one JSON answer on standard
// output and its exit code, probes run in the plan's directory tree, and the
// main-branch CI proof answering its first word.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

ProcResult probe_run(std::vector<std::string> args) {
  args.insert(args.begin(), {bin("jiv-agents").string(), "probe-run"});
  RunOptions o;
  o.cwd = tree();
  return run(args, o);
}

TEST(ProbeRunVerb, AnswersOneJsonLineWithTheExitCodeOfItsVerdict) {
  write_file(tree() / "repo" / "docs" / "plan.md",
             "---\ndone_probes:\n  - test -f docs/plan.md && echo found\nclose_probes:\n  - echo closing\n  - exit 7\n"
             "acceptance_evidence:\n  bindings:\n    AC-1: close_probes[0]\n---\n");
  const std::string repo = (tree() / "repo").string();

  auto done = probe_run({"--plan", "docs/plan.md#AC-1", "--cwd", repo});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out,
            R"({"key":"done_probes","declared":true,"passed":true,"results":[{"cmd":"test -f docs/plan.md && echo )"
            R"(found","verdict":"PASS","claim":null,"stdout":"found\n"}],"acceptance_coverage":[],"reason":"every )"
            "probe passed\"}\n");
  EXPECT_EQ(done.err, "");

  auto close = probe_run({"--key", "close_probes", "--cwd", repo, "--plan", "docs/plan.md"});
  EXPECT_EQ(close.exit_code, 1);
  const auto answer = nlohmann::ordered_json::parse(close.out);
  EXPECT_EQ(answer["reason"], "`exit 7` exited 7");
  EXPECT_EQ(answer["acceptance_coverage"][0]["terminal"], "close");

  auto usage = probe_run({"--cwd", repo});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(nlohmann::ordered_json::parse(usage.out)["reason"], "--plan is required");
}

TEST(ProbeRunVerb, MainCiIsHandedToTheProofAndEveryOtherUseToThePlansProbes) {
  write_file(tree() / "plan.md", "---\ndone_probes: [echo ok]\n---\n");
  // The proof takes the rest: a plan's flags are not its own.
  auto r = probe_run({"main-ci", "--plan", "plan.md"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: jiv-agents probe-run main-ci --workflow <workflowName> --node <id>\n");
  // A node the scope's graph does not hold is unreadable, one verdict line.
  r = probe_run({"main-ci", "--workflow", "CI", "--node", "ab-404"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "unreadable\n");
  EXPECT_EQ(r.err, "main-ci proof: node ab-404 unreadable\n");
  // "main-ci" anywhere but first is no proof: the plan's probes answer.
  r = probe_run({"--plan", "plan.md", "main-ci"});
  EXPECT_TRUE(nlohmann::ordered_json::parse(r.out).is_object()) << r.out << r.err;
}

}  // namespace
}  // namespace jiv::testing
