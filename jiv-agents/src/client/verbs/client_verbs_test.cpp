#include "client/verbs/client_verbs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "registry/row/registry_doc.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::client_verbs {
namespace {

Json row(const std::string& name, const std::string& sid, const std::string& short_id) {
  return Json{{"name", name}, {"harness_session_id", sid}, {"short_id", short_id}};
}

// The name of the row found, "ambiguous" or "none".
std::string found(const FindResult& r) {
  if (const auto* j = std::get_if<Json>(&r)) return (*j)["name"].get<std::string>();
  return std::holds_alternative<Ambiguous>(r) ? "ambiguous" : "none";
}

TEST(FindAgentEntry, MatchesSessionThenNameThenShortId) {
  const std::vector<Json> rows = {
      row("Alpha", "aaaaaaaa-0000-4000-8000-000000000001", "aaaaaaaa"),
      row("alpha", "bbbbbbbb-0000-4000-8000-000000000001", "bbbbbbbb"),
      // A row whose name is another row's handle: neither wins, only a full id does.
      row("cccccccc", "dddddddd-0000-4000-8000-000000000009", "w-1"),
      row("gamma", "cccccccc-0000-4000-8000-000000000009", "w-2"),
      // A row named with another row's full session id: the full id wins.
      row("eeeeeeee-0000-4000-8000-000000000001", "ffffffff-0000-4000-8000-000000000001", "w-3"),
      row("epsilon", "eeeeeeee-0000-4000-8000-000000000001", "w-4"),
  };
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"aaaaaaaa-0000-4000-8000-000000000001", "Alpha"},
      {" \tbbbbbbbb\n", "alpha"},
      {"AAAAAAAA-0000-4000-8000-000000000001", "Alpha"},
      {"alpha", "alpha"},  // exact name, not the first case-folded one
      {"ALPHA", "none"},
      {"cccccccc", "ambiguous"},
      {"cccccccc-0000-4000-8000-000000000009", "gamma"},
      {"eeeeeeee-0000-4000-8000-000000000001", "epsilon"},
      {"w-1", "cccccccc"},
      {"00000001", "ambiguous"},  // legacy suffix of two rows
      {"00000009", "ambiguous"},
      {"nobody", "none"},
      {"   ", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(find_agent_entry(rows, c.id)), c.want) << c.id;
}

TEST(MintSynthesizedEntry, HarnessAndSessionFromTheManifest) {
  testing::EnvScope env({{"JIV_HARNESS_NAME", std::nullopt},
                         {"JIV_HARNESS_SESSION_ID", std::nullopt},
                         {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                         {"CODEX_THREAD_ID", std::nullopt}});
  struct Case {
    const char* what;
    manifest_lookup::ManifestIdentity m;
    const char* harness;
    const char* session;
  } cases[] = {
      {"named harness",
       {"gemini", "", "", "0199aaaa-0000-7000-8000-000000000001", "/w", ""},
       "gemini",
       "0199aaaa-0000-7000-8000-000000000001"},
      {"thread only",
       {"", "", "", "0199aaaa-0000-7000-8000-000000000001", "/w", ""},
       "codex",
       "0199aaaa-0000-7000-8000-000000000001"},
      {"claude id",
       {"", "", "1234abcd-0000-4000-8000-000000000001", "ffff0000-0000-7000-8000-000000000001", "/w", ""},
       "claude",
       "1234abcd-0000-4000-8000-000000000001"},
      {"harness id first",
       {"", "eeee0000-0000-4000-8000-000000000001", "1234abcd-0000-4000-8000-000000000001", "", "/w", ""},
       "claude",
       "eeee0000-0000-4000-8000-000000000001"},
  };
  for (const auto& c : cases) {
    auto e = mint_synthesized_entry(c.m, "2026-05-05T05:05:05Z");
    EXPECT_EQ(e.harness, c.harness) << c.what;
    EXPECT_EQ(e.harness_session_id, c.session) << c.what;
    EXPECT_EQ(e.short_id, std::string(c.session).substr(0, 8)) << c.what;
    EXPECT_EQ(e.created_at, "2026-05-05T05:05:05Z") << c.what;
    EXPECT_EQ(e.last_message_at, "2026-05-05T05:05:05Z") << c.what;
    EXPECT_EQ(e.cwd, "/w") << c.what;
    EXPECT_EQ(e.origin, "adopted") << c.what;  // stdin of a test is no operator's terminal
    EXPECT_FALSE(e.model || e.provider || e.node || e.role_level || e.pid) << c.what;
  }
}

TEST(MintSynthesizedEntry, IsNamedByItsTranscriptsTitle) {
  const std::string sid = "1234abcd-0000-4000-8000-000000000001";
  testing::EnvScope projects("JIV_CLAUDE_PROJECTS_DIR", (testing::tree() / "projects").string());
  manifest_lookup::ManifestIdentity m{"", sid, "", "", "/w", ""};
  EXPECT_EQ(mint_synthesized_entry(m, "2026-05-05T05:05:05Z").name, "t-1234abcd");
  testing::write_file(testing::tree() / "projects" / "-w" / (sid + ".jsonl"),
                      R"({"type":"summary","summary":"Fix the flaky build"})" "\n");
  EXPECT_EQ(mint_synthesized_entry(m, "2026-05-05T05:05:05Z").name, "Fix the flaky build");
}

TEST(UpsertSynthesizedRow, ReplacesBySessionKeepingTheOldRowsPlace) {
  state::Registry reg;
  state::RegistryEntry old;
  old.name = "kept-name";
  old.harness_session_id = "s-1";
  old.created_at = "2026-01-01T00:00:00Z";
  old.node = "n-old";
  old.role_scope = "team";
  old.pid = 77;
  old.model = "old-model";
  reg.agents.push_back(old);
  state::RegistryEntry other = old;
  other.name = "other";
  other.harness_session_id = "s-2";
  reg.agents.push_back(other);

  state::RegistryEntry fresh;
  fresh.name = "t-new";
  fresh.harness_session_id = "s-1";
  fresh.created_at = "2026-06-01T00:00:00Z";
  fresh.model = "new-model";
  auto out = upsert_synthesized_row(reg, fresh);
  ASSERT_EQ(reg.agents.size(), 2u);
  EXPECT_EQ(reg.agents[0], out);
  EXPECT_EQ(out.name, "kept-name");
  EXPECT_EQ(out.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(out.node, "n-old");
  EXPECT_EQ(out.role_scope, "team");
  EXPECT_EQ(out.pid, 77u);
  EXPECT_EQ(out.model, "new-model");

  fresh.harness_session_id = "s-3";
  upsert_synthesized_row(reg, fresh);
  ASSERT_EQ(reg.agents.size(), 3u);
  EXPECT_EQ(reg.agents[2].name, "t-new");
}

}  // namespace
}  // namespace jiv::client_verbs
