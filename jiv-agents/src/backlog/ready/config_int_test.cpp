/*
 * Pins down when a backlog setting answers: only for a TOML integer in the `backlog` table of the
 * file directly inside the directory given. The cases write small config files into directories of
 * their own and read one key back.
 */
#include "backlog/ready/config_int.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::backlog_ready {
namespace {

namespace fs = std::filesystem;

// Zero and negative numbers are answers like others, so a caller that needs a positive limit must
// check the range itself. The dotted key answers because TOML reads it as a member of the table
// `backlog`.
TEST(BacklogConfigInt, OnlyAnIntegerMemberOfTheBacklogTableAnswers) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no config.toml at all
    std::optional<std::int64_t> want;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"an integer", "[backlog]\nmax_open_ideas = 7\n", 7},
      {"a negative integer", "[backlog]\nmax_open_ideas = -4\n", -4},
      {"zero", "[backlog]\nmax_open_ideas = 0\n", 0},
      {"a float", "[backlog]\nmax_open_ideas = 7.0\n", std::nullopt},
      {"a text", "[backlog]\nmax_open_ideas = \"7\"\n", std::nullopt},
      {"a boolean", "[backlog]\nmax_open_ideas = true\n", std::nullopt},
      {"another key only", "[backlog]\nepic_max_open_children = 3\n", std::nullopt},
      {"the key in another table", "[agents]\nmax_open_ideas = 7\n", std::nullopt},
      {"the key at the top level", "max_open_ideas = 7\n", std::nullopt},
      {"backlog is not a table", "backlog = 7\n", std::nullopt},
      {"a dotted key", "backlog.max_open_ideas = 9\n", 9},
      {"not TOML", "[backlog\nmax_open_ideas = 7\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // A directory for each case keeps one case's file from answering another; "no file" gets a
    // directory without a config.
    fs::path dir = testing::tree() / c.name;
    fs::create_directories(dir);
    if (c.file) testing::write_file(dir / "config.toml", *c.file);
    EXPECT_EQ(backlog_config_int(dir, "max_open_ideas"), c.want) << c.name;
  }
}

TEST(BacklogConfigInt, AConfigThatIsNotAFileIsNothing) {
  fs::path dir = testing::tree() / "dir";
  // Makes `config.toml` a directory, so the path exists but is no regular file.
  fs::create_directories(dir / "config.toml");
  EXPECT_EQ(backlog_config_int(dir, "max_open_ideas"), std::nullopt);
  // The file is the one in the directory named, not one above it.
  testing::write_file(testing::tree() / "config.toml", "[backlog]\nmax_open_ideas = 3\n");
  fs::create_directories(testing::tree() / "below");
  EXPECT_EQ(backlog_config_int(testing::tree() / "below", "max_open_ideas"), std::nullopt);
  // The same file does answer for its own directory, which shows that the nothing above comes from
  // the directory asked about and not from the file.
  EXPECT_EQ(backlog_config_int(testing::tree(), "max_open_ideas"), 3);
}

}  // namespace
}  // namespace jiv::backlog_ready
