#include "daemon/blocking/blocking_bound.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using namespace jiv::blocking_bound;
using jiv::testing::tree;
using jiv::testing::write_file;

TEST(DirectoryBytes, SumsFilesAndLinksByTheirOwnSize) {
  fs::path d = tree() / "d";
  fs::create_directories(d / "empty");
  EXPECT_EQ(directory_bytes(d / "empty"), 0u);
  EXPECT_FALSE(directory_bytes(d / "missing"));
  write_file(d / "a", std::string(100, 'a'));
  write_file(d / "sub" / "deeper" / "b", std::string(20, 'b'));
  write_file(tree() / "large", std::string(100000, 'x'));
  fs::create_symlink(tree() / "large", d / "link");
  auto link_size = fs::read_symlink(d / "link").string().size();
  EXPECT_EQ(directory_bytes(d), 120u + link_size);
  // A spent budget gives nothing rather than a partial sum.
  EXPECT_FALSE(directory_bytes_until(d, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
}

TEST(DirectoryBytes, AWalkThatCannotListGivesNothing) {
  fs::path d = tree() / "u";
  write_file(d / "ok" / "f", "x");
  // Tests run as root, which reads every directory; a path that cannot be
  // listed as a directory stands in for an unreadable one.
  fs::create_directories(d / "gone");
  fs::create_symlink(d / "gone", d / "gone-link");
  fs::remove(d / "gone");
  EXPECT_TRUE(directory_bytes(d).has_value()) << "a dangling link is counted by its own size";
  write_file(d / "notdir", "x");
  EXPECT_FALSE(directory_bytes(d / "notdir"));
}

TEST(LineFilter, MatchesOnlyATextSessionId) {
  EXPECT_TRUE(read_matching_lines(R"({"session_id":"s1","x":1})", "s1"));
  EXPECT_FALSE(read_matching_lines(R"({"session_id":1})", "1"));
  EXPECT_FALSE(read_matching_lines("not json", "s1"));
  EXPECT_FALSE(read_matching_lines(R"({"session_id":"s2"})", "s1"));
  EXPECT_EQ(off_executor([] { return 7; }), 7);
}
