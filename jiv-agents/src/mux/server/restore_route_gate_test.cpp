/*
 * Checks the route refusal against a table of harness and route pairs, then the text form of
 * restore rows, where an optional field that is unset leaves no key behind.
 */
#include "mux/server/restore_route_gate.h"

#include <gtest/gtest.h>

namespace jiv::mux_server::restore_route_gate {
namespace {

TEST(RestoreRouteGate, OnlyACodexRowOnAnotherRouteIsRefused) {
  struct Case {
    const char* harness;
    std::optional<std::string> route;
    bool refused;
  };
  // Only the last case is refused. The claude row on azure passes because the harness is tested
  // before the route is looked at.
  const Case cases[] = {
      {"codex", std::string("  openai \t"), false}, {"codex", std::nullopt, false},
      {"codex", std::string("   "), false},        {"claude", std::string("azure"), false},
      {"codex", std::string(" azure "), true},
  };
  for (const auto& c : cases) {
    agents_view::RegistryAgent row;
    row.harness = c.harness;
    row.route_provider_id = c.route;
    const auto got = member_routed_codex_refusal(row, "w1");
    EXPECT_EQ(got.has_value(), c.refused) << c.harness << " " << c.route.value_or("(none)");
    if (c.refused) {
      EXPECT_EQ(*got, "w1 runs on codex route azure; resume it with `jiv agents resume w1`, which restores the route");
    }
  }
}

// The three rows together show each optional field both set and unset: the refused ones carry a
// reason but no portal, pane, tab or notice, and the full one the reverse.
TEST(RestoreRouteGate, RowsLeaveOutWhatTheyDoNotCarry) {
  EXPECT_EQ(proto::records::to_text(refused_row("w1", std::string("codex"), "no")),
            R"({"member":"w1","harness":"codex","squad":0,"outcome":"refused","reason":"no"})");
  EXPECT_EQ(proto::records::to_text(refused_row("w1", std::nullopt, "no")),
            R"({"member":"w1","squad":0,"outcome":"refused","reason":"no"})");
  RestoreRow full{"p", std::string("claude"), 2, "resumed", uint8_t{7}, uint64_t{9}, uint64_t{4}, std::nullopt,
                  std::string("n")};
  EXPECT_EQ(proto::records::to_text(full),
            R"({"member":"p","harness":"claude","squad":2,"outcome":"resumed","portal":7,"pane":9,"tab":4,"notice":"n"})");
}

}  // namespace
}  // namespace jiv::mux_server::restore_route_gate
