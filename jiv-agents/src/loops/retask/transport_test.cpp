// The live seams over a scripted `jiv` runner and real registry, graph and
// transcript files: the pane commands and how their exits are judged, the
// restamp's outcomes, the rename and tier projection, the source preflight,
// the permission mode and the transport receipt.
#include "loops/retask/transport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::retask::transport {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

const std::string kOld = "11111111-aaaa-4aaa-8aaa-000000000001";
const std::string kNew = "22222222-aaaa-4aaa-8aaa-000000000002";

// Answers by the mux verb (the third word) or `do`, recording every call.
struct Runner {
  std::map<std::string, std::vector<Result<CommandOutput, TransportFailure>>> answers;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::optional<fs::path>> cwds;

  CommandRunner fn() {
    return [this](const std::vector<std::string>& args, std::uint64_t,
                  const std::optional<fs::path>& cwd) -> Result<CommandOutput, TransportFailure> {
      calls.push_back(args);
      cwds.push_back(cwd);
      const std::string key = args[0] == "do" ? "do" : args.size() > 2 ? args[2] : "";
      auto& q = answers[key];
      if (q.empty()) return CommandOutput{0, "", ""};
      auto a = q.front();
      if (q.size() > 1) q.erase(q.begin());
      return a;
    };
  }
};

RetaskRow worker() {
  RetaskRow r;
  r.name = "w1";
  r.harness = "codex";
  r.substrate = "pane";
  r.harness_session_id = kOld;
  r.mux = RetaskRow::Pane{"main", 4};
  r.live = true;
  return r;
}

fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }

state::RegistryEntry entry(const std::string& name, const std::string& session, std::vector<std::string> preds = {}) {
  auto e = state::RegistryEntry::make(session, {});
  e.name = name;
  e.harness = "codex";
  e.cwd = "/w";
  e.status = state::AgentStatus::Live;
  e.predecessor_session_ids = std::move(preds);
  return e;
}

void seed(std::vector<state::RegistryEntry> rows) {
  auto r = state::update_registry(registry(), [&](state::Registry& reg) { reg.agents = rows; });
  ASSERT_TRUE(r) << r.error().message();
}

struct Fixture {
  Runner runner;
  LiveSeams seams;
  int sleeps = 0;
  explicit Fixture(std::optional<PaneRef> pane = PaneRef{"main", 4}) {
    seams = LiveSeams::live(worker(), pane, "n1", registry(), graph_test::graph());
    seams.runner = runner.fn();
    seams.sleep = [this](std::chrono::milliseconds) { ++sleeps; };
  }
};

TEST(LiveSeams, PaneCommandsAndTheirExits) {
  Fixture f;
  f.runner.answers["read"] = {CommandOutput{0, "screen \xff", ""}, CommandOutput{1, "ignored", "no pane"}};
  EXPECT_EQ(*f.seams.read_frame(), "screen \xEF\xBF\xBD");
  EXPECT_EQ(*f.seams.read_frame(), "") << "a failed read is an empty frame";
  EXPECT_EQ(f.runner.calls[0],
            (std::vector<std::string>{"mux", "pane", "read", "--server", "main", "4", "--lines", "80"}));

  f.runner.answers["send"] = {CommandOutput{0, "", ""}};
  ASSERT_TRUE(*f.seams.send("/clear", false));
  EXPECT_FALSE(f.seams.cleared) << "not submitted";
  f.runner.answers["send"] = {CommandOutput{1, "", ""}};
  EXPECT_FALSE(*f.seams.send("/clear", true));
  EXPECT_FALSE(f.seams.cleared) << "not accepted";
  f.runner.answers["send"] = {CommandOutput{0, "", ""}};
  EXPECT_TRUE(*f.seams.send("/clear", true));
  EXPECT_TRUE(f.seams.cleared);
  EXPECT_EQ(f.runner.calls.back(), (std::vector<std::string>{"mux", "pane", "send", "--server", "main", "4", "--text",
                                                             "/clear", "--raw", "--submit"}));

  const struct {
    std::string err;
    std::string kind;
    std::optional<std::string> detail;
  } refusals[] = {
      {"warn\n  the viewer left that session for w2  \n\n", "view_left_worker", "the viewer left that session for w2"},
      {"pane shows agent w9\n", "identity_refused", "pane shows agent w9"},
      {"  \n", "identity_refused", std::nullopt},
  };
  for (const auto& c : refusals) {
    f.runner.answers["send"] = {CommandOutput{23, "", c.err}};
    auto r = f.seams.send("x", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().detail, c.detail);
  }
  f.runner.answers["wait"] = {CommandOutput{7, "", ""}};
  EXPECT_TRUE(f.seams.settle()) << "any finished wait settles";
}

TEST(LiveSeams, ReadyFrameWithAndWithoutTheTitle) {
  Fixture f;
  const std::string idle = "Codex\n\n› Ask Codex to do anything\n";
  f.runner.answers["ls"] = {Err(TransportFailure{"pane_read_timeout", std::nullopt})};
  auto v = f.seams.ready_frame(idle);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["matched"], true) << v->dump();
  EXPECT_EQ((*v)["rule_id"], "idle_prompt");
  f.runner.answers["ls"] = {CommandOutput{0, R"([{"pane_id":3,"title":"x"},{"pane_id":4,"title":"codex"}])", ""}};
  EXPECT_EQ((*f.seams.ready_frame(idle))["state"], "idle");
  EXPECT_EQ(f.runner.calls.back(), (std::vector<std::string>{"mux", "pane", "ls", "--server", "main", "--json"}));
}

TEST(LiveSeams, APaneWorkerWithoutMuxRunsWithEmptyNames) {
  Fixture f(std::nullopt);
  (void)f.seams.read_frame();
  EXPECT_EQ(f.runner.calls[0], (std::vector<std::string>{"mux", "pane", "read", "--server", "", "", "--lines", "80"}));
}

TEST(LiveSeams, RestampOutcomes) {
  const std::string receipt = "To continue this session, run codex resume " + kOld + "\n› \n";
  auto restamp_with = [&](const std::string& frame, std::vector<state::RegistryEntry> rows, Fixture& f) {
    seed(rows);
    f.runner.answers["read"] = {CommandOutput{0, frame, ""}};
    auto r = f.seams.restamp();
    EXPECT_TRUE(r);
    return r ? *r : Json();
  };
  {
    Fixture f;
    // The store keeps one row per session, so the successor's is the one row counted.
    seed({entry("w1", kNew, {kOld}), entry("w2", "44444444-aaaa-4aaa-8aaa-000000000004")});
    f.runner.answers["read"] = {CommandOutput{0, receipt, ""}};
    auto restamped = f.seams.restamp();
    ASSERT_TRUE(restamped) << restamped.error().message();
    auto r = *restamped;
    EXPECT_EQ(r.dump(), R"({"classification":"succession","predecessor_session_id":")" + kOld +
                            R"(","current_session_id":")" + kNew + R"(","registry_rows":1,"lineage_recorded":true})");
    EXPECT_EQ(f.seams.current_session, kNew);
  }
  {
    Fixture f;  // a Claude pane prints no receipt line
    auto r = restamp_with("> \n", {entry("w1", kNew, {kOld})}, f);
    EXPECT_EQ(r["classification"], "deferred");
    EXPECT_EQ(r["reason"], "clear_predecessor_unconfirmed");
    EXPECT_EQ(r["current_session_id"], kNew);
    EXPECT_EQ(f.seams.current_session, kOld);
  }
  {
    Fixture f;
    auto r = restamp_with("To continue this session, run codex resume other-id\n", {entry("w1", kNew, {kOld})}, f);
    EXPECT_EQ(r.dump(), R"({"classification":"deferred","reason":"clear_predecessor_mismatch",)"
                        R"("predecessor_session_id":"other-id"})");
  }
  {
    Fixture f;
    auto r = restamp_with(receipt, {entry("w1", kNew)}, f);
    EXPECT_EQ(r["reason"], "successor_lineage_unrecorded");
  }
  {
    Fixture f;  // forked, even though the worker's own row moved on too
    auto fork = entry("w7", "33333333-aaaa-4aaa-8aaa-000000000003");
    fork.forked_from_session_id = kOld;
    auto r = restamp_with(receipt, {entry("w1", kNew, {kOld}), fork}, f);
    EXPECT_EQ(r["classification"], "branch");
    EXPECT_EQ(r["reason"], "session_transition_not_succession");
    EXPECT_EQ(r["current_session_id"], "33333333-aaaa-4aaa-8aaa-000000000003");
  }
  {
    Fixture f;  // nothing ever changes
    auto r = restamp_with(receipt, {entry("w1", kOld)}, f);
    EXPECT_TRUE(r.is_null());
    EXPECT_EQ(f.sleeps, 39) << "40 polls, a pause between each";
  }
}

TEST(LiveSeams, ProjectTierFindsTheRenamedSuccessor) {
  seed({entry("w1", kOld)});
  Fixture f;
  f.seams.current_session = kNew;
  EXPECT_EQ(f.seams.project_tier("m", "e"), "registry row \"w1\" was not restamped to session " + kNew)
      << "a row by another session is not the worker";
  seed({entry("w1", kNew, {kOld})});
  ASSERT_EQ(f.seams.rename("t-n1"), "t-n1");
  EXPECT_EQ(f.seams.registry_name, "t-n1");
  EXPECT_EQ(f.seams.project_tier("gpt-5.1", "xhigh"), std::nullopt);
  auto doc = state::read_decoded(registry());
  ASSERT_TRUE(doc);
  const auto& row = doc->registry.agents.at(0);
  EXPECT_EQ(row.name, "t-n1");
  EXPECT_EQ(row.model, "gpt-5.1");
  EXPECT_EQ(row.model_basis, "verified");
  EXPECT_EQ(row.effort, "xhigh");
}

Json node(const std::string& id, const std::string& extra) {
  return Json::parse(R"({"id":")" + id + R"(","title":"t","sessions":[{"harness":"codex","session_id":")" + kOld +
                     R"("}])" + extra + "}");
}

TEST(SourcePreflight, NodesLeftWithoutAPullRequestCheck) {
  {
    Fixture f;
    EXPECT_EQ(source_preflight_inner(f.seams)["reason"], "source_node_unresolved") << "no graph yet";
  }
  const struct {
    std::string extra;
    std::string want;
  } cases[] = {
      {R"(,"status":"superseded","superseded_by":"n-next","pr_number":9)", "ready"},
      {R"(,"status":"in_progress")", "ready"},
      {R"(,"status":"done","merge_status":"merged","pr_number":9,"completed_at":"2026-01-01T00:00:00Z")", "ready"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "n-" + std::to_string(n++);
    graph_test::seed({node(id, c.extra)});
    Fixture f;
    auto r = source_preflight_inner(f.seams);
    EXPECT_EQ(r.dump(), R"({"status":"ready","source_node_id":")" + id + R"("})") << c.extra;
    EXPECT_TRUE(f.runner.calls.empty()) << c.extra;
    // The next node takes the session over.
    auto moved = graph_test::whole_mutation(graph_test::graph(), std::nullopt, [](graph_store::Rows& rows) {
      for (auto& row : rows) row["sessions"] = Json::array();
    });
    ASSERT_TRUE(moved) << moved.error().message();
  }
  graph_test::seed({node("a", ""), node("b", "")});
  Fixture f;
  EXPECT_EQ(source_preflight_inner(f.seams)["reason"], "source_node_ambiguous");
  f.seams.row.harness_session_id = "";
  EXPECT_EQ(source_preflight_inner(f.seams)["reason"], "source_node_unresolved");
}

TEST(SourcePreflight, ThePullRequestsState) {
  const fs::path cwd = t::tree() / "checkout";
  graph_test::seed({node("n-pr", R"(,"status":"in_progress","pr_number":41,"cwd":")" + cwd.string() + R"(")")});
  const struct {
    Result<CommandOutput, TransportFailure> answer;
    std::string want;
  } cases[] = {
      {CommandOutput{0, "progress\n{\"state\":\"open\",\"green\":true}\n", ""},
       R"({"status":"ready","source_node_id":"n-pr","source_pr":41,"pr_state":"OPEN"})"},
      {CommandOutput{0, "{\"pr_state\":\"MERGED\",\"state\":\"open\"}", ""},
       R"({"status":"ready","source_node_id":"n-pr","source_pr":41,"pr_state":"MERGED"})"},
      {CommandOutput{1, "{\"state\":\"CLOSED\"}", ""},
       R"({"status":"ready","source_node_id":"n-pr","source_pr":41,"pr_state":"CLOSED"})"},
      {CommandOutput{0, R"({"state":"OPEN","green":false,"head_sha":"abc","verdict":"red","checks":["ci"]})", ""},
       R"({"status":"refused","cleared":false,"session_restamped":false,"switch":"not_started","switch_verified":false,)"
       R"("target_submit_confirmed":false,"reason":"source_pr_not_green","source_node_id":"n-pr","pr":41,)"
       R"("head":"abc","verdict":"red","blockers":["ci"]})"},
      {Err(TransportFailure{"pane_read_timeout", "timed out after 60s"}),
       R"({"status":"refused","cleared":false,"session_restamped":false,"switch":"not_started","switch_verified":false,)"
       R"("target_submit_confirmed":false,"reason":"source_pr_status_unknown","source_node_id":"n-pr","pr":41,)"
       R"("verdict":null,"error":"pr status timed out"})"},
      {CommandOutput{0, "not json", ""},
       R"({"status":"refused","cleared":false,"session_restamped":false,"switch":"not_started","switch_verified":false,)"
       R"("target_submit_confirmed":false,"reason":"source_pr_status_unknown","source_node_id":"n-pr","pr":41,)"
       R"("verdict":null,"error":"pr status output was not JSON"})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.answers["do"] = {c.answer};
    EXPECT_EQ(source_preflight_inner(f.seams).dump(), c.want);
    ASSERT_EQ(f.runner.calls.size(), 1u);
    EXPECT_EQ(f.runner.calls[0], (std::vector<std::string>{"do", "pr", "status", "41"}));
    EXPECT_EQ(f.runner.cwds[0], cwd);
  }
}

// The live runner against the jiv stand-in: the pull request's state as the
// verb prints it, and a hung child as a failure of the kind its verb names.
TEST(LiveRunner, PrStatusThroughTheStandIn) {
  const fs::path fakes = t::tree() / "fake";
  t::EnvScope env({{"JIV_BIN", t::fake_bin("jiv").string()}, {"JIV_FAKE_DIR", fakes.string()}});
  const fs::path cwd = t::tree() / "checkout";
  fs::create_directories(cwd);
  graph_test::seed({node("n-pr", R"(,"status":"in_progress","pr_number":41,"cwd":")" + cwd.string() + R"(")")});
  const struct {
    std::string answer;
    std::string reason;
  } cases[] = {
      {"checking…\n{\"state\":\"OPEN\",\"green\":true}\n", "(ready)"},
      {R"({"state":"OPEN","green":false,"checks":[{"name":"ci","conclusion":"failure"}]})", "source_pr_not_green"},
      {R"({"pr_state":"merged"})", "(ready)"},
      {R"({"state":"CLOSED"})", "(ready)"},
      {"junk", "source_pr_status_unknown"},
  };
  for (const auto& c : cases) {
    t::write_file(fakes / "answers" / "pr-status", c.answer);
    auto seams = LiveSeams::live(worker(), PaneRef{"main", 4}, "n1", registry(), graph_test::graph());
    auto r = source_preflight_inner(seams);
    EXPECT_EQ(r["status"] == "ready" ? "(ready)" : r.value("reason", ""), c.reason) << c.answer;
    if (c.reason == "source_pr_not_green") {
      EXPECT_EQ(r["blockers"][0]["name"], "ci");
    }
  }
  const std::string log = t::read_file(fakes / "calls.jsonl");
  EXPECT_NE(log.find(R"("argv":["do","pr","status","41"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("cwd":")" + cwd.string() + R"(")"), std::string::npos) << log;

  t::write_file(fakes / "knobs" / "FAKE_JIV_HANG", "1");
  const struct {
    std::vector<std::string> args;
    std::string kind;
  } hung[] = {
      {{"do", "pr", "status", "41"}, "pane_read_timeout"},
      {{"mux", "pane", "send", "--server", "main", "4", "--text", "x", "--raw"}, "pane_send_timeout"},
      {{"mux", "pane", "read", "--server", "main", "4", "--lines", "80"}, "pane_read_timeout"},
  };
  for (const auto& h : hung) {
    auto r = live_runner()(h.args, 1, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, h.kind);
    EXPECT_TRUE(r.error().detail.has_value());
  }
}

TEST(LivePermissionMode, TheLastWholeRecord) {
  const fs::path projects = t::tree() / "projects";
  t::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()}});
  auto e = state::RegistryEntry::make(kOld, {});
  e.harness = "claude";
  EXPECT_EQ(live_permission_mode(e), std::nullopt) << "no transcript";
  t::write_file(projects / "p" / (kOld + ".jsonl"),
                "{\"type\":\"permission-mode\",\"permissionMode\":\"plan\"}\r\n"
                "{\"type\":\"permission-mode\",\"permissionMode\":\"\"}\n"
                "{\"type\":\"permission-mode\",\"permissionMode\":\"acceptEdits\"}");
  EXPECT_EQ(live_permission_mode(e), "plan") << "the unterminated last line is still being written";
  e.harness = "codex";
  EXPECT_EQ(live_permission_mode(e), std::nullopt);
}

TEST(RefusedReceiptFromTransport, SaysHowFarItCame) {
  Fixture f;
  const TransportFailure fail{"pane_send_timeout", "timed out after 15s"};
  f.seams.cleared = true;
  EXPECT_EQ(refused_receipt_from_transport(worker(), f.seams, fail).dump(),
            R"({"status":"refused","cleared":true,"session_restamped":false,"switch":"not_started",)"
            R"("switch_verified":false,"target_submit_confirmed":false,"reason":"pane_send_timeout",)"
            R"("detail":"timed out after 15s"})");
  f.seams.cleared = false;
  f.seams.current_session = kNew;
  f.seams.registry_name = "t-n1";
  auto r = refused_receipt_from_transport(worker(), f.seams, TransportFailure{"identity_refused", std::nullopt});
  EXPECT_EQ(r["cleared"], true);
  EXPECT_EQ(r["session_restamped"], true);
  EXPECT_FALSE(r.contains("detail"));
  EXPECT_EQ(r["registry_name"], "t-n1");
}

}  // namespace
}  // namespace jiv::retask::transport
