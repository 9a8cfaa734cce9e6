/*
 * Checks how report words are split and turned into parameters, comparing whole JSON texts for
 * accepted input and exact messages for refusals.
 */
#include "client/verbs/report_params.h"

#include <gtest/gtest.h>

namespace jiv::client_verbs {
namespace {

TEST(ExpandEq, SplitsOnlyFlagsWithAName) {
  // "--note=" keeps its empty value as a word of its own, while "-n=5" and "a=b" lack the two
  // dashes and pass through unsplit.
  EXPECT_EQ(expand_eq({"--tail=5", "--note=", "--=x", "-n=5", "a=b", "--k=v=w"}),
            (std::vector<std::string>{"--tail", "5", "--note", "", "--=x", "-n=5", "a=b", "--k", "v=w"}));
}

TEST(BuildReportParams, KeysInTheirOrderAndLaterFlagsWin) {
  // The flags come in nearly the reverse of the output order, and --seq is given twice, so the
  // result shows both the fixed key order and that 4 replaces 3.
  auto p = build_report_params({"--posture", "ro:never:x", "--effort", "high", "--model", "m", "--ttl-ms=+90",
                                "--reason", "", "--state", "model", "--seq", "3", "--seq", "+4", "--session-id", "s"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(
      json_text::compact_dumps(*p),
      R"({"session_id":"s","seq":4,"state":"model","reason":"","ttl_ms":90,"model":"m","effort":"high","posture":"ro:never:x"})");
}

TEST(BuildReportParams, Refusals) {
  // Each row breaks one rule. The number 18446744073709551616 is 2 to the power 64, one more than
  // a uint64_t holds; "Done" shows that states are compared with their case.
  struct Case {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"--seq", "1", "--state", "done"}, "report needs --session-id"},
      {{"--session-id", "", "--seq", "1", "--state", "done"}, "report needs --session-id"},
      {{"--session-id"}, "report needs --session-id"},
      {{"--session-id", "s", "--state", "done"}, "report needs --seq"},
      {{"--session-id", "s", "--seq"}, "--seq needs a non-negative integer"},
      {{"--session-id", "s", "--seq", "18446744073709551616"}, "--seq needs a non-negative integer"},
      {{"--session-id", "s", "--seq", "1", "--ttl-ms", "1.5"}, "--ttl-ms needs a non-negative integer"},
      {{"--session-id", "s", "--seq", "1"}, "report needs --state working|blocked|done|model"},
      {{"--session-id", "s", "--seq", "1", "--state", "Done"}, "report needs --state working|blocked|done|model"},
      {{"--session-id", "s", "--seq", "1", "--state", "done", "--posture", "ro:"},
       "--posture needs <sandbox>:<approval>"},
      {{"--session-id", "s", "--seq", "1", "--state", "done", "--posture"}, "--posture needs <sandbox>:<approval>"},
      {{"--session-id", "s", "--verbose"}, "unknown flag: --verbose"},
  };
  for (const auto& c : cases) {
    auto p = build_report_params(c.words);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error(), c.error);
  }
  // The largest uint64_t must come back exactly, which would fail if the number passed through a
  // signed or floating type on its way into the JSON.
  EXPECT_EQ(build_report_params({"--seq", "18446744073709551615", "--session-id", "s", "--state", "done"})
                .value()["seq"]
                .get<uint64_t>(),
            18446744073709551615u);
}

}  // namespace
}  // namespace jiv::client_verbs
