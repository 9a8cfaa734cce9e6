// The source-pin verb through the built jiv-agents: the record from standard
// input and its refusal.

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

TEST(SourcePinCli, RecordReadsTheAnswerOnStandardInput) {
  // The test does not create this directory, so the record has to succeed without it being
  // prepared.
  const auto dir = tree() / "install";
  RunOptions o;
  // A "refuse" decision is still recorded: the run succeeds and the path is stored.
  o.input = R"({"decision":"refuse","path":"/src/cli","eligibility":"divergent"})";
  const auto r = run({bin("jiv-agents").string(), "source-pin", "record", "--cache", (dir / "source-path").string(),
                      "--companion", (dir / "source-pin.json").string()},
                     o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared byte for byte, so key order and compact spacing are part of the expected output.
  EXPECT_EQ(r.out, "{\"recorded\":true,\"cache\":\"" + (dir / "source-path").string() + "\",\"companion\":\"" +
                       (dir / "source-pin.json").string() + "\"}\n");
  EXPECT_EQ(read_file(dir / "source-path"), "/src/cli\n");
  EXPECT_NE(read_file(dir / "source-pin.json").find("\"eligibility\": \"divergent\""), std::string::npos);

  // Valid JSON without a path, so the refusal is about content, not parsing. The new file names
  // keep the first run's files from affecting the check that no companion is left behind.
  o.input = "{}";
  const auto refused = run({bin("jiv-agents").string(), "source-pin", "record", "--cache", (tree() / "c").string(),
                            "--companion", (tree() / "d").string()},
                           o);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "jiv-agents source-pin: stdin JSON carries no usable path\n");
  EXPECT_FALSE(std::filesystem::exists(tree() / "d"));
}

}  // namespace
}  // namespace jiv::testing
