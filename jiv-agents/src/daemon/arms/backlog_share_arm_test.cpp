/*
 * Checks the backlog share run at two levels. The first two tests call run_with with steps that
 * only count or record, so the decision to run, the order and the printed lines show without a
 * real flush or sync. The last test calls run_arm against a fake primary that is reachable, then
 * gone, then back, and reads the primary's nodes table to see what arrived.
 */
#include "daemon/arms/backlog_share_arm.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "fakes/share_primary.h"
#include "graph/model/settings.h"
#include "graph/share/backlog_share.h"
#include "graph/share/backlog_share_sync.h"
#include "graph/store/graph_db.h"
#include "graph/store/share_access.h"
#include "home/paths/paths.h"

namespace jiv::backlog_share_arm {
namespace {

namespace fs = std::filesystem;

TEST(BacklogShareArm, OffOrNoStoreDoesNothingABrokenSettingPrintsOnce) {
  std::atomic<bool> warned{false};
  std::ostringstream err;
  int steps = 0;
  // The same counter is passed as flush and as sync, so zero means that neither ran.
  Step count = [&](const fs::path&) -> Result<void, std::string> {
    ++steps;
    return {};
  };
  run_with(std::optional<store_remote::Remote>{}, warned, err, "/g/graph.json", count, count);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(err.str(), "");
  // An absent store left `warned` clear, so the first of these three passes prints and sets it,
  // and the other two stay silent.
  for (int i = 0; i < 3; ++i)
    run_with(Err(store_remote::RemoteError{"store.remote_url: bad"}), warned, err, "/g/graph.json", count, count);
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(err.str(), "backlog-share: store.remote_url: bad\n");
}

TEST(BacklogShareArm, AFailingFlushIsFollowedByTheSyncEachFailureItsLine) {
  struct Case {
    bool flush_ok, sync_ok;
    std::string want;
  } cases[] = {
      {true, true, ""},
      {false, true, "backlog-share: flush: primary gone\n"},
      {false, false, "backlog-share: flush: primary gone\nbacklog-share: sync: primary gone\n"},
      {true, false, "backlog-share: sync: primary gone\n"},
  };
  // Its one job is to make the setting hold a client; neither step below uses it.
  auto remote = *store_remote::Remote::parse("http://127.0.0.1:9");
  for (const auto& c : cases) {
    std::atomic<bool> warned{false};
    std::ostringstream err;
    std::vector<std::string> order;
    // A step records its name and path before it can fail, so `order` shows both calls even in the
    // case where both fail.
    auto step = [&](const char* name, bool ok) -> Step {
      return [&order, name, ok](const fs::path& p) -> Result<void, std::string> {
        order.push_back(std::string(name) + " " + p.string());
        if (!ok) return Err(std::string("primary gone"));
        return {};
      };
    };
    run_with(remote, warned, err, "/g/graph.json", step("flush", c.flush_ok), step("sync", c.sync_ok));
    EXPECT_EQ(order, (std::vector<std::string>{"flush /g/graph.json", "sync /g/graph.json"}));
    EXPECT_EQ(err.str(), c.want);
  }
}

// The arm's own body against a shared primary, the sharing setting read as the
// daemon reads it: once per process, so this runs alone in a process.
TEST(BacklogShareArm, TheDaemonsRunSendsLocalWritesAndReportsAPrimaryGone) {
  // In a process shared with other tests this returns early and counts as passed, with nothing
  // checked.
  if (!jiv::testing::alone_in_this_process()) return;
  namespace t = jiv::testing;
  fakes::SharePrimary primary(t::tree() / "primary.db");
  const fs::path state = t::tree() / "state";
  // The environment and the config file must be in place before the first read of the share
  // setting, since that read lasts for the whole process.
  t::EnvScope env({{"JIV_STATE_DIR", state.string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (state / "config.toml").string()}});
  t::write_file(state / "config.toml",
                "[store]\nremote_url = \"" + primary.url() + "\"\nshare_backlog = true\n");
  const fs::path anchor = backlog::settings::graph_path();
  auto write = [&](const std::string& sql) {
    auto c = backlog::open(anchor);
    ASSERT_OK(c);
    ASSERT_OK(backlog_share::attach(*c));
    ASSERT_OK(c->exec(sql));
  };
  write("INSERT INTO nodes (id, ordinal, slug, title, status, priority) VALUES ('n1', 1, 'n1', 'one', 'idea', 'p2');");
  ASSERT_OK(backlog_share::seed_with(graph_store::share_access(), *store_remote::Remote::parse(primary.url()), anchor));
  // n1 was there for the seed, but n2 is written after it, so n2 has to reach the primary through
  // the flush in run_arm.
  write("INSERT INTO nodes (id, ordinal, slug, title, status, priority) VALUES ('n2', 2, 'n2', 'two', 'idea', 'p2');");

  const fs::path home = t::tree() / "agents";
  const daemon::Ctx ctx{std::nullopt, paths::AgentsHome::at(home), daemon::Emitter{home / "events.jsonl", "daemon"},
                        {}, std::nullopt, {}, {}};
  ::testing::internal::CaptureStderr();
  run_arm(ctx);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto nodes = primary.rows("SELECT id FROM nodes ORDER BY id");
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1][0], "n2") << "the local write reached the primary";

  write("INSERT INTO nodes (id, ordinal, slug, title, status, priority) VALUES ('n3', 3, 'n3', 'three', 'idea', 'p2');");
  // n3 is written locally and no run happens before the primary goes away, so the next flush has a
  // row it cannot send.
  primary.unreachable();
  ::testing::internal::CaptureStderr();
  run_arm(ctx);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind from position 0 matches at the start alone, so the flush line must come first; the
  // newline in the next search makes the sync line start a line of its own.
  EXPECT_EQ(err.rfind("backlog-share: flush: ", 0), 0u) << err;
  EXPECT_NE(err.find("\nbacklog-share: sync: "), std::string::npos) << "the sync ran after the failed flush: " << err;
  primary.serve();
  // Nothing is written between the failed run and this one, so the third row must come from what
  // was kept locally.
  run_arm(ctx);
  EXPECT_EQ(primary.rows("SELECT id FROM nodes ORDER BY id").size(), 3u) << "the outbox kept what could not be sent";
}

}  // namespace
}  // namespace jiv::backlog_share_arm
