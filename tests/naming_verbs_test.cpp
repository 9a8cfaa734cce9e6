// The naming verbs as the built jiv-agents runs them: exit statuses, standard
// output and standard error.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace {

using jiv::testing::bin;
using jiv::testing::run;

// Runs the built program with `args` after its path and `input` as standard input. Both come by
// value, so the path can be put in front and the text moved without touching the caller's copies.
jiv::testing::ProcResult agents(std::vector<std::string> args, std::string input = {}) {
  args.insert(args.begin(), bin("jiv-agents").string());
  jiv::testing::RunOptions opts;
  opts.input = std::move(input);
  return run(args, opts);
}

TEST(NamingVerbs, MintPrintsTheDispatchName) {
  auto r = agents({"name-mint", "ab-1f2e3d4c", "--verb", "fix", "--source", "pw", "--slug", "Flaky_test_in_CI",
                   "--model", "sonnet-4"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The source "pw" comes first, then "f" for the verb "fix" and the node id without "ab-". The
  // slug is lowercased, dashed and cut to "flaky-test", and "sonnet-4" loses its number.
  EXPECT_EQ(r.out, "pw-f-1f2e3d4c-flaky-test-sonnet\n");
  EXPECT_EQ(r.err, "");
}

TEST(NamingVerbs, MintRefusalsCarryTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 means that something required is absent, 3 that a value is not known. The last case
  // also covers the `--verb=` form.
  const Case cases[] = {
      {{"name-mint"}, 2, "error: a node id is required: jiv-agents name-mint <node-id>\n"},
      {{"name-mint", "ab-1f2e3d4c"}, 2, "error: a prefix or --verb is required\n"},
      {{"name-mint", "ab-1f2e3d4c", "--verb=nonsense"}, 3, "error: unknown dispatch verb 'nonsense'\n"},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    // Standard output stays empty on a refusal, so a script capturing it never takes an error for
    // a name.
    EXPECT_EQ(r.out, "");
  }
}

TEST(NamingVerbs, CodesAndCheck) {
  auto json = agents({"name-codes", "--ignored"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out.rfind("{\"sources\":[", 0), 0u);
  // The first newline is also the last character, so the JSON is a single line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);

  auto check = agents({"name-codes", "x", "--check"});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  // Each coded row has two tabs between its three columns, and 17 rows give 34.
  EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\t'), 34);
  EXPECT_NE(check.out.find("backlog join\tjn\tt\ndispatch provenance: 17/17 coded\n"), std::string::npos);
}

TEST(NamingVerbs, ParseReadsEveryLine) {
  // The input is three lines, the last one blank; a blank line still gets its own row, so output
  // lines pair with input lines. The flag that means nothing here is ignored.
  auto r = agents({"name-parse", "--whatever"}, "ab-t-1f2e3d4c-fix-the-opus\nhello\n\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"name\":\"ab-t-1f2e3d4c-fix-the-opus\",\"source\":\"ab\",\"verb\":\"t\",\"node\":\"1f2e3d4c\","
            "\"tail\":\"fix-the-opus\"}\n"
            "{\"name\":\"hello\",\"parsed\":null}\n"
            "{\"name\":\"\",\"parsed\":null}\n");
}

}  // namespace
