/*
 * Drives the board's keys with raw bytes and checks the focus, the cursors and the calls made
 * outward. KeysRig opens a board on a small fixed document and records notices, read marks and
 * closes, so a test can tell a move inside the board from an effect outside it. The view and the
 * journal stay unset, so no dialog that needs them can open.
 */
#include "mux/messages/keys.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace jiv::client::messages_view;
using jiv::messages_model::GatherResult;

namespace {

struct KeysRig {
  Board b;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, std::string>> marks;
  int closes = 0;
  KeysIo io;
  KeysRig() {
    io.notice = [this](std::string n) { notices.push_back(std::move(n)); };
    io.close = [this] { ++closes; };
    io.save_mark = [this](const std::string& c, const std::string& ts) { marks.emplace_back(c, ts); };
    // The cache belongs to the whole process, so it is emptied before the board opens; a document
    // from an earlier test must not be what the board starts with.
    jiv::messages_model::remember(nullptr);
    open_board(b);
    apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(R"({
      "participants": [{"key": "a", "name": "ada", "last_ts": "2"}, {"key": "b", "name": "bo", "last_ts": "1"}],
      "threads": [{"chat_id": "c1", "participants": ["a", "b"], "rows": [{"id": "m1", "ts": "t1"}, {"id": "m2", "ts": "t2"}]}],
      "channels": [{"scope": "team", "rows": [{"id": "g1"}, {"id": "g2"}, {"id": "g3"}]}],
      "system": {"a": [{"id": "s1", "from": "jiv"}]}})"))}},
                 0);
  }
  void keys(std::string_view bytes) { jiv::client::messages_view::keys(b, bytes, io); }
};

TEST(MessagesKeys, EscWalksBackThroughTheColumnsThenCloses) {
  KeysRig r;
  r.b.column = 2;
  r.keys("\x1b");
  EXPECT_EQ(r.b.column, 1);
  r.keys("\x1b");
  EXPECT_EQ(r.b.column, 0);
  EXPECT_EQ(r.closes, 0);
  r.keys("\x1b");
  EXPECT_EQ(r.closes, 1);
  EXPECT_FALSE(r.b.open);
}

// Both keys arrive in one read. The q closes the board, and the loop in keys then stops before j
// can move the cursor.
TEST(MessagesKeys, ABatchStopsAtTheClose) {
  KeysRig r;
  r.keys("qj");
  EXPECT_EQ(r.closes, 1);
  EXPECT_EQ(r.b.cursors[0], 0u);
}

TEST(MessagesKeys, TabCyclesTheChatsModesFromTheFirstRow) {
  KeysRig r;
  r.keys("\t");
  EXPECT_EQ(r.b.column, 1);
  // A row other than 0 is set by hand so that the reset on a mode change shows.
  r.b.cursors[1] = 3;
  r.keys("\t");
  EXPECT_EQ(r.b.chats_mode, 1);
  EXPECT_EQ(r.b.cursors[1], 0u);
  // Two more tabs go from mode 1 to 2 and wrap to 0.
  r.keys("\t\t");
  EXPECT_EQ(r.b.chats_mode, 0);
  EXPECT_EQ(r.b.column, 1);
  r.keys("l\t");
  EXPECT_EQ(r.b.column, 0);
}

TEST(MessagesKeys, MovesStayInTheColumnAndArrowsFoldToTheSame) {
  KeysRig r;
  // Two participants make two rows, so four downs stop at index 1.
  r.keys("jjjj");
  EXPECT_EQ(r.b.cursors[0], 1u);
  r.keys("\x1b[A\x1b[A");
  EXPECT_EQ(r.b.cursors[0], 0u);
  r.keys("h");
  EXPECT_EQ(r.b.column, 2);
  r.keys("\x1b[C");
  EXPECT_EQ(r.b.column, 0);
  r.keys("s");
  EXPECT_TRUE(r.b.sort_az);
  r.keys("b");
  EXPECT_TRUE(r.b.broadcasts);
  r.keys("a");
  EXPECT_FALSE(r.b.broadcasts);
}

TEST(MessagesKeys, EnterOpensAgentThenChatMarkingItRead) {
  KeysRig r;
  r.keys("\r");  // ada
  EXPECT_EQ(r.b.agent, "a");
  EXPECT_EQ(r.b.column, 1);
  ASSERT_TRUE(std::get<ChatRow>(r.b.chat_rows("a", r.b.marks)[0]).unread);
  r.keys("\r");
  EXPECT_EQ(r.b.chat, "c1");
  EXPECT_EQ(r.b.cursors[2], 1u);  // the newest message
  EXPECT_EQ(r.b.column, 2);
  // The stored stamp is that of the thread's last message, t2.
  EXPECT_EQ(r.marks, (std::vector<std::pair<std::string, std::string>>{{"c1", "t2"}}));
  EXPECT_FALSE(std::get<ChatRow>(r.b.chat_rows("a", r.b.marks)[0]).unread);
  // In the conversation Enter answers the message; this one names neither side.
  r.keys("\r");
  EXPECT_EQ(r.notices, std::vector<std::string>{"reply: message has no sender or receiver session"});
  EXPECT_FALSE(r.b.reply);
}

TEST(MessagesKeys, EnterWithoutAnAgentOrOnAGroup) {
  KeysRig r;
  r.b.column = 1;
  r.keys("\r");
  EXPECT_FALSE(r.b.chat);
  EXPECT_EQ(r.b.column, 1);
  r.b.column = 0;
  // The filter and Enter share one read: b shows the groups with the cursor on 0, and Enter then
  // opens "team" at the last of its three messages.
  r.keys("b\r");
  EXPECT_EQ(r.b.chat, "channel:team");
  EXPECT_FALSE(r.b.agent);
  EXPECT_EQ(r.b.cursors[2], 2u);
  EXPECT_EQ(r.b.column, 2);
}

}  // namespace
