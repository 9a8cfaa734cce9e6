/*
 * Checks the exact request text each store operation sends and how it reads good, odd and refused
 * replies. A scripted keeper listens on the graph's socket, answers with prepared JSON and hands
 * back the requests it received. Single-request operations go through the exchange helper, whereas
 * the float-to-top tests script a sequence of answers, alternating snapshots and writes. All
 * keepers share one graph path, so each must be gone before the next is created.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/store_client/store_client.h"
#include "board/store_client/testing/frame_keeper.h"

namespace jiv::store_client {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using testing::FrameKeeper;
using testing::reply;

fs::path graph() { return tree() / "graph.json"; }

// One operation against a keeper answering `result`; the request it sent.
template <class F>
std::string exchange(const std::string& result, F&& op) {
  // The keeper has to be up before the operation runs, or the call would find no socket. The
  // result is pasted in as raw text and so must itself be valid JSON.
  FrameKeeper keeper(graph(), reply(R"({"id":1,"ok":true,"result":)" + result + "}"));
  op();
  return keeper.finish();
}

// The limits sit on either side of the largest signed value: 9223372036854775807 is accepted and
// 9223372036854775808 is not. Fractions, text, a missing key and a bare number all end in the same
// error.
TEST(StoreOps, VersionMustBeASigned64BitInteger) {
  struct Case {
    const char* result;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"version":3})", 3},
      {R"({"version":-4})", -4},
      {R"({"version":9223372036854775807})", INT64_MAX},
      {R"({"version":9223372036854775808})", std::nullopt},
      {R"({"version":3.0})", std::nullopt},
      {R"({"version":"3"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(7)", std::nullopt},
  };
  for (const auto& c : cases) {
    Result<std::int64_t, std::string> got = Err(std::string());
    // The operation runs inside exchange and fills got through the reference, so the request is
    // checked here and the outcome afterwards.
    EXPECT_EQ(exchange(c.result, [&] { got = version(graph()); }), R"({"id":1,"method":"api","params":{"op":"version"}})");
    if (c.want) {
      ASSERT_TRUE(got) << c.result << ": " << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.result;
      EXPECT_EQ(got.error(), "the store returned no version") << c.result;
    }
  }
}

TEST(StoreOps, BoardFacts) {
  Result<BoardFacts, std::string> got = Err(std::string());
  // The number among the ids and the numeric priority of b are both left out of the facts, without
  // failing the call.
  EXPECT_EQ(exchange(R"({"ids":["b",3,"a"],"effective_priority":{"a":"p1","b":2}})",
                     [&] { got = board_facts(graph(), {"n1", "n2"}); }),
            R"({"id":1,"method":"ready","params":{"board":true,"claimed":["n1","n2"]}})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ids, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(got->underway.empty());
  EXPECT_EQ(got->effective_priority, (std::map<std::string, std::string>{{"a", "p1"}}));

  // An empty claimed list is still sent as [], and entries appear in the request just because they
  // were passed.
  EXPECT_EQ(exchange(R"({"ids":[],"underway":["x",1,"y"]})",
                     [&] { got = board_facts(graph(), {}, Json::parse(R"([{"id":"x"}])")); }),
            R"({"id":1,"method":"ready","params":{"board":true,"claimed":[],"entries":[{"id":"x"}]}})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->underway, (std::set<std::string>{"x", "y"}));

  // Having underway does not help: a reply without ids is refused.
  exchange(R"({"underway":[]})", [&] { got = board_facts(graph(), {}); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the store keeper predates the board mode; run jiv doctor update");
}

TEST(StoreOps, NodesSendsItsQueryAndReadsThePage) {
  Result<NodesPage, std::string> got = Err(std::string());
  NodesQuery q;
  q.filter = Json::parse(R"({"status":"ready"})");
  q.first = 50;
  q.after = "c1";
  q.include_archived = true;
  q.order_by = "rank";
  q.fields = std::vector<std::string>{"id", "title"};
  // The keys must come in the order in which the operation adds them, since the request is
  // compared as text.
  EXPECT_EQ(exchange(R"({"nodes":[{"id":"a"}],"page_info":{"has_next_page":true,"has_previous_page":false,"end_cursor":"c2"}})",
                     [&] { got = nodes(graph(), q); }),
            R"({"id":1,"method":"api","params":{"op":"nodes","filter":{"status":"ready"},"first":50,"after":"c1",)"
            R"("include_archived":true,"order_by":"rank","fields":["id","title"]}})");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->nodes.size(), 1u);
  // The three values are has_next_page, has_previous_page and end_cursor.
  EXPECT_EQ(got->page, (Page{true, false, "c2"}));

  // The filter is always sent; nothing else unless asked.
  EXPECT_EQ(exchange(R"({"nodes":{}})", [&] { got = nodes(graph(), NodesQuery{}); }),
            R"({"id":1,"method":"api","params":{"op":"nodes","filter":null}})");
  ASSERT_FALSE(got);
  // The nodes member is malformed here as well, being an object, but the missing page information
  // is what gets reported.
  EXPECT_EQ(got.error(), "bad page_info: missing field `has_next_page`");
}

TEST(StoreOps, RowsAndFlow) {
  Result<std::vector<Json>, std::string> got = Err(std::string());
  EXPECT_EQ(exchange(R"({"rows":[{"id":"a"},{"id":"b"}]})",
                     [&] { got = rows(graph(), Json::parse(R"({"kind":"task"})"), std::vector<std::string>{"id"}); }),
            R"({"id":1,"method":"api","params":{"op":"rows","filter":{"kind":"task"},"fields":["id"]}})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  // Rows that are not an array give an empty list and success. With no filter and no fields,
  // neither key is sent.
  EXPECT_EQ(exchange(R"({"rows":"no"})", [&] { got = rows(graph(), std::nullopt); }),
            R"({"id":1,"method":"api","params":{"op":"rows"}})");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  Outcome f = Err(std::string());
  EXPECT_EQ(exchange(R"({"flow":false})", [&] { f = flow(graph(), Json::array(), Json::array({1})); }),
            R"({"id":1,"method":"scoreboard_classify","params":{"entries":[],"rows":[1]}})");
  ASSERT_TRUE(f);
  // A false flow is a real value, so the check must be for the key's presence and not for its
  // truth.
  EXPECT_EQ(*f, Json(false));
  exchange(R"({})", [&] { f = flow(graph(), Json::array(), Json::array()); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "the store classifier returned no flow");
}

TEST(StoreOps, ChangesSayWhatTheyDid) {
  Result<std::string, std::string> got = Err(std::string());
  // A result of null and, further down, one of {} both lead to success, because the text is built
  // from the node id and not from the reply.
  EXPECT_EQ(exchange("null", [&] { got = end_mission(graph(), "n7"); }),
            R"({"id":1,"method":"op","params":{"name":"end_mission","params":{"node_id":"n7"}}})");
  EXPECT_EQ(got.value_or(""), "end mission: n7");
  EXPECT_EQ(exchange("{}", [&] { got = defer(graph(), "n7", "later"); }),
            R"({"id":1,"method":"op","params":{"name":"defer","params":{"node_id":"n7","reason":"later"}}})");
  EXPECT_EQ(got.value_or(""), "defer: n7");

  FrameKeeper refusing(graph(), reply(R"({"ok":false,"error":{"message":"no node resolves to 'n7'"}})"));
  // The store's message reaches the caller unchanged, with nothing added about the operation.
  got = defer(graph(), "n7", "later");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "no node resolves to 'n7'");
}

TEST(StoreOps, DoneSessionIdsAskForTheirFieldsOnly) {
  std::set<std::pair<std::string, std::string>> got;
  // The second row has no sessions and adds nothing to the set; the first gives one pair of
  // harness and session id.
  EXPECT_EQ(exchange(R"({"rows":[{"status":"done","sessions":[{"harness":"claude","session_id":"s1"}]},{"status":"ready"}]})",
                     [&] { got = done_session_ids(graph()); }),
            R"({"id":1,"method":"api","params":{"op":"rows","fields":["status","_status","merge_status","completed_at","sessions"]}})");
  EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>{{"claude", "s1"}}));
  FrameKeeper refusing(graph(), reply(R"({"ok":false,"error":{"message":"api rows: not built yet"}})"));
  // The refusal is swallowed and comes out as an empty set.
  EXPECT_TRUE(done_session_ids(graph()).empty());
}

// The version is given as JSON text with its quotes, hence the raw string in the default.
std::function<void(int)> snapshot(const std::string& entries, const char* version = R"("v1")") {
  return reply(std::string(R"({"ok":true,"result":{"version":)") + version + R"(,"entries":)" + entries + "}}");
}
// The message is pasted in without escaping, so it must not contain double quotes or backslashes.
std::function<void(int)> refuse(const std::string& message) {
  return reply(R"({"ok":false,"error":{"message":")" + message + R"("}})");
}

TEST(StoreRankTop, OneBelowTheLowestPeer) {
  // The target is a p1 node of alpha: column "Now".
  const std::string me = R"({"id":"me","project":"alpha","priority":"p1","rank":-40})";
  struct Case {
    // Follows the target inside the array, so a text that is not empty has to begin with a comma.
    std::string peers;
    const char* text;
    // The rank as the request carries it: a floating-point number keeps its ".0" there, while the
    // text shown to the user drops it.
    const char* rank;
  } cases[] = {
      {"", "float to top: me (rank 0)", "0.0"},
      {R"(,{"id":"a","project":"alpha","priority":"p0","rank":5},{"id":"b","project":"alpha","priority":"p1","rank":2.5})",
       "float to top: me (rank 1.5)", "1.5"},
      {R"(,{"id":"a","project":"alpha","priority":"p1","rank":3},{"id":"b","project":"alpha","priority":"p0","rank":7})",
       "float to top: me (rank 2)", "2.0"},
      // Sentinel ranks, other projects, other columns and ranks that are not numbers do not count.
      {R"(,{"id":"a","project":"alpha","priority":"p1","rank":1e15},{"id":"b","project":"alpha","priority":"p1","rank":-2e15},)"
       R"({"id":"c","project":"beta","priority":"p1","rank":-9},{"id":"d","project":"alpha","priority":"p2","rank":-9},)"
       R"({"id":"e","project":"alpha","priority":"p1","rank":"-9"},{"id":"f","project":"alpha","priority":"p1","rank":4})",
       "float to top: me (rank 3)", "3.0"},
  };
  // The target's own rank of -40 never counts, or the results would be -41. In the second case the
  // lower of 5 and 2.5 gives 1.5, which also shows that p0 and p1 nodes share a column. In the
  // last case f's rank of 4 is the one left to count, giving 3.
  for (const auto& c : cases) {
    // Two scripted answers in order: the first serves the snapshot read, the second the write.
    FrameKeeper keeper(graph(), {snapshot("[" + me + c.peers + "]"), reply(R"({"ok":true,"result":{}})")});
    auto got = rank_top(graph(), "me");
    const auto& sent = keeper.finish_all();
    ASSERT_TRUE(got) << c.peers << ": " << got.error();
    EXPECT_EQ(*got, c.text);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], R"({"id":1,"method":"begin","params":{}})");
    EXPECT_EQ(sent[1], std::string(R"({"id":1,"method":"op","params":{"name":"update_fields","params":{"node_id":"me",)")
                       + R"("fields":{"rank":)" + c.rank + R"(}},"base_version":"v1"}})");
  }
}

// Each attempt costs two requests, a snapshot and a write, so three attempts make six.
TEST(StoreRankTop, VersionConflictsAreRetriedTwice) {
  const std::string entries = R"([{"id":"me"}])";
  {
    FrameKeeper keeper(graph(), {snapshot(entries), refuse("version conflict: v1 is behind"), snapshot(entries, R"("v2")"),
                                 refuse("version conflict: v2 is behind"), snapshot(entries, R"("v3")"),
                                 reply(R"({"ok":true})")});
    auto got = rank_top(graph(), "me");
    ASSERT_TRUE(got) << got.error();
    const auto& sent = keeper.finish_all();
    ASSERT_EQ(sent.size(), 6u);
    // The sixth request is the last write. Carrying v3 proves that the retry read a new snapshot
    // and did not resend the old version.
    EXPECT_NE(sent[5].find(R"("base_version":"v3")"), std::string::npos) << sent[5];
  }
  {
    FrameKeeper keeper(graph(), {snapshot(entries), refuse("version conflict: 1"), snapshot(entries),
                                 refuse("version conflict: 2"), snapshot(entries), refuse("version conflict: 3")});
    auto got = rank_top(graph(), "me");
    ASSERT_FALSE(got);
    // The error of the third attempt is the one returned, and the count below shows that no fourth
    // was started.
    EXPECT_EQ(got.error(), "version conflict: 3");
    EXPECT_EQ(keeper.finish_all().size(), 6u);
  }
}

// Every case fails on the snapshot read or on what it contains, before a rank is computed.
TEST(StoreRankTop, RefusalsBeforeAnyWrite) {
  struct Case {
    std::function<void(int)> begin;
    const char* error;
  } cases[] = {
      {reply(R"({"ok":true,"result":{"entries":[{"id":"me"}]}})"), "the store returned no snapshot version"},
      {reply(R"({"ok":true,"result":{"version":"v1","entries":{}}})"), "the store returned no entries"},
      {snapshot(R"([{"id":"other"}])"), "no node resolves to 'me'"},
      // A refusal that is not a conflict is not retried.
      {refuse("the graph is locked"), "the graph is locked"},
  };
  for (const auto& c : cases) {
    FrameKeeper keeper(graph(), c.begin);
    auto got = rank_top(graph(), "me");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    // A single request means that neither a write nor a second read was sent.
    EXPECT_EQ(keeper.finish_all().size(), 1u);
  }
}

}  // namespace
}  // namespace jiv::store_client
