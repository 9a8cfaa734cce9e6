#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// The remote store's configuration is read once per process, so each scenario runs
// in a child of its own; the child's exit status is the first failed step (0: all held).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

std::int64_t rows_where(const fs::path& db, const std::string& where) {
  auto c = jiv::store_conn::open_read(db);
  if (!c) return -1;
  auto n = c->query_int("SELECT count(*) FROM claims WHERE " + where);
  return n && *n ? **n : -1;
}

claims::AcquireOpts primary_opts(std::optional<fs::path> root = std::nullopt) {
  claims::AcquireOpts o;
  o.root = std::move(root);
  o.events_root = tree();
  o.identity = claims::Identity{};
  return o;
}

}  // namespace

TEST(ClaimsPrimary, WorkKeysOfTheMachineWideDirectoryLiveOnThePrimary) {
  jiv::fakes::HranaServer server(tree() / "primary.db");
  jiv::testing::write_file(tree() / "home" / ".jiv" / "config.toml",
                           "[store]\nremote_url = \"" + server.url() + "\"\n");
  int failed = in_child([&] {
    if (!claims::acquire("node:p", "far", primary_opts()).acquired()) return 1;                  // global: the primary
    if (!claims::acquire("node:p", "near", primary_opts(tree() / "proj")).acquired()) return 2;  // a project: local
    if (!claims::acquire("gate:spawn", "g", primary_opts()).acquired()) return 3;                // not a primary family
    auto read = cs::read("node:p", std::nullopt);
    if (!read || !*read || (*read)->holder != "far") return 4;
    auto listed = cs::rows_in(*jiv::claims_root::global_claims_dir(), std::nullopt);
    if (!listed || listed->size() != 2 || (*listed)[0].key != "gate:spawn" || (*listed)[1].key != "node:p") return 5;
    auto gates = cs::rows_in(*jiv::claims_root::global_claims_dir(), std::string_view("gate:"));
    if (!gates || gates->size() != 1) return 6;
    if (!claims::release("node:p", "far", std::nullopt, tree())) return 7;
    return 0;
  });
  EXPECT_EQ(failed, 0);
  // The primary was set up with table authority, and held the global node claim until its release.
  EXPECT_EQ(rows_where(server.db(), "1"), 0);
  auto c = jiv::store_conn::open_read(server.db());
  ASSERT_OK(c);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM claim_meta WHERE key = 'table_authority_v1'")->value_or(0), 1);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM claim_history")->value_or(0), 1);
  auto global_db = cs::database_path_from_directory(*jiv::claims_root::global_claims_dir());
  ASSERT_TRUE(global_db);
  EXPECT_EQ(rows_where(*global_db, "key = 'gate:spawn'"), 1);
  EXPECT_EQ(rows_where(*global_db, "key = 'node:p'"), 0);
  EXPECT_EQ(rows_where(*cs::database_path_from_directory(tree() / "proj" / ".jiv" / "claims"), "key = 'node:p'"), 1);
}

TEST(ClaimsPrimary, AnUnusableConfigurationFailsTheWorkKeysOnly) {
  jiv::testing::write_file(tree() / "home" / ".jiv" / "config.toml", "[store]\nremote_url = \"https://db.lan\"\n");
  int failed = in_child([&] {
    auto node = claims::acquire("node:p", "w", primary_opts());
    if (!std::holds_alternative<claims::AcquireOutcome::Error>(node.value)) return 1;
    if (std::get<claims::AcquireOutcome::Error>(node.value).message.find("remote_url") == std::string::npos) return 2;
    if (!claims::acquire("gate:spawn", "g", primary_opts()).acquired()) return 3;
    if (cs::rows_in(*jiv::claims_root::global_claims_dir(), std::string_view("gate:")).has_value() == false) return 4;
    if (cs::rows_in(*jiv::claims_root::global_claims_dir(), std::string_view("dis")).has_value()) return 5;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}
