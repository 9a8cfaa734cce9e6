#include "rundown/day/day_row.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::day {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(DayAppendRow, AppendsWholeLinesUnderTheMutexAndReleasesIt) {
  const fs::path journal = t::tree() / "j" / "questions.jsonl";
  fs::create_directories(journal.parent_path());
  ASSERT_TRUE(append_row(journal, "{\"a\":1}"));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(append_row(journal, std::string(200, static_cast<char>('a' + w))));
    });
  for (auto& th : writers) th.join();
  const std::string text = t::read_file(journal);
  EXPECT_EQ(text.substr(0, 8), "{\"a\":1}\n");
  std::size_t lines = 0;
  for (std::size_t at = 8; at < text.size(); at += 201) {
    ++lines;
    const std::string line = text.substr(at, 201);
    EXPECT_EQ(line, std::string(200, line[0]) + "\n") << "lines never interleave";
  }
  EXPECT_EQ(lines, 100u);
  EXPECT_FALSE(fs::exists(journal.string() + ".lock.d"));
}

TEST(DayAppendRow, FailuresAreTexts) {
  const fs::path dir = t::tree() / "a-directory";
  fs::create_directories(dir);
  auto wrote = append_row(dir, "x");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "Is a directory");
  EXPECT_FALSE(fs::exists(dir.string() + ".lock.d"));
}

}  // namespace
}  // namespace jiv::day
