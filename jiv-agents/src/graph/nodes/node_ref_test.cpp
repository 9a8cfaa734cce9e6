/*
 * Pins down how written node references resolve against rows parsed from JSON literals. The rows
 * include a bare number, an id that looks like an option and a row with no id, and lookups have to
 * get past them. Expected values are literal, down to the stderr line and the refusal texts, so
 * rewording either one breaks a test. No store is opened, and the last test sets a configuration
 * variable for its own scope.
 */
#include "graph/nodes/node_ref.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog::node_ref {
namespace {

Rows rows_of(std::initializer_list<const char*> texts) {
  Rows out;
  for (const char* t : texts) out.push_back(Json::parse(t));
  return out;
}

TEST(NodeRef, IdForms) {
  // "mission7-deadbeef" sits on the upper limits, eight characters each side, and "a1234" on the
  // lower ones, one letter and four digits without a dash.
  for (const char* good : {"ab-12cd", "ab12cd", "a1234", "mission7-deadbeef", "a-12345678"})
    EXPECT_TRUE(is_wellformed_node_id(good)) << good;
  // "abcd" fails because a one-letter prefix leaves three digits. The é literal is split because a
  // hex escape swallows the hex digits after it, so 1234 would join \xa9.
  for (const char* bad :
       {"ab-12CD", "ab-123", "ab-123456789", "abcdefghi-1234", "1b-1234", "-1234", "ab-cd-1234", "abcd", "", "AB12cd",
        "ab\xc3\xa9"
        "1234"})
    EXPECT_FALSE(is_wellformed_node_id(bad)) << bad;
  EXPECT_TRUE(has_node_id_prefix("ab-"));
  EXPECT_TRUE(has_node_id_prefix("ab-x"));
  EXPECT_FALSE(has_node_id_prefix("ab"));
  EXPECT_FALSE(has_node_id_prefix("zz-x"));
  EXPECT_TRUE(valid_prefix("a1"));
  EXPECT_FALSE(valid_prefix("abcdefghi"));
}

TEST(NodeRef, DashVariants) {
  using V = std::vector<std::string>;
  // Six bytes have five inner positions; no variant ends in a dash.
  EXPECT_EQ(dash_variants("ab12cd"), (V{"a-b12cd", "ab-12cd", "ab1-2cd", "ab12-cd", "ab12c-d"}));
  EXPECT_EQ(dash_variants("ab-12cd"), V{"ab12cd"});
  EXPECT_EQ(dash_variants("abcd"), V{});
  // Eleven inner positions exist here, but the list stops at eight, with the last dash after the
  // eighth byte.
  auto twelve = dash_variants("abcdefghijkl");
  ASSERT_EQ(twelve.size(), 8u);
  EXPECT_EQ(twelve.back(), "abcdefgh-ijkl");
  // No dash goes inside the two bytes of é.
  EXPECT_EQ(dash_variants("a\xc3\xa9"
                          "bcd"),
            (V{"a-\xc3\xa9"
               "bcd",
               "a\xc3\xa9-bcd",
               "a\xc3\xa9"
               "b-cd",
               "a\xc3\xa9"
               "bc-d"}));
}

TEST(NodeRef, ResolveTiers) {
  const Rows rows = rows_of({R"({"id":"ab-12cd","slug":"login-fix"})", R"({"id":"--parent"})", R"(7)",
                             R"({"id":"xy-9999"})", R"({"id":"zz-beef","slug":"ab-77aa"})"});
  auto id_of = [](const Json* r) { return r ? (*r)["id"].get<std::string>() : std::string("<none>"); };
  struct Case {
    const char* ref;
    const char* prefix;
    const char* want;
  };
  // "12cd" finds ab-12cd even when the configured prefix is "xy-". Letter case counts for ids but
  // not for slugs: "AB-12CD" finds nothing, while "AB-77AA" finds zz-beef through its slug.
  const Case cases[] = {
      {"ab-12cd", "ab-", "ab-12cd"}, {"LOGIN-FIX", "ab-", "ab-12cd"}, {"12cd", "ab-", "ab-12cd"},
      {"12cd", "xy-", "ab-12cd"},    {"9999", "xy-", "xy-9999"},      {"12CD", "ab-", "<none>"},
      {"AB12CD", "ab-", "ab-12cd"},  {"AB-12CD", "ab-", "<none>"},    {"AB-77AA", "ab-", "zz-beef"},
      {"--parent", "ab-", "<none>"}, {"ab-1", "ab-", "<none>"},       {"", "ab-", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of(resolve_tiers(rows, c.ref, c.prefix)), c.want) << c.ref;
}

TEST(NodeRef, FindNodeIndex) {
  const Rows rows = rows_of({R"({"id":"ab-10aa"})", R"({"id":"ab-11bb"})", R"({"id":"--parent"})"});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(find_node_index(rows, "ab-1"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[graph] ambiguous prefix 'ab-1' matches: ab-10aa, ab-11bb\n");
  EXPECT_EQ(find_node_index(rows, "ab-10"), 0u);
  EXPECT_EQ(find_node_index(rows, "ab-10aa"), 0u);
  EXPECT_EQ(find_node_index(rows, "AB11BB"), 1u);
  EXPECT_EQ(find_node_index(rows, "--parent"), std::nullopt);
  const Rows longer = rows_of({R"({"id":"ab-10aa"})", R"({"id":"ab-10aa0"})"});
  ::testing::internal::CaptureStderr();
  // Even a complete id is ambiguous when a longer id starts with it, so the prefix step decides
  // before the exact match.
  EXPECT_EQ(find_node_index(longer, "ab-10aa"), std::nullopt);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ambiguous"), std::string::npos);
}

TEST(NodeRef, AssertedIdAndPullRequests) {
  jiv::testing::EnvScope cfg("JIV_CONFIG", (jiv::testing::tree() / "none.toml").string());
  const Rows rows = rows_of({R"({"id":"ab-12cd"})", R"({"slug":"no-id"})"});
  auto self = resolve_asserted_id("ab-12cd", rows, "--related", "ab-12cd");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error(), "Error: --related cannot reference the node itself (ab-12cd)");
  auto missing = resolve_asserted_id("ab-9999", rows, "--wave-of", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error: --wave-of 'ab-9999' does not resolve to a node");
  EXPECT_EQ(resolve_asserted_id("12cd", rows, "--related", "ab-4444").value_or(""), "ab-12cd");
  // The slug matches a row that has no id, and the result is an empty success, not a refusal;
  // "<err>" tells the two apart.
  EXPECT_EQ(resolve_asserted_id("no-id", rows, "--related", std::nullopt).value_or("<err>"), "");

  // The second 7 is dropped and the primary's url stays. The string "9", the float 5.0 and the
  // bare 3 are skipped, and 11 is kept without a url.
  auto refs = node_pr_refs(Json::parse(
      R"({"pr_number":7,"pr_url":"u7","additional_prs":[{"number":7,"url":"dup"},{"number":"9"},{"number":9,"url":"u9"},{"number":5.0},3,{"number":11}]})"));
  EXPECT_EQ(refs, (std::vector<PrRef>{{7, "u7"}, {9, "u9"}, {11, std::nullopt}}));
  EXPECT_EQ(node_pr_refs(Json::parse(R"({"pr_number":4.0,"pr_url":"x"})")), std::vector<PrRef>{});
}

}  // namespace
}  // namespace jiv::backlog::node_ref
