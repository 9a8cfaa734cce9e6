// Gates in parallel processes with leads present: each admits only while the
// slots the leads leave free last, whatever order the gate mutex is won in.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"
#include "spawn/gate/testing/real_machine.h"

namespace jiv::spawn_gate::concurrency_test {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

TEST(GateConcurrency, SixteenGatesWithLeadsPresentFillOnlyTheFreeSlots) {
  const fs::path bin = t::tree() / "bin", cfg = t::tree() / "cfg.toml";
  testing::footprint_answers(bin, "admit");
  testing::memory_limits(cfg, 0.001, 0);
  { std::ofstream(cfg, std::ios::app) << "max_live = 6\n"; }
  // Three live leads (this test process) take three of the six slots; each
  // lead's share is two, and the asking lead holds none yet.
  std::vector<state::RegistryEntry> rows;
  for (const char* n : {"ada", "bob", "cy"}) {
    state::RegistryEntry r;
    r.name = n;
    r.short_id = n;
    r.cwd = "/w";
    r.harness = "claude";
    r.harness_session_id = std::string("sess-") + n;
    r.role_level = 1;
    r.role_scope = std::string("ep-") + n;
    r.pid = static_cast<std::uint32_t>(::getpid());
    rows.push_back(std::move(r));
  }
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();

  std::vector<Json> answers(16);
  std::vector<int> tries(16, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      t::RunOptions o;
      o.env = {{"JIV_AGENT_SELF", "agent-1"},
               {"CI", "1"},
               {"PATH", bin.string() + ":/usr/bin:/bin"},
               {"JIV_CONFIG", cfg.string()},
               {"JIV_SPAWN_GATE", std::nullopt}};
      o.input = json_text::compact_dumps(Json{{"mode", "gate"},
                                              {"holder_pid", ::getpid()},
                                              {"name", "par-" + std::to_string(i)},
                                              {"substrate", "headless"},
                                              {"caller_session", "sess-ada"},
                                              {"no_wait", true}});
      // A gate that found the mutex held asks again, so every gate ends on a
      // decided count rather than on the race for the mutex.
      for (int n = 0; n < 200; ++n) {
        ++tries[i];
        auto r = t::run({t::bin("jiv-agents").string(), "spawn-gate"}, o);
        auto v = json_text::parse(r.out);
        answers[i] = v ? *v : Json{{"unparsed", r.out + r.err}};
        const Json* receipt = answers[i].contains("receipt") ? &answers[i]["receipt"] : nullptr;
        if (!receipt || !receipt->is_object() || receipt->value("reason", "") != "no_wait_mutex_held") break;
      }
    });
  for (auto& th : threads) th.join();
  int admitted = 0, full = 0;
  for (int i = 0; i < 16; ++i) {
    const auto& a = answers[i];
    if (a.value("status", "") == "admitted") {
      ++admitted;
      EXPECT_TRUE(a["worker_key"].is_string()) << a;
    } else if (a.contains("receipt") && a["receipt"].is_object() && a["receipt"].value("reason", "") == "no_wait") {
      ++full;
      EXPECT_EQ(a["exit_code"], 76) << a;
    } else {
      ADD_FAILURE() << "gate " << i << " after " << tries[i] << " tries: " << a;
    }
  }
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(full, 13);
  auto claims = claim_store::records_db(claims_root::global_claims_root(), std::string_view("worker:"), false);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->size(), 3u);
}

}  // namespace
}  // namespace jiv::spawn_gate::concurrency_test
