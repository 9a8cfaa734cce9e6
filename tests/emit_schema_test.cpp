// `jiv-agents --emit-schema` as the built program prints it.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace {

using jiv::testing::bin;
using jiv::testing::run;

TEST(EmitSchema, PrintsTheSameFixedDocumentOnEveryRun) {
  const std::string want = jiv::testing::read_file(jiv::testing::source_path("tests/data/emitted_schema.json"));
  ASSERT_FALSE(want.empty());
  for (std::vector<std::string> args : {std::vector<std::string>{"--emit-schema"},
                                        {"--emit-schema"},
                                        {"--emit-schema", "--help"},
                                        {"--emit-schema", "status", "-J"}}) {
    args.insert(args.begin(), bin("jiv-agents").string());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want) << args.size() << " words";
  }
}

}  // namespace
