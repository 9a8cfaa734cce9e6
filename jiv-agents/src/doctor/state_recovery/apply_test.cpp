/*
 * Exercises the recovery apply and its snapshot step on real store files in a temporary tree. The
 * apply tests share one path: build a root with lost rows, audit it for a digest, apply under that
 * digest, then compare the result object, the store contents and the batch directory. Refusals are
 * matched by their text, in full or by prefix, so rewording a message breaks a test. Several tests
 * apply more than once on the same root, so their steps depend on the state the earlier ones left.
 */
#include <sqlite3.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "doctor/state_recovery/apply.h"
#include "doctor/state_recovery/audit.h"
#include "doctor/state_recovery/testing/state_root.h"
#include "journal/event_store/query.h"
#include "os/file_lock/file_lock.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::event_db;
using testing::sql_file;
using testing::stamp_dir;
using testing::state_root;

// The id and number are pasted in without escaping, so an id must not hold quotes or backslashes.
// `line_of("q", 3)` ends in `"data":{"id":"q","n":3}}`.
std::string line_of(const std::string& id, int n) {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"t","source":"test","data":{"id":")" + id + R"(","n":)" +
         std::to_string(n) + "}}";
}

// A root whose questions and events lost rows a parked stamp still holds.
fs::path lossy_root() {
  // The live questions store gets no row here and no stamp holds a decisions store, which is why
  // the first test expects 0 for decisions.
  const fs::path root = state_root(tree() / "root");
  // The kept row must have the same line here and in the parked store. With different lines the
  // audit would report an identity payload conflict instead of two missing rows.
  event_db(root / "db" / "events.db", {{"evt:kept", line_of("kept", 0)}});
  event_db(stamp_dir(root, "20260101") / "events.db",
           {{"evt:kept", line_of("kept", 0)}, {"evt:lost-1", line_of("lost-1", 1)}, {"evt:lost-2", line_of("lost-2", 2)}});
  // The third missing row, in another family, so that tests can see one family commit while
  // another fails.
  event_db(stamp_dir(root, "20260101") / "questions.db", {{"evt:q", line_of("q", 3)}});
  return root;
}

// Runs a fresh audit, so the digest reflects the root at the moment of the call. The check is an
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a failed
// audit the empty text goes on to the caller.
std::string digest_of(const fs::path& root) {
  auto a = audit(root, testing::stand_in_executable());
  EXPECT_TRUE(a) << (a ? "" : a.error());
  return a ? a->packet_digest : "";
}

// Reads through its own read-only connection, so a count shows committed rows only. The result
// stays -1 when the query cannot be prepared or gives no row, which keeps a missing table from
// passing as a count of 0.
std::int64_t count_rows(const fs::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  // The statement has to go before the connection, since sqlite3_close refuses while a statement
  // is open. Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return n;
}

Result<Json, std::string> apply_at(const fs::path& root, const std::string& digest,
                                   const std::vector<Sidecar>& sidecars = {},
                                   std::chrono::milliseconds bound = kSnapshotBound) {
  return apply(root, digest, sidecars, testing::stand_in_executable(), bound);
}

TEST(RecoveryApply, PutsBackTheMissingEventRowsOnceWithTheirHistory) {
  const fs::path root = lossy_root();
  const std::string d = digest_of(root);
  auto r = apply_at(root, d);
  ASSERT_TRUE(r) << r.error();
  // Keys are compared as a list, so their order in the result is checked too, and it is not
  // alphabetical.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "packet_digest", "inserted", "snapshot_manifest", "remaining"}));
  EXPECT_EQ((*r)["mode"], "apply");
  // `evt:lost-1` and `evt:lost-2` make the 2 and `evt:q` the 1. `evt:kept` is on both sides and is
  // not counted.
  EXPECT_EQ((*r)["inserted"].dump(), R"({"decisions":0,"events":2,"questions":1})");
  EXPECT_EQ((*r)["remaining"]["zero_missing"], true);
  // The audit works on the canonical root, so the expected paths are built from it as well; a
  // symlink in the temporary path would otherwise make them differ.
  const fs::path batch = fs::canonical(root) / "backups" / "state-recovery" / d;
  EXPECT_EQ((*r)["snapshot_manifest"], (batch / "snapshots.json").string());
  // One kept row plus the two put back.
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM events"), 3);
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM recovery_history WHERE batch='" + d + "'"), 2);
  // Every event family has the history table, even with nothing to put back.
  EXPECT_EQ(count_rows(root / "db" / "decisions.db", "SELECT count(*) FROM recovery_history"), 0);
  // The journal's readers see which batch put a row back.
  auto rows = event_store::query_events(root / "db" / "events.jsonl", event_store::EventQuery{});
  ASSERT_TRUE(rows) << rows.error().text;
  std::string batches;
  // A row that was never recovered has no batch and shows as "-", so one string checks ids, order
  // and batches together.
  for (const auto& row : *rows) batches += row.event_id + "=" + row.recovery_batch.value_or("-") + " ";
  EXPECT_EQ(batches, "evt:kept=- evt:lost-1=" + d + " evt:lost-2=" + d + " ");

  const std::string manifest = read_file(batch / "snapshots.json");
  const Json m = Json::parse(manifest);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[2]["family"], "events");
  EXPECT_EQ(m[2]["integrity"], "ok");
  EXPECT_EQ(m[2]["tables"]["events"]["rows"], 1);  // taken before the inserts
  EXPECT_EQ(m[3]["tables"]["approvals"].dump(), R"({"rows":0,"seq_high_water":null})");
  // The single kept row gives the high water 1. A snapshot taken after the inserts would show
  // more.
  EXPECT_EQ(m[2]["tables"]["events"]["seq_high_water"], 1);
  // An empty table with a seq column has no high water either.
  EXPECT_EQ(m[1]["tables"]["events"].dump(), R"({"rows":0,"seq_high_water":null})");
  EXPECT_TRUE(m[4]["tables"].contains("nodes_fts"));
  EXPECT_NE(manifest.back(), '\n');
  EXPECT_EQ(Json::parse(read_file(batch / "batch.json"))["packet_digest"], d);

  // The same digest again: bound to the saved batch, nothing inserted, no history written.
  auto again = apply_at(root, d);
  // A new audit would now give another digest, as nothing is missing any more. The old digest
  // still works because its batch was saved.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["inserted"].dump(), R"({"decisions":0,"events":0,"questions":0})");
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM recovery_history"), 2);
  // Identical bytes show that the snapshots still describe the stores before the first apply and
  // were not retaken.
  EXPECT_EQ(read_file(batch / "snapshots.json"), manifest);
}

TEST(RecoveryApply, RefusalsBeforeAnythingIsWritten) {
  const fs::path root = lossy_root();
  const std::string d = digest_of(root);
  std::string g = d;
  // 'g' is the first letter that is no hexadecimal digit, and the length stays 64, so only the
  // character check can refuse.
  g[10] = 'g';
  auto r = apply_at(root, g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "packet changed: digest must be 64 hexadecimal characters");
  // The digest's form is checked before the lock is taken, so a malformed digest leaves no lock
  // file behind.
  EXPECT_FALSE(fs::exists(root / "db" / ".recovery.lock"));
  // Dropping the first character leaves 63.
  EXPECT_EQ(apply_at(root, d.substr(1)).error(), "packet changed: digest must be 64 hexadecimal characters");
  std::string upper = d;
  // Upper case passes the form check but is not equal to the lower-case digest, hence the other
  // message below. The cast avoids passing a negative value to toupper.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(apply_at(root, upper).error(), "packet changed. Re-audit and obtain renewed approval");
  {
    // Held only to the end of this block, so that the applies further down get past the lock.
    auto held = file_lock::lock_exclusive(root / "db" / ".recovery.lock", std::chrono::milliseconds(0));
    ASSERT_TRUE(held);
    EXPECT_EQ(apply_at(root, d).error(), "recovery writer lock is held");
  }
  EXPECT_FALSE(fs::exists(root / "backups" / "state-recovery"));
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM events"), 1);

  // A parked row outside the event families. It changes the packet, so the digest is taken anew
  // below; with the old one the refusal would be about a changed packet instead.
  sql_file(stamp_dir(root, "20260101") / "approvals.db",
           std::string(testing::kApprovalsSchema) + "INSERT INTO approvals VALUES ('a', 1);");
  EXPECT_EQ(apply_at(root, digest_of(root)).error(), "non-event owning rows need replay-safe recovery before apply");
  EXPECT_FALSE(fs::exists(root / "backups" / "state-recovery"));

  // A plain file among the stamp directories. The quotes in its name show that the refusal lists
  // the errors as JSON text, with escapes.
  write_file(root / "backups" / "state-root-migration" / "stray \"q\"", "");
  auto refused = apply_at(root, digest_of(root));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("audit refused: [\"unexpected backup entry ")) << refused.error();
  // The text runs on into a second "unexpected" entry, because the audit reports the stray file
  // again for every table it compares.
  EXPECT_NE(refused.error().find("stray \\\"q\\\"\", \"unexpected"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(root / "backups" / "state-recovery"));
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM events"), 1);
}

// Apply reaches questions first, then decisions, then events, and each family has its own
// transaction. The failure in the middle therefore leaves three different states to check.
TEST(RecoveryApply, AFamilyThatFailsIsRolledBackAndARerunCompletesIt) {
  const fs::path root = lossy_root();
  event_db(stamp_dir(root, "20260101") / "decisions.db", {{"evt:d", line_of("d", 4)}});
  sql_file(root / "db" / "decisions.db",
           "CREATE TRIGGER no_inserts BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  const std::string d = digest_of(root);
  auto first = apply_at(root, d);
  ASSERT_FALSE(first);
  // The message names the parked store the row came from, followed by SQLite's own text from the
  // trigger.
  EXPECT_EQ(first.error(), (fs::canonical(root) / "backups" / "state-root-migration" / "20260101" / "decisions.db").string() +
                               ": blocked");
  // Already committed before decisions failed, and not undone.
  EXPECT_EQ(count_rows(root / "db" / "questions.db", "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(count_rows(root / "db" / "decisions.db", "SELECT count(*) FROM events"), 0);
  // The history table was created in the same transaction as the inserts, so the rollback removes
  // it too.
  EXPECT_EQ(count_rows(root / "db" / "decisions.db", "SELECT count(*) FROM sqlite_master WHERE name='recovery_history'"), 0);
  // Only the kept row: the run stopped before this family.
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM events"), 1);

  // With the trigger gone the same digest can finish the work. The saved batch makes this
  // possible, since the questions row is no longer missing and a new audit would give another
  // digest.
  sql_file(root / "db" / "decisions.db", "DROP TRIGGER no_inserts;");
  auto rerun = apply_at(root, d);
  ASSERT_TRUE(rerun) << rerun.error();
  // Questions counts 0 because its row went in during the first run; `inserted` covers the current
  // run only.
  EXPECT_EQ((*rerun)["inserted"].dump(), R"({"decisions":1,"events":2,"questions":0})");
  EXPECT_EQ((*rerun)["remaining"]["zero_missing"], true);
}

TEST(RecoveryApply, ASavedBatchBindsEveryRerun) {
  const fs::path root = lossy_root();
  const std::string d = digest_of(root);
  ASSERT_TRUE(apply_at(root, d));
  // A row the saved batch never approved.
  event_db(stamp_dir(root, "20260303") / "events.db", {{"evt:new", line_of("new", 9)}});
  // The extra stamp adds a record that the saved batch does not have.
  auto r = apply_at(root, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "saved packet does not match current root, executable or sources");
  // Removed so that the next refusal can only come from the rewritten source.
  fs::remove_all(root / "backups" / "state-root-migration" / "20260303");
  // A source rewritten since the batch was bound.
  event_db(stamp_dir(root, "20260101") / "events.db", {{"evt:extra", line_of("extra", 7)}});
  r = apply_at(root, d);
  ASSERT_FALSE(r);
  // The prefix ends in a quote because the source path is printed as JSON text.
  EXPECT_TRUE(r.error().starts_with("saved packet source changed: \"")) << r.error();
}

TEST(RecoverySnapshots, CopiesAreVerifiedAgainstTheirManifest) {
  const fs::path root = state_root(tree() / "root");
  const fs::path batch = tree() / "batch";
  write_file(tree() / "side" / "a", "alpha");
  write_file(tree() / "side" / "b", "beta");
  // A sidecar carries its path and its bytes, and the copies are made from these bytes.
  const Sidecar a{fs::canonical(tree() / "side" / "a"), "alpha"}, b{fs::canonical(tree() / "side" / "b"), "beta"};
  const Json value = Json::parse(R"({"bound":true})");
  auto first = snapshot_batch(root, batch, value, {a, b});
  ASSERT_TRUE(first) << first.error();
  const std::string manifest = read_file(batch / "snapshots.json");
  EXPECT_EQ(read_file(batch / "batch.json"), "{\n  \"bound\": true\n}");
  // Copies are numbered from 0 in the order given, so b, the second, becomes `sidecar-1`.
  EXPECT_EQ(read_file(batch / "sidecar-1"), "beta");
  // A rerun copies nothing and writes the same entries.
  ASSERT_TRUE(snapshot_batch(root, batch, Json::parse("{}"), {a, b}));
  // The rerun was given an empty batch, yet batch.json below keeps its first content, because it
  // is written once.
  EXPECT_EQ(read_file(batch / "snapshots.json"), manifest);
  EXPECT_EQ(read_file(batch / "batch.json"), "{\n  \"bound\": true\n}");
  // One more sidecar is copied and listed last.
  const Sidecar c{fs::canonical(tree() / "side" / "a").parent_path() / "c", "gamma"};
  // No file `c` exists on disk. The call still succeeds, since the bytes "gamma" come with the
  // sidecar.
  ASSERT_TRUE(snapshot_batch(root, batch, value, {a, b, c}));
  const Json grown = Json::parse(read_file(batch / "snapshots.json"));
  // Five store snapshots plus three sidecars, so c has index 7.
  ASSERT_EQ(grown.size(), 8u);
  EXPECT_EQ(grown[7]["source"], c.path.string());
  EXPECT_EQ(grown[7]["sha256"], digest::hex(digest::sha256("gamma")));
  // Another order: copy 0 is now checked against b's entry.
  EXPECT_EQ(snapshot_batch(root, batch, value, {b, a}).error(), "sidecar snapshot hash changed");
  const Sidecar stranger{tree() / "other", "x"};
  // This path is in no manifest entry, which is told apart from a listed path whose copy does not
  // match.
  EXPECT_EQ(snapshot_batch(root, batch, value, {stranger}).error(), "required sidecar was not snapshotted");
  // A changed snapshot.
  write_file(batch / "approvals.db", read_file(batch / "approvals.db") + "x");
  // The sidecars are back in their first order, so the one byte added to the store copy is the
  // only mismatch.
  EXPECT_EQ(snapshot_batch(root, batch, value, {a, b}).error(), "snapshot hash changed");
  // Copies without a manifest.
  fs::remove(batch / "snapshots.json");
  // Without the manifest the copies cannot be verified, and they are refused rather than
  // overwritten.
  EXPECT_EQ(snapshot_batch(root, batch, value, {a, b}).error(), "snapshot exists without a complete verified manifest");
}

TEST(RecoverySnapshots, ALockedLiveStoreRunsOutTheBound) {
  const fs::path root = state_root(tree() / "root");
  sqlite3* holder = nullptr;
  // A second connection keeps an exclusive transaction open, so the backup cannot read this store
  // until its bound has run out.
  ASSERT_EQ(sqlite3_open_v2((root / "db" / "approvals.db").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO approvals VALUES ('x', 1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto r = snapshot_batch(root, tree() / "batch", Json::object(), {}, std::chrono::milliseconds(50));
  // The lock is released before the assertions, as a failing ASSERT returns at once and would
  // leave the connection open.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_FALSE(r);
  // The wording is fixed and follows the default bound; here the bound is 50 ms.
  EXPECT_EQ(r.error(), "snapshot backup exceeded 30 seconds");
  // The started copy stays behind, but the manifest is written only after the copies, so its
  // absence marks the batch as incomplete.
  EXPECT_TRUE(fs::exists(tree() / "batch" / "approvals.db"));
  EXPECT_FALSE(fs::exists(tree() / "batch" / "snapshots.json"));
}

}  // namespace
}  // namespace jiv::event_cli::recovery

namespace jiv::event_cli::recovery {
namespace {

// Two lost events, ordered as apply walks them (by row key), and a live store
// whose trigger writes the later one as another writer would, right after
// apply puts back the earlier one, from a full copy of its parked row.
struct WriterRace {
  fs::path root;
  // `first` is the event apply reaches first and whose insert fires the trigger; `second` is the
  // one the trigger writes.
  std::string first, second;
};

// `change_to_second` is SQL run on the copied row before the trigger exists. Empty text leaves the
// copy equal to the parked row, and an UPDATE turns it into a conflict.
WriterRace writer_race(const std::string& change_to_second) {
  WriterRace w{lossy_root(), "evt:lost-1", "evt:lost-2"};
  // Row keys end in a signature, so their order need not follow the ids. The keys are rebuilt here
  // in the audit's form, family/table/identity, and the names swapped if `evt:lost-2` comes first.
  if ("events/events/" + signature({w.second}) < "events/events/" + signature({w.first})) std::swap(w.first, w.second);
  const std::string cols =
      "event_id,row_hash,ts_ms,type,source,scope,retention_class,session_id,node_id,pr_number,head_sha,repo,"
      "caused_by,reject_reason,line";
  // The row is copied into `pending` because a trigger in the live store cannot name tables of an
  // attached database. The WHEN clause keeps the trigger's own inserts from firing it again.
  // `evt:ordinary` stands for unrelated traffic, with a random row_hash that collides with
  // nothing.
  sql_file(w.root / "db" / "events.db",
           "ATTACH '" + (w.root / "backups" / "state-root-migration" / "20260101" / "events.db").string() +
               "' AS parked; CREATE TABLE pending AS SELECT " + cols + " FROM parked.events WHERE event_id='" + w.second +
               "'; DETACH parked; " + change_to_second + " CREATE TRIGGER other_writer AFTER INSERT ON events WHEN " +
               "NEW.event_id='" + w.first + "' BEGIN INSERT INTO events(" + cols + ") SELECT " + cols +
               " FROM pending; INSERT INTO events(event_id,row_hash,ts_ms,type,source,retention_class,line) VALUES "
               "('evt:ordinary',randomblob(32),5,'t','w','durable','{}'); END;");
  return w;
}

TEST(RecoveryApply, ARowAnotherWriterPutInPlaceIsSkipped) {
  const WriterRace w = writer_race("");
  auto r = apply_at(w.root, digest_of(w.root));
  ASSERT_TRUE(r) << r.error();
  // Apply inserts the first row and finds the second in place with equal values, so it counts 1,
  // not 2.
  EXPECT_EQ((*r)["inserted"]["events"], 1);
  EXPECT_EQ((*r)["remaining"]["zero_missing"], true);
  // The other writer's rows are kept; only apply's own row has a history row.
  EXPECT_EQ(count_rows(w.root / "db" / "events.db", "SELECT count(*) FROM events"), 4);
  // The four events are the kept one, the two lost ones and `evt:ordinary`.
  EXPECT_EQ(count_rows(w.root / "db" / "events.db", "SELECT count(*) FROM recovery_history WHERE event_id='" + w.first + "'"),
            1);
  EXPECT_EQ(count_rows(w.root / "db" / "events.db", "SELECT count(*) FROM recovery_history"), 1);
}

TEST(RecoveryApply, ARowAnotherWriterPutInWithOtherValuesStopsTheFamily) {
  // One added space is enough: the event_id is the same but the line differs, so the row cannot
  // count as already recovered.
  const WriterRace w = writer_race("UPDATE pending SET line = line || ' ';");
  auto r = apply_at(w.root, digest_of(w.root));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "concurrent identity conflict " + w.second);
  // The whole family is as it was: apply's row and the trigger's rows rolled back.
  EXPECT_EQ(count_rows(w.root / "db" / "events.db", "SELECT count(*) FROM events"), 1);
  EXPECT_EQ(count_rows(w.root / "db" / "events.db", "SELECT count(*) FROM sqlite_master WHERE name='recovery_history'"),
            0);
  // The family before it is committed.
  EXPECT_EQ(count_rows(w.root / "db" / "questions.db", "SELECT count(*) FROM events"), 1);
}

}  // namespace
}  // namespace jiv::event_cli::recovery

namespace jiv::event_cli::recovery {
namespace {

// Falls back to 0 when no entry is of the events family, so callers need a batch that has one.
std::size_t first_events_identity(const Json& batch) {
  const Json& ids = batch["missing_identities"];
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (ids[i]["family"] == "events") return i;
  return 0;
}

TEST(RecoveryApply, EachBindingRefusalOfASavedBatch) {
  const fs::path root = lossy_root();
  // The first run saves its batch and stops in the events family.
  sql_file(root / "db" / "events.db",
           "CREATE TRIGGER no_inserts BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  const std::string d = digest_of(root);
  // This failure is needed: the events rows must still be missing in the reruns, or the edits to
  // their identities would go unnoticed.
  ASSERT_FALSE(apply_at(root, d));
  const fs::path saved = fs::canonical(root) / "backups" / "state-recovery" / d / "batch.json";
  const Json batch = Json::parse(read_file(saved));
  // Two from events and one from questions.
  ASSERT_EQ(batch["missing_identities"].size(), 3u);
  // Each case pairs an edit of the saved batch with the full refusal it must cause. A changed
  // inode and a dropped table name both count as a changed source, and the expected text takes its
  // path from the unedited batch.
  struct Case {
    std::function<void(Json&)> edit;
    std::string want;
  } cases[] = {
      {[](Json& b) { b["records"] = Json::object(); }, "invalid saved batch records"},
      {[](Json& b) { b["packet_digest"] = std::string(64, 'a'); }, "saved packet does not match current root, executable or sources"},
      {[](Json& b) { b["root"] = "/elsewhere"; }, "saved packet does not match current root, executable or sources"},
      {[](Json& b) { b["binary_sha256"] = 1; }, "saved packet does not match current root, executable or sources"},
      {[](Json& b) { b["records"].push_back(b["records"][0]); }, "saved packet does not match current root, executable or sources"},
      {[](Json& b) { b["records"][0]["ino"] = 0; }, "saved packet source changed: " + Json(batch["records"][0]["source"]).dump()},
      {[](Json& b) { b["records"][0].erase("table"); }, "saved packet source changed: " + Json(batch["records"][0]["source"]).dump()},
      {[](Json& b) { b["missing_identities"] = "none"; }, "invalid approved identities"},
      // The questions row is in place by now; the events rows are what the rerun still finds missing.
      {[](Json& b) { b["missing_identities"].erase(first_events_identity(b)); },
       "unapproved missing identity. Obtain a new packet"},
      {[](Json& b) { b["missing_identities"][first_events_identity(b)]["payload_hash"] = "x"; },
       "unapproved missing identity. Obtain a new packet"},
  };
  for (const auto& c : cases) {
    // Starts from the untouched batch each time, so the edits do not add up.
    Json edited = batch;
    c.edit(edited);
    write_file(saved, edited.dump(2));
    auto r = apply_at(root, d);
    ASSERT_FALSE(r) << c.want;
    // The blocking trigger is still in place. Getting the binding refusal and not "blocked" shows
    // that the check comes before any insert.
    EXPECT_EQ(r.error(), c.want);
  }
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM events"), 1);
}

}  // namespace
}  // namespace jiv::event_cli::recovery

namespace jiv::event_cli::recovery {
namespace {

TEST(RecoveryApply, TwoAppliesAtOnceInsertEachRowOnce) {
  const fs::path root = lossy_root();
  const std::string d = digest_of(root);
  // The stand-in program is written once, before either apply hashes it.
  const fs::path exe = testing::stand_in_executable();
  // Placeholders that the threads overwrite; an empty error would fail the check below if one were
  // left.
  Result<Json, std::string> one = Err(std::string()), two = Err(std::string());
  std::thread a([&] { one = apply(root, d, {}, exe); });
  std::thread b([&] { two = apply(root, d, {}, exe); });
  // Both joins come before the results are read, since the threads write them through references.
  a.join();
  b.join();
  std::uint64_t inserted = 0;
  for (auto* r : {&one, &two}) {
    // Two outcomes are valid for the slower run: refused while the lock is held, or let in
    // afterwards with nothing left to insert. Either way the sum is 2.
    if (*r)
      inserted += (**r)["inserted"]["events"].get<std::uint64_t>();
    else
      EXPECT_EQ(r->error(), "recovery writer lock is held");
  }
  EXPECT_TRUE(one || two);
  EXPECT_EQ(inserted, 2u);
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM events"), 3);
  EXPECT_EQ(count_rows(root / "db" / "events.db", "SELECT count(*) FROM recovery_history"), 2);
}

}  // namespace
}  // namespace jiv::event_cli::recovery
