/*
 * Checks the lock between real processes and the note drawn from its file. A forked child takes
 * the lock and reports over a pipe; killing it shows that the lock comes free although its record
 * stays behind. Other tests plant records by hand to find which ones yield a note, and block the
 * lock directory to make opening fail.
 */
#include "graph/lock/agent_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::agent_lock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Another process that takes the lock, reports that it holds it and keeps it
// until it is killed.
struct Holder {
  pid_t pid = -1;
  Holder(const paths::AgentsHome& home, const std::string& name) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The lock lives in this scope, which the child does not leave, so it is held until the
      // kill.
      auto lock = AgentLock::acquire(home, name, 5000ms);
      char c = lock ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      // The child must not return, or it would carry on with the test as a second copy.
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies before reporting gives end of file: c
    // stays 0 and held stays false.
    close(ready[1]);
    char c = 0;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    held = c == 'y';
  }
  void kill_now() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Reaping matters: an unreaped child still answers signal 0, and the note would go on naming
      // it.
      waitpid(pid, nullptr, 0);
      // Lets the destructor call this again without effect.
      pid = -1;
    }
  }
  ~Holder() { kill_now(); }
  bool held = false;
};

TEST(AgentLock, OtherProcessHoldsIt_WaiterGivesUpAndTheNoteNamesTheHolder) {
  auto home = paths::AgentsHome::at(testing::tree() / "home");
  Holder holder(home, "alpha");
  ASSERT_TRUE(holder.held);
  EXPECT_FALSE(AgentLock::acquire(home, "alpha", 0ms).has_value());
  // Long enough for several polls at 25 ms apart, all of them refused.
  EXPECT_FALSE(AgentLock::acquire(home, "alpha", 60ms).has_value());
  std::string note = agent_lock::holder_note(home, "alpha");
  std::string prefix = " (held by pid " + std::to_string(holder.pid) + " since ";
  ASSERT_EQ(note.rfind(prefix, 0), 0u) << note;
  // Cuts off the prefix and the closing bracket, leaving the time alone.
  std::string since = note.substr(prefix.size(), note.size() - prefix.size() - 1);
  // RFC 3339 in UTC with six fraction digits.
  ASSERT_EQ(since.size(), std::string("2026-01-01T00:00:00.000000+00:00").size()) << since;
  // The date and time to the second fill places 0 to 18, the point is at 19, six digits follow,
  // and the offset starts at 26.
  EXPECT_EQ(since[19], '.');
  EXPECT_EQ(since.substr(26), "+00:00");
  EXPECT_EQ(note.back(), ')');
  // Another name is free meanwhile.
  EXPECT_TRUE(AgentLock::acquire(home, "beta", 0ms).has_value());

  // A holder that dies releases the lock; its stale record gives no note and is replaced.
  holder.kill_now();
  EXPECT_EQ(agent_lock::holder_note(home, "alpha"), "");
  // The killed child had no chance to empty the file, so this lock is taken over a leftover
  // record.
  auto mine = AgentLock::acquire(home, "alpha", 0ms);
  ASSERT_TRUE(mine.has_value());
  auto rec = json_text::parse(testing::read_file(agent_lock::lock_path(home, "alpha")));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec)["pid"], getpid());
  EXPECT_EQ((*rec)["name"], "alpha");
  // The record keeps its members in the order they were written.
  EXPECT_EQ(rec->begin().key(), "pid");
}

TEST(AgentLock, DropEmptiesTheFileAndKeepsIt) {
  auto home = paths::AgentsHome::at(testing::tree() / "home");
  {
    auto lock = AgentLock::acquire(home, "w", 0ms);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(testing::read_file(agent_lock::lock_path(home, "w")).empty());
  }
  EXPECT_EQ(agent_lock::lock_path(home, "w"), home.path() / "locks" / "w.lock");
  // Only the contents go; the file stays, so a process that already has it open still competes for
  // the same lock.
  EXPECT_TRUE(fs::exists(agent_lock::lock_path(home, "w")));
  EXPECT_EQ(testing::read_file(agent_lock::lock_path(home, "w")), "");
  EXPECT_EQ(agent_lock::holder_note(home, "w"), "");
}

TEST(AgentLock, LockFileThatCannotBeOpenedGivesNothingAtOnce) {
  // "locks" is a regular file: no lock file can be made below it.
  auto home = paths::AgentsHome::at(testing::tree() / "home");
  // Creating the directory fails quietly, and opening the file below it then ends the attempt.
  testing::write_file(home.path() / "locks", "");
  EXPECT_FALSE(AgentLock::acquire(home, "x", 0ms).has_value());
}

TEST(AgentLockNote, OnlyAUsableRecordOfALiveProcessGivesANote) {
  auto home = paths::AgentsHome::at(testing::tree() / "home");
  const std::string me = std::to_string(getpid());
  // Usable records need a pid and a time but no name, and only their first line is read. The
  // refused ones include 2147483648, one past the highest pid accepted, and the live pid written
  // as a fraction or as a string.
  struct Case {
    std::string record;
    bool note;
  } cases[] = {
      {"{\"pid\":" + me + ",\"name\":\"n\",\"acquired_at\":\"2026-01-01T00:00:00.000000+00:00\"}\n", true},
      {"{\"pid\":" + me + ",\"acquired_at\":\"t\"}\nsecond line", true},
      {"{\"pid\":" + me + ",\"acquired_at\":\"\"}\n", false},
      {"{\"pid\":0,\"acquired_at\":\"t\"}\n", false},
      {"{\"pid\":-4,\"acquired_at\":\"t\"}\n", false},
      {"{\"pid\":2147483648,\"acquired_at\":\"t\"}\n", false},
      {"{\"pid\":" + me + ".0,\"acquired_at\":\"t\"}\n", false},
      {"{\"pid\":\"" + me + "\",\"acquired_at\":\"t\"}\n", false},
      {"not json\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    testing::write_file(agent_lock::lock_path(home, "n"), c.record);
    std::string note = agent_lock::holder_note(home, "n");
    EXPECT_EQ(!note.empty(), c.note) << c.record;
    if (c.note) {
      EXPECT_EQ(note.rfind(" (held by pid " + me + " since ", 0), 0u);
    }
  }
  EXPECT_EQ(agent_lock::holder_note(home, "missing"), "");
}

}  // namespace
}  // namespace jiv::agent_lock
