/*
 * Checks the watch rules at three levels. The evidence tests write a journal to disk and read it
 * back, the watch tests build rows in memory to control time and index directly, and the overdue
 * tests combine a journal with a registry and seeded claims. Times are set relative to one fixed
 * kNow, which is passed in as the current time, so window edges can be tested to the millisecond.
 */
#include "loopcheck/watch_expiry/watch_expiry.h"

#include <string>

#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "claims/store/testing/claim_fixtures.h"
#include "journal/event_store/import.h"
#include "registry/state/update.h"

namespace jiv::watch_expiry {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

constexpr std::int64_t kNow = 1'800'000'000'000;

// The extra text is pasted in straight after the session id, so it must be empty or start with a
// comma. The row carries no ts_ms, so its time is read back from the ts text, which is why that is
// written with milliseconds.
std::string row(const std::string& type, const std::string& session, std::int64_t ts_ms, const std::string& extra = "") {
  auto ts = time_text::rfc3339_ms(time_text::Clock::time_point(std::chrono::milliseconds(ts_ms)));
  return fmt::format(R"({{"v":1,"ts":"{}","type":"{}","source":"hook","data":{{"session_id":"{}"{}}}}})", ts, type,
                     session, extra);
}

fs::path home_with_journal(const std::string& text) {
  // The journal has to sit beside the agents directory, not in it, because global_journal looks in
  // the parent.
  fs::path home = tree() / "state" / "agents";
  fs::create_directories(home);
  write_file(tree() / "state" / "events.jsonl", text);
  return home;
}

TEST(WatchEvidence, ReadsTheWindowInJournalOrderWithIdsOfTheRowText) {
  std::string idle = row("loop_check_watch_idle", "s1", kNow - 1000, R"(,"expires_at_ms":5)");
  // One millisecond before the window starts, so the row is read and checked but not returned.
  std::string old = row("loop_check_watch_idle", "s0", kNow - kGateLookbackMs - 1, R"(,"expires_at_ms":5)");
  std::string other = row("mail_sent", "s1", kNow - 900);
  std::string ended = row("agent_exited", "s1", kNow - 500);
  // Leaving out the empty line and the line of spaces, the rows are numbered old 0, idle 1, other
  // 2 and ended 3.
  auto home = home_with_journal(old + "\n\n" + idle + "\n" + other + "\n   \n" + ended + "\n");
  auto rows = read_evidence_since(home, kNow, kGateLookbackMs);
  ASSERT_TRUE(rows) << rows.error();
  // Lines of the live tail not yet imported come whatever their type; the
  // rules below look only at the types they know.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].type, "loop_check_watch_idle");
  EXPECT_EQ((*rows)[0].session_id, "s1");
  // The hash covers the line without its newline.
  EXPECT_EQ((*rows)[0].event_id, "sha256:" + digest::hex(digest::sha256(idle)));
  EXPECT_EQ((*rows)[0].time_ms, kNow - 1000);
  // The row outside the window is skipped but still counts for the index.
  EXPECT_EQ((*rows)[0].index, 1u);
  EXPECT_EQ((*rows)[1].type, "mail_sent");
  EXPECT_EQ((*rows)[2].type, "agent_exited");
  EXPECT_EQ((*rows)[2].index, 3u);
}

// Watches are matched to their wakes by event id, so an id that changed on import would make a
// woken watch look unwoken.
TEST(WatchEvidence, ARowKeepsItsIdOnceImportedIntoTheStore) {
  std::string idle = row("loop_check_watch_idle", "s1", kNow - 1000, R"(,"expires_at_ms":5)");
  auto home = home_with_journal(idle + "\n");
  auto before = read_evidence_since(home, kNow, kGateLookbackMs);
  ASSERT_TRUE(before) << before.error();
  // The same row is read before and after this import with the same window, so only the import can
  // make the ids differ.
  ASSERT_TRUE(event_store::import_all(global_journal(home)));
  auto after = read_evidence_since(home, kNow, kGateLookbackMs);
  ASSERT_TRUE(after) << after.error();
  ASSERT_EQ(before->size(), 1u);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].event_id, (*before)[0].event_id);
}

TEST(WatchEvidence, RefusesAWindowItCannotReadWhole) {
  struct Case {
    std::string name, text, want;
  };
  // Each journal holds a single bad row, and that is enough to refuse the read. The first lacks
  // its closing brace; the last is one millisecond ahead of kNow, while a row exactly at kNow
  // would be accepted.
  std::vector<Case> cases = {
      {"not json", R"({"type":"loop_check","ts_ms":1,)" "\n", "watch expiry event row is invalid: "},
      {"no time", R"({"type":"loop_check","data":{}})" "\n", "watch expiry event has no valid timestamp"},
      {"bad ts text", R"({"type":"loop_check","ts":"yesterday"})" "\n", "watch expiry event has no valid timestamp"},
      {"future", row("loop_check", "s", kNow + 1) + "\n", "watch expiry event has a future timestamp"},
  };
  for (const auto& c : cases) {
    auto home = home_with_journal(c.text);
    auto rows = read_evidence_since(home, kNow, kGateLookbackMs);
    ASSERT_FALSE(rows) << c.name;
    // Only the start is compared, because the parse error ends with the parser's own wording.
    EXPECT_EQ(rows.error().substr(0, c.want.size()), c.want) << c.name << ": " << rows.error();
  }
}

TEST(WatchEvidence, RefusesAnOversizedWindowOrLiveJournal) {
  std::string many;
  // One row over the limit. At roughly a hundred bytes each the rows come to about 1 MB, far below
  // the byte cap, so it is the row limit that refuses.
  for (int i = 0; i < 10'001; ++i) many += row("loop_check", "s", kNow - 10) + "\n";
  auto rows = read_evidence_since(home_with_journal(many), kNow, kGateLookbackMs);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "watch expiry event window exceeds 10000 rows");

  // One byte over the cap and nothing but spaces: as text it would be a single blank line and give
  // no rows, so the refusal can only come from the size check.
  std::string big(16'777'217, ' ');
  rows = read_evidence_since(home_with_journal(big), kNow, kGateLookbackMs);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "watch expiry live journal exceeds 16777216 bytes");
}

TEST(WatchEvidence, TimestampPrefersIntegralMillisecondsThenTheStampText) {
  using J = Json;
  // With both members usable the integer wins, and the 2020 stamp is ignored.
  EXPECT_EQ(timestamp_ms(J::parse(R"({"ts_ms":42,"ts":"2020-01-01T00:00:00Z"})")), 42);
  // 4.5 is not an integer, so the stamp is used, and 1.2349 seconds is floored to 1234 ms.
  EXPECT_EQ(timestamp_ms(J::parse(R"({"ts_ms":4.5,"ts":"1970-01-01T00:00:01.2349Z"})")), 1234);
  // The value is above the signed 64-bit maximum and there is no ts to fall back on, so the result
  // is empty rather than a wrapped negative number.
  EXPECT_EQ(timestamp_ms(J::parse(R"({"ts_ms":18446744073709551615})")), std::nullopt);
  // One o'clock at offset +01:00 is midnight UTC, so the offset has to be applied to reach 0.
  EXPECT_EQ(timestamp_ms(J::parse(R"({"ts":"1970-01-01T01:00:00+01:00"})")), 0);
  EXPECT_EQ(timestamp_ms(J::parse(R"({})")), std::nullopt);
}

// Builds a row without going through the journal, so time and index can be set in combinations
// that a file read in order would make awkward.
Evidence ev(std::string type, std::optional<std::string> session, std::int64_t t, std::uint64_t i, Json data = Json::object(),
            std::string id = "") {
  Evidence e;
  e.type = std::move(type);
  e.session_id = std::move(session);
  e.time_ms = t;
  e.index = i;
  e.data = std::move(data);
  // The session id is repeated inside data, as in a row read from the journal, where the field is
  // taken from there.
  if (e.session_id && e.data.is_object()) e.data["session_id"] = *e.session_id;
  // Without a given id, one is made from time and index, so rows at different positions never
  // share one by accident.
  e.event_id = id.empty() ? fmt::format("sha256:{}-{}", t, i) : id;
  return e;
}

Evidence idle(std::string session, std::int64_t t, std::uint64_t i, Json extra = Json::object()) {
  Json d = extra.is_object() ? extra : Json::object();
  // The default expiry is a minute after kNow. A case can supply its own, even one of the wrong
  // type such as "soon", and it is left as given.
  if (!d.contains("expires_at_ms")) d["expires_at_ms"] = kNow + 60'000;
  return ev("loop_check_watch_idle", std::move(session), t, i, d);
}

TEST(Watches, TheLatestRegistrationOfASessionWinsByTimeThenIndex) {
  std::vector<Evidence> rows = {
      idle("b", 200, 3, {{"blocker", "ci"}}),
      idle("b", 100, 9, {{"blocker", "review"}}),  // later in the journal, earlier in time
      idle("a", 100, 1, {{"blocker", "ci"}}),
      idle("a", 100, 2, {{"blocker", "merge_slot"}, {"reason", "   "}, {"task_id", ""}, {"pr", 7}}),
      idle("c", 100, 4, {{"expires_at_ms", "soon"}}),
      ev("loop_check_watch_idle", std::nullopt, 100, 5, {{"expires_at_ms", 1}}),
  };
  // Two of the four named or unnamed groups drop out: c has a text expiry and the last row has no
  // session. For a, the times are equal and index 2 beats 1; for b, time 200 beats 100 despite the
  // lower index.
  auto ws = watches(rows);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].session_id, "a");
  EXPECT_EQ(ws[0].blocker, "merge_slot");
  EXPECT_EQ(ws[0].reason, std::nullopt);
  // An empty task id is kept as it is, unlike the blank reason above, which becomes no reason at
  // all.
  EXPECT_EQ(ws[0].task_id, "");
  EXPECT_EQ(ws[0].pr, 7);
  EXPECT_EQ(ws[1].session_id, "b");
  EXPECT_EQ(ws[1].blocker, "ci");
  EXPECT_EQ(watches({idle("d", 1, 1)})[0].blocker, "unknown");
}

TEST(Watches, ALaterSignOfTheSameSessionEndsTheWatch) {
  // The mark is at time 100, index 5. A row at 100/6 is later by index and one at 101/0 by time,
  // while 100/4 and 99/9 are both earlier.
  WatchMark w{"s", 100, 5};
  struct Case {
    Evidence row;
    bool current;
  };
  // Besides position, the cases show that session ids are compared with case, so "S" does not end
  // "s", and that a wake row does not end a watch. Waking is judged separately in watch_blockers.
  std::vector<Case> cases = {
      {ev("loop_check", "s", 100, 6, {{"intent", "watching"}}), true},
      {ev("loop_check", "s", 100, 6, {{"intent", "done"}}), false},
      {ev("loop_check", "s", 101, 0), false},
      {ev("loop_check", "s", 100, 4), true},  // earlier index at the same time
      {ev("termination", "s", 200, 0), false},
      {ev("agent_exited", "s", 200, 0), false},
      {ev("agent_stopped", "s", 200, 0), false},
      {ev("mission_complete", "s", 200, 0), false},
      {ev("inside_leg_completed", "s", 200, 0), false},
      {idle("s", 200, 0), false},
      {ev("loop_check_watch_expiry_wake", "s", 200, 0), true},
      {ev("termination", "S", 200, 0), true},
      {ev("termination", "s", 99, 9), true},
  };
  // Each row is tested alone, so no other row can hide its effect.
  for (const auto& c : cases)
    EXPECT_EQ(is_current_watch(w, {c.row}), c.current) << c.row.type << " at " << c.row.time_ms << "/" << c.row.index;
  EXPECT_TRUE(is_current_watch(w, {}));
}

TEST(Watches, BlockersNameParkedSessionsAndTheirThreadsUntilWoken) {
  Evidence codex = idle("t1", 100, 1, {{"blocker", "ci"}, {"codex_thread_id", "thr-9"}});
  Evidence woken = idle("t2", 100, 2, {{"blocker", "review"}});
  std::vector<Evidence> rows = {
      codex,
      woken,
      idle("t3", 100, 3, {{"blocker", "merge_slot"}, {"codex_thread_id", "  "}}),
      idle("t4", 100, 4, {{"blocker", "local"}}),
      idle("t5", 100, 5, {{"blocker", "ci"}}),
      ev("agent_exited", "t5", 100, 6),
      ev("loop_check_watch_expiry_wake", "t2", 101, 7, {{"watch_event_id", woken.event_id}}),
      ev("loop_check_watch_expiry_wake", "t3", 101, 8, {{"watch_event_id", "sha256:other"}}),
  };
  // t1 appears under its session and its thread. t2 was woken by its own event id, whereas the
  // wake for t3 names another id and is ignored; the blank thread of t3 adds no key. t4 waits on a
  // blocker outside the reported three, and t5 exited after its watch.
  std::map<std::string, std::string> want = {{"t1", "ci"}, {"thr-9", "ci"}, {"t3", "merge_slot"}};
  EXPECT_EQ(watch_blockers(rows), want);
}

// The overdue watches meet the journal, the registry and the claim store.
namespace overdue_fixture {

state::RegistryEntry agent(const std::string& name, const std::string& session, state::AgentStatus status) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = "id-" + name;
  r.cwd = "/w";
  r.harness = "claude";
  // This is the id that current_node_claims prefers as its key, so it must equal the session id in
  // the journal rows and claims.
  r.harness_session_id = session;
  r.status = status;
  return r;
}

void put_rows(const fs::path& home, const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(home / "registry.json", [&](state::Registry& reg) { reg.agents = rows; });
  // A fatal assertion needs a function returning void, and it leaves only this helper; the calling
  // test goes on.
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

claims::ClaimRecord node_claim(const std::string& node, const std::string& session) {
  // Backed by this test's own process, so the claim reads as live.
  auto c = claims::testing::pid_claim("node:" + node, "worker-" + session, static_cast<std::int32_t>(::getpid()),
                                      kNow - 60'000);
  // current_node_claims passes over a claim with no session id, so without this line the session
  // would seem to hold nothing.
  c.session_id = session;
  return c;
}

std::string watch(const std::string& session, std::int64_t ts, std::int64_t expires, const std::string& node) {
  return row("loop_check_watch_idle", session, ts,
             fmt::format(R"(,"expires_at_ms":{},"node":"{}","blocker":"ci")", expires, node));
}

}  // namespace overdue_fixture

TEST(Overdue, NoWatchPastItsExpiryReadsNeitherRegistryNorClaims) {
  auto home = home_with_journal(overdue_fixture::watch("s1", kNow - 5000, kNow + 1, "x-1") + "\n");
  // The registry cannot be parsed, so success shows it was never loaded: the watch expires one
  // millisecond after kNow and nothing is due.
  write_file(home / "registry.json", "not a registry");
  auto got = overdue_at(home, kNow);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST(Overdue, ALiveSessionStillHoldingItsNodeIsOverdue) {
  using namespace overdue_fixture;
  using S = state::AgentStatus;
  // s1 holds the watched node, s2 holds another one, s3 watches no node, s4 is
  // gone, s5 answered after its watch, s6 holds nothing.
  std::string journal = watch("s1", kNow - 9000, kNow - 3000, "x-1") + "\n" +
                        watch("s2", kNow - 9000, kNow - 3000, "x-2") + "\n" +
                        watch("s3", kNow - 9000, kNow - 4000, "") + "\n" +
                        watch("s4", kNow - 9000, kNow - 3000, "x-4") + "\n" +
                        watch("s5", kNow - 9000, kNow - 3000, "x-5") + "\n" +
                        row("loop_check", "s5", kNow - 2000, R"(,"intent":"done")") + "\n" +
                        watch("s6", kNow - 9000, kNow - 3000, "") + "\n";
  auto home = home_with_journal(journal);
  put_rows(home, {agent("a1", "s1", S::Busy), agent("a2", "s2", S::Idle), agent("a3", "s3", S::Live),
                  agent("a4", "s4", S::Exited), agent("a5", "s5", S::Busy), agent("a6", "s6", S::Busy)});
  ASSERT_TRUE(claims::testing::seed(*claims::claims_dir_for(std::nullopt),
                                    {node_claim("x-1", "s1"), node_claim("x-9", "s2"), node_claim("x-3", "s3"),
                                     node_claim("x-4", "s4"), node_claim("x-5", "s5")}));
  auto got = overdue_at(home, kNow);
  ASSERT_TRUE(got) << got.error();
  // s2 watched x-2 but holds x-9, s4 is not live, s5 is no longer watching and s6 has no claim. s3
  // passes because an empty node matches the one it holds.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].session_id, "s1");
  EXPECT_EQ((*got)[0].overdue_ms, 3000);
  EXPECT_EQ((*got)[1].session_id, "s3");
  // The expiry of s3 is set 4000 ms back, not 3000, so the two results cannot be mistaken for each
  // other.
  EXPECT_EQ((*got)[1].overdue_ms, 4000);
}

TEST(Overdue, ASessionInDoubtFailsOnlyWhenItIsOverdue) {
  using namespace overdue_fixture;
  using S = state::AgentStatus;
  // Both sessions hold two live nodes. x-2 is seeded ahead of x-1, so the expected message also
  // checks that the nodes are sorted.
  ASSERT_TRUE(claims::testing::seed(*claims::claims_dir_for(std::nullopt),
                                    {node_claim("x-2", "s1"), node_claim("x-1", "s1"), node_claim("x-7", "s2"),
                                     node_claim("x-8", "s2")}));
  // Only s1 is past its expiry; s2 has 3000 ms left. Its double claim therefore plays no part, and
  // the error names s1 alone.
  auto home = home_with_journal(watch("s1", kNow - 9000, kNow - 3000, "") + "\n" +
                                watch("s2", kNow - 9000, kNow + 3000, "") + "\n");
  put_rows(home, {agent("a1", "s1", S::Busy), agent("a2", "s2", S::Busy)});
  auto got = overdue_at(home, kNow);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "session s1 owns multiple live node claims: x-1, x-2");
}

}  // namespace
}  // namespace jiv::watch_expiry
