#include "os/file_id/file_id.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

// How two paths relate, as the callers that cache by inode rely on it.
enum class Same { Yes, No, Missing };

Same relation(const fs::path& a, const fs::path& b) {
  auto x = jiv::file_id::identify(a);
  auto y = jiv::file_id::identify(b);
  if (!x || !y) return Same::Missing;
  EXPECT_EQ(jiv::file_id::inode(a), x->ino);
  EXPECT_EQ(jiv::file_id::inode(b), y->ino);
  return x->dev == y->dev && x->ino == y->ino ? Same::Yes : Same::No;
}

}  // namespace

TEST(FileId, RelationTable) {
  fs::path a = tree() / "a";
  fs::path b = tree() / "b";
  write_file(a, "one");
  write_file(b, "one");
  fs::create_hard_link(a, tree() / "hard");
  fs::create_symlink(a, tree() / "soft");
  fs::create_symlink(tree() / "nowhere", tree() / "dangling");
  struct Case {
    fs::path x, y;
    Same want;
  };
  const Case cases[] = {
      {a, a, Same::Yes},
      {a, tree() / "hard", Same::Yes},
      {a, tree() / "soft", Same::Yes},  // links are followed
      {a, b, Same::No},                 // equal content is not the same file
      {a, tree() / "dir", Same::Missing},
      {a, tree() / "dangling", Same::Missing},
      {a, "", Same::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x.string() + " vs " + c.y.string());
    EXPECT_EQ(relation(c.x, c.y), c.want);
  }
  EXPECT_EQ(jiv::file_id::inode(tree() / "dangling"), std::nullopt);
}

TEST(FileId, ReplacingThePathChangesTheFileItNames) {
  fs::path p = tree() / "f";
  write_file(p, "old");
  auto before = jiv::file_id::identify(p);
  ASSERT_TRUE(before);
  write_file(tree() / "f.new", "new");
  // The old file stays open under another name, so its inode cannot be reused.
  fs::create_hard_link(p, tree() / "keep");
  fs::rename(tree() / "f.new", p);
  auto after = jiv::file_id::identify(p);
  ASSERT_TRUE(after);
  EXPECT_NE(after->ino, before->ino);
  EXPECT_EQ(jiv::file_id::inode(tree() / "keep"), before->ino);
}
