#include "os/safe_read/safe_read.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using jiv::safe_read::ReadError;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

using Kind = ReadError::Kind;

struct Outcome {
  std::optional<std::string> text;
  std::optional<Kind> kind;
};

Outcome outcome(const jiv::Result<std::string, ReadError>& r) {
  if (r) return {*r, std::nullopt};
  return {std::nullopt, r.error().kind};
}

}  // namespace

// Every kind of thing a hostile process can leave where a state file is expected;
// a FIFO or a device must come back at once as not usable, never block or stream.
TEST(SafeRead, WhatIsReadAndWhatIsRefused) {
  write_file(tree() / "small", "pid 12\n");
  write_file(tree() / "at_cap", std::string(8, 'x'));
  write_file(tree() / "over_cap", std::string(9, 'x'));
  fs::create_directories(tree() / "dir");
  ASSERT_EQ(::mkfifo((tree() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tree() / "fifo", tree() / "to_fifo");
  fs::create_symlink("/dev/zero", tree() / "to_zero");
  fs::create_symlink("/dev/null", tree() / "to_null");
  fs::create_symlink(tree() / "small", tree() / "to_small");
  fs::create_symlink(tree() / "nowhere", tree() / "dangling");
  write_file(tree() / "empty", "");

  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"small", "pid 12\n", std::nullopt},
      {"to_small", "pid 12\n", std::nullopt},  // a link to a regular file is followed
      {"empty", "", std::nullopt},
      {"at_cap", std::string(8, 'x'), std::nullopt},
      {"over_cap", std::nullopt, Kind::too_large},
      {"missing", std::nullopt, Kind::missing},
      {"dangling", std::nullopt, Kind::missing},
      {"dir", std::nullopt, Kind::not_regular},
      {"fifo", std::nullopt, Kind::not_regular},
      {"to_fifo", std::nullopt, Kind::not_regular},
      {"to_zero", std::nullopt, Kind::not_regular},
      {"to_null", std::nullopt, Kind::not_regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = outcome(jiv::safe_read::read_regular(tree() / c.name, 8));
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.kind, c.kind);
    // A mapping is refused or given exactly as a read is.
    auto mapped = jiv::safe_read::map_regular(tree() / c.name, 8);
    EXPECT_EQ(mapped ? std::optional<std::string>(std::string(mapped->view())) : std::nullopt, c.text);
    EXPECT_EQ(mapped ? std::nullopt : std::optional<Kind>(mapped.error().kind), c.kind);
  }
}

// A file is read to its end whatever size its open saw: a file the kernel
// reports as empty while it holds text (as /proc's do) is read whole and held
// to the cap, and a long file comes whole.
TEST(SafeRead, FilesAreReadToTheirEndWhateverSizeTheOpenSaw) {
  const fs::path proc = "/proc/self/cmdline";
  struct stat st {};
  ASSERT_EQ(::stat(proc.c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 0) << "no longer a file that reports no size";
  std::ifstream in(proc, std::ios::binary);
  const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(cmdline.size(), 4u);
  const std::string long_text(200000, 'x');
  write_file(tree() / "long", long_text);

  struct Case {
    const char* what;
    jiv::Result<std::string, ReadError> got;
    std::optional<std::string> text;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"no size reported", jiv::safe_read::read_regular(proc, 1 << 20), cmdline, std::nullopt},
      {"no size reported, held to its exact length", jiv::safe_read::read_regular(proc, cmdline.size()), cmdline,
       std::nullopt},
      {"no size reported, past the cap", jiv::safe_read::read_regular(proc, cmdline.size() - 1), std::nullopt,
       Kind::too_large},
      {"no size reported, its head", jiv::safe_read::read_regular_prefix(proc, 4), cmdline.substr(0, 4), std::nullopt},
      {"long", jiv::safe_read::read_regular(tree() / "long", long_text.size()), long_text, std::nullopt},
      {"long, its middle", jiv::safe_read::read_regular_span(tree() / "long", 70000, 100000),
       long_text.substr(70000, 100000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = outcome(c.got);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.kind, c.kind);
  }
}

// The view is the file as it was opened, and it moves with its owner.
TEST(SafeRead, MappingShowsTheFileAsOpened) {
  write_file(tree() / "log", "one\ntwo\n");
  auto mapped = jiv::safe_read::map_regular(tree() / "log", 1024);
  ASSERT_TRUE(mapped);
  {
    int fd = ::open((tree() / "log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "three\n", 6), 6);
    ::close(fd);
  }
  jiv::safe_read::MappedFile kept = std::move(*mapped);
  EXPECT_EQ(kept.view(), "one\ntwo\n");
  EXPECT_EQ(mapped->view(), "");
  jiv::safe_read::MappedFile again;
  again = std::move(kept);
  EXPECT_EQ(again.view(), "one\ntwo\n");
}

TEST(SafeRead, ErrorsNameThePathAndTheReason) {
  ASSERT_EQ(::mkfifo((tree() / "fifo").c_str(), 0600), 0);
  write_file(tree() / "big", std::string(100, 'x'));
  auto fifo = jiv::safe_read::read_regular(tree() / "fifo", 8);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), (tree() / "fifo").string() + ": is not a regular file");
  auto big = jiv::safe_read::read_regular(tree() / "big", 8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), (tree() / "big").string() + ": is larger than the 8 bytes allowed");
  auto gone = jiv::safe_read::read_regular(tree() / "gone", 8);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), (tree() / "gone").string() + ": No such file or directory");
}

// The head reader takes the first bytes of a long file but still refuses what is
// not a regular file: a link to /dev/zero would otherwise fill the whole prefix.
TEST(SafeRead, PrefixReadsTheHeadOfLongFilesOnly) {
  write_file(tree() / "long", "first line\n" + std::string(1000, 'y'));
  fs::create_symlink("/dev/zero", tree() / "to_zero");
  EXPECT_EQ(outcome(jiv::safe_read::read_regular_prefix(tree() / "long", 5)).text, "first");
  EXPECT_EQ(outcome(jiv::safe_read::read_regular_prefix(tree() / "long", 5000)).text,
            "first line\n" + std::string(1000, 'y'));
  EXPECT_EQ(outcome(jiv::safe_read::read_regular_prefix(tree() / "to_zero", 5)).kind, Kind::not_regular);
}

// Writers meet the same things: a FIFO opened for writing would wait for a
// reader, a socket cannot be opened at all. Both are refused at once, a regular
// file is opened in place, and an appended file left wider than asked is narrowed.
TEST(SafeRead, WritersOpenRegularFilesOnly) {
  ASSERT_EQ(::mkfifo((tree() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", tree() / "to_null");
  write_file(tree() / "lock", "12 34\n");
  for (const char* name : {"fifo", "to_null"}) {
    SCOPED_TRACE(name);
    auto w = jiv::safe_read::open_regular(tree() / name, O_WRONLY | O_CREAT, 0666);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::not_regular);
    auto a = jiv::safe_read::open_regular_append(tree() / name, 0600);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, Kind::not_regular);
  }
  auto lock = jiv::safe_read::open_regular(tree() / "lock", O_WRONLY | O_CREAT, 0666);
  ASSERT_TRUE(lock);
  ::close(*lock);
  EXPECT_EQ(jiv::testing::read_file(tree() / "lock"), "12 34\n");  // opened in place, not truncated

  write_file(tree() / "journal", "one\n");
  ::chmod((tree() / "journal").c_str(), 0644);
  auto fd = jiv::safe_read::open_regular_append(tree() / "journal", 0600);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "two\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(jiv::testing::read_file(tree() / "journal"), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat((tree() / "journal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SafeRead, SpanReadsFromAnOffset) {
  write_file(tree() / "log", "old lines\nnew line\n");
  EXPECT_EQ(outcome(jiv::safe_read::read_regular_span(tree() / "log", 10, 100)).text, "new line\n");
  EXPECT_EQ(outcome(jiv::safe_read::read_regular_span(tree() / "log", 10, 3)).text, "new");
  EXPECT_EQ(outcome(jiv::safe_read::read_regular_span(tree() / "log", 500, 3)).text, "");
}

TEST(SafeRead, TailKeepsTheLastBytesOfAnyLength) {
  fs::path p = tree() / "log";
  std::string body(200000, 'a');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  write_file(p, body);
  struct Case {
    size_t n;
    std::string want;
  } cases[] = {{0, ""}, {5, body.substr(body.size() - 5)}, {65536, body.substr(body.size() - 65536)}, {500000, body}};
  for (const auto& c : cases) {
    auto got = jiv::safe_read::read_regular_tail(p, c.n);
    ASSERT_TRUE(got) << c.n;
    EXPECT_EQ(*got, c.want) << c.n;
  }
  fs::create_directories(tree() / "dir");
  auto dir = jiv::safe_read::read_regular_tail(tree() / "dir", 10);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, Kind::not_regular);
}

// A stream is read to its end or one byte past the cap, whatever sits on the other
// end; the refusal reads as a file's over its cap does, with the stream's name.
TEST(SafeRead, StreamsAreReadUpToTheirCap) {
  struct Case {
    std::string sent;
    std::optional<std::string> got;  // nothing: refused as too large
  };
  const Case cases[] = {
      {"", ""},
      {"12345678", "12345678"},
      {"123456789", std::nullopt},
      {std::string(100000, 'z'), std::nullopt},
  };
  // The reader leaves before the writer of the larger cases is done.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent.substr(0, 20));
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Written from a thread: the larger cases do not fit the pipe's buffer.
    std::thread writer([&] {
      size_t off = 0;
      while (off < c.sent.size()) {
        ssize_t n = ::write(p[1], c.sent.data() + off, c.sent.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(p[1]);
    });
    std::string out = "kept:";
    auto r = jiv::safe_read::append_all(p[0], jiv::safe_read::kStdinName, 8, out);
    ::close(p[0]);
    writer.join();
    if (c.got) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(out, "kept:" + *c.got);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::too_large);
      EXPECT_EQ(r.error().message(), "standard input: is larger than the 8 bytes allowed");
      EXPECT_EQ(out, "kept:" + c.sent.substr(0, 8));
    }
  }
  ::signal(SIGPIPE, old_pipe);
  // A failed read is an I/O error, and what came before it stays.
  fs::create_directories(tree() / "dir");
  int dir = ::open((tree() / "dir").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  std::string out = "kept";
  auto r = jiv::safe_read::append_all(dir, jiv::safe_read::kStdinName, 8, out);
  ::close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::io);
  EXPECT_EQ(out, "kept");
}

TEST(SafeRead, LinesAreReadUpToTheirCap) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ab\ncd", {"ab", "cd"}},
      {"ab\n", {"ab"}},
      {"", {}},
      {"\n\n", {"", ""}},
      {"abcd\nx", {"abcd", "x"}},
      // A line past the cap ends the input there.
      {"ab\nabcde\nx\n", {"ab"}},
      {"a\r\n", {"a\r"}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<std::string> got;
    std::string line;
    while (jiv::safe_read::read_line(in, line, 4)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.text;
  }
}

TEST(SafeRead, EachLineStreamsAFileLineByLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // A line of 9000 bytes spans two buffers; one of 20000 passes the cap below.
  const std::string across(9000, 'a');
  const std::string overlong(20000, 'b');
  const Case cases[] = {
      {"ab\ncd", {"ab", "cd"}},
      {"ab\r\ncd\r\n", {"ab", "cd"}},
      {"", {}},
      {"\n\n", {"", ""}},
      {"x\r", {"x"}},
      {across + "\n" + "tail", {across, "tail"}},
      // The line past the cap is dropped; its neighbours are not.
      {"a\n" + overlong + "\nz\n", {"a", "z"}},
      {"a\n" + overlong, {"a"}},
  };
  const fs::path file = tree() / "lines.jsonl";
  for (const auto& c : cases) {
    write_file(file, c.text);
    std::vector<std::string> got;
    auto r = jiv::safe_read::each_line(file, 10000, [&](std::string_view line) {
      got.emplace_back(line);
      return true;
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got, c.lines) << c.text.substr(0, 20);
  }
  // The reader stops when asked.
  write_file(file, "1\n2\n3\n");
  std::vector<std::string> got;
  ASSERT_TRUE(jiv::safe_read::each_line(file, 100, [&](std::string_view line) {
    got.emplace_back(line);
    return got.size() < 2;
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  // Missing files and FIFOs are errors, and a FIFO is never waited on.
  auto missing = jiv::safe_read::each_line(tree() / "none", 100, [](std::string_view) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::missing);
  const fs::path fifo = tree() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = jiv::safe_read::each_line(fifo, 100, [](std::string_view) { return true; });
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().kind, Kind::not_regular);
}
