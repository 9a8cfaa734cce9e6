/*
 * Drives run_op end to end against a seeded graph, a real git repository and the claims store, and
 * checks the JSON that comes back. The fixture builds a repository whose settings allow dispatch;
 * each test seeds its own nodes and then varies claims, manifests, deadlines or request values.
 * The steps inside a test build on each other, so their order matters.
 */
#include "merge/grants/grant_ops.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/scope/scope.h"
#include "claims/store/lease.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::merge_grant {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

Json answer(std::string_view op, const Json& args) { return *json_text::parse(run_op(op, args)); }

// A real repository whose configuration lets grants dispatch, and a graph
// whose node carries PR 7 with an approved grant.
struct GrantDoor : ::testing::Test {
  fs::path repo = testing::tree() / "repo";
  // The identity is passed with -c, so commits work on a machine without a git configuration. A
  // failed ASSERT leaves only this helper; its caller goes on.
  void git(std::vector<std::string> args, const fs::path& in) {
    args.insert(args.begin(), {"/usr/bin/git", "-C", in.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
    auto r = testing::run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void SetUp() override {
    fs::create_directories(repo);
    // The branch name is fixed so that the machine's default does not decide it.
    git({"init", "-q", "-b", "main"}, repo);
    // The worktrees added later need a commit to branch from; an empty one is enough.
    git({"commit", "-q", "--allow-empty", "-m", "one"}, repo);
    // verdict_for_pr grants only when the live configuration resolves both settings this way.
    testing::write_file(repo / ".jiv" / "config.toml", "[auto_merge]\nenabled = true\ngrant = \"dispatch\"\n");
  }
  // The grant has exactly the four keys malformed_grant_reason demands. Its source is "dispatch"
  // and not an operator, so no witness is asked. A node with approved false is still a candidate
  // and ends as refused.
  static Json node(const std::string& id, std::int64_t pr, bool approved = true) {
    Json grant{{"approved", approved}, {"source", "dispatch"}, {"recorded_by", "daemon"},
               {"recorded_at", "2025-01-02T03:04:05Z"}};
    Json session{{"phase", "execute"}, {"harness", "claude"}, {"session_id", "s-" + id}, {"merge_grant", grant}};
    return Json{{"id", id},
                {"title", id},
                {"pr_number", pr},
                {"pr_url", "https://github.com/o/r/pull/" + std::to_string(pr)},
                {"cwd", fs::canonical(testing::tree() / "repo").string()},
                {"sessions", Json::array({session})}};
  }
  // Entries in extra are written after the defaults, so a test can replace pr or add deadline_ms.
  Json verdict(const Json& extra = Json::object()) {
    Json args{{"cwd", repo.string()}, {"pr", 7}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return answer("grant-verdict", args);
  }
};

TEST_F(GrantDoor, TheVerdictOfARealNodeItsClaimAndItsBoundManifest) {
  graph_test::seed_at(org_board::scope::graph_json_path(), {node("ab-4001", 7)});
  Json v = verdict();
  EXPECT_EQ(v["state"], "granted") << v.dump();
  EXPECT_EQ(v["node_id"], "ab-4001");
  EXPECT_EQ(v["claim_state"], "free");
  EXPECT_EQ(v["grant"]["source"], "dispatch");
  // No manifest binds the node yet, so no provenance fields are added.
  EXPECT_FALSE(v.contains("manifest_path"));

  // The node's claim is filed as "node:{id}": an agent still working it holds the grant.
  claims::AcquireOpts opts;
  // Ten minutes, far longer than the test runs, so the claim cannot lapse before the verdict is
  // read.
  opts.ttl_ms = 600000;
  ASSERT_TRUE(claims::acquire("node:ab-4001", "worker", opts).acquired());
  v = verdict();
  EXPECT_EQ(v["state"], "held") << v.dump();
  EXPECT_EQ(v["claim_state"], "live");
  // The claim has to go first: with it the verdict would stay held, and a manifest's refusal
  // replaces only a granted state.
  ASSERT_TRUE(claims::release("node:ab-4001", "worker", std::nullopt, std::nullopt));

  // A worktree's live manifest that binds the node and refuses downgrades the grant.
  const fs::path wt = testing::tree() / "wt";
  git({"worktree", "add", "-q", "-b", "topic", wt.string()}, repo);
  // No auto_merge_source is given, so the reason falls back to "unknown" for it, while the session
  // id s-9 is quoted.
  testing::write_file(wt / ".jiv" / "target-state.md",
                      "---\ngraph_node_id: ab-4001\nharness_session_id: s-9\nauto_merge_approved: false\n---\n");
  v = verdict();
  EXPECT_EQ(v["state"], "refused") << v.dump();
  EXPECT_EQ(v["downgraded_by_manifest"], true);
  EXPECT_EQ(v["reason"], "bound target manifest refuses autonomous merge (auto_merge_approved: false, "
                         "auto_merge_source: unknown, harness_session_id: s-9, manifest: " +
                             (wt / ".jiv" / "target-state.md").string() + ", live manifest)");
  // The order of the keys is checked too: the five verdict fields, then what the manifest adds,
  // and the downgrade flag last.
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "reason", "node_id", "claim_state", "grant", "manifest_path",
                                            "bound_session", "manifest_state", "auto_merge_source",
                                            "downgraded_by_manifest"}));

  // No git time left: the manifests cannot be settled, and a grant never stands on doubt.
  fs::remove(wt / ".jiv" / "target-state.md");
  // 0 is a valid deadline and not a missing one. The durable grant still reads as granted, and the
  // manifest step then lowers it to unknown, hence the downgrade flag.
  v = verdict({{"deadline_ms", 0}});
  EXPECT_EQ(v["state"], "unknown") << v.dump();
  EXPECT_EQ(v["manifest_unreadable_or_ambiguous"], "git worktree list did not answer inside its budget");
  EXPECT_EQ(v["downgraded_by_manifest"], true);
}

TEST_F(GrantDoor, RequestKeysAndErrors) {
  graph_test::seed_at(org_board::scope::graph_json_path(), {node("ab-4001", 12), node("ab-4002", -3, false)});
  // None of these is a JSON integer, so request_pr turns them into 0. Node ab-4001 does carry PR
  // 12, so a lenient reading of 12.0 or "12" would find it and fail here.
  for (const Json& pr : {Json(12.0), Json("12"), Json(nullptr)}) {
    const Json v = verdict({{"pr", pr}});
    EXPECT_EQ(v["state"], "absent") << pr.dump();
    EXPECT_EQ(v["reason"], "no graph-linked node carries this PR");
  }
  EXPECT_EQ(answer("grant-nothing", Json::object()).dump(), R"({"error":"unknown op grant-nothing"})");
  // An array has no keys to look up: request_pr gives 0, cwd stays ".", and the reply still has
  // all five fields.
  EXPECT_EQ(run_op("grant-verdict", Json::array()),
            R"({"state":"absent","reason":"no graph-linked node carries this PR","node_id":null,"claim_state":null,"grant":null})");

  // The seeded graph is removed with its directory, so that the broken file is the only thing left
  // to read.
  const fs::path dir = org_board::scope::graph_json_path().parent_path();
  fs::remove_all(dir);
  fs::create_directories(dir);
  testing::write_file(dir / "graph.db", "not a database");
  const Json v = verdict();
  EXPECT_EQ(v["state"], "unknown");
  EXPECT_TRUE(v["reason"].get<std::string>().starts_with("graph unreadable, refusing to resolve a grant: ")) << v.dump();
  // The queue reports the same failure as an error with elapsed_ms instead of a state.
  const Json q = answer("grant-queue", Json::object());
  EXPECT_TRUE(q["error"].get<std::string>().starts_with("graph unreadable: ")) << q.dump();
  EXPECT_TRUE(q["elapsed_ms"].is_number_unsigned());
}

TEST_F(GrantDoor, TheQueueRotatesThenDropsWhatAManifestRefuses) {
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {node("ab-5001", 21), node("ab-5002", 22), node("ab-5003", 23), node("ab-5004", 24, false)});
  const auto prs = [](const Json& q) {
    std::vector<std::int64_t> out;
    for (const auto& e : q["queue"]) out.push_back(e["pr"].get<std::int64_t>());
    return out;
  };
  // Three of the four candidates are granted, so rotating by 4 moves 4 % 3 = 1 place: 21, 22, 23
  // becomes 22, 23, 21.
  Json q = answer("grant-queue", Json{{"rotate", 4}});
  EXPECT_EQ(q["candidates"], 4) << q.dump();
  EXPECT_EQ(q["verdicts"].dump(), R"({"granted":3,"held":0,"refused":1,"absent":0,"unknown":0})");
  EXPECT_EQ(prs(q), (std::vector<std::int64_t>{22, 23, 21}));
  const Json& first = q["queue"][0];
  // The texts are compared, so the order of the fields counts; approved is left out of the queued
  // grant.
  EXPECT_EQ(first.dump(), Json({{"node_id", "ab-5002"},
                                {"pr", 22},
                                {"repo_slug", "o/r"},
                                {"cwd", fs::canonical(repo).string()},
                                {"grant", {{"source", "dispatch"}, {"recorded_by", "daemon"},
                                           {"recorded_at", "2025-01-02T03:04:05Z"}}}})
                              .dump());
  // 3 % 3 = 0 leaves the order as it was.
  EXPECT_EQ(prs(answer("grant-queue", Json{{"rotate", 3}})), (std::vector<std::int64_t>{21, 22, 23}));

  const fs::path wt = testing::tree() / "wt";
  git({"worktree", "add", "-q", "-b", "topic", wt.string()}, repo);
  testing::write_file(wt / ".jiv" / "target-state.md", "---\ngraph_node_id: ab-5002\nauto_merge_approved: no\n---\n");
  // Rotation gives 22, 23, 21, and the manifest of ab-5002 then takes 22 out. Granted falls from 3
  // to 2 and refused rises from 1 to 2, so the counts still add up to four.
  q = answer("grant-queue", Json{{"rotate", 1}});
  EXPECT_EQ(prs(q), (std::vector<std::int64_t>{23, 21}));
  EXPECT_EQ(q["verdicts"].dump(), R"({"granted":2,"held":0,"refused":2,"absent":0,"unknown":0})");

  // Past the deadline before the walk: every candidate is unknown, nothing queued.
  q = answer("grant-queue", Json{{"deadline_ms", 0}});
  // Even ab-5004, whose grant is refused, counts as unknown here, because the budget is checked
  // before the verdict.
  EXPECT_EQ(q["verdicts"].dump(), R"({"granted":0,"held":0,"refused":0,"absent":0,"unknown":4})");
  EXPECT_TRUE(q["queue"].empty());
}

}  // namespace
}  // namespace jiv::merge_grant
