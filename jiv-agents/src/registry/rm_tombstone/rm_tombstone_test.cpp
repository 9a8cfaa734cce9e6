/*
 * Exercises the tombstone store and the locked JSON array writer against real files in a test
 * tree. The lookup tests write the file by hand and pass their own clock, so ages are exact. The
 * write tests go through `record` or `update_json_array` and then read the bytes back. Two tests
 * fork, because the lock has to hold between processes, and their children leave through `_exit`
 * so that only the parent reports results.
 */
#include "registry/rm_tombstone/rm_tombstone.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::rm_tombstone {
namespace {

namespace fs = std::filesystem;

// `removed_at` is taken as Json rather than as an integer so that a case can store a number of the
// wrong type.
Json tomb(const std::string& sid, const std::string& shrt, const std::string& name, Json removed_at) {
  return Json{{"harness", "codex"}, {"session_id", sid}, {"short", shrt},           {"name", name},
              {"cwd", "/w"},        {"host_mode", ""},   {"removed_at", removed_at}};
}

// With `now` at 1000000, `s-edge` is stamped 913600 and is exactly 86400 seconds old, which still
// counts; `s-dead` at 913599 is one second past that. `s-float` is only a second old but fails
// because its stamp is not an integer. `s-1` and `ab12` each match two entries, and the later
// array element wins.
TEST(RmTombstone, LookupWalksNewestFirstAndSkipsTheDead) {
  fs::path home = testing::tree() / "home";
  const int64_t now = 1'000'000;
  Json arr = Json::array();
  arr.push_back(tomb("s-1", "ab12", "old-name", now - 100));
  arr.push_back(tomb("s-1", "ab12", "new-name", now - 10));
  arr.push_back(tomb("s-edge", "", "edge", now - kRetentionSecs));
  arr.push_back(tomb("s-dead", "", "dead", now - kRetentionSecs - 1));
  arr.push_back(tomb("s-float", "", "float", 999999.0));
  arr.push_back(tomb("s-future", "", "future", now + 5000));
  testing::write_file(home / "rm_tombstones.json", json_text::compact_dumps(arr));
  fs::path reg = home / "registry.json";
  struct Case {
    const char* id;
    const char* name;  // nullptr: no match
  } cases[] = {
      {"s-1", "new-name"},  {"ab12", "new-name"},   {"s-edge", "edge"}, {"s-dead", nullptr},
      {"s-float", nullptr}, {"s-future", "future"}, {"", nullptr},      {"S-1", nullptr},
  };
  // A case without a name expects no match and moves on early, since the checks below dereference
  // the result.
  for (const auto& c : cases) {
    auto got = lookup_removed_beside_at(reg, c.id, now);
    if (!c.name) {
      EXPECT_FALSE(got.has_value()) << c.id;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.id;
    EXPECT_EQ(got->name, c.name) << c.id;
  }
}

// Follows one file through several writes: [w1], then [w1, gone, extra], then [w1, extra, w2] once
// the next `record` has dropped the entry stamped 5. The entry with the additional key is a copy
// of w1, so its stamp is fresh and it survives.
TEST(RmTombstone, RecordDropsDeadEntriesKeepsForeignKeysAndReplacesNonArrays) {
  fs::path home = testing::tree() / "home";
  fs::create_directories(home);
  // Not an array: the next write starts over.
  testing::write_file(home / "rm_tombstones.json", R"({"x":1})");
  ASSERT_TRUE(record(home, "claude", "sid-a", "aa11", "w1", "/w", "interactive").has_value());
  auto doc = json_text::parse(testing::read_file(home / "rm_tombstones.json"));
  ASSERT_TRUE(doc && doc->is_array());
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)[0]["name"], "w1");
  // Sorted keys would put `cwd` first, so this shows that members stay in the order they were
  // written.
  EXPECT_EQ(std::string((*doc)[0].begin().key()), "harness");
  // Add a dead one and one with an extra key; the next record drops the first and keeps the second.
  ASSERT_TRUE(update_json_array(tombstones_path(home), [](Json& a) {
                Json extra = a[0];
                extra["added_by_other"] = true;
                a.push_back(tomb("gone", "", "gone", 5));
                a.push_back(extra);
              }).has_value());
  ASSERT_TRUE(record(home, "codex", "sid-b", "", "w2", "/w", "").has_value());
  doc = json_text::parse(testing::read_file(home / "rm_tombstones.json"));
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 3u);
  EXPECT_TRUE((*doc)[1].contains("added_by_other"));
  EXPECT_EQ((*doc)[2]["session_id"], "sid-b");
  // A blank session id writes nothing.
  ASSERT_TRUE(record(home, "codex", "  ", "", "w3", "/w", "").has_value());
  // The blank id is reported as success, so only the unchanged size shows that nothing was
  // appended.
  EXPECT_EQ(json_text::parse(testing::read_file(home / "rm_tombstones.json"))->size(), 3u);
  // Compact on disk: no blanks between tokens, no final newline.
  std::string text = testing::read_file(home / "rm_tombstones.json");
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(RmTombstone, LookupWithoutDirectoryReadsTheWorkingDirectory) {
  fs::path dir = testing::tree() / "cwd";
  fs::create_directories(dir);
  testing::write_file(dir / "rm_tombstones.json", json_text::compact_dumps(Json::array({tomb("s-9", "", "here", 0)})));
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test early.
  fs::path old = fs::current_path();
  fs::current_path(dir);
  auto got = lookup_removed_beside_at("registry.json", "s-9", 10);
  fs::current_path(old);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "here");
}

TEST(RmTombstone, WriterWaitsForAnotherWritersLock) {
  fs::path home = testing::tree() / "home";
  fs::create_directories(home);
  testing::write_file(home / "rm_tombstones.json", "[]");
  // Another writer holds the lock: a record waits for it instead of writing past it.
  int fd = ::open((home / "rm_tombstones.json.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The alarm is longer than the 30 seconds of `kLockWait`, so a lock timeout ends as exit
    // status 1, while a child that hangs is killed by the signal; the parent's wait ends either
    // way.
    alarm(60);
    auto r = record(home, "codex", "sid-c", "", "w", "/w", "");
    _exit(r ? 0 : 1);
  }
  // The pause gives the child time to reach the lock. The fork also gave the child a copy of `fd`
  // on the same open file, so the lock has to be released by an explicit LOCK_UN; closing the
  // parent's descriptor alone would leave it held.
  usleep(100 * 1000);
  EXPECT_EQ(testing::read_file(home / "rm_tombstones.json"), "[]");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(testing::read_file(home / "rm_tombstones.json").find("sid-c"), std::string::npos);
}

TEST(UpdateJsonArray, TheFirstCallCreatesTheLockAndTheTarget) {
  const fs::path dir = testing::tree() / "fresh" / "home";
  const fs::path target = dir / "wake_names.json";
  // New files lose the umask's bits, so it is fixed here for the 0644 check on the lock file;
  // under 077, for instance, the mode could not come out as 0644.
  testing::UmaskScope umask(022);
  // The temporary name is "{name}.json.{pid}.tmp" beside the target: the change
  // runs before the write, so the old temporary of a crashed writer is seen replaced.
  const fs::path tmp = dir / ("wake_names.json." + std::to_string(::getpid()) + ".tmp");
  ASSERT_TRUE(update_json_array(target, [&](Json& a) {
    testing::write_file(tmp, "left by a crashed writer");
    a.push_back(Json{{"session_id", "s1"}});
  }));
  EXPECT_EQ(testing::read_file(target), R"([{"session_id":"s1"}])");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(testing::mode_of(fs::path(target.string() + ".lock")), 0644u);
}

// Valid JSON of the wrong type and text that does not parse are treated alike: the old content is
// dropped, the call succeeds and only the new element remains.
TEST(UpdateJsonArray, AnObjectOrBrokenTextStartsAnEmptyArray) {
  const fs::path target = testing::tree() / "a.json";
  for (const char* old : {R"({"session_id":"x"})", "[1, 2", "", "\xff"}) {
    testing::write_file(target, old);
    ASSERT_TRUE(update_json_array(target, [](Json& a) {
      EXPECT_TRUE(a.is_array() && a.empty());
      a.push_back(7);
    }));
    EXPECT_EQ(testing::read_file(target), "[7]") << old;
  }
}

TEST(UpdateJsonArray, AFailedWriteKeepsTheOldContentAndReleasesTheLock) {
  const fs::path dir = testing::tree() / "blocked";
  fs::create_directories(dir);
  const fs::path target = dir / "a.json";
  testing::write_file(target, "[1]");
  // A directory where the temporary goes: the write cannot open it.
  fs::create_directories(dir / ("a.json." + std::to_string(::getpid()) + ".tmp") / "x");
  // The change has already run on the array in memory when the write fails, so the file must still
  // show [1]. The later call succeeds only if the failed one let go of the lock, and its [1,2]
  // shows that the failed change left no trace.
  EXPECT_FALSE(update_json_array(target, [](Json& a) { a.push_back(2); }));
  EXPECT_EQ(testing::read_file(target), "[1]");
  fs::remove_all(dir / ("a.json." + std::to_string(::getpid()) + ".tmp"));
  EXPECT_TRUE(update_json_array(target, [](Json& a) { a.push_back(2); }));
  EXPECT_EQ(testing::read_file(target), "[1,2]");
}

// Writers in two processes are serialised by the lock: no element is lost.
TEST(UpdateJsonArray, TwoProcessesAtOnceLoseNoElement) {
  const fs::path target = testing::tree() / "shared.json";
  constexpr int kEach = 60;
  // Each append is a full read, change and replace of the file. Without the lock both processes
  // could read the same array, and the later rename would discard the other's element.
  auto writer = [&](const char* tag) {
    for (int i = 0; i < kEach; ++i)
      if (!update_json_array(target, [&](Json& a) { a.push_back(std::string(tag) + std::to_string(i)); })) return false;
    return true;
  };
  pid_t pid = fork();
  if (pid == 0) {
    alarm(120);
    _exit(writer("child-") ? 0 : 1);
  }
  // The parent writes while the child does. Its outcome is kept and checked only after `waitpid`,
  // so the child is reaped and the file is final before it is read.
  const bool mine = writer("parent-");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(mine);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto doc = json_text::parse(testing::read_file(target));
  ASSERT_TRUE(doc && doc->is_array());
  // 60 appends from each of the two processes must leave 120 elements.
  EXPECT_EQ(doc->size(), 2u * kEach);
}

}  // namespace
}  // namespace jiv::rm_tombstone
