/*
 * Lands one fixed JSON document on a board through `apply_gather` and checks what the board then
 * answers: tree rows, chat rows, unread flags, conversations and the pending open requests. Rows
 * are computed on each call, so a test changes a switch such as `chats_mode` or `chat` and asks
 * again without another gather. The request tests work the other way round: the request is set
 * first and the landing document resolves it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mux/messages/board.h"

using namespace jiv::client::messages_view;
using jiv::messages_model::GatherResult;

namespace {

// Key "ka" is listed twice, "kb" is archived, "kc" has a blank `archive_scope` and so is not, and
// "ks" is a system participant. "kx" and "ky" occur in threads but not among the participants, and
// the last thread has no `chat_id`. The expected values below depend on these cases.
constexpr const char* kDoc = R"({
  "participants": [
    {"key": "ka", "name": "ada", "live": true, "last_ts": "2026-01-03"},
    {"key": "kb", "name": "bo", "live": false, "archive_scope": "old", "last_ts": "2026-01-02"},
    {"key": "kc", "name": "", "live": false, "archive_scope": ""},
    {"key": "ks", "name": "jiv", "system": true},
    {"key": "ka", "name": "ada again", "last_ts": "2025-01-01"}],
  "threads": [
    {"chat_id": "c-ab", "participants": ["ka", "kb"], "rows": [{"id": "m1", "ts": "2026-01-01T00:00:00Z", "to_key": "kb", "summary": "first"},
                                                          {"id": "m2", "ts": "2026-01-02T00:00:00Z", "to_key": "ka", "summary": "second"}]},
    {"chat_id": "c-ac", "participants": ["ka", "kc"], "rows": []},
    {"chat_id": "c-as", "participants": ["ka", "ks"], "rows": [{"id": "m3"}]},
    {"chat_id": "c-aa", "participants": ["ka"], "rows": [{"id": "m4", "ts": "t4"}]},
    {"chat_id": "c-ax", "participants": ["ka", "kx"], "rows": [{"id": "m5", "ts": "t5"}]},
    {"participants": ["ka", "ky"], "rows": [{"id": "m6", "ts": "t6"}]}],
  "channels": [{"scope": "team", "rows": [{"id": "g1"}, {"id": "g2"}]}, {"scope": "all", "rows": []}],
  "system": {"ka": [{"id": "s1", "from": "jiv"}, {"id": "s2", "from": "gh"}], "kb": [{"id": "s3", "from": "jiv"}]}
})";

// The remembered document outlives a board, and opening shows it, so it has to be cleared before
// `open_board`; otherwise a document landed by an earlier test would appear here.
Board opened() {
  jiv::messages_model::remember(nullptr);
  Board b;
  open_board(b);
  return b;
}

// The answer must carry the board's own generation, or `apply_gather` drops it and the board stays
// empty.
Board with_doc() {
  Board b = opened();
  apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(kDoc))}}, 0);
  return b;
}

// Flattens both row kinds into comparable texts: a sender row gets the prefix "sys:", and a chat
// without an id shows as an empty string.
std::vector<std::string> chat_ids(const std::vector<ChatsRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::holds_alternative<ChatRow>(r) ? std::get<ChatRow>(r).chat_id : "sys:" + std::get<SystemRow>(r).from);
  return out;
}

TEST(MessagesBoardRows, TheTreeListsAgentsOnceOrTheGroups) {
  Board b = with_doc();
  const auto rows = b.tree_rows();
  // Five participants give three rows: the system one and the second "ka" fall out.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (TreeRow{AgentRow{"ka", "ada", true}}));  // the duplicate key's first place
  EXPECT_EQ(std::get<AgentRow>(rows[1]).key, "kc");
  EXPECT_EQ(std::get<AgentRow>(rows[2]).key, "kb");  // archived last
  b.broadcasts = true;
  // The document lists "team" first; the groups come back in byte order.
  EXPECT_EQ(b.tree_rows(), (std::vector<TreeRow>{GroupRow{"all"}, GroupRow{"team"}}));
  EXPECT_TRUE(opened().tree_rows().empty());
}

TEST(MessagesBoardRows, ChatsFollowTheModeAndTheCounterpartsState) {
  Board b = with_doc();
  // Archived counterparts in mode 2; system counterparts nowhere; unlisted, blank-scoped ones and oneself in mode 0.
  EXPECT_EQ(chat_ids(b.chat_rows("ka", {})), (std::vector<std::string>{"c-ac", "c-aa", "c-ax", ""}));
  b.chats_mode = 2;
  EXPECT_EQ(chat_ids(b.chat_rows("ka", {})), (std::vector<std::string>{"c-ab"}));
  b.chats_mode = 1;
  // The document has "jiv" before "gh" for this agent, so this also checks the sorting of senders.
  EXPECT_EQ(chat_ids(b.chat_rows("ka", {})), (std::vector<std::string>{"sys:gh", "sys:jiv"}));
  b.chats_mode = 0;
  // Row 1 is "c-aa", whose sole participant is "ka" itself, so the agent stands as its own
  // counterpart, named by its first entry and not by "ada again".
  const auto self = std::get<ChatRow>(b.chat_rows("ka", {})[1]);
  EXPECT_EQ(self.key, "ka");
  EXPECT_EQ(self.name, "ada");
  const auto unlisted = std::get<ChatRow>(b.chat_rows("ka", {})[2]);
  EXPECT_EQ(unlisted.name, "kx");  // a key no participant lists names itself
  // A listed participant with an empty name keeps that empty name; the fall back to the key is for
  // unlisted keys.
  EXPECT_EQ(b.participant_name("kc"), "");
}

TEST(MessagesBoardRows, UnreadMarksCompareTheNewestStamp) {
  Board b = with_doc();
  b.chats_mode = 2;
  // Mode 2 leaves the single chat "c-ab", whose newest message is "m2" of 2026-01-02. With no mark
  // it is unread, a mark equal to that stamp makes it read, and the older stamp of "m1" leaves it
  // unread.
  const auto row = [&](const ReadMarks& marks) { return std::get<ChatRow>(b.chat_rows("ka", marks).at(0)); };
  EXPECT_TRUE(row({}).unread);
  EXPECT_EQ(row({}).summary, "second");
  EXPECT_FALSE(row({{"c-ab", "2026-01-02T00:00:00Z"}}).unread);
  EXPECT_TRUE(row({{"c-ab", "2026-01-01T00:00:00Z"}}).unread);
  b.chats_mode = 0;
  EXPECT_FALSE(std::get<ChatRow>(b.chat_rows("ka", {}).back()).unread);  // no chat id: never unread
}

TEST(MessagesBoardRows, ConversationsByChatKeyForm) {
  Board b = with_doc();
  // Captures the board by reference, so each call sees the `chat` and `agent` set just before it.
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const Json* m : b.conversation_rows()) out.push_back(m->value("id", ""));
    return out;
  };
  EXPECT_TRUE(ids().empty());
  b.chat = "c-ab";
  EXPECT_EQ(ids(), (std::vector<std::string>{"m1", "m2"}));
  b.chat = "channel:team";
  EXPECT_EQ(ids(), (std::vector<std::string>{"g1", "g2"}));
  b.chat = "system:jiv";
  // No agent is selected yet, so the mail from "jiv" to both "ka" (s1) and "kb" (s3) counts;
  // selecting "kb" below narrows it to s3.
  EXPECT_EQ(ids(), (std::vector<std::string>{"s1", "s3"}));
  b.agent = "kb";
  EXPECT_EQ(ids(), (std::vector<std::string>{"s3"}));
  b.chat = "nothing";
  EXPECT_TRUE(ids().empty());
  b.column = 2;
  EXPECT_EQ(column_len(b, {}), 0u);
  b.column = 0;
  EXPECT_EQ(column_len(b, {}), 3u);
}

TEST(MessagesBoardRequests, AMessageIdOpensItsConversation) {
  // The expected cursor is the message's index within its conversation: "m2" is second in "c-ab",
  // so 1, while "s3" is the first mail from "jiv" to "kb", so 0. A group message selects no agent.
  struct Case {
    const char* id;
    std::optional<std::string> agent, chat;
    std::size_t conv_cursor;
  } cases[] = {
      {"m2", std::string("ka"), std::string("c-ab"), 1},
      {"g2", std::nullopt, std::string("channel:team"), 1},
      {"s3", std::string("kb"), std::string("system:jiv"), 0},
  };
  for (const auto& c : cases) {
    Board b = opened();
    b.open_message = c.id;
    const auto notices =
        apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(kDoc))}}, 0);
    EXPECT_TRUE(notices.empty()) << c.id;
    EXPECT_EQ(b.agent, c.agent) << c.id;
    EXPECT_EQ(b.chat, c.chat) << c.id;
    EXPECT_EQ(b.cursors[2], c.conv_cursor) << c.id;
    EXPECT_EQ(b.focus_message, c.id);
    EXPECT_EQ(b.column, 2);
    // An applied request is cleared, so a later gather does not move the reader again.
    EXPECT_FALSE(b.open_message);
  }
  Board b = opened();
  // An unknown id gives a notice and leaves the board on the tree with no chat open.
  b.open_message = "m-none";
  const auto notices = apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(kDoc))}}, 0);
  EXPECT_EQ(notices, std::vector<std::string>{"message m-none: no conversation found"});
  EXPECT_FALSE(b.chat);
  EXPECT_EQ(b.column, 0);
}

TEST(MessagesBoardRequests, AnAgentNameFindsItsRowWhateverItsCase) {
  Board b = opened();
  // Neither the leading at signs nor the upper case keep this from matching "ada".
  b.open_agent = "@@ADA";
  EXPECT_TRUE(apply_gather(b, {b.generation, GatherResult{std::make_shared<const Json>(Json::parse(kDoc))}}, 0).empty());
  EXPECT_EQ(b.agent, "ka");
  EXPECT_EQ(b.column, 1);
  Board groups = opened();
  // With groups in the tree there is no agent row to find, so the same request ends in a notice.
  groups.broadcasts = true;
  groups.open_agent = "@@ADA";
  EXPECT_EQ(apply_gather(groups, {groups.generation, GatherResult{std::make_shared<const Json>(Json::parse(kDoc))}}, 0),
            std::vector<std::string>{"@ADA: no messages found"});
  // A failed gather keeps the requests for the next document.
  Board failed = opened();
  failed.open_agent = "bo";
  apply_gather(failed, {failed.generation, GatherResult{std::string("mail-threads timed out after 30s")}}, 0);
  EXPECT_EQ(failed.open_agent, "bo");
}

}  // namespace
