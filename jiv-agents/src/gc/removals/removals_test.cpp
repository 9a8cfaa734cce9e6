/*
 * Checks how receipts and journal events are joined into removal records, mostly by writing real
 * files and calling read. The helpers build one receipt or one journal line each, and a test
 * strings lines together in the order that matters to it, since later lines win. The cases sit on
 * the edges of the rules: equal times, one-second boundaries, missing members and unreadable
 * files. The line parser and the graph path are tested directly, without a journal.
 */
#include "gc/removals/removals.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "registry/receipt/receipt.h"
#include "teams/names/team_store.h"

namespace jiv::removals {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Fixed values fill the fields the tests do not vary. The node sits under "node" in the ledger, so
// the lookup has to reach its second choice.
receipt::ReapReceipt receipt_of(std::string name, std::string sid, std::string at) {
  receipt::ReapReceipt r;
  r.row_name = std::move(name);
  // Must run before sid is moved from below; "aaaa0000-1111" gives "aaaa0000".
  r.short_id = sid.substr(0, 8);
  r.harness = "claude";
  r.harness_session_id = std::move(sid);
  r.cwd = "/w";
  r.created_at = "2026-01-01T00:00:00Z";
  r.reaped_at = std::move(at);
  r.resume = "claude --resume x";
  r.removed_by = "gc-sweep";
  r.removal_trigger = "unattended";
  r.ledger = Json{{"node", "n-1"}};
  r.model_provenance = Json{{"model", "opus"}};
  return r;
}

// One journal line with its newline, so that results can be joined with + into a whole journal.
std::string line(const std::string& type, const std::string& ts, Json data) {
  return Json{{"ts", ts}, {"type", type}, {"data", std::move(data)}}.dump() + "\n";
}

// Without a value for staged the member is left out entirely, which is a different case from
// false. Members of extra are copied last and replace a default of the same key.
Json removed(const std::string& name, const std::string& sid, std::optional<bool> staged, Json extra = Json::object()) {
  Json d{{"name", name}, {"harness", "codex"}, {"harness_session_id", sid}, {"remover", "rm"}, {"reason", "asked"}};
  if (staged) d["receipt_staged"] = *staged;
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  return d;
}

// The pointer refers into the given list and is valid only while that list lives; null means no
// record has the name.
const Removal* named(const std::vector<Removal>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Removal& r) { return r.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// The home comes from the environment, which is also where team_at looks for one, so both work on
// the same directory. The parent journal goes one level above it.
class RemovalsFixture : public ::testing::Test {
 protected:
  paths::AgentsHome home_ = paths::AgentsHome::from_env();
  void main_journal(const std::string& text) { testing::write_file(home_.events_jsonl(), text); }
  void parent_journal(const std::string& text) { testing::write_file(home_.path().parent_path() / "events.jsonl", text); }
};

TEST_F(RemovalsFixture, ReceiptsThenTheRemovalsNoReceiptAccountsFor) {
  ASSERT_TRUE(receipt::write_reap_receipt(home_.path(), receipt_of("a", "aaaa0000-1111", "2026-01-03T00:00:00Z")));
  // Counted as the one unreadable receipt, while the next file is never opened because its
  // extension differs in case.
  testing::write_file(home_.path() / "reap-receipts" / "claude-broken.json", "{not a receipt");
  testing::write_file(home_.path() / "reap-receipts" / "claude-caps.JSON", "{not read at all");
  // Of these lines only "gone" adds a record. The removal of "a" has a false flag but shares its
  // session id with the receipt; "staged" says true, "unsaid" lacks the flag, the third has an
  // empty name, and the last line does not parse. The events for "a" still supply the cause of its
  // receipt record.
  main_journal(line("agent_row_reaped", "2026-01-02T00:00:00Z", Json{{"harness_session_id", "aaaa0000-1111"}, {"basis", "first"}}) +
               line("agent_row_reaped", "2026-01-02T23:00:00Z", Json{{"harness_session_id", "aaaa0000-1111"}, {"reason", "later"}}) +
               line("registry_row_removed", "2026-01-03T00:00:01Z", removed("a", "aaaa0000-1111", false)) +
               line("registry_row_removed", "2026-01-04T00:00:00Z", removed("staged", "s-1", true)) +
               line("registry_row_removed", "2026-01-04T00:00:00Z", removed("unsaid", "s-2", std::nullopt)) +
               line("registry_row_removed", "2026-01-04T00:00:00Z", removed("", "s-3", false)) +
               line("registry_row_removed", "2026-01-05T00:00:00Z", removed("gone", "s-4", false)) + "not json\n");
  auto [list, warnings] = read(home_, std::nullopt);
  EXPECT_EQ(warnings, std::vector<std::string>{"skipped 1 unreadable reap receipt(s)"});
  ASSERT_EQ(list.size(), 2u);
  const Removal& a = list[0];
  EXPECT_EQ(a.name, "a");
  ASSERT_TRUE(a.receipt);
  EXPECT_EQ(a.receipt->filename(), receipt::receipt_file_name("claude", "aaaa0000-1111"));
  EXPECT_EQ(a.removed_by, "gc-sweep");
  EXPECT_EQ(a.node, "n-1");
  EXPECT_EQ(a.model, "opus");
  EXPECT_EQ(a.removal_trigger, "unattended");
  // The session's last removal event decides, whichever of the two types it is.
  EXPECT_EQ(a.cause, "registry_row_removed");
  EXPECT_EQ(a.cause_at, "2026-01-03T00:00:01Z");
  EXPECT_EQ(a.basis, "asked");
  const Removal& gone = list[1];
  EXPECT_EQ(gone.name, "gone");
  EXPECT_FALSE(gone.receipt);
  EXPECT_EQ(gone.reaped_at, "2026-01-05T00:00:00Z");
  EXPECT_EQ(gone.removed_by, "rm");
  EXPECT_EQ(gone.session_id, "s-4");
  EXPECT_EQ(gone.cause, "registry_row_removed");
  EXPECT_EQ(gone.basis, "asked");
}

// The second event names its session by session_id and explains itself by reason, so both fallback
// keys must work for it to replace the first.
TEST_F(RemovalsFixture, TwoReapedEventsTheLaterLineDecides) {
  ASSERT_TRUE(receipt::write_reap_receipt(home_.path(), receipt_of("a", "aaaa0000-1111", "2026-01-03T00:00:00Z")));
  main_journal(line("agent_row_reaped", "2026-01-02T00:00:00Z", Json{{"harness_session_id", "aaaa0000-1111"}, {"basis", "first"}}) +
               line("agent_row_reaped", "2026-01-02T23:00:00Z", Json{{"session_id", "aaaa0000-1111"}, {"reason", "later"}}));
  auto [list, warnings] = read(home_, std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].cause, "agent_row_reaped");
  EXPECT_EQ(list[0].cause_at, "2026-01-02T23:00:00Z");
  EXPECT_EQ(list[0].basis, "later");
  // A lower bound past both events hides them, never the receipt.
  auto bound = *time_text::parse_rfc3339("2026-01-03T00:00:00Z");
  // The bound is midnight on January 3 and the events are from January 2, so the record loses its
  // cause and basis. The receipt itself is not filtered by time.
  auto [late, w2] = read(home_, std::chrono::duration_cast<std::chrono::milliseconds>(bound.time_since_epoch()).count());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(late[0].cause);
  EXPECT_FALSE(late[0].basis);
}

// No receipt is written, so the store directory does not exist; that costs one warning and leaves
// the journaled removal listed.
TEST_F(RemovalsFixture, NoReceiptsStoreStillListsTheJournaledRemovals) {
  main_journal(line("registry_row_removed", "2026-01-05T00:00:00Z", removed("gone", "s-4", false)));
  auto [list, warnings] = read(home_, std::nullopt);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("reap-receipts store skipped (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("): " + (home_.path() / "reap-receipts").string())) << warnings[0];
}

// Matching goes by calendar second, not by distance. For pid 77, .400 and .900 fall in second
// 12:00:00 and match; for pid 78, 12:00:00.400 and 12:00:01.000 are only 600 ms apart but in
// different seconds, so they do not. "nopid" matches the event that also lacks a pid, while pid 79
// finds nothing, as a missing pid is a key of its own and no wildcard.
TEST_F(RemovalsFixture, TheLostRowsVerbMatchesByPidWithinOneSecond) {
  main_journal(line("registry_row_removed", "2026-01-05T12:00:00.400Z", removed("p1", "s-1", false, Json{{"pid", 77}})) +
               line("registry_row_removed", "2026-01-05T12:00:00.400Z", removed("p2", "s-2", false, Json{{"pid", 78}})) +
               line("registry_row_removed", "2026-01-05T12:00:00.100Z", removed("nopid", "s-3", false)) +
               line("registry_row_removed", "2026-01-05T12:00:00.100Z", removed("other", "s-5", false, Json{{"pid", 79}})) +
               line("registry_rows_lost", "2026-01-05T12:00:00.900Z", Json{{"verb", "prune"}, {"pid", 77}}) +
               line("registry_rows_lost", "2026-01-05T12:00:01.000Z", Json{{"verb", "late"}, {"pid", 78}}) +
               line("registry_rows_lost", "2026-01-05T12:00:00.500Z", Json{{"verb", "anon"}}));
  auto [list, warnings] = read(home_, std::nullopt);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(named(list, "p1")->lost_by_verb, "prune");
  EXPECT_FALSE(named(list, "p2")->lost_by_verb) << "a second later is another key";
  EXPECT_EQ(named(list, "nopid")->lost_by_verb, "anon");
  EXPECT_FALSE(named(list, "other")->lost_by_verb);
}

TEST_F(RemovalsFixture, TheTeamAtTheRemovalTime) {
  const std::string at = "2026-01-05T12:00:00Z";
  auto teamed = [](const std::string& name, const std::string& ts) {
    return line("agent_teamed", ts, Json{{"name", name}, {"level", 1}, {"scope", "alpha"}});
  };
  // Each name tests one boundary against a removal at 12:00. "on-time" is teamed at 12:00 and
  // "vacated" is cleared at 12:00, so both ends are inclusive. "kept" is teamed and vacated at
  // 11:00, which leaves the title standing. "later" is teamed only at 13:00, and "noscope" lacks
  // the scope a title needs.
  parent_journal(teamed("on-time", at) + teamed("vacated", "2026-01-05T11:00:00Z") +
                 line("agent_team_vacated", at, Json{{"holder", "vacated"}}) +
                 teamed("kept", "2026-01-05T11:00:00Z") +
                 line("agent_team_vacated", "2026-01-05T11:00:00Z", Json{{"holder", "kept"}}) +
                 teamed("later", "2026-01-05T13:00:00Z") +
                 line("agent_teamed", "2026-01-05T10:00:00Z", Json{{"name", "noscope"}, {"level", 1}}) +
                 line("agent_session_id_uncaptured", "2026-01-05T11:00:00Z", Json{{"name", "kept"}, {"reason", "no id captured"}}));
  std::string main;
  for (const char* n : {"on-time", "vacated", "kept", "later", "noscope"}) main += line("registry_row_removed", at, removed(n, std::string("s-") + n, false));
  main_journal(main);
  auto [list, warnings] = read(home_, std::nullopt);
  EXPECT_TRUE(warnings.empty() || warnings[0].starts_with("reap-receipts store skipped"));
  ASSERT_EQ(list.size(), 5u);
  // No team_names.json is written here, so the expected title carries no theme.
  const std::string title = team_names::title(1, "alpha", std::nullopt);
  EXPECT_EQ(named(list, "on-time")->team, title) << "a teaming at exactly the removal time counts";
  EXPECT_FALSE(named(list, "vacated")->team) << "a vacancy at exactly the removal time clears it";
  EXPECT_EQ(named(list, "kept")->team, title) << "a vacancy at exactly the teaming time does not";
  EXPECT_FALSE(named(list, "later")->team);
  EXPECT_FALSE(named(list, "noscope")->team);
  // The uncaptured event at 11:00 supplies this reason; "on-time" has no such event and keeps the
  // reason of its removal.
  EXPECT_EQ(named(list, "kept")->basis, "no id captured");
  EXPECT_EQ(named(list, "on-time")->basis, "asked");
}

TEST(Removals, ParseEventsKeepsOnlyEnvelopes) {
  // Four lines: one ending in CRLF without data, one padded with spaces, one whose ts is a number,
  // and an array. Only the first two are kept, and the first gets null data.
  auto events = parse_events("{\"ts\":\"t1\",\"type\":\"x\"}\r\n  {\"ts\":\"t2\",\"type\":\"y\",\"data\":{\"a\":1}}  \n{\"ts\":3,\"type\":\"z\"}\n[1]\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].data.is_null());
  EXPECT_EQ(events[1].type, "y");
  EXPECT_EQ(events[1].data["a"], 1);
}

// The second case is a relative path of one part, which has no parent directory to use as the
// root.
TEST(GraphPath, UnderTheHomesParentOrTheHomeItself) {
  const fs::path home = testing::tree() / "state" / "agents";
  EXPECT_EQ(gc_sweep::graph_path(home), state_layout::place(testing::tree() / "state", "graph.json"));
  EXPECT_EQ(gc_sweep::graph_path("agents"), state_layout::place("agents", "graph.json"));
}

}  // namespace
}  // namespace jiv::removals
