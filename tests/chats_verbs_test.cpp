// The chats and mail-threads verbs as the built jiv-agents runs them, with HOME
// in the test's tree and no other placing variable: the chat files, the index,
// the bus and the projection the Messages board reads.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>

#include "base/testkit/test_env.h"
#include "store/store_conn/store_conn.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::bin;
using jiv::testing::run;
using jiv::testing::RunOptions;
using jiv::testing::tree;

// This path and those built on it are computed on each call, so tree() is asked while a test runs
// and not during static initialisation.
fs::path home() { return tree() / "h"; }
fs::path dot() { return home() / ".jiv"; }
fs::path bus() { return dot() / "bus/messages.jsonl"; }
fs::path chat_file(const std::string& chat) { return dot() / "chats" / chat / "messages.jsonl"; }

// The tests expect these exact ids for the pairs of participants, so a change in how the program
// derives a chat id from its two ends shows up here first. Messages already stored under the old
// ids would no longer be found by the new ones.
const char* kAliceBob = "chat-7906d14b93ef3baa";
const char* kCarolBob = "chat-2ed106615b7c4f23";
// The chat that takes a journal reply to bob, because the reply is sent by the operator and not by
// the parent message's sender.
const char* kUserBob = "chat-039c58d95cb61ad2";

// Moves HOME into the test tree and clears the variables that could point the state, bus, claims
// or caller identity elsewhere. Without the cleared session variables, a test started from inside
// an agent session would run as that agent and have its senders refused.
RunOptions env_of(std::string input = {}, std::map<std::string, std::optional<std::string>> extra = {}) {
  RunOptions o;
  o.env = {{"HOME", home().string()}, {"JIV_STATE_DIR", std::nullopt}, {"JIV_AGENTS_HOME", std::nullopt},
           {"JIV_BUS_DIR", std::nullopt}, {"JIV_INBOX_ROOT", std::nullopt}, {"JIV_SPACES_DIR", std::nullopt},
           {"JIV_CLAIMS_ROOT", std::nullopt}, {"JIV_MAIL_SUBJECT", std::nullopt}, {"JIV_SESSION_PID", std::nullopt},
           {"JIV_SESSION_HARNESS", std::nullopt}, {"CODEX_THREAD_ID", std::nullopt},
           {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt}};
  // Applied last, so a test can give a cleared variable a value again, as the sender checks do
  // with CODEX_THREAD_ID.
  for (auto& [k, v] : extra) o.env[k] = v;
  o.input = std::move(input);
  return o;
}

// The default argument is evaluated anew on each call, so it follows the current tree.
jiv::testing::ProcResult agents(std::vector<std::string> args, RunOptions o = env_of()) {
  args.insert(args.begin(), bin("jiv-agents").string());
  return run(args, o);
}

// A missing file gives an empty vector, the same as an empty file. A last line without a newline
// still counts as a line.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The result has no trailing newline: it serves as standard input as it is, and seed_bus callers
// add the newline themselves. The JSON type keeps insertion order, and the chats read case depends
// on v and id coming first.
std::string send(const std::string& id, const std::string& from, const std::string& to, const std::string& ts) {
  return Json{{"v", 1}, {"id", id}, {"ts", ts}, {"from", from}, {"to", to}, {"kind", "send"}, {"body", "hi"}}.dump();
}

// Replaces the whole bus; empty text leaves an existing file with no lines. The temporary stream
// closes at the end of the statement, so the bytes are on disk before the program starts.
void seed_bus(const std::string& text) {
  fs::create_directories(bus().parent_path());
  std::ofstream(bus()) << text;
}

// Holds a chat's lock as another process would, until the scope ends.
struct HeldLock {
  explicit HeldLock(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // The lock is on a neighbour named messages.jsonl.lock and not on the chat file itself, and it
    // must match the program's name for it or the two would never meet.
    fd = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    // LOCK_NB makes a lock held elsewhere fail the test at once where a plain flock would wait.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  }
  // No unlock call is needed: an flock ends when the last descriptor of its open file is closed.
  ~HeldLock() { ::close(fd); }
  int fd = -1;
};

// Exit 2 means the words are wrong and exit 1 that well-formed words found nothing, as with the
// ghost session. An option that ends the line without a value, such as --to-session, counts as not
// given.
TEST(MailThreadsProgram, EmptyStoreAndBadWords) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"mail-threads"}, 0, "{\"participants\":[],\"threads\":[],\"system\":{},\"channels\":[],\"announcements\":[],\"unreadable\":0}\n", ""},
      {{"mail-threads", "--format", "json"}, 0, "{\"participants\":[],\"threads\":[],\"system\":{},\"channels\":[],\"announcements\":[],\"unreadable\":0}\n", ""},
      {{"mail-threads", "-f", "yaml"}, 2, "", "mail-threads: only --format json is supported\n"},
      {{"mail-threads", "--format"}, 2, "", "mail-threads: only --format json is supported\n"},
      {{"mail-threads", "journal-reply", "--to", "bob", "--to-session"}, 2, "",
       "mail-threads journal-reply: --to, --to-session and --in-reply-to are required\n"},
      {{"mail-threads", "details", "--session"}, 2, "", "mail-threads details: --session <id> is required\n"},
      {{"mail-threads", "details", "--session", "ghost"}, 1, "", "mail-threads details: no registry row for \"ghost\"\n"},
      {{"mail-threads", "bogus"}, 2, "",
       "usage: jiv-agents mail-threads [--format json | details --session <id> | journal-reply --to <name> "
       "--to-session <id> --in-reply-to <msg-id>]\n"},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Reading the projection of an empty store must not create one.
  EXPECT_FALSE(fs::exists(dot() / "chats"));
  EXPECT_FALSE(fs::exists(bus()));
}

TEST(ChatsProgram, TheFirstUseImportsTheBusAndTheProjectionShowsIt) {
  // The bus holds one message, one landed receipt for it and one note. The import turns these into
  // 1 message, 1 delivery and 1 skipped line, the numbers the migrate refusal quotes later.
  seed_bus(send("jvmail-00000000000a", "alice", "bob", "2026-01-01T00:00:00Z") + "\n" +
           Json{{"kind", "landed"}, {"ts", "2026-01-01T00:00:01Z"},
                {"meta", {{"landed", "jvmail-00000000000a"}, {"session", "ses_b"}}}}.dump() +
           "\n{\"kind\":\"note\"}\n");
  const std::string line = send("jvmail-00000000000b", "alice", "bob", "2026-01-02T00:00:00Z");
  // This append sets off the import before it files its own line, so the chat file ends up in time
  // order: the old message, its delivery, the new message.
  auto first = agents({"chats", "append"}, env_of(line));
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, std::string("{\"recorded\":true,\"type\":\"message\",\"chat_id\":\"") + kAliceBob + "\"}\n");
  // The id is already in the chat, so nothing is written. That is an ordinary answer with exit 0,
  // which lets a caller repeat an append after an unclear result.
  auto again = agents({"chats", "append"}, env_of(line));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "{\"recorded\":false,\"reason\":\"not a recordable row\"}\n");
  EXPECT_EQ(lines_of(bus()).size(), 3u);  // append never writes the bus

  const auto rows = lines_of(chat_file(kAliceBob));
  ASSERT_EQ(rows.size(), 3u);
  // The landed row was rewritten on import: its meta.landed became the id, its meta.session the
  // session, and its kind the value of how.
  EXPECT_EQ(rows[1], std::string("{\"type\":\"delivery\",\"chat_id\":\"") + kAliceBob +
                         "\",\"id\":\"jvmail-00000000000a\",\"session\":\"ses_b\",\"how\":\"landed\","
                         "\"ts\":\"2026-01-01T00:00:01Z\"}");

  // The import on first use counts as the migration, so an explicit one is refused and cannot file
  // the history twice. A pattern is needed because the message holds the time of that import.
  auto migrate = agents({"chats", "migrate"});
  EXPECT_EQ(migrate.exit_code, 1);
  EXPECT_TRUE(std::regex_match(migrate.err, std::regex("chats migrate: refused, already migrated \\(\\d{4}-\\d\\d-\\d\\dT"
                                                       "\\d\\d:\\d\\d:\\d\\dZ:imported 1 message\\(s\\), 1 "
                                                       "delivery\\(ies\\), skipped 1\\)\n")))
      << migrate.err;

  // Runs the projection twice, before and after the chat file is damaged. Its two rows are the two
  // messages; the delivery line in the file does not become a row of its own.
  auto check = [&](size_t unreadable) {
    auto r = agents({"mail-threads", "--format", "json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json doc = Json::parse(r.out);
    ASSERT_EQ(doc["threads"].size(), 1u);
    EXPECT_EQ(doc["threads"][0]["chat_id"], kAliceBob);
    EXPECT_EQ(doc["threads"][0]["rows"].size(), 2u);
    EXPECT_EQ(doc["threads"][0]["last_ts"], "2026-01-02T00:00:00Z");
    EXPECT_EQ(doc["participants"][0]["key"], "alice");
    EXPECT_EQ(doc["participants"][0]["name"], "alice");
    EXPECT_EQ(doc["participants"][0]["live"], false);
    EXPECT_EQ(doc["participants"][0]["archive_scope"], "unresolved");
    EXPECT_EQ(doc["unreadable"], unreadable);
  };
  check(0);
  // Adds a row cut off in the middle, as an interrupted writer would leave it. The projection must
  // count it as unreadable and still show the whole rows before it.
  std::ofstream(chat_file(kAliceBob), std::ios::app) << "{\"type\":\"message\",\"id\":\"jvm";
  check(1);

  auto list = agents({"chats", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const Json chat = Json::parse(list.out);
  // The count equals the lines now in the chat file: two messages, one delivery and the cut-off
  // row. The last id still comes from the last whole message.
  EXPECT_EQ(chat["msg_count"], 4);
  EXPECT_EQ(chat["last_msg_id"], "jvmail-00000000000b");
}

TEST(ChatsProgram, AJournalReplyGoesOnTheBusAndIntoTheParentsChatOnce) {
  seed_bus("");
  // The parent goes through chats append, which leaves the bus empty, so the reply will be the
  // first line there.
  auto parent = agents({"chats", "append"}, env_of(send("jvmail-aaaaaaaaaaaa", "carol", "bob", "2026-01-03T00:00:00Z")));
  ASSERT_EQ(parent.exit_code, 0) << parent.err;
  ASSERT_NE(parent.out.find(kCarolBob), std::string::npos);

  auto reply = [&](const std::string& to_parent, const std::string& body) {
    return agents({"mail-threads", "journal-reply", "--to", "bob", "--to-session", "ses_b", "--in-reply-to", to_parent},
                  env_of(body));
  };
  auto r = reply("jvmail-aaaaaaaaaaaa", "ok thanks");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(std::regex_match(r.out, std::regex("jvmail-[0-9a-f]{12}\n"))) << r.out;
  // The command prints only the new id and a newline; without the newline the id can be compared
  // and used as the next parent.
  const std::string id = r.out.substr(0, r.out.size() - 1);

  const Json line = Json::parse(lines_of(bus()).back());
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  // The order of the keys is checked as well as their presence, which works because this JSON type
  // keeps the order of the text it parsed.
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "ts", "thread", "from", "to", "kind", "to_kind", "delivery",
                                            "in_reply_to", "meta", "word_count", "body"}));
  EXPECT_EQ(line["meta"].dump(), "{\"lane\":\"mux-reply\",\"to_session\":\"ses_b\"}");
  EXPECT_EQ(line["word_count"], 2);
  // The reply is filed twice: here in the chat of the message it answers, and below in the chat of
  // its own sender and recipient. The tail shows that the copy carries the parent's chat id.
  const std::string tail = std::string("\"type\":\"message\",\"chat_id\":\"") + kCarolBob + "\"}";
  const std::string last = lines_of(chat_file(kCarolBob)).back();
  EXPECT_EQ(last.substr(last.size() - tail.size()), tail);
  // The reply's own chat gets two rows, the message and then a delivery marked typed, since the
  // text has already reached the session when it is journaled.
  auto user_bob = lines_of(chat_file(kUserBob));
  ASSERT_EQ(user_bob.size(), 2u);
  EXPECT_EQ(Json::parse(user_bob[0])["id"], id);
  EXPECT_EQ(Json::parse(user_bob[1])["how"], "typed");

  // A reply to a message of the chat the bus append files into appears there once.
  auto second = reply(id, "again");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The parent now lies in the same chat as the reply, so both filings have one target. Two rows
  // before plus one message and one delivery make 4; filing the message for each role would make
  // 5.
  user_bob = lines_of(chat_file(kUserBob));
  EXPECT_EQ(user_bob.size(), 4u);

  // Chats are private to the user: directories must be 0700 and message files 0600 whatever the
  // umask. The mask 0777 removes the file type bits that stat puts in the same field. The iterator
  // visits what lies below chats, not that directory itself.
  for (const auto& entry : fs::recursive_directory_iterator(dot() / "chats")) {
    struct stat st{};
    ::stat(entry.path().c_str(), &st);
    if (entry.is_directory()) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
    }
    if (entry.path().filename() == "messages.jsonl") {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    }
  }
}

TEST(ChatsProgram, AHeldChatLockFailsTheAppendAndLeavesTheReplyOnTheBus) {
  seed_bus("");
  ASSERT_EQ(agents({"chats", "append"}, env_of(send("jvmail-aaaaaaaaaaaa", "carol", "bob", "t1"))).exit_code, 0);
  // Taken only after the parent is filed, because that append needs the same lock.
  HeldLock held(chat_file(kCarolBob));
  // The program gives up after 5 seconds, and both calls below run into the held lock, so this
  // test needs about ten seconds.
  auto a = agents({"chats", "append"}, env_of(send("jvmail-aaaaaaaaaaab", "carol", "bob", "t2")));
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_EQ(a.err, "chats append: chat lock timeout after 5s at " + chat_file(kCarolBob).string() + ".lock\n");
  // The reply goes on the bus before it is filed into chats, so a lock failure comes too late to
  // undo it. The error therefore names the reply's id and says that it is on the bus, so that a
  // caller does not simply send it again.
  auto r = agents({"mail-threads", "journal-reply", "--to", "bob", "--to-session", "ses_b", "--in-reply-to",
                   "jvmail-aaaaaaaaaaaa"},
                  env_of("ok"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^mail-threads journal-reply: reply jvmail-[0-9a-f]{12} is on the "
                                                  "bus, but chat projection failed: chat lock timeout after 5s")))
      << r.err;
  // The one line is the reply. The failed chats append added nothing.
  EXPECT_EQ(lines_of(bus()).size(), 1u);
}

TEST(ChatsProgram, AnIndexThatIsNoDatabaseIsRefusedAndRebuiltFromTheFiles) {
  seed_bus("");
  ASSERT_EQ(agents({"chats", "append"}, env_of(send("jvmail-aaaaaaaaaaaa", "carol", "bob", "t1"))).exit_code, 0);
  // Kept to show that a broken index does not make the program touch the chat file.
  const std::string before = lines_of(chat_file(kCarolBob))[0];
  { std::ofstream(dot() / "db/chats.db", std::ios::trunc) << std::string(8192, 'x'); }
  // The index now holds 8192 bytes of x and no SQLite header. The program must report that it
  // cannot open it and must not quietly start a new one, since an empty list would look like lost
  // chats.
  auto list = agents({"chats", "list"});
  EXPECT_EQ(list.exit_code, 1);
  EXPECT_EQ(list.err.rfind("chats list: index open ", 0), 0u) << list.err;
  EXPECT_EQ(lines_of(chat_file(kCarolBob)), std::vector<std::string>{before});
  // The bad file is removed by hand before the rebuild, so this shows recovery from a missing
  // index, with the chat files as the only source.
  fs::remove(dot() / "db/chats.db");
  auto rebuilt = agents({"chats", "rebuild"});
  EXPECT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  EXPECT_EQ(rebuilt.out, "{\"rebuilt\":true,\"summary\":\"rebuilt 1 chat(s)\"}\n");
  EXPECT_NE(agents({"chats", "list"}).out.find(kCarolBob), std::string::npos);
}

TEST(ChatsProgram, SubcommandsAnswerTheirWords) {
  seed_bus("");
  // The two ids differ only in their last character, which makes the prefix jvmail-aaaa ambiguous,
  // while the full second id still resolves in capitals.
  for (const char* id : {"jvmail-aaaaaaaaaaaa", "jvmail-aaaaaaaaaaab"})
    ASSERT_EQ(agents({"chats", "append"}, env_of(send(id, "carol", "bob", "t1"))).exit_code, 0);
  const std::string usage =
      "usage: jiv-agents chats <append|bus-append|stage|migrate|rebuild|list|read|resolve|show> ...\n"
      "  migrate --envelopes: one-time rewrite of stored legacy <jiv_mail> bodies to the delivered-header form, with "
      "a backup; run once after upgrading\n";
  // For show, -n takes +1 but neither -1 nor 18446744073709551616, which is 2 to the 64th and one
  // more than an unsigned 64-bit number holds. Without --all the caller sees just its own
  // messages, so the plain listing is empty and a message between carol and bob is refused by id.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_start, err;
  } cases[] = {
      {{"chats"}, 2, "", usage},
      {{"chats", "bogus"}, 2, "", usage},
      {{"chats", "read", "--chat"}, 2, "", "chats read: --chat <chat_id> is required\n"},
      {{"chats", "read", "--chat", "chat-1"}, 2, "", "chats read: \"chat-1\" is not a chat id (chat-<16 hex>)\n"},
      {{"chats", "read", "--chat", kCarolBob}, 0, "{\"v\":1,\"id\":\"jvmail-aaaaaaaaaaaa\"", ""},
      {{"chats", "read", "--chat", "chat-0000000000000000"}, 1, "",
       "chats read: " + chat_file("chat-0000000000000000").string() + ": No such file or directory\n"},
      {{"chats", "resolve", "--prefix"}, 2, "", "chats resolve: --prefix <prefix> is required\n"},
      {{"chats", "resolve", "--prefix", "jvmail-aaaa"}, 2, "",
       "chats resolve: prefix \"jvmail-aaaa\" is ambiguous: jvmail-aaaaaaaaaaaa, jvmail-aaaaaaaaaaab candidates\n"},
      {{"chats", "resolve", "--prefix", "jvmail-f"}, 1, "", "chats resolve: no stored id matches prefix \"jvmail-f\"\n"},
      {{"chats", "resolve", "--prefix", "JVMAIL-AAAAAAAAAAAB"}, 0,
       std::string("{\"id\":\"jvmail-aaaaaaaaaaab\",\"chat_id\":\"") + kCarolBob + "\",\"from_key\":\"carol\"", ""},
      {{"chats", "show"}, 0, "no messages\n", ""},
      {{"chats", "show", "--json"}, 0, "\n", ""},
      {{"chats", "show", "--all", "-n", "+1"}, 0, "t1  carol -> bob (send/): hi\n", ""},
      {{"chats", "show", "-n", "-1"}, 2, "", "chats show: -n/--limit needs a number\n"},
      {{"chats", "show", "-n", "18446744073709551616"}, 2, "", "chats show: -n/--limit needs a number\n"},
      {{"chats", "show", "--limit=3"}, 2, "", "chats show: unexpected argument \"--limit=3\"\n"},
      {{"chats", "show", "a", "b"}, 2, "", "chats show: unexpected argument \"b\"\n"},
      {{"chats", "show", "--thread"}, 2, "", "chats show: --thread needs an id\n"},
      {{"chats", "show", "jvmail-aaaaaaaaaaaa"}, 1, "",
       "chats show: jvmail-aaaaaaaaaaaa is not addressed to or from the caller; --all is the operator view\n"},
      {{"chats", "show", "jvmail-aaaaaaaaaaaa", "--all"}, 0, "`@carol · jvmail-aaaaaaaaaaaa`\nhi\n", ""},
      {{"chats", "show", "--help"}, 0, "usage: jiv-agents chats show [<id-or-prefix>] [--thread] [--json] [--all] [-n N]\n", ""},
  };
  for (const auto& c : cases) {
    auto r = agents(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << r.err;
    // Only the start of the output is compared, so a case can leave out the long tail of a row. An
    // empty out_start matches anything: the failing cases are held by their exit code and error
    // text alone.
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << ::testing::PrintToString(c.args) << r.out;
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

TEST(ChatsProgram, StageBuildsTheBusLineAndRefusesAForeignSender) {
  seed_bus("");
  // The numeric id is refused although msg_id holds a usable string, so msg_id stands in only when
  // id is absent. The last case uses the other spellings, msg_id, sender and recipient, and
  // succeeds.
  struct Case {
    std::string input;
    int code;
    std::string out, err;
  } cases[] = {
      {"[1]", 1, "", "chats stage: expected a JSON object of envelope fields\n"},
      {"{", 1, "", ""},
      {"{\"id\":7,\"msg_id\":\"jvmail-000000000001\",\"from\":\"a\",\"to\":\"b\"}", 1, "",
       "chats stage: id is required (the receipt row shares it)\n"},
      {"{\"id\":\"jvmail-000000000001\",\"from\":\"a\"}", 1, "", "chats stage: from and to are required\n"},
      {"{\"msg_id\":\"jvmail-000000000002\",\"sender\":\"a\",\"recipient\":\"b\",\"to_session\":\"\","
       "\"meta\":{\"x\":1},\"kind\":\"announce\"}",
       0, "{\"staged\":true,\"id\":\"jvmail-000000000002\"}\n", ""},
  };
  for (const auto& c : cases) {
    auto r = agents({"chats", "stage"}, env_of(c.input));
    EXPECT_EQ(r.exit_code, c.code) << c.input << r.err;
    EXPECT_EQ(r.out, c.out) << c.input;
    // The input { leaves err empty because its message is not compared; only the exit code and the
    // empty output are.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.input;
    }
  }
  // One line for five inputs: the four refused ones wrote nothing.
  ASSERT_EQ(lines_of(bus()).size(), 1u);
  const Json staged = Json::parse(lines_of(bus())[0]);
  // With no thread given, a message starts one under its own id. Stage also settles the rest
  // itself: kind announce becomes send, the unknown meta key x is dropped, an empty to_session is
  // kept and a missing body becomes an empty string.
  EXPECT_EQ(staged["thread"], "jvmail-000000000002");
  EXPECT_EQ(staged["kind"], "send");
  EXPECT_EQ(staged["meta"].dump(), "{\"to_session\":\"\"}");
  EXPECT_EQ(staged["body"], "");

  // An agent session may only send as itself; the operator keeps its sender.
  const auto agent = env_of("{\"id\":\"jvmail-000000000003\",\"from\":\"mallory\",\"to\":\"b\"}",
                            {{"CODEX_THREAD_ID", "ses_me"}});
  // Setting CODEX_THREAD_ID makes the caller an agent session, and its id is the only sender it
  // may use.
  auto forged = agents({"chats", "stage"}, agent);
  EXPECT_EQ(forged.exit_code, 1);
  EXPECT_EQ(forged.err, "chats stage: the sender must be the calling session (ses_me), got mallory\n");
  // When the line has a from_session, that value is the one compared and quoted: the error names
  // ses_x and not x.
  auto forged_env = agents({"chats", "bus-append"}, env_of("{\"kind\":\"send\",\"from\":\"x\",\"from_session\":\"ses_x\"}",
                                                           {{"CODEX_THREAD_ID", "ses_me"}}));
  EXPECT_EQ(forged_env.exit_code, 1);
  EXPECT_EQ(forged_env.err, "chats bus-append: the sender must be the calling session (ses_me), got ses_x\n");
  EXPECT_EQ(lines_of(bus()).size(), 1u);
  auto own = agents({"chats", "stage"}, env_of("{\"id\":\"jvmail-000000000004\",\"from\":\"ses_me\",\"to\":\"b\"}",
                                               {{"CODEX_THREAD_ID", "ses_me"}}));
  EXPECT_EQ(own.exit_code, 0) << own.err;
  // No session variable is set here, so the caller is the operator and may send as op. The subject
  // comes from the environment, loses its outer spaces and is stored under meta.
  auto appended = agents({"chats", "bus-append"},
                         env_of("{\"kind\":\"send\",\"id\":\"jvmail-000000000005\",\"from\":\"op\",\"to\":\"b\"}",
                                {{"JIV_MAIL_SUBJECT", " plan "}}));
  EXPECT_EQ(appended.out, "{\"appended\":true}\n");
  EXPECT_EQ(Json::parse(lines_of(bus()).back())["meta"].dump(), "{\"subject\":\"plan\"}");
  // The three lines are the first staged message, the agent's own and the operator's; the two
  // forged ones are absent.
  EXPECT_EQ(lines_of(bus()).size(), 3u);
}

// A file's bytes and permission bits, to show a refused verb left it as it was.
std::pair<std::string, unsigned> bytes_and_mode(const fs::path& p) {
  // Starts zeroed, so after a failed stat the mode reads 0 and not a random value. The EXPECT
  // reports the failure, as an ASSERT cannot be used in a function that returns a value.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {jiv::testing::read_file(p), static_cast<unsigned>(st.st_mode & 07777)};
}

// Sets 0644 explicitly, whatever the umask, so a verb that tightened a file to the bus mode 0600
// before refusing it would be noticed.
fs::path user_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  jiv::testing::write_file(p, text);
  EXPECT_EQ(::chmod(p.c_str(), 0644), 0);
  return p;
}

TEST(ChatsVerbs, ABusPathOutsideTheStateRootOrNotABusIsRefusedAndLeftAsItWas) {
  const std::string line = "{\"kind\":\"send\",\"id\":\"jvmail-000000000009\",\"from\":\"op\",\"to\":\"b\"}";
  const std::string fields = "{\"id\":\"jvmail-000000000009\",\"from\":\"op\",\"to\":\"b\"}";
  // A rotation on every append, were one allowed.
  const std::map<std::string, std::optional<std::string>> small{{"JIV_BUS_MAX_BYTES", "1"}, {"JIV_BUS_RETAIN", "5"}};
  const fs::path outside = user_file(tree() / "docs" / "notes.txt", "my notes\n");
  // With five old files retained, .5 is the last slot, the one a rotation would overwrite or
  // delete. Its unchanged bytes show that no rotation was begun.
  const fs::path outside_old = user_file(tree() / "docs" / "notes.txt.5", "old notes\n");
  // The second line would pass for a bus record, so the refusal rests on the first line alone.
  const fs::path inside = user_file(dot() / "notes.txt", "not a bus\n{\"kind\":\"send\"}\n");
  const fs::path inside_old = user_file(dot() / "notes.txt.5", "older\n");
  const fs::path link = dot() / "linked.jsonl";
  // The link and its target both lie inside the state root, so the location rule accepts it and
  // the link rule has to refuse it.
  fs::create_symlink(inside, link);
  struct Case {
    const char* what;
    fs::path path;
    std::string refusal;  ///< the one line after "chats <verb>: "
  } cases[] = {
      {"outside the state root", outside,
       "bus path " + outside.string() + " lies outside the state root " + fs::canonical(dot()).string()},
      {"a user's file inside it", inside, inside.string() + " is not a bus: its first line is no bus record; nothing was written"},
      {"a link inside it", link, "bus " + link.string() + " is a link; refusing to write through it"},
  };
  const std::vector<fs::path> watched{outside, outside_old, inside, inside_old};
  std::vector<std::pair<std::string, unsigned>> before;
  for (const auto& p : watched) before.push_back(bytes_and_mode(p));
  for (const auto& c : cases) {
    // Both verbs that write the bus must give the same refusal. Each gets valid input in its own
    // form, so the path is the only thing wrong with the call.
    for (const char* verb : {"bus-append", "stage"}) {
      auto r = agents({"chats", verb, c.path.string()},
                      env_of(std::string(verb) == "stage" ? fields : line, small));
      EXPECT_EQ(r.exit_code, 1) << c.what << " " << verb;
      EXPECT_EQ(r.out, "") << c.what << " " << verb;
      EXPECT_EQ(r.err, "chats " + std::string(verb) + ": " + c.refusal + "\n") << c.what << " " << verb;
    }
  }
  // Bytes and mode are compared together: a file rewritten with the same text but other
  // permissions would fail too.
  for (std::size_t i = 0; i < watched.size(); ++i) EXPECT_EQ(bytes_and_mode(watched[i]), before[i]) << watched[i];
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(tree() / "docs" / "notes.txt.1"));
  EXPECT_FALSE(fs::exists(dot() / "notes.txt.1"));
  EXPECT_FALSE(fs::exists(chat_file("chat-0000000000000000")));

  // A bus of its own inside the state root rotates, but never over a user's file:
  // one in the way stops the rotation and the live file grows on.
  const fs::path own = dot() / "team" / "bus.jsonl";
  // The limit is 1 byte, so the first append creates the bus and the second moves it to .1 before
  // writing. That leaves one line in each file.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(agents({"chats", "bus-append", own.string()}, env_of(line, small)).exit_code, 0);
  EXPECT_EQ(lines_of(fs::path(own.string() + ".1")).size(), 1u);
  // The next rotation has to move .1 to .2, and a file that is no bus now occupies that name.
  const fs::path foreign = user_file(dot() / "team" / "bus.jsonl.2", "keep me\n");
  const auto foreign_before = bytes_and_mode(foreign);
  // The appends must still succeed when rotation is blocked, since losing a message is worse than
  // passing the size limit. The live file grows from 1 line to 4.
  for (int i = 0; i < 3; ++i) {
    auto r = agents({"chats", "bus-append", own.string()}, env_of(line, small));
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(bytes_and_mode(foreign), foreign_before);
  EXPECT_EQ(lines_of(own).size(), 4u);
  EXPECT_EQ(bytes_and_mode(own).second, 0600u);
}

// Any agent of the user can write a chat row: what the views print shows its
// control characters as escapes, and a NUL hides nothing after it.
TEST(ChatsProgram, TheViewsPrintEveryMessageWithItsControlsEscaped) {
  seed_bus("");
  // Like send, but with its own body and always to bob, so messages from one sender share a chat.
  auto with = [](const std::string& id, const std::string& from, const std::string& ts, const std::string& body) {
    return Json{{"v", 1}, {"id", id}, {"ts", ts}, {"from", from}, {"to", "bob"}, {"kind", "send"}, {"body", body}}
        .dump();
  };
  // The length must be given: built from the literal alone, the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1), from = "car" + nul + "ol\x1b[2J";
  for (const auto& [id, ts, body] : {std::tuple<std::string, std::string, std::string>{"jvmail-c00000000001", "t1", "x" + nul + "y"},
                                     {"jvmail-c00000000002", "t2", "\x1b]0;pwned\x07 two\nlines"},
                                     {"jvmail-c00000000003", "t3", "three"}})
    ASSERT_EQ(agents({"chats", "append"}, env_of(with(id, from, ts, body))).exit_code, 0) << id;
  // The backslashes are doubled so that the expected text holds the visible characters \x00 and
  // \x1b, not the control bytes.
  const std::string shown = "car\\x00ol\\x1b[2J";

  auto list = agents({"chats", "show", "--all"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // This view gives each message one line, so the newline in the second body becomes a space.
  // Otherwise a sender could make one message look like two.
  EXPECT_EQ(list.out, "t1  " + shown + " -> bob (send/): x\\x00y\n" +
                          "t2  " + shown + " -> bob (send/): \\x1b]0;pwned\\x07 two lines\n" +
                          "t3  " + shown + " -> bob (send/): three\n");
  // Asking for the middle message with --thread prints all three in order. Here a newline in a
  // body is kept, since each message has a header of its own, while the other controls are still
  // escaped.
  auto thread = agents({"chats", "show", "jvmail-c00000000002", "--thread", "--all"});
  EXPECT_EQ(thread.exit_code, 0) << thread.err;
  EXPECT_EQ(thread.out, "`@" + shown + " · jvmail-c00000000001`\nx\\x00y\n" +
                            "`@" + shown + " · jvmail-c00000000002`\n\\x1b]0;pwned\\x07 two\nlines\n" +
                            "`@" + shown + " · jvmail-c00000000003`\nthree\n");
  // JSON escapes by its own rules, as stored.
  auto json = agents({"chats", "show", "--all", "--json"});
  EXPECT_EQ(Json::parse(json.out).at(0).at("from"), from);

  // A word quoted in a refusal, and a staged id, are shown the same way.
  auto refused = agents({"chats", "show", "jvmail-c0000000000\x1b"});
  // The terminal would act on a raw escape byte even inside an error message, so its absence is
  // checked and not the wording.
  EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
  auto staged = agents({"chats", "stage"}, env_of(R"({"id":"jvmail-c0000000000\n4","from":"a","to":"b"})"));
  EXPECT_EQ(staged.exit_code, 0) << staged.err;
  EXPECT_EQ(staged.out, "{\"staged\":true,\"id\":\"jvmail-c0000000000\\n4\"}\n");
}

// Runs `count` copies of a shell command at once and waits for all of them.
int in_parallel(int count, const std::string& command, const RunOptions& o) {
  std::string script;
  // Each copy runs in a background subshell with its own I, counted from 0, which the command uses
  // to build distinct ids. A bare wait returns 0 whatever its jobs returned, so callers must check
  // the stored rows to know that the copies succeeded.
  for (int i = 0; i < count; ++i) script += "(I=" + std::to_string(i) + "; " + command + ") & ";
  script += "wait";
  return run({"/bin/sh", "-c", script}, o).exit_code;
}

TEST(ChatsProgram, ParallelAppendsAndFirstUsesFileEachLineOnce) {
  // Twelve messages from x to y, with ids ending in 10 to 21, wait on the bus for the first use to
  // import them.
  std::string history;
  for (int i = 0; i < 12; ++i)
    history += send("jvmail-0000000001" + std::to_string(10 + i), "x", "y", "t0") + "\n";
  seed_bus(history);
  const std::string agents_bin = bin("jiv-agents").string();
  // The first uses race each other: the bus history lands once.
  ASSERT_EQ(in_parallel(8,
                        "printf '{\"id\":\"jvmail-00000000020%s\",\"from\":\"p\",\"to\":\"q\",\"kind\":\"send\"}' $I | " +
                            agents_bin + " chats append >/dev/null",
                        env_of()),
            0);
  EXPECT_EQ(lines_of(chat_file(kAliceBob)).size(), 0u);
  auto list = agents({"chats", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // Starts at -1 so that a chat missing from the list fails the check. Each process could see a
  // store not yet imported: twelve shows that one import took effect, where eight would have filed
  // up to 96 rows. The eight new messages must all be there too.
  int xy = -1, pq = -1;
  std::istringstream lines(list.out);
  for (std::string l; std::getline(lines, l);) {
    const Json row = Json::parse(l);
    (row["participants"] == "x,y" ? xy : pq) = row["msg_count"].get<int>();
  }
  EXPECT_EQ(xy, 12);
  EXPECT_EQ(pq, 8);

  // The inner printf pads 0 to 3000 digits for the body, and %02d gives the twenty writers ids
  // ending in 00 to 19.
  ASSERT_EQ(in_parallel(20,
                        "printf '{\"id\":\"jvmail-0000000003%02d\",\"from\":\"alice\",\"to\":\"bob\",\"kind\":\"send\","
                        "\"body\":\"%s\"}' $I $(printf '%03000d' 0) | " +
                            agents_bin + " chats append >/dev/null",
                        env_of()),
            0);
  const auto rows = lines_of(chat_file(kAliceBob));
  // A lost append would give fewer lines and a split one more or broken ones, so the count and the
  // parse of each line are checked together.
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& r : rows) {
    EXPECT_TRUE(Json::accept(r)) << r;
    EXPECT_GT(r.size(), 3000u);  // long enough that a torn write would show
  }
  auto listed = agents({"chats", "list"});
  // These messages carry no ts, and the index keeps the times empty and does not put in the
  // current time.
  EXPECT_NE(listed.out.find("\"participants\":\"alice,bob\",\"created_ts\":\"\",\"last_ts\":\"\""), std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("\"msg_count\":20}"), std::string::npos) << listed.out;
}

TEST(MailThreadsProgram, DetailsReadTheTranscriptAndTheCostOfTheRowsSession) {
  fs::create_directories(dot() / "agents");
  // Two agents with different needs: ada has a Claude transcript, written below under her session
  // id, and gem runs under another harness and has none.
  std::ofstream(dot() / "agents/registry.json")
      << Json{{"schema_version", 40},
              {"agents",
               {Json{{"name", "ada"}, {"status", "idle"}, {"cwd", "/w"}, {"harness_session_id", "ses_a"},
                     {"created_at", "2026-01-01T00:00:00Z"}},
                Json{{"name", "gem"}, {"status", "idle"}, {"cwd", "/w"}, {"harness", "gemini"},
                     {"harness_session_id", "ses_g"}, {"created_at", "2026-01-01T00:00:00Z"}}}}}
             .dump();
  fs::create_directories(home() / ".claude/projects/p");
  std::ofstream(home() / ".claude/projects/p/ses_a.jsonl")
      << "{\"message\":{\"usage\":{\"input_tokens\":3,\"output_tokens\":4,\"cache_read_input_tokens\":5,"
         "\"cache_creation_input_tokens\":6}}}\n";
  // The session is given by agent name and answered by its session id ses_a. The cost is null
  // because no graph database exists yet, which is not the same as a cost of zero.
  auto none = agents({"mail-threads", "details", "--session", "ada"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out,
            "{\"session\":\"ses_a\",\"tokens\":{\"input\":3,\"output\":4,\"cache_read\":5,\"cache_write\":6},"
            "\"cost_usd\":null}\n");

  const fs::path state = tree() / "state";
  {
    // The connection lives in its own block, so it is closed before the program opens the same
    // database.
    auto conn = jiv::store_conn::open_write(state / "db/graph.db");
    ASSERT_TRUE(conn);
    // Two rows for one session show that the cost is a sum: 1.5 and 0.25 give 1.75.
    ASSERT_TRUE(conn->exec("CREATE TABLE node_costs(session_id TEXT, cost_usd REAL);"
                           "INSERT INTO node_costs VALUES('ses_g', 1.5), ('ses_g', 0.25);"));
  }
  auto with_state = env_of();
  // The state directory moves to where the costs are, which would take the registry along;
  // JIV_AGENTS_HOME keeps that at its old place so both names still resolve.
  with_state.env["JIV_STATE_DIR"] = state.string();
  with_state.env["JIV_AGENTS_HOME"] = (dot() / "agents").string();
  auto gem = agents({"mail-threads", "details", "--session", "ses_g"}, with_state);
  EXPECT_EQ(gem.out, "{\"session\":\"ses_g\",\"tokens\":null,\"cost_usd\":1.75}\n") << gem.err;
  // The cost table can now be read but has no row for ada, so the answer is 0.0 where it was null
  // before.
  auto zero = agents({"mail-threads", "details", "--session", "ada"}, with_state);
  EXPECT_NE(zero.out.find("\"cost_usd\":0.0}"), std::string::npos) << zero.out;
}

}  // namespace
