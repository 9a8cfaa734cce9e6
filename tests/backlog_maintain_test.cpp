// `backlog maintain` end to end through the built program, with its seams bound
// to what they are in the product: the repository slug asked of real git
// repositories (and of the `gh` stand-in when git names no GitHub remote), the
// live claims of a real claims store, the worker roster from a registry and
// Claude transcripts in the test tree; and `--apply` racing a claimer, an
// unrelated writer and a second `--apply` on one graph.
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backlog_support.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "graph/model/settings.h"
#include "graph/lock/lock_queue.h"
#include "graph/store/graph_store.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
namespace bs = backlog_support;
using json_text::Json;

std::string hours_ago(int hours) {
  return time_text::rfc3339_ms(time_text::Clock::now() - std::chrono::hours(hours));
}

Json node(const std::string& id, Json extra = Json::object()) {
  Json row = {{"id", id},           {"title", "Node " + id}, {"status", "ready"},        {"type", "task"},
              {"project", "proj"},  {"priority", "p2"},      {"created_at", hours_ago(1)}, {"touched_at", hours_ago(1)}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// An open execute row begun `hours` ago.
Json do_row(const std::string& session, int hours) {
  return Json{{"phase", "execute"}, {"harness", "claude"}, {"session_id", session}, {"started_at", hours_ago(hours)}};
}

struct BacklogMaintain : ::testing::Test {
  fs::path fake = tree() / "fake";

  RunOptions opts() const {
    RunOptions o;
    o.env["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_PY"] = fake_bin("jiv-py").string();
    o.env["JIV_CLAUDE_BIN"] = fake_bin("claude").string();
    o.env["FAKE_CLAUDE_AGENTS_JSON"] = R"({"agents":[]})";
    o.env["CLAUDE_DIR_OVERRIDE"] = (tree() / "claude").string();
    o.env["CLAUDE_CONFIG_DIR"] = (tree() / "claude").string();
    o.env["CODEX_HOME"] = (tree() / "codex").string();
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["CI"] = std::nullopt;
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    o.cwd = tree();
    o.timeout_ms = 120000;
    return o;
  }

  ProcResult maintain(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {bin("jiv-agents").string(), "backlog", "maintain"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, opts());
  }

  // A git repository at `dir` whose origin is `url`.
  static void repo(const fs::path& dir, const std::string& url) {
    fs::create_directories(dir);
    RunOptions o;
    o.cwd = dir;
    o.env["GIT_CONFIG_NOSYSTEM"] = "1";
    const auto r = run({"/bin/sh", "-c", "git init -q && git remote add origin \"$0\"", url}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

TEST_F(BacklogMaintain, PullRequestUrlsFromRealRepositoriesAndTheGhStandIn) {
  repo(tree() / "app", "https://github.com/acme/app.git");
  repo(tree() / "ssh-app", "git@github.com:acme/tool.git");
  // An origin that names no GitHub repository: the slug is asked of `gh`.
  repo(tree() / "elsewhere", tree() / "nowhere.git");
  gh_answer(fake, "repo view --json nameWithOwner -q .nameWithOwner", "acme/other\n");
  bs::seed({node("ab-000001", {{"pr_number", 4}, {"cwd", (tree() / "app").string()}}),
            node("ab-000002", {{"pr_number", 5}, {"cwd", (tree() / "ssh-app").string()}}),
            node("ab-000003", {{"pr_number", 6}, {"cwd", (tree() / "elsewhere").string()}}),
            // Same directory again: the slug is resolved once per distinct cwd.
            node("ab-000004", {{"pr_number", 7}, {"cwd", (tree() / "elsewhere").string()}}),
            node("ab-000005", {{"pr_number", 8}, {"cwd", (tree() / "gone").string()}})});
  const std::string before = bs::version();

  auto dry = maintain({"--no-validity", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  const Json receipt = Json::parse(dry.out);
  const Json& backfill = receipt["pr_url_backfill"];
  ASSERT_EQ(backfill["candidates"].size(), 4u) << dry.out;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ab-000001", "https://github.com/acme/app/pull/4"},
      {"ab-000002", "https://github.com/acme/tool/pull/5"},
      {"ab-000003", "https://github.com/acme/other/pull/6"},
      {"ab-000004", "https://github.com/acme/other/pull/7"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(backfill["candidates"][i]["node_id"], want[i].first);
    EXPECT_EQ(backfill["candidates"][i]["pr_url"], want[i].second);
  }
  ASSERT_EQ(backfill["unresolvable"].size(), 1u);
  EXPECT_EQ(backfill["unresolvable"][0]["node_id"], "ab-000005");
  EXPECT_EQ(bs::version(), before);
  // git answered for the GitHub origins; gh was asked once, in the one directory git could not name.
  auto calls = bs::calls(fake);
  ASSERT_EQ(calls.size(), 1u) << dry.out;
  EXPECT_EQ(calls[0]["cwd"], (tree() / "elsewhere").string());

  auto wet = maintain({"--no-validity", "--apply", "--json"});
  ASSERT_EQ(wet.exit_code, 0) << wet.err;
  for (const auto& [id, url] : want) EXPECT_EQ(bs::stored(id)["pr_url"], url) << id;
  EXPECT_FALSE(bs::stored("ab-000005").contains("pr_url") && bs::stored("ab-000005")["pr_url"].is_string());
}

TEST_F(BacklogMaintain, AbandonedDoRowsAgainstTheRealClaimsAndRoster) {
  bs::seed({node("ab-000011", {{"sessions", Json::array({do_row("s-claimed", 48)})}}),
            node("ab-000012", {{"sessions", Json::array({do_row("s-alive", 48)})}}),
            node("ab-000013", {{"sessions", Json::array({do_row("s-gone", 48)})}})});
  claims::AcquireOpts held;
  ASSERT_TRUE(claims::acquire("node:ab-000011", "someone-else", held).acquired());
  // A registry worker on ab-000012 whose Claude transcript spoke a minute ago.
  write_file(tree() / "home/.jiv/agents/registry.json",
             Json{{"schema_version", 40},
                  {"agents", Json::array({Json{{"name", "wren"},
                                               {"status", "busy"},
                                               {"harness", "claude"},
                                               {"cwd", "/w"},
                                               {"log_path", nullptr},
                                               {"created_at", hours_ago(50)},
                                               {"harness_session_id", "s-alive"},
                                               {"node", "ab-000012"}}})}}
                 .dump());
  write_file(tree() / "claude/projects/-w/s-alive.jsonl",
             Json{{"type", "assistant"},
                  {"timestamp", time_text::rfc3339_ms(time_text::Clock::now() - std::chrono::minutes(1))},
                  {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", "on it"}}})}}}}
                     .dump() +
                 "\n");

  auto dry = maintain({"--no-validity"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  // The node claimed in the claim store reads as locked by its holder, and the
  // leg never looks at a locked node.
  EXPECT_NE(dry.out.find("abandoned-do-row candidates 2\n"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("ab-000011"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("  held do row ab-000012 (claude s-alive): reachable worker on node wren\n"),
            std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("  would reap do row ab-000013 (claude s-gone): row idle 48h, no reachable worker on the node\n"),
            std::string::npos)
      << dry.out;

  auto wet = maintain({"--no-validity", "--apply"});
  ASSERT_EQ(wet.exit_code, 0) << wet.err;
  EXPECT_NE(wet.out.find("abandoned-do-rows reaped 1 of 2 candidate(s)\n"), std::string::npos) << wet.out;
  auto open_row = [](const std::string& id) {
    const Json row = bs::stored(id);
    return !row["sessions"][0].contains("ended_at") || row["sessions"][0]["ended_at"].is_null();
  };
  EXPECT_TRUE(open_row("ab-000011"));
  EXPECT_TRUE(open_row("ab-000012"));
  EXPECT_FALSE(open_row("ab-000013"));
}

TEST_F(BacklogMaintain, ShortAndLongJsonFlagsAgreeAndNoProjectPathsRescopeNothing) {
  repo(tree() / "app", "https://github.com/acme/app.git");
  const std::string cwd = (tree() / "app").string();
  std::vector<Json> receipts;
  const std::vector<std::vector<std::string>> spellings = {{"-J", "--apply", "--no-validity"},
                                                           {"--apply", "--json", "--no-validity"}};
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string id = "ab-00004" + std::to_string(i);
    // A node in a worktree of a project: with no project paths configured, no rescope.
    bs::seed({node(id, {{"pr_number", 9}, {"cwd", cwd}}),
              node("ab-00005" + std::to_string(i), {{"project", ""}, {"cwd", "/w/.claude/worktrees/x"}})});
    auto r = maintain(spellings[i]);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Json receipt = Json::parse(r.out);
    receipt.erase("duration_s");
    std::string text = receipt.dump();
    for (std::size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), "ID");
    receipts.push_back(Json::parse(text));
    EXPECT_EQ(bs::stored(id)["pr_url"], "https://github.com/acme/app/pull/9");
  }
  EXPECT_EQ(receipts[0].dump(), receipts[1].dump());
  EXPECT_EQ(receipts[0]["applied"], true);
  EXPECT_EQ(receipts[0]["rescope"]["candidates"], Json::array());
  std::size_t entries = 0;
  for (const auto& f : files_under(tree() / "home")) {
    if (f.filename().string().find("history") == std::string::npos) continue;
    std::istringstream in(read_file(f));
    for (std::string line; std::getline(in, line);)
      if (auto e = Json::parse(line, nullptr, false); e.is_object() && e["scope"] == "maintain") {
        ++entries;
        EXPECT_EQ(e["report"]["rescoped"], 0) << line;
      }
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(BacklogMaintain, ApplyRacesAClaimerAnUnrelatedWriterAndASecondApply) {
  repo(tree() / "app", "https://github.com/acme/app.git");
  const std::string cwd = (tree() / "app").string();
  bs::seed({node("ab-000021", {{"pr_number", 1}, {"cwd", cwd}}), node("ab-000022", {{"pr_number", 2}, {"cwd", cwd}}),
            node("ab-000023", {{"title", "unrelated"}})});

  // The test holds the graph lock; the unrelated writer queues on it first and
  // the two passes after it, each having read the graph and the claims before
  // the claim lands. Whatever each pass's step saw, the writer commits first,
  // so any pass that stepped before the claim meets a changed graph and steps
  // again with the claims read afresh.
  const fs::path graph = backlog::settings::graph_path();
  const fs::path queue = lock_queue::queue_dir(graph_store::graph_lock_path(graph));
  auto tickets = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(queue, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  std::optional<graph_store::BoundedLock> held;
  {
    auto taken = graph_store::BoundedLock::acquire(graph, std::chrono::seconds(60));
    ASSERT_TRUE(taken) << taken.error().message();
    held.emplace(std::move(*taken));
  }
  const std::size_t before = tickets();
  std::thread writer([&] {
    graph_store::MutationStep step = [](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& row : rows)
        if (row["id"] == "ab-000023") row["title"] = "written while the passes ran";
      return graph_store::StepAnswer::write;
    };
    auto wrote = graph_store::mutate_rows(graph, std::chrono::seconds(60), std::nullopt, nullptr, step);
    EXPECT_TRUE(wrote) << wrote.error().message();
  });
  ASSERT_TRUE(eventually([&] { return tickets() > before; })) << before;
  ProcResult first, second;
  std::thread a([&] { first = maintain({"--no-validity", "--apply", "--json"}); });
  std::thread b([&] { second = maintain({"--no-validity", "--apply", "--json"}); });
  // Pacing only: both passes usually read before the claim; the outcome holds in any order.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  claims::AcquireOpts claim;
  ASSERT_TRUE(claims::acquire("node:ab-000021", "claimer", claim).acquired());
  held.reset();
  writer.join();
  a.join();
  b.join();

  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  const Json r1 = Json::parse(first.out), r2 = Json::parse(second.out);
  // The claimed node is skipped by every pass that got to it; the other is written once.
  for (const Json* r : {&r1, &r2}) {
    for (const auto& id : (*r)["pr_url_backfill"]["applied"]) EXPECT_NE(id, "ab-000021") << r->dump();
  }
  EXPECT_EQ(r1["pr_url_backfill"]["applied"].size() + r2["pr_url_backfill"]["applied"].size(), 1u)
      << first.out << second.out;
  auto rows = graph_store::read_rows(backlog::settings::graph_path());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 3u);
  EXPECT_EQ(bs::stored("ab-000023")["title"], "written while the passes ran");
  EXPECT_EQ(bs::stored("ab-000022")["pr_url"], "https://github.com/acme/app/pull/2");
  const Json claimed = bs::stored("ab-000021");
  EXPECT_TRUE(!claimed.contains("pr_url") || !claimed["pr_url"].is_string() ||
              claimed["pr_url"].get<std::string>().empty())
      << claimed.dump();
  // The health history holds one entry per pass; each met the claimed node and skipped it.
  std::vector<Json> entries;
  for (const auto& f : files_under(tree() / "home")) {
    if (f.filename().string().find("history") == std::string::npos) continue;
    std::istringstream in(read_file(f));
    for (std::string line; std::getline(in, line);)
      if (auto e = Json::parse(line, nullptr, false); e.is_object() && e["scope"] == "maintain") entries.push_back(e);
  }
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) EXPECT_EQ(e["report"]["skipped_claimed"], 1) << e.dump();
}

}  // namespace
}  // namespace jiv::testing
