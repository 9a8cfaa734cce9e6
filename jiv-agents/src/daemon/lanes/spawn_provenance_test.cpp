#include "daemon/lanes/spawn_provenance.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "daemon/lanes/codex_thread_entry.h"
#include "fakes/codex_app_server.h"

namespace jiv::lanes {
namespace {

using Json = nlohmann::ordered_json;

const char* kSessionOrigin =
    R"({"kind":"session","parent":{"harness":"claude","session_id":"s-parent","cwd":"/p"},"invocation":null})";
const char* kOperatorOwner = R"({"kind":"operator","tty":"/dev/pts/1"})";

TEST(SpawnProvenance, origin_and_owner_come_together_and_read_strictly) {
  auto with = [](const char* origin, const char* owner) {
    Json p = {{"name", "a"}};
    if (origin) p["origin"] = Json::parse(origin);
    if (owner) p["owner"] = Json::parse(owner);
    return p;
  };
  auto none = parse_request_provenance(with(nullptr, nullptr));
  ASSERT_OK(none);
  EXPECT_FALSE(*none);
  auto lone = parse_request_provenance(with(nullptr, kOperatorOwner));
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error(), "origin and owner must arrive together on the spawn request");
  auto team = parse_request_provenance(with(kSessionOrigin, R"({"kind":"team","project":"p","scope":"s"})"));
  ASSERT_FALSE(team.has_value());
  EXPECT_EQ(team.error().rfind("malformed spawn provenance: ", 0), 0u) << team.error();
  auto ok = parse_request_provenance(with(kSessionOrigin, kOperatorOwner));
  ASSERT_OK(ok);
  ASSERT_TRUE(*ok);
  auto [session, harness, cwd] = compatibility_parent((*ok)->origin);
  EXPECT_EQ(session, "s-parent");
  EXPECT_EQ(harness, "claude");
  EXPECT_EQ(cwd, "/p");
}

TEST(SpawnProvenance, a_provenance_parent_wins_over_the_requests_own_lineage) {
  Json params = {{"spawned_by_session", " s-req "}, {"spawned_by_harness", "codex"}, {"spawned_by_cwd", "   "}};
  auto req = lineage_from_request(params);
  EXPECT_EQ(req, (state::Lineage{"s-req", "codex", std::nullopt, std::nullopt}));
  auto blank = lineage_from_request(Json{{"spawned_by_session", "   "}});
  EXPECT_EQ(blank.lineage_reason, "daemon mint: spawn request carried no parent edge");
  Json p = params;
  p["origin"] = Json::parse(kSessionOrigin);
  p["owner"] = Json::parse(kOperatorOwner);
  auto prov = parse_request_provenance(p);
  ASSERT_OK(prov);
  EXPECT_EQ(thread_lineage(params, *prov), (state::Lineage{"s-parent", "claude", "/p", std::nullopt}));
  EXPECT_EQ(thread_lineage(params, std::nullopt), req);
}

TEST(SpawnProvenance, spawn_ids_are_nineteen_characters_of_fresh_randomness) {
  auto a = allocate_spawn_id(), b = allocate_spawn_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 19u);
    EXPECT_EQ(id.substr(0, 3), "sp-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos) << id;
  }
}

TEST(SpawnProvenance, lineage_kinds_mark_children_of_leads_and_join_workers) {
  auto row = [](std::string name, std::optional<std::string> parent, std::optional<std::string> hsid = {}) {
    state::RegistryEntry e;
    e.name = std::move(name);
    e.spawned_by_session = std::move(parent);
    e.harness_session_id = std::move(hsid);
    return e;
  };
  std::vector<state::RegistryEntry> rows{row("lead", std::nullopt, " LEAD-1 "), row("kid", "lead-1 "),
                                         row("j-worker", "someone"), row("friend", "someone"),
                                         row("orphan", std::nullopt)};
  rows[0].role_level = 1;
  rows[4].lineage_kind = "peer";
  stamp_lineage_kinds(rows);
  EXPECT_EQ(rows[0].lineage_kind, std::nullopt);
  EXPECT_EQ(rows[1].lineage_kind, "child");
  EXPECT_EQ(rows[2].lineage_kind, "child");
  EXPECT_EQ(rows[3].lineage_kind, "peer");
  EXPECT_EQ(rows[4].lineage_kind, "peer");  // no parent: left as it was
}

TEST(SpawnProvenance, the_fleet_split_is_the_admission_objects_two_core_counts) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::pair<double, double>>>> cases = {
      {R"({"load_1m":1.0,"admission":{"verdict":"admit","fleet_cores":2.5,"machine_cores":8}})",
       std::make_pair(2.5, 8.0)},
      {R"({"load_1m":1.0})", std::nullopt},
      {R"({"admission":{"fleet_cores":"2"}})", std::nullopt},
      {"not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(fleet_split_of(answer), want) << answer.value_or("<none>");
}

TEST(CodexThreadEntry, the_row_records_what_was_asked_and_what_the_thread_resolved) {
  fakes::FakeAppServer server(testing::tree() / "app.sock");
  auto t = LaneThread::connect(server.socket(), testing::tree(), std::nullopt);
  ASSERT_OK(t);
  t->conn.thread_id = "thr-9";
  t->rollout_path = "/r/rollout.jsonl";
  t->writable_roots = {"/s"};
  const Json params = {{"node_reason", "picked"}};
  ThreadEntryInputs in{"a",           "/w",    std::string(""), std::string(""), std::string(""), std::string("  "),
                       {"-c", "x=1"}, &params, std::nullopt,    Role{1, "team"}};
  auto e = build_codex_thread_entry(in, *t, std::nullopt);
  EXPECT_EQ(e.model, "");
  EXPECT_EQ(e.model_basis, "requested");
  EXPECT_EQ(e.model_name, std::nullopt);
  EXPECT_EQ(e.requested_model, std::nullopt);
  EXPECT_EQ(e.effort, "");
  EXPECT_EQ(e.requested_effort, std::nullopt);
  EXPECT_EQ(e.node, std::nullopt);
  EXPECT_EQ(e.node_reason, "picked");
  EXPECT_EQ(e.account_record_id, "default");
  EXPECT_EQ(e.session_id, std::nullopt);
  EXPECT_EQ(e.codex_session_id, "thr-9");
  EXPECT_EQ(e.harness_session_id, "thr-9");
  EXPECT_EQ(e.log_path, "/r/rollout.jsonl");
  EXPECT_EQ(e.resolved_sandbox, "unknown");
  EXPECT_EQ(e.turn_policy_source, "requested");
  EXPECT_EQ(e.role_grantor, "human");
  EXPECT_EQ(e.granted_writable_roots, std::vector<std::string>{"/s"});
  EXPECT_EQ(e.spawn_id, std::nullopt);
  in.model = std::nullopt;
  e = build_codex_thread_entry(in, *t, std::nullopt);
  EXPECT_EQ(e.model, std::nullopt);
  EXPECT_EQ(e.model_basis, std::nullopt);
}

}  // namespace
}  // namespace jiv::lanes
