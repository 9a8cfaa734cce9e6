/*
 * Checks the folding of repeated events, from the pure functions up to a whole append. The policy
 * and canonical-text cases need no store; most window cases pass events through a small harness
 * that asks the gate first and inserts the row itself when the gate does not absorb it. Times come
 * in with the events and calls, so windows open, expire and are swept at exact milliseconds
 * without waiting. Steps within a window case depend on their order, because each offer or flush
 * changes the state the next one meets.
 */
#include "journal/event_store/observation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"

namespace jiv::event_store::observation {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// The text must be valid JSON, since the parse result is dereferenced at once.
Json J(std::string_view t) { return *json_text::parse(t); }

TEST(ObservationPolicy, WhichEventsAreObserved) {
  EXPECT_FALSE(observation_policy("guard_decision", J(R"({"decision":"deny","guard":"g","tool":"t"})")));
  EXPECT_FALSE(observation_policy("guard_decision", J(R"({"decision":"allow","guard":"","tool":"t"})")));
  EXPECT_FALSE(observation_policy("guard_decision", J(R"({"decision":"allow","guard":"g"})")));
  // The keys arrive as tool, decision, guard and the fingerprint comes out sorted, so key order
  // cannot keep two equal events from folding.
  auto g = observation_policy("guard_decision", J(R"({"tool":"t","decision":"allow","guard":"g"})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->subject, "g");
  EXPECT_EQ(g->fingerprint, R"({"decision":"allow","guard":"g","tool":"t"})");
  EXPECT_EQ(g->window_ms, 300000);
  EXPECT_FALSE(observation_policy("advance_skipped", J(R"({"rank":1,"node_id":null})")));
  auto a = observation_policy("advance_skipped", J(R"({"mission":"m","other":1})"));
  ASSERT_TRUE(a);
  // With only a mission given, three 0x1f characters stand before it. The window cases below pass
  // this exact subject to find their pending rows.
  EXPECT_EQ(a->subject, "\x1f\x1f\x1fm");
  // The key "other" stays out of the fingerprint, so skips that differ only there still count as
  // identical.
  EXPECT_EQ(a->fingerprint, "{}");
  auto b = observation_policy("advance_skipped", J(R"({"mission":"m","exit_code":2,"reason":"r","detail":null})"));
  // A null detail is dropped as if it were absent, while exit_code and reason must stay equal to
  // fold.
  EXPECT_EQ(b->fingerprint, R"({"exit_code":2,"reason":"r"})");
  EXPECT_EQ(b->window_ms, 1800000);
  EXPECT_FALSE(observation_policy("x", J(R"({"decision":"allow","guard":"g","tool":"t"})")));
}

TEST(CanonicalJson, SortsKeysAndQuotesThemForComparison) {
  // Only object keys move: the array keeps its order and 1.0 keeps its fraction. In a string value
  // the newline is escaped while U+007F stays a raw byte.
  EXPECT_EQ(canonical_json(J(R"({"b":1,"a":[true,null,1.0,"x\"\n\u007f"]})")), R"({"a":[true,null,1.0,"x\"\n)"
                                                                               "\x7f"
                                                                               R"("],"b":1})");
  EXPECT_EQ(canonical_json(J(R"({"a":1,"b":2})")), canonical_json(J(R"({"b":2,"a":1})")));
  EXPECT_EQ(canonical_json(J("{\"k\\u001f\\t\":0}")), "{\"k\\u{1f}\\t\":0}");
  EXPECT_EQ(canonical_json(J("{\"a b'\\u007f\":0}")), "{\"a b'\\u{7f}\":0}");
  EXPECT_EQ(canonical_json(J("{\"e\\u0301\":0}")), "{\"e\\u{301}\":0}");
}

// Plays the store's part around the gate, on a connection it owns.
struct Gate {
  store_conn::Conn c;
  // Returns the pending count when the event was absorbed and nothing when it was stored. The same
  // type, data and t give the same line and so the same hash, which is how a case replays an exact
  // duplicate.
  std::optional<std::int64_t> offer(const std::string& type, const Json& data, std::int64_t t,
                                    std::optional<std::string> scope = std::nullopt) {
    Json env = Json::object();
    env["ts"] = "t";
    env["type"] = type;
    env["source"] = "hook";
    env["data"] = data;
    env["n"] = t;  // distinct lines per occurrence
    std::string line = json_text::compact_dumps(env, false);
    auto d = sha256(line);
    std::vector<std::uint8_t> hash(d.begin(), d.end());
    auto r = observation_gate(c, type, scope, data, line, hash, t);
    EXPECT_OK(r);
    // Asks whether a count is present, not what it is: 0 still means absorbed, and inserting the
    // row then would store a duplicate.
    if (!r || *r) return r ? *r : std::nullopt;
    // Stored as usual: insert it like the store would.
    RowInput row;
    row.event_id = "evt:" + hex(d);
    row.row_hash = hash;
    row.ts_ms = t;
    row.type = type;
    row.source = "hook";
    row.scope = scope;
    row.line = line;
    EXPECT_TRUE(insert_v2_row(c, RowTable::events, row));
    return std::nullopt;
  }
  // The argument is a SQL condition; the default 1 is true for every row.
  std::int64_t events(const char* where = "1") {
    return c.query_int(std::string("SELECT count(*) FROM events WHERE ") + where)->value_or(-1);
  }
};

TEST(ObservationGate, GuardDecisionWindowHoldsAndFolds) {
  auto conn = open_store(tree() / "o/events.db");
  ASSERT_OK(conn);
  Gate g{std::move(*conn)};
  const std::int64_t t = 1700000000000;
  Json d = J(R"({"decision":"allow","guard":"g","tool":"Bash"})");
  EXPECT_EQ(g.offer("guard_decision", d, t), std::nullopt);
  EXPECT_EQ(g.offer("guard_decision", d, t + 60000), 1);
  EXPECT_EQ(g.events(), 1);
  // Past start + window: the held repeat folds, the newcomer is stored and opens a window.
  EXPECT_EQ(g.offer("guard_decision", d, t + 300001), std::nullopt);
  // Three rows: the opener at t, the folded event for the repeat at t + 60000, and the newcomer at
  // t + 300001.
  EXPECT_EQ(g.events(), 3);
  auto folded = g.c.query_text("SELECT line FROM events WHERE line LIKE '%occurrence_count%'");
  ASSERT_TRUE(folded && *folded);
  Json f = J(**folded);
  // The count covers held repeats only. The event came twice in this window, but the opener
  // already has its own row, so the fold says 1.
  EXPECT_EQ(f["data"]["occurrence_count"], 1);
  EXPECT_EQ(f["data"]["window_started_ms"], t);
  EXPECT_EQ(f["data"]["window_finished_ms"], t + 60000);
  // The folded row is dated by its last held occurrence, t + 60000, not by the moment the window
  // was closed.
  EXPECT_EQ(g.events("ts_ms = 1700000060000 AND event_id LIKE 'evt:%'"), 1);
  EXPECT_EQ(pending_count(g.c, "", "guard_decision", "g"), 0u);
  // Another tool changes the fingerprint: the window restarts and the event is stored.
  EXPECT_EQ(g.offer("guard_decision", J(R"({"decision":"allow","guard":"g","tool":"Edit"})"), t + 300002),
            std::nullopt);
  // A straggler from before start - window is stored on its own.
  EXPECT_EQ(g.offer("guard_decision", d, t - 10), std::nullopt);
}

TEST(ObservationGate, DuplicatesAndFlushedReplaysAreAbsorbed) {
  auto conn = open_store(tree() / "o/events.db");
  ASSERT_TRUE(conn);
  Gate g{std::move(*conn)};
  const std::int64_t t = 1700000000000;
  Json d = J(R"({"mission":"m","reason":"r"})");
  EXPECT_EQ(g.offer("advance_skipped", d, t), std::nullopt);
  // The same line again: found among the stored rows.
  EXPECT_EQ(g.offer("advance_skipped", d, t), 0);
  EXPECT_EQ(g.offer("advance_skipped", d, t + 10), 1);
  EXPECT_EQ(g.offer("advance_skipped", d, t + 10), 1);  // found among the pending rows
  EXPECT_EQ(g.offer("advance_skipped", d, t + 20), 2);
  // The sweep closes the quiet window and marks it flushed through its finish.
  ASSERT_TRUE(sweep_expired_windows(g.c, t + 20 + 1800000));  // not yet past
  EXPECT_EQ(pending_count(g.c, "", "advance_skipped", "\x1f\x1f\x1fm"), 2u);
  ASSERT_TRUE(sweep_expired_windows(g.c, t + 20 + 1800001));
  EXPECT_EQ(pending_count(g.c, "", "advance_skipped", "\x1f\x1f\x1fm"), 0u);
  // The held lines were t + 10 and t + 20; the second offer of t + 10 added nothing to the count.
  EXPECT_EQ(g.events("line LIKE '%\"occurrence_count\":2%'"), 1);
  // A replay at or before the flushed time is absorbed with no write.
  auto before = g.events();
  // This line was never offered before, so its hash matches nothing; it is absorbed because t + 15
  // is not after the flushed finish, t + 20.
  EXPECT_EQ(g.offer("advance_skipped", d, t + 15), 0);
  EXPECT_EQ(g.events(), before);
  EXPECT_EQ(pending_count(g.c, "", "advance_skipped", "\x1f\x1f\x1fm"), 0u);
  // Later but still within start + window: held again.
  EXPECT_EQ(g.offer("advance_skipped", d, t + 30), 1);

  // 22:13:20 is t itself, so .015 falls before the flushed finish at t + 20 and .021 just after
  // it.
  std::string tail_before =
      R"({"ts":"2023-11-14T22:13:20.015Z","type":"advance_skipped","data":{"mission":"m","reason":"r"}})";
  std::string tail_after =
      R"({"ts":"2023-11-14T22:13:20.021Z","type":"advance_skipped","data":{"mission":"m","reason":"r"}})";
  EXPECT_TRUE(tail_line_flushed(g.c, tail_before));
  EXPECT_FALSE(tail_line_flushed(g.c, tail_after));
  EXPECT_FALSE(tail_line_flushed(g.c, "not json"));
  EXPECT_FALSE(tail_line_flushed(g.c, R"({"ts":"2023-11-14T22:13:20.015Z","type":"x","data":{}})"));
}

TEST(ObservationGate, FlushOfALineWithoutDataStoresItUnderANewId) {
  auto conn = open_store(tree() / "o/events.db");
  ASSERT_TRUE(conn);
  store_conn::Conn& c = *conn;
  // The window state is seeded by hand, because a line without data would not be observed and
  // could not get here through the gate.
  ASSERT_TRUE(
      c.run("INSERT INTO event_observation_state (obs_scope, obs_type, subject, fingerprint, "
            "window_started_ms, window_finished_ms) VALUES ('s', 'guard_decision', 'g', 'f', 1, 2)"));
  // The spaces after the colons matter: the flush writes the line compactly, so the stored text,
  // and the id hashed from it, differ from the pending line.
  std::string line = R"({"type": "guard_decision", "source": "hook"})";
  ASSERT_TRUE(c.run("INSERT INTO event_observation_pending VALUES ('s', 'guard_decision', 'g', x'00', 2, ?1)", line));
  ASSERT_TRUE(flush_pending_window(c, "s", "guard_decision", "g"));
  std::string compact = R"({"type":"guard_decision","source":"hook"})";
  EXPECT_EQ(c.query_text("SELECT line FROM events")->value_or(""), compact);
  EXPECT_EQ(c.query_text("SELECT event_id FROM events")->value_or(""), "evt:" + hex(sha256(compact)));
  EXPECT_EQ(c.query_text("SELECT scope FROM events")->value_or(""), "s");
  // Nothing pending: a flush writes nothing.
  ASSERT_TRUE(flush_pending_window(c, "s", "guard_decision", "g"));
  EXPECT_EQ(c.query_int("SELECT count(*) FROM events")->value_or(0), 1);
  // A pending line that does not parse makes the flush fail with an error rather than being
  // dropped silently.
  ASSERT_TRUE(c.run("INSERT INTO event_observation_pending VALUES ('s', 'guard_decision', 'g', x'01', 3, 'nope')"));
  auto bad = flush_pending_window(c, "s", "guard_decision", "g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("pending observation line is not JSON: ", 0), 0u);
}

TEST(ObservationGate, AppendReportsAHeldEnvelope) {
  fs::path j = tree() / "p/events.jsonl";
  auto line = [](const char* ts) {
    return std::string(R"({"ts":")") + ts +
           R"(","type":"guard_decision","source":"hook","data":{"decision":"allow","guard":"g","tool":"t"}})";
  };
  auto a = append_envelope(j, line("2024-01-01T00:00:00.000Z"));
  ASSERT_OK(a);
  EXPECT_TRUE(a->inserted);
  EXPECT_EQ(a->retention_class, "telemetry");
  auto b = append_envelope(j, line("2024-01-01T00:00:01.000Z"));
  ASSERT_OK(b);
  EXPECT_TRUE(b->observed);
  EXPECT_FALSE(b->inserted);
  // A held event has no row yet, so seq stays 0 and the pending count is what tells the caller it
  // was taken.
  EXPECT_EQ(b->seq, 0);
  EXPECT_EQ(b->pending_observations, 1);
}

}  // namespace
}  // namespace jiv::event_store::observation
