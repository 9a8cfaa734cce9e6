/*
 * Checks which claims go to the remote primary store and which stay in local databases. The tests
 * write a configuration naming a remote store, acquire claims through the lease calls, then look
 * at the result both through the claim store's reads and by querying the database files directly.
 * A node: key in the machine-wide directory goes to the primary, while the same key in a project
 * and a gate: key stay local. A configuration that cannot be used fails only the keys that need
 * the primary.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "fakes/hrana_server.h"
#include "store/store_conn/store_conn.h"

namespace claims = jiv::claims;
namespace cs = jiv::claim_store;
namespace fs = std::filesystem;
using jiv::testing::tree;

namespace {

// Gives -1 when the database cannot be opened or queried, so a failure cannot pass for the count
// of 0 that some checks expect. The condition is pasted into the SQL as it stands; "1" counts the
// whole table.
std::int64_t rows_where(const fs::path& db, const std::string& where) {
  auto c = jiv::store_conn::open_read(db);
  if (!c) return -1;
  auto n = c->query_int("SELECT count(*) FROM claims WHERE " + where);
  return n && *n ? **n : -1;
}

// Without a root the claim goes to the machine-wide directory; with one, to that project's own.
claims::AcquireOpts primary_opts(std::optional<fs::path> root = std::nullopt) {
  claims::AcquireOpts o;
  o.root = std::move(root);
  o.events_root = tree();
  o.identity = claims::Identity{};
  return o;
}

}  // namespace

// The remote store's configuration is read once per process, so each of these
// runs alone in a new process, where its configuration is the first one read.
TEST(ClaimsPrimary, WorkKeysOfTheMachineWideDirectoryLiveOnThePrimary) {
  if (!jiv::testing::alone_in_this_process()) return;
  jiv::fakes::HranaServer server(tree() / "primary.db");
  // Must be written before the first claims call, which would otherwise fix a configuration
  // without the remote store.
  jiv::testing::write_file(tree() / "home" / ".jiv" / "config.toml",
                           "[store]\nremote_url = \"" + server.url() + "\"\n");
  ASSERT_TRUE(claims::acquire("node:p", "far", primary_opts()).acquired());                  // global: the primary
  ASSERT_TRUE(claims::acquire("node:p", "near", primary_opts(tree() / "proj")).acquired());  // a project: local
  ASSERT_TRUE(claims::acquire("gate:spawn", "g", primary_opts()).acquired());                // not a primary family
  // Two claims on node:p now exist; reading without a root finds the machine-wide one, so the
  // holder is "far" and not "near".
  ASSERT_OK_AND_ASSIGN(auto read, cs::read("node:p", std::nullopt));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->holder, "far");
  // One listing joins the local gate: row and the primary's node: row, in key order.
  ASSERT_OK_AND_ASSIGN(auto listed, cs::rows_in(*jiv::claims_root::global_claims_dir(), std::nullopt));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].key, "gate:spawn");
  EXPECT_EQ(listed[1].key, "node:p");
  EXPECT_EQ(rows_where(server.db(), "key = 'node:p'"), 1);
  std::size_t before = server.requests().size();
  ASSERT_OK_AND_ASSIGN(auto gates, cs::rows_in(*jiv::claims_root::global_claims_dir(), std::string_view("gate:")));
  EXPECT_EQ(gates.size(), 1u);
  EXPECT_EQ(server.requests().size(), before);  // "gate:" cannot match a primary family: not asked
  ASSERT_OK(claims::release("node:p", "far", std::nullopt, tree()));
  // The primary was set up with table authority, and held the global node claim until its release.
  EXPECT_EQ(rows_where(server.db(), "1"), 0);
  auto c = jiv::store_conn::open_read(server.db());
  ASSERT_OK(c);
  auto count = [&](const std::string& sql) -> std::int64_t {
    auto n = c->query_int(sql);
    EXPECT_TRUE(n && *n) << sql << ": " << (n ? "no row" : n.error().message());
    return n && *n ? **n : -1;
  };
  EXPECT_EQ(count("SELECT count(*) FROM claim_meta WHERE key = 'table_authority_v1'"), 1);
  // The one history row belongs to the claim acquired and released on the primary; the project's
  // claim left no trace there.
  EXPECT_EQ(count("SELECT count(*) FROM claim_history"), 1);
  auto global_db = cs::database_path_from_directory(*jiv::claims_root::global_claims_dir());
  ASSERT_TRUE(global_db);
  EXPECT_EQ(rows_where(*global_db, "key = 'gate:spawn'"), 1);
  EXPECT_EQ(rows_where(*global_db, "key = 'node:p'"), 0);
  EXPECT_EQ(rows_where(*cs::database_path_from_directory(tree() / "proj" / ".jiv" / "claims"), "key = 'node:p'"), 1);
}

TEST(ClaimsPrimary, AnUnusableConfigurationFailsTheWorkKeysOnly) {
  if (!jiv::testing::alone_in_this_process()) return;
  jiv::testing::write_file(tree() / "home" / ".jiv" / "config.toml", "[store]\nremote_url = \"https://db.lan\"\n");
  // The acquire reports an error naming the setting and does not fall back to the local database.
  auto node = claims::acquire("node:p", "w", primary_opts());
  ASSERT_TRUE(std::holds_alternative<claims::AcquireOutcome::Error>(node.value));
  EXPECT_NE(std::get<claims::AcquireOutcome::Error>(node.value).message.find("remote_url"), std::string::npos);
  EXPECT_TRUE(claims::acquire("gate:spawn", "g", primary_opts()).acquired());
  EXPECT_TRUE(cs::rows_in(*jiv::claims_root::global_claims_dir(), std::string_view("gate:")));
  // A partial prefix counts too: "dis" can begin a dispatch: key, so this listing needs the
  // primary and fails, while "gate:" does not.
  EXPECT_FALSE(cs::rows_in(*jiv::claims_root::global_claims_dir(), std::string_view("dis")));
}
