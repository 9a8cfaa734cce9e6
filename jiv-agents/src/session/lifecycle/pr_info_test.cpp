/*
 * Tests the reading of pull request answers in two halves. The first feeds literal JSON to the two
 * field readers. The second puts a fake front end in place, changes the answer it serves between
 * calls, and finally reads its call log to check the arguments and directory it was given.
 */
#include "session/lifecycle/pr_info.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::finalize {
namespace {

using jiv::testing::tree;

TEST(PrInfo, the_number_and_url_are_read_as_strictly_as_the_stamps_need_them) {
  struct Case {
    const char* answer;
    std::optional<PrRef> ref;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"number":42,"url":"  https://h/o/r/pull/42 \n"})", PrRef{42, "https://h/o/r/pull/42"}, "https://h/o/r/pull/42"},
      {R"({"pr":0,"number":7,"url":"u"})", PrRef{0, "u"}, "u"},
      // A "pr" of another type does not fall back to "number".
      {R"({"pr":"42","number":42,"url":"u"})", std::nullopt, "u"},
      {R"({"number":-1,"url":"u"})", std::nullopt, "u"},
      {R"({"number":4.0,"url":"u"})", std::nullopt, "u"},
      {R"({"number":4,"url":"   "})", std::nullopt, std::nullopt},
      {R"({"number":4,"url":9})", std::nullopt, std::nullopt},
      {R"({"number":4})", std::nullopt, std::nullopt},
      {R"([{"number":4,"url":"u"}])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = nlohmann::json::parse(c.answer);
    EXPECT_EQ(pr_ref_of(info), c.ref) << c.answer;
    EXPECT_EQ(pr_url_of(info), c.url) << c.answer;
  }
}

TEST(PrInfo, the_front_end_is_asked_in_the_checkout_and_a_branch_without_a_pr_has_none) {
  jiv::testing::EnvScope env({{"JIV_BIN", jiv::testing::fake_bin("jiv").string()},
                              {"JIV_FAKE_DIR", (tree() / "fake").string()},
                              {"FAKE_JIV_EXIT", std::nullopt}});
  const auto checkout = tree() / "checkout";
  std::filesystem::create_directories(checkout);
  // No answer has been written yet, so both calls yield none.
  EXPECT_FALSE(pr_info(checkout));
  EXPECT_FALSE(gh_pr_ref(checkout));

  jiv::testing::write_file(tree() / "fake" / "answers" / "pr-info", R"({"number":12,"url":"https://h/pull/12"})");
  EXPECT_EQ(gh_pr_ref(checkout), (PrRef{12, "https://h/pull/12"}));
  EXPECT_EQ(gh_pr_url(checkout), "https://h/pull/12");
  ASSERT_TRUE(pr_info(checkout, 12));

  jiv::testing::write_file(tree() / "fake" / "answers" / "pr-info", "not json");
  EXPECT_FALSE(pr_info(checkout));

  std::vector<nlohmann::json> calls;
  std::istringstream log(jiv::testing::read_file(tree() / "fake" / "calls.jsonl"));
  for (std::string line; std::getline(log, line);) calls.push_back(nlohmann::json::parse(line));
  // Six calls so far: two before the answer existed, three with it, one with bad JSON. Index 4 is
  // the one given a number.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4]["argv"], nlohmann::json({"do", "pr", "info", "12"}));
  EXPECT_EQ(calls[0]["argv"], nlohmann::json({"do", "pr", "info"}));
  EXPECT_EQ(calls[0]["cwd"], checkout.string());
}

}  // namespace
}  // namespace jiv::finalize
