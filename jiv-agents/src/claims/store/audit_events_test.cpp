/*
 * Tests the choice of journal, the reporting of failed appends and the directory mutex against
 * real files in a test tree. Staleness is produced by moving a directory's modification time back
 * instead of sleeping, and contention by a forked child. Captured standard error serves to check
 * the messages that the functions report beside their results.
 */
#include "claims/store/audit_events.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace claims = jiv::claims;
namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;

namespace {

// A journal that has no store yet counts as zero events. The count comes from the store's table,
// not from lines of the journal file.
std::int64_t events_in(const fs::path& journal) {
  auto store = jiv::event_store::try_store_path(journal);
  if (!store || !fs::exists(*store)) return 0;
  auto c = jiv::store_conn::open_read(*store);
  return c->query_int("SELECT count(*) FROM events")->value_or(0);
}

// Sets a directory's modification time `secs` seconds into the past.
void age(const fs::path& p, int secs) {
  // The two entries are access time and modification time, in that order; both get the same past
  // moment.
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= secs;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

}  // namespace

TEST(AuditEvents, JournalChoice) {
  fs::path named = tree() / "named.jsonl";
  EnvScope env("JIV_EVENTS_PATH", named.string());
  EXPECT_EQ(claims::audit_journal(tree() / "root"), tree() / "root" / ".jiv" / "events.jsonl");
  EXPECT_EQ(claims::audit_journal(std::nullopt), named);
  // An empty value has to act as unset: neither an empty path nor the outer scope's journal may
  // come back.
  EnvScope empty("JIV_EVENTS_PATH", "");
  EXPECT_NE(claims::audit_journal(std::nullopt), fs::path(""));
  EXPECT_NE(claims::audit_journal(std::nullopt), named);
}

TEST(AuditEvents, AnUnwritableJournalIsReportedAndTheClaimStands) {
  // A file where the journal's directory should be: nothing can be appended there.
  jiv::testing::write_file(tree() / "blocked" / ".jiv", "not a directory");
  claims::AcquireOpts o;
  o.root = tree();
  o.events_root = tree() / "blocked";
  o.identity = claims::Identity{};
  testing::internal::CaptureStderr();
  // Only the events root is blocked; the claim itself goes to the writable tree, so its success
  // shows that the two do not depend on each other.
  bool ok = claims::acquire("lane-slot:e", "w", o).acquired();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  // The event store says what it lost in its own words; the claim store adds exactly one line.
  const std::string ours = "claims: failed to emit \"claim_acquired\": ";
  auto at = err.find(ours);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(ours, at + 1), std::string::npos) << err;
  EXPECT_EQ(claims::status("lane-slot:e", tree()).first, claims::ClaimState::Live);
  o.events_root = tree();
  // With a writable events root the count below is 1: this acquire alone is journaled there, and
  // the event lost earlier is not replayed.
  ASSERT_TRUE(claims::acquire("lane-slot:e", "w", o).acquired());
  EXPECT_EQ(events_in(tree() / ".jiv" / "events.jsonl"), 1);
}

TEST(DirMutex, TakenReleasedAndHeldAgainstOthers) {
  fs::path m = tree() / "m.lock.d";
  auto token = claims::acquire_dir_mutex(m, std::chrono::milliseconds(0), false);
  ASSERT_TRUE(token);
  EXPECT_EQ(jiv::testing::read_file(m / "owner"), *token);
  // Two colons separate three parts, the shape of the "far:1:1" token in the next test.
  EXPECT_EQ(std::count(token->begin(), token->end(), ':'), 2);
  // Held by another process: the child gives up after its time-out.
  pid_t child = fork();
  // Stealing is allowed here, yet the mutex is far younger than 120 seconds, so the child must
  // time out. _exit keeps the child from running the parent's exit handlers and the remaining
  // tests.
  if (child == 0) _exit(claims::acquire_dir_mutex(m, std::chrono::milliseconds(250), true) ? 1 : 0);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  testing::internal::CaptureStderr();
  // A wrong token must not free the mutex; the real one does so below.
  claims::release_dir_mutex(m, "someone-else");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no longer owned by someone-else; left intact"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(m));
  claims::release_dir_mutex(m, *token);
  EXPECT_FALSE(fs::exists(m));
}

TEST(DirMutex, OnlyAMutexOlderThanTwoMinutesIsStolen) {
  fs::path m = tree() / "s.lock.d";
  fs::create_directories(m);
  jiv::testing::write_file(m / "owner", "far:1:1");
  // Ageing comes after the owner file is written, because creating an entry renews the directory's
  // modification time. At 100 seconds the steal is refused; at 121 it works, but only with the
  // flag set.
  age(m, 100);
  EXPECT_FALSE(claims::acquire_dir_mutex(m, std::chrono::milliseconds(0), true));
  age(m, 121);
  EXPECT_FALSE(claims::acquire_dir_mutex(m, std::chrono::milliseconds(0), false));
  testing::internal::CaptureStderr();
  auto token = claims::acquire_dir_mutex(m, std::chrono::milliseconds(0), true);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(token);
  EXPECT_NE(err.find("stole stale mutex"), std::string::npos);
  EXPECT_NE(err.find("(age 121s)"), std::string::npos) << err;
  EXPECT_EQ(jiv::testing::read_file(m / "owner"), *token);
}

TEST(DirMutex, MaintenanceMarkerHoldsAppendsUntilItIsGoneOrStale) {
  fs::path journal = tree() / "j" / "events.jsonl";
  fs::create_directories(journal.parent_path());
  EXPECT_EQ(claims::event_maintenance_dir(journal), tree() / "j" / "events.jsonl.gc.d");
  EXPECT_FALSE(claims::event_maintenance_active(journal));
  claims::wait_for_event_maintenance(journal);  // no marker: returns at once
  fs::create_directories(claims::event_maintenance_dir(journal));
  EXPECT_TRUE(claims::event_maintenance_active(journal));
  // 200 seconds is past the 120-second limit, so the wait can steal the marker at once instead of
  // looping until it grows old enough.
  age(claims::event_maintenance_dir(journal), 200);
  testing::internal::CaptureStderr();
  claims::wait_for_event_maintenance(journal);  // a dead maintainer's marker is stolen and removed
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(claims::event_maintenance_active(journal));
}
