/*
 * These tests write a log file of known content and read parts of it through read_into, keeping
 * one string across all the cases so that each read starts with what the previous one left. A
 * fresh read_from with the same arguments must give the same bytes. A separate test covers the
 * failing read.
 */
#include "daemon/logs/logs_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::logs {
namespace logs_follow_test {

namespace t = jiv::testing;

// A follow reads every poll into one kept buffer; what it holds from an
// earlier, longer read must never leak into a later message.
TEST(ReadInto, AKeptBufferHoldsExactlyTheBytesFromTheOffsetUpToTheCap) {
  const auto path = t::tree() / "log";
  std::string content(300 * 1024, 'a');
  // The repeating alphabet makes a read from a slightly wrong offset differ in content and not
  // just in length.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  t::write_file(path, content);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* what;
    uint64_t offset;
    size_t cap;
    size_t want;
  } cases[] = {
      {"the whole file past the first buffer's size", 0, kReadCap, content.size()},
      {"a short tail after a long read", content.size() - 10, kReadCap, 10},
      {"the cap stops the read", 5, 100 * 1024, 100 * 1024},
      {"the end of the file reads nothing", content.size(), kReadCap, 0},
      {"an offset past the end reads nothing", content.size() + 7, kReadCap, 0},
  };
  std::string kept;
  for (const auto& c : cases) {
    ASSERT_TRUE(read_into(fd, c.offset, kept, c.cap)) << c.what;
    ASSERT_EQ(kept.size(), c.want) << c.what;
    // substr throws when its start lies past the end, so the offset is clamped to the content size
    // for the case seven bytes beyond it.
    EXPECT_EQ(kept, content.substr(std::min<uint64_t>(c.offset, content.size()), c.want)) << c.what;
    auto fresh = read_from(fd, c.offset, c.cap);
    ASSERT_TRUE(fresh) << c.what;
    EXPECT_EQ(*fresh, kept) << c.what;
  }
  ::close(fd);
}

// Descriptor -1 makes the system read fail, and the earlier text must be gone afterwards.
TEST(ReadInto, AFailedReadLeavesTheBufferEmptyAndSaysWhy) {
  std::string kept = "left over";
  auto r = read_into(-1, 0, kept);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(kept.empty());
}

}  // namespace logs_follow_test
}  // namespace jiv::logs
