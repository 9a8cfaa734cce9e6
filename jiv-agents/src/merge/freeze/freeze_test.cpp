#include "merge/freeze/freeze.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::merge_freeze {
namespace {

namespace fs = std::filesystem;

TEST(MergeFreeze, AnyRecordStopsEveryMergeAndNoneStopsNothing) {
  const fs::path home = testing::tree() / "home";
  fs::create_directories(home);
  EXPECT_FALSE(refusal_in(home, 3));
  EXPECT_FALSE(refusal_in(testing::tree() / "no-home", std::nullopt));
  const std::string text =
      "refused: the merge-freeze record is unreadable (merge freezes are not built into this jiv-agents yet); the "
      "merge fails closed\n";
  // A record of any content, an empty one, a directory or a dangling link in its place.
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { testing::write_file(home / "merge-freeze.json", R"({"version":1,"allow":[3]})"); },
           [&] { testing::write_file(home / "merge-freeze.json", ""); },
           [&] { fs::create_directories(home / "merge-freeze.json"); },
           [&] { fs::create_symlink(home / "gone", home / "merge-freeze.json"); },
       }) {
    fs::remove_all(home / "merge-freeze.json");
    make();
    for (std::optional<std::uint64_t> pr : {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>()}) {
      auto got = refusal_in(home, pr);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 83);
      EXPECT_EQ(got->text, text);
    }
  }
  // The environment's agents home is the one asked.
  testing::EnvScope env("JIV_AGENTS_HOME", home.string());
  EXPECT_TRUE(refusal(3));
  fs::remove_all(home / "merge-freeze.json");
  EXPECT_FALSE(refusal(3));
  EXPECT_EQ(run_in(home, "freeze-set", "{}"), R"({"error":"merge freezes are not built into this jiv-agents yet"})");
}

}  // namespace
}  // namespace jiv::merge_freeze
