#include "gc/claude_stop/claude_stop.h"

#include <gtest/gtest.h>

#include "registry/row/registry_entry.h"

namespace jiv::gc_claude_stop {
namespace {

// Until the confirmed stop exists no Claude row may count as stopped, whatever it carries.
TEST(ClaudeStop, NothingIsConfirmedWithoutProof) {
  state::RegistryEntry bare;
  bare.name = "w1";
  bare.harness = "claude";
  state::RegistryEntry full = bare;
  full.harness_session_id = "0b5c9c6e-7f1d-4c1a-9d1e-1f2a3b4c5d6e";
  full.short_id = "0b5c9c6e";
  full.pid = 1;
  EXPECT_FALSE(stop_claude_confirmed(bare));
  EXPECT_FALSE(stop_claude_confirmed(full));
}

}  // namespace
}  // namespace jiv::gc_claude_stop
