/*
 * Checks which references node_pr_refs takes from a row, in what order and with which url, and
 * that primary_pr returns the first of them. The numbers helper strips the urls so that the order
 * table can compare plain integers.
 */
#include "board/prs/node_prs.h"

#include <gtest/gtest.h>

namespace jiv::org_board::prs {
namespace {

std::vector<std::int64_t> numbers(const Json& row) {
  std::vector<std::int64_t> out;
  for (const auto& r : node_pr_refs(row)) out.push_back(r.number);
  return out;
}

// The second number 7 is dropped as a repeat, while strings, fractions, booleans and values beyond
// the signed 64-bit range give no reference. A negative integer such as -3 is kept, as only type
// and range are checked.
TEST(NodePrRefs, OrderAndSkips) {
  struct Case {
    const char* row;
    std::vector<std::int64_t> want;
  } cases[] = {
      {R"({"pr_number": 7, "additional_prs": [{"number": 9}, {"number": 7}, {"number": 11}]})", {7, 9, 11}},
      {R"({"additional_prs": [{"url": "x"}, {"number": "12"}, {"number": 13}, {"number": 14}]})", {13, 14}},
      {R"({"pr_number": "7", "pr_url": "https://github.com/o/r/pull/7"})", {}},
      {R"({"pr_number": 7.5})", {}},
      {R"({"pr_number": true})", {}},
      {R"({"pr_number": 18446744073709551615})", {}},
      {R"({"pr_number": -3})", {-3}},
      {R"({"additional_prs": {"number": 4}})", {}},
      {R"({"additional_prs": [4, {"number": 4}]})", {4}},
      {R"([{"pr_number": 1}])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers(Json::parse(c.row)), c.want) << c.row;
}

TEST(NodePrRefs, UrlsTravelWithTheirNumber) {
  const auto refs = node_pr_refs(Json::parse(
      R"({"pr_number": 3, "pr_url": "u3", "additional_prs": [{"number": 5, "url": "u5"}, {"number": 6}]})"));
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].url, "u3");
  EXPECT_EQ(refs[1].url, "u5");
  EXPECT_FALSE(refs[2].url.has_value());
}

// The entry with "u7" is skipped because 7 is already taken, and the empty pr_url stays distinct
// from the missing url of 8.
TEST(NodePrRefs, TheFirstUrlOfANumberWinsAndAnEmptyOneIsPresent) {
  const auto refs = node_pr_refs(Json::parse(
      R"({"pr_number": 7, "pr_url": "", "additional_prs": [{"number": 7, "url": "u7"}, {"number": 8}]})"));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].number, 7);
  EXPECT_EQ(refs[0].url, "");
  EXPECT_EQ(refs[1].number, 8);
  EXPECT_EQ(refs[1].url, std::nullopt);
}

TEST(NodePrRefs, PrimaryIsTheFirstReference) {
  EXPECT_EQ(primary_pr(Json::parse(R"({"pr_number": 3, "additional_prs": [{"number": 5}]})")), 3);
  // A url alone makes no reference, so the additional entry 5 becomes the primary one.
  EXPECT_EQ(primary_pr(Json::parse(R"({"pr_url": "u", "additional_prs": [{"number": 5}]})")), 5);
  EXPECT_EQ(primary_pr(Json::parse(R"({"pr_url": "https://github.com/o/r/pull/8"})")), std::nullopt);
}

}  // namespace
}  // namespace jiv::org_board::prs
