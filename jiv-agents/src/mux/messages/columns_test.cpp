/*
 * Checks the text that the Messages board draws in its three columns, without a terminal. A board
 * is opened, given a small JSON document or a failure through apply_gather, and its public fields
 * are then set by hand to choose the agent, chat, mode and cursor. The column functions read that
 * state and return lines, so a test compares plain text, style roles, selection and the map from
 * line to message. Times are passed in as numbers, which keeps ages exact.
 */
#include "mux/messages/columns.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
using namespace jiv::client::messages_view;
using jiv::messages_model::GatherResult;

namespace {

// Builds a board that has already gathered the given document. The generation is read from the
// board after open_board, so the answer carries the tag of the opening it belongs to. The text
// must be valid JSON, or parse throws and the test fails.
Board board_with(const char* text) {
  jiv::messages_model::remember(nullptr);
  Board b;
  open_board(b);
  apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(text))}}, 0);
  return b;
}

std::vector<std::string> texts(const std::vector<BLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(MessagesColumns, WidthsAndBubbles) {
  // The three widths add up to the whole: 59 gives 14 + 14 + 31, so what rounding leaves over goes
  // to the last column. At 20 the first column gets 10 rather than a quarter, and the other two
  // share the rest.
  EXPECT_EQ(column_widths(80), (Widths{20, 20, 40}));
  EXPECT_EQ(column_widths(59), (Widths{14, 14, 31}));
  EXPECT_EQ(column_widths(20), (Widths{10, 5, 5}));
  EXPECT_EQ(column_widths(0), (Widths{0, 0, 0}));
  EXPECT_EQ(bubble_width(40), 28u);
  EXPECT_EQ(bubble_width(10), 8u);
  // Even with no room the bubble keeps one cell, so wrapping has a width to work with.
  EXPECT_EQ(bubble_width(2), 1u);
  EXPECT_EQ(bubble_width(0), 1u);
  EXPECT_EQ(text_width(2), 1u);
  EXPECT_EQ(text_width(20), 18u);
}

TEST(MessagesColumns, TheTreeShowsLoadingThenTheFailureAndTheNotReadLine) {
  jiv::messages_model::remember(nullptr);
  Board b;
  open_board(b);
  // With a gather under way and nothing read yet, three placeholder rows stand in the list.
  b.gather_inflight = true;
  auto lines = texts(tree_column(b, 40, 100));
  EXPECT_EQ(lines[0], "a All \u00b7 b Broadcasts");
  EXPECT_EQ(lines[1], "Agents \u00b7 last | Archive");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "\u00b7 \u00b7 \u00b7 \u00b7 \u00b7"), 3);
  // The failure lands at 90 and the tree is drawn at 100, hence the age of 10 seconds.
  apply_gather(b, {b.generation, GatherResult{std::string("mail-threads timed out after 30s")}}, 90);
  lines = texts(tree_column(b, 80, 100));
  EXPECT_EQ(lines[2], "mail-threads timed out after 30s (failed 10s ago)");
  EXPECT_EQ(lines[3], "(not read yet - opening gathers once)");
  b.broadcasts = true;
  lines = texts(tree_column(b, 80, 100));
  EXPECT_EQ(lines[1], "mail-threads timed out after 30s (failed 10s ago)");  // no order header for groups
}

TEST(MessagesColumns, TreeRowsMarkTheCursorAndTheLiveAgents) {
  Board b = board_with(R"({"participants": [{"key": "a", "name": "ada", "live": true, "last_ts": "2"},
                                             {"key": "b", "name": "bo", "last_ts": "1"}],
                           "channels": [{"scope": "team"}]})");
  b.cursors[0] = 1;
  auto lines = tree_column(b, 20, 0);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].text, "  ada");
  // Offset 2 is the first letter of the name, after the two leading spaces. ada is live and plain,
  // while bo has no live field and is muted.
  EXPECT_EQ(lines[3].role_at(2), jiv::client::backlog_style::BRole::Plain);
  EXPECT_EQ(lines[4].role_at(2), jiv::client::backlog_style::BRole::Muted);
  EXPECT_TRUE(lines[4].selected);
  b.broadcasts = true;
  EXPECT_EQ(tree_column(b, 20, 0).back().text, "fleet:team");
  b.broadcasts = false;
  b.archived_only = true;
  EXPECT_EQ(texts(tree_column(b, 40, 0))[2], "(no archived agents)");
}

TEST(MessagesColumns, ChatsShowTheModeTheUnreadMarkAndTheEmptyTexts) {
  Board b = board_with(R"({"participants": [{"key": "a", "name": "ada"}, {"key": "b", "name": "bo"}],
                           "threads": [{"chat_id": "c1", "participants": ["a", "b"], "rows": [{"summary": "hi", "ts": "2"}]}]})");
  EXPECT_EQ(texts(chats_column(b, 40, {})), (std::vector<std::string>{"Chats  System  Archive", "", "(select an agent in column 1)"}));
  b.agent = "a";
  EXPECT_EQ(texts(chats_column(b, 40, {}))[2], "*bo \u00b7 hi");
  // The seen mark "2" equals the time of the chat's newest row, so the star gives way to a space.
  // Without an entry for c1 the chat counts as unread.
  EXPECT_EQ(texts(chats_column(b, 40, {{"c1", "2"}}))[2], " bo \u00b7 hi");
  b.chats_mode = 1;
  EXPECT_EQ(texts(chats_column(b, 40, {}))[2], "(no system mail)");
  b.chats_mode = 2;
  EXPECT_EQ(texts(chats_column(b, 40, {}))[2], "(no archived chats)");
}

TEST(MessagesColumns, TheTitleNamesTheOtherSide) {
  Board b = board_with(R"({"participants": [{"key": "a", "name": "ada"}, {"key": "b", "name": "bo"}],
                           "threads": [{"chat_id": "c1", "participants": ["a", "b"], "rows": [{"from_key": "a", "to_key": "b"}]}]})");
  EXPECT_EQ(thread_title(b).text, "Thread");
  b.chat = "c1";
  b.agent = "a";
  EXPECT_EQ(thread_title(b).text, "bo  [i]  ...");
  b.agent = "b";
  EXPECT_EQ(thread_title(b).text, "ada  [i]  ...");
  // For these chats the title is what follows the prefix, whichever agent is chosen.
  b.chat = "channel:team";
  EXPECT_EQ(thread_title(b).text, "team  [i]  ...");
  b.chat = "system:jiv";
  EXPECT_EQ(thread_title(b).text, "jiv  [i]  ...");
}

TEST(MessagesColumns, MessagesGroupBySenderAndFiveMinutesAndTheOwnSideStandsRight) {
  // The clock lines show local time, so the zone is pinned and tzset makes the C library take it
  // up.
  t::EnvScope tz("TZ", "UTC");
  ::tzset();
  Board b = board_with(R"({"participants": [{"key": "a", "name": "ada"}, {"key": "b", "name": "bo"}],
    "threads": [{"chat_id": "c1", "participants": ["a", "b"], "rows": [
      {"id": "m1", "ts": "2026-01-01T10:00:00Z", "from_key": "b", "subject": "Plan", "body": "one"},
      {"id": "m2", "ts": "2026-01-01T10:04:00Z", "from_key": "b", "body": "two"},
      {"id": "m3", "ts": "2026-01-01T10:10:00Z", "from_key": "b", "body": "three"},
      {"id": "m4", "ts": "not a time", "from_key": "a", "body": "mine"}]}]})");
  b.chat = "c1";
  b.agent = "a";
  b.cursors[2] = 1;
  const auto t = thread_lines(b, 20);
  std::vector<std::string> got = texts(t.lines);
  // m2 comes 4 minutes after m1 and joins its group; m3 comes 6 minutes after m2 and gets a new
  // time line and name. m4 has no readable time, so only its sender heads it. Its text ends at
  // column 19 of 20: 15 spaces and 4 letters.
  const std::vector<std::string> want = {"bo  [i]  ...", "", "       10:00", "", "bo", "Plan", "one", "two", "",
                                         "       10:10", "", "bo", "three", "", std::string(16, ' ') + "ada", std::string(15, ' ') + "mine"};
  EXPECT_EQ(got, want);
  ASSERT_EQ(t.map.size(), got.size());
  EXPECT_EQ(t.map[4], 0u);
  EXPECT_EQ(t.map[7], 1u);
  EXPECT_EQ(t.map[2], std::nullopt);
  EXPECT_TRUE(t.lines[7].selected);
  EXPECT_FALSE(t.lines[6].selected);
  // With no agent chosen, a message without a sender key is on the own side.
  Board none = board_with(R"({"threads": [{"chat_id": "c", "rows": [{"body": "x"}]}]})");
  none.chat = "c";
  const auto lines = texts(thread_lines(none, 10).lines);
  EXPECT_EQ(lines.back(), std::string(8, ' ') + "x");
  // The placeholder wraps to the bubble width, 14 here.
  EXPECT_EQ(texts(thread_lines(Board{}, 20).lines), (std::vector<std::string>{"Thread", "(select a chat", "in column 2)"}));
}

}  // namespace
