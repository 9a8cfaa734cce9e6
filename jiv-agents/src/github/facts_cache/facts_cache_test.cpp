#include "github/facts_cache/facts_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::gh_cache {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(FactsCache, TheRootIsTheSettingElseTheStateRoot) {
  const fs::path state = t::tree() / "state";
  {
    t::EnvScope env({{"JIV_GH_FACTS_DIR", ""}, {"JIV_STATE_DIR", state.string()}});
    EXPECT_EQ(rows_root(t::tree()), state / "cache" / "gh-facts");
  }
  {
    t::EnvScope env({{"JIV_GH_FACTS_DIR", "/facts"}, {"JIV_STATE_DIR", state.string()}});
    EXPECT_EQ(rows_root(t::tree()), fs::path("/facts"));
  }
  {
    t::EnvScope env({{"JIV_GH_FACTS_DIR", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_FALSE(rows_root(t::tree()));
  }
}

TEST(FactsCache, RowPathsTakeOnlySafeNames) {
  const fs::path root = "/r";
  struct Case {
    std::string kind, slug;
    std::optional<std::int64_t> pr;
    std::optional<fs::path> path;
  };
  for (const auto& c : std::vector<Case>{
           {"merged", " acme/site.git.git \t", 42, root / "merged" / "acme--site-pr42.json"},
           {"repo-meta", "acme/site", std::nullopt, root / "repo-meta" / "acme--site.json"},
           {"merged", "acme/site", 0, root / "merged" / "acme--site-pr0.json"},
           {"", "acme/site", 1, std::nullopt},
           {"../x", "acme/site", 1, std::nullopt},
           {"a/b", "acme/site", 1, std::nullopt},
           {"a..b", "acme/site", 1, std::nullopt},
           {"merged", ".git.git", 1, std::nullopt},
           {"merged", "   ", 1, std::nullopt},
           {"merged", "../..", 1, std::nullopt},
       }) {
    EXPECT_EQ(row_path(root, c.kind, c.slug, c.pr), c.path) << c.kind << " " << c.slug;
  }
}

TEST(FactsCache, ARowIsFreshBelowItsLimit) {
  const fs::path root = t::tree() / "facts";
  ASSERT_TRUE(write_row(root, "o/r", "main-ci", std::nullopt, Json::object({{"state", "green"}}), 1000.0));
  struct Case {
    std::optional<double> ttl;
    double now;
    bool fresh;
  };
  for (const auto& c : std::vector<Case>{{60, 1059.0, true},
                                         {60, 1060.0, false},
                                         {std::nullopt, 99999.0, true},
                                         {60, 900.0, true}}) {
    Json got = read_row(root, "o/r", "main-ci", std::nullopt, c.ttl, c.now);
    EXPECT_EQ(!got["row"].is_null(), c.fresh) << c.now;
  }
  // A stamp of 0 or below, or not a number, is never fresh under a limit, but is
  // answered without one.
  for (std::string stored : {R"({"ts":0})", R"({"ts":-5})", R"({"ts":"1000"})", R"({"x":1})"}) {
    t::write_file(root / "k" / "o--r.json", stored);
    EXPECT_TRUE(read_row(root, "o/r", "k", std::nullopt, 1e12, 1001.0)["row"].is_null()) << stored;
    EXPECT_FALSE(read_row(root, "o/r", "k", std::nullopt, std::nullopt, 1001.0)["row"].is_null()) << stored;
  }
  for (std::string stored : {"[1]", "{torn", ""}) {
    t::write_file(root / "k" / "o--r.json", stored);
    EXPECT_TRUE(read_row(root, "o/r", "k", std::nullopt, std::nullopt, 1001.0)["row"].is_null()) << stored;
  }
}

TEST(FactsCache, TheStampKeepsItsPlaceOrComesLast) {
  const fs::path root = t::tree() / "facts";
  ASSERT_TRUE(write_row(root, "o/r", "k", 1, Json::parse(R"({"a":1,"ts":5,"b":2})"), 1234.5));
  EXPECT_EQ(t::read_file(root / "k" / "o--r-pr1.json"), R"({"a":1,"ts":1234.5,"b":2})");
  ASSERT_TRUE(write_row(root, "o/r", "k", 2, Json::parse(R"({"b":2,"a":1})"), 7.25));
  EXPECT_EQ(t::read_file(root / "k" / "o--r-pr2.json"), R"({"b":2,"a":1,"ts":7.25})");
  EXPECT_FALSE(write_row(root, "o/r", "k", 3, Json::array(), 1.0));
  EXPECT_FALSE(fs::exists(root / "k" / "o--r-pr3.json"));
}

TEST(FactsCache, TwoWritersOfOneRowNeverTearIt) {
  const fs::path root = t::tree() / "facts";
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  auto writer = [&](int who) {
    Json row = Json::object({{"who", who}, {"pad", std::string(20000, char('a' + who))}});
    for (int i = 0; i < 200; ++i)
      if (!write_row(root, "o/r", "k", 9, row, 1.0 + i)) ++bad;
  };
  std::thread reader([&] {
    while (!stop) {
      auto got = read_row(root, "o/r", "k", 9, std::nullopt, 1.0);
      if (!got["row"].is_null() && got["row"]["pad"].get<std::string>().size() != 20000) ++bad;
    }
  });
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Nothing but the row is left in the kind's directory.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(root / "k")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace jiv::gh_cache
