// The records' JSON: key order, null against omission, and the two writers agreeing.
#include "board/backlog_model/records.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "board/backlog_model/board.h"
#include "board/backlog_model/testing/fixtures.h"

namespace jiv::backlog_model {
namespace {

using testing::inputs_of;
using testing::js;

// Two keys come and go: "view" and "sort" are left out of the default query's text and appear once
// the list view and a sort are set. The unset search text stays in as null, so a reader finds "q"
// in both forms.
TEST(QueryJson, TheDefaultsAndTheListView) {
  Query q;
  EXPECT_EQ(to_text(q),
            R"({"lanes":"project","project":[],"epic":[],"status":[],"priority":[],"size":[],"lead":[],"kind":[],)"
            R"("tag":[],"q":null,"all":false})");
  q.view = View::list;
  q.lanes = LanesBy::epic;
  q.kind = {"epic"};
  // The search text and the sort are separate members set by hand here. The writer copies both and
  // does not derive one from the other.
  q.q = "sort:-title";
  q.sort = "-title";
  EXPECT_EQ(to_text(q),
            R"({"lanes":"epic","view":"list","project":[],"epic":[],"status":[],"priority":[],"size":[],"lead":[],)"
            R"("kind":["epic"],"tag":[],"q":"sort:-title","sort":"-title","all":false})");
}

// The full text is compared, so a moved, renamed or dropped key fails here. The rank is a double
// and prints as 2.0 while the integer order prints as 3; to_text and the to_value path must agree
// on that byte for byte.
TEST(CardJson, EveryKeyInOrderAndBothWritersAgree) {
  Card c;
  c.id = "n-1";
  c.title = "x";
  c.column = "Now";
  c.order = 3;
  c.rank = 2;
  c.tags = {"a"};
  c.lead = Lead{"ada", 1};
  c.session_ids = {"s1"};
  c.encounters = 2;
  const std::string want =
      R"({"id":"n-1","slug":null,"title":"x","column":"Now","order":3,"rank":2.0,"priority":null,"size":null,)"
      R"("status":null,"project":null,"parent":null,"kind":null,"tags":["a"],"blocked":false,"claimed":false,)"
      R"("lead":{"name":"ada","level":1},"live":false,"created_at":null,"completed_at":null,"updated_at":null,)"
      R"("child_count":0,"parent_title":null,"session_ids":["s1"],"encounters":2,"encounters_operator":0})";
  EXPECT_EQ(to_text(c), want);
  EXPECT_EQ(json_text::compact_dumps(to_value(c), false), want);
  // JSON has no form for infinity, so the direct writer must put null in its place rather than an
  // unreadable token.
  c.rank = std::numeric_limits<double>::infinity();
  EXPECT_NE(to_text(c).find(R"("rank":null)"), std::string::npos);
  // For NaN the check compares the two writers with each other: both must write a null rank or
  // neither may. It does not fix which of the two it is.
  c.rank = std::nan("");
  EXPECT_EQ(json_text::compact_dumps(to_value(c), false).find(R"("rank":null)") != std::string::npos,
            to_text(c).find(R"("rank":null)") != std::string::npos);
}

// Two kinds of absence are kept apart: "ts" and "kind" are written as null when unset, while
// "author" and "source_session_id" disappear until they have a value.
TEST(NoteJson, ANoteWithOnlyTextLeavesTheOptionalKeysOut) {
  Note n;
  n.text = "hi";
  EXPECT_EQ(to_text(n), R"({"ts":null,"text":"hi","kind":null})");
  n.author = "ada";
  n.source_session_id = "s";
  EXPECT_EQ(to_text(n), R"({"ts":null,"text":"hi","kind":null,"author":"ada","source_session_id":"s"})");
  EXPECT_EQ(json_text::compact_dumps(to_value(n), false), to_text(n));
}

// With no rows the lanes are empty, yet the open stats still list their five columns with a total
// of 0. The totals hold six entries, one more than the open list. Only the start, the stats and
// the end of the text are compared, so other parts can change without touching this test.
TEST(BoardJson, AnEmptyGraphBoardHasSixTotalsNoDoneInOpenAndNoSearchKeys) {
  auto in = inputs_of({});
  const Board b = board(in, Query{});
  const std::string text = to_text(b);
  EXPECT_EQ(text.find("search_keys"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"version":null,"backend":"graph","scope":"all projects","query":{)"))
      << text;
  EXPECT_NE(text.find(R"("lanes":[],"stats":{"open":[{"column":"In Progress","total":0},{"column":"Now","total":0},)"
                      R"({"column":"Next","total":0},{"column":"Later","total":0},{"column":"Triage","total":0}],)"
                      R"("statuses":[],"totals":[)"),
            std::string::npos)
      << text;
  EXPECT_EQ(b.stats.totals.size(), 6u);
  EXPECT_TRUE(text.ends_with(R"("unavailable":[],"errors":[]})")) << text;
}

// Details and decisions are free JSON carried inside a typed record, so both writers must embed an
// object and a bare string alike. The pull request has no url, which is written as null and not
// left out.
TEST(NodeViewJson, BothWritersAgree) {
  NodeView v;
  v.card.id = "a";
  v.details = js(R"({"x":1})");
  Note note;
  note.text = "t";
  note.kind = "comment";
  v.notes.push_back(note);
  v.prs.push_back(Pr{42, std::nullopt, "MERGED"});
  v.decisions.push_back(js("\"d-1\""));
  EXPECT_EQ(json_text::compact_dumps(to_value(v), false), to_text(v));
  EXPECT_NE(to_text(v).find(R"("prs":[{"number":42,"url":null,"merge_status":"MERGED"}])"), std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog_model
