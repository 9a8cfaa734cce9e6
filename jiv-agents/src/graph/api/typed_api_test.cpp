/*
 * Runs the typed backlog API and the node state functions against small seeded graphs and checks
 * their results, error texts and page bounds. Store tests write nodes with `seed`, call the API on
 * the path `graph()` returns, then check the answer or read the rows back. The page tests skip the
 * store's rows and pass rows built in memory to `nodes_in_with_ordinals`. Steps within a test
 * build on each other: a finding must exist before it is resolved, and a cursor comes from the
 * page before it.
 */
#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/node_state.h"
#include "graph/db/note_history.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/api/typed_api.h"
#include "claims/store/lease.h"

namespace gs = jiv::graph_store;
namespace api = jiv::backlog::api;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;
using jiv::graph_test::seed;

namespace {

api::FindingInput body(std::string text) {
  api::FindingInput in;
  in.body = std::move(text);
  return in;
}

}  // namespace

TEST(Cursors, RoundTripAndRefusals) {
  auto c = api::encode_cursor(3, "abcdefg");
  // "3:abcdefg" is 9 bytes, which base64 turns into exactly 12 characters, so this length needs no
  // padding.
  EXPECT_EQ(c.size(), 12u);
  EXPECT_EQ(api::decode_cursor(c), std::make_optional(std::make_pair(std::int64_t{3}, std::string("abcdefg"))));
  // Two bytes are 16 bits: two full groups of six and one of four, so 3 characters where padded
  // base64 would have 4.
  EXPECT_EQ(api::encode_cursor(0, "").size(), 3u);  // "0:"
  // The padded spelling is refused, so a cursor has to come back exactly as it was issued.
  EXPECT_FALSE(api::decode_cursor(api::encode_cursor(0, "") + "="));
  EXPECT_EQ(api::decode_cursor(api::encode_cursor(-1, "x"))->first, -1);
  // Builds cursors that `encode_cursor` cannot produce, so the decoder's checks on the plain form
  // can be reached.
  auto raw = [](const std::string& plain) {  // encode an arbitrary plain form
    std::string out;
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    unsigned v = 0;
    // Counts the bits of `v` not yet written. Older bits stay in `v` and shift off its top; the `&
    // 63` mask hides them, so `v` needs no clearing.
    int bits = 0;
    for (unsigned char ch : plain) {
      v = (v << 8) | ch;
      bits += 8;
      while (bits >= 6) out += a[(v >> (bits -= 6)) & 63];
    }
    // One to four bits... are left when the length is no multiple of three; they are moved to the
    // top of a last group filled with zeros.
    if (bits) out += a[(v << (6 - bits)) & 63];
    return out;
  };
  // A plus sign is accepted before the digits. The refusals below are a missing colon, no position
  // at all, and a sign without digits; an empty text after the colon is valid.
  EXPECT_TRUE(api::decode_cursor(raw("+5:x")));
  EXPECT_FALSE(api::decode_cursor(raw("5x")));
  EXPECT_FALSE(api::decode_cursor(raw(":x")));
  EXPECT_FALSE(api::decode_cursor(raw("-:x")));
  EXPECT_EQ(api::decode_cursor(raw("5:"))->second, "");
}

TEST(TypedApi, CommentPages) {
  Json n = Json::parse(R"({"id":"n-1","title":"T","progress_notes":[]})");
  for (int i = 0; i < 5; ++i) n["progress_notes"].push_back(Json{{"text", "c" + std::to_string(i)}});
  seed({n});
  auto p1 = api::comments(graph(), "n-1", api::Page{2, std::nullopt});
  ASSERT_OK(p1);
  ASSERT_EQ(p1->nodes.size(), 2u);
  EXPECT_TRUE(p1->page_info.has_next_page);
  EXPECT_FALSE(p1->page_info.has_previous_page);
  // The end cursor names the last comment returned, here c1, and the next page begins just after
  // it, at c2.
  auto p2 = api::comments(graph(), "n-1", api::Page{2, p1->page_info.end_cursor});
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->nodes[0].text, std::optional<std::string>("c2"));
  // A page size of 0 is a valid request: it gives an empty page, and with no last comment there is
  // no end cursor.
  auto zero = api::comments(graph(), "n-1", api::Page{0, std::nullopt});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->nodes.empty());
  EXPECT_FALSE(zero->page_info.end_cursor);
  EXPECT_EQ(api::comments(graph(), "n-x", {}).error().message(), "no node n-x");
}

TEST(TypedApi, FindingsAndArchive) {
  seed({Json::parse(R"({"id":"n-1","title":"T"})")});
  EXPECT_EQ(api::finding_create(graph(), "n-1", body("   ")).error().message(), "finding body is empty");
  // One character over the limit, the shortest body that is refused for its length.
  EXPECT_EQ(api::finding_create(graph(), "n-1", body(std::string(5001, 'x'))).error().message(),
            "finding body exceeds the 5000 character prose limit");
  EXPECT_EQ(api::finding_create(graph(), "n-9", body("real")).error().message(), "node n-9 not found");
  api::FindingInput in = body("a finding\r\nwith two lines");
  // Unlike an overlong body, an overlong excerpt is no error: it is cut, so 3000 characters are
  // read back as 2048.
  in.block_excerpt = std::string(3000, 'e');
  auto made = api::finding_create(graph(), "n-1", in);
  ASSERT_OK(made);
  EXPECT_EQ(made->finding_id.size(), 8u);
  auto open = api::findings(graph(), std::string("n-1"), true);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().block_excerpt->size(), 2048u);
  auto first = api::finding_resolve(graph(), made->finding_id, std::string("ses_x"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->outcome, "resolved");
  // Resolving twice succeeds but changes nothing: the outcome tells the two calls apart, and the
  // time of the first resolve is kept.
  auto second = api::finding_resolve(graph(), made->finding_id, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome, "already_resolved");
  EXPECT_EQ(second->resolved_at, first->resolved_at);
  EXPECT_EQ(api::finding_resolve(graph(), "nope", std::nullopt).error().message(), "unknown finding nope");
  auto arch = api::stamp_archived(graph(), "n-1", true);
  ASSERT_TRUE(arch);
  EXPECT_TRUE(arch->changed);
  EXPECT_TRUE(arch->node->archived_at);
  EXPECT_GT(arch->api_version, 0);
}

TEST(TypedApi, SessionEndAndPhaseEnd) {
  // Both sessions have the same harness and session id, so only the phase can tell them apart.
  seed({Json::parse(R"({"id":"n-1","title":"T","sessions":[)"
                    R"({"phase":"execute","harness":"h","session_id":"s","started_at":"2025-01-01T00:00:00Z"},)"
                    R"({"phase":"review","harness":"h","session_id":"s","started_at":"2025-01-01T00:00:00Z"}]})")});
  // An unknown node is not an error here; the call succeeds with `changed` false, so callers must
  // check that flag.
  auto none = api::session_end(graph(), "n-zz", "s", "me", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->changed);
  // Without an end time the call supplies one itself, in the form ending in Z. The phase limits
  // the change to the execute session and leaves the review one open.
  auto ended = api::session_end(graph(), "n-1", "s", "me", std::string("execute"), std::nullopt, std::nullopt);
  ASSERT_OK(ended);
  ASSERT_TRUE(ended->changed);
  const auto& s = (*ended->node->sessions)[0];
  ASSERT_TRUE(s.ended_at);
  EXPECT_EQ(s.ended_at->back(), 'Z');
  EXPECT_FALSE((*ended->node->sessions)[1].ended_at);
  // Both items name n-1, which has one open review session. The result counts sessions closed, not
  // items given, so it is 1.
  auto closed = api::phase_end(graph(), "review", {{"n-1", "2025-02-01T00:00:00Z", "sweep"}, {"n-1", "x", "y"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 1u);
}

TEST(TypedApi, ParkingASessionAgainStoresTheFieldsItsRowLacked) {
  seed({Json::parse(R"({"id":"n-1","title":"T"})")});
  ASSERT_OK_AND_ASSIGN(bool first, api::session_open_parked(graph(), "n-1", "execute", "h", "s", std::nullopt,
                                                            std::nullopt, std::string("2025-01-01T00:00:00Z")));
  EXPECT_TRUE(first);
  // Same node, phase, harness and session id as before, so no second row is added. The new effort
  // is stored, while the absent start time leaves the earlier one in place.
  ASSERT_OK_AND_ASSIGN(bool again, api::session_open_parked(graph(), "n-1", "execute", "h", "s",
                                                            std::string("high"), std::nullopt, std::nullopt));
  EXPECT_FALSE(again);  // merged into the row already there
  ASSERT_OK_AND_ASSIGN(auto rows, gs::read_rows(graph()));
  const Json* node = gs::find_row(rows, "n-1");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ((*node)["sessions"].size(), 1u);
  EXPECT_EQ((*node)["sessions"][0].value("effort", ""), "high");
  EXPECT_EQ((*node)["sessions"][0].value("started_at", ""), "2025-01-01T00:00:00Z");
}

TEST(StateProse, ClearAppendsHistoryOnceAfterTheWrite) {
  seed({Json::parse(R"({"id":"n-1","title":"T","current_state":{"body":"now","revision":5}})")});
  namespace ns = jiv::backlog::node_state;
  // The caller passes the revision it last saw. The node is at 5, so 4 is stale and the clear is
  // refused.
  auto conflict = ns::clear_state(graph(), "n-1", 4);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "state conflict: current revision 5 != submitted 4; re-read with `jiv backlog get <node>` and resubmit");
  // Without an expected revision the check is skipped and the clear goes through; the revision
  // then reads as 0.
  ASSERT_TRUE(ns::clear_state(graph(), "n-1", std::nullopt));
  EXPECT_EQ(*ns::current_revision(graph(), "n-1"), 0u);
  std::string history = jiv::testing::read_file(jiv::backlog::note_history::history_path(graph()));
  // Two clears were tried but there is one history line, so the refused one left no record.
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 1);
  EXPECT_NE(history.find("\"reason\":\"state_cleared\",\"prior_revision\":5"), std::string::npos);
  EXPECT_EQ(ns::current_revision(graph(), "n-9").error().message(), "no node resolves to 'n-9'");
  // CRLF becomes a plain newline and the white space around the whole text is dropped.
  EXPECT_EQ(ns::normalize_prose("\r\n  a\r\nb \n"), "a\nb");
  // The accented letter takes two bytes, so six bytes count as five characters: lengths are in
  // code points.
  EXPECT_EQ(ns::count_prose("caf\xC3\xA9s"), 5u);
}

TEST(ApiVersion, ZeroBeforeAnyWriteThenOneMorePerWrite) {
  const auto graph = jiv::graph_test::graph();
  // No database file yet: 0, and none is made; an empty database file has no graph_meta: 0.
  auto fresh = api::version(graph);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, 0);
  // Asking for the version must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(jiv::backlog::database_path(graph)));
  jiv::testing::write_file(jiv::backlog::database_path(graph), "");
  auto bare = api::version(graph);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, 0);
  std::filesystem::remove(jiv::backlog::database_path(graph));
  jiv::graph_test::seed({gs::Json::parse(R"({"id":"n-1","title":"T"})")});
  auto one = api::version(graph);
  ASSERT_TRUE(one) << one.error();
  jiv::graph_test::seed({gs::Json::parse(R"({"id":"n-2","title":"T"})")});
  auto two = api::version(graph);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, *one + 1);
  EXPECT_EQ(api::fresh_version(graph), *one + 1);
}

namespace {

std::vector<std::string> ids_of(const api::NodePage& p) {
  std::vector<std::string> out;
  for (const auto& n : p.nodes) out.push_back(n.id);
  return out;
}

// Node rows as the store gives them (defaults filled), with one row that is no node at position 2.
gs::Rows page_rows() {
  gs::Rows rows{gs::Json::parse(R"({"id":"n-a","title":"A","created_at":"2025-03-01T00:00:00+00:00"})"),
                gs::Json::parse(R"({"id":"n-b","title":"B"})"),
                gs::Json::parse(R"({"id":"n-c","title":"C","created_at":"2025-01-01T00:00:00+00:00","archived_at":"x"})"),
                gs::Json::parse(R"({"id":"n-d","title":"D","created_at":"2025-01-01T00:00:00+00:00"})"),
                gs::Json::parse(R"({"id":"n-e","title":"E","locked_by":"stored-holder"})")};
  // Defaults, status and slug are set before the odd row goes in, so that row stays bare.
  gs::apply_defaults(rows, false);
  for (auto& r : rows) {
    r["status"] = "ready";
    r["slug"] = r["id"];
  }
  // Moves n-c, n-d and n-e to positions 3, 4 and 5, the ordinals the tests below expect.
  rows.insert(rows.begin() + 2, gs::Json::parse(R"({"id":7})"));
  return rows;
}

}  // namespace

TEST(NodePages, AWalkOfEveryPageVisitsEachNodeOnce) {
  const gs::Rows rows = page_rows();
  // Four nodes are visible, as n-c is archived. Size 2 ends on a full last page, 3 on a partial
  // one, and 10 holds them all at once.
  for (std::uint64_t size : {1u, 2u, 3u, 10u}) {
    std::vector<std::string> seen;
    api::Page page;
    page.first = size;
    bool first_page = true;
    // The bound stops the walk if a cursor fails to advance; the longest walk, at size 1, needs
    // four pages.
    for (int guard = 0; guard < 10; ++guard) {
      api::NodePage p = api::nodes_in_with_ordinals(rows, {}, page, {});
      EXPECT_EQ(p.page_info.has_previous_page, !first_page);
      for (const auto& id : ids_of(p)) seen.push_back(id);
      if (!p.page_info.has_next_page) break;
      page.after = p.page_info.end_cursor;
      first_page = false;
    }
    // Ordinals are row positions (the row that is no node keeps its place).
    EXPECT_EQ(seen, (std::vector<std::string>{"n-a", "n-b", "n-d", "n-e"})) << size;
  }
  api::Page archived;
  archived.include_archived = true;
  api::NodePage all = api::nodes_in_with_ordinals(rows, {}, archived, {});
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"n-a", "n-b", "n-c", "n-d", "n-e"}));
  EXPECT_EQ(all.nodes[2].ordinal, 3);
  // The cursor holds the last node's ordinal and id, not its place among the nodes returned.
  EXPECT_EQ(all.page_info.end_cursor, api::encode_cursor(5, "n-e"));
  EXPECT_FALSE(all.page_info.has_next_page);
}

TEST(NodePages, CursorsOrderAndBounds) {
  const gs::Rows rows = page_rows();
  struct Case {
    std::optional<std::uint64_t> first;
    std::optional<std::string> after;
    api::Page::OrderBy order;
    std::map<std::string, std::int64_t> ordinals;
    std::vector<std::string> ids;
    bool next, previous;
  };
  using O = api::Page::OrderBy;
  // The visible nodes stand at n-a 0, n-b 1, n-d 4 and n-e 5. Size 0 returns nothing yet reports a
  // next page, since all four remain. The largest size after n-b must not wrap when added to a
  // start offset. A cursor at n-e gives an empty page that still has a previous one. An ordinal of
  // 9 moves n-a behind n-e.
  for (const Case& c : std::vector<Case>{
           {0, std::nullopt, O::ordinal, {}, {}, true, false},
           {std::numeric_limits<std::uint64_t>::max(), api::encode_cursor(1, "n-b"), O::ordinal, {}, {"n-d", "n-e"}, false, true},
           {std::nullopt, api::encode_cursor(5, "n-e"), O::ordinal, {}, {}, false, true},
           // A cursor whose node has moved, or that names no node, starts over.
           {1, api::encode_cursor(1, "n-b"), O::ordinal, {{"n-b", 40}}, {"n-a"}, true, false},
           {1, api::encode_cursor(7, "n-gone"), O::ordinal, {}, {"n-a"}, true, false},
           {1, std::string("%%%"), O::ordinal, {}, {"n-a"}, true, false},
           // The ordinals given place the nodes they name.
           {std::nullopt, std::nullopt, O::ordinal, {{"n-a", 9}}, {"n-b", "n-d", "n-e", "n-a"}, false, false},
           // By creation: none first (by ordinal), then the text, ties by ordinal.
           {std::nullopt, std::nullopt, O::created_at, {}, {"n-b", "n-e", "n-d", "n-a"}, false, false},
           {std::nullopt, std::nullopt, O::created_at, {{"n-e", -1}}, {"n-e", "n-b", "n-d", "n-a"}, false, false},
       }) {
    api::Page page;
    page.first = c.first;
    page.after = c.after;
    page.order_by = c.order;
    api::NodePage p = api::nodes_in_with_ordinals(rows, {}, page, c.ordinals);
    EXPECT_EQ(ids_of(p), c.ids) << c.after.value_or("-");
    EXPECT_EQ(p.page_info.has_next_page, c.next) << c.after.value_or("-");
    EXPECT_EQ(p.page_info.has_previous_page, c.previous) << c.after.value_or("-");
    // Only a page with nodes has an end cursor, so a caller cannot continue from an empty page.
    EXPECT_EQ(p.page_info.end_cursor.has_value(), !c.ids.empty());
  }
  // The filter applies before the cut.
  jiv::backlog::api::NodeFilter only;
  // The upper-case id still finds n-d: the id filter ignores letter case.
  only.id_in = std::vector<std::string>{"N-D"};
  EXPECT_EQ(ids_of(api::nodes_in_with_ordinals(rows, only, {}, {})), (std::vector<std::string>{"n-d"}));
}

TEST(NodePages, ALiveClaimReplacesTheStoredOne) {
  api::Page page;
  // `page_rows` builds the same rows for both reads, so only the claim taken in between can change
  // the holder.
  api::NodePage stored = api::nodes_in_with_ordinals(page_rows(), {}, page, {});
  ASSERT_EQ(stored.nodes.back().id, "n-e");
  EXPECT_NE(stored.nodes.back().claim.locked_by, std::optional<std::string>("live-holder"));
  jiv::claims::AcquireOpts opts;
  // Ten minutes, so the claim is still live at the second read.
  opts.ttl_ms = 600000;
  // The claim's key is "node:" followed by the node id; that is how the page read matches it to
  // n-e.
  ASSERT_TRUE(jiv::claims::acquire("node:n-e", "live-holder", opts).acquired());
  api::NodePage live = api::nodes_in_with_ordinals(page_rows(), {}, page, {});
  EXPECT_EQ(live.nodes.back().claim.locked_by, std::optional<std::string>("live-holder"));
}
