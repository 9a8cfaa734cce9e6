#include "history/model_catalog/model_catalog.h"

#include <sys/time.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::model_catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ModelCatalog, StateDirFollowsTheVariableThenHome) {
  struct Case {
    std::optional<std::string> state, home;
    fs::path want;
  } cases[] = {
      {"/s", "/h", "/s"},
      {"", "/h", "/h/.jiv"},
      {std::nullopt, "/h", "/h/.jiv"},
      {std::nullopt, std::nullopt, ".jiv"},
  };
  for (const auto& c : cases) {
    testing::EnvScope env({{"JIV_STATE_DIR", c.state}, {"HOME", c.home}});
    EXPECT_EQ(state_dir(), c.want) << c.state.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(ModelCatalog, CopyIsStaleOnlyPastADayOrWhenMissing) {
  const fs::path dir = testing::tree() / "state";
  const fs::path cache = cache_file(dir);
  EXPECT_EQ(cache, dir / "cache" / "models-dev.json");
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(is_stale(cache, now));
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << "{}";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  EXPECT_FALSE(is_stale(cache, mtime + 86400s));
  EXPECT_TRUE(is_stale(cache, mtime + 86400s + 1ms));
  EXPECT_FALSE(is_stale(cache, mtime - 1h));  // a copy from the future is fresh
  EXPECT_FALSE(refresh_if_stale(dir));
}

}  // namespace
}  // namespace jiv::model_catalog
