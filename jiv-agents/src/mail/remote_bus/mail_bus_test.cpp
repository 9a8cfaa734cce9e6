// The cross-host mail table against the stand-in shared store, which runs every
// statement on a real SQLite file: the table statement, INSERT OR IGNORE, the
// store-clock stamps and the listing's limit run as they will on the real store.
#include "mail/remote_bus/mail_bus.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"
#include "journal/store_remote/store_remote.h"

namespace jiv::mail_bus {
namespace {

using fakes::HranaServer;
using jiv::testing::tree;

struct Store {
  // The server is declared first because members are initialised in order and remote needs its
  // url. The constructor then creates the table that the tests' statements rely on.
  HranaServer server{tree() / "shared.db"};
  store_remote::Remote remote = *store_remote::Remote::parse(server.url());
  Store() { EXPECT_TRUE(remote.script(kTableSql)); }

  // One column of one row, read from the file behind the store.
  std::string cell(const std::string& sql) const {
    // A separate read-only connection looks at the file itself, so the checks don't depend on the
    // client under test.
    sqlite3* db = nullptr;
    sqlite3_open_v2(server.db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    // The two placeholder texts keep a missing row, a NULL cell and an empty string apart in a
    // failed comparison.
    std::string out = "<none>";
    if (sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_type(st, 0) == SQLITE_NULL ? "<null>"
                                                      : reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The text was copied into out first, because finalising frees SQLite's buffer. The statement
    // goes before the connection, since sqlite3_close refuses to close while one is still open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
};

TEST(MailBusHost, NormalisationTrimsLowersAndDropsOneLocalSuffix) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Build-Box.LOCAL\t", "build-box"},
      {"\u00a0Mac\u2003", "mac"},  // Unicode blanks around the name
      {".local", ".local"},
      {".LOCAL", ".local"},
      {"a.local", "a"},
      {"box.local.local", "box.local"},
      {"\u00c9COLE.Local", "\u00c9cole"},  // a letter outside ASCII keeps its case
      {"plain", "plain"},
      {"", ""},
  };
  // ".LOCAL" is lowered but kept, as it is no longer than the suffix itself, while
  // "box.local.local" loses just its last suffix.
  for (const auto& c : cases) EXPECT_EQ(normalize_host(c.in), c.want) << c.in;
}

TEST(MailBusIds, DerivedIdsAreNineteenCharactersWithLeadingZerosKept) {
  // FNV-1a 64 over the three values' little-endian bytes, low 48 bits.
  EXPECT_EQ(msg_id_of(0, 0, 0), "jvmail-3fd7003c2305");
  EXPECT_EQ(msg_id_of(1, 2, 3), "jvmail-fb225e0d1f05");
  // The kept 48 bits start with a zero digit here, so without padding this id would be one
  // character short.
  EXPECT_EQ(msg_id_of(1767139200123456789ull, 4242, 7), "jvmail-01f05e056062");

  std::set<std::string> minted;
  // The mints follow each other without a pause, so the clock alone might repeat; the counter
  // still makes each hash input different.
  for (int i = 0; i < 64; ++i) {
    std::string id = mint_msg_id();
    ASSERT_EQ(id.size(), 19u) << id;
    EXPECT_EQ(id.substr(0, 7), "jvmail-");
    // The search starts at index 7, past the prefix, whose letters are not all hex digits.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << id;
    minted.insert(id);
  }
  EXPECT_EQ(minted.size(), 64u) << "two mints of one process hashed the same inputs";
}

TEST(MailBusInsert, AFreshRowIsPendingForSevenDaysOfTheStoreClockWithHostsNormalised) {
  Store s;
  auto row = insert(s.remote, "jvmail-00000000000a", "ann@ws/ann", "WS.local", "Bob", " Build.LOCAL ",
                    "it's 'quoted'; DROP TABLE jiv_mail_bus; --", true, std::nullopt);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row, (Inserted{1, false}));
  const std::string where = " FROM jiv_mail_bus WHERE msg_id = 'jvmail-00000000000a'";
  EXPECT_EQ(s.cell("SELECT status" + where), "pending");
  // SQLite holds 'now' fixed within one statement, so the two stamps of the insert differ by
  // exactly 7 * 86400 = 604800.
  EXPECT_EQ(s.cell("SELECT expire_at - created_at" + where), "604800");
  // The stamp is compared with a later reading of the clock, so the check allows ten minutes of
  // difference and only proves that a current time was stored.
  EXPECT_EQ(s.cell("SELECT abs(created_at - strftime('%s','now')) < 600" + where), "1");
  EXPECT_EQ(s.cell("SELECT from_host || '|' || to_host || '|' || to_name || '|' || from_id" + where),
            "ws|build|Bob|ann@ws/ann");
  // The payload comes back unchanged, quotes and semicolons included, because it was bound and
  // never became part of the SQL text.
  EXPECT_EQ(s.cell("SELECT payload" + where), "it's 'quoted'; DROP TABLE jiv_mail_bus; --");
  // Joining with NULL gives NULL in SQL, so the empty middle part also proves that an absent
  // subject was stored as an empty string.
  EXPECT_EQ(s.cell("SELECT raw || '|' || subject || '|' || typeof(delivered_at)" + where), "1||null");
}

TEST(MailBusInsert, AReinsertOfAnIdAnswersTheExistingSeqAndChangesNothing) {
  Store s;
  ASSERT_TRUE(insert(s.remote, "jvmail-aaaaaaaaaaaa", "u@h/u", "h", "x", "y", "first", false, std::nullopt));
  ASSERT_TRUE(insert(s.remote, "jvmail-bbbbbbbbbbbb", "u@h/u", "h", "x", "y", "second", false, std::nullopt));
  // Every field but the id differs from the first insert, so any overwrite would show in the row
  // read below.
  auto again = insert(s.remote, "jvmail-aaaaaaaaaaaa", "v@g/v", "g", "z", "w", "changed", true, std::string("s"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (Inserted{1, true}));
  EXPECT_EQ(s.cell("SELECT count(*) FROM jiv_mail_bus"), "2");
  // The expected text is the first insert's payload "first", host "h" and raw 0 joined together.
  EXPECT_EQ(s.cell("SELECT payload || from_host || raw FROM jiv_mail_bus WHERE seq = 1"), "firsth0");
}

TEST(MailBusSeq, AnIdNotInTheTableIsTheVanishedRowError) {
  Store s;
  // The table is empty and nothing was inserted, yet the wording is the same: read_seq reports any
  // absent id this way.
  auto seq = read_seq(s.remote, "jvmail-123456789abc");
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().message(), "bus row jvmail-123456789abc vanished after insert");
}

TEST(MailBusSent, AHostWithMoreThanTwoHundredRowsListsItsOldestTwoHundred) {
  Store s;
  // 201 rows of host "ws" (stored normalised), interleaved with another host's.
  s.server.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 402) "
      "INSERT INTO jiv_mail_bus (msg_id, from_id, from_host, to_name, to_host, payload, created_at, expire_at) "
      "SELECT printf('jvmail-%012x', i), 'u', CASE i % 2 WHEN 1 THEN 'ws' ELSE 'other' END, 'x', 'y', 'p', 0, 0 "
      "FROM n UNION ALL SELECT 'jvmail-ffffffffffff', 'u', 'ws', 'x', 'y', 'p', 0, 0;");
  // Row 3 is the second row of "ws", so index 1 of the listing shows that sent_rows reports rows
  // of every status, not just pending ones.
  s.server.exec("UPDATE jiv_mail_bus SET status = 'delivered' WHERE msg_id = 'jvmail-000000000003'");
  auto rows = sent_rows(s.remote, " WS.Local");
  ASSERT_TRUE(rows) << rows.error().message();
  // The odd numbers up to 402 belong to "ws", and the 200th of them is 399, or 0x18f. Row 401 and
  // the ffffffffffff row come later and fall beyond the limit.
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(rows->front(), (SentRow{"jvmail-000000000001", "pending"}));
  EXPECT_EQ((*rows)[1], (SentRow{"jvmail-000000000003", "delivered"}));
  EXPECT_EQ(rows->back(), (SentRow{"jvmail-00000000018f", "pending"}));  // row 399: the newest two are left out
}

TEST(MailBusErrors, TheStoreClientsTextPassesUnchanged) {
  // A port nothing listens on: the client's unreachable text, which callers test for.
  std::uint16_t port;
  {
    // The server lives only inside this block, so its port number outlasts the listener.
    HranaServer gone(tree() / "gone.db");
    port = gone.port();
  }
  auto remote = *store_remote::Remote::parse("http://127.0.0.1:" + std::to_string(port));
  auto row = insert(remote, "jvmail-aaaaaaaaaaaa", "u@h/u", "h", "x", "y", "m", false, std::nullopt);
  ASSERT_FALSE(row);
  EXPECT_TRUE(store_remote::is_unreachable(row.error().message())) << row.error().message();
  auto rows = sent_rows(remote, "h");
  ASSERT_FALSE(rows);
  // A read and a write fail with the same text, which shows that neither function adds words of
  // its own.
  EXPECT_EQ(rows.error().message(), row.error().message());

  // A store that answers but refuses: not unreachable, and still its own text.
  Store s;
  // The Store constructor has just created the table, so dropping it leaves a reachable server
  // whose statements fail.
  s.server.exec("DROP TABLE jiv_mail_bus");
  auto refused = insert(s.remote, "jvmail-aaaaaaaaaaaa", "u@h/u", "h", "x", "y", "m", false, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(store_remote::is_unreachable(refused.error().message()));
  EXPECT_NE(refused.error().message().find("no such table"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace jiv::mail_bus
