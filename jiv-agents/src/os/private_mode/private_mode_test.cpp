#include "os/private_mode/private_mode.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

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

// The state root the settings name; the hermetic tree points JIV_STATE_DIR here.
fs::path state_root() {
  fs::path root = jiv::env::var("JIV_STATE_DIR").value_or("");
  fs::create_directories(root);
  return root;
}

TEST(PrivateMode, ExistingPlacesAreNarrowedNeverWidened) {
  fs::path root = state_root();
  fs::path wide = root / "wide";
  fs::path strict = root / "strict";
  fs::path shared = root / "shared";
  fs::create_directories(wide);
  fs::create_directories(strict);
  fs::create_directories(shared);
  ::chmod(wide.c_str(), 0755);
  ::chmod(strict.c_str(), 0500);
  ::chmod(shared.c_str(), 01777);
  write_file(root / "f644", "x");
  write_file(root / "f400", "x");
  write_file(root / "f664", "x");
  ::chmod((root / "f644").c_str(), 0644);
  ::chmod((root / "f400").c_str(), 0400);
  ::chmod((root / "f664").c_str(), 02664);
  struct Case {
    fs::path p;
    unsigned want;
  };
  const Case cases[] = {
      {wide, 0700},          {strict, 0500},  // never widened
      {shared, 01777},                        // a shared sticky directory is left to its owner
      {root / "f644", 0600}, {root / "f400", 0400}, {root / "f664", 02600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.string());
    jiv::private_mode::narrow(c.p);
    EXPECT_EQ(mode_of(c.p), c.want);
  }
  jiv::private_mode::narrow(root / "missing");  // nothing to do, no failure
  std::error_code ec;
  EXPECT_FALSE(jiv::private_mode::create_private_directories(wide, ec));
  EXPECT_FALSE(ec);
}

// What the product did not make and does not own stays as it is: places outside
// the state root, whatever spelling reaches them, and whatever a link inside
// the state root leads to.
TEST(PrivateMode, NothingOutsideTheStateRootOrBehindALinkIsNarrowed) {
  fs::path root = state_root();
  fs::path outside = tree() / "outside";
  fs::create_directories(outside / "dir");
  write_file(outside / "file", "x");
  ASSERT_TRUE(jiv::testing::make_device_like(outside / "device"));
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0666), 0);
  write_file(root / "twice", "x");
  fs::create_hard_link(root / "twice", outside / "twice");
  fs::create_symlink(outside / "file", root / "to-file");
  fs::create_symlink(outside / "dir", root / "to-dir");
  fs::create_symlink(outside / "device", root / "to-device");
  for (const fs::path& p :
       {outside, outside / "dir", outside / "file", outside / "device", root / "fifo", outside / "twice"})
    ::chmod(p.c_str(), 0757);
  const fs::path cases[] = {
      outside,
      outside / "dir",
      outside / "file",
      root / ".." / ".." / "outside" / "file",  // starts inside, climbs out
      root / "to-file",
      root / "to-dir",
      root / "to-dir/",
      root / "to-device",
      root / "fifo",   // inside, but not a file or a directory
      root / "twice",  // inside, and named outside too
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p.string());
    jiv::private_mode::narrow(p);
    std::error_code ec;
    jiv::private_mode::create_private_directories(p, ec);
  }
  for (const fs::path& p :
       {outside, outside / "dir", outside / "file", outside / "device", root / "fifo", outside / "twice"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(mode_of(p), 0757u);
  }
  for (const fs::path& p : {root / "to-file", root / "to-dir", root / "to-device"})
    EXPECT_EQ(jiv::testing::entry_of(p)->second, 0777u) << p;
  // What is made outside is still owner-only; only what was there is left alone.
  std::error_code ec;
  EXPECT_TRUE(jiv::private_mode::create_private_directories(outside / "new" / "deeper", ec));
  EXPECT_EQ(mode_of(outside / "new"), 0700u);
  EXPECT_EQ(mode_of(outside / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(outside), 0757u);
}

// The agents home may lie outside the state root; it is the product's own, and
// so is what it holds, but the directory that holds it is not.
TEST(PrivateMode, AnAgentsHomeOutsideTheStateRootIsOwnedButNotItsParent) {
  fs::path shared = tree() / "shared";
  fs::path agents = shared / "agents";
  fs::create_directories(agents);
  write_file(agents / "store.db", "x");
  ::chmod(shared.c_str(), 0755);
  ::chmod(agents.c_str(), 0755);
  ::chmod((agents / "store.db").c_str(), 0644);
  jiv::testing::EnvScope env("JIV_AGENTS_HOME", agents.string());
  jiv::private_mode::narrow(shared);
  jiv::private_mode::narrow(agents);
  jiv::private_mode::narrow(agents / "store.db");
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(agents), 0700u);
  EXPECT_EQ(mode_of(agents / "store.db"), 0600u);
}

TEST(PrivateMode, ACreatedFileIsSetThroughNoLink) {
  write_file(tree() / "target", "x");
  ::chmod((tree() / "target").c_str(), 0644);
  fs::create_symlink(tree() / "target", tree() / "link");
  jiv::private_mode::set_private_file(tree() / "link");
  EXPECT_EQ(mode_of(tree() / "target"), 0644u);
  write_file(tree() / "made", "x");
  ::chmod((tree() / "made").c_str(), 0644);
  jiv::private_mode::set_private_file(tree() / "made");
  EXPECT_EQ(mode_of(tree() / "made"), 0600u);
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
