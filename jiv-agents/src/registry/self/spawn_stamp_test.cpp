/*
 * Pins when a spawn request naming a bare Claude tier is refused because the environment points
 * that tier at another vendor's model. A table pairs request parameters with one environment
 * variable and the expected verdict; a second check fixes the refusal's exact wording. A separate
 * test covers the role object built for a node.
 */
#include "registry/self/spawn_stamp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "mail/dispatch_credit/dispatch_credit.h"

namespace sc = jiv::spawn_context;
using Json = nlohmann::ordered_json;
using jiv::testing::EnvScope;

// Refusal needs a model that is a tier word once trimmed and lower-cased, a provider that is
// absent or claude, and no account or route key; even a null account lifts it. The tier's own
// variable must hold a non-blank foreign id: "SONNET" and "Claude-Opus-4-1" pass as Claude's, yet
// plain "claude" is refused.
TEST(TierRemap, RefusesOnlyABareClaudeTierRemappedElsewhere) {
  struct Case {
    Json params;
    const char* variable;
    const char* value;
    bool refused;
  };
  const Case cases[] = {
      {{{"model", "Sonnet "}}, "ANTHROPIC_DEFAULT_SONNET_MODEL", "  vendor-large-2 ", true},
      {{{"model", "sonnet"}, {"account", nullptr}}, "ANTHROPIC_DEFAULT_SONNET_MODEL", "vendor-large-2", false},
      {{{"model", "sonnet"}, {"route", "x"}}, "ANTHROPIC_DEFAULT_SONNET_MODEL", "vendor-large-2", false},
      {{{"model", "sonnet"}, {"provider", "codex"}}, "ANTHROPIC_DEFAULT_SONNET_MODEL", "vendor-large-2", false},
      {{{"model", "sonnet"}, {"provider", " CLAUDE "}}, "ANTHROPIC_DEFAULT_SONNET_MODEL", "vendor-large-2", true},
      {{{"model", "claude-sonnet-4-5"}}, "ANTHROPIC_DEFAULT_SONNET_MODEL", "vendor-large-2", false},
      {{{"model", "opus"}}, "ANTHROPIC_DEFAULT_OPUS_MODEL", "Claude-Opus-4-1", false},
      {{{"model", "opus"}}, "ANTHROPIC_DEFAULT_OPUS_MODEL", "SONNET", false},
      {{{"model", "opus"}}, "ANTHROPIC_DEFAULT_OPUS_MODEL", "   ", false},
      {{{"model", "opus"}}, "ANTHROPIC_DEFAULT_OPUS_MODEL", "claude", true},
      {{{"model", "fable"}}, "ANTHROPIC_DEFAULT_OPUS_MODEL", "vendor-x", false},  // another tier's variable
      {{{"model", 5}}, "ANTHROPIC_DEFAULT_OPUS_MODEL", "vendor-x", false},
  };
  for (const auto& c : cases) {
    EnvScope e(c.variable, c.value);
    EXPECT_EQ(sc::refuse_inherited_tier_remap(c.params).has_value(), c.refused) << c.params.dump() << c.value;
  }
  EnvScope e("ANTHROPIC_DEFAULT_SONNET_MODEL", " vendor-large-2 ");
  // The text quotes normalised values, not raw input: "Sonnet " appears as sonnet, and the padded
  // variable as vendor-large-2, so the suggested commands can be copied.
  EXPECT_EQ(*sc::refuse_inherited_tier_remap(Json{{"model", "Sonnet "}}),
            "--model sonnet is ambiguous here. This session exports ANTHROPIC_DEFAULT_SONNET_MODEL=vendor-large-2, so "
            "'sonnet' resolves to that vendor's model id, while the worker's endpoint and credential are resolved "
            "separately and would not match it. The spawn would report \"live\" and then fail on its first turn. No "
            "worker launched.\n"
            "Name the route instead, so endpoint, auth, and model are chosen as one unit:\n"
            "--account <id> --model sonnet      # Anthropic's sonnet (ids from `jiv config accounts list`)\n"
            "-P <vendor> --model vendor-large-2   # stay on the routed vendor (vendors from `jiv config route ls`)\n"
            "Or unset ANTHROPIC_DEFAULT_SONNET_MODEL for this command.");
}

TEST(CoveringRole, NoTeamCoversANodeYet) {
  // The node id is trimmed, and owner and lead are present as null, not left out. Ordered JSON
  // also compares key order.
  EXPECT_EQ(jiv::dispatch_credit::covering_role(Json{{"node", " n-1 "}}),
            (Json{{"node", "n-1"}, {"owner", nullptr}, {"lead", nullptr}}));
}
