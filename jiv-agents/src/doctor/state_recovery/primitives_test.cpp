/*
 * Checks the recovery primitives against literal key texts, exact error strings and digests
 * computed from the expected byte stream. Tests that need files build them below tree(), the
 * SQLite ones through sql_file, and open those databases through ro. The expected texts pin the
 * key and digest formats, so a change of format shows up here even when the primitives still agree
 * with one another.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "doctor/state_recovery/recovery.h"
#include "doctor/state_recovery/testing/sql_file.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::sql_file;

// Hashes the expected bytes in one call, independent of the chunked reading in hash_file.
std::string sha_of(const std::string& bytes) { return digest::hex(digest::sha256(bytes)); }

TEST(RecoverySourceHash, TakesInTheWriteAheadFileOnlyWhenItHasContent) {
  const fs::path db = tree() / "s" / "events.db";
  write_file(db, "main bytes");
  auto h = source_hash(db);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, sha_of("main bytes"));
  write_file(tree() / "s" / "events.db-wal", "");
  // An empty "-wal" must give the same digest as none at all.
  EXPECT_EQ(*source_hash(db), sha_of("main bytes"));
  write_file(tree() / "s" / "events.db-wal", "pending");
  EXPECT_EQ(*source_hash(db), sha_of("main bytesWALpending"));
  // Bigger than one chunk, and the chunks fed in order.
  const std::string big(65536 * 2 + 17, 'q');
  // The main file is now 131092 bytes, read as 65536, 65536 and 20. The "-wal" from the step
  // before is still there, so its bytes close the expected stream.
  write_file(db, big + "end");
  EXPECT_EQ(*source_hash(db), sha_of(big + "endWALpending"));
}

TEST(RecoverySourceHash, FailuresNameTheFileThatFailed) {
  const fs::path db = tree() / "s" / "events.db";
  auto missing = source_hash(db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), db.string() + ": No such file or directory");
  write_file(db, "main");
  // A write-ahead "file" that opens but cannot be read.
  fs::create_directories(tree() / "s" / "events.db-wal");
  // The entry gives the directory some content: source_hash skips a "-wal" whose size is 0, and
  // some filesystems report that size for an empty directory.
  write_file(tree() / "s" / "events.db-wal" / "x", "x");
  auto unreadable = source_hash(db);
  ASSERT_FALSE(unreadable);
  // Opening a directory for reading succeeds and only the read fails, so this covers the branch
  // where source_hash adds the path itself.
  EXPECT_EQ(unreadable.error(), db.string() + "-wal: Is a directory");
}

// The reals show the bits in hex without leading zeros, hence "r:0" for 0.0. Text lengths count
// bytes, so "é" has length 2, and a colon inside the text needs no escape because the length
// already says where it ends.
TEST(RecoveryValueKey, ByStorageClass) {
  struct Case {
    SqlValue v;
    std::string want;
  } cases[] = {
      {std::monostate{}, "null"},
      {std::int64_t{42}, "i:42"},
      {std::int64_t{-7}, "i:-7"},
      {std::int64_t{0}, "i:0"},
      {1.0, "r:3ff0000000000000"},
      {0.5, "r:3fe0000000000000"},
      {0.0, "r:0"},
      {-0.0, "r:8000000000000000"},
      {std::string("abc"), "t:3:abc"},
      {std::string("é"), "t:2:é"},
      {std::string("a:b"), "t:3:a:b"},
      {std::string(""), "t:0:"},
      {std::vector<std::uint8_t>{0x00, 0xff}, "b:00ff"},
      {std::vector<std::uint8_t>{}, "b:"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_key(c.v), c.want);
}

TEST(RecoverySignature, LengthPrefixedKeysInOrder) {
  EXPECT_EQ(signature({}), sha_of(""));
  // The explicit size of 12 (8 length bytes and the 4 of "null") is needed because the literal
  // starts with NUL bytes and would otherwise become an empty string.
  EXPECT_EQ(signature({std::monostate{}}), sha_of(std::string("\0\0\0\0\0\0\0\x04null", 12)));
  EXPECT_NE(signature({std::string("ab")}), signature({std::string("a"), std::string("b")}));
  EXPECT_NE(signature({std::int64_t{1}, std::string("x")}), signature({std::string("x"), std::int64_t{1}}));
  // Integer 1 and real 1.0 compare equal in SQL but must not share a signature.
  EXPECT_NE(signature({std::int64_t{1}}), signature({1.0}));
  EXPECT_EQ(signature({std::int64_t{1}, std::string("x")}), signature({std::int64_t{1}, std::string("x")}));
}

TEST(RecoveryQuoted, DoublesInnerQuotes) {
  EXPECT_EQ(quoted("events"), "\"events\"");
  EXPECT_EQ(quoted("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quoted(""), "\"\"");
}

TEST(RecoveryRo, OpensReadOnlyAndCreatesNothing) {
  const fs::path missing = tree() / "none" / "x.db";
  auto c = ro(missing.string());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with(missing.string() + ": ")) << c.error();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  // The size of 3 keeps the NUL in the string; a C string cut at it would name the file "a", which
  // the check below looks for.
  auto nul = ro(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_FALSE(fs::exists("a"));

  const fs::path db = tree() / "r" / "x.db";
  sql_file(db, "CREATE TABLE t(a); INSERT INTO t VALUES (1);");
  auto open = ro(db.string());
  ASSERT_TRUE(open) << open.error();
  EXPECT_EQ(*open->query_int("SELECT a FROM t"), 1);
  EXPECT_FALSE(open->exec("INSERT INTO t VALUES (2)"));
  // A URI is honoured.
  auto uri = ro("file:" + db.string() + "?mode=ro");
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_EQ(*uri->query_int("SELECT count(*) FROM t"), 1);
}

TEST(RecoveryIntegrity, PassesAHealthyStoreAndNamesTheFirstProblem) {
  const fs::path db = tree() / "i" / "x.db";
  // The two columns hold different values, 1 and 3 against 2 and 4. With equal values the index
  // altered below would still match its table.
  sql_file(db, "CREATE TABLE t(a, b); CREATE INDEX t_a ON t(a); INSERT INTO t VALUES (1, 2), (3, 4);");
  auto healthy = ro(db.string());
  ASSERT_TRUE(healthy);
  EXPECT_TRUE(integrity(*healthy));
  // The index's declared column no longer matches what it holds.
  sql_file(db, "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE INDEX t_a ON t(b)' "
               "WHERE name='t_a'; PRAGMA writable_schema=OFF;");
  // A new connection parses the altered schema, whereas one that had already loaded it could go on
  // using its old copy.
  auto damaged = ro(db.string());
  ASSERT_TRUE(damaged);
  auto r = integrity(*damaged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("integrity_check: ")) << r.error();
  EXPECT_NE(r.error().find("t_a"), std::string::npos) << r.error();
}

TEST(RecoverySidecar, ReadsThroughALinkAtItsCanonicalPath) {
  write_file(tree() / "side" / "real.json", "{\"cursor\":7}\n");
  fs::create_symlink(tree() / "side" / "real.json", tree() / "link.json");
  auto s = read_sidecar(tree() / "link.json");
  ASSERT_TRUE(s) << s.error();
  // Compared with the canonical form because tree() itself may lie behind a link.
  EXPECT_EQ(s->path, fs::canonical(tree() / "side" / "real.json"));
  EXPECT_EQ(s->bytes, "{\"cursor\":7}\n");
  auto missing = read_sidecar(tree() / "gone.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (tree() / "gone.json").string() + ": No such file or directory");
  // Only regular files are read.
  EXPECT_FALSE(read_sidecar(tree() / "side"));
}

TEST(RecoveryColumnValue, KeepsTheStorageClass) {
  const fs::path db = tree() / "v" / "x.db";
  // Column a has no declared type and so no affinity: SQLite stores 1, 1.0 and '1' as given. An
  // INTEGER column would turn all three into the integer 1.
  sql_file(db, "CREATE TABLE t(a); INSERT INTO t VALUES (NULL), (1), (1.0), ('1'), (X'01');");
  auto c = ro(db.string());
  ASSERT_TRUE(c);
  // The expected string relies on insertion order, which the rowid gives.
  auto st = c->prepare("SELECT a FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  std::string keys;
  while (*st->step()) keys += value_key(column_value(*st, 0)) + " ";
  EXPECT_EQ(keys, "null i:1 r:3ff0000000000000 t:1:1 b:01 ");
}

}  // namespace
}  // namespace jiv::event_cli::recovery
