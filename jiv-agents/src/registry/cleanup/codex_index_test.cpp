/*
 * Runs the index edit on real files in a temporary tree and checks what ends up on disk: which
 * lines stay, whether the file was replaced, its mode, and what survives when another writer
 * appends in the middle of an edit. Concurrency is simulated without threads: the `between`
 * callback appends to the index after the replacement is written but before it is compared with
 * the index, so each append makes that attempt fail and start over.
 */
#include "registry/cleanup/codex_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::codex_index {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;
using testing::write_file;

// The edit writes its replacement while the old file still exists, so the two cannot share an
// inode number; a changed number therefore shows a rename, which comparing contents alone would
// not. A failed stat gives 0.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(CodexIndex, DropsExactlyTheSessionsLines) {
  struct Case {
    const char* name;
    std::string before;
    bool removed;
    std::string after;
  };
  const std::string a = R"({"session_id":"A","x":1})";
  const std::string s = R"({"session_id":"S","thread_name":"t"})";
  const Case cases[] = {
      {"one of three", a + "\n" + s + "\n" + R"({"session_id":"B"})" + "\n", true,
       a + "\n" + R"({"session_id":"B"})" + "\n"},
      {"crlf endings become lf, last line without newline", s + "\r\n" + a + "\r\n" + "tail", true,
       a + "\n" + "tail\n"},
      {"a non-JSON line naming the id is kept", "S is here\n" + s + "\n", true, "S is here\n"},
      {"a number id never matches a text id",
       R"({"session_id":5})"
       "\n",
       false,
       R"({"session_id":5})"
       "\n"},
      {"case and blanks differ",
       R"({"session_id":"s"})"
       "\n"
       R"({"session_id":" S"})"
       "\n",
       false,
       R"({"session_id":"s"})"
       "\n"
       R"({"session_id":" S"})"
       "\n"},
  };
  for (const auto& c : cases) {
    fs::path index = tree() / c.name / "session_index.jsonl";
    write_file(index, c.before);
    ino_t before = inode_of(index);
    auto r = cascade_codex_index(index, "S", "w1");
    ASSERT_OK(r);
    EXPECT_EQ(*r, c.removed) << c.name;
    EXPECT_EQ(read_file(index), c.after) << c.name;
    // An edit replaces the file; no edit leaves it alone.
    EXPECT_EQ(inode_of(index) == before, !c.removed) << c.name;
  }
}

// Missing is success with false, not an error, and the edit must not create an empty index on the
// way.
TEST(CodexIndex, MissingIndexIsNothingToRemove) {
  auto r = cascade_codex_index(tree() / "none" / "session_index.jsonl", "S", "w1");
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(tree() / "none" / "session_index.jsonl"));
}

TEST(CodexIndex, KeepsTheIndexModeAndLeavesNoTemporary) {
  fs::path index = tree() / "session_index.jsonl";
  write_file(index, R"({"session_id":"S"})"
                    "\n"
                    R"({"session_id":"A"})"
                    "\n");
  // 0640 differs from the 0600 the temporary file is created with, so the test fails if the mode
  // is not copied before the rename.
  ASSERT_EQ(::chmod(index.c_str(), 0640), 0);
  ASSERT_OK(cascade_codex_index(index, "S", "w1"));
  EXPECT_EQ(testing::mode_of(index) & 0777, 0640u);
  for (const auto& e : fs::directory_iterator(tree()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
}

// Attempts one and two each find a line more than they read and discard their replacement; the
// third sees no append and commits, so A, N1 and N2 remain in order and S is gone.
TEST(CodexIndex, AnAppendDuringTheRewriteIsKept) {
  fs::path index = tree() / "session_index.jsonl";
  write_file(index, R"({"session_id":"S"})"
                    "\n"
                    R"({"session_id":"A"})"
                    "\n");
  int appends = 0;
  auto append = [&] {
    // Codex appends on its own, without the edit's lock; the first two attempts see one each.
    if (appends >= 2) return;
    ++appends;
    int fd = ::open(index.c_str(), O_WRONLY | O_APPEND);
    std::string line = R"({"session_id":"N)" + std::to_string(appends) + "\"}\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  };
  auto r = cascade_codex_index_with(index, "S", "w1", append);
  ASSERT_OK(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(index), R"({"session_id":"A"})"
                              "\n"
                              R"({"session_id":"N1"})"
                              "\n"
                              R"({"session_id":"N2"})"
                              "\n");
}

// Every attempt sees another append, so the edit uses up its attempts and returns an error that
// carries the caller's label.
TEST(CodexIndex, AnIndexThatNeverSettlesIsLeftWhole) {
  fs::path index = tree() / "session_index.jsonl";
  write_file(index, R"({"session_id":"S"})"
                    "\n");
  int n = 0;
  auto append = [&] {
    int fd = ::open(index.c_str(), O_WRONLY | O_APPEND);
    std::string line = "{\"session_id\":\"x" + std::to_string(++n) + "\"}\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  };
  auto r = cascade_codex_index_with(index, "S", "w1", append);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(w1)"), std::string::npos);
  // `rfind` with position 0 is a prefix test: the session's line is still the first one.
  EXPECT_EQ(read_file(index).rfind(R"({"session_id":"S"})", 0), 0u);
  // One original line plus one for each callback run: no append was lost to a discarded attempt.
  EXPECT_EQ(split_lines(read_file(index)).size(), static_cast<size_t>(n) + 1);
}

}  // namespace
}  // namespace jiv::codex_index
