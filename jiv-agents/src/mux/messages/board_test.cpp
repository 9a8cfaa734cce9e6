/*
 * Checks the agents column's order and filters, the helpers that pick scopes and senders out of
 * the JSON, and the rule for when a gather starts. The column tests put a document straight into
 * the snapshot. The rule tests go through `open_board`, `maybe_kick` and `apply_gather` in that
 * order, with a stamp the test controls and made-up instants, so nothing waits on a real clock or
 * reads a real store. They clear the remembered document first, because it is shared by the whole
 * process.
 */
#include "mux/messages/board.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace jiv::client::messages_view;
using jiv::messages_model::GatherResult;

namespace {

// Text that is not valid JSON throws here, so malformed cases must still parse and be wrong in
// shape alone.
std::shared_ptr<const Json> doc(const char* text) { return std::make_shared<const Json>(Json::parse(text)); }

// Joins the names with commas so that one string shows both the order and the membership. Entries
// must be objects, since `value` throws on anything else.
std::string names(const std::vector<const Json*>& rows) {
  std::string out;
  for (const Json* p : rows) out += (out.empty() ? "" : ",") + p->value("name", std::string("?"));
  return out;
}

// Skips opening and landing: the board stays closed at generation 0, which is enough for functions
// that read the snapshot and the switches.
Board board_of(const char* text) {
  Board b;
  b.snapshot.board = doc(text);
  return b;
}

TEST(MessagesAgents, LastOrdersByStampThenNameAndKeepsTiesInPlace) {
  // "lv" is live and so not archived despite its scope, while "tx" has the text "true" for `live`,
  // which counts as false and makes it archived. "old" has the newest stamp of all and still comes
  // after "cy", which has none, because the archived group is placed last.
  Board b = board_of(R"({"participants": [
    {"key": "k1", "name": "bo", "last_ts": "2026-01-02"},
    {"key": "k2", "name": "al", "last_ts": "2026-01-02"},
    {"key": "k3", "name": "cy"},
    {"key": "k4", "name": "al", "last_ts": "2026-01-02"},
    {"key": "k5", "name": "old", "last_ts": "2027-01-01", "archive_scope": "s"},
    {"key": "k6", "name": "lv", "last_ts": "2025-01-01", "live": true, "archive_scope": "s"},
    {"key": "k7", "name": "sys", "system": true},
    {"key": "k8", "name": "tx", "live": "true", "archive_scope": "s", "last_ts": "2026-05-05"}]})");
  // Equal stamps by name, equal names in snapshot order; no stamp last of its group; archived after all.
  EXPECT_EQ(names(agent_rows(b)), "al,al,bo,lv,cy,old,tx");
  // "k2" and "k4" agree in stamp and name, so the one listed first stays first.
  EXPECT_EQ(agent_rows(b)[0]->at("key"), "k2");
  b.archived_only = true;
  EXPECT_EQ(names(agent_rows(b)), "old,tx");
}

TEST(MessagesAgents, AToZIsByteOrderThenKeyAndRepeatedKeysShowOnce) {
  // Entries without a key share the empty key, so the second of them counts as a repeat just like
  // the second "c".
  Board b = board_of(R"({"participants": [
    {"key": "b", "name": "zed"}, {"key": "a", "name": "Zed"}, {"key": "c", "name": "amy"},
    {"key": "c", "name": "amy2"}, {"name": "nokey1"}, {"name": "nokey2"}, {"key": "d", "name": "Zed"}]})");
  b.sort_az = true;
  EXPECT_EQ(names(agent_rows(b)), "Zed,Zed,amy,nokey1,zed");
  // Upper case sorts before lower case; the second "c" and the second keyless row are dropped.
  const auto rows = agent_rows(b);
  EXPECT_EQ(rows[0]->at("key"), "a");
  EXPECT_EQ(rows[1]->at("key"), "d");
  EXPECT_EQ(rows.size(), 5u);
}

TEST(MessagesAgents, AMalformedSnapshotGivesEmptyColumns) {
  for (const char* text : {"[]", R"({"participants": {}})", R"({"participants": [1, "x"]})"}) {
    Board b = board_of(text);
    // The third text holds two entries that are not objects; the bound of 2 leaves open whether
    // they yield rows, as long as nothing throws.
    EXPECT_LE(agent_rows(b).size(), 2u) << text;
    EXPECT_TRUE(distinct_scopes(*b.snapshot.board).empty()) << text;
  }
  // A default board holds no document at all, which must also give no rows.
  EXPECT_TRUE(agent_rows(Board{}).empty());
}

TEST(MessagesColumns, ScopesSendersAndTheSenderFilter) {
  const auto d = doc(R"({"channels": [{"scope": "team"}, {"scope": "all"}, {"x": 1}, {"scope": "team"}],
    "system": {"k1": [{"from": "B", "n": 1}, {"from": "A", "n": 2}, {"from": "B", "n": 3}, {"n": 4}],
               "k2": [{"from": "A", "n": 5}], "k3": "not an array"}})");
  // The entry without a scope is skipped and the repeated "team" is kept; removing repeats and
  // sorting is left to `distinct_scopes`.
  EXPECT_EQ(channel_scopes((*d)["channels"]), (std::vector<std::string>{"team", "all", "team"}));
  EXPECT_EQ(distinct_scopes(*d), (std::vector<std::string>{"all", "team"}));
  // The message without a `from` adds no sender row, yet the empty sender at the end of this test
  // does select it (n 4).
  EXPECT_EQ(sender_rows(*d, "k1"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(sender_rows(*d, "k3").empty());
  EXPECT_TRUE(sender_rows(*d, "nobody").empty());
  std::vector<int> got;
  for (const Json* m : sender_conversation(*d, std::string("k1"), "B")) got.push_back(m->at("n"));
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
  got.clear();
  // With no participant selected the result spans both arrays, n 2 from "k1" and n 5 from "k2",
  // and "k3" is passed over.
  for (const Json* m : sender_conversation(*d, std::nullopt, "A")) got.push_back(m->at("n"));
  EXPECT_EQ(got, (std::vector<int>{2, 5}));
  got.clear();
  for (const Json* m : sender_conversation(*d, std::string("k1"), "")) got.push_back(m->at("n"));
  EXPECT_EQ(got, (std::vector<int>{4}));
}

// Stands in for the store and the gather task. The callbacks hold `this`, so the log must outlive
// the `GatherIo`; they read `stamp` when called, so a test can change it between two passes.
struct KickLog {
  std::optional<jiv::messages_model::Fingerprint> stamp{jiv::messages_model::Fingerprint{1, 10, 100}};
  std::vector<std::uint64_t> started;
  GatherIo io() {
    return {[this] { return stamp; }, [this](std::uint64_t g) { started.push_back(g); }};
  }
};

TEST(MessagesGatherRule, AGatherStartsOnlyWhenTheStoreMovedAndAtMostEveryFiveSeconds) {
  jiv::messages_model::remember(nullptr);
  KickLog log;
  Board b;
  open_board(b);
  // The clock's epoch serves as the start, since the rule works with differences between instants.
  const Instant t0{};
  EXPECT_TRUE(maybe_kick(b, log.io(), t0));
  EXPECT_FALSE(maybe_kick(b, log.io(), t0 + std::chrono::seconds(60)));  // one in flight
  apply_gather(b, {b.generation, GatherResult{doc(R"({"participants": []})")}}, 100);
  EXPECT_EQ(b.snapshot.error_line(100), "");
  // The stamp stands: nothing, however often the rule runs.
  EXPECT_FALSE(maybe_kick(b, log.io(), t0 + std::chrono::seconds(6)));
  // The check at 6 s found the stamp unchanged and restarted the 5 s wait. At 10 s just 4 s have
  // passed, so the new stamp goes unseen; at 11 s it is read and starts a gather.
  log.stamp->bytes = 20;  // new mail
  EXPECT_FALSE(maybe_kick(b, log.io(), t0 + std::chrono::seconds(10)));  // checked under 5 s ago
  EXPECT_TRUE(maybe_kick(b, log.io(), t0 + std::chrono::seconds(11)));
  // A failure keeps the old columns and says so.
  apply_gather(b, {b.generation, GatherResult{std::string("mail-threads exited 1: x")}}, 200);
  // The "stale:" form belongs to an error standing over a document that is still shown.
  EXPECT_EQ(b.snapshot.error_line(205), "stale: mail-threads exited 1: x");
  EXPECT_TRUE(b.snapshot.board);
  EXPECT_EQ(log.started.size(), 2u);
}

TEST(MessagesGatherRule, WithNothingShownAndTheProgramMissingItRetriesEverySecond) {
  jiv::messages_model::remember(nullptr);
  KickLog log;
  log.stamp.reset();  // an unlisted store
  Board b;
  open_board(b);
  const Instant t0{};
  // The passes fall at 0, 1 and 2 s. With no document held, the 1 s spacing applies in place of
  // the 5 s check, and a missing stamp does not hold the gather back.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(maybe_kick(b, log.io(), t0 + i * kRetrySpacing)) << i;
    EXPECT_FALSE(maybe_kick(b, log.io(), t0 + i * kRetrySpacing)) << "one in flight";
    apply_gather(b, {b.generation, GatherResult{std::string("mail-threads could not run: missing")}}, 10);
    // The failure landed at 10 and the line is asked for at 12, hence 2s.
    EXPECT_EQ(b.snapshot.error_line(12), "mail-threads could not run: missing (failed 2s ago)");
    // A failure that came back at once is not retried on the very next pass.
    EXPECT_FALSE(maybe_kick(b, log.io(), t0 + i * kRetrySpacing + std::chrono::milliseconds(10))) << i;
  }
}

TEST(MessagesGatherRule, AReopenedBoardShowsTheCacheAndDropsTheEarlierAnswer) {
  jiv::messages_model::remember(nullptr);
  KickLog log;
  Board b;
  open_board(b);
  const Instant t0{};
  ASSERT_TRUE(maybe_kick(b, log.io(), t0));
  // Kept so that an answer from before the reopening can be delivered late.
  const auto first = b.generation;
  apply_gather(b, {first, GatherResult{doc(R"({"n": 1})")}}, 1);
  close_board(b);
  open_board(b);
  ASSERT_TRUE(b.snapshot.board);  // the cached document at once
  EXPECT_EQ((*b.snapshot.board)["n"], 1);
  EXPECT_NE(b.generation, first);
  // The new board starts its own gather: no stamp is kept across an opening.
  EXPECT_TRUE(maybe_kick(b, log.io(), t0 + std::chrono::seconds(3601)));
  apply_gather(b, {first, GatherResult{doc(R"({"n": 2})")}}, 2);
  // The late answer changes neither the document nor the in-flight flag: the gather of the new
  // generation is still awaited, and clearing the flag would let a second one start beside it.
  EXPECT_EQ((*b.snapshot.board)["n"], 1);
  EXPECT_TRUE(b.gather_inflight);
  // An answer that reaches a closed board lands nowhere.
  close_board(b);
  apply_gather(b, {b.generation, GatherResult{doc(R"({"n": 3})")}}, 3);
  EXPECT_EQ((*b.snapshot.board)["n"], 1);
}

}  // namespace
