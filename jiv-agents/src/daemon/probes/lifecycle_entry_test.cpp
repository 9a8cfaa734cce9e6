/*
 * Checks which row a token reaches when a removed agent and a new one share the name w1. One
 * tombstone is recorded on disk and three live rows are built in memory, then a table of tokens is
 * resolved against both. Each case expects either a name with a status word or the beginning of a
 * refusal.
 */
#include "daemon/probes/lifecycle_entry.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/rm_tombstone/rm_tombstone.h"

namespace jiv::daemon::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Builds a live row; only the name and the two ids differ between rows, so they alone decide which
// one a token matches.
state::RegistryEntry row(const std::string& name, const std::string& short_id, const std::string& sid) {
  state::RegistryEntry r;
  r.name = name;
  r.short_id = short_id;
  r.harness = "claude";
  r.harness_session_id = sid;
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

TEST(LifecycleEntry, LiveRowsWinAndTombstonesAnswerOnlyForWhatNoRowHolds) {
  t::EnvScope home("HOME", (t::tree() / "h").string());
  fs::path agents = t::tree() / "agents";
  fs::create_directories(agents);
  // w1 was removed (its session sid-old left a tombstone), then a new w1 was made.
  ASSERT_TRUE(rm_tombstone::record(agents, "claude", "sid-old", "old1", "w1", "/old", "").has_value());
  state::Registry doc;
  // The new w1 shares only its name with the tombstone, so old1 and sid-old can reach nothing but
  // the removed session. w2 and w3 share a short id to make "dup" ambiguous.
  doc.agents = {row("w1", "new1", "sid-new"), row("w2", "dup", "s2"), row("w3", "dup", "s3")};
  // No file is written here; the path matters because tombstones are looked up beside it, in the
  // directory they were recorded under.
  fs::path reg = agents / "registry.json";

  struct Case {
    const char* token;
    bool tombstones;
    const char* name;    // the resolved row's name, or nullptr
    const char* status;  // "orphaned" for a rebuilt row
    const char* error;   // the refusal's beginning
  } cases[] = {
      {"w1", true, "w1", "live", nullptr},
      {"  w1 ", true, "w1", "live", nullptr},
      {"new1", true, "w1", "live", nullptr},
      {"sid-new", true, "w1", "live", nullptr},
      {"sid-old", true, "w1", "orphaned", nullptr},
      {"old1", true, "w1", "orphaned", nullptr},
      {"sid-old", false, nullptr, nullptr, "no agent matching 'sid-old'; accepted forms: name, canonical handle"},
      {"", true, nullptr, nullptr, "empty agent token; accepted forms"},
      {"dup", true, nullptr, nullptr,
       "token 'dup' is ambiguous across 2 agents: w2 (session_id=s2, short=dup, claude)"},
      {"nobody", true, nullptr, nullptr, "no agent matching 'nobody'"},
  };
  for (const auto& c : cases) {
    auto got = entry_for_lifecycle(c.token, reg, doc, false, c.tombstones);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.token;
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.token << ": " << got.error();
    EXPECT_EQ(got->name, c.name) << c.token;
    EXPECT_EQ(state::status_word(got->status), c.status) << c.token;
    // Here the fields must come from the tombstone: cwd is /old, not the live row's /w, and the
    // empty recorded host mode reads back as unset.
    if (std::string(c.status) == "orphaned") {
      EXPECT_EQ(got->harness_session_id, "sid-old");
      EXPECT_EQ(got->cwd, "/old");
      EXPECT_EQ(got->origin, "adopted");
      EXPECT_EQ(got->host_mode, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace jiv::daemon::lifecycle
