/*
 * Exercises a store state through its gated reads, its request dispatcher and its write records,
 * mostly over a small graph store seeded in the test tree. The tests steer timing through members
 * of the state: between_load_reads runs in the middle of a load, mono supplies the clock, and
 * holding store_lock keeps a commit from finishing. The cache tests compare shared pointers to
 * tell a reused graph from a reloaded one. The last tests hold the text writers against a plain
 * reference text built on the spot.
 */
#include "graph/keeper_serve/store_state.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/api/node_reading.h"
#include "graph/keeper_serve/dispatch.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/keeper_serve/write_ledger.h"
#include "graph/store/testing/graph_test_util.h"

namespace gk = jiv::graph_keeper;
using gk::Json;

namespace {

Json node(const std::string& id) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = "Node " + id + " of the cache";
  return n;
}

std::shared_ptr<gk::StoreState> state_of(const std::filesystem::path& graph) {
  return jiv::store_exec::fresh_store_state(graph, false, std::chrono::seconds(5), std::nullopt);
}

// A write by someone else: a new node through the store's own locked mutation.
void foreign_write(const std::string& id) {
  auto out = jiv::graph_test::whole_mutation(jiv::graph_test::graph(), std::nullopt,
                                             [&](jiv::graph_store::Rows& rows) { rows.push_back(node(id)); });
  // A fatal assertion only leaves the function it stands in, so after a failed write the calling
  // test still runs on, already marked as failed.
  ASSERT_TRUE(out) << out.error().message();
}

// A clock the test moves by hand.
struct HandClock {
  gk::Mono now = gk::Mono{} + std::chrono::hours(1);
  void install(gk::StoreState& st) {
    // The state keeps a pointer to this clock, so the clock must stay in place and outlive the
    // requests made on the state.
    st.mono = [this] { return now; };
  }
};

// Two threads ask for the same version at once; one load must serve both, and a third read must be
// a hit.
TEST(GatedRead, TwoMissesOnOneVersionLoadOnce) {
  jiv::graph_test::seed({node("A"), node("B")});
  auto st = state_of(jiv::graph_test::graph());
  int loads = 0;
  st->between_load_reads = [&] {
    ++loads;
    // The pause holds the first load open so that the other thread is likely to ask while it runs.
    // If that thread comes late it gets a hit instead, and the count is still one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  std::shared_ptr<const gk::CachedGraph> a, b;
  std::thread ta([&] { a = gk::read_graph_gated(*st)->cached; });
  std::thread tb([&] { b = gk::read_graph_gated(*st)->cached; });
  ta.join();
  tb.join();
  EXPECT_EQ(loads, 1);
  ASSERT_TRUE(a && b);
  // This compares addresses: both threads must hold the very same graph, not two equal copies.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->entries()->size(), 2u);
  // A hit reads nothing.
  EXPECT_EQ(gk::read_graph_gated(*st)->cached, a);
  EXPECT_EQ(loads, 1);
}

// A load that the store moves under may still answer its caller, but must not replace the cached
// graph.
TEST(GatedRead, AWriteDuringALoadIsNotCached) {
  jiv::graph_test::seed({node("A")});
  auto st = state_of(jiv::graph_test::graph());
  auto first = gk::read_graph_gated(*st);
  ASSERT_TRUE(first && first->is_cached());
  // The cached graph now lags behind the store, so the next read has to load and so reaches the
  // hook.
  foreign_write("B");
  // The flag limits the hook to one write. Without it the settling read below would also see the
  // store change during its load and would not be cached.
  bool wrote = false;
  st->between_load_reads = [&] {
    if (!wrote) foreign_write("C");
    wrote = true;
  };
  auto moved = gk::read_graph_gated(*st);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->is_cached());
  EXPECT_EQ(moved->entries->size(), 2u);  // A and B, as read before C landed
  // The cache still holds the graph of the first read, with A alone: the unsettled load neither
  // replaced nor cleared it.
  EXPECT_EQ(st->cached, first->cached);
  // The next read finds the store still and keeps it.
  auto settled = gk::read_graph_gated(*st);
  ASSERT_TRUE(settled && settled->is_cached());
  EXPECT_EQ(settled->entries->size(), 3u);
}

TEST(GatedRead, AnEmptyStoreIsNeverCached) {
  jiv::graph_test::seed({});
  auto st = state_of(jiv::graph_test::graph());
  // The second round would show it if the first read had left something in the cache.
  for (int i = 0; i < 2; ++i) {
    auto r = gk::read_graph_gated(*st);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->is_cached());
    EXPECT_TRUE(r->entries->empty());
    EXPECT_EQ(st->cached, nullptr);
  }
}

TEST(GatedRead, AWriteThroughTheStateReloads) {
  jiv::graph_test::seed({node("A")});
  auto st = state_of(jiv::graph_test::graph());
  auto first = gk::read_graph_gated(*st);
  ASSERT_TRUE(first && first->is_cached());
  Json r = gk::handle_request(
      *st, R"({"id":1,"method":"op","params":{"name":"end_mission","params":{"node_id":"A"}}})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The op has dropped the cached graph rather than patched it, so the following read must build a
  // new one.
  EXPECT_EQ(st->cached, nullptr);
  auto again = gk::read_graph_gated(*st);
  ASSERT_TRUE(again && again->is_cached());
  // The old graph is still alive through first, so its address cannot have been reused and
  // different pointers do mean a reload.
  EXPECT_NE(again->cached, first->cached);
}

TEST(GatedRead, UnreadableStoreNamesItsDatabase) {
  // The state is given the path of graph.json, yet the error is expected to name graph.db beside
  // it, the file that holds the bad bytes.
  auto st = state_of(jiv::testing::tree() / "nowhere" / "graph.json");
  std::filesystem::create_directories(jiv::testing::tree() / "nowhere");
  jiv::testing::write_file(jiv::testing::tree() / "nowhere" / "graph.db", "not a database");
  auto r = gk::read_graph_gated(*st);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "unreadable");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // reason after the colon is left open.
  EXPECT_EQ(r.error().message.rfind("graph at " + (jiv::testing::tree() / "nowhere" / "graph.db").string() +
                                        " could not be read: ",
                                    0),
            0u)
      << r.error().message;
}

// Follows one commit through the ledger: unknown, in flight while the store lock is held
// elsewhere, done with a reply stripped of rows, and unknown again once it has aged out.
TEST(WriteLedger, AWriteIsInFlightThenDoneWithItsRowsElided) {
  jiv::graph_test::seed({node("A")});
  auto st = state_of(jiv::graph_test::graph());
  HandClock clock;
  clock.install(*st);
  auto status = [&](const char* id) {
    return gk::handle_request(*st, std::string(R"({"id":1,"method":"write_status","params":{"request_id":")") + id +
                                       "\"}}")["result"];
  };
  EXPECT_EQ(status("r1"), Json::parse(R"({"state":"unknown"})"));
  // The commit names the version it is based on, so it is read here, after seeding and before the
  // write.
  std::string version = *jiv::backlog::version(jiv::graph_test::graph());
  Json commit = Json::object();
  commit["id"] = 4;
  commit["method"] = "commit";
  commit["params"] = {{"version", version}, {"entries", Json::array({node("A"), node("B")})}, {"request_id", "r1"}};
  // The writer thread fills this in, so it is read only after the join.
  Json reply;
  {
    // With the store lock taken here the commit cannot finish, which keeps its entry in flight.
    // The status request must get by without this lock, since the same thread sends it while
    // holding the lock.
    std::unique_lock held(st->store_lock);
    std::thread writer([&] { reply = gk::handle_request(*st, commit.dump()); });
    Json seen;
    // Polls up to 2000 times with 5 ms between, about ten seconds, so a commit that never shows up
    // fails the check below instead of hanging the test.
    for (int i = 0; i < 2000; ++i) {
      seen = status("r1");
      if (seen["state"] == "in_flight") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, Json::parse(R"({"state":"in_flight"})"));
    // The lock has to go before the join: the writer is waiting for it, and joining first would
    // block forever.
    held.unlock();
    writer.join();
  }
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  Json done = status("r1");
  EXPECT_EQ(done["state"], "done");
  // The stored reply carries the id of the commit, 4, not the id 1 of the status request that
  // fetched it.
  EXPECT_EQ(done["reply"]["id"], 4);
  EXPECT_TRUE(done["reply"]["result"]["entries"].is_null());
  EXPECT_EQ(done["reply"]["result"]["entries_elided"], true);
  // The reply the client got still carries its rows.
  EXPECT_EQ(reply["result"]["entries"].size(), 2u);
  // An age of exactly 600 seconds is still kept, because pruning asks for more than the keep time.
  // Asking for the status does not renew the entry, so one more second makes 601 and drops it.
  clock.now += std::chrono::seconds(600);
  EXPECT_EQ(status("r1")["state"], "done");
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(status("r1")["state"], "unknown");
}

// An op nests its rows one level deeper than a commit, under result.outcome, and a failed op is
// recorded like one that worked.
TEST(WriteLedger, OpOutcomesAndFailuresAreStoredToo) {
  jiv::graph_test::seed({node("A")});
  auto st = state_of(jiv::graph_test::graph());
  gk::handle_request(*st, R"({"id":1,"method":"op","params":{"request_id":"o","name":"end_mission","params":{"node_id":"A"}}})");
  Json op = gk::handle_request(*st, R"({"id":2,"method":"write_status","params":{"request_id":"o"}})")["result"];
  EXPECT_TRUE(op["reply"]["result"]["outcome"]["entries"].is_null()) << op.dump();
  EXPECT_EQ(op["reply"]["result"]["outcome"]["entries_elided"], true);
  // Only the rows are left out: the rest of the answer is stored as it was sent.
  EXPECT_EQ(op["reply"]["result"]["op"], Json::parse(R"({"mission_active":false})")) << op.dump();
  EXPECT_EQ(op["reply"]["result"]["outcome"]["dropped"], 0);
  EXPECT_EQ(op["reply"]["result"]["outcome"]["is_canonical"], false);
  // The mark belongs to the object that lost its rows, here the outcome, so the result around it
  // has none.
  EXPECT_FALSE(op["reply"]["result"].contains("entries_elided"));
  gk::handle_request(*st, R"({"id":3,"method":"op","params":{"request_id":"f","name":"end_mission","params":{"node_id":"Z"}}})");
  Json failed = gk::handle_request(*st, R"({"id":4,"method":"write_status","params":{"request_id":"f"}})")["result"];
  // The state done means that the write has finished, not that it succeeded; ok inside the stored
  // reply tells the two apart.
  EXPECT_EQ(failed["state"], "done");
  EXPECT_EQ(failed["reply"]["ok"], false);
  EXPECT_EQ(failed["reply"]["error"]["message"], "no node resolves to 'Z'");
  // Reads and writes without a request id leave no entry.
  gk::handle_request(*st, R"({"id":5,"method":"read","params":{"request_id":"r"}})");
  // An empty request id counts as no id at all.
  gk::handle_request(*st, R"({"id":6,"method":"op","params":{"request_id":"","name":"end_mission","params":{"node_id":"A"}}})");
  // The two entries are the ops "o" and "f".
  EXPECT_EQ(st->write_ledger.size(), 2u);
}

TEST(WriteLedger, TheSixtyFifthWritePushesOutTheOldest) {
  auto st = state_of(jiv::graph_test::graph());
  // The ids w0 to w64 make 65 entries against a cap of 64, so starting w64 pushes w0 out.
  for (int i = 0; i < 65; ++i) gk::record_write_started(*st, "w" + std::to_string(i));
  // Finishing a write whose entry is gone must not bring the entry back.
  gk::record_write_done(*st, "w0", Json::parse(R"({"id":0,"ok":true,"result":1})"));
  Json w0 = gk::handle_write_status(*st, Json::parse(R"({"request_id":"w0"})")).value();
  EXPECT_EQ(w0["state"], "unknown");
  EXPECT_EQ(gk::handle_write_status(*st, Json::parse(R"({"request_id":"w64"})")).value()["state"], "in_flight");
  // Reusing an id keeps one entry, and the last finish stays.
  gk::record_write_started(*st, "w64");
  gk::record_write_done(*st, "w64", Json::parse(R"({"id":1,"ok":true,"result":"first"})"));
  gk::record_write_done(*st, "w64", Json::parse(R"({"id":2,"ok":true,"result":"last"})"));
  EXPECT_EQ(st->write_ledger.size(), 64u);
  EXPECT_EQ(gk::handle_write_status(*st, Json::parse(R"({"request_id":"w64"})")).value()["reply"]["result"], "last");
}

TEST(WriteGate, BucketsRetriesAndLastWrite) {
  auto st = state_of(jiv::graph_test::graph());
  using std::chrono::milliseconds;
  // A bound belongs to the bucket it closes: 1 ms still falls in bucket 0 and 2 ms in bucket 1,
  // just as 5000 ms falls in bucket 10 and 5001 ms in bucket 11.
  struct Case {
    milliseconds wait;
    std::size_t bucket;
  } cases[] = {{milliseconds(0), 0}, {milliseconds(1), 0}, {milliseconds(2), 1}, {milliseconds(5000), 10},
               {milliseconds(5001), 11}};
  for (const auto& c : cases) {
    // Cases can share a bucket, as 0 ms and 1 ms do, so the count is checked as a step from its
    // value before.
    auto before = gk::gate_snapshot(*st).wait_ms_counts[c.bucket];
    gk::record_gate(*st, c.wait, 10, 1);
    EXPECT_EQ(gk::gate_snapshot(*st).wait_ms_counts[c.bucket], before + 1) << c.wait.count();
  }
  // This is the sixth write after the five cases of 10 bytes each: it adds no bytes to the 50 and,
  // as a second attempt, makes the one retry.
  gk::record_gate(*st, milliseconds(0), 0, 2);
  auto g = gk::gate_snapshot(*st);
  EXPECT_EQ(g.mutation_count, 6u);
  EXPECT_EQ(g.bytes_written, 50u);
  EXPECT_EQ(g.retry_count, 1u);
  // The byte count stops at its maximum; plain addition to the 50 would wrap round to 49.
  gk::record_gate(*st, milliseconds(0), UINT64_MAX, 1);
  EXPECT_EQ(gk::gate_snapshot(*st).bytes_written, UINT64_MAX);
}

TEST(WriteGate, AConflictCountsWithNoBytesAndLeavesTheLastWrite) {
  jiv::graph_test::seed({node("A")});
  auto st = state_of(jiv::graph_test::graph());
  // The base version does not match the store, so nothing is written. The write still counts as a
  // mutation, and its attempt number 3 adds one retry, not two or three.
  Json r = gk::handle_request(
      *st, R"({"id":1,"method":"commit_rows","params":{"base_version":"old","changed":[{"id":"A"}],"removed":[],"attempt":3}})");
  EXPECT_EQ(r["error"]["kind"], "conflict");
  auto g = gk::gate_snapshot(*st);
  EXPECT_EQ(g.mutation_count, 1u);
  EXPECT_EQ(g.bytes_written, 0u);
  EXPECT_EQ(g.retry_count, 1u);
  EXPECT_FALSE(st->last_write_at);
  // An op is not counted.
  gk::handle_request(*st, R"({"id":1,"method":"op","params":{"name":"end_mission","params":{"node_id":"A"}}})");
  EXPECT_EQ(gk::gate_snapshot(*st).mutation_count, 1u);
}

}  // namespace

namespace {

TEST(CachedGraphText, ReadTextIsTheRowsWithTheirReadings) {
  // The rows mix the usual shapes with odd ones: no plan path, an empty object, a reading already
  // present and a bare string.
  auto rows = std::make_shared<const gk::Rows>(Json::parse(R"([
    {"id":"A","plan_path":"/p/a.md","details":"d"},
    {"id":"B"},
    {},
    {"_reading":"stale","id":"C","plan_path":"/p/c.md"},
    "loose"
  ])").get<gk::Rows>());
  gk::CachedGraph g("v", rows);
  // The readings are attached in place, so they go on a copy and the original rows stay fit for
  // the entries_text check.
  gk::Rows expected = *rows;
  jiv::node_reading::attach_reading(expected);
  std::string want = "[";
  for (size_t i = 0; i < expected.size(); ++i) want += (i ? "," : "") + jiv::json_text::compact_dumps(expected[i]);
  want += "]";
  EXPECT_EQ(*g.read_text(), want);
  // Makes sure the reference itself holds a reading; otherwise two texts without any would match
  // and prove little.
  EXPECT_NE(want.find("plan_path is authoritative"), std::string::npos);
  // The entries text shows the rows as they were given, without readings.
  EXPECT_EQ(*g.entries_text(), jiv::json_text::compact_dumps(Json(*rows)));
  EXPECT_EQ(g.read_text(), g.read_text());  // written once
}

}  // namespace

namespace {

TEST(ReplyText, SameTextAsTheCompactWriterWhateverTheSize) {
  // The row counts run from none to a few thousand and include both sides of 512; the text may not
  // depend on the size.
  for (int n : {0, 3, 511, 512, 2049}) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) rows.push_back(Json::parse(R"({"id":"n","t":"é\"x","v":[1,2.5,null,true]})"));
    Json reply = Json::object();
    reply["id"] = 1;
    reply["ok"] = true;
    // The same rows sit both under outcome.entries and in a nested list, so large arrays are
    // compared in two positions.
    reply["result"] = {{"outcome", {{"entries", rows}, {"dropped", 0}}}, {"list", Json::array({rows})}};
    std::string text;
    gk::append_reply_text(text, reply);
    EXPECT_EQ(text, jiv::json_text::compact_dumps(reply)) << n;
  }
}

TEST(GraphFileText, TheStoresIndentedTextOfTheEntriesDocument) {
  // The samples cover no rows, empty containers inside a row, non-ASCII text and rows that are not
  // objects.
  for (const char* rows : {"[]", R"([{"id":"A","tags":["x",{"k":[]}],"n":{}}])",
                           R"([{"id":"A","t":"é"},"a string row",7,{"id":"B","v":[1,2.5,null]}])"}) {
    gk::Rows r = Json::parse(rows).get<gk::Rows>();
    Json doc = Json::object();
    doc["entries"] = Json(r);
    std::string want;
    // The reference comes from the store's own value writer at indent 0 plus one final newline,
    // and the file text must match it byte for byte.
    jiv::graph_store::write_value(doc, 0, want);
    want.push_back('\n');
    EXPECT_EQ(gk::serialize_graph_file(r), want) << rows;
  }
}

}  // namespace
