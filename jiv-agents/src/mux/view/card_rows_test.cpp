/*
 * Checks card expansion by flattening the resulting rows into one readable string, and the line
 * texts by exact comparison. The rows hold pointers to agents that live in the test body, so those
 * agents must outlive the rows. Times are small numbers around a current second of 1000.
 */
#include "mux/view/card_rows.h"

#include <gtest/gtest.h>

#include "mux/view/width.h"

namespace jiv::client::card_rows {
namespace {

using proto::AgentRow;
using K = DisplayRow::Kind;

// The agent is optional because headers, rules and spacers have none.
DisplayRow of(K k, const AgentRow* a = nullptr) {
  DisplayRow r;
  r.kind = k;
  r.agent = a;
  return r;
}

// Writes a row as kind, agent name and depth, so "head:A/0" is the head line of agent A at depth
// 0. Indexing the depths by row relies on the expansion giving both lists the same length.
std::string shape(const Rows& rows) {
  std::string s;
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const auto& r = rows.rows[i];
    std::string t = r.kind == K::AgentItem     ? "head"
                    : r.kind == K::CardDetail  ? "detail"
                    : r.kind == K::CardMessage ? "msg"
                    : r.kind == K::CardRule    ? "rule"
                    : r.kind == K::ColumnHeader ? "cols"
                    : r.kind == K::WorkspaceHeader ? "ws"
                                                    : "other";
    if (r.agent) t += ":" + r.agent->name;
    s += (s.empty() ? "" : " ") + t + "/" + std::to_string(rows.depths[i]);
  }
  return s;
}

TEST(CardRows, ExpansionPutsRulesOnlyBetweenNeighbouringCards) {
  AgentRow a, b, c;
  a.name = "A";
  b.name = "B";
  c.name = "C";
  // Depths 1, 2 and 3 on the agents show that cards reset them to 0. The workspace header between
  // B and C means no rule is drawn there, and none follows the last card.
  Rows in{{of(K::AgentItem, &a), of(K::AgentItem, &b), of(K::WorkspaceHeader), of(K::AgentItem, &c)}, {1, 2, 0, 3}};
  EXPECT_EQ(shape(expand(in, true, false)),
            "head:A/0 detail:A/0 msg:A/0 rule/0 head:B/0 detail:B/0 msg:B/0 ws/0 head:C/0 detail:C/0 msg:C/0");
  EXPECT_EQ(shape(expand(in, false, true)), "head:A/1 head:B/2 ws/0 head:C/3");  // layout off: untouched
  EXPECT_EQ(shape(expand(in, true, true)).substr(0, 17), "cols/0 head:A/0 d");
  // A list that already starts with a column header does not get a second one.
  Rows with_header{{of(K::ColumnHeader), of(K::AgentItem, &a)}, {0, 0}};
  EXPECT_EQ(shape(expand(with_header, true, true)), "cols/0 head:A/0 detail:A/0 msg:A/0");
  EXPECT_EQ(shape(expand(Rows{}, true, true)), "cols/0");
  Rows short_depths{{of(K::Spacer)}, {}};  // a missing depth counts as 0
  EXPECT_EQ(shape(expand(short_depths, true, false)), "other/0");
}

// 99999 is the last amount shown in dollars and cents; one cent more switches to thousands. Cents
// below ten keep their leading zero, as in "~$0.07".
TEST(CardRows, CostText) {
  const std::pair<uint64_t, const char*> cases[] = {
      {1200, "~$12"}, {1205, "~$12.05"}, {99999, "~$999.99"}, {100000, "~$1.0k"}, {0, "~$0"}, {7, "~$0.07"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(cost_text(c), want) << c;
}

TEST(CardRows, DetailLine) {
  AgentRow a;
  a.name = "a";
  // Nothing known: dashes on the right, ending at column W - 2.
  EXPECT_EQ(detail_line(a, 3, 20, 1000), "              – · –");
  EXPECT_EQ(chrome::str_cols(detail_line(a, 3, 20, 1000)), 19u);
  a.model = "claude-opus-4-5";
  a.session_cost_cents = 1205;
  // 125 seconds of up time shows as "2m", since the age text keeps the largest unit.
  a.started_at = 1000 - 125;
  a.updated_at = 1000 - 30;
  EXPECT_EQ(detail_line(a, 2, 30, 1000), "  opus · ~$12.05     2m · 30s");
  a.last_activity_age_s = 7200;  // the reported age wins over the updated time
  EXPECT_EQ(detail_line(a, 2, 30, 1000), "  opus · ~$12.05      2m · 2h");
  // Too narrow for both: the left text goes entirely.
  EXPECT_EQ(detail_line(a, 2, 9, 1000), "  2m · 2h");
  EXPECT_EQ(detail_line(a, 2, 6, 1000), "  2m · 2h");
  // The right text takes 7 of the 11 available columns, so "opus · ~$12.05" is cut to four, the
  // ellipsis included, with no blank before the times.
  EXPECT_EQ(detail_line(a, 2, 14, 1000), "  opu…2m · 2h");
}

TEST(CardRows, RuleLine) {
  // The rule is one column short of the width, and width 0 gives an empty string instead of
  // wrapping below zero.
  EXPECT_EQ(rule_line(4), "┄┄┄");
  EXPECT_EQ(rule_line(0), "");
}

TEST(CardRows, HighlightSpansTheWholeCard) {
  AgentRow a;
  Rows rows{{of(K::AgentItem, &a), of(K::CardDetail, &a), of(K::CardMessage, &a), of(K::CardRule),
             of(K::AgentItem, &a), of(K::CardDetail, &a), of(K::CardMessage, &a)},
            {0, 0, 0, 0, 0, 0, 0}};
  // Selects each row in turn and records which rows light up. Rows 0 to 2 and 4 to 6 are the
  // cards; the rule at 3 lights alone and never joins its neighbours.
  for (size_t sel = 0; sel < rows.rows.size(); ++sel) {
    std::string lit_rows;
    for (size_t i = 0; i < rows.rows.size(); ++i)
      lit_rows += card_lit(rows, i, false, [&](size_t j) { return j == sel; }) ? '1' : '0';
    const std::string want = sel <= 2 ? "1110000" : sel == 3 ? "0001000" : "0000111";
    EXPECT_EQ(lit_rows, want) << sel;
  }
  // A focused live agent lights its head line only.
  EXPECT_TRUE(card_lit(rows, 4, true, [](size_t) { return false; }));
  // The detail line ignores the focus flag, so the same call one row further down stays dark.
  EXPECT_FALSE(card_lit(rows, 5, true, [](size_t) { return false; }));
}

}  // namespace
}  // namespace jiv::client::card_rows
