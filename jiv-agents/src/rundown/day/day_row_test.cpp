/*
 * Runs append_row against real files and checks that rows land whole and that no mutex directory
 * is left behind. Contention comes from threads and from forked processes, because a lock that
 * holds inside one process need not hold between two. Other cases drive the wait itself: a mutex
 * held until the timeout, one old enough to be taken over, and a directory that does not exist
 * yet. Rows have a fixed length within a test, so the journal can be cut at known offsets.
 */
#include "rundown/day/day_row.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testkit/test_env.h"
#include "claims/store/audit_events.h"

namespace jiv::day {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(DayAppendRow, AppendsWholeLinesUnderTheMutexAndReleasesIt) {
  const fs::path journal = t::tree() / "j" / "questions.jsonl";
  fs::create_directories(journal.parent_path());
  ASSERT_TRUE(append_row(journal, "{\"a\":1}\n"));
  std::vector<std::thread> writers;
  // Four writers of 25 rows give the 100 counted below, and each repeats its own letter so that a
  // mixed row shows.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(append_row(journal, std::string(200, static_cast<char>('a' + w)) + "\n"));
    });
  for (auto& th : writers) th.join();
  const std::string text = t::read_file(journal);
  EXPECT_EQ(text.substr(0, 8), "{\"a\":1}\n");
  std::size_t lines = 0;
  // The first row takes 8 bytes and each later one 200 letters plus a newline, so slices start at
  // 8, 209, 410. A torn row would mix letters or shift the newline.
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
  auto wrote = append_row(dir, "x\n");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "Is a directory");
  EXPECT_FALSE(fs::exists(dir.string() + ".lock.d"));
}

TEST(DayAppendRow, AMissingDirectoryIsMadeRatherThanWaitedFor) {
  const fs::path journal = t::tree() / "not" / "yet" / "questions.jsonl";
  // The short wait separates the two outcomes: a missing parent taken for a held mutex would end
  // in the timeout text.
  ASSERT_TRUE(append_row_within(journal, "row\n", std::chrono::milliseconds(100)));
  EXPECT_EQ(t::read_file(journal), "row\n");
  const fs::path blocked = t::tree() / "a-file";
  t::write_file(blocked, "");
  auto refused = append_row_within(blocked / "questions.jsonl", "row\n", std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

TEST(DayAppendRow, TheMutexSitsBesideTheFile) {
  struct Case {
    fs::path path;
    fs::path lock;
  };
  // "/j/" has an empty file name and the byte ff never occurs in UTF-8, so both fall back to
  // events.jsonl.
  for (const auto& c : std::vector<Case>{
           {"/j/questions.jsonl", "/j/questions.jsonl.lock.d"},
           {"events.jsonl", "./events.jsonl.lock.d"},
           {"/j/", "/j/events.jsonl.lock.d"},
           {fs::path("/j/bad\xff"), "/j/events.jsonl.lock.d"},
       })
    EXPECT_EQ(lock_dir_of(c.path), c.lock) << c.path;
}

TEST(DayAppendRow, AHeldMutexTimesOutWithoutTouchingTheFile) {
  const fs::path journal = t::tree() / "held" / "events.jsonl";
  fs::create_directories(journal.parent_path());
  t::write_file(journal, "before\n");
  const fs::path lock = lock_dir_of(journal);
  const auto held = claims::acquire_dir_mutex(lock, std::chrono::seconds(5), false);
  ASSERT_TRUE(held);
  auto wrote = append_row_within(journal, "row\n", std::chrono::milliseconds(300));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), "lock timeout: " + lock.string());
  EXPECT_EQ(t::read_file(journal), "before\n");
  claims::release_dir_mutex(lock, *held);
}

TEST(DayAppendRow, AStaleMutexIsTakenOver) {
  const fs::path journal = t::tree() / "stale" / "events.jsonl";
  fs::create_directories(lock_dir_of(journal));
  // Nobody releases this directory, so success can only come from taking it over because of its
  // age.
  fs::last_write_time(lock_dir_of(journal), fs::file_time_type::clock::now() - std::chrono::minutes(10));
  ASSERT_TRUE(append_row_within(journal, "row\n", std::chrono::seconds(5)));
  EXPECT_EQ(t::read_file(journal), "row\n");
  EXPECT_FALSE(fs::exists(lock_dir_of(journal)));
}

TEST(DayAppendRow, TwoProcessesAppendingAtOnceBothLandWhole) {
  const fs::path journal = t::tree() / "procs" / "events.jsonl";
  fs::create_directories(journal.parent_path());
  std::vector<pid_t> kids;
  for (char c : {'p', 'q'}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which keeps it from running the parent's remaining tests;
    // its exit status carries the result.
    if (pid == 0) {
      bool ok = true;
      // The append stands before "&& ok", so one failure does not skip the rows after it.
      for (int i = 0; i < 50; ++i) ok = append_row(journal, std::string(4096, c) + "\n") && ok;
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = t::read_file(journal);
  ASSERT_EQ(text.size(), 100u * 4097u);
  std::size_t ps = 0;
  for (std::size_t at = 0; at < text.size(); at += 4097) {
    const std::string line = text.substr(at, 4097);
    EXPECT_EQ(line, std::string(4096, line[0]) + "\n");
    ps += line[0] == 'p';
  }
  EXPECT_EQ(ps, 50u);
}

}  // namespace
}  // namespace jiv::day
