#include "merge/admission/admission.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_admission {
namespace {

TEST(PrAdmission, HoldSubjectsAreReadApart) {
  struct Case {
    const char* subject;
    std::optional<HoldTarget> want;
  };
  for (const Case& c : std::vector<Case>{
           {"pr-hold:acme/widgets#7", HoldTarget{"acme/widgets", "7"}},
           {"pr-hold:Acme/my.repo_x#007", HoldTarget{"Acme/my.repo_x", "7"}},
           {"pr-hold:acme/widgets#0", std::nullopt},
           {"pr-hold:acme/widgets#7x", std::nullopt},
           {"pr-hold:acme#7", std::nullopt},
           {"pr-hold:acme/#7", std::nullopt},
           {"pr-hold:-x/widgets#7", std::nullopt},
           {"pr-hold:acme/wid gets#7", std::nullopt},
           {"pr-hold:a/b/c#7", std::nullopt},
           {"PR-HOLD:acme/widgets#7", std::nullopt},
           {"acme/widgets#7", std::nullopt},
       })
    EXPECT_EQ(hold_target(c.subject), c.want) << c.subject;
}

struct AfterRecord : ::testing::Test {
  std::filesystem::path fake = testing::tree() / "fake";
  testing::EnvScope env{{{"JIV_FAKE_DIR", fake.string()},
                         {"PATH", testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin"}}};

  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

TEST_F(AfterRecord, OnlyAnOperatorsHoldRunsGhAndItsOutcomeIsOneLine) {
  const std::optional<std::string> op = "operator";
  // Anything but the exact hold by the operator leaves gh alone.
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request", std::string("role")), std::nullopt);
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request", std::nullopt), std::nullopt);
  EXPECT_EQ(after_record("pr-hold:o/r#3", "Do not merge this pull request", op), std::nullopt);
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request ", op), std::nullopt);
  EXPECT_EQ(after_record("pr:o/r#3", "do not merge this pull request", op), std::nullopt);
  EXPECT_TRUE(calls().empty());

  testing::write_file(fake / "gh" / "pr merge 3 --repo o%r --disable-auto.out", "");
  EXPECT_EQ(after_record("pr-hold:o/r#3", "do not merge this pull request", op),
            "decide: auto-merge disabled on o/r#3 (operator hold)");
  testing::write_file(fake / "gh" / "pr merge 4 --repo o%r --disable-auto.err", "no auto\x1b[31m merge\n");
  testing::write_file(fake / "gh" / "pr merge 4 --repo o%r --disable-auto.exit", "1");
  EXPECT_EQ(after_record("pr-hold:o/r#4", "do not merge this pull request", op),
            "decide: could not disable auto-merge on o/r#4: no auto\\x1b[31m merge");
  auto log = calls();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["argv"], nlohmann::json({"gh", "pr", "merge", "3", "--repo", "o/r", "--disable-auto"}));
  EXPECT_EQ(log[1]["argv"], nlohmann::json({"gh", "pr", "merge", "4", "--repo", "o/r", "--disable-auto"}));
}

TEST(PrAdmission, OutsideReasons) {
  struct Case {
    std::string pr;
    std::optional<std::string> want;
  };
  const std::string same = R"("head":{"repo":{"full_name":"o/r"}},"base":{"repo":{"full_name":"o/r"}})";
  for (const Case& c : std::vector<Case>{
           {("{" + same + R"(,"author_association":"MEMBER"})"), std::nullopt},
           {("{" + same + R"(,"author_association":"OWNER"})"), std::nullopt},
           {("{" + same + R"(,"author_association":"COLLABORATOR"})"), std::nullopt},
           {("{" + same + R"(,"author_association":"member"})"),
            "the author association member is not MEMBER, OWNER or COLLABORATOR"},
           {("{" + same + R"(,"author_association":"CONTRIBUTOR"})"),
            "the author association CONTRIBUTOR is not MEMBER, OWNER or COLLABORATOR"},
           {("{" + same + "}"), "the author association (none) is not MEMBER, OWNER or COLLABORATOR"},
           {R"({"head":{"repo":null},"base":{"repo":{"full_name":"o/r"}},"author_association":"MEMBER"})",
            "the head repository is gone (a deleted fork)"},
           {R"({"head":{"repo":{"full_name":"f/r\u001b[2J"}},"base":{"repo":{"full_name":"o/r"}},"author_association":"MEMBER"})",
            "the head repository f/r\\x1b[2J is not the base repository o/r"},
           {R"({"head":{"repo":{"full_name":"o/r"}},"author_association":"MEMBER"})",
            "the head repository o/r is not the base repository (unknown)"},
       }) {
    EXPECT_EQ(outside_reason(nlohmann::ordered_json::parse(c.pr)), c.want) << c.pr;
  }
}

}  // namespace
}  // namespace jiv::pr_admission
