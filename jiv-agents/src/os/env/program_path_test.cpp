/*
 * Checks which file a PATH search picks, over a small tree whose entries differ in kind and mode.
 * The tree is laid out once, then each case sets PATH and compares the whole path returned, so the
 * order of entries counts.
 */
#include "os/env/program_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/testkit/test_env.h"

namespace jiv::env {
namespace {

namespace fs = std::filesystem;

// The chmod comes after the write so that the mode is exact whatever the umask.
void make_file(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
}

TEST(ProgramPath, TheFirstExecutableRegularFileAlongPathWins) {
  const fs::path root = testing::tree() / "path";
  make_file(root / "plain" / "tool", 0644);        // not executable
  fs::create_directories(root / "dir" / "tool");  // a directory of that name
  make_file(root / "first" / "tool", 0755);
  make_file(root / "second" / "tool", 0755);
  // 0710 & 0111 is 0110, so an execute bit missing for others does not hide the file.
  make_file(root / "group" / "other", 0710);

  struct Case {
    std::optional<std::string> path;
    std::string name;
    std::optional<fs::path> want;
  };
  const std::string p = root.string();
  const Case cases[] = {
      {std::nullopt, "tool", std::nullopt},
      {p + "/plain:" + p + "/dir:" + p + "/first:" + p + "/second", "tool", root / "first" / "tool"},
      {p + "/second:" + p + "/first", "tool", root / "second" / "tool"},
      {p + "/plain:" + p + "/dir", "tool", std::nullopt},
      {p + "/group", "other", root / "group" / "other"},
      {p + "/missing", "tool", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::EnvScope scope("PATH", c.path);
    EXPECT_EQ(find_on_path(c.name), c.want) << c.path.value_or("(unset)") << " " << c.name;
  }
}

}  // namespace
}  // namespace jiv::env
