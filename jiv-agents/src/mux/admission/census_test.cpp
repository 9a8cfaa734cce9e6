#include "mux/admission/census.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/admission/spawn.h"

namespace jiv::process_admission {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

TEST(CensusCount, CountsRootNamedProcessesAndEveryDescendantButNeverItself) {
  const std::set<std::string> roots{"jiv"};
  const std::uint32_t self = 50;
  const std::vector<ProcessRow> rows = {
      {"init", 1, 0},    {"jiv", 10, 1},   {"bash", 11, 10},  {"node", 12, 11},  // 10 and its tree
      {"jiv", 50, 1},    {"git", 51, 50},  {"sh", 52, 51},                       // self and its tree
      {"sshd", 60, 1},   {"bash", 61, 60},                                        // others
      {"orphan", 70, 99},                                                          // parent unknown
  };
  auto counted = counted_pids(rows, roots, self);
  ASSERT_TRUE(counted) << counted.error();
  EXPECT_EQ(*counted, (std::set<std::uint32_t>{10, 11, 12, 51, 52}));
}

TEST(CensusCount, AnAncestryCycleFailsTheAttempt) {
  const std::vector<ProcessRow> rows = {{"a", 5, 6}, {"b", 6, 5}};
  auto counted = counted_pids(rows, {"jiv"}, 1);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error(), "process ancestry cycle at pid=5");
}

TEST(CensusCount, RootNamesMatchTheKernelsCutName) {
  EXPECT_TRUE(is_root_name("jiv-agents-work", {"jiv-agents-worker", "jiv"}));
  EXPECT_TRUE(is_root_name("jiv", {"jiv-agents-worker", "jiv"}));
  EXPECT_FALSE(is_root_name("jiv-agents-wor", {"jiv-agents-worker", "jiv"}));
  EXPECT_FALSE(is_root_name("jivx", {"jiv"}));
}

TEST(CensusLedger, KeepsLiveChildrenOnceAndCountsOnlyThoseOutsideTheTree) {
  const std::vector<ProcessRow> rows = {{"sleep", 100, 1}, {"sleep", 101, 50}, {"jiv", 102, 1}, {"vim", 103, 1}};
  const std::set<std::uint32_t> counted = {101, 102};
  const std::map<std::uint32_t, std::uint64_t> starts = {{100, 7000}, {101, 7100}, {102, 7200}, {103, 9999}};
  auto start_of = [&](std::uint32_t pid) -> std::optional<std::uint64_t> {
    auto it = starts.find(pid);
    if (it == starts.end()) return std::nullopt;
    return it->second;
  };
  const std::string text =
      " +100:+7000 \r\n"  // blanks, plus signs and a CR are read
      "100:7000\n"        // a repeat: the first line wins
      "101:7100\n"        // counted through the tree already
      "102:7200\n"        // a root program
      "103:7300\n"        // pid reused by another process
      "104:7400\n"        // gone
      "garbage\n"
      "105:x\n"
      "\n";
  LedgerPass pass = pass_ledger(text, counted, rows, {"jiv"}, start_of);
  EXPECT_EQ(pass.kept, (std::vector<std::string>{"100:7000", "101:7100", "102:7200"}));
  EXPECT_EQ(pass.extra, 1u);
}

TEST(CensusLedger, StateDirectorySuffix) {
  struct Case {
    std::optional<std::string> e2e, ns;
    std::string want;
  } cases[] = {
      {"1", "a/b c", "test-a-b-c"},
      {"true", "a/b c", "global"},
      {"1", std::nullopt, "global"},
      {"1", "", "global"},
      {std::nullopt, "x", "global"},
      {"1", "Run42", "test-Run42"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_dir_suffix(c.e2e, c.ns), c.want) << c.ns.value_or("<unset>");
}

struct CensusLive : ::testing::Test {
  fs::path tmp = testing::tree() / "tmp-census";
  std::optional<EnvScope> env;
  void SetUp() override {
    fs::create_directories(tmp);
    env.emplace(std::map<std::string, std::optional<std::string>>{{"TMPDIR", tmp.string()}, {"JIV_E2E", std::nullopt}});
  }
  // Each sleeper outlives any run of a test, however slow the machine, and is
  // ended here: a sleeper that ended by itself would leave the ledger as a dead
  // child, and the census would rightly drop it.
  std::vector<pid_t> sleepers;
  void TearDown() override {
    // One already ended by its test may have had its pid reused since.
    for (pid_t p : sleepers)
      if (testing::read_file("/proc/" + std::to_string(p) + "/comm") == "sleep\n") ::kill(p, SIGKILL);
  }
  fs::path dir() { return admission_state_dir().value(); }
  fs::path ledger() { return dir() / kLedgerName; }
  // A sleeping child outside this process's tree: its parent exits at once, so
  // only the ledger keeps it in the census.
  pid_t detached_sleep() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t mid = ::fork();
    if (mid == 0) {
      pid_t leaf = ::fork();
      if (leaf == 0) {
        ::execl("/bin/sleep", "sleep", "3600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      (void)!::write(fds[1], &leaf, sizeof leaf);
      ::_exit(0);
    }
    pid_t leaf = -1;
    (void)!::read(fds[0], &leaf, sizeof leaf);
    ::close(fds[0]);
    ::close(fds[1]);
    ::waitpid(mid, nullptr, 0);
    // Wait until the leaf runs sleep, so its start time is final.
    // A loaded machine may take long over it: the bound is generous and only stops a hung run.
    for (int i = 0; i < 6000 && testing::read_file("/proc/" + std::to_string(leaf) + "/comm") != "sleep\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (leaf > 0) sleepers.push_back(leaf);
    return leaf;
  }
  std::uint64_t count() {
    Census c = process_census();
    EXPECT_TRUE(std::holds_alternative<CensusCount>(c));
    return std::holds_alternative<CensusCount>(c) ? std::get<CensusCount>(c).count : 0;
  }
};

TEST_F(CensusLive, ARecordedChildCountsWhileItLivesAndTheLedgerEmptiesAfter) {
  pid_t child = detached_sleep();
  ASSERT_GT(child, 0);
  ASSERT_TRUE(record_child(static_cast<std::uint32_t>(child)));
  const std::string line = testing::read_file(ledger());
  EXPECT_TRUE(std::regex_match(line, std::regex(std::to_string(child) + ":\\d+\n"))) << line;
  EXPECT_EQ(testing::mode_of(ledger()), 0600u);
  // The other tests of this program run beside it as processes of its name,
  // which the census counts through the tree as they come and go: the census is
  // set against the tree's own count taken just before it, until no process
  // came or went between the two.
  bool counted = false;
  for (int i = 0; i < 400 && !counted; ++i) {
    auto rows = snapshot_processes();
    auto roots = process_root_names();
    ASSERT_TRUE(rows && roots);
    auto tree = counted_pids(*rows, *roots, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(tree) << tree.error();
    counted = count() == tree->size() + 1;
    if (!counted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(counted) << "the recorded child never counted beside the tree";
  const std::string kept = testing::read_file(ledger());
  EXPECT_EQ(kept, line);  // already in its rewritten form: not written again
  ::kill(child, SIGKILL);
  // Gone only once its new parent has reaped it, which waits on that parent's turn.
  for (int i = 0; i < 6000 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  count();
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(CensusLive, AProcessHasAChildOnlyWhileOneLives) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    char c;
    (void)!::read(gate[0], &c, 1);
    ::_exit(0);
  }
  EXPECT_EQ(pid_has_child(static_cast<std::uint32_t>(::getpid())), true);
  EXPECT_EQ(pid_has_child(static_cast<std::uint32_t>(child)), false);
  ::close(gate[1]);
  ::close(gate[0]);
  ::waitpid(child, nullptr, 0);
}

TEST_F(CensusLive, RecordingAProcessAlreadyGoneWritesNothing) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(record_child(static_cast<std::uint32_t>(pid)));
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST_F(CensusLive, ALedgerPlantedAsALinkIsNeitherReadNorWrittenThrough) {
  const fs::path target = tmp / "outside.txt";
  testing::write_file(target, "precious\n");
  fs::create_symlink(target, ledger());
  Census c = process_census();
  ASSERT_TRUE(std::holds_alternative<CensusUnread>(c));
  EXPECT_NE(std::get<CensusUnread>(c).text.find("census unread after 4 reads over "), std::string::npos);
  EXPECT_NE(std::get<CensusUnread>(c).text.find("child marker ledger unavailable: "), std::string::npos);
  EXPECT_FALSE(record_child(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(testing::read_file(target), "precious\n");
}

TEST_F(CensusLive, ConcurrentRecordsAndCensusesLoseNoLine) {
  // Every live process of the machine is a child to record: many lines make each
  // census's read-to-rewrite span long enough for appends to land inside it. The
  // snapshot is held in a name: its rows live as long as the loop over them.
  auto machine = snapshot_processes();
  ASSERT_TRUE(machine);
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) children.push_back(detached_sleep());
  std::vector<std::uint32_t> pids(children.begin(), children.end());
  for (const auto& row : machine.value()) pids.push_back(row.pid);
  std::atomic<bool> done{false};
  // Each census finds a malformed line and so rewrites the ledger, while the
  // records append: an append between a census's read and its rewrite would be lost.
  std::thread censuses([&] {
    while (!done) {
      {
        LockOutcome lock = acquire_lock();
        ASSERT_TRUE(lock.lock) << lock.text;
        std::ofstream(ledger(), std::ios::app) << "junk\n";
        process_census();
      }
      // Longer than a waiting record's 5 ms retry, so the records are not starved
      // of the lock by censuses that follow each other at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (size_t i = w; i < pids.size(); i += 4) {
        EXPECT_TRUE(record_child(pids[i]));
        std::this_thread::sleep_for(std::chrono::microseconds(500));  // spread over many censuses
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  censuses.join();
  const std::string text = testing::read_file(ledger());
  std::set<std::uint32_t> recorded;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_match(line, std::regex("\\d+:\\d+|junk"))) << line;
    if (line != "junk") recorded.insert(static_cast<std::uint32_t>(std::stoul(line.substr(0, line.find(':')))));
  }
  size_t lost = 0;
  for (std::uint32_t pid : pids)
    if (marker_start_time(pid) && !recorded.contains(pid)) ++lost;
  EXPECT_EQ(lost, 0u);
  for (pid_t c : children) {
    EXPECT_TRUE(recorded.contains(static_cast<std::uint32_t>(c))) << c;
    ::kill(c, SIGKILL);
  }
}

TEST_F(CensusLive, SpawnsRecordOnlyChildrenThatAreNotProgramsOfThisSystem) {
  const fs::path jiv_dir = tmp / "jiv";
  fs::create_directories(jiv_dir);
  fs::create_symlink("/bin/true", jiv_dir / "jiv-agents");
  struct Case {
    std::string program;
    bool root;
  } cases[] = {{(jiv_dir / "jiv-agents").string(), true}, {"jiv", true}, {"/usr/bin/jiv/git", false},
               {"/usr/bin/git", false}, {"jivx", false}};
  for (const auto& c : cases) EXPECT_EQ(is_root_program(c.program), c.root) << c.program;

  auto root = std_status({(jiv_dir / "jiv-agents").string(), {}});
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_FALSE(fs::exists(ledger()));
  auto child = std_spawn({"sleep", {"30"}});
  ASSERT_TRUE(child) << child.error().text;
  EXPECT_TRUE(std::regex_match(testing::read_file(ledger()), std::regex(std::to_string(child->pid) + ":\\d+\n")));
  ::kill(child->pid, SIGKILL);
  auto status = wait_child(*child);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST_F(CensusLive, StatusIsTheChildsOwnAndAnUnrecordableChildIsKilled) {
  auto three = std_status({"sh", {"-c", "exit 3"}});
  ASSERT_TRUE(three) << three.error().text;
  EXPECT_EQ(WEXITSTATUS(*three), 3);
  auto missing = std_status({"no-such-program-here", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error, ENOENT);

  // A state directory that is not private refuses the record: the child must not outlive the spawn.
  ::chmod(dir().c_str(), 0755);
  const fs::path marker = tmp / "ran";
  auto refused = std_spawn({"sh", {"-c", "sleep 1; touch " + marker.string()}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("is not private to this user"), std::string::npos) << refused.error().text;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace jiv::process_admission
