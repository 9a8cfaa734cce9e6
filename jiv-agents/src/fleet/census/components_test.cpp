#include "fleet/census/components.h"

#include <unistd.h>

#include <tuple>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::census::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program file written before this process started (current) or after it (stale).
std::string program(const std::string& name, bool written_after_start) {
  fs::path p = testing::tree() / name;
  testing::write_file(p, "x");
  auto t = fs::last_write_time(p);
  fs::last_write_time(p, written_after_start ? t + 3600s : t - 24h * 365);
  return p.string();
}

TEST(Components, KeepersAreJudgedByTheirStartAgainstTheProgramFile) {
  const auto me = static_cast<uint32_t>(::getpid());
  const std::string fresh = program("fresh", false), stale = program("stale", true);
  std::vector<ProcessRow> table = {
      {me, 1, fresh + " --store-keeper --graph /g/graph.db --sock /g/k.sock"},
      {me, 1, stale + " --store-keeper --graph /h/graph.db"},
      {me, 1, stale + " --pane-keeper"},
      {me, 1, stale + " --thread-keeper"},
      {me, 1, stale + " serve --other"},
      {me, 1, (testing::tree() / "gone").string() + " --store-keeper"},
  };
  auto rows = keeper_rows_from(table);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0]["component"], "store-keeper");
  EXPECT_EQ(rows[0]["verdict"], "current");
  EXPECT_EQ(rows[0]["graph"], "/g/graph.db");
  EXPECT_EQ(rows[0]["sock"], "/g/k.sock");
  EXPECT_EQ(rows[1]["verdict"], "stale");
  EXPECT_EQ(rows[2]["component"], "pane-keeper");
  EXPECT_EQ(rows[3]["component"], "thread-keeper");
  EXPECT_EQ(rows[4]["verdict"], "unknown");
  EXPECT_EQ(rows[4]["evidence"], "argv declares no socket");
  for (const auto& r : rows) EXPECT_EQ(r["pid"], me);

  auto cycle = cycle_stale_store_keepers(table);
  ASSERT_EQ(cycle.store_keepers.size(), 1u);
  EXPECT_EQ(cycle.store_keepers[0].graph, "/h/graph.db");
  EXPECT_EQ(cycle.store_keepers[0].old_pid, me);
  // Nothing here can ask a keeper to shut down, so none is reported cycled.
  EXPECT_NE(cycle.store_keepers[0].result, "cycled");
  EXPECT_EQ(cycle.pane_keepers_stale, 1u);
}

TEST(Components, ARowSaysWhatADaemonSwapDoes) {
  auto d = row("daemon", std::nullopt, "agents-daemon", std::nullopt, "current", "no daemon running");
  EXPECT_EQ(d["pid"], nullptr);
  EXPECT_EQ(d["survives"], "workers and panes");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "pid", "name", "exe", "started_at", "verdict", "evidence",
                                            "on_restart", "survives"}));
  const std::tuple<const char*, const char*, const char*> swaps[] = {
      {"daemon", "restarts", "workers and panes"},
      {"mux-server", "kept; only `--mux` replaces it", "its panes"},
      {"store-keeper", "cycles; the next read respawns it", "the graph on disk"},
      {"codex-app-server", "safe upgrade only through the session-preserving transaction",
       "threads survive the daemon swap"},
      {"pane-keeper", "kept", "its pane; current only when that pane ends"},
      {"thread-keeper", "kept", "its pane; current only when that pane ends"},
  };
  for (const auto& [component, on_restart, survives] : swaps) {
    auto r = row(component, 5, "k", 1, "stale", "e");
    EXPECT_EQ(r["on_restart"], on_restart) << component;
    EXPECT_EQ(r["survives"], survives) << component;
  }
}

}  // namespace
}  // namespace jiv::census::components
