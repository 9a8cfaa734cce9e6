// The sent-notices file: which entries are open, the counts per scope, and the
// writer that drops the old entries and keeps every concurrent record.
#include "mail/notice_route/notice_route.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "home/paths/paths.h"

namespace jiv::notice_route {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Also appears as plain digits in the expected file texts below, so the two must change together.
constexpr std::int64_t kNow = 1'700'000'000;

// The clock stands still unless a test advances it, so ages are exact to the second. `entry` takes
// raw JSON for both values, which lets a test write a scope or a `ts` of the wrong type.
struct SentNotices : ::testing::Test {
  time_text::testing::FixedClock clock{time_text::Clock::time_point(std::chrono::seconds(kNow))};
  fs::path file() { return notice_route_dir().value() / "sent.json"; }
  void write(const std::string& text) { t::write_file(file(), text); }
  static std::string entry(const std::string& scope_json, const std::string& ts_json) {
    return R"({"scope":)" + scope_json + R"(,"ts":)" + ts_json + "}";
  }
};

TEST_F(SentNotices, TheFileLiesBesideTheAgentsHome) {
  t::EnvScope home{"JIV_AGENTS_HOME", "/a/b/agents"};
  EXPECT_EQ(notice_route_dir().value() / "sent.json", fs::path("/a/b/notice-route/sent.json"));
}

// A `ts` that is a fraction, a text or missing counts as sent at the epoch and is long closed. A
// future one gives a negative age and stays open.
TEST_F(SentNotices, OpenEntriesAreCountedPerTextScope) {
  const std::string now = std::to_string(kNow);
  const struct {
    std::string name, value;
    bool open;
  } cases[] = {
      {"a day less a second old", entry(R"("age")", std::to_string(kNow - 86399)), true},
      {"a day old", entry(R"("age")", std::to_string(kNow - 86400)), false},
      {"in the future", entry(R"("age")", std::to_string(kNow + 500)), true},
      {"a fraction", entry(R"("age")", "1.5e9"), false},
      {"a text", entry(R"("age")", R"("1700000000")"), false},
      {"no ts", R"({"scope":"age"})", false},
      {"negative", entry(R"("age")", "-1"), false},
  };
  for (const auto& c : cases) {
    write(R"({"k":)" + c.value + "}");
    auto counts = open_notice_counts();
    EXPECT_EQ(counts.count("age") ? counts["age"] : 0u, c.open ? 1u : 0u) << c.name;
  }
  // Only a, b, c and d count. An empty scope is still a text, while e has no scope, f has a
  // number, g is no object and h is too old.
  write(R"({"a":)" + entry(R"("s1")", now) + R"(,"b":)" + entry(R"("s1")", now) + R"(,"c":)" + entry(R"("s2")", now) +
        R"(,"d":)" + entry(R"("")", now) + R"(,"e":{"ts":)" + now + R"(},"f":)" + entry("7", now) +
        R"(,"g":[1],"h":)" + entry(R"("s3")", "0") + "}");
  EXPECT_EQ(open_notice_counts(), (std::map<std::string, std::uint32_t>{{"", 1}, {"s1", 2}, {"s2", 1}}));
}

TEST_F(SentNotices, AnythingButAnObjectReadsAsNoNotices) {
  for (const std::string& text : {std::string("[1,2]"), std::string("{not json"), std::string("")}) {
    write(text);
    EXPECT_TRUE(read_sent().empty()) << text;
    EXPECT_TRUE(open_notice_counts().empty()) << text;
    // Recording over an unreadable file starts afresh: the result holds the new entry alone.
    record_sent_notice("k1", "s");
    EXPECT_EQ(t::read_file(file()), R"({"k1":{"scope":"s","ts":1700000000}})") << text;
  }
  fs::remove(file());
  EXPECT_TRUE(open_notice_counts().empty());
}

// Of the old entries only "zz", 86000 seconds old, survives. "bad" is no object and reads as sent
// at the epoch, as good as "mm" with its `ts` of 5.
TEST_F(SentNotices, TheWriterDropsDayOldEntriesAndKeepsTheFileSorted) {
  write(R"({"old":)" + entry(R"("s")", std::to_string(kNow - 86400)) + R"(,"zz":)" +
        entry(R"("s")", std::to_string(kNow - 86000)) + R"(,"bad":"x","mm":)" + entry(R"("s")", "5") + "}");
  record_sent_notice("k", "");
  EXPECT_EQ(t::read_file(file()), R"({"k":{"scope":"","ts":1700000000},"zz":{"scope":"s","ts":1699914000}})");
  // Three seconds later "zz" is 86003 seconds old, still within 86399, so only "k" changes.
  clock.advance(std::chrono::seconds(3));
  record_sent_notice("k", "other");  // a key sent again is replaced
  EXPECT_EQ(t::read_file(file()), R"({"k":{"scope":"other","ts":1700000003},"zz":{"scope":"s","ts":1699914000}})");
}

// Six processes write 15 records each, which with the seed makes 91. A read made outside the lock
// would let one writer put back a file without another's record.
TEST_F(SentNotices, ConcurrentWritersKeepEveryRecord) {
  record_sent_notice("seed", "s");
  t::ChildProcesses children;
  constexpr int kWriters = 6, kEach = 15;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t p = ::fork();
    if (p == 0) {
      for (int i = 0; i < kEach; ++i) record_sent_notice("w" + std::to_string(w) + "-" + std::to_string(i), "s");
      ::_exit(0);
    }
    ASSERT_GT(p, 0);
    pids.push_back(p);
  }
  // Every writer must have finished before the count, or records still to come would look lost.
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_sent().size(), 1u + kWriters * kEach);
  EXPECT_EQ(open_notice_counts()["s"], 1u + kWriters * kEach);
  // No temporary is left beside the file.
  std::size_t files = 0;
  // The lock file stays behind by design and is not counted, so the one file left is `sent.json`.
  for (const auto& e : fs::directory_iterator(file().parent_path())) files += e.path().filename() != "sent.json.lock";
  EXPECT_EQ(files, 1u);
}

TEST_F(SentNotices, AHomeWithoutAParentHasNoFile) {
  // The parent of "/" is "/" itself, which the code treats as having no parent.
  t::EnvScope home{"JIV_AGENTS_HOME", "/"};
  EXPECT_EQ(notice_route_dir().error(), "notice_route: no agents home parent");
  EXPECT_TRUE(open_notice_counts().empty());
  record_sent_notice("k", "s");  // dropped, without a failure
}

}  // namespace
}  // namespace jiv::notice_route
