// `backlog target-binding` end to end through the built program: a real
// repository with a linked worktree on a PR's head branch, the `gh` stand-in
// answering the PR read, and the follow-up child filed into the test's graph.
#include <gtest/gtest.h>

#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using json_text::Json;

void git(const fs::path& dir, const std::string& args) {
  RunOptions o;
  o.cwd = dir;
  auto r = run({"/bin/sh", "-c", "git -c user.name=t -c user.email=t@e -c commit.gpgsign=false " + args}, o);
  ASSERT_EQ(r.exit_code, 0) << args << "\n" << r.err;
}

// The step always answers write, so the rows are stored even if the change touched none of them. A
// failed assertion here returns from this helper only; the calling test carries on.
void mutate(const std::function<void(graph_store::Rows&)>& change) {
  graph_store::MutationStep step = [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    change(rows);
    return graph_store::StepAnswer::write;
  };
  // The path is worked out in the test process, so the built program sees these rows only while
  // both resolve the same state root.
  auto out = graph_store::mutate_rows(backlog::settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr,
                                      step);
  ASSERT_TRUE(out) << out.error().message();
}

// Rows are appended to what the graph holds, which lets a test add a node to the four from SetUp.
// Ids are not checked for duplicates.
void seed(std::vector<Json> rows) {
  graph_store::apply_defaults(rows, false);
  mutate([&](graph_store::Rows& all) { all.insert(all.end(), rows.begin(), rows.end()); });
}

// An id that matches no row changes nothing and is not reported here.
void set_field(const std::string& id, const char* key, Json value) {
  mutate([&](graph_store::Rows& all) {
    for (auto& r : all)
      if (r.contains("id") && r["id"] == id) r[key] = value;
  });
}

// A graph that cannot be read gives an empty list too, just like a node without children.
std::vector<Json> children_of(const std::string& id) {
  std::vector<Json> out;
  auto rows = graph_store::read_rows(backlog::settings::graph_path());
  if (rows)
    for (auto& r : *rows)
      if (r.contains("parent") && r["parent"] == id) out.push_back(r);
  return out;
}

constexpr const char* kUsage =
    "usage: jiv backlog target-binding (--stdin | --input <text> [--node <id>] [--plan-path <path>] [--phase "
    "init|start] [--allow-in-review]) [--env]\n";

struct TargetBinding : ::testing::Test {
  fs::path repo = tree() / "repo";
  // SetUp creates this worktree as ../linked, relative to repo, so the two paths have to stay
  // siblings.
  fs::path linked = tree() / "linked";
  fs::path fake = tree() / "fake";

  void SetUp() override {
    fs::create_directories(repo);
    // Naming the branch keeps the user's git defaults out of it; a later test relies on the main
    // checkout being on main.
    git(repo, "init -q -b main");
    write_file(repo / "a.txt", "a\n");
    // The options that the helper puts in front reach only the first git command. The commit after
    // && is a separate process and needs its identity given again.
    git(repo, "add -A && git -c user.name=t -c user.email=t@e commit -qm one");
    // Adding a remote only records the address. It supplies acme/app for a node that has a PR
    // number but no URL.
    git(repo, "remote add origin https://github.com/acme/app.git");
    git(repo, "worktree add -q -b feat/x ../linked");
    // The PR the nodes carry, as GitHub answers it: open, from feat/x.
    write_file(fake / "gh" / "api repos%acme%app%pulls%42.out",
               R"({"number":42,"state":"open","merged_at":null,"head":{"ref":"feat/x"}})");
    // The file name is the call's words with each slash turned into a percent sign, so a read of
    // repos/acme/app/pulls/43 gets this body. GitHub gives a merged PR the state closed as well;
    // merged_at tells the two apart.
    write_file(fake / "gh" / "api repos%acme%app%pulls%43.out",
               R"({"number":43,"state":"closed","merged_at":"2024-01-01T00:00:00Z","head":{"ref":"feat/x"}})");
    // No node carries PR 77 at first. The fork test attaches it to a child later.
    write_file(fake / "gh" / "api repos%acme%app%pulls%77.out",
               R"({"number":77,"state":"open","merged_at":null,"head":{"ref":"feat/x"}})");
    // The four nodes stand for no PR, a completed node, an open PR and a merged PR. The last has
    // its own type, priority, difficulty and plan so that a test can see which of them a child
    // takes over.
    seed({Json{{"id", "ab-10000001"}, {"title", "No PR yet"}, {"pr_number", nullptr}},
          Json{{"id", "ab-10000002"}, {"title", "Shipped"}, {"pr_number", 41},
               {"completed_at", "2024-01-02T00:00:00Z"}, {"status", "done"}},
          Json{{"id", "ab-10000003"}, {"title", "Open PR"}, {"pr_number", 42},
               {"pr_url", "https://github.com/acme/app/pull/42"}},
          Json{{"id", "ab-10000004"}, {"title", "Merged PR"}, {"pr_number", 43}, {"type", "bug"},
               {"priority", "p1"}, {"difficulty", "high"}, {"plan_path", "/plans/own.md"}}});
  }

  RunOptions opts(const fs::path& cwd, bool session = true) const {
    RunOptions o;
    o.env["JIV_TRACKER_BACKEND"] = std::nullopt;
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["PATH"] = fake_bin("gh").parent_path().string() + ":/usr/bin:/bin";
    // When the tests themselves run inside an agent session, these variables would reach the
    // program and tell it who is acting. Clearing them leaves the session argument in sole charge.
    for (const char* v : {"CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID", "GEMINI_SESSION_ID",
                          "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_NODE", "JIV_HARNESS_NAME",
                          "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE", "JIV_AGENT_HARNESS",
                          "JIV_AGENT_SESSION"})
      o.env[v] = std::nullopt;
    // This has to come after the loop, which clears the same variable.
    if (session) o.env["CLAUDE_CODE_SESSION_ID"] = "sess-target-1";
    o.cwd = cwd;
    return o;
  }

  ProcResult bind(std::vector<std::string> words, const RunOptions& o) const {
    words.insert(words.begin(), {bin("jiv-agents").string(), "backlog", "target-binding"});
    return run(words, o);
  }

  // Without --env a refusal or a fork also exits 0, so a nonzero status here is an error and not a
  // verdict. An answer that does not parse is recorded as a failure and returned as null.
  Json receipt(std::vector<std::string> words, const fs::path& cwd, bool session = true) const {
    auto r = bind(words, opts(cwd, session));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = json_text::parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? *doc : Json();
  }
  Json receipt(std::vector<std::string> words) const { return receipt(words, repo); }
};

// An unknown word or unusable standard input is named on a line before the usage text, while a
// wrong or missing --phase value gets the usage text alone.
TEST_F(TargetBinding, ArgumentErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "", "target-binding: unknown argument --bogus\n" + std::string(kUsage)},
      // A word from outside reaches the terminal with its controls shown.
      {{"-\033]0;x\007"}, "", "target-binding: unknown argument -\\x1b]0;x\\x07\n" + std::string(kUsage)},
      {{"--phase", "later"}, "", kUsage},
      {{"--input", "x", "--phase"}, "", kUsage},
      {{"--stdin"}, "not json", "target-binding: --stdin wants a JSON object\n" + std::string(kUsage)},
  };
  for (const auto& c : cases) {
    auto o = opts(repo);
    o.input = c.input;
    auto r = bind(c.words, o);
    EXPECT_EQ(r.exit_code, 2) << c.words[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  auto help = bind({"--help"}, opts(repo));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, kUsage);
}

// A node that was found comes back as both source and effective node, and an unknown id gives
// no_node. Carrying a PR number does not make a node delivered here: ab-10000002 has PR 41 but is
// completed, and it still continues. The open PR 42 is likewise left to the init phase when the
// phase is start.
TEST_F(TargetBinding, ContinueWithoutAShippedPr) {
  struct Case {
    std::vector<std::string> words;
    const char* reason;
    Json node;
  } cases[] = {
      {{}, "no_node", nullptr},
      // Two different nodes named: nothing says which one.
      {{"--input", "ab-10000001 and ab-10000003"}, "no_node", nullptr},
      {{"--node", "ab-99999999"}, "no_node", nullptr},
      {{"--node", "ab-10000001", "--allow-in-review", "--input", "more work"}, "not_delivered", "ab-10000001"},
      {{"--input", "ab-10000002 more work"}, "not_delivered", "ab-10000002"},
      {{"--node", "ab-10000003", "--phase", "start"}, "defer_to_init", "ab-10000003"},
  };
  for (const auto& c : cases) {
    Json r = receipt(c.words);
    EXPECT_EQ(r["verdict"], "continue") << r;
    EXPECT_EQ(r["reason"], c.reason) << r;
    EXPECT_EQ(r["source_node"], c.node);
    EXPECT_EQ(r["effective_node"], c.node);
    EXPECT_EQ(r["pr"], nullptr);
  }
}

TEST_F(TargetBinding, AdoptFromThePrsHeadAndRefuseFromTheMainCheckout) {
  // The node is named only in the free text. The worktree is on feat/x, which is the head branch
  // in the canned answer for PR 42, and that match is what allows adoption.
  Json adopt = receipt({"--input", "ab-10000003"}, linked);
  EXPECT_EQ(adopt["verdict"], "adopt") << adopt;
  EXPECT_EQ(adopt["reason"], "open_pr_worktree");
  EXPECT_EQ(adopt["pr"], 42);
  EXPECT_EQ(adopt["effective_node"], "ab-10000003");
  EXPECT_EQ(adopt["message"],
            "target binding: ADOPTED: re-binding this session to node ab-10000003 on the open PR #42 (branch feat/x is "
            "that PR's head). No new PR: drive this one with /jiv:ship pr check.");
  const std::string hint = "jiv do target start \"ab-10000003 <follow-up scope, one sentence>\"";
  // The second place is the directory that holds both checkouts but lies in neither.
  for (const fs::path& where : {repo, tree()}) {
    Json refuse = receipt({"--node", "ab-10000003"}, where);
    EXPECT_EQ(refuse["verdict"], "refused") << refuse;
    EXPECT_EQ(refuse["reason"], "existing_pr");
    EXPECT_EQ(refuse["pr"], 42);
    EXPECT_EQ(refuse["next"], hint);
    EXPECT_EQ(refuse["message"],
              "target binding: REFUSED: node ab-10000003 is in_review (PR #42). A fresh run would bind a second PR to a "
              "node whose own PR already shipped.\n\nPick ONE:\n  1) Address review on the existing PR: /jiv:ship pr "
              "check, from that PR's own worktree\n  2) New work beyond that PR gets its own child node:\n       " +
                  hint);
  }
  // A detached head proves nothing.
  git(linked, "checkout -q --detach");
  // The worktree is still at the same commit, but there is no branch name left to compare with the
  // PR's head. It stays detached for the rest of this test.
  EXPECT_EQ(receipt({"--node", "ab-10000003"}, linked)["reason"], "existing_pr");
  // A merged PR is no adoption even from its branch; in review, no scope is refused.
  Json missing = receipt({"--node", "ab-10000004", "--allow-in-review"});
  EXPECT_EQ(missing["reason"], "missing_scope");
  EXPECT_EQ(missing["message"],
            "target binding: REFUSED: node ab-10000004 already has PR #43. The in-review allowance mints a child node "
            "for follow-up work, and no follow-up scope was given.");
}

// One child is followed through its life: filed, found again, given a PR, then completed. The
// steps build on each other, so their order cannot be changed.
TEST_F(TargetBinding, ForkFilesTheChildOnceAndReusesIt) {
  // Without a provable session nothing is filed.
  Json unknown = receipt({"--node", "ab-10000004", "--input", "fork small tidy the docs", "--phase", "start"}, repo,
                         false);
  EXPECT_EQ(unknown["reason"], "actor_unknown") << unknown;
  // The leading words "fork small" are an instruction and are cut off: "fork small tidy the docs"
  // leaves the scope "tidy the docs".
  EXPECT_EQ(unknown["scope"], "tidy the docs");
  EXPECT_EQ(unknown["message"],
            "target binding: REFUSED: follow-up work on ab-10000004 needs a child node, and this process cannot prove "
            "which session would own its birth. Run it from a harness session.");
  EXPECT_TRUE(children_of("ab-10000004").empty());

  Json forked = receipt({"--node", "ab-10000004", "--input", "fork small tidy the docs", "--phase", "start",
                         "--plan-path", "/plans/child.md"});
  ASSERT_EQ(forked["verdict"], "forked") << forked;
  EXPECT_EQ(forked["reason"], "new_child");
  EXPECT_EQ(forked["reused"], false);
  EXPECT_EQ(forked["source_node"], "ab-10000004");
  EXPECT_EQ(forked["pr"], 43);
  EXPECT_EQ(forked["effective_plan"], "/plans/child.md");
  // The id is made up during the run, so the expected texts below are built from the one in the
  // receipt.
  const std::string child = forked["effective_node"].get<std::string>();
  EXPECT_EQ(forked["next"], "jiv do target start " + child + " --no-merge");
  EXPECT_EQ(forked["message"], "target binding: FORKED: ab-10000004 already has a PR, so this follow-up binds child " +
                                   child + " (filed). ab-10000004 stays open with its own PR and plan.");
  auto kids = children_of("ab-10000004");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0]["id"], child);
  EXPECT_EQ(kids[0]["title"], "Follow-up to ab-10000004: tidy the docs");
  EXPECT_EQ(kids[0]["details"], "tidy the docs");
  EXPECT_EQ(kids[0]["source_node_id"], "ab-10000004");
  EXPECT_EQ(kids[0]["source_kind"], "from_supervisor");
  // These three values match the ones seeded on ab-10000004, so the child takes them from its
  // source node.
  EXPECT_EQ(kids[0]["type"], "bug");
  EXPECT_EQ(kids[0]["priority"], "p1");
  EXPECT_EQ(kids[0]["difficulty"], "high");

  // The same scope again, quoted, through standard input: the child is found, not filed twice.
  auto o = opts(repo);
  // The quotes and the doubled space are there on purpose: both are ignored when scopes are
  // compared, so this still equals "tidy the docs".
  o.input = R"({"input":"\"tidy  the docs\"","node":"ab-10000004","phase":"start","plan_path":"/plans/own.md"})";
  auto again = bind({"--stdin", "--env"}, o);
  // With --env the exit status carries the verdict: 3 for forked here, 1 for refused further down
  // and 0 for continue. The fields are printed as key=value lines and the message goes to standard
  // error.
  EXPECT_EQ(again.exit_code, 3) << again.err;
  EXPECT_EQ(again.out, "verdict=forked\nreason=reused_child\nsource_node=ab-10000004\neffective_node=" + child +
                           "\npr=43\nnext=jiv do target start " + child + " --no-merge\n");
  EXPECT_NE(again.err.find("(reusing)"), std::string::npos) << again.err;
  EXPECT_EQ(children_of("ab-10000004").size(), 1u);
  // /plans/own.md is the plan seeded on the source node, so it is not passed on to the child,
  // whereas the different /plans/child.md given above was.
  Json reused = receipt({"--node", "ab-10000004", "--input", "tidy the docs", "--phase", "start", "--plan-path",
                         "/plans/own.md"});
  EXPECT_EQ(reused["reused"], true);
  EXPECT_EQ(reused["effective_plan"], nullptr);  // the node's own plan

  // A reused child carrying another PR: adopted from that PR's head, refused elsewhere.
  set_field(child, "pr_number", 77);
  Json on_head = receipt({"--node", "ab-10000004", "--input", "tidy the docs", "--phase", "start"}, linked);
  EXPECT_EQ(on_head["verdict"], "adopt") << on_head;
  EXPECT_EQ(on_head["effective_node"], child);
  EXPECT_EQ(on_head["pr"], 77);
  auto elsewhere = bind({"--node", "ab-10000004", "--input", "tidy the docs", "--phase", "start", "--env"}, opts(repo));
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_NE(elsewhere.out.find("reason=child_has_pr\n"), std::string::npos) << elsewhere.out;
  EXPECT_EQ(elsewhere.err, "target binding: REFUSED: follow-up " + child +
                               " already carries PR #77 for this scope. Drive that PR from its own worktree with "
                               "/jiv:ship pr check.\n");

  // A completed child delivered this scope already.
  set_field(child, "completed_at", "2024-03-01T00:00:00Z");
  Json delivered = receipt({"--node", "ab-10000004", "--input", "tidy the docs", "--phase", "start"});
  EXPECT_EQ(delivered["reason"], "already_delivered") << delivered;
  EXPECT_EQ(delivered["effective_node"], child);

  // Another scope is another child.
  Json other = receipt({"--node", "ab-10000004", "--input", "tidy the tests", "--phase", "start"});
  EXPECT_EQ(other["reason"], "new_child") << other;
  EXPECT_EQ(children_of("ab-10000004").size(), 2u);
}

TEST_F(TargetBinding, ThePrReadTakesTheOriginSlugOnlyWhenItIsPlain) {
  seed({Json{{"id", "ab-10000005"}, {"title", "Open PR without URL"}, {"pr_number", 42}}});
  // No URL on the node: the origin remote names the repository.
  EXPECT_EQ(receipt({"--node", "ab-10000005"}, linked)["verdict"], "adopt");
  // A remote whose owner/name is not a plain pair is never put into an API path.
  write_file(fake / "gh" / "api repos%ac me%app%pulls%42.out",
             R"({"number":42,"state":"open","merged_at":null,"head":{"ref":"feat/x"}})");
  // Linked worktrees share the repository's configuration, so changing the remote in repo also
  // changes what the call from linked sees. The answer file written above would lead to an
  // adoption if it were ever read, so existing_pr shows that it was not.
  git(repo, "remote set-url origin 'https://github.com/ac me/app.git'");
  EXPECT_EQ(receipt({"--node", "ab-10000005"}, linked)["reason"], "existing_pr");
  EXPECT_EQ(read_file(fake / "calls.jsonl").find("ac me"), std::string::npos);
}

// The main checkout is never a PR's worktree, asked from its top or from a
// subdirectory, even when the PR's head is the branch checked out there.
TEST_F(TargetBinding, TheMainCheckoutFromASubdirectoryAdoptsNothing) {
  write_file(fake / "gh" / "api repos%acme%app%pulls%44.out",
             R"({"number":44,"state":"open","merged_at":null,"head":{"ref":"main"}})");
  seed({Json{{"id", "ab-10000006"}, {"title", "PR from main"}, {"pr_number", 44},
             {"pr_url", "https://github.com/acme/app/pull/44"}}});
  fs::create_directories(repo / "sub");
  fs::create_directories(linked / "sub");
  // PR 44 has main as its head and repo is on main, so comparing branch names alone would adopt
  // here.
  for (const fs::path& where : {repo, repo / "sub"})
    EXPECT_EQ(receipt({"--node", "ab-10000006"}, where)["reason"], "existing_pr") << where;
  // The counterpart: a subdirectory of the linked worktree still adopts, so it is the main
  // checkout that rules adoption out, not the depth.
  EXPECT_EQ(receipt({"--node", "ab-10000003"}, linked / "sub")["verdict"], "adopt");
}

// The input is valid JSON but an array, so it is not the usage error that plain text gives.
// Neither the id inside it nor the one after --node is used, although that node has an open PR.
TEST_F(TargetBinding, StandardInputThatIsNoObjectAsksNothing) {
  auto o = opts(repo);
  o.input = R"(["ab-10000003"])";
  auto r = bind({"--node", "ab-10000003", "--stdin"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json_text::parse(r.out).value_or(Json())["reason"], "no_node") << r.out;
}

TEST_F(TargetBinding, AnUnreadableGraphRefusesOnlyANamedNode) {
  // A path below a regular file can be neither opened nor created, whatever rights the user
  // running the tests has.
  const fs::path blocker = tree() / "not-a-dir";
  write_file(blocker, "x\n");
  auto o = opts(repo);
  // Only the child process gets this state root; the test's own graph is left alone.
  o.env["JIV_STATE_DIR"] = (blocker / "state").string();
  // Both ways of naming a node are tried. After --node even "x" counts as a name, while free text
  // needs something shaped like an id.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--node", "x"}, {"--input", "ab-12345678 fix"}}) {
    auto r = bind(words, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto doc = json_text::parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ((*doc)["reason"], "graph_unreadable");
    EXPECT_EQ((*doc)["source_node"], nullptr);
    EXPECT_NE((*doc)["message"].get<std::string>().find("Nothing was claimed."), std::string::npos);
  }
  // Text without an id names no node, so the same broken state root does not stand in the way and
  // the run continues.
  auto loose = bind({"--input", "fix the docs", "--env"}, o);
  EXPECT_EQ(loose.exit_code, 0);
  // Searching backwards from position 0 can match only at the very start, so this checks the first
  // two lines and leaves the rest open.
  EXPECT_EQ(loose.out.rfind("verdict=continue\nreason=no_node\n", 0), 0u) << loose.out;
}

}  // namespace
}  // namespace jiv::testing
