/*
 * Checks how stop markers are read from and removed below `terminal-stop` in an agents home, using
 * real files in the test's tree. One test fills the directory with good and odd entries and
 * compares the whole listing; the other removes markers and watches both the files and standard
 * error.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "resume/wake/terminal_stop.h"

namespace jiv::terminal_stop {
namespace markers_testing {

namespace fs = std::filesystem;

TEST(TerminalMarkers, ValidNamesInByteOrderWithTrimmedSmallRegularContent) {
  const fs::path home = testing::tree() / "agents";
  const fs::path dir = home / "terminal-stop";
  testing::write_file(dir / "b0", "  second reason \n");
  testing::write_file(dir / "A0", "upper first\n");
  testing::write_file(dir / "a0", "lower");
  testing::write_file(dir / "a0.tmp", "dot");
  // At 65 characters this name is left out of the listing, while the 64-character one below is
  // kept.
  testing::write_file(dir / std::string(65, 'a'), "too long a name");
  testing::write_file(dir / std::string(64, 'c'), "longest name");
  testing::write_file(dir / "\xff\xfe", "not utf-8");
  // The name decides whether a marker is listed, not its content: this 4097-byte file, the
  // directory `ee` and the device-like `ff` all appear, with an empty reason.
  testing::write_file(dir / "dd", std::string(4097, 'x'));
  fs::create_directories(dir / "ee");
  ASSERT_TRUE(testing::make_device_like(dir / "ff"));
  auto got = read_markers(home);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& m : got) seen.emplace_back(m.session_id, m.reason);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"A0", "upper first"},
                                                                    {"a0", "lower"},
                                                                    {"b0", "second reason"},
                                                                    {std::string(64, 'c'), "longest name"},
                                                                    {"dd", ""},
                                                                    {"ee", ""},
                                                                    {"ff", ""}}));
  // A home with no marker directory reads as an empty list.
  EXPECT_TRUE(read_markers(testing::tree() / "nowhere").empty());
}

TEST(TerminalMarkers, RemovingAGoneMarkerSaysNothing) {
  const fs::path home = testing::tree() / "agents";
  testing::write_file(home / "terminal-stop" / "abc", "r");
  testing::write_file(home / "kept.txt", "not a marker");
  ::testing::internal::CaptureStderr();
  remove_marker(home, "abc");
  remove_marker(home, "abc");
  // Joined to the marker directory this name would resolve to `kept.txt` in the home, so the
  // file's survival shows that such a name is not followed.
  remove_marker(home, "../kept.txt");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(home / "terminal-stop" / "abc"));
  EXPECT_TRUE(fs::exists(home / "kept.txt"));
  EXPECT_EQ(err, "");
}

}  // namespace markers_testing
}  // namespace jiv::terminal_stop
