/*
 * Pins which rows and labels the guards accept, the exact refusal text, and two stored status
 * words.
 */
#include "registry/row/row_guards.h"

#include <gtest/gtest.h>

namespace jiv::state {
namespace {

TEST(RegistryGuardDaemon, OneLiveReferencePerRow) {
  RegistryEntry r;
  // The quotes in the name show that the message carries it escaped.
  r.name = "say \"hi\"";
  EXPECT_TRUE(validate_single_live_ref(r));
  // The row gains one reference at a time: a mux alone still passes, and adding a short id is what
  // fails.
  r.mux = MuxRef{"s", 3};
  EXPECT_TRUE(validate_single_live_ref(r));
  r.short_id = "a1";
  auto bad = validate_single_live_ref(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "registry row \"say \\\"hi\\\"\" carries a mux ref alongside a worker/bg ref; a row holds exactly one live "
            "ref (mux XOR worker XOR bg)");
}

TEST(RegistryGuardDaemon, Labels) {
  for (std::string ok : std::vector<std::string>{"agent-1", "o'brien", "a_b", std::string(64, 'x')})
    EXPECT_TRUE(is_valid_registry_label(ok));
  // 65 bytes is one past the limit, where the 64 above still pass.
  for (std::string bad : std::vector<std::string>{"'lead", "", std::string(65, 'x'), "a b", "caf\u00e9", "a/b"})
    EXPECT_FALSE(is_valid_registry_label(bad)) << bad;
}

TEST(RegistryGuardDaemon, StateFileStatusWord) {
  EXPECT_EQ(state_file_status_word(AgentStatus::PermanentDead), "permanent_dead");
  EXPECT_EQ(state_file_status_word(AgentStatus::Busy), "busy");
}

}  // namespace
}  // namespace jiv::state
