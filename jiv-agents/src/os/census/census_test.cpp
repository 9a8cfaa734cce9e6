/*
 * Checks the process census from two sides: parsing, descent, naming and tick conversion are fed
 * literal input, while the readers of live processes are held against getpid, getppid, the system
 * clock and forked children. Tests that look for themselves in a table find their own row by pid
 * first and stop if it is absent, since the later checks dereference it. Tests that fork reap
 * their own child. Several expect the running binary to be called test_os_census.
 */
#include <algorithm>
#include "os/census/census.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

namespace census = jiv::census;

TEST(Census, ParsesStatLinesWhoseNameHoldsParentheses) {
  struct Case {
    const char* text;
    bool ok;
    char state;
    std::uint32_t ppid;
    std::uint64_t ticks;
  };
  // A name may hold blanks, parentheses and newlines, so only the last closing parenthesis can end
  // it. In the second row the name is `a) b) (c`; after it come state Z, parent 7 and, as the
  // twentieth field counted from the state, start ticks 99.
  const Case cases[] = {
      {"12 (sh) S 1 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 4242 0 0", true, 'S', 1, 4242},
      {"12 (a) b) (c) Z 7 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", true, 'Z', 7, 99},
      {"12 (x\ny) R 3 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0", true, 'R', 3, 5},
      {"12 (sh) S 1 12", false, 0, 0, 0},                                                  // cut short
      {"12 sh S 1 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0", false, 0, 0, 0},     // no name
      {"12 (sh) S 1 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 x5 0 0", false, 0, 0, 0},  // not a number
      {"12 (sh) S -1 12 12 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0", false, 0, 0, 0},  // odd parent
  };
  for (const auto& c : cases) {
    auto got = census::parse_stat(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    // Rows meant to fail have no value to look into; their zeros are only fillers.
    if (!got) continue;
    EXPECT_EQ(got->state, c.state) << c.text;
    EXPECT_EQ(got->ppid, c.ppid) << c.text;
    EXPECT_EQ(got->start_ticks, c.ticks) << c.text;
  }
}

TEST(Census, StatLinesCarryCpuTimeAndResidentPages) {
  // User time 7 and system time 5 add up to 12 CPU ticks. The 9999 between the start ticks and the
  // 33 resident pages catches a reader that is one field off.
  auto got = census::parse_stat("12 (sh) S 1 12 12 0 -1 4194560 0 0 0 0 7 5 0 0 20 0 1 0 4242 9999 33 0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cpu_ticks, 12u);
  EXPECT_EQ(got->rss_pages, 33u);
  EXPECT_EQ(got->start_ticks, 4242u);
  // Starting at 99 makes the check fail unless the call writes a smaller count. Zero cannot be
  // demanded, because processes may exit while the table is being read.
  std::size_t unreadable = 99;
  auto table = census::process_table(&unreadable);
  EXPECT_LT(unreadable, 99u);
  auto me = std::find_if(table.begin(), table.end(),
                         [](const census::ProcessRow& r) { return r.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(me, table.end());
  EXPECT_GT(me->stat.rss_pages, 0u);
  // A start time is fixed for the life of a process, so two separate reads must agree, which CPU
  // ticks need not.
  EXPECT_EQ(me->stat.start_ticks, census::read_stat(getpid())->start_ticks);
}

TEST(Census, OwnProcessIsReadAndOutOfRangePidsAreNot) {
  auto me = census::read_stat(getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->ppid, static_cast<std::uint32_t>(getppid()));
  auto start = census::start_time_micros(getpid());
  ASSERT_TRUE(start);
  auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Boot-time based, so only a generous bound: it did not start in the future.
  EXPECT_LE(*start, static_cast<std::uint64_t>(now_us) + 2'000'000);
  // These do not fit a positive 32-bit pid. Narrowed too early, 4294967295 would become -1 and
  // 2147483648 a negative number, so the range has to be judged on the 64-bit value.
  for (std::int64_t pid : {0LL, -1LL, 2147483648LL, 4294967295LL, -2147483648LL}) {
    EXPECT_FALSE(census::read_stat(pid)) << pid;
    EXPECT_FALSE(census::start_time_micros(pid)) << pid;
    EXPECT_FALSE(census::pid_is_zombie(pid)) << pid;
  }
}

TEST(Census, AnExitedUnreapedChildIsAZombie) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers copied from the test runner by the fork.
  if (child == 0) _exit(0);
  bool zombie = false;
  // The child exits in its own time, so the state is polled, for about 10 seconds at most (2000
  // waits of 5 ms).
  for (int i = 0; i < 2000 && !zombie; ++i) {
    zombie = census::pid_is_zombie(child);
    if (!zombie) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(zombie);
  EXPECT_FALSE(census::pid_is_zombie(getpid()));
  // Reaping removes the kernel's entry for the child, so this has to follow the zombie check;
  // afterwards the pid has no process to report on.
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(census::pid_is_zombie(child));
}

// A child started with words holding blanks and an empty one: each word comes
// back whole, the empty one kept; this process's own words and program too.
TEST(Census, ArgumentWordsAndTheOwnProgramAreReadWhole) {
  // `ready` carries the child's output to the test and `input` feeds the child's standard input,
  // which keeps it alive while its arguments are read.
  int ready[2], input[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(input), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(ready[1], 1);
    ::dup2(input[0], 0);
    // Only the parent may hold the input's write end, or the shell's read never ends.
    for (int fd : {ready[0], ready[1], input[0], input[1]}) ::close(fd);
    ::execl("/bin/sh", "sh", "-c", "echo; read line", "say hello", "", "x", static_cast<char*>(nullptr));
    // Reached only when exec fails; the parent's read then meets end of file and returns 0 instead
    // of 1.
    _exit(127);
  }
  ::close(ready[1]);
  ::close(input[0]);
  char nl = 0;
  // Before exec the child still shows this test's own arguments, so its words may be read only
  // once the newline has arrived.
  ASSERT_EQ(::read(ready[0], &nl, 1), 1);  // the shell runs its script and waits on its input
  const auto words = census::argv_of(child);
  ::close(input[1]);
  ::close(ready[0]);
  // Closing the input's write end first gives the shell end of file, so it exits; waiting with
  // that end still open would hang.
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(words);
  // The words after the script become the shell's $0, $1 and $2, so they change nothing in what it
  // runs.
  EXPECT_EQ(*words, (std::vector<std::string>{"sh", "-c", "echo; read line", "say hello", "", "x"}));
  EXPECT_FALSE(census::argv_of(0));
  EXPECT_FALSE(census::argv_of(std::int64_t{1} << 31));

  const auto own = census::own_argv();
  ASSERT_FALSE(own.empty());
  EXPECT_NE(own.front().find("test_os_census"), std::string::npos) << own.front();
  EXPECT_EQ(census::argv_of(getpid()), own);
  std::error_code ec;
  const auto exe = census::own_executable(ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(exe.filename(), "test_os_census");
}

TEST(Census, TableHoldsThisProcessWithItsParentAndArguments) {
  auto table = census::process_table();
  auto me = std::find_if(table.begin(), table.end(),
                         [](const census::ProcessRow& r) { return r.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(me, table.end());
  EXPECT_EQ(me->ppid, static_cast<std::uint32_t>(getppid()));
  EXPECT_NE(me->command.find("test_os_census"), std::string::npos) << me->command;
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

TEST(Census, DescendantsFollowParentLinksInTableOrder) {
  std::vector<census::ProcessRow> rows = {
      {10, 1, "worker"}, {11, 10, "child"}, {12, 11, "grandchild"}, {13, 1, "other"}, {14, 12, "deep"}, {15, 13, "x"},
  };
  // Pid 14 is reached through 12 and 11, while 15 hangs under 13 and stays out.
  EXPECT_EQ(census::descendants(rows, 10), (std::vector<std::uint32_t>{11, 12, 14}));
  EXPECT_EQ(census::descendants(rows, 12), (std::vector<std::uint32_t>{14}));
  EXPECT_TRUE(census::descendants(rows, 15).empty());
  // A loop in the table ends after the step limit instead of running forever.
  std::vector<census::ProcessRow> loop = {{20, 21, "a"}, {21, 20, "b"}};
  EXPECT_TRUE(census::descendants(loop, 99).empty());
}

// A chain root <- 2 <- 3 ... : row k is k-1 generations below pid 1's child `root`.
std::vector<census::ProcRow> chain_of_census_rows(std::uint32_t root, int generations) {
  std::vector<census::ProcRow> rows{{root, 1}};
  // With root 1000 and 65 generations the last row is pid 1065 under 1064.
  for (int g = 1; g <= generations; ++g) rows.push_back({root + g, root + g - 1});
  return rows;
}

TEST(Census, DescendantsOfReportRowsAsTheWalkRules) {
  using Rows = std::vector<census::ProcRow>;
  using Pids = std::vector<std::uint32_t>;
  struct Case {
    const char* what;
    Rows rows;
    std::uint32_t root;
    Pids want;
  };
  // In the repeated-pid cases a row's first step is its own parent, and further steps use the last
  // row listed for a pid. With 20 under 99 and later under 10, pid 30 climbs through 20 to 10 and
  // is in, and 20 is reported once, for its second row. With those two rows swapped, 20 is in by
  // its first row but 30 climbs to 99 and is out.
  const Case cases[] = {
      {"children and grandchildren, the root left out", {{10, 1}, {20, 10}, {30, 20}, {40, 1}}, 10, {20, 30}},
      {"root 1 gathers every adopted tree, not what only passes pid 0",
       {{10, 1}, {20, 10}, {40, 1}, {50, 0}, {60, 50}, {1, 0}},
       1,
       {10, 20, 40}},
      {"a parent missing from the table breaks the chain", {{10, 1}, {30, 20}}, 10, {}},
      {"a repeated pid takes the later row's parent", {{20, 99}, {30, 20}, {20, 10}, {10, 1}}, 10, {30, 20}},
      {"a repeated pid whose later row leaves the root", {{20, 10}, {30, 20}, {20, 99}, {10, 1}}, 10, {20}},
      {"a loop ends the walk", {{5, 6}, {6, 5}}, 7, {}},
      {"an empty table", {}, 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(census::descendants(c.rows, c.root), c.want) << c.what;

  // A child is one generation below: 64 generations are in, the 65th is not.
  auto deep = census::descendants(chain_of_census_rows(1000, 65), 1000);
  // Pids 1001 to 1064 are the 64 generations let in; 1065 is the one left out.
  ASSERT_EQ(deep.size(), 64u);
  EXPECT_EQ(deep.back(), 1064u);
}

TEST(Census, StatTableNamesEachProcessByItsShortCommandName) {
  auto table = census::stat_table();
  ASSERT_TRUE(table.has_value());
  auto me = std::find_if(table->begin(), table->end(),
                         [](const census::NamedStat& r) { return r.pid == static_cast<std::uint32_t>(getpid()); });
  ASSERT_NE(me, table->end());
  // The kernel keeps the first 15 bytes of the program's file name.
  EXPECT_EQ(me->name, std::string("test_os_census").substr(0, 15));
  EXPECT_EQ(me->stat.ppid, static_cast<std::uint32_t>(getppid()));
}

TEST(Census, ShortNamesAndRunStatesTakeTheCensusForms) {
  using namespace std::string_literals;
  EXPECT_EQ(census::comm_string("sleep"), "sleep");
  EXPECT_EQ(census::comm_string("abcdefghijklmnopqrs"), "abcdefghijklmnop") << "the field holds 16 bytes";
  // The `s` suffix keeps the bytes after the NUL in the string; a plain literal would end there
  // before the call.
  EXPECT_EQ(census::comm_string("ab\0cd"s), "ab") << "up to the first NUL";
  EXPECT_EQ(census::comm_string("a\xff"), "a\xEF\xBF\xBD") << "invalid bytes are replaced";
  // A tracing stop counts as stopped, an uninterruptible wait becomes U and a dead process counts
  // as a zombie. Idle and unknown letters fall back to S.
  const std::pair<char, char> states[] = {{'R', 'R'}, {'T', 'T'}, {'t', 'T'}, {'D', 'U'}, {'Z', 'Z'},
                                          {'X', 'Z'}, {'S', 'S'}, {'I', 'S'}, {'W', 'S'}, {'?', 'S'}};
  for (auto [kernel, want] : states) EXPECT_EQ(census::census_state(kernel), want) << kernel;
}

namespace jiv {
namespace {

TEST(CensusTicks, TicksBecomeNanosecondsWithoutOverflowAndPidsListThisProcess) {
  EXPECT_EQ(census::ticks_to_ns(250, 100), 2'500'000'000u);
  // The fraction is dropped: a third of a second is 333,333,333 whole nanoseconds.
  EXPECT_EQ(census::ticks_to_ns(1, 3), 333'333'333u);
  // The product of 2^40 ticks and 10^9 passes 64 bits though the result does not.
  EXPECT_EQ(census::ticks_to_ns(std::uint64_t{1} << 40, 100), (std::uint64_t{1} << 40) * 10'000'000u);
  // Here the result itself passes 64 bits, so it stays at the largest value rather than wrapping
  // to a small one.
  EXPECT_EQ(census::ticks_to_ns(UINT64_MAX, 100), UINT64_MAX);
  // A rate of zero is taken as 100 ticks per second, so 7 ticks are 70 ms and nothing is divided
  // by zero.
  EXPECT_EQ(census::ticks_to_ns(7, 0), 70'000'000u);
  auto pids = census::list_pids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(::getpid())), pids->end());
}

}  // namespace
}  // namespace jiv
