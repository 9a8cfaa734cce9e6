#include "home/paths/containment.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using jiv::paths::lies_within;
using jiv::paths::normalised;
using jiv::testing::tree;

// A state root beside another home: every way a path can start inside the root
// and end outside it must be told apart from the paths that stay inside.
TEST(Containment, InsideAndOutsideTable) {
  fs::path root = tree() / "state";
  fs::path other = tree() / "other" / "agents";
  fs::create_directories(root / "agents");
  fs::create_directories(other);
  fs::create_symlink(other, root / "link_out");
  fs::create_symlink(root / "agents", root / "link_in");
  fs::create_symlink(other / "new.json", root / "dangling_out");
  fs::create_symlink("loop_b", root / "loop_a");
  fs::create_symlink("loop_a", root / "loop_b");
  fs::create_symlink(root, tree() / "state_link");

  struct Case {
    fs::path p;
    bool inside;
  };
  const Case cases[] = {
      {root, true},
      {root / "agents" / "registry.json", true},
      {root / "missing" / "deeper" / "x.json", true},
      {root / "missing" / ".." / "agents" / "registry.json", true},
      {root / "." / "agents" / "", true},
      {root / "link_in" / "registry.json", true},
      {tree() / "state_link" / "agents", true},  // the root through a link to it
      {root / "..", false},
      {root / ".." / "other" / "agents" / "registry.json", false},
      // Below a missing directory the ".." is not resolvable by the kernel yet,
      // but a writer that creates the directory first lands outside.
      {root / "missing" / ".." / ".." / "other" / "agents" / "registry.json", false},
      {root / "a" / "b" / ".." / ".." / ".." / "other" / "agents", false},
      {root / "link_out" / "registry.json", false},
      {root / "link_in" / ".." / ".." / "other", false},  // ".." after a link leaves from its target
      {root / "dangling_out", false},
      {root / "loop_a" / "x", false},
      {tree() / "statex" / "agents", false},  // a longer name is not a child
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.string());
    EXPECT_EQ(lies_within(c.p, root), c.inside);
  }
  // The root itself is normalised the same way, so its spellings agree.
  EXPECT_TRUE(lies_within(root / "agents", tree() / "state_link"));
  EXPECT_TRUE(lies_within(root / "agents", tree() / "other" / ".." / "state"));
}

TEST(Containment, NormalisedForms) {
  fs::path root = tree() / "state";
  fs::create_directories(root / "agents");
  fs::create_symlink(root / "agents", root / "link_in");
  fs::path real = fs::canonical(root);
  EXPECT_EQ(normalised(root / "link_in" / "missing" / ".." / "x.json"), real / "agents" / "x.json");
  EXPECT_EQ(normalised(root / "missing" / "a" / ".." / ".." / "agents"), real / "agents");
  EXPECT_EQ(normalised(fs::path("/") / ".." / ".."), fs::path("/"));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  ASSERT_FALSE(ec);
  fs::current_path(root);
  EXPECT_EQ(normalised("agents/../link_in/r.json"), real / "agents" / "r.json");
  fs::current_path(cwd);
}
