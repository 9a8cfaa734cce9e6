/*
 * Builds small SQLite stores from scripts and checks the inventory each yields, rendered as one
 * line of text so that tables, columns, key positions and refusals compare in the same way. Event
 * families are tested against the fixed event shape, other families against declared primary keys,
 * and one test uses the store the journal itself creates.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "doctor/state_recovery/inventory.h"
#include "doctor/state_recovery/recovery.h"
#include "doctor/state_recovery/testing/sql_file.h"
#include "journal/event_store/schema.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using testing::sql_file;

// The inventory of a store made from `script`, as text: "table(cols)[key] ..." or the refusal.
std::string inventory_of(const std::string& script, std::string_view family) {
  // The counter gives each call a fresh file, so tables from one script cannot show up in the next
  // inventory.
  static int n = 0;
  const fs::path db = tree() / ("inv-" + std::to_string(++n) + ".db");
  sql_file(db, script);
  auto c = ro(db.string());
  if (!c) return "open: " + c.error();
  auto t = tables(*c, family);
  if (!t) return t.error();
  std::string out;
  // A table `b(x, id INTEGER PRIMARY KEY)` comes out as `b(x,id)[1] `, with a space after every
  // table, the last included; the expected texts carry it too.
  for (const auto& o : *t) {
    out += o.table + "(";
    for (std::size_t i = 0; i < o.columns.size(); ++i) out += (i ? "," : "") + o.columns[i];
    out += ")[";
    for (std::size_t i = 0; i < o.key.size(); ++i) out += (i ? "," : "") + std::to_string(o.key[i]);
    out += "] ";
  }
  return out;
}

// Holds neither `seq` nor `caused_by`, so that the cases can place those two themselves.
const std::string kMiddle =
    "event_id,row_hash,ts_ms,type,source,scope,retention_class,session_id,node_id,pr_number,head_sha,repo";
const std::string kEnd = "reject_reason,line";

std::string events_table(const std::string& columns, int version = 2) {
  return "CREATE TABLE events(" + columns + "); PRAGMA user_version=" + std::to_string(version) + ";";
}

// `seq` may stand first, last or be absent, and `caused_by` may sit in the middle or at the end;
// the remaining columns must be exact. The version is checked before the columns. Table names
// compare by case, so `Events` at version 2 is refused.
TEST(RecoveryInventory, EventStoresOfTheKnownShapes) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {events_table("seq INTEGER PRIMARY KEY," + kMiddle + ",caused_by," + kEnd),
       "events(" + kMiddle + ",caused_by," + kEnd + ")[0] "},
      {events_table("seq INTEGER PRIMARY KEY," + kMiddle + "," + kEnd + ",caused_by"),
       "events(" + kMiddle + "," + kEnd + ",caused_by)[0] "},
      {events_table(kMiddle + "," + kEnd + ",seq"), "events(" + kMiddle + "," + kEnd + ")[0] "},
      {events_table(kMiddle + "," + kEnd + ",extra"), "unsupported events columns"},
      {events_table(kMiddle + ",line,reject_reason"), "unsupported events columns"},
      {events_table(kMiddle + ",line"), "unsupported events columns"},
      {events_table(kMiddle + "," + kEnd, 1), "unsupported event schema v1"},
      {"CREATE TABLE other(a); PRAGMA user_version=2;", "unsupported event schema v2"},
      {"CREATE TABLE Events(a); PRAGMA user_version=2;", "unsupported event schema v2"},
      {"", "unsupported event schema v0"},
  };
  for (const auto& c : cases)
    for (std::string_view family : {"events", "questions", "decisions"})
      EXPECT_EQ(inventory_of(c.script, family), c.want) << c.script << " as " << family;
}

// Ties the inventory's fixed column list to the schema the journal really creates: if the two
// drift apart, this fails although the handwritten scripts above still pass.
TEST(RecoveryInventory, TheEventStoreTheJournalWrites) {
  const fs::path db = tree() / "j" / "events.db";
  fs::create_directories(db.parent_path());
  ASSERT_TRUE(event_store::open_store(db));
  auto c = ro(db.string());
  ASSERT_TRUE(c);
  auto t = tables(*c, "events");
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].table, "events");
  // The key is the bare position 0, so it identifies events correctly only while `event_id` comes
  // first.
  EXPECT_EQ((*t)[0].columns.front(), "event_id");
  EXPECT_EQ((*t)[0].key, std::vector<std::size_t>{0});
}

// Tables come back sorted by name, keys in the order the primary key declares. In the name filter
// `_` is a LIKE wildcard, so `sqliteXnotes` is left out along with SQLite's own tables. One table
// without a key refuses the whole store, even beside a good one.
TEST(RecoveryInventory, OtherStoresByTheirPrimaryKeys) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"CREATE TABLE b(x, id INTEGER PRIMARY KEY); CREATE TABLE a(p, q, r, PRIMARY KEY (r, p));",
       "a(p,q,r)[2,0] b(x,id)[1] "},
      {"CREATE TABLE \"we\"\"ird\"(id TEXT PRIMARY KEY, v);", "we\"ird(id,v)[0] "},
      {"CREATE TABLE sqliteXnotes(id PRIMARY KEY); CREATE TABLE keep(id PRIMARY KEY);", "keep(id)[0] "},
      {"CREATE TABLE good(id PRIMARY KEY); CREATE TABLE loose(a, b);", "owning table loose has no primary key"},
      {"", "no owning tables"},
      {"CREATE VIRTUAL TABLE nodes_fts USING fts5(body);", "no owning tables"},
      {"CREATE VIRTUAL TABLE nodes_fts USING fts5(body); CREATE TABLE nodes_ftsx(id PRIMARY KEY);",
       "nodes_ftsx(id)[0] "},
      // Any other word is a family of keyed tables too.
  };
  for (const auto& c : cases)
    for (std::string_view family : {"approvals", "graph-archive", "elsewhere"})
      EXPECT_EQ(inventory_of(c.script, family), c.want) << c.script << " as " << family;
  // An event family never falls back to the keyed walk.
  EXPECT_EQ(inventory_of("CREATE TABLE t(id PRIMARY KEY);", "events"), "unsupported event schema v0");
}

TEST(RecoveryInventory, FamiliesInTheirFixedOrder) {
  // The order is pinned as well as the names, because recovery steps walk the families in it and
  // refusals name the first that fails.
  EXPECT_EQ(std::vector<std::string_view>(RECOVERY_FAMILIES.begin(), RECOVERY_FAMILIES.end()),
            (std::vector<std::string_view>{"questions", "decisions", "events", "approvals", "graph-archive"}));
  EXPECT_TRUE(event_family("questions"));
  EXPECT_FALSE(event_family("approvals"));
  EXPECT_FALSE(event_family("Events"));
}

}  // namespace
}  // namespace jiv::event_cli::recovery
