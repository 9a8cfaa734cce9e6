/*
 * Runs the plan lock against real files and a forked second process, and then checks the stamp,
 * node field and warning helpers. The `PlanLock` fixture points `HOME` into the test's own tree,
 * so `locks_dir()` falls there. Tests of contention make the locks directory, let a `Holder` take
 * the file, and only then call `acquire`, in this thread or in a waiter thread.
 */
#include "plans/plan_doc/lock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <thread>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "plans/plan_doc/stamps.h"

namespace jiv::plan_doc {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using namespace std::chrono_literals;

// Another process holding a lock file's flock until told to let go.
class Holder {
 public:
  // Returns only once the child has reported over `up`, so a test starts with the lock really
  // held. Nothing is ever written to `down`: closing its write end is the signal to let go.
  explicit Holder(const fs::path& file) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    // The child closes its own copy of the write end of `down`, without which its read would never
    // see end of file. It leaves through `_exit`, so the exit handlers and buffered output copied
    // from the test process do not run a second time.
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      // 'n' stands for a failed open or a failed flock, and makes the parent's check below fail.
      char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(up[1], &c, 1);
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char c = 0;
    EXPECT_EQ(::read(up[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(up[0]);
    release_ = down[1];
  }
  /// The holder drops the lock and exits.
  void release() {
    // A second call does nothing, so the destructor may follow an explicit release. Waiting for
    // the child means that its descriptor, and the lock with it, is gone on return.
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Also ends the child when a failed assertion leaves the test early.
  ~Holder() { release(); }

 private:
  pid_t pid_ = -1;
  // The write end of `down`; -1 once it is closed.
  int release_ = -1;
};

class PlanLock : public ::testing::Test {
 protected:
  EnvScope home{"HOME", (tree() / "home").string()};
};

TEST_F(PlanLock, LockFileNameAndPrivateDirectory) {
  fs::path plan = tree() / "plans" / "p.md";
  write_file(plan, "x");
  fs::path file = lock::lock_path_for(plan);
  EXPECT_EQ(file.parent_path(), tree() / "home" / ".jiv" / "locks");
  const std::string name = file.filename().string();
  // SHA-1 gives 20 bytes, written as 40 hex digits.
  ASSERT_EQ(name.size(), std::string("plan-.lock").size() + 40);
  EXPECT_TRUE(name.starts_with("plan-") && name.ends_with(".lock"));
  auto l = lock::PlanDocLock::acquire(plan, 2s);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->path(), file);
  EXPECT_EQ(jiv::testing::mode_of(tree() / "home" / ".jiv" / "locks"), 0700u);
  // Both levels are checked, since each missing directory is made by a `mkdir` of its own.
  EXPECT_EQ(jiv::testing::mode_of(tree() / "home" / ".jiv"), 0700u);
}

TEST_F(PlanLock, SpellingsOfOnePlanShareOneLock) {
  fs::path dir = tree() / "plans";
  write_file(dir / "p.md", "x");
  fs::create_directory_symlink(dir, tree() / "linked");
  const fs::path want = lock::lock_path_for(dir / "p.md");
  {
    // The working directory belongs to the whole process, so it is put back when the block ends,
    // also for the tests that run later.
    struct Cwd {
      fs::path saved = fs::current_path();
      ~Cwd() { fs::current_path(saved); }
    } cwd;
    fs::current_path(tree());
    EXPECT_EQ(lock::lock_path_for("plans/p.md"), want);
    // A plan not there yet: "." and "dir/.." spell its plain path.
    EXPECT_EQ(lock::lock_path_for("plans/./new.md"), lock::lock_path_for(tree() / "plans" / "new.md"));
    EXPECT_EQ(lock::lock_path_for("plans/sub/../new.md"), lock::lock_path_for(tree() / "plans" / "new.md"));
  }
  // The plan exists, so its canonical path goes through the link to the real directory.
  EXPECT_EQ(lock::lock_path_for(tree() / "linked" / "p.md"), want);
  EXPECT_NE(lock::lock_path_for(dir / "q.md"), want);
}

TEST_F(PlanLock, SecondProcessWaitsOrTimesOut) {
  fs::path plan = tree() / "p.md";
  const fs::path file = lock::lock_path_for(plan);
  // The holder opens the lock file itself before any `acquire` has made the directory.
  fs::create_directories(file.parent_path());
  Holder other(file);
  auto busy = lock::PlanDocLock::acquire(plan, 50ms);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "plan_doc_lock: " + file.string() + " busy > 0.05s");
  // A zero timeout still makes one attempt before it reports busy.
  auto whole = lock::PlanDocLock::acquire(plan, 0s);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "plan_doc_lock: " + file.string() + " busy > 0s");

  std::atomic<bool> got{false};
  // The long timeout leaves the release as the only expected end of the wait, even on a slow
  // machine.
  std::thread waiter([&] {
    auto l = lock::PlanDocLock::acquire(plan, 120s);
    got = static_cast<bool>(l);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);  // still held by the other process
  other.release();
  waiter.join();
  EXPECT_TRUE(got);
}

// A whole number of seconds is printed without a fraction: "1s", not "1.0s".
TEST_F(PlanLock, BusyTextOfWholeSeconds) {
  fs::path plan = tree() / "p.md";
  const fs::path file = lock::lock_path_for(plan);
  fs::create_directories(file.parent_path());
  Holder other(file);
  auto busy = lock::PlanDocLock::acquire(plan, 1s);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "plan_doc_lock: " + file.string() + " busy > 1s");
}

TEST_F(PlanLock, DeletedLockFileStartsTheWaiterOver) {
  fs::path plan = tree() / "p.md";
  const fs::path file = lock::lock_path_for(plan);
  fs::create_directories(file.parent_path());
  Holder other(file);
  const auto old_inode = jiv::testing::entry_of(file);
  ASSERT_TRUE(old_inode);
  // Filled by the waiter thread and read only after the join, so it needs no lock of its own.
  std::optional<Result<lock::PlanDocLock, std::string>> got;
  std::thread waiter([&] { got.emplace(lock::PlanDocLock::acquire(plan, 120s)); });
  // Time for about three polls of 20 ms, so the waiter has normally met the busy file before it is
  // removed.
  std::this_thread::sleep_for(60ms);
  // The old file's lock is not given up during the wait, so the waiter can succeed only through
  // the new file that its next open creates.
  fs::remove(file);  // the other process still holds the old file, now without a name
  waiter.join();
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error() : "");
  // The lock granted is on the file now at the name: another handle of it is refused.
  int probe = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  // A flock belongs to the open file description, so a second open conflicts even within one
  // process; `got` still holds the lock here.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

TEST_F(PlanLock, UncreatableLocksDirectory) {
  write_file(tree() / "flat", "x");
  // `HOME` is now a plain file: `mkdir` on it reports EEXIST, and the directory check after it
  // refuses. The error names the whole locks directory, not the level that failed.
  EnvScope flat("HOME", (tree() / "flat").string());
  auto l = lock::PlanDocLock::acquire(tree() / "p.md", 1s);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().starts_with("plan_doc_lock: mkdir " + (tree() / "flat" / ".jiv" / "locks").string() + ": "))
      << l.error();
}

TEST(PlanStamps, HexStampsAndAccessors) {
  const unsigned char bytes[] = {0, 15, 255};
  EXPECT_EQ(text::hex_lower(bytes, 3), "000fff");
  using std::chrono::system_clock;
  // 1767225600 seconds are 20454 days of 86400 seconds: 56 years of 365 days and 14 leap days
  // after 1970.
  EXPECT_EQ(stamp_at(system_clock::time_point(std::chrono::seconds(1767225600))), "2026-01-01T00:00:00Z");
  EXPECT_EQ(stamp_at(system_clock::time_point(std::chrono::seconds(-5))), "1970-01-01T00:00:00Z");
  using json_text::Json;
  using node_accessors::py_str;
  using node_accessors::s_field;
  EXPECT_EQ(py_str(Json(1.5)), "1.5");
  // Characters beyond ASCII are written as they are, not as escapes.
  EXPECT_EQ(py_str(Json::array({1, "é"})), "[1,\"é\"]");
  EXPECT_EQ(py_str(Json(nullptr)), "None");
  EXPECT_EQ(py_str(Json(true)), "True");
  EXPECT_EQ(py_str(Json("text")), "text");
  // Members keep the order they were given in, b before a.
  EXPECT_EQ(py_str(Json{{"b", 1}, {"a", 2}}), "{\"b\":1,\"a\":2}");
  // A number is not turned into text here, unlike in `py_str`.
  EXPECT_EQ(s_field(Json{{"k", 3}}, "k"), std::nullopt);
  EXPECT_EQ(s_field(Json{{"k", "v"}}, "k"), "v");
  EXPECT_EQ(s_field(Json::array({"k"}), "k"), std::nullopt);
  EXPECT_EQ(s_field(Json{{"j", "v"}}, "k"), std::nullopt);
}

TEST(PlanStamps, WriteOrWarn) {
  std::vector<std::string> warnings;
  codec::Fields f;
  f.insert("status", codec::Scalar{"done"});
  write_or_warn(tree() / "ok.md", f, "b", warnings);
  EXPECT_TRUE(warnings.empty());
  write_file(tree() / "flat", "x");
  // The parent of this path is a plain file, so the write fails and leaves exactly one warning.
  write_or_warn(tree() / "flat" / "p.md", f, "b", warnings);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: plan projection failed for " + (tree() / "flat" / "p.md").string() + ": "))
      << warnings[0];
}

}  // namespace
}  // namespace jiv::plan_doc
