#include "base/tail/tail.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/testkit/test_env.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using jiv::tail::tail_bytes;
using jiv::tail::tail_text;

namespace {

fs::path file_with(const std::string& name, const std::string& bytes) {
  const fs::path p = jiv::testing::tree() / name;
  jiv::testing::write_file(p, bytes);
  return p;
}

}  // namespace

TEST(TailBytes, WindowsAreCutToWholeLines) {
  const fs::path three = file_with("three", "abc\ndef\ngh\n");
  const fs::path ten = file_with("ten", "0123\n56789");  // the last line has no line feed
  const fs::path long_line = file_with("long", std::string(40, 'x'));
  const fs::path last_lf = file_with("lastlf", std::string(40, 'x') + "\n");
  const fs::path empty = file_with("empty", "");
  const struct {
    fs::path path;
    std::size_t n;
    std::string want;
  } cases[] = {
      {ten, 10, "0123\n56789"},          // not larger than the window: whole
      {ten, 1000, "0123\n56789"},
      {three, 11, "abc\ndef\ngh\n"},
      {three, 10, "def\ngh\n"},          // starts inside abc
      {three, 8, "def\ngh\n"},           // starts on the line feed after abc
      {three, 7, "gh\n"},                // starts exactly at def, which is still dropped
      {three, 0, ""},
      {long_line, 10, ""},               // no line feed in the window
      {last_lf, 10, ""},                 // its only line feed is the last byte
      {empty, 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_bytes(c.path, c.n), c.want) << c.path.filename() << " n=" << c.n;
}

TEST(TailBytes, WhatCannotBeReadIsEmpty) {
  const fs::path dir = jiv::testing::tree() / "dir";
  fs::create_directories(dir);
  const fs::path fifo = jiv::testing::tree() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // CI runs as root, where a mode of 000 still reads; a FIFO and a directory
  // are the files a reader really cannot take a window of.
  for (const fs::path& p : {jiv::testing::tree() / "missing", dir, fifo}) {
    EXPECT_EQ(tail_bytes(p, 10), "") << p;
    EXPECT_EQ(tail_text(p, 10), "") << p;
  }
}

TEST(TailBytes, OnlyTheWindowOfALongFileIsTaken) {
  std::string big(1 << 20, 'a');
  big += "\nlast line\n";
  const fs::path p = file_with("big", big);
  EXPECT_EQ(tail_bytes(p, 64), "last line\n");
}

TEST(TailText, AnEndCutInsideACharacterEndsWithTheReplacement) {
  // "é" is two bytes; the file ends after its first.
  const fs::path p = file_with("cut", std::string("first\ncaf\xc3\xa9\ncaf\xc3"));
  EXPECT_EQ(tail_text(p, 12), "caf\xc3\xa9\ncaf\xef\xbf\xbd");
  EXPECT_EQ(tail_bytes(p, 12), "caf\xc3\xa9\ncaf\xc3");
}
