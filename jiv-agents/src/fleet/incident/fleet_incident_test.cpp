#include "fleet/incident/fleet_incident.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fi = jiv::fleet_incident;
namespace t = jiv::testing;

TEST(FleetIncident, VerdictOfRecords) {
  struct Case {
    const char* text;
    int kind;  // 0 clear, 1 stopped, 2 unreadable
    bool holds_spawns;
  };
  const Case cases[] = {
      {R"({"state":"stopped","generation":4,"reason":"r"})", 1, true},
      {R"({"state":"stopped","scopes":["tests"]})", 1, false},
      {R"({"state":"stopped","expires_at":999})", 0, true},  // lapsed
      {R"({"state":"stopped","expires_at":1001})", 1, true},
      {R"({"state":"clear","generation":4})", 0, true},
      {"{not json", 2, false},
  };
  for (const auto& c : cases) {
    auto v = fi::verdict_of_text(c.text, 1000);
    ASSERT_EQ(static_cast<int>(v.index()), c.kind) << c.text;
    if (auto* s = std::get_if<fi::Stopped>(&v)) {
      EXPECT_EQ(s->record.holds_scope("spawns"), c.holds_spawns) << c.text;
    }
  }
  auto u = fi::verdict_of_text("[1", 0);
  EXPECT_EQ(std::get<fi::Unreadable>(u).error.rfind("unparseable: ", 0), 0u);
}

TEST(FleetIncident, ReadsTheAgentsHome) {
  t::EnvScope e("JIV_AGENTS_HOME", (t::tree() / "agents").string());
  EXPECT_TRUE(std::holds_alternative<fi::Clear>(fi::verdict()));
  t::write_file(t::tree() / "agents" / "fleet-stop.json", R"({"state":"stopped","generation":2,"reason":"x"})");
  auto v = fi::verdict();
  ASSERT_TRUE(std::holds_alternative<fi::Stopped>(v));
  EXPECT_EQ(std::get<fi::Stopped>(v).record.generation, 2u);
}
