// `claim backlog seed|sync` as the built jiv-agents runs them on two machines
// (two homes with their own state roots) that share one stand-in primary
// through their global configuration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/share_primary.h"

namespace {

namespace fs = std::filesystem;
using jiv::fakes::SharePrimary;
using jiv::testing::bin;
using jiv::testing::run;
using jiv::testing::tree;
using jiv::testing::write_file;
using Json = nlohmann::ordered_json;

// One machine: its own home and state root, and its global configuration.
struct Machine {
  fs::path home;

  explicit Machine(const std::string& name) : home(tree() / name) {}

  void configure(const std::string& toml) const { write_file(home / ".jiv/config.toml", toml); }
  jiv::testing::ProcResult agents(std::vector<std::string> args) const {
    args.insert(args.begin(), bin("jiv-agents").string());
    jiv::testing::RunOptions o;
    o.env = {{"HOME", home.string()},
             {"JIV_STATE_DIR", (home / ".jiv").string()},
             {"JIV_AGENTS_HOME", (home / ".jiv/agents").string()}};
    return run(args, o);
  }
};

std::string shared_config(const SharePrimary& p) {
  return "[store]\nremote_url = \"" + p.url() + "\"\nshare_backlog = true\n";
}

TEST(BacklogShareCli, OneMachineSeedsAndAnotherTakesTheBacklogOnItsFirstSync) {
  SharePrimary primary(tree() / "primary.db");
  Machine a("a"), b("b");
  a.configure(shared_config(primary));
  b.configure(shared_config(primary));

  // Not seeded yet: a sync finds no change log and says so.
  auto early = b.agents({"claim", "backlog", "sync"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_TRUE(early.err.starts_with("claim backlog: remote store ")) << early.err;

  auto seeded = a.agents({"claim", "backlog", "seed"});
  ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
  Json out = Json::parse(seeded.out);
  EXPECT_EQ(out["primary"], primary.url());
  EXPECT_TRUE(out["rows"].contains("nodes"));
  EXPECT_EQ(out["cursor"], 0);
  EXPECT_TRUE(primary.seeded());
  EXPECT_TRUE(fs::exists(a.home / ".jiv/db/graph.db"));

  auto first = b.agents({"claim", "backlog", "sync"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Json receipt = Json::parse(first.out);
  EXPECT_EQ(receipt["sent"], 0);
  EXPECT_EQ(receipt["sync"]["shared"], true);
  EXPECT_EQ(receipt["sync"]["snapshot"], true);
  EXPECT_EQ(receipt["sync"]["cursor"], 0);
  auto later = b.agents({"claim", "backlog", "sync"});
  ASSERT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.out, "{\"sent\":0,\"sync\":{\"shared\":true,\"snapshot\":false,\"applied\":0,\"cursor\":0}}\n");

  auto twice = b.agents({"claim", "backlog", "seed"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err, "claim backlog: the primary " + primary.url() +
                           " already holds a seeded backlog; run `jiv agents claim backlog sync` instead\n");
}

TEST(BacklogShareCli, WithoutSharingSyncReportsZeroesAndSeedNamesTheSettings) {
  Machine m("solo");
  m.configure("");
  auto sync = m.agents({"claim", "backlog", "sync"});
  EXPECT_EQ(sync.exit_code, 0) << sync.err;
  EXPECT_EQ(sync.out, "{\"sent\":0,\"sync\":{\"shared\":false,\"snapshot\":false,\"applied\":0,\"cursor\":0}}\n");
  auto seed = m.agents({"claim", "backlog", "seed"});
  EXPECT_EQ(seed.exit_code, 1);
  EXPECT_EQ(seed.err, "claim backlog: set store.remote_url and store.share_backlog = true in the global config first\n");
  auto usage = m.agents({"claim", "backlog"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "usage: jiv agents claim backlog seed|sync\n  seed  copy this machine's backlog into an empty shared "
            "primary\n  sync  send this machine's outbox, then bring its replica up to the primary\n");
}

}  // namespace
