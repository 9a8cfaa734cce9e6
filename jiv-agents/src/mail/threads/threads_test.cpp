/*
 * Tests the chat store's read side against files written into a per-test tree. Small helpers build
 * JSONL chat files, and the tests feed them to the projection and to the list and show views, then
 * compare exact text or JSON. Time is passed to the projection as plain seconds, so expiry cases
 * do not depend on the clock. The last test gives transcript text straight to the token counter
 * and needs no files.
 */
#include "mail/threads/threads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testkit/test_env.h"
#include "mail/chats/chats.h"
#include "mail/threads/internal/transcripts.h"

namespace jiv::mail_threads {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

fs::path chats_root() { return t::tree() / "chats"; }

// Puts the text in the layout the readers expect: one directory per chat, holding messages.jsonl.
void write_chat(const std::string& name, const std::string& text) {
  t::write_file(chats_root() / name / "messages.jsonl", text);
}

// Builds one JSONL line. The type is set here because chat files mix messages with delivery rows,
// and the line feed ends the record, so calls can be joined with +.
std::string row(const Json& fields) {
  Json r = fields;
  r["type"] = "message";
  return r.dump() + "\n";
}

// Covers how one pass over two chat files splits rows by sender, recipient and kind. Timestamps
// are out of order on purpose, so the row order in the result shows sorting and not file order.
TEST(Projection, SortsPartiesIntoThreadsSystemMailChannelsAndAnnouncements) {
  write_chat("c1", row({{"id", "m1"}, {"ts", "2"}, {"from", "alice"}, {"to", "bob"}}) + "\n" +
                       row({{"id", "m2"}, {"ts", "1"}, {"from", "bob"}, {"to", "alice"}}) +
                       Json{{"type", "delivery"}, {"id", "m1"}}.dump() + "\n" +
                       row({{"id", "m3"}, {"ts", "3"}, {"from", "jiv/pr-nudge"}, {"to", "alice"}}) +
                       row({{"id", "m4"}, {"ts", "4"}, {"from", "jiv/mail-hold"}, {"to", "alice"}}));
  // The two expiry fields differ on purpose: a2 carries a readable time in its meta, 100 seconds
  // after the epoch, while a3 has fractional seconds at the top level.
  write_chat("c2", row({{"id", "m5"}, {"ts", "0"}, {"from", "alice"}, {"to", "bob"}}) +
                       row({{"id", "a1"}, {"ts", "5"}, {"from", "ops"}, {"to", "fleet:"}, {"kind", "announce"}}) +
                       row({{"id", "a2"}, {"ts", "6"}, {"from", "ops"}, {"to", "bob"}, {"kind", "announce"},
                            {"meta", {{"expires_at", "1970-01-01T00:01:40Z"}}}}) +
                       row({{"id", "a3"}, {"ts", "7"}, {"from", "fleet-incident"}, {"to", "fleet:all"},
                            {"kind", "announce"}, {"expires", "1970-01-01T00:01:40.5Z"}}));
  // With now at 100, a2 expires at exactly this second and already counts as expired.
  const Json doc = project_at(chats_root(), {}, 100);
  EXPECT_EQ(doc["unreadable"], 1);  // the blank line
  // The system sender's note makes the first file's parties three: two threads.
  ASSERT_EQ(doc["threads"].size(), 2u);
  // This is the thread of the second file, where m5 leaves alice and bob as the sole pair; its
  // chat id is the one derived from the two names, not the directory name c2.
  EXPECT_EQ(doc["threads"][0]["participants"].dump(), "[\"alice\",\"bob\"]");
  EXPECT_EQ(doc["threads"][0]["chat_id"], chats::chat_id_for_pair("alice", "bob"));
  std::vector<std::string> ids;
  for (const auto& r : doc["threads"][1]["rows"]) ids.push_back(r["id"]);
  // Timestamps 1, 2, 3 give m2, m1, m3. The nudge m3 stays in the thread, while m4 from
  // jiv/mail-hold is absent and turns up under system mail instead.
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m1", "m3"}));
  EXPECT_EQ(doc["threads"][1]["last_ts"], "3");
  EXPECT_EQ(doc["system"]["alice"].size(), 1u);
  ASSERT_EQ(doc["channels"].size(), 1u);  // the expired one is dropped
  EXPECT_EQ(doc["channels"][0]["scope"], "");
  EXPECT_EQ(doc["channels"][0]["rows"][0]["scope"], "");
  ASSERT_EQ(doc["announcements"].size(), 1u);  // an expiry it cannot read never passes
  EXPECT_FALSE(doc["announcements"][0].contains("scope"));
  std::vector<std::string> keys;
  for (const auto& p : doc["participants"]) keys.push_back(p["key"]);
  // The bare sender fleet-incident is listed under its jiv/ key, and jiv/mail-hold is not listed
  // as a participant.
  EXPECT_EQ(keys, (std::vector<std::string>{"alice", "bob", "jiv/fleet-incident", "jiv/pr-nudge", "ops"}));
}

// A party's scope comes from its own registry row when that has one; otherwise the scopes of those
// who wrote to it act as votes. The cases cover a tie, a majority, and parties with no vote at
// all.
TEST(Projection, ArchiveScopesComeFromTheRegistryOrTheVotes) {
  const std::vector<Json> rows = {
      Json{{"name", "lead-a"}, {"jiv_id", "ja"}, {"role_scope", "a"}, {"status", "live"}},
      Json{{"name", "lead-b"}, {"jiv_id", "jb"}, {"role_scope", "b"}, {"status", "live"}},
      Json{{"name", "gone"}, {"jiv_id", "jg"}, {"role_scope", "old"}, {"status", "exited"}},
      Json{{"name", "here"}, {"jiv_id", "jh"}, {"status", "live"}},
  };
  // The votes for w are one a and one b, both at 5. For v they are two a at 1 against one b at 9,
  // which sets count against recency.
  write_chat("c1", row({{"ts", "5"}, {"from", "lead-a"}, {"to", "w"}}) + row({{"ts", "5"}, {"from", "lead-b"}, {"to", "w"}}) +
                       row({{"ts", "1"}, {"from", "lead-a"}, {"to", "v"}}) + row({{"ts", "1"}, {"from", "lead-a"}, {"to", "v"}}) +
                       row({{"ts", "9"}, {"from", "lead-b"}, {"to", "v"}}) + row({{"ts", "2"}, {"from", "gone"}, {"to", "x"}}) +
                       row({{"ts", "3"}, {"from", "here"}, {"to", "nobody"}}) +
                       row({{"ts", "3"}, {"from", "here"}, {"to", "user"}}));
  const Json doc = project_at(chats_root(), rows, 0);
  // Registered agents are keyed by their jiv_id (jg, jh) and parties outside the registry by the
  // name in the mail (w, v, x).
  std::map<std::string, Json> scope;
  for (const auto& p : doc["participants"]) scope[p["key"]] = p["archive_scope"];
  EXPECT_EQ(scope["w"], "b");   // equal counts and times: the scope that sorts last
  EXPECT_EQ(scope["v"], "a");   // more votes beat a later one
  EXPECT_EQ(scope["jg"], "old");
  EXPECT_EQ(scope["x"], "old");  // the vote of its sender's scope
  EXPECT_EQ(scope["user"], nullptr);
  EXPECT_EQ(scope["jh"], nullptr);  // live without votes
  // Its one message came from a sender without a scope, so there was no vote to count, and it is
  // not in the registry either.
  EXPECT_EQ(scope["nobody"], "unresolved");
}

// The comparison is on the dumped text, so it fixes the order of the members as well as their
// empty values. A missing directory also adds nothing to the unreadable count.
TEST(Projection, AMissingChatsDirIsTheEmptyDocument) {
  EXPECT_EQ(json_text::compact_dumps(project_at(chats_root(), {}, 0)),
            "{\"participants\":[],\"threads\":[],\"system\":{},\"channels\":[],\"announcements\":[],\"unreadable\":0}");
}

// Covers the limit, the caller test and the cutting of bodies in the list view.
TEST(Views, TheListShowsTheNewestLinesCut) {
  std::string text;
  // Starting at 1000 keeps the stamps equally long, so their order as text, t1000 to t1119, is
  // also their order as numbers.
  for (int i = 0; i < 120; ++i)
    text += row({{"id", "m" + std::to_string(i)}, {"ts", "t" + std::to_string(1000 + i)}, {"from", "a"}, {"to", "b"}});
  write_chat("c1", text);
  ShowOptions opts;
  opts.all = true;
  auto view = show_list_at(chats_root(), opts);
  ASSERT_TRUE(view) << view.error();
  // Lines are joined without a final line feed, so the default 50 rows hold 49 of them. Of 120
  // rows the first 70 are dropped, which makes t1070 the first one shown.
  EXPECT_EQ(std::count(view->begin(), view->end(), '\n'), 49);
  EXPECT_EQ(view->rfind("t1070  a -> b (/): ", 0), 0u) << *view;
  opts.limit = 0;
  const std::string whole = *show_list_at(chats_root(), opts);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 119);

  // Without an identity and without the operator view there is no message the caller may see, so
  // the list is empty and not an error.
  opts.me = std::nullopt;
  opts.all = false;
  EXPECT_EQ(*show_list_at(chats_root(), opts), "");

  struct Case {
    std::string body, shown;
  } cases[] = {
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::string(77, 'x') + "..."},
      {"  one\ntwo  ", "one two"},
  };
  // Each é takes two bytes in UTF-8. Cutting by bytes would keep too few characters or split one,
  // so this case shows that the limit counts characters.
  std::string utf8;
  for (int i = 0; i < 81; ++i) utf8 += "é";
  std::string cut;
  for (int i = 0; i < 77; ++i) cut += "é";
  for (auto c : {cases[0], cases[1], cases[2], Case{utf8, cut + "..."}}) {
    // Clearing the store first leaves exactly one row for the view, so the whole output can be
    // compared.
    fs::remove_all(chats_root());
    write_chat("c1", row({{"ts", "1"}, {"body", c.body}}));
    ShowOptions all;
    all.all = true;
    EXPECT_EQ(*show_list_at(chats_root(), all), "1  unknown ->  (/): " + c.shown);
  }
}

// Covers the thread form, the JSON form and the refusal of a caller who is no party to the
// message.
TEST(Views, TheThreadFormFollowsEachMessageWithItsDeliveries) {
  const std::string chat = "chat-00000000000000f1";
  const fs::path dir = chats_root() / chat;
  // The later message is appended first, so the expected order can come only from sorting by
  // timestamp. Its empty body leaves a bare line feed after the header.
  ASSERT_TRUE(chats::append_chat_line(dir, Json{{"type", "message"}, {"id", "jvmail-000000000002"}, {"ts", "2"},
                                                {"from", "bo"}, {"to", "ada"}, {"body", ""},
                                                {"meta", {{"subject", "Re: plan"}}}}));
  ASSERT_TRUE(chats::append_chat_line(dir, Json{{"type", "message"}, {"id", "jvmail-000000000001"}, {"ts", "1"},
                                                {"from", "ada"}, {"to", "bo"}, {"body", "hello"}}));
  ASSERT_TRUE(chats::append_chat_line(dir, chats::delivery_row(chat, "jvmail-000000000001", "bo", "typed", "t")));
  ShowOptions opts;
  opts.me = "ada";
  opts.thread = true;
  auto view = show_at(chats_root(), t::tree() / "db/chats.db", "jvmail-000000000002", opts);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view,
            "`@ada · jvmail-000000000001`\nhello\ndelivered typed t\n`@bo · jvmail-000000000002 · Re: plan`\n");
  // The thread flag is still set here; the JSON form takes precedence and returns the single
  // message.
  opts.json = true;
  auto json = show_at(chats_root(), t::tree() / "db/chats.db", "jvmail-000000000001", opts);
  ASSERT_TRUE(json) << json.error();
  const Json got = Json::parse(*json);
  EXPECT_EQ(got["name"], "ada");
  // No registry row supplies a short id, so the field is present as null instead of being left
  // out.
  EXPECT_EQ(got["short_id"], nullptr);
  EXPECT_EQ(got["jiv_mail_id"], "jvmail-000000000001");
  opts.me = "carol";
  EXPECT_FALSE(show_at(chats_root(), t::tree() / "db/chats.db", "jvmail-000000000001", opts));
}

// Input stays 3 because the negative count adds nothing; a plain sum would give 1. Output is 4 + 1
// = 5, so the bad field does not discard its whole row. The line that is not JSON and the message
// without usage are passed over.
TEST(Details, TokenTotalsSumTheUsageOfEveryRow) {
  const auto totals = internal::token_totals(
      "{\"message\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":4,\"cache_read_input_tokens\":5,"
      "\"cache_creation_input_tokens\":6}}}\nnot json\n{\"message\":{\"usage\":{\"input_tokens\":-2,"
      "\"output_tokens\":1}}}\n{\"message\":{}}\n");
  EXPECT_EQ(totals.input, 3u);
  EXPECT_EQ(totals.output, 5u);
  EXPECT_EQ(totals.cache_read, 5u);
  EXPECT_EQ(totals.cache_write, 6u);
}

}  // namespace
}  // namespace jiv::mail_threads
