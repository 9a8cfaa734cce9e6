/*
 * Checks the recovery audit end to end on throwaway state roots, plus the JSON text its digest is
 * built from. Each audit test builds a root, changes its live or parked stores, runs the audit and
 * compares records, missing rows and error lines with exact expected values. Most expected paths
 * start from the canonical root, because the audit reports paths in that form. Error lines are
 * compared as one joined text, so their order and repetition are part of what the tests pin down.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "doctor/state_recovery/audit.h"
#include "doctor/state_recovery/testing/state_root.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::event_db;
using testing::sql_file;
using testing::stamp_dir;
using testing::state_root;
using testing::StoredEvent;

// Builds one event line as JSON. The id goes in unescaped, so callers pass plain words. Changing
// `n` changes the line while the id stays the same, which is how the conflict tests get two
// payloads for one event: ev("x", 1) against ev("x", 2).
std::string ev(const std::string& id, int n) {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"t","source":"test","data":{"id":")" + id + R"(","n":)" +
         std::to_string(n) + "}}";
}

// Runs an audit that is expected to succeed. The helper returns a value, so it can't use
// ASSERT_TRUE, which needs a void function. A failure is recorded with its message, and an empty
// Audit lets the caller carry on.
Audit audited(const fs::path& root) {
  auto a = audit(root, testing::stand_in_executable());
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a ? *a : Audit{};
}

// Ends each error with a newline, the last one too, so an expected text must hold every line in
// order, and an empty result means no errors at all.
std::string errors_of(const Audit& a) {
  std::string out;
  for (const auto& e : a.errors) out += e + "\n";
  return out;
}

// With nothing parked there is nothing to compare, yet the audit still reports a count for each
// family and a digest.
TEST(RecoveryAudit, AnEmptyBackupDirectoryIsClean) {
  const fs::path root = state_root(tree() / "root");
  const Audit a = audited(root);
  EXPECT_EQ(errors_of(a), "");
  EXPECT_TRUE(a.zero_missing);
  EXPECT_EQ(a.records, Json::array());
  const Json j = audit_json(a);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The key order is checked as well as the names, because the JSON keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "mode", "state_mutations", "records", "missing_by_family",
                                            "missing_identities", "binary_sha256", "errors", "packet_digest",
                                            "zero_missing"}));
  EXPECT_EQ(j["root"], fs::canonical(root).string());
  EXPECT_EQ(j["mode"], "dry-run");
  EXPECT_EQ(j["state_mutations"], 0);
  // All five families appear with 0, sorted by name, so a reader needn't treat an absent family as
  // a special case.
  EXPECT_EQ(j["missing_by_family"].dump(),
            R"({"approvals":0,"decisions":0,"events":0,"graph-archive":0,"questions":0})");
  EXPECT_EQ(j["binary_sha256"], digest::hex(digest::sha256("the program's bytes")));
  // The digest holds no time and no random value.
  EXPECT_EQ(audited(root).packet_digest, a.packet_digest);
  // The digested object is rebuilt here by hand, key by key. Renaming, reordering or adding a key
  // changes the digest, and approvals that name the old one stop matching.
  const std::string object = R"({"root":)" + Json(fs::canonical(root).string()).dump() +
                             R"(,"records":[],"identities":[],"errors":[],"binary_sha256":")" + a.binary_sha256 +
                             R"(","replay_policy":"history-only-v1"})";
  EXPECT_EQ(a.packet_digest, digest::hex(digest::sha256(object)));
}

// These failures end the whole audit with an error and give no Audit. That differs from trouble
// with a single comparison, which becomes a line in `errors`.
TEST(RecoveryAudit, WholeAuditFailures) {
  const fs::path root = tree() / "bare";
  fs::create_directories(root);
  auto a = audit(root, testing::stand_in_executable());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (fs::canonical(root) / "backups" / "state-root-migration").string() + ": No such file or directory");
  EXPECT_FALSE(audit(tree() / "nowhere", testing::stand_in_executable()));
  // Fills in the same directory that has just failed, so the next refusal comes from the missing
  // executable and not from the root.
  state_root(root);
  auto no_exe = audit(root, tree() / "no-such-program");
  ASSERT_FALSE(no_exe);
  EXPECT_NE(no_exe.error().find("no-such-program"), std::string::npos);
  // A live store that fails its integrity check stops everything.
  sql_file(root / "db" / "approvals.db",
           "CREATE INDEX approvals_v ON approvals(v); INSERT INTO approvals VALUES ('a', 1), ('b', 2);"
           "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql='CREATE INDEX approvals_v ON approvals(id)' "
           "WHERE name='approvals_v'; PRAGMA writable_schema=OFF;");
  // The index was filled from column v, but the schema was then rewritten to say it covers id. The
  // two rows have v values that don't match their ids, so the index entries disagree with the
  // table and integrity_check reports it.
  auto damaged = audit(root, testing::stand_in_executable());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().starts_with((fs::canonical(root) / "db" / "approvals.db").string() + ": integrity_check: "))
      << damaged.error();
}

// Shows which problems are reported as error lines while the audit goes on, and how often each one
// is repeated.
TEST(RecoveryAudit, StrayEntriesMissingStoresAndSkippedStamps) {
  const fs::path root = state_root(tree() / "root");
  const fs::path canon = fs::canonical(root);
  fs::remove(root / "db" / "decisions.db");
  // A second table in approvals.db makes a second owning table, so the stray file is reported
  // twice for that family.
  sql_file(root / "db" / "approvals.db", "CREATE TABLE grants(k PRIMARY KEY);");
  write_file(root / "backups" / "state-root-migration" / "stray.txt", "x");
  stamp_dir(root, "20260101T000000Z");  // a stamp with no store of any family
  const Audit a = audited(root);
  const std::string stray = "unexpected backup entry " + (canon / "backups" / "state-root-migration" / "stray.txt").string() + "\n";
  // The stray line comes once per live table: questions 1, events 1, approvals 2, graph-archive 1.
  // Decisions has none, because its live store can't be opened and that error takes its place.
  EXPECT_EQ(errors_of(a), stray +  // questions
                              (canon / "db" / "decisions.db").string() + ": unable to open database file\n" +
                              stray +                  // events
                              stray + stray +          // approvals: two tables
                              stray);                  // graph-archive: nodes (the full-text tables are no owners)
  EXPECT_EQ(a.records, Json::array());
  // The clean root above also has no records but is zero_missing. Here the errors hold the flag at
  // false.
  EXPECT_FALSE(a.zero_missing);
}

// Follows rows through two event stamps and one approvals stamp. Records count per comparison,
// while the missing map counts distinct rows. The records' missing counts add up to 1 + 2 + 1 = 4,
// but the map holds 3 rows because evt:a is parked twice.
TEST(RecoveryAudit, MissingRowsAcrossStampsAndTheirRecords) {
  const fs::path root = state_root(tree() / "root");
  const fs::path canon = fs::canonical(root);
  event_db(root / "db" / "events.db", {{"evt:live", ev("live", 0)}});
  event_db(stamp_dir(root, "20260101") / "events.db", {{"evt:live", ev("live", 0)}, {"evt:a", ev("a", 1)}});
  event_db(stamp_dir(root, "20260202") / "events.db", {{"evt:a", ev("a", 1)}, {"evt:b", ev("b", 2)}});
  // Both approvals stores hold a row with a null key but different values. The keys match, so the
  // row isn't missing, and the differing value raises no error in this table.
  sql_file(root / "db" / "approvals.db", "INSERT INTO approvals VALUES (NULL, 'live'), ('k', 1);");
  sql_file(stamp_dir(root, "20260101") / "approvals.db",
           std::string(testing::kApprovalsSchema) + "INSERT INTO approvals VALUES (NULL, 'parked'), ('k', 1), ('j', 2.5);");
  const Audit a = audited(root);
  EXPECT_EQ(errors_of(a), "");
  ASSERT_EQ(a.records.size(), 3u);
  const std::string first = (canon / "backups" / "state-root-migration" / "20260101").string();
  EXPECT_EQ(a.records[0]["family"], "events");
  EXPECT_EQ(a.records[0]["stamp"], "20260101");
  EXPECT_EQ(a.records[0]["source"], first + "/events.db");
  EXPECT_EQ(a.records[0]["live"], (canon / "db" / "events.db").string());
  EXPECT_EQ(a.records[0]["rows"], 2);
  EXPECT_EQ(a.records[0]["missing"], 1);
  EXPECT_EQ(a.records[1]["stamp"], "20260202");
  // Each comparison is made against the live store alone, so a row already found in an earlier
  // stamp counts again here.
  EXPECT_EQ(a.records[1]["missing"], 2);  // evt:a again, and evt:b
  EXPECT_EQ(a.records[2]["family"], "approvals");
  EXPECT_EQ(a.records[2]["missing"], 1);  // only 'j': a null key matches a null key
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.records[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"stamp", "family", "table", "source", "live", "source_sha256", "dev", "ino",
                                            "rows", "missing", "status"}));
  // The record's digest has to equal what source_hash gives for the parked file itself.
  EXPECT_EQ(a.records[0]["source_sha256"], *source_hash(first + "/events.db"));

  // evt:a, evt:b and the approvals row 'j'.
  EXPECT_EQ(a.missing.size(), 3u);
  EXPECT_EQ(audit_json(a)["missing_by_family"].dump(),
            R"({"approvals":1,"decisions":0,"events":2,"graph-archive":0,"questions":0})");
  // The row seen in both stamps keeps the first stamp's source.
  const std::string a_key = "events/events/" + signature({std::string("evt:a")});
  // The map key is family, table and the signature of the key values, so the expected key can be
  // computed here without reading it from the audit.
  ASSERT_TRUE(a.missing.count(a_key));
  EXPECT_EQ(a.missing.at(a_key).source, first + "/events.db");
  bool saw_approval = false;
  for (const auto& id : a.missing_identities) {
    std::vector<std::string> id_keys;
    for (const auto& [k, v] : id.items()) id_keys.push_back(k);
    EXPECT_EQ(id_keys, (std::vector<std::string>{"key", "family", "table", "event_id", "identity_hash",
                                                 "payload_hash", "source"}));
    if (id["family"] == "approvals") {
      saw_approval = true;
      // Rows outside the events family have no event id, and the field is null instead of being
      // left out.
      EXPECT_EQ(id["event_id"], nullptr);
      // The payload hash signs the row's values in column order, here the key 'j' and the value
      // 2.5, while the identity hash covers the key alone.
      EXPECT_EQ(id["payload_hash"], signature({std::string("j"), 2.5}));
    } else {
      EXPECT_TRUE(id["event_id"] == "evt:a" || id["event_id"] == "evt:b") << id;
    }
  }
  EXPECT_TRUE(saw_approval);
  // Identities in ascending row key order.
  for (std::size_t i = 1; i < a.missing_identities.size(); ++i)
    EXPECT_LT(a.missing_identities[i - 1]["key"].get<std::string>(), a.missing_identities[i]["key"].get<std::string>());
  EXPECT_FALSE(a.zero_missing);
}

// Each stamp sets up one case, and a conflict drops only its own comparison: it adds an error line
// and no record, and the later stamps are still compared. Stamps 2 and 4 are there to be the first
// sighting that 3 and 5 then clash with.
TEST(RecoveryAudit, ConflictsFailTheirComparison) {
  const fs::path root = state_root(tree() / "root");
  const fs::path canon = fs::canonical(root);
  const std::string stamps = (canon / "backups" / "state-root-migration").string();
  const std::string live = (canon / "db" / "events.db").string();
  event_db(root / "db" / "events.db", {{"evt:same", ev("same", 0)}});
  // The live event with another line under its id.
  event_db(stamp_dir(root, "1") / "events.db", {{"evt:same", ev("same", 99)}});
  // The same id with two payloads across stamps.
  event_db(stamp_dir(root, "2") / "events.db", {{"evt:x", ev("x", 1)}});
  // Stamps are compared in name order, so stamp 2 is the first source and stamp 3 is the one
  // reported.
  event_db(stamp_dir(root, "3") / "events.db", {{"evt:x", ev("x", 2)}});
  // One line (one row_hash) under two ids across stamps.
  event_db(stamp_dir(root, "4") / "events.db", {{"evt:y", ev("y", 1)}});
  // The line is the one parked in stamp 4, stored here under another id, so the ids differ while
  // the row_hash is equal.
  event_db(stamp_dir(root, "5") / "events.db", {{"evt:z", ev("y", 1)}});
  // The live line under another id.
  event_db(stamp_dir(root, "6") / "events.db", {{"evt:other", ev("same", 0)}});
  // A source without the caused_by column the live store has.
  sql_file(stamp_dir(root, "7") / "events.db",
           "CREATE TABLE events(seq INTEGER PRIMARY KEY, event_id, row_hash, ts_ms, type, source, scope, "
           "retention_class, session_id, node_id, pr_number, head_sha, repo, reject_reason, line); "
           "PRAGMA user_version=2;");
  const Audit a = audited(root);
  const std::string x = "events/events/" + signature({std::string("evt:x")});
  const std::string z = "events/events/" + signature({std::string("evt:z")});
  // A clash between two backups names row keys and signatures, while a clash with the live store
  // names the event ids. The lines follow stamp order.
  EXPECT_EQ(errors_of(a),
            stamps + "/1/events.db events: identity payload conflict evt:same between " + stamps + "/1/events.db and " +
                live + "\n" +
            stamps + "/3/events.db events: backup identity conflict " + x + ": " + stamps + "/2/events.db and " +
                stamps + "/3/events.db\n" +
            stamps + "/5/events.db events: row_hash conflict " + z + " with " + signature({std::string("evt:y")}) +
                ", sources " + stamps + "/4/events.db and " + stamps + "/5/events.db\n" +
            stamps + "/6/events.db events: row_hash conflict evt:other with evt:same, sources " + stamps +
                "/6/events.db and " + live + "\n" +
            stamps + "/7/events.db events: owning schema differs from live\n");
  // The comparisons that passed: stamps 2 and 4.
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[0]["stamp"], "2");
  EXPECT_EQ(a.records[1]["stamp"], "4");
}

// In an SQLite URI, %3F decodes to a question mark, a bare ? starts the query and # starts the
// fragment. If the path were put into a URI unescaped, another file would be opened or mode=rw
// would take effect. The quotes in the name test any place where the path is put into SQL text.
TEST(RecoveryAudit, ALivePathThatLooksLikeAUriQueryStaysAPath) {
  const fs::path root = state_root(tree() / "r%3F?mode=rw#\"x'");
  event_db(stamp_dir(root, "s") / "events.db", {{"evt:a", ev("a", 1)}});
  const Audit a = audited(root);
  EXPECT_EQ(errors_of(a), "");
  ASSERT_EQ(a.records.size(), 1u);
  EXPECT_EQ(a.records[0]["missing"], 1);
  EXPECT_EQ(a.records[0]["live"], (fs::canonical(root) / "db" / "events.db").string());
}

// The digest covers the records, which hold device and inode, and the errors. It therefore changes
// even when the set of missing rows doesn't.
TEST(RecoveryAudit, TheDigestFollowsInodesAndErrors) {
  const fs::path root = state_root(tree() / "root");
  const fs::path source = stamp_dir(root, "s") / "events.db";
  event_db(source, {{"evt:a", ev("a", 1)}});
  const Audit before = audited(root);
  ASSERT_EQ(before.records.size(), 1u);
  // The same bytes at a new inode.
  fs::copy_file(source, tree() / "copy.db");
  // The copy is made while the original still exists, so the two must have different inodes, and
  // the rename then puts the new inode at the old path.
  fs::rename(tree() / "copy.db", source);
  const Audit moved = audited(root);
  EXPECT_NE(moved.records[0]["ino"], before.records[0]["ino"]);
  EXPECT_EQ(moved.records[0]["source_sha256"], before.records[0]["source_sha256"]);
  // The content hash is equal and the inode isn't, so the inode alone accounts for the new digest.
  EXPECT_NE(moved.packet_digest, before.packet_digest);
  EXPECT_EQ(moved.missing.size(), before.missing.size());
  // One more error line, the same missing rows.
  write_file(root / "backups" / "state-root-migration" / "zz-stray", "");
  // The stray file adds an error line but no row, which is enough to change the digest.
  const Audit stray = audited(root);
  EXPECT_EQ(stray.missing.size(), moved.missing.size());
  EXPECT_NE(stray.packet_digest, moved.packet_digest);
}

// The byte 0xff can't occur in valid UTF-8, and neither can 0xfe. The first case has it in the
// root, the second in a stamp name below a good root. Both refuse the whole audit, since a path
// that can't be written as JSON text can't be part of the digest.
TEST(RecoveryAudit, NonUtf8PathsAreRefused) {
  const fs::path root = state_root(tree() / "root\xff");
  auto a = audit(root, testing::stand_in_executable());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "path contains invalid UTF-8 characters");
  const fs::path ok = state_root(tree() / "ok");
  event_db(stamp_dir(ok, "s\xfe") / "events.db", {{"evt:a", ev("a", 1)}});
  auto b = audit(ok, testing::stand_in_executable());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "path contains invalid UTF-8 characters");
}

TEST(RecoveryDigestText, OnlyTheAllowedEscapes) {
  EXPECT_EQ(*digest_text(Json::parse(R"({"a":"x\u001fy\b\t\n\f\r\"\\/é","n":[1,-2]})")),
            "{\"a\":\"x\\u001fy\\b\\t\\n\\f\\r\\\"\\\\/é\",\"n\":[1,-2]}");
  // Text that isn't UTF-8 comes back as a failed result, not as an exception.
  EXPECT_FALSE(digest_text(Json(std::string("\xff"))));
}

}  // namespace
}  // namespace jiv::event_cli::recovery
