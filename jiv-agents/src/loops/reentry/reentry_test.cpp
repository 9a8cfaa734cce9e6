// The name a wake respawns a session under, source by source.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "loops/reentry/reentry.h"
#include "registry/row/registry_doc.h"
#include "resume/wake/wake_name.h"

namespace jiv::reentry {
namespace {

namespace t = jiv::testing;

state::RegistryEntry row(std::string name, std::optional<std::string> session) {
  state::RegistryEntry e;
  e.name = std::move(name);
  e.harness_session_id = std::move(session);
  return e;
}

TEST(WakeSpawnName, RowThenRecordedNameThenTranscriptThenHandle) {
  const std::string sid = "ABCDEF12-1111-4222-8333-444455556666";
  const auto registry = t::tree() / "agents/registry.json";
  t::EnvScope env({{"HOME", (t::tree() / "h").string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  state::Registry rows;
  EXPECT_EQ(wake_spawn_name(rows, registry, sid), "wake-abcdef12");
  t::write_file(t::tree() / "h/.claude/projects/-w" / (sid + ".jsonl"),
                "{\"type\":\"custom-title\",\"customTitle\":\"titled\"}\n");
  EXPECT_EQ(wake_spawn_name(rows, registry, sid), "titled");
  wake_name::record(registry.parent_path(), sid, "recorded");
  EXPECT_EQ(wake_spawn_name(rows, registry, sid), "recorded");
  // The newest row of the session with a name wins; an unnamed or other session's row does not count.
  rows.agents = {row("old", sid), row("newer", sid), row("", sid), row("other", "s-2")};
  EXPECT_EQ(wake_spawn_name(rows, registry, sid), "newer");
}

}  // namespace
}  // namespace jiv::reentry
