#include "github/facts_cache/facts_cache.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::gh_cache {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(FactsCache, NoRootIsConfiguredYet) { EXPECT_FALSE(rows_root(t::tree())); }

TEST(FactsCache, ARowReadsBackWithinItsAge) {
  fs::path root = t::tree() / "facts";
  Json doc = Json::object({{"info", Json::object({{"state", "MERGED"}})}});
  ASSERT_TRUE(write_row(root, " o/r.git ", "merged", 4, doc, 1000.0));
  EXPECT_TRUE(fs::exists(root / "merged" / "o--r-pr4.json"));
  EXPECT_EQ(read_row(root, "o/r", "merged", 4, std::nullopt, 5000.0)["row"]["info"]["state"], "MERGED");
  EXPECT_EQ(read_row(root, "o/r", "merged", 4, 100.0, 1050.0)["row"]["ts"], 1000.0);
  EXPECT_TRUE(read_row(root, "o/r", "merged", 4, 100.0, 1100.0)["row"].is_null());
  EXPECT_TRUE(read_row(root, "o/r", "merged", 5, std::nullopt, 1050.0)["row"].is_null());
  EXPECT_TRUE(read_row(root, "o/r", "merged", std::nullopt, std::nullopt, 1050.0)["row"].is_null());
}

TEST(FactsCache, NamesOutsideTheKindsDirectoryAndNonObjectsAreRefused) {
  fs::path root = t::tree() / "facts";
  Json doc = Json::object();
  EXPECT_FALSE(write_row(root, "o/r", "../up", 1, doc, 1.0));
  EXPECT_FALSE(write_row(root, "o/r", "", 1, doc, 1.0));
  EXPECT_FALSE(write_row(root, "../..", "merged", 1, doc, 1.0));
  EXPECT_FALSE(write_row(root, "o/r", "merged", 1, Json::array(), 1.0));
  EXPECT_FALSE(fs::exists(root));
  t::write_file(root / "merged" / "o--r-pr1.json", "[1]");
  EXPECT_TRUE(read_row(root, "o/r", "merged", 1, std::nullopt, 1.0)["row"].is_null());
}

}  // namespace
}  // namespace jiv::gh_cache
