/*
 * Seeds a registry document in the test tree and asks lead_can_delegate about claim records built
 * in memory, which are never written to a claim store. The first test holds one table of callers
 * against five seeded rows, and the second compares a working agents home with one whose database
 * is garbage. Rows have to be seeded before the first question, since that is when the registry is
 * read.
 */
#include "session/first_check/first_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/claim_record.h"

namespace {

namespace fc = jiv::first_check;
using Json = nlohmann::ordered_json;
using jiv::claims::ClaimRecord;
using Opt = std::optional<std::string>;

// A row that is no lead lacks the `role_level` key altogether instead of holding a zero. The
// harness is fixed, so a caller asking as "codex" matches nothing here.
Json row(const std::string& name, const std::string& session, const std::string& status, bool lead) {
  Json r{{"name", name},     {"cwd", "/w"},        {"harness", "claude"}, {"harness_session_id", session},
         {"status", status}, {"substrate", "pane"}};
  if (lead) r["role_level"] = 1;
  return r;
}

// The registry as a legacy document in the agents home; the store imports it on first read.
void seed_registry(const std::vector<Json>& rows) {
  Json doc{{"schema_version", 40}, {"agents", rows}};
  jiv::testing::write_file(jiv::testing::tree() / "home/.jiv/agents/registry.json", doc.dump());
}

// The holder is free text: the accepted cases use "lead" and "idle", so only a "spawn-handover:"
// prefix in it matters to the answer.
ClaimRecord claim(const std::string& key, const std::string& holder, Opt session) {
  ClaimRecord r;
  r.key = key;
  r.holder = holder;
  r.host = "h";
  r.session_id = std::move(session);
  return r;
}

TEST(LeadCanDelegate, OnlyARunningLeadRowOfTheCallersOwnSession) {
  seed_registry({row("lead", "s-lead", "busy", true), row("plain", "s-plain", "busy", false),
                 row("gone", "s-gone", "exited", true), row("starting", "s-start", "spawning", true),
                 row("idle", "s-idle", "idle", true)});
  // Of the statuses seeded, busy and idle count as running, while spawning and exited do not.
  struct Case {
    const char* what;
    ClaimRecord record;
    Opt session, harness;
    bool want;
  } cases[] = {
      {"a running lead's own node claim", claim("node:7", "lead", "s-lead"), "s-lead", "claude", true},
      {"an idle lead", claim("node:7", "idle", "s-idle"), "s-idle", "claude", true},
      {"no caller session", claim("node:7", "lead", "s-lead"), std::nullopt, "claude", false},
      {"no caller harness", claim("node:7", "lead", "s-lead"), "s-lead", std::nullopt, false},
      {"another harness finds no row", claim("node:7", "lead", "s-lead"), "s-lead", "codex", false},
      {"not a node claim", claim("dispatch:7", "lead", "s-lead"), "s-lead", "claude", false},
      {"the claim of another session", claim("node:7", "lead", "s-other"), "s-lead", "claude", false},
      {"a claim without a session", claim("node:7", "lead", std::nullopt), "s-lead", "claude", false},
      {"already handed over", claim("node:7", "spawn-handover:w", "s-lead"), "s-lead", "claude", false},
      {"a row without a role level", claim("node:7", "plain", "s-plain"), "s-plain", "claude", false},
      {"an exited lead", claim("node:7", "gone", "s-gone"), "s-gone", "claude", false},
      {"a lead still spawning", claim("node:7", "starting", "s-start"), "s-start", "claude", false},
      {"a session the registry lacks", claim("node:7", "x", "s-none"), "s-none", "claude", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fc::lead_can_delegate(c.record, c.session, c.harness), c.want) << c.what;
}

TEST(LeadCanDelegate, AnUnreadableRegistryAnswersFalse) {
  seed_registry({row("lead", "s-lead", "busy", true)});
  const ClaimRecord own = claim("node:7", "lead", "s-lead");
  // Proves the record and row good, so the later false can come only from the changed home.
  ASSERT_TRUE(fc::lead_can_delegate(own, "s-lead", "claude"));
  // The same document in another agents home whose store cannot be opened.
  const auto other = jiv::testing::tree() / "other";
  jiv::testing::write_file(other / "agents/registry.json",
                           Json{{"schema_version", 40}, {"agents", {row("lead", "s-lead", "busy", true)}}}.dump());
  // The bytes are no database, so opening the store fails. The readable document with the same
  // lead row shows that the answer does not fall back to it.
  jiv::testing::write_file(other / "db/graph.db", std::string(4096, 'x'));
  jiv::testing::EnvScope home("JIV_AGENTS_HOME", (other / "agents").string());
  EXPECT_FALSE(fc::lead_can_delegate(own, "s-lead", "claude"));
}

}  // namespace
