// The judge verb through the built jiv-agents, its headless judges answered by
// the `jiv` stand-in's spawn answers.

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {
namespace fs = std::filesystem;
using Json = json_text::Json;

struct JudgeRepo {
  fs::path repo = tree() / "repo";
  fs::path fake = tree() / "fake";
  JudgeRepo() {
    fs::create_directories(repo);
    RunOptions o;
    o.cwd = repo;
    // EXPECT is used because ASSERT returns from the function it stands in, which a constructor
    // does not allow.
    EXPECT_EQ(run({"/usr/bin/git", "init", "-q", "."}, o).exit_code, 0);
    // The report's rows do not follow this order: persona is fourth here but is read at rows[6],
    // and epic_fit is at rows[3].
    for (const char* d : {"surface_fit", "deletable", "duplication", "persona", "uncovered_case", "ship_quality",
                          "partner_challenge", "epic_fit", "mission_fit", "code_truth", "customer_fit",
                          "competitive_fit"})
      write_file(repo / "skills/blueprint/lenses/judge" / (std::string(d) + ".md"), "# Lens\nask " + std::string(d));
  }
  void answer(const std::string& dim, const std::string& out, const char* extra = nullptr) {
    const fs::path dir = fake / "answers/spawn" / ("blueprint-judge-" + dim);
    write_file(dir / "stdout", out);
    // The extra file is empty; its name, such as hang, carries the meaning.
    if (extra) write_file(dir / extra, "");
  }
  ProcResult judge(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("jiv-agents").string(), "judge"});
    RunOptions o;
    o.cwd = repo;
    o.env = {{"JIV_BIN", fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fake.string()}};
    return run(args, o);
  }
};

TEST(JudgeVerbCli, GradesEachDimensionAndClearsAnOldStamp) {
  JudgeRepo j;
  write_file(j.repo / "plan.md", "---\ntitle: t\njudge: \"timed out (old)\"\n---\nThe plan.\n");
  j.answer("deletable", "nothing to delete\nVERDICT: fail\n");
  j.answer("persona", "who is it for\nVERDICT: unknown\n");
  const auto r = j.judge({"--plan", "plan.md"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["rows"].size(), 12u);
  // The seconds a judge took are the wall clock's: whole and not negative, whatever the machine's load.
  Json deletable = doc["rows"][1];
  // The parser gives the unsigned type only to whole numbers from zero up, so -1 or 0.5 would
  // fail. The field is then erased so that the rest of the row can be compared whole.
  ASSERT_TRUE(deletable["secs"].is_number_unsigned()) << deletable;
  deletable.erase("secs");
  EXPECT_EQ(deletable, (Json{{"dimension", "deletable"}, {"verdict", "fail"}, {"reason", "nothing to delete"}}));
  // VERDICT: unknown comes out as a null verdict, and the line above it is still kept as the
  // reason.
  EXPECT_EQ(doc["rows"][6]["verdict"], nullptr);
  EXPECT_EQ(doc["rows"][6]["reason"], "who is it for");
  EXPECT_EQ(doc["rows"][3]["reason"], "no epic_fit source");
  EXPECT_EQ(read_file(j.repo / "plan.md"), "---\ntitle: t\n---\nThe plan.\n");
}

TEST(JudgeVerbCli, AJudgeThatHangsStopsTheRunAndStampsThePlan) {
  JudgeRepo j;
  write_file(j.repo / "plan.md", "---\ntitle: t\n---\nThe plan.\n");
  j.answer("surface_fit", "", "hang");
  // The budget of 1 appears as the 1s in the expected reason. The judge that hangs is the first of
  // twelve, so the second row is left with no verdict.
  const auto r = j.judge({"--budget", "1", "--plan", "plan.md"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  const Json doc = Json::parse(r.out);
  const std::string reason = "judge spawn rc=124: reader timed out after 1s: model lane slow or provider wait";
  EXPECT_EQ(doc["rows"][0]["reason"], reason);
  EXPECT_EQ(doc["rows"][1]["verdict"], nullptr);
  EXPECT_EQ(read_file(j.repo / "plan.md"), "---\ntitle: t\njudge: \"timed out (" + reason + ")\"\n---\nThe plan.\n");
  EXPECT_EQ(r.err.rfind("jiv-agents judge: 1/12 surface_fit\n", 0), 0u) << r.err;
}

TEST(JudgeVerbCli, UsageRefusals) {
  JudgeRepo j;
  const auto none = j.judge({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, "jiv-agents judge: give --plan or --labels\n");
  const auto odd = j.judge({"positional"});
  EXPECT_EQ(odd.exit_code, 2);
  EXPECT_EQ(odd.err, "jiv-agents judge: unknown flag positional\n");
  EXPECT_EQ(odd.out, "");
}

}  // namespace
}  // namespace jiv::testing
