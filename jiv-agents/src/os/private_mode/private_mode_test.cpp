#include "os/private_mode/private_mode.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using jiv::testing::mode_of;
using jiv::testing::tree;
using jiv::testing::UmaskScope;
using jiv::testing::write_file;

// Whatever the umask, what is created is 0700: a loose mask must not widen it,
// a strict one must not make it unusable.
TEST(PrivateMode, CreatedDirectoriesAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0277}) {
    SCOPED_TRACE(mask);
    UmaskScope scope(mask);
    fs::path top = tree() / ("m" + std::to_string(mask));
    std::error_code ec;
    EXPECT_TRUE(jiv::private_mode::create_private_directories(top / "a" / "b", ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(mode_of(top), 0700u);
    EXPECT_EQ(mode_of(top / "a"), 0700u);
    EXPECT_EQ(mode_of(top / "a" / "b"), 0700u);
    // Again: nothing to create, nothing changes.
    EXPECT_FALSE(jiv::private_mode::create_private_directories(top / "a" / "b", ec));
    EXPECT_FALSE(ec);
  }
}

TEST(PrivateMode, AncestorsAboveTheNewTailAreLeftAlone) {
  fs::path parent = tree() / "parent";
  fs::create_directories(parent);
  ::chmod(parent.c_str(), 0755);
  std::error_code ec;
  EXPECT_TRUE(jiv::private_mode::create_private_directories(parent / "new", ec));
  EXPECT_EQ(mode_of(parent), 0755u);
  EXPECT_EQ(mode_of(parent / "new"), 0700u);
}

TEST(PrivateMode, ExistingPlacesAreNarrowedNeverWidened) {
  fs::path wide = tree() / "wide";
  fs::path strict = tree() / "strict";
  fs::path shared = tree() / "shared";
  fs::create_directories(wide);
  fs::create_directories(strict);
  fs::create_directories(shared);
  ::chmod(wide.c_str(), 0755);
  ::chmod(strict.c_str(), 0500);
  ::chmod(shared.c_str(), 01777);
  write_file(tree() / "f644", "x");
  write_file(tree() / "f400", "x");
  write_file(tree() / "f664", "x");
  ::chmod((tree() / "f644").c_str(), 0644);
  ::chmod((tree() / "f400").c_str(), 0400);
  ::chmod((tree() / "f664").c_str(), 02664);
  struct Case {
    fs::path p;
    unsigned want;
  };
  const Case cases[] = {
      {wide, 0700},
      {strict, 0500},   // never widened
      {shared, 01777},  // a shared sticky directory is left to its owner
      {tree() / "f644", 0600},
      {tree() / "f400", 0400},
      {tree() / "f664", 02600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.string());
    jiv::private_mode::narrow(c.p);
    EXPECT_EQ(mode_of(c.p), c.want);
  }
  jiv::private_mode::narrow(tree() / "missing");  // nothing to do, no failure
  std::error_code ec;
  EXPECT_FALSE(jiv::private_mode::create_private_directories(wide, ec));
  EXPECT_FALSE(ec);
}

TEST(PrivateMode, AFileInTheWayIsNotADirectory) {
  write_file(tree() / "file", "x");
  std::error_code ec;
  EXPECT_FALSE(jiv::private_mode::create_private_directories(tree() / "file" / "sub", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_FALSE(jiv::private_mode::create_private_directories(tree() / "file", ec));
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_TRUE(fs::is_regular_file(tree() / "file"));
}
