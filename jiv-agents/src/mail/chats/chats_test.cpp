/*
 * Checks the chat store against files in a temporary tree: ids, places, chat files, recording, bus
 * import, index upkeep, lookups, prefixes and the envelope rewrite. Small helpers name the tree's
 * places and open a fresh connection for each look at the index, so a check reads what was stored,
 * not what a connection still holds. Recording tests stamp `migrated_at` first unless the import
 * on first use is their subject. The later tests fork children that record at once or change files
 * between two recordings, because a thread keeps its connection and message ids across calls.
 */
#include "mail/chats/chats.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mail/chats/participants.h"
#include "os/file_lock/file_lock.h"
#include "registry/state/registry_store.h"
#include "store/store_conn/store_conn.h"

namespace jiv::chats {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The three places handed to `record_at` and its kin are spelled out under the test's tree.
// Nothing creates them here: a test that has filed nothing has no chats directory, which the
// missing-directory tests count on.
fs::path chats() { return t::tree() / "chats"; }
fs::path index() { return t::tree() / "db/chats.db"; }
fs::path bus() { return t::tree() / "bus/messages.jsonl"; }

// The line has no `from_session`, so where no registry row knows the parties their bare names
// become their keys, and "alice" to "bob" files into chat_id_for_pair("alice", "bob").
Json send_line(const std::string& id, const std::string& from, const std::string& to) {
  return Json{{"v", 1}, {"id", id}, {"ts", "2026-01-02T03:04:05Z"}, {"from", from}, {"to", to}, {"kind", "send"},
              {"body", "hi"}};
}

// Splits on line feeds alone: a carriage return stays on its line, a blank line counts as one, and
// a missing file gives no lines.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string all = fs::exists(file) ? t::read_file(file) : "";
  size_t s = 0;
  while (s < all.size()) {
    size_t nl = all.find('\n', s);
    // With no further line feed `nl` is npos and the length becomes huge, which substr cuts to the
    // end of the text. An unfinished last line is thus counted like a whole one.
    out.push_back(all.substr(s, nl - s));
    s = nl == std::string::npos ? all.size() : nl + 1;
  }
  return out;
}

fs::path chat_file(const std::string& chat) { return chats() / chat / "messages.jsonl"; }

// Stamps the index as migrated so recording files only the line it is given.
void stamped() {
  // A failed ASSERT in this helper returns from the helper alone; the calling test is marked as
  // failed but runs on.
  auto conn = open_index(index());
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(set_meta_value(*conn, "migrated_at", "test"));
}

// None stands both for a missing stamp and for an index that could not be opened or read, so a
// test that expects a stamp asserts it before looking at its text.
std::optional<std::string> stamp() {
  auto conn = open_index(index());
  if (!conn) return std::nullopt;
  auto v = meta_value(*conn, "migrated_at");
  return v ? *v : std::nullopt;
}

TEST(ChatIds, PairsAndChannelsHashTheirPartsInOrder) {
  // Works the id out independently of the store: the first 8 bytes of the digest give the 16 hex
  // digits.
  auto head = [](std::string_view bytes) {
    auto d = digest::sha256(bytes);
    return text::hex_lower(d.data(), 8);
  };
  // The literal is split because `b` is itself a hex digit: written in one piece, the escape would
  // take it in and the separator byte would be lost.
  EXPECT_EQ(hash_parts("a", "b"), head(std::string("a\x1f" "b")));
  EXPECT_EQ(chat_id_for_pair("a", "b"), chat_id_for_pair("b", "a"));
  // The parts are sorted before hashing, and "a" sorts before "ab" as its prefix, so the call with
  // "ab" first still hashes "a", then "ab".
  EXPECT_EQ(chat_id_for_pair("ab", "a"), "chat-" + hash_parts("a", "ab"));
  EXPECT_EQ(channel_chat_id("all"), "chat-" + hash_parts("channel", "all"));
  // A pair of parties named like a channel's parts does not land in that channel: the pair is
  // sorted to "all", "channel", while the channel hashes "channel", "all".
  EXPECT_EQ(chat_id_for_pair("channel", "all"), "chat-" + hash_parts("all", "channel"));
  EXPECT_NE(channel_chat_id("all"), chat_id_for_pair("channel", "all"));
  // A literal id, since the checks above compare the functions with each other and would still
  // pass if the hash changed on both sides. Stored directories carry these ids as names, so a
  // change would part old chats from new lines.
  EXPECT_EQ(chat_id_for_pair("alice", "bob"), "chat-7906d14b93ef3baa");
}

TEST(ChatIds, ValidIdsAreChatAndSixteenHexDigits) {
  // The refused ids are one digit short, one digit long, capitalised in the fixed part, ending in
  // a letter past f, and empty. The letter case is free in the digits but not in "chat-".
  const std::pair<const char*, bool> cases[] = {
      {"chat-0123456789abcdef", true}, {"chat-0123456789ABCDEF", true}, {"chat-0123456789abcde", false},
      {"chat-0123456789abcdef0", false}, {"Chat-0123456789abcdef", false}, {"chat-0123456789abcdeg", false},
      {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(valid_chat_id(id), want) << id;
}

TEST(Places, TheStoreFollowsTheStateDirOnlyWhenItIsSet) {
  const fs::path home = t::tree() / "h";
  struct Case {
    std::optional<std::string> state_dir;
    fs::path index, chats;
  } cases[] = {
      {(t::tree() / "s").string(), t::tree() / "s/db/chats.db", t::tree() / "s/chats"},
      {"", home / ".jiv/db/chats.db", home / ".jiv/chats"},
      {std::nullopt, home / ".jiv/db/chats.db", home / ".jiv/chats"},
  };
  for (const auto& c : cases) {
    // JIV_AGENTS_HOME is taken away because an agents home would decide the place when no state
    // dir is set. With it gone, an empty JIV_STATE_DIR must act like an unset one and leave the
    // choice to HOME.
    t::EnvScope env({{"HOME", home.string()}, {"JIV_AGENTS_HOME", std::nullopt}, {"JIV_STATE_DIR", c.state_dir}});
    EXPECT_EQ(index_path(), c.index);
    EXPECT_EQ(chats_dir(), c.chats);
  }
}

TEST(Places, OnlyTheGlobalConfigMovesTheChats) {
  const fs::path home = t::tree() / "h", work = t::tree() / "w";
  t::write_file(work / ".jiv/config.toml", "[paths]\nchats = \"/elsewhere\"\n");
  t::EnvScope env({{"HOME", home.string()}, {"JIV_AGENTS_HOME", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}});
  // The working directory belongs to the whole process, so it is put back at the end. The checks
  // in between are EXPECTs, which do not leave the test early and skip that step.
  const fs::path was = fs::current_path();
  fs::current_path(work);
  EXPECT_EQ(chats_dir(), home / ".jiv/chats");  // a repository's config is not consulted
  t::write_file(home / ".jiv/config.toml", "[paths]\nchats = \"~/mail\"\n");
  // The leading `~` is expanded against HOME, giving <home>/mail rather than a directory literally
  // named `~`.
  EXPECT_EQ(chats_dir(), home / "mail");
  t::write_file(home / ".jiv/config.toml", "[paths]\nchats = \"  \"\n");
  // A value of nothing but spaces counts as not set, so the chats fall back to the place beside
  // the index's `db` directory.
  EXPECT_EQ(chats_dir(), home / ".jiv/chats");
  fs::current_path(was);
}

TEST(Index, OpensTwiceWithTheSchemaAndKeepsMeta) {
  {
    // The block closes the first connection, so the value read below comes from the file through a
    // second opening, which must accept a schema that already exists. Setting `k` twice shows that
    // a later value replaces the earlier one.
    auto conn = open_index(index());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(set_meta_value(*conn, "k", "one"));
    ASSERT_TRUE(set_meta_value(*conn, "k", "two"));
  }
  auto conn = open_index(index());
  ASSERT_TRUE(conn) << conn.error();
  auto v = meta_value(*conn, "k");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, std::optional<std::string>("two"));
  // A key that was never set is a successful answer holding none, not an error.
  EXPECT_EQ(*meta_value(*conn, "absent"), std::nullopt);
}

TEST(Index, AFileThatIsNoDatabaseIsRefused) {
  // The content matters: SQLite takes an empty file for a new database, so the file needs bytes
  // that are not a database header to be refused.
  t::write_file(index(), std::string(4096, 'x'));
  auto conn = open_index(index());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().rfind("index open ", 0), 0u) << conn.error();
}

// A chat directory that exists wider than owner-only, whoever left it so, is
// narrowed by the next append into it.
TEST(ChatFile, AWiderChatDirectoryIsNarrowedAtTheNextAppend) {
  // 0500 is narrower than 0700 but lacks the owner's write bit, without which an ordinary user
  // could not create the chat file. The mode must therefore be set to exactly 0700 before the file
  // is opened, not just have its group and other bits cleared.
  for (fs::perms wide : {fs::perms(0755), fs::perms(0777), fs::perms(0500)}) {
    const fs::path dir = chats() / "chat-00000000000000a1";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, wide);
    SCOPED_TRACE(static_cast<int>(wide));
    ASSERT_TRUE(append_chat_line(dir, Json{{"type", "message"}, {"id", "m1"}}));
    EXPECT_EQ(t::mode_of(dir), 0700u);
    EXPECT_EQ(lines_of(dir / "messages.jsonl").size(), 1u);
  }
}

// A chat file the caller may write but does not own still takes the append:
// the read-without-access-time open such a file refuses falls back to a
// plain one. Only a process that can hand a file to another owner can set
// this up.
TEST(ChatFile, AFileOfAnotherOwnerTheCallerMayWriteIsStillAppendedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another owner";
  char tmpl[] = "/tmp/jiv-chat-owner-XXXXXX";
  // mkdtemp writes the final name into `tmpl` and creates the directory 0700, hence the
  // permissions set below: the other user must be able to pass through it to reach the chat.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = fs::path(tmpl) / "chat-00000000000000b2";
  fs::create_directories(dir);
  fs::permissions(tmpl, fs::perms::all);
  fs::permissions(dir, fs::perms::all);
  // Both the chat file and its lock file are made beforehand by root, so the child opens files it
  // does not own in either step of the append.
  for (const char* name : {"messages.jsonl", "messages.jsonl.lock"}) {
    t::write_file(dir / name, "");
    fs::permissions(dir / name, fs::perms(0666));
  }
  const pid_t p = ::fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    // The group is changed first: once the user id is given up, the process no longer has the
    // right to change its group. Exit code 2 tells a failed setup from a refused append, which is
    // 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // The child does not own the directory either and so cannot change its mode. That must not
    // turn the append into an error, although an owner's append narrows the directory.
    auto r = append_chat_line(dir, Json{{"type", "message"}, {"id", "m1"}});
    ::_exit(r ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(p, &st, 0), p);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the append was refused";
  EXPECT_EQ(lines_of(dir / "messages.jsonl"), std::vector<std::string>{"{\"type\":\"message\",\"id\":\"m1\"}"});
  fs::remove_all(tmpl);
}

TEST(ChatFile, AppendsPrivateRowsAndReadsBackOnlyRows) {
  const fs::path dir = chats() / "chat-0000000000000001";
  ASSERT_TRUE(append_chat_line(dir, Json{{"type", "message"}, {"id", "m1"}}));
  ASSERT_TRUE(append_chat_line(dir, Json{{"type", "delivery"}, {"id", "m1"}}));
  EXPECT_EQ(t::mode_of(dir), 0700u);
  EXPECT_EQ(t::mode_of(dir / "messages.jsonl"), 0600u);
  // Adds four lines that a reader has to cope with: a blank one, one that is not JSON, a row of an
  // unknown type, and a message row with a CRLF ending. Only the last counts, which makes two
  // messages with m1.
  std::ofstream(dir / "messages.jsonl", std::ios::app) << "\nplain text\n{\"type\":\"note\"}\n{\"type\":\"message\",\"id\":\"m2\"}\r\n";
  auto got = read_chat_lines(dir / "messages.jsonl");
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[1]["id"], "m2");
  ASSERT_EQ(got.deliveries.size(), 1u);
  // A missing file reads as an empty chat, since the reader has no way to report an error.
  EXPECT_TRUE(read_chat_lines(dir / "absent").messages.empty());
}

TEST(ChatFile, AHeldLockTimesTheAppendOut) {
  const fs::path dir = chats() / "chat-0000000000000002";
  fs::create_directories(dir);
  // The lock is taken on the same `.lock` path the append uses and is held until the test ends, so
  // the append waits out its full 5 s and this test takes at least that long.
  auto held = file_lock::lock_exclusive(dir / "messages.jsonl.lock", std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  auto r = append_chat_line(dir, Json{{"type", "message"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "chat lock timeout after 5s at " + (dir / "messages.jsonl.lock").string());
  // The chat file is opened only after the lock is held, so an append that times out leaves no
  // empty file behind.
  EXPECT_FALSE(fs::exists(dir / "messages.jsonl"));
}

TEST(MessageLine, AnnouncementsFileIntoTheChannelOfTheirScope) {
  // The scope comes from `meta.scope` if present, else from what follows "fleet:" in `to`, else it
  // is "all". "fleet:" with nothing after it gives the empty scope, not "all", and "leads" beats
  // "x" in the last case.
  struct Case {
    Json line;
    std::string scope;
  } cases[] = {
      {Json{{"id", "m"}, {"kind", "announce"}, {"to", "fleet:alpha"}}, "alpha"},
      {Json{{"id", "m"}, {"kind", "announce"}, {"to", "fleet:"}}, ""},
      {Json{{"id", "m"}, {"kind", "announce"}, {"to", "bob"}}, "all"},
      {Json{{"id", "m"}, {"kind", "announce"}}, "all"},
      {Json{{"id", "m"}, {"kind", "announce"}, {"to", "fleet:x"}, {"meta", {{"scope", "leads"}}}}, "leads"},
  };
  for (const auto& c : cases) {
    auto m = message_line(c.line);
    ASSERT_TRUE(m) << c.line.dump();
    EXPECT_EQ(m->chat_id, channel_chat_id(c.scope)) << c.line.dump();
    // An announcement has no single recipient, so its row carries no recipient key.
    EXPECT_FALSE(m->row.contains("to_key"));
  }
}

TEST(MessageLine, PartiesTakeTheirRegistryKeys) {
  // alice has a `jiv_id` and bob has only a session id, so the two rows show both choices of key:
  // "jiv-a" is preferred to "ses_a", while bob's key is "ses_b".
  t::write_file(t::tree() / "home/.jiv/agents/registry.json",
                Json{{"schema_version", 40},
                     {"agents",
                      {Json{{"name", "alice"}, {"status", "idle"}, {"cwd", "/w"}, {"harness", "codex"},
                            {"harness_session_id", "ses_a"}, {"jiv_id", "jiv-a"},
                            {"created_at", "2026-01-01T00:00:00Z"}},
                       Json{{"name", "bob"}, {"status", "idle"}, {"cwd", "/w"}, {"harness", "codex"},
                            {"harness_session_id", "ses_b"}, {"created_at", "2026-01-01T00:00:00Z"}}}}}
                    .dump());
  Json line = send_line("jvmail-000000000001", "alice", "bob");
  // The sender is given by session and the recipient by name alone; both must lead to a registry
  // row.
  line["from_session"] = "ses_a";
  auto m = message_line(line);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->chat_id, chat_id_for_pair("jiv-a", "ses_b"));
  EXPECT_EQ(m->row["to_key"], "ses_b");
  EXPECT_EQ(m->row["type"], "message");
  // The bus line's own keys keep their order; the new ones follow.
  std::vector<std::string> keys;
  // Goes through the row in its stored order, so the comparison fails if the Json type sorts its
  // keys or if a key is inserted before the bus line's own.
  for (auto it = m->row.begin(); it != m->row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "ts", "from", "to", "kind", "body", "from_session", "type",
                                            "chat_id", "to_key"}));

  // A `from` that is not text becomes the party "unknown", and a missing `to` becomes the empty
  // key; the line is filed all the same. An empty or missing id, in contrast, gives no row.
  Json unknown = Json{{"id", "m"}, {"kind", "send"}, {"from", 7}};
  EXPECT_EQ(message_line(unknown)->chat_id, chat_id_for_pair("unknown", ""));
  EXPECT_FALSE(message_line(Json{{"id", ""}, {"kind", "send"}}));
  EXPECT_FALSE(message_line(Json{{"kind", "send"}}));
}

TEST(Record, FilesMessagesOnceAndDeliveriesBesideThem) {
  stamped();
  const Json sent = send_line("jvmail-000000000001", "alice", "bob");
  const std::string chat = chat_id_for_pair("alice", "bob");
  auto first = record_at(chats(), index(), bus(), sent);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->kind, Recorded::Kind::Message);
  EXPECT_EQ(first->chat_id, chat);
  // The second recording is a success that filed nothing: a duplicate is reported through the
  // kind, not as an error, so a caller can repeat a recording.
  auto again = record_at(chats(), index(), bus(), sent);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Recorded::Kind::NotRecordable);

  // An empty `delivery` text counts as none, so the line is filed as a plain message.
  Json empty_delivery = send_line("jvmail-000000000002", "alice", "bob");
  empty_delivery["delivery"] = "";
  EXPECT_EQ(record_at(chats(), index(), bus(), empty_delivery)->kind, Recorded::Kind::Message);

  // A landed line names no parties, only the id of its message, so its chat has to be found from
  // that id. This works here because the message was filed above.
  Json landed = Json{{"kind", "landed"}, {"ts", "t9"}, {"meta", {{"landed", "jvmail-000000000001"}, {"session", "s"}}}};
  EXPECT_EQ(record_at(chats(), index(), bus(), landed)->kind, Recorded::Kind::Delivery);

  // Three lines from four recordings: two messages and one delivery, the duplicate having left
  // nothing. The delivery row is compared byte for byte, which also fixes the order of its keys.
  const auto lines = lines_of(chat_file(chat));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "{\"type\":\"delivery\",\"chat_id\":\"" + chat +
                          "\",\"id\":\"jvmail-000000000001\",\"session\":\"s\",\"how\":\"landed\",\"ts\":\"t9\"}");
}

TEST(Record, ADeliveryOfAnUnfiledMessageFilesBoth) {
  stamped();
  Json line = send_line("jvmail-000000000003", "carol", "dan");
  // The message was never recorded, so this one line yields two rows, and the kind reported is
  // that of the delivery. The line names no session, so the delivery row takes the recipient's
  // name, "dan".
  line["delivery"] = "pane";
  auto r = record_at(chats(), index(), bus(), line);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Recorded::Kind::Delivery);
  auto rows = read_chat_lines(chat_file(r->chat_id));
  ASSERT_EQ(rows.messages.size(), 1u);
  ASSERT_EQ(rows.deliveries.size(), 1u);
  EXPECT_EQ(rows.messages[0]["chat_id"], rows.deliveries[0]["chat_id"]);
  EXPECT_EQ(rows.deliveries[0]["session"], "dan");
  EXPECT_EQ(rows.deliveries[0]["how"], "pane");
}

TEST(Record, LinesThatAreNotMailRecordNothing) {
  stamped();
  // In order: a landed line for an id that no chat holds, a landed line without `meta`, a kind
  // that is not mail, a line without a kind, and a value that is not an object. Each is a success
  // with nothing filed.
  const Json cases[] = {
      Json{{"kind", "landed"}, {"meta", {{"landed", "jvmail-0000000000ff"}}}},
      Json{{"kind", "landed"}},
      Json{{"id", "m"}, {"kind", "message"}},
      Json{{"id", "m"}},
      Json::array(),
  };
  for (const auto& c : cases) {
    auto r = record_at(chats(), index(), bus(), c);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, Recorded::Kind::NotRecordable) << c.dump();
  }
  // Passes whether the chats directory is missing or merely empty; what must not exist is a chat
  // inside it.
  EXPECT_FALSE(fs::exists(chats()) && !fs::is_empty(chats()));
}

TEST(Record, TheFirstUseImportsTheBusOnceOrStampsRecovery) {
  // No stamp is set here, so the first recording imports the bus before filing its own line. The
  // three bus lines give the three counts of the stamp: one message, one delivery, one skipped
  // note.
  std::string bus_text = send_line("jvmail-00000000000a", "alice", "bob").dump() + "\n" +
                         Json{{"kind", "landed"}, {"ts", "t"}, {"meta", {{"landed", "jvmail-00000000000a"}, {"session", "ses_b"}}}}.dump() +
                         "\n{\"kind\":\"note\"}\n";
  t::write_file(bus(), bus_text);
  auto r = record_at(chats(), index(), bus(), send_line("jvmail-00000000000b", "alice", "bob"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, Recorded::Kind::Message);
  ASSERT_TRUE(stamp());
  EXPECT_TRUE(stamp()->ends_with(":imported 1 message(s), 1 delivery(ies), skipped 1")) << *stamp();
  auto rows = read_chat_lines(chat_file(r->chat_id));
  // Two messages: the one imported from the bus and the one being recorded.
  EXPECT_EQ(rows.messages.size(), 2u);
  EXPECT_EQ(rows.deliveries.size(), 1u);

  // Chats without a stamp: nothing is imported again.
  fs::remove(index());
  // The stamp went with the index, but the chat files remain and show that the bus was filed
  // before. The index is stamped "recovered:" without an import, and the chat grows by just the
  // new line, from two messages to three.
  auto again = record_at(chats(), index(), bus(), send_line("jvmail-00000000000c", "alice", "bob"));
  ASSERT_TRUE(again);
  EXPECT_EQ(stamp()->rfind("recovered:", 0), 0u) << *stamp();
  EXPECT_EQ(read_chat_lines(chat_file(r->chat_id)).messages.size(), 3u);
}

// Children of one test that record at once; each exits 0 when its call succeeded.
// Children start together at a gate so their calls overlap.
template <class F>
void in_children(int n, F each) {
  // Nothing is ever written to this pipe. A child's read returns at end of file, which comes once
  // the parent and every child have closed their copy of the write end; a child that kept its copy
  // would leave them all waiting.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t p = ::fork();
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied from the parent.
    if (p == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
      ::_exit(each(i) ? 0 : 1);
    }
    pids.push_back(p);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child's read returns at once
  int failed = 0;
  for (pid_t p : pids) {
    int st = 0;
    ::waitpid(p, &st, 0);
    // A child ended by a signal has no exit code and counts as failed too.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0);
}

TEST(Record, ConcurrentRecordingsOfOneLineFileItOnce) {
  stamped();
  const Json sent = send_line("jvmail-000000000011", "alice", "bob");
  // A child succeeds whether it filed the line or found it filed already; the single line in the
  // file is what proves that testing for a duplicate and appending happen as one step.
  in_children(8, [&](int) { return bool(record_at(chats(), index(), bus(), sent)); });
  EXPECT_EQ(lines_of(chat_file(chat_id_for_pair("alice", "bob"))).size(), 1u);
}

TEST(Record, ConcurrentFirstUsesImportTheBusOnce) {
  std::string text;
  // The suffixes run from 10 to 29, so each id keeps twelve digits and no two are equal.
  for (int i = 0; i < 20; ++i) text += send_line("jvmail-0000000001" + std::to_string(10 + i), "x", "y").dump() + "\n";
  t::write_file(bus(), text);
  // No index is stamped, so all eight children may see a first use at once. One import must win: a
  // second one running alongside could file bus lines twice, and the count of 20 below would show
  // it.
  in_children(8, [&](int i) {
    return bool(record_at(chats(), index(), bus(), send_line("jvmail-00000000020" + std::to_string(i), "p", "q")));
  });
  EXPECT_EQ(lines_of(chat_file(chat_id_for_pair("x", "y"))).size(), 20u);
  EXPECT_EQ(lines_of(chat_file(chat_id_for_pair("p", "q"))).size(), 8u);
}

TEST(Import, CountsWhatItFilesAndSkips) {
  Json delivered = send_line("jvmail-000000000001", "a", "b");
  delivered["delivery"] = "pane";
  Json no_id = send_line("", "a", "b");
  // Six lines: one message filed, one delivery filed, four skipped. Skipped are the landed line,
  // which stands before its message and names no session, the repeated message, the empty id, and
  // the line without a kind. The delivered copy adds its delivery but no second message.
  t::write_file(bus(), Json{{"kind", "landed"}, {"meta", {{"landed", "jvmail-000000000001"}}}}.dump() + "\n" +
                           send_line("jvmail-000000000001", "a", "b").dump() + "\n" +
                           send_line("jvmail-000000000001", "a", "b").dump() + "\n" + delivered.dump() + "\n" +
                           no_id.dump() + "\n{\"id\":\"x\"}\n");
  auto n = migrate_import(chats(), bus());
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->messages, 1u);
  EXPECT_EQ(n->deliveries, 1u);
  EXPECT_EQ(n->skipped, 4u);
  auto rows = read_chat_lines(chat_file(chat_id_for_pair("a", "b")));
  EXPECT_EQ(rows.messages.size(), 1u);
  ASSERT_EQ(rows.deliveries.size(), 1u);
  EXPECT_EQ(rows.deliveries[0]["session"], "b");

  // The top-up files only what is missing: nothing the second time.
  t::write_file(bus(), t::read_file(bus()) + send_line("jvmail-000000000002", "a", "b").dump() + "\n");
  auto top = migrate_missing(chats(), index(), bus());
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->messages, 1u);
  auto twice = migrate_missing(chats(), index(), bus());
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->messages, 0u);
  // Nothing is filed the second time. The bus now has seven lines and five count as skipped, so
  // the counts of a top-up need not add up to the lines of the bus.
  EXPECT_EQ(twice->skipped, 5u);
}

struct IndexRow {
  int64_t count;
  std::string hash;
};

// None means that the index has no row for the chat, but also that it could not be read. The two
// columns are the markers that tell whether a chat file has drifted from its index rows.
std::optional<IndexRow> chat_row(const std::string& chat) {
  auto conn = open_index(index());
  if (!conn) return std::nullopt;
  auto st = conn->prepare("SELECT msg_count, last_line_hash FROM chats WHERE chat_id = ?1");
  st->bind(1, chat);
  auto r = st->step();
  if (!r || !*r) return std::nullopt;
  return IndexRow{st->col_int(0), st->col_text(1)};
}

int64_t message_rows(const std::string& chat) {
  auto conn = open_index(index());
  // -1 cannot be a row count, so a query without an answer fails the comparison instead of passing
  // for an empty chat.
  return conn->query_int("SELECT count(*) FROM messages WHERE chat_id = ?1", chat)->value_or(-1);
}

Result<void, std::string> ensure() {
  auto conn = open_index(index());
  if (!conn) return Err(conn.error());
  return ensure_index(*conn, chats());
}

TEST(Upkeep, TheIndexFollowsTheChatFiles) {
  const std::string chat = "chat-00000000000000aa";
  const fs::path dir = chats() / chat;
  // Both rows carry the id m1. The chat's count goes by lines and becomes 2, while the messages
  // table keeps one row for the id.
  ASSERT_TRUE(append_chat_line(dir, Json{{"type", "message"}, {"id", "m1"}, {"from", "a"}, {"to", "b"}, {"ts", "1"}}));
  ASSERT_TRUE(append_chat_line(dir, Json{{"type", "message"}, {"id", "m1"}, {"from", "a"}, {"to", "b"}, {"ts", "2"}}));
  ASSERT_TRUE(ensure());
  ASSERT_TRUE(chat_row(chat));
  EXPECT_EQ(chat_row(chat)->count, 2);
  EXPECT_EQ(message_rows(chat), 1);  // the first of two rows with one id

  // A delivery adds a line but no message row, so the count rises to 3.
  ASSERT_TRUE(append_chat_line(dir, delivery_row(chat, "m1", "b", "pane", "3")));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(chat_row(chat)->count, 3);

  // A blank line is not counted, so the count stays at 3 and only the hash of the last line can
  // show that the file changed. It becomes the hash of the empty text, as the check below works
  // out.
  std::ofstream(dir / "messages.jsonl", std::ios::app) << "\n";
  ASSERT_TRUE(ensure());
  EXPECT_EQ(chat_row(chat)->count, 3);
  const auto empty = digest::sha256("");
  EXPECT_EQ(chat_row(chat)->hash, text::hex_lower(empty.data(), 8));

  // A chat without a message row has no parties to list, so it gets no index row. The rebuild
  // leaves it out of its number as well, reporting 1 although two directories exist.
  const std::string only_deliveries = "chat-00000000000000bb";
  ASSERT_TRUE(append_chat_line(chats() / only_deliveries, delivery_row(only_deliveries, "m", "s", "pane", "1")));
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(chat_row(only_deliveries));
  auto rebuilt = rebuild_index_at(index(), chats());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(*rebuilt, "rebuilt 1 chat(s)");

  // With the directory gone, upkeep must remove the chat's row and its message rows; otherwise
  // lookups would still name a chat that has no file.
  fs::remove_all(dir);
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(chat_row(chat));
  EXPECT_EQ(message_rows(chat), 0);
}

TEST(Upkeep, AMissingChatsDirFailsEnsureButNotRebuild) {
  // Bringing an index up to date treats a missing directory as trouble, whereas a rebuild takes it
  // for a store with no chats and succeeds with 0.
  auto e = ensure();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().rfind("chats dir: ", 0), 0u);
  EXPECT_EQ(*rebuild_index_at(index(), chats()), "rebuilt 0 chat(s)");
}

TEST(Upkeep, PartyKeysComeFromTheRowAlone) {
  const std::string chat = "chat-00000000000000cc";
  // The row has no `from` and an empty `to_key`. The sender becomes "unknown", and the recipient
  // falls back from the empty key to `to`, giving "zed".
  ASSERT_TRUE(append_chat_line(chats() / chat, Json{{"type", "message"}, {"id", "m"}, {"to_key", ""}, {"to", "zed"}}));
  ASSERT_TRUE(ensure());
  auto conn = open_index(index());
  EXPECT_EQ(*conn->query_text("SELECT from_key || '|' || to_key FROM messages WHERE chat_id = ?1", chat),
            std::optional<std::string>("unknown|zed"));
  EXPECT_EQ(*conn->query_text("SELECT participants FROM chats WHERE chat_id = ?1", chat),
            std::optional<std::string>("unknown,zed"));
}

TEST(Lookup, FindsAChatFromTheIndexOrTheFiles) {
  stamped();
  auto r = record_at(chats(), index(), bus(), send_line("jvmail-000000000001", "alice", "bob"));
  // This body quotes an id that was never filed. A plain text search of the files would hit it, so
  // the lookup for ...009 below must compare the row's own `id` and answer none.
  Json quoting = send_line("jvmail-000000000002", "bob", "alice");
  quoting["body"] = "about jvmail-000000000009";
  ASSERT_TRUE(record_at(chats(), index(), bus(), quoting));
  auto found = chat_of_message(chats(), index(), "jvmail-000000000001");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>(r->chat_id));
  // A row appended without a recording is in no index row yet: the files answer.
  ASSERT_TRUE(append_chat_line(chats() / r->chat_id, message_line(send_line("jvmail-000000000003", "alice", "bob"))->row));
  EXPECT_EQ(*chat_of_message(chats(), index(), "jvmail-000000000003"), std::optional<std::string>(r->chat_id));
  EXPECT_EQ(*chat_of_message(chats(), index(), "jvmail-000000000009"), std::nullopt);
  // Once the index is up to date, it has to give the same answer as the files did.
  ASSERT_TRUE(ensure());
  EXPECT_EQ(*chat_of_message(chats(), index(), "jvmail-000000000002"), std::optional<std::string>(r->chat_id));
}

TEST(Lookup, TheSenderIsTheRegistryNameElseTheRowsOwn) {
  // message_sender takes no paths and finds the store through the environment, so the state dir is
  // pointed into the tree and the rows are written to chats_dir() rather than chats().
  t::EnvScope env({{"JIV_STATE_DIR", (t::tree() / "home/.jiv").string()}});
  const fs::path c = chats_dir();
  stamped();
  struct Case {
    Json row;
    std::optional<std::string> want;
  } cases[] = {
      {Json{{"type", "message"}, {"id", "jvmail-000000000001"}, {"from", "ada"}, {"from_name", "Ada L"}}, "Ada L"},
      {Json{{"type", "message"}, {"id", "jvmail-000000000002"}, {"from", "ada"}}, "ada"},
      {Json{{"type", "message"}, {"id", "jvmail-000000000003"}, {"from", ""}}, std::nullopt},
      // The registry's name wins over what the row says of itself.
      {Json{{"type", "message"}, {"id", "jvmail-000000000004"}, {"from", "ada"}, {"from_session", "ses_r"},
            {"from_name", "forged"}},
       "rita"},
  };
  t::write_file(t::tree() / "home/.jiv/agents/registry.json",
                Json{{"schema_version", 40},
                     {"agents",
                      {Json{{"name", "rita"}, {"status", "idle"}, {"cwd", "/w"}, {"harness", "codex"},
                            {"harness_session_id", "ses_r"}, {"created_at", "2026-01-01T00:00:00Z"}}}}}
                    .dump());
  for (const auto& k : cases) ASSERT_TRUE(append_chat_line(c / "chat-00000000000000dd", k.row));
  for (const auto& k : cases) EXPECT_EQ(message_sender(k.row["id"].get<std::string>()), k.want) << k.row.dump();
  EXPECT_EQ(message_sender("jvmail-00000000000f"), std::nullopt);
}

TEST(Lookup, CallersMatchTheSidesOfARow) {
  struct Case {
    Json row;
    const char* caller;
    bool want;
  } cases[] = {
      {Json{{"from_session", "ses_abc"}}, "SES_ABC", true},
      {Json{{"from_session", "ses_abc"}}, "ses_ABC", false},
      {Json{{"from", "abcdefgh"}}, "abcdefgh-1234", true},
      {Json{{"from", "abcdefgh-1234"}}, "abcdefgh", false},
      {Json{{"from_session", "ses_x"}, {"from", "bob"}}, "bob", false},
      {Json{{"to_session", ""}, {"meta", {{"to_session", "ses_t"}}}, {"to", "bob"}}, "ses_t", true},
      {Json{{"to_session", ""}, {"meta", {{"to_session", "ses_t"}}}, {"to", "bob"}}, "bob", false},
      {Json{{"to_key", "k1"}, {"to", "bob"}}, "BOB", true},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_in_message(c.row, c.caller), c.want) << c.row.dump() << c.caller;
}

TEST(Prefix, ResolvesOneStoredIdFromTheChatFiles) {
  // The index is brought up to date before the search, so a missing chats directory surfaces as
  // that step's error and not as "no stored id".
  EXPECT_EQ(resolve_prefix_at(index(), chats(), "jvmail-").error().rfind("chats dir: ", 0), 0u);
  const std::string a = "chat-00000000000000e1", b = "chat-00000000000000e2";
  auto msg = [](const char* id) { return Json{{"type", "message"}, {"id", id}, {"from", "ada"}, {"ts", "t1"}}; };
  ASSERT_TRUE(append_chat_line(chats() / a, msg("jvmail-00000000abcd")));
  ASSERT_TRUE(append_chat_line(chats() / a, msg("jvmail-bf-1")));
  ASSERT_TRUE(append_chat_line(chats() / a, msg("jvmail-bf-12")));
  ASSERT_TRUE(append_chat_line(chats() / a, msg("jvmail-twice")));
  ASSERT_TRUE(append_chat_line(chats() / b, msg("jvmail-twice")));
  struct Case {
    const char* prefix;
    std::string want;  // the id found, or the start of the error
  } cases[] = {
      {"JVMAIL-000", "jvmail-00000000abcd"},
      {"jvmail-%", "no stored id matches prefix \"jvmail-%\""},
      {"jvmail_0", "no stored id matches prefix"},
      {"jvmail-bf-1", "prefix \"jvmail-bf-1\" is ambiguous: "},
      {"jvmail-twice", "prefix \"jvmail-twice\" is ambiguous: jvmail-twice, jvmail-twice candidates"},
  };
  for (const auto& c : cases) {
    auto r = resolve_prefix_at(index(), chats(), c.prefix);
    const std::string got = r ? r->id : r.error();
    // Tests for "starts with", so a case can give just the stable beginning of an error and leave
    // out the list of candidates.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.prefix << " -> " << got;
  }
  auto one = resolve_prefix_at(index(), chats(), "jvmail-0");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->chat_id, a);
  EXPECT_EQ(one->from_key, "ada");
  EXPECT_EQ(one->ts, "t1");
}

TEST(Envelopes, WholeLegacyBodiesBecomeHeaderFormOnceWithABackup) {
  const std::string chat = "chat-00000000000000f0";
  const fs::path file = chat_file(chat);
  // The blanks around the element still leave it the whole body, so it is rewritten; the second
  // message has text after the closing tag and is skipped, as part of its body would not fit the
  // header form.
  const std::string legacy = "  <jiv_mail id=\"jvmail-000000000001\" from=\"ada\">hello</jiv_mail>\n";
  t::write_file(file, Json{{"type", "message"}, {"id", "jvmail-000000000001"}, {"body", legacy}}.dump() + "\r\n" +
                          Json{{"type", "message"}, {"id", "jvmail-000000000002"},
                               {"body", "<jiv_mail id=\"jvmail-000000000002\" from=\"bo\">x</jiv_mail> and after"}}
                              .dump() +
                          "\nnot json\n");
  const std::string untouched = "{\"type\":\"message\",\"id\":\"m\",\"body\":\"plain\"}\n";
  t::write_file(chat_file("chat-00000000000000f9"), untouched);
  auto r = migrate_envelopes_at(index(), chats());
  ASSERT_TRUE(r) << r.error();
  // One body rewritten and one skipped. The backup lies inside the chats directory, yet the
  // rebuild reports 2 chats, so it is not taken for a chat of its own.
  EXPECT_NE(r->find("\"rewritten\":1,\"skipped\":1,\"backup\":\"" + (chats() / ".backup-envelopes-").string()),
            std::string::npos)
      << *r;
  EXPECT_NE(r->find("\"index\":\"rebuilt 2 chat(s)\"}"), std::string::npos) << *r;
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  // The id and sender move into the backquoted first line, and the blanks around the old element
  // are gone.
  EXPECT_EQ(Json::parse(lines[0])["body"], "`@ada \u00b7 jvmail-000000000001`\nhello");
  // A line that does not parse is kept as it stands; a rewrite that dropped it would lose stored
  // data.
  EXPECT_EQ(lines[2], "not json");
  EXPECT_EQ(t::read_file(chat_file("chat-00000000000000f9")), untouched);
  // The first run left a stamp in the index, and a second is refused as an error rather than
  // reported as a rewrite of nothing.
  auto again = migrate_envelopes_at(index(), chats());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().rfind("already migrated (envelopes): stamp set at ", 0), 0u);
}


// Runs `fn` in another process and waits for it; its result is the child's exit.
template <class F>
bool in_other_process(F fn) {
  pid_t p = ::fork();
  if (p == 0) ::_exit(fn() ? 0 : 1);
  int st = 0;
  ::waitpid(p, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// What another process does to a chat between recordings in this one: the
// duplicate test after it still answers what the chat file says.
TEST(Record, ChangesByAnotherProcessReachTheDuplicateTest) {
  const Json a = send_line("jvmail-0000000000a1", "alice", "bob");
  const Json b = send_line("jvmail-0000000000b2", "alice", "bob");
  const std::string chat = chat_id_for_pair("alice", "bob");
  const std::string a_line = json_text::compact_dumps(message_line(a)->row, false) + "\n";
  const std::string b_line = json_text::compact_dumps(message_line(b)->row, false) + "\n";
  // Equal lengths matter for the case that rewrites the line in place: the file keeps its size and
  // its identity, so neither can give the change away and the content has to be noticed some other
  // way.
  ASSERT_EQ(a_line.size(), b_line.size());
  auto write = [&](std::ios::openmode mode, const std::string& text) {
    // `in` together with `out` opens the file without emptying it and writes from its start, which
    // is the in-place rewrite. `out` with `trunc` empties it, and with `app` it adds at the end.
    std::ofstream(chat_file(chat), std::ios::out | mode) << text;
    return true;
  };
  struct Case {
    const char* what;
    std::function<bool()> meanwhile;  // after `a` was recorded and found again
    // NotRecordable for `b_then` means that the other process's row for `b` was seen; Message
    // means that no whole row for `b` was there, so it had to be filed.
    Recorded::Kind b_then, b_again;   // recording `b`, then once more
    size_t lines;                     // in the chat file at the end
  } cases[] = {
      {"appends b's row", [&] { return bool(append_chat_line(chats() / chat, message_line(b)->row)); },
       Recorded::Kind::NotRecordable, Recorded::Kind::NotRecordable, 2},
      {"appends b's row and a copy of a's", [&] { return write(std::ios::app, b_line + a_line); },
       Recorded::Kind::NotRecordable, Recorded::Kind::NotRecordable, 3},
      {"cuts the file back to nothing", [&] { return write(std::ios::trunc, ""); }, Recorded::Kind::Message,
       Recorded::Kind::NotRecordable, 1},
      {"rewrites a's line in place as b's", [&] { return write(std::ios::in, b_line); },
       Recorded::Kind::NotRecordable, Recorded::Kind::NotRecordable, 1},
      {"puts another file holding b in its place",
       [&] {
         t::write_file(chat_file(chat).string() + ".new", b_line);
         fs::rename(chat_file(chat).string() + ".new", chat_file(chat));
         return true;
       },
       Recorded::Kind::NotRecordable, Recorded::Kind::NotRecordable, 1},
      {"appends b's row without its line end", [&] { return write(std::ios::app, b_line.substr(0, b_line.size() - 1)); },
       Recorded::Kind::NotRecordable, Recorded::Kind::NotRecordable, 2},
      // b's row then joins the half line and is no row at all.
      {"leaves half of b's row", [&] { return write(std::ios::app, b_line.substr(0, 40)); }, Recorded::Kind::Message,
       Recorded::Kind::Message, 3},
      {"removes the index, stamps a new one and appends b's row",
       [&] {
         // The `-wal` and `-shm` files belong to the database they were made with, so they go too;
         // a new index must not start beside the old one's log.
         for (const char* tail : {"", "-wal", "-shm"}) fs::remove(index().string() + tail);
         auto c = open_index(index());
         return c && set_meta_value(*c, "migrated_at", "test") &&
                append_chat_line(chats() / chat, message_line(b)->row);
       },
       Recorded::Kind::NotRecordable, Recorded::Kind::NotRecordable, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the chat files are cleared between cases. The index and whatever this process holds in
    // memory live on, so filing `a` as new again already shows that held ids are not trusted once
    // their file is gone.
    fs::remove_all(chats());
    stamped();
    ASSERT_EQ(record_at(chats(), index(), bus(), a)->kind, Recorded::Kind::Message);
    // Found again until this process holds the chat's ids.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(record_at(chats(), index(), bus(), a)->kind, Recorded::Kind::NotRecordable);
    ASSERT_TRUE(in_other_process(c.meanwhile));
    auto r = record_at(chats(), index(), bus(), b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, c.b_then);
    EXPECT_EQ(record_at(chats(), index(), bus(), b)->kind, c.b_again);
    EXPECT_EQ(lines_of(chat_file(chat)).size(), c.lines);
  }
}

// Each line this process records is found again by the next duplicate test,
// whether that test reads the chat file afresh or goes on from its last read;
// a half line another process leaves keeps the line after it from being held.
TEST(Record, EveryLineRecordedHereIsFoundAgain) {
  stamped();
  const std::string chat = chat_id_for_pair("alice", "bob");
  std::vector<Json> sends;
  for (int i = 0; i < 5; ++i) sends.push_back(send_line("jvmail-0000000001a" + std::to_string(i), "alice", "bob"));
  size_t filed = 0;
  // After three whole lines, the fourth send joins the half row and is filed again on a line of
  // its own, and the fifth adds one more: six lines at the end, which `filed` follows by counting
  // twice at i == 3.
  for (size_t i = 0; i < sends.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      // Half a row, as a writer killed mid-line leaves it.
      std::ofstream(chat_file(chat), std::ios::app) << "{\"v\":1,\"id\":\"jvmail-";
    }
    ASSERT_EQ(record_at(chats(), index(), bus(), sends[i])->kind, Recorded::Kind::Message);
    ++filed;
    // The line recorded after the half row joined it, and is no row at all.
    const auto again = i == 3 ? Recorded::Kind::Message : Recorded::Kind::NotRecordable;
    if (i == 3) ++filed;
    EXPECT_EQ(record_at(chats(), index(), bus(), sends[i])->kind, again);
    // Goes back over the earlier sends after each new one, so an id dropped from what this process
    // holds, or lost in a fresh read of the file, shows up at once.
    for (size_t j = 0; j < i; ++j) EXPECT_EQ(record_at(chats(), index(), bus(), sends[j])->kind, Recorded::Kind::NotRecordable) << j;
  }
  EXPECT_EQ(lines_of(chat_file(chat)).size(), filed);
}

TEST(Record, AStampRemovedByAnotherProcessIsMissedAtTheNextLine) {
  stamped();
  ASSERT_TRUE(record_at(chats(), index(), bus(), send_line("jvmail-0000000000e1", "alice", "bob")));
  // The stamp is deleted through another process's connection while this one keeps its own open.
  // The next recording must look the stamp up again instead of remembering that it was there.
  ASSERT_TRUE(in_other_process([&] {
    auto c = open_index(index());
    return c && c->exec("DELETE FROM meta WHERE key = 'migrated_at'");
  }));
  ASSERT_FALSE(stamp());
  ASSERT_TRUE(record_at(chats(), index(), bus(), send_line("jvmail-0000000000e2", "alice", "bob")));
  ASSERT_TRUE(stamp());
  EXPECT_EQ(stamp()->rfind("recovered:", 0), 0u) << *stamp();
}

TEST(Record, AnIndexRewrittenInPlaceIsRefusedAfterItWasKept) {
  stamped();
  const Json a = send_line("jvmail-0000000000c1", "alice", "bob");
  ASSERT_TRUE(record_at(chats(), index(), bus(), a));
  const std::string before = t::read_file(chat_file(message_line(a)->chat_id));
  ASSERT_TRUE(in_other_process([&] {
    // The file is overwritten under the same name without being replaced, so a check that the path
    // still leads to the same file would notice nothing. The kept connection must still be
    // refused, with the same error as a fresh opening.
    std::ofstream(index(), std::ios::trunc) << std::string(8192, 'x');
    return true;
  }));
  auto r = record_at(chats(), index(), bus(), send_line("jvmail-0000000000c2", "alice", "bob"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("index open ", 0), 0u) << r.error();
  // The recording fails before it touches the chat: its bytes are the same as before the index was
  // spoiled.
  EXPECT_EQ(t::read_file(chat_file(message_line(a)->chat_id)), before);
}

TEST(Record, ARegistryChangedByAnotherProcessNamesTheNextLinesParties) {
  const fs::path registry = t::tree() / "home/.jiv/agents/registry.json";
  t::write_file(registry, Json{{"schema_version", 40},
                               {"agents",
                                {Json{{"name", "alice"}, {"status", "idle"}, {"cwd", "/w"}, {"harness", "codex"},
                                      {"harness_session_id", "ses_a"}, {"jiv_id", "jiv-a"},
                                      {"created_at", "2026-01-01T00:00:00Z"}}}}}
                              .dump());
  stamped();
  auto from_a = [](const std::string& id) {
    Json line = send_line(id, "alice", "bob");
    line["from_session"] = "ses_a";
    return line;
  };
  // Several lines first, so this process holds the registry as it has it.
  for (const char* id : {"jvmail-0000000000d1", "jvmail-0000000000d2", "jvmail-0000000000d3"}) {
    auto r = record_at(chats(), index(), bus(), from_a(id));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->chat_id, chat_id_for_pair("jiv-a", "bob"));
  }
  ASSERT_TRUE(in_other_process([&] {
    // The change goes through the registry store's own begin and commit, as a real writer's would.
    // Only `jiv_id` changes; the session in the lines stays "ses_a", so a registry held from the
    // earlier lines would still answer "jiv-a".
    auto w = registry_store::begin(registry);
    if (!w) return false;
    Json doc = w->document();
    doc["agents"][0]["jiv_id"] = "jiv-a2";
    return bool(std::move(*w).commit(doc));
  }));
  auto second = record_at(chats(), index(), bus(), from_a("jvmail-0000000000d4"));
  ASSERT_TRUE(second) << second.error();
  // bob has no registry row and is keyed by his name throughout, so the new chat id comes from
  // alice's changed key alone.
  EXPECT_EQ(second->chat_id, chat_id_for_pair("jiv-a2", "bob"));
}

}  // namespace
}  // namespace jiv::chats
