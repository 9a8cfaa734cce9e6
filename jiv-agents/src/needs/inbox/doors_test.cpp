/*
 * Tests the refusal texts of `delegable` through a table of items that differ in kind,
 * reversibility and node. No case expects permission, since no team is live in the test tree.
 */
#include "needs/inbox/doors.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "needs/attention/attention.h"

namespace jiv::needs {
namespace {

TEST(NeedsDoors, WhoMayDelegate) {
  struct Case {
    const char* kind;
    std::optional<std::string> reversible, node;
    std::string refusal;
  };
  // No team is live in the test tree, so a reversible item still goes back to the user.
  const Case cases[] = {
      {"pin", "yes", "n-1", "a pin has no delegate: q-1"},
      {"question", std::nullopt, "n-1", "reversibility not recorded: the user decides q-1"},
      {"question", " no ", "n-1", "irreversible: the user decides q-1"},
      {"question", "maybe", "n-1", "reversibility not recorded: the user decides q-1"},
      {"question", "  costly\t", "n-1", "no live team covers n-1; answer it yourself"},
      {"question", "yes", std::nullopt, "no live team covers its node; answer it yourself"},
  };
  // Reaching the `no live team` text proves that the reversibility test let the item through, as
  // with the padded `costly`. The pin is marked `yes` and still refused, which shows that its kind
  // is tested first.
  for (const auto& c : cases) {
    attention::AttentionItem item;
    item.id = "q-1";
    item.kind = c.kind;
    item.reversible = c.reversible;
    item.node = c.node;
    auto refusal = delegable(item, jiv::testing::tree());
    ASSERT_TRUE(refusal) << c.refusal;
    EXPECT_EQ(*refusal, c.refusal);
  }
}

}  // namespace
}  // namespace jiv::needs
