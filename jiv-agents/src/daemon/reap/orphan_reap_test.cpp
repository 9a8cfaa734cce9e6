/*
 * Checks how a `ps` listing becomes reap rows, how confirmed orphans are killed and how a sweep is
 * journaled. The row tests feed hand-written listings to reap_rows, while the kill and sweep tests
 * leave a real sleeping process behind and look at the signal that ended it. The test process
 * plays the adopter in place of init, so processes listed under its pid count as orphans. Programs
 * and the event journal live under testing::tree(), and the journal is read back to compare what a
 * sweep wrote.
 */
#include "daemon/reap/orphan_reap.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon/reap/testing/orphan_fixture.h"
#include "journal/event_store/query.h"

namespace jiv::orphan_reap {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using orphan_fixture::Orphan;

// A built test program inside a build directory whose root carries the cache tag.
fs::path test_binary(bool tagged = true) {
  fs::path target = testing::tree() / (tagged ? "target" : "untagged");
  // The file name has to end in a dash and 16 lowercase hex digits; the same name with uppercase
  // digits is a negative case below.
  fs::path bin = target / "debug/deps/store_tests-0123456789abcdef";
  if (!fs::exists(bin)) {
    fs::create_directories(bin.parent_path());
    // The link gives a real program under a test binary's name, which sleeps for the seconds given
    // as its argument.
    fs::create_symlink("/bin/sleep", bin);
    if (tagged) testing::write_file(target / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
  }
  return bin;
}

Host here() {
  Host h;
  h.adopter = static_cast<uint32_t>(::getpid());
  return h;
}

std::string self() { return std::to_string(::getpid()); }

// A live parent other than the adopter: the test process itself can be pid 4242.
std::string other_parent() { return ::getpid() == 4242 ? "4243" : "4242"; }

// Columns follow the order of kHeader. The CPU and memory figures are fixed because no case here
// depends on them.
std::string line(uint32_t pid, const std::string& ppid, char state, const std::string& etime,
                 const std::string& command) {
  return "  " + std::to_string(pid) + " " + ppid + " " + state + " " + etime + "  0.0  1234 " + command + "\n";
}

const char* kHeader = "    PID    PPID S     ELAPSED %CPU   RSS COMMAND\n";

// Flattening the rows to one string lets a single comparison cover pids, reasons, order and row
// count; no rows give an empty string.
std::string reasons(const std::vector<ReapRow>& rows) {
  std::string s;
  for (const auto& r : rows) s += std::to_string(r.pid) + ":" + r.reason + ";";
  return s;
}

// With a minimum of 900 s, 20:00 is 1200 s and passes, while 14:59 is 899 s and is reported with
// its reason. A process that is no tagged test binary, or has a live parent and few zombies, gives
// no row at all.
TEST(ReapRows, WhichRowsCountAndWhy) {
  const std::string bin = test_binary().string();
  std::string zombie_flood;
  // Twenty defunct children of pid 702 are enough to report it although its parent is alive; the
  // single zombie under 701 is not.
  for (uint32_t i = 0; i < 20; ++i) zombie_flood += line(9000 + i, "702", 'Z', "00:03", "[store_tests] <defunct>");
  const struct {
    const char* what;
    std::string listing;
    bool apply;
    std::string rows;
  } cases[] = {
      {"dry run", line(700, self(), 'S', "20:00", bin + " --test-threads 1"), false,
       "700:dry-run: pass --apply to kill;"},
      {"too young", line(700, self(), 'S', "14:59", bin), true, "700:younger than the minimum age (899s < 900s);"},
      {"live parent, few zombies",
       line(701, other_parent(), 'S', "20:00", bin) + line(9500, "701", 'Z', "00:01", "<defunct>"), false, ""},
      {"live parent drowning in zombies", line(702, other_parent(), 'S', "20:00", bin) + zombie_flood, false,
       "702:dry-run: pass --apply to kill;"},
      {"no cache tag", line(703, self(), 'S', "20:00", test_binary(false).string()), false, ""},
      {"not a test binary name", line(704, self(), 'S', "20:00", "/x/debug/deps/store_tests-0123456789ABCDEF"), false,
       ""},
      {"malformed lines", "garbage\n  705 1 S\n" + line(706, self(), 'S', "soon", bin), false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reasons(reap_rows(kHeader + c.listing, c.apply, 900, here())), c.rows) << c.what;
}

TEST(ReapRows, TheMostZombiesFirstThenTheLowerPid) {
  const std::string bin = test_binary().string();
  // The pids are listed as 820, 810, 830, 800, so the expected order cannot simply come from the
  // input. Three zombies put 830 first, one puts 820 second, and the tie at zero falls to the
  // lower pid, 800 before 810.
  std::string listing = line(820, self(), 'S', "20:00", bin) + line(810, self(), 'S', "20:00", bin) +
                        line(830, self(), 'S', "20:00", bin) + line(800, self(), 'S', "20:00", bin);
  for (uint32_t i = 0; i < 3; ++i) listing += line(9100 + i, "830", 'Z', "00:01", "<defunct>");
  listing += line(9200, "820", 'Z', "00:01", "<defunct>");
  std::string order;
  for (const auto& r : reap_rows(kHeader + listing, false, 0, here()))
    order += std::to_string(r.pid) + "/" + std::to_string(r.zombies) + " ";
  EXPECT_EQ(order, "830/3 820/1 800/0 810/0 ");
}

TEST(ReapRows, ElapsedTimeIsReadWholeOrNotAtAll) {
  const std::string bin = test_binary().string();
  // 1-02:03:04 is 86400 + 7200 + 180 + 4 = 93784 s. A malformed time must drop the row: read as
  // age zero, it would still pass the minimum of 0 used here.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"1-02:03:04", 93784}, {"02:03:04", 7384}, {"03:04", 184}, {"1-02:x:04", std::nullopt}, {"03:", std::nullopt}};
  for (const auto& [etime, secs] : cases) {
    auto rows = reap_rows(kHeader + line(840, self(), 'S', etime, bin), false, 0, here());
    ASSERT_EQ(rows.size(), secs ? 1u : 0u) << etime;
    if (secs) {
      EXPECT_EQ(rows[0].elapsed_seconds, *secs) << etime;
    }
  }
}

TEST(ReapRows, KillsAConfirmedOrphanAndRecordsIt) {
  Orphan o;
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, {test_binary().string(), "300"}, {"PATH=/usr/bin:/bin"}));
  auto ps = read_ps(here());
  ASSERT_TRUE(ps) << ps.error().message();
  // The minimum age is 0 because the orphan has only just started.
  auto killed = reap_snapshot(*ps, true, 0, here());
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].pid, static_cast<uint32_t>(o.pid));
  EXPECT_EQ(killed[0].reason, "SIGKILL sent");
  Json j = killed[0].to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Keys are compared in iteration order, so the field order of the JSON row is part of what this
  // test fixes.
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "elapsed_seconds", "zombies", "command", "reaped", "reason"}));
  EXPECT_EQ(o.ended_by(true), SIGKILL);
}

TEST(ReapRows, HoldsWhatIsNotProvablyTheListedProcess) {
  Orphan o;
  // The live process runs another program than the listing says, as after a pid reuse.
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, {"/bin/sleep", "300"}, {"PATH=/usr/bin:/bin"}));
  // The listed command passes as a tagged test binary, so it takes a look at the live process to
  // hold the row. This listing has no header line, which reap_rows accepts as well.
  auto rows = reap_rows(line(o.pid, self(), 'S', "20:00", test_binary().string()), true, 0, here());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].reaped);
  EXPECT_EQ(rows[0].reason, "held: the process changed since the listing");

  Orphan mine;
  ASSERT_TRUE(orphan_fixture::leave_orphan(mine, {test_binary().string(), "300"}, {"PATH=/usr/bin:/bin"}));
  Host other = here();
  // A uid one above the test's own makes the process count as foreign without needing a second
  // account.
  other.uid = static_cast<uint32_t>(::getuid()) + 1;
  auto held = reap_rows(line(mine.pid, self(), 'S', "20:00", test_binary().string()), true, 0, other);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].reason, "held: another user's process");
  // Both held processes must still be running: a row in the result does not mean that a signal was
  // sent.
  EXPECT_EQ(o.ended_by(false), 0);
  EXPECT_EQ(mine.ended_by(false), 0);
}

// Collects the `data` part of the journal's events of one type. A failed query gives an empty list
// and an unparsable line is left out, so callers assert the size before indexing.
std::vector<Json> journal_of(const std::string& type) {
  event_store::EventQuery q;
  q.types = {type};
  std::vector<Json> out;
  if (auto rows = event_store::query_events(testing::tree() / "events.jsonl", q))
    for (const auto& r : *rows)
      if (auto v = json_text::parse(r.line)) out.push_back((*v)["data"]);
  return out;
}

TEST(Sweep, JournalsKillsAndTheTick) {
  // The blanks around the zero must be tolerated; with the default of 900 s the fresh orphan would
  // be spared.
  testing::EnvScope min_age("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", " 0 ");
  Orphan o;
  ASSERT_TRUE(orphan_fixture::leave_orphan(o, {test_binary().string(), "300"}, {"PATH=/usr/bin:/bin"}));
  sweep(testing::tree() / "events.jsonl", here());
  EXPECT_EQ(o.ended_by(true), SIGKILL);
  auto reaped = journal_of("orphan_test_binary_reaped");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0]["reason"], "SIGKILL sent");
  auto ticks = journal_of("control_plane_tick");
  ASSERT_EQ(ticks.size(), 1u);
  // Comparing the dumped text checks the key order and the explicit null as well as the values.
  EXPECT_EQ(ticks[0].dump(), Json({{"arm", "orphan_reap"},
                                   {"scheduler", "daemon"},
                                   {"acted", 1},
                                   {"interval_s", 300},
                                   {"skip_reason", nullptr},
                                   {"detail", "process table read; 1 confirmed orphan(s) reaped"}})
                                 .dump());

  // A sweep that cannot read the process table still has to journal its tick, with a skip reason,
  // and must add no reaped event to the one above.
  Host broken = here();
  broken.ps = (testing::tree() / "no-ps").string();
  sweep(testing::tree() / "events.jsonl", broken);
  ticks = journal_of("control_plane_tick");
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(ticks[1]["acted"], 0);
  EXPECT_EQ(ticks[1]["skip_reason"], "process_table_unreadable");
  EXPECT_EQ(ticks[1]["detail"], "ps process table read failed");
  EXPECT_EQ(journal_of("orphan_test_binary_reaped").size(), 1u);
}

TEST(MinElapsedSecs, EnvironmentThenDefault) {
  {
    // The inner block ends this override before the next one is set.
    testing::EnvScope v("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "42");
    EXPECT_EQ(min_elapsed_secs(testing::tree()), 42u);
  }
  testing::EnvScope v("JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "soon");
  EXPECT_EQ(min_elapsed_secs(testing::tree()), 900u);
}

TEST(MinElapsedSecs, AnAgentsProcessCannotLiftTheAgeGuard) {
  // The sweep test above shows that a 0 in this variable is normally honoured; JIV_AGENT_SELF is
  // what makes it fall back to 900 here.
  testing::EnvScope v({{"JIV_TEST_ORPHAN_MIN_ELAPSED_SECONDS", "0"}, {"JIV_AGENT_SELF", "agent-1"}});
  EXPECT_EQ(min_elapsed_secs(testing::tree()), 900u);
}

}  // namespace
}  // namespace jiv::orphan_reap
