// The refusal buckets of a result text and the trailing tool calls of a Claude
// transcript: the calls are the hygiene entries' tool uses, whichever reader
// takes a row.
#include <gtest/gtest.h>

#include <set>

#include "intel/meters/refusal_rate.h"
#include "lead/hygiene/lead_hygiene.h"

namespace jiv {
namespace {

using json_text::Json;
using Calls = std::vector<std::optional<std::string>>;

std::string use_row(const std::string& id) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":)" + Json(id).dump() +
         R"(,"name":"Bash"}]}})" "\n";
}
std::string result_row(const std::string& id, const std::string& content_json) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":)" + Json(id).dump() +
         R"(,"content":)" + content_json + "}]}}\n";
}

TEST(RefusalBucketTable, EachBucketsPatternsMatchAsWrittenOnly) {
  struct Case {
    std::string text;
    std::vector<std::string_view> buckets;
  };
  const Case cases[] = {
      {"see style-exception list", {"style_lint"}},
      {"violates rule 12 (naming)", {"style_lint"}},
      {"violates rule twelve (naming)", {}},
      {"[lead-guard] stop", {"jiv_guard"}},
      {"lead-delegation-guard fired", {"jiv_guard"}},
      {R"({"status": "refused"})", {"gate_refusal"}},
      {R"({"status":"refused"})", {}},
      {"spawn-gate: full", {"gate_refusal"}},
      {"over provider_cap", {"gate_refusal"}},
      {"gate_mutex held", {"gate_refusal"}},
      {"cpu_share_undecidable", {"gate_refusal"}},
      {"registry_schema mismatch", {"gate_refusal"}},
      {"spawn refused: busy", {"gate_refusal"}},
      {"Refused: busy", {}},
      {"No such option: --x", {"usage_error"}},
      {"Usage: jiv [OPTIONS]", {"usage_error"}},
      {"zsh: command not found: jq", {"usage_error", "parse_error"}},
      {"Error: No such file", {"usage_error"}},
      {"1 validation error for Model", {"usage_error"}},
      {"--scope is required", {"usage_error"}},
      {"the build did not complete within 600s", {"timeout"}},
      {"Command timed out after 2m", {"timeout"}},
      {"Traceback (most recent call last)", {"parse_error"}},
      {"JSONDecodeError: Expecting value", {"parse_error"}},
      {"SyntaxError: bad token", {"parse_error"}},
      {"KeyError: 'a'", {"parse_error"}},
      {"The user doesn't want to proceed with this tool use.", {"user_reject"}},
      {"The user does not want to proceed", {}},
      {"all fine", {}},
      {"", {}},
      {"[guard] spawn-gate: Usage: timed out Traceback rule 1 ( doesn't want to proceed",
       {"style_lint", "jiv_guard", "gate_refusal", "usage_error", "timeout", "parse_error", "user_reject"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_rate::buckets_of(c.text), c.buckets) << c.text;
}

TEST(RefusalBucketTable, OnlyTheFirstFourThousandCodePointsAreMatched) {
  // A match that ends at code point 4000 is seen; one that ends at 4001 is not.
  EXPECT_EQ(refusal_rate::buckets_of(std::string(3996, 'x') + "zsh:"), std::vector<std::string_view>{"parse_error"});
  EXPECT_EQ(refusal_rate::buckets_of(std::string(3997, 'x') + "zsh:"), std::vector<std::string_view>{});
  // Four-byte characters are counted as one each, not by their bytes.
  std::string wide;
  for (int i = 0; i < 3996; ++i) wide += "\U0001F600";
  EXPECT_EQ(refusal_rate::buckets_of(wide + "zsh:"), std::vector<std::string_view>{"parse_error"});
  EXPECT_EQ(refusal_rate::buckets_of(wide + "xzsh:"), std::vector<std::string_view>{});
}

TEST(ClaudeTrailingCalls, EachCallTakesTheLatestResultForItsIdOnce) {
  const std::string t = use_row("a") + use_row("b") + use_row("c") + use_row("a") + use_row("d") +
                        result_row("a", R"("first")") + result_row("a", R"("second")") +
                        result_row("b", R"([{"type":"text","text":"ab"},{"text":7},{"type":"image"},{"text":"cd"}])") +
                        result_row("c", "5") + "not json\n" + "\n";
  // a's later result replaces the earlier; its second call finds none; d never got one;
  // c's result is neither a text nor parts.
  EXPECT_EQ(refusal_rate::claude_trailing_calls(t, 200),
            (Calls{"second", "abcd", "", std::nullopt, std::nullopt}));
  EXPECT_EQ(refusal_rate::claude_trailing_calls(t, 3), (Calls{"", "second", std::nullopt}));
  EXPECT_EQ(refusal_rate::claude_trailing_calls(t, 0), Calls{});
  EXPECT_EQ(refusal_rate::claude_trailing_calls("", 5), Calls{});
  // A result outside a message's content records nothing.
  EXPECT_EQ(refusal_rate::claude_trailing_calls(
                use_row("e") + R"({"content":[{"type":"tool_result","tool_use_id":"e","content":"x"}]})" "\n", 5),
            Calls{std::nullopt});
}

// The calls the hygiene entries of the same rows name, each answered by the
// result row added for it: every row below is read by the trailing-call reader
// either through its one-pass path or whole, and must give the same calls in
// the same order.
TEST(ClaudeTrailingCalls, TheCallsAreTheHygieneEntriesToolUsesInOrder) {
  const std::vector<std::string> rows = {
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"p1","name":"Bash"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash"},{"type":"tool_use","id":3}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool\u005fuse","id":"esc-type"}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"esc\u002did"}]}})",
      R"({"content":[{"type":"tool_use","id":"row-level"}]})",
      R"({"message":"text","content":[{"type":"tool_use","id":"message-not-object"}]})",
      R"({"message":{"role":"assistant"},"content":[{"type":"tool_use","id":"beside-a-message"}]})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"k1","id":"k2"}]}})",
      R"({"type":"assistant","message":{"content":"tool_use named in a text"}})",
      R"({"type":"assistant","message":{"content":[7,"tool_use",{"type":"text","text":"x"},{"type":"tool_use","id":"m1"},{"type":"tool_use","id":"m2"}]}})",
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"zz","content":[{"type":"tool_use","id":"nested"}]}]}})",
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"p1"}]}})",
      R"(["tool_use"])",
  };
  std::string transcript;
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    transcript += r + "\n";
    std::vector<lead_hygiene::Entry> entries;
    lead_hygiene::claude_row_entries(Json::parse(r), entries);
    lead_hygiene::trailing_tool_calls(entries, ids);
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"p1", "esc-type", "esc-id", "row-level", "message-not-object", "k2", "m1",
                                           "m2", "p1"}));
  Calls want;
  std::set<std::string> answered;
  for (const auto& id : ids) {
    transcript += result_row(id, Json("r:" + id).dump());
    want.push_back(answered.insert(id).second ? std::optional<std::string>("r:" + id) : std::nullopt);
  }
  EXPECT_EQ(refusal_rate::claude_trailing_calls(transcript, 200), want);
  EXPECT_EQ(refusal_rate::claude_trailing_calls(transcript, 2), (Calls{"r:m2", "r:p1"}));
}

}  // namespace
}  // namespace jiv
