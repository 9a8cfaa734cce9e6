// The front end's verbs the merge door, its gates and the operator questions
// run, served by the built `jiv` with no front end installed: the door reads a
// PR's facts through the real `jiv do pr info`, its coverage gate asks the real
// `jiv do pr coverage-check`, which answers from the
// review-coverage reads (the gh stand-in serving GitHub) and the journaled
// attestations; plan fidelity judges a plan against its checkout; a question
// is filed through the intake; an effect request's decision lands in the
// approvals store with the session that recorded it.
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "gates/effect/effect_requests.h"
#include "gates/effect/effect_store.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "merge/authorized_merge/authorized_merge.h"
#include "merge/probe_set/production_probes.h"
#include "needs/distress/help_router.h"
#include "session/finalize/outstanding_questions.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A checkout on "feature" with its origin at github.com's o/r, one commit, and
// the gh stand-in answering the review reads for PR 7 at that commit.
struct Checkout {
  fs::path co, fake, gh_only;
  std::string head;

  explicit Checkout(const std::string& name = "co")
      : co(tree() / name / "co"), fake(tree() / name / "fake"), gh_only(tree() / name / "gh-only") {
    fs::create_directories(fake / "gh");
    // gh alone on the search path: no front end anywhere jiv looks for one.
    fs::create_directories(gh_only);
    fs::create_symlink(fake_bin("gh"), gh_only / "gh");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/usr/bin/git", "init", "-q", "-b", "feature", co.string()},
          {"/usr/bin/git", "-C", co.string(), "remote", "add", "origin", "https://github.com/o/r.git"},
          {"/usr/bin/git", "-C", co.string(), "-c", "user.email=t@e", "-c", "user.name=t", "commit", "-q",
           "--allow-empty", "-m", "work"}}) {
      auto r = run(argv, {});
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    head = std::string(text::trim(run({"/usr/bin/git", "-C", co.string(), "rev-parse", "HEAD"}, {}).out));
    gh("pr view 7 --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author",
       R"({"state":"OPEN","number":7,"headRefName":"feature","headRefOid":")" + head +
           R"(","mergeable":"MERGEABLE","baseRefName":"main"})");
    gh("pr view 7 --json reviews", R"({"reviews":[]})");
    gh(R"(pr view 7 --json labels --jq [.labels[].name] | index("coverage-override") != null)", "false\n");
    gh("pr view 7 --json number,url,headRefOid,headRefName,baseRefName,state,body,autoMergeRequest",
       R"({"number":7,"url":"https://github.com/o/r/pull/7","headRefOid":")" + head +
           R"(","headRefName":"feature","baseRefName":"main","state":"OPEN","body":"","autoMergeRequest":null})");
  }

  void gh(const std::string& key, const std::string& out, int code = 0, const std::string& err = "") const {
    gh_answer(fake, key, out, err, code);
  }

  // The variables of every run: the real jiv for the gates, no front end, the
  // stand-ins for GitHub and the waiver reads.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"JIV_BIN", bin("jiv").string()},
            {"JIV_PY", std::nullopt},
            {"PATH", gh_only.string() + ":/usr/bin:/bin"},
            {"JIV_LOOPCHECK_GH_BIN", fake_bin("gh").string()},
            {"JIV_LOOPCHECK_JIV_BIN", fake_bin("jiv").string()},
            {"JIV_FAKE_DIR", fake.string()},
            {"JIV_SESSION_PID", std::nullopt},
            {"CLAUDE_CODE_SESSION_ID", std::nullopt},
            {"CLAUDE_SESSION_ID", std::nullopt},
            {"CODEX_THREAD_ID", std::nullopt}};
  }

  ProcResult jiv(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> extra = {}) const {
    words.insert(words.begin(), bin("jiv").string());
    RunOptions o;
    o.env = env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = co;
    return run(words, o);
  }

  void attest(const std::string& attester) const {
    write_file(paths::events_path(co),
               R"({"ts":"2026-01-01T00:00:00Z","type":"review_attestation","source":"hook","data":{"reviewer":"code-review","head_sha":")" +
                   head + R"(","branch":"feature","verdict":"pass","attester_session_id":")" + attester + "\"}}\n");
  }
};

TEST(CoverageCheckVerb, TheMergeDoorsCoverageGateIsAnsweredByTheRealJiv) {
  struct Case {
    const char* what;
    std::function<void(const Checkout&)> setup;
    int exit;
    std::string err;  ///< the verb's standard error, with "{h}" for the head's first 8
    std::optional<std::string> code;  ///< the gate's blocker; none for a pass
  };
  const std::vector<Case> cases = {
      {"no review", [](const Checkout&) {}, 3, "coverage-check: no review covers PR #7 at {h}\n",
       "review_coverage_uncovered"},
      {"another session's attestation", [](const Checkout& c) { c.attest("reviewer-s"); }, 0, "", std::nullopt},
      {"the author's own attestation", [](const Checkout& c) { c.attest("author-s"); }, 3,
       "coverage-check: PR #7 at {h} is reviewed only by its author's own session\n", "review_coverage_uncovered"},
      {"GitHub cannot be read",
       [](const Checkout& c) {
         c.gh("pr view 7 --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author", "",
              1, "HTTP 502\n");
       },
       4, "", "review_coverage_unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Checkout k(std::to_string(&c - cases.data()));
    // The author is the session the checkout's target manifest names.
    write_file(k.co / ".jiv" / "target-state.md", "---\nharness_session_id: author-s\n---\n");
    c.setup(k);
    auto r = k.jiv({"do", "pr", "coverage-check", "7", "--recompute"});
    EXPECT_EQ(r.exit_code, c.exit) << r.err << r.out;
    std::string err = c.err;
    if (auto at = err.find("{h}"); at != std::string::npos) err.replace(at, 3, k.head.substr(0, 8));
    if (c.exit == 4) {
      EXPECT_EQ(r.err.rfind("coverage-check: review coverage of PR #7 is unknown: ", 0), 0u) << r.err;
    } else if (c.exit != 0) {
      EXPECT_EQ(r.err, err);
    } else {
      EXPECT_EQ(Json::parse(r.out)["coverage"], "covered") << r.out;
    }

    // The door's production gate reaches the same verb through the jiv beside it.
    EnvScope scope(k.env());
    auto probes = probe_set::production_probes({});
    ASSERT_TRUE(probes.coverage_gate);
    auto answer = probes.coverage_gate(k.co, 7);
    if (!c.code) {
      EXPECT_FALSE(answer.blocker) << answer.blocker->detail;
      continue;
    }
    ASSERT_TRUE(answer.blocker);
    EXPECT_EQ(answer.blocker->code, *c.code);
    if (c.exit == 3) {
      EXPECT_EQ(answer.blocker->detail, "unreviewed merge refused: " + err.substr(0, err.size() - 1));
    }
  }
}

// A machine with neither the coverage adapter nor a configured program: the
// reads go to GitHub's own `gh` on the search path.
TEST(CoverageCheckVerb, WithoutTheAdapterGhItselfAnswersTheReads) {
  const Checkout k;
  k.attest("reviewer-s");
  write_file(k.co / ".jiv" / "target-state.md", "---\nharness_session_id: author-s\n---\n");
  auto r = k.jiv({"do", "pr", "coverage-check", "7"}, {{"JIV_LOOPCHECK_GH_BIN", std::nullopt}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string calls = read_file(k.fake / "calls.jsonl");
  EXPECT_NE(calls.find(R"("argv":["gh","pr","view","7","--json","state,number,headRefName,headRefOid,mergeable,)"),
            std::string::npos)
      << calls;
}

// The whole decision of the door with its production facts read, coverage gate
// and covered head (the real jiv, the journal), every other gate passing. The review flow
// has recorded the head as covered by a review beside its author; at merge time
// the gate recomputes: the PR merges, or, with GitHub unreadable then, the merge
// stops on the unknown answer and nothing is merged.
TEST(CoverageCheckVerb, ACoveredPrGoesThroughTheDoorToAMergeAndAnUnreadableOneStops) {
  using namespace authorized_merge;
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "readable" : "unreadable");
    const Checkout k(readable ? "readable" : "unreadable");
    write_file(k.co / ".jiv" / "target-state.md", "---\nharness_session_id: author-s\n---\n");
    write_file(k.co / ".jiv" / "config.toml", "[auto_merge]\nenabled = true\nmerge_strategy = \"squash\"\n");
    k.attest("reviewer-s");
    ASSERT_EQ(k.jiv({"do", "pr", "coverage-check", "7"}).exit_code, 0);
    if (!readable)
      k.gh("pr view 7 --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author", "", 1,
           "HTTP 502\n");
    EnvScope scope(k.env());
    // The facts come from the real `jiv do pr info`, GitHub's view served by the stand-in.
    Probes p = probe_set::production_probes({});
    // The operator's authority for this head, read through the decisions verb.
    p.jiv_shell = [](const Probes::Path&, const std::vector<std::string>&) -> Result<ShellRun, std::string> {
      return ShellRun{R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator"}]})",
                      "", 0};
    };
    auto pass = [](const Probes::Path&, const PrFacts&) { return GateVerdict::pass(); };
    p.node_binding = p.dispatch_hold = p.base_lineage = p.merge_result = p.ci_base = p.pr_hold = pass;
    p.outside_pr = [](const Probes::Path&, const PrFacts&) { return Admission{Admission::Kind::admitted, {}}; };
    p.review_hold = [](const Probes::Path&, std::uint64_t) { return GateVerdict::pass(); };
    p.main_red_run = [](const Probes::Path&) -> std::optional<RedRun> { return std::nullopt; };
    p.main_repair_hold = [](const Probes::Path&, const PrFacts&) -> std::optional<std::string> { return std::nullopt; };
    p.visual_approval_blocker = [](const Probes::Path&, std::uint64_t, const std::string&) -> std::optional<Blocker> {
      return std::nullopt;
    };
    p.checks_read = [](const Probes::Path&, std::uint64_t) {
      ChecksRead c;
      c.verdict = "green";
      c.optional_reviews_unresolved = ChecksRead::Unresolved{true, 0};
      return c;
    };
    p.stub_manifest_gate = [](const Probes::Path&, const std::vector<json_text::Json>&, std::uint64_t)
        -> std::optional<Blocker> { return std::nullopt; };
    p.plan_fidelity_blocker = p.overlap_blocker = [](const Probes::Path&, std::uint64_t) -> std::optional<Blocker> {
      return std::nullopt;
    };
    std::vector<std::vector<std::string>> merges;
    p.run_gh = [&](const Probes::Path&, const std::vector<std::string>& args) -> Result<GhRun, std::string> {
      merges.push_back(args);
      return GhRun{true, ""};
    };
    p.record_outcome = [](const Request&, const PrFacts&, const std::string&, const Outcome&) {};
    Request r;
    r.cwd = k.co;
    r.pr = 7;
    r.effect = Effect::merge;
    r.approved = false;
    r.require_checks = true;
    const Outcome o = run_observed(p, Effect::merge, r);
    if (readable) {
      EXPECT_EQ(o.kind, Outcome::Kind::merged) << o.text();
      EXPECT_EQ(merges, (std::vector<std::vector<std::string>>{
                            {"pr", "merge", "7", "--squash", "--match-head-commit", k.head}}));
    } else {
      EXPECT_NE(o.kind, Outcome::Kind::merged) << o.text();
      EXPECT_NE(o.text().find("coverage probe failed, merge refused: coverage-check: review coverage of PR #7 is "
                              "unknown: "),
                std::string::npos)
          << o.text();
      EXPECT_TRUE(merges.empty());
    }
  }
}

TEST(PrInfoVerb, ThePrsFactsComeFromGitHubsViewAndAFailedReadSaysWhy) {
  const Checkout k;
  auto r = k.jiv({"do", "pr", "info", "7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"pr":7,"url":"https://github.com/o/r/pull/7","head_sha":")" + k.head +
                       R"(","head_ref":"feature","base_ref":"main","state":"OPEN","body":"","auto_merge":null})"
                       "\n");
  k.gh("pr view --json number,url,headRefOid,headRefName,baseRefName,state,body,autoMergeRequest", "", 1,
       "no pull requests found for branch \"feature\"\n");
  auto none = k.jiv({"do", "pr", "info"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "do pr info: gh pr view failed: no pull requests found for branch \"feature\"\n");
  EXPECT_EQ(none.out, "");
}

TEST(PlanFidelityVerb, APlanIsRefusedForATaskWhoseSurfaceTheCheckoutLacks) {
  const Checkout k;
  write_file(k.co / "src" / "a.cpp", "int a;\n");
  write_file(k.co / "untracked" / "b.cpp", "int b;\n");
  ASSERT_EQ(run({"/usr/bin/git", "-C", k.co.string(), "add", "src/a.cpp"}, {}).exit_code, 0);
  write_file(k.co / "plans" / "p.md",
             "# Plan\n\n## Execution Strategy\n```yaml\ntasks:\n  - id: \"1.1\"\n    surface: [src/*.cpp]\n"
             "  - id: \"1.2\"\n    surface: [untracked/]\n  - id: \"1.3\"\n    surface: []\nwaves:\n  - tasks: [\"1.1\", "
             "\"1.2\"]\n```\n");
  write_file(k.co / "plans" / "none.md", "# Plan\n\nno strategy\n");
  struct Case {
    std::vector<std::string> words;
    int exit;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"plan", "fidelity", "plans/p.md", "--json"}, 0,
       R"({"refused":true,"reason":"plan has unjoined deliverables: task 1.2 names a surface the checkout holds nothing on","unjoined":["1.2"]})"
       "\n",
       ""},
      {{"do", "plan", "fidelity", "plans/none.md", "--json"}, 0, "{\"refused\":false,\"unjoined\":[]}\n", ""},
      {{"plan", "fidelity", "plans/gone.md", "--json"}, 1, "",
       "plan fidelity: plans/gone.md: plan could not be read: No such file or directory\n"},
      {{"plan", "fidelity"}, 2, "", "plan fidelity: a plan path is required\nusage: jiv plan fidelity <plan-path> [--json]\n"},
  };
  for (const auto& c : cases) {
    auto r = k.jiv(c.words);
    EXPECT_EQ(r.exit_code, c.exit) << c.words[2];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Outside a repository the tracked files cannot be read: no answer.
  const fs::path plain = tree() / "plain";
  write_file(plain / "p.md", read_file(k.co / "plans" / "p.md"));
  RunOptions o;
  o.env = k.env();
  o.cwd = plain;
  auto outside = run({bin("jiv").string(), "plan", "fidelity", "p.md", "--json"}, o);
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_EQ(outside.err, "plan fidelity: the checkout's tracked files cannot be read\n");
  // Once the missing surface is tracked, the plan holds.
  ASSERT_EQ(run({"/usr/bin/git", "-C", k.co.string(), "add", "untracked/b.cpp"}, {}).exit_code, 0);
  EXPECT_EQ(k.jiv({"plan", "fidelity", "plans/p.md", "--json"}).out, "{\"refused\":false,\"unjoined\":[]}\n");
}

TEST(OutstandingAskVerb, TheCallersFormsAreFiledThroughTheIntake) {
  const Checkout k;
  // The finalize form: a pin with its note and node.
  auto pin = k.jiv({"inbox", "outstanding", "ask", "resume the quiet worker", "--ask", "resume it, then clear", "--node",
                    "ab-1"});
  ASSERT_EQ(pin.exit_code, 0) << pin.err;
  ASSERT_EQ(pin.out.rfind("outstanding: recorded q-", 0), 0u) << pin.out;
  const std::string qid = pin.out.substr(22, pin.out.find('.') - 22);
  const fs::path index_path = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  const std::string index = event_store::journal_text(index_path, {"operator_question"});
  EXPECT_NE(index.find(R"("question_id":")" + qid + R"(","question":"resume the quiet worker")"), std::string::npos)
      << index;
  EXPECT_NE(index.find(R"("ask":"resume it, then clear","node":"ab-1")"), std::string::npos) << index;

  // A question with no context is turned away by the intake, nothing filed.
  auto bare = k.jiv({"inbox", "outstanding", "ask", "which one?"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.err.rfind("outstanding: refused: a question needs why, two options, a recommendation", 0), 0u)
      << bare.err;
  EXPECT_EQ(event_store::journal_text(index_path, {"operator_question"}), index);

  // The question-page form reads the page; a page that is missing is usage.
  auto missing = k.jiv({"inbox", "outstanding", "ask", "--question-file", (tree() / "none.md").string(), "--subject", "s"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err.rfind("outstanding: cannot read the question file ", 0), 0u) << missing.err;
}

TEST(OutstandingAskVerb, AHelpNobodyElseCanClearReachesTheUsersQuestionsThroughTheRealJiv) {
  const Checkout k;
  auto env = k.env();
  env["JIV_LOOPCHECK_JIV_BIN"] = bin("jiv").string();
  EnvScope scope(env);
  // No claim holds the node, so the help climbs the ladder to the user.
  help_router::route_emitted_distress(k.co, "run-9", std::string("ab-7"), distress::HelpClass::held, "claim stuck",
                                      std::nullopt, 0, "turn-1");
  help_router::route_emitted_distress(k.co, "run-9", std::nullopt, distress::HelpClass::held, "still stuck",
                                      std::nullopt, 1, "turn-2");
  const fs::path index_path = provider_cap::questions_path(paths::AgentsHome::from_env().path());
  std::vector<Json> filed;
  std::istringstream lines(event_store::journal_text(index_path, {"operator_question"}));
  for (std::string line; std::getline(lines, line);)
    if (auto v = Json::parse(line, nullptr, false); v.is_object()) filed.push_back(v["data"]);
  ASSERT_EQ(filed.size(), 2u);
  EXPECT_EQ(filed[0]["question"], "help-router [held]: claim stuck | node: ab-7 | from run run-9 at ladder rung 3");
  EXPECT_EQ(filed[0]["ask"], help_router::unblock_action("run-9"));
  EXPECT_EQ(filed[0]["node"], "ab-7");
  EXPECT_EQ(filed[1]["question"], "help-router [held]: still stuck | from run run-9 at ladder rung 3");
  EXPECT_FALSE(filed[1].contains("node") && filed[1]["node"].is_string()) << filed[1].dump();
}

TEST(OutstandingListVerb, TheFinalizerSeesWhetherASessionAlreadyAskedThroughTheRealJiv) {
  const Checkout k;
  EnvScope scope(k.env());
  const std::string session = "0A1B2C3D-1111-4222-8333-444455556666";
  EXPECT_FALSE(finalize::session_already_filed(k.co, session)) << "nothing asked yet";
  auto pin = k.jiv({"inbox", "outstanding", "ask", "please confirm the rollout?", "--ask", "confirm it", "--node", "ab-1"},
                   {{"CLAUDE_CODE_SESSION_ID", session}});
  ASSERT_EQ(pin.exit_code, 0) << pin.err;
  const std::string qid = pin.out.substr(22, pin.out.find('.') - 22);

  auto listed = k.jiv({"inbox", "outstanding", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  auto doc = Json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << listed.out;
  ASSERT_EQ(doc["questions"].size(), 1u) << listed.out;
  EXPECT_EQ(doc["questions"][0]["id"], qid);
  EXPECT_EQ(doc["questions"][0]["question"], "please confirm the rollout?");
  EXPECT_EQ(doc["questions"][0]["session_id"], session);
  EXPECT_EQ(doc["questions"][0]["node"], "ab-1");
  EXPECT_TRUE(finalize::session_already_filed(k.co, session));
  EXPECT_FALSE(finalize::session_already_filed(k.co, "0A1B2C3E-1111-4222-8333-444455556666"));

  auto extra = k.jiv({"inbox", "outstanding", "--json", "--all"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "outstanding: unexpected argument --all\nusage: jiv inbox outstanding --json\n");
}

TEST(ApprovalsDecideVerb, TheDecisionIsStoredWithTheSessionThatRecordedIt) {
  const Checkout k;
  const fs::path db = effect_gate::default_db_path(k.co).value();
  std::string digest;
  {
    auto conn = effect_gate::open_db(db);
    ASSERT_TRUE(conn) << conn.error();
    const auto effect = *effect_map::map_bash_command("gws gmail send --to ops-team");
    digest = effect_gate::submit(*conn, db, std::nullopt,
                                 effect_gate::hook_request("ses_A", "t", effect, time_text::Clock::now()))
                 .value();
  }
  // An agent session stamped live: its id is the transport the gate checks the
  // operator's turns against.
  const std::map<std::string, std::optional<std::string>> agent = {
      {"JIV_SESSION_PID", std::to_string(::getpid())},
      {"JIV_SESSION_HARNESS", "claude"},
      {"CLAUDE_CODE_SESSION_ID", "ses_Agent"}};
  auto usage = k.jiv({"inbox", "approvals", "decide", digest, "--approve"}, agent);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err.rfind("jiv inbox approvals decide: --as names the deciding principal\n", 0), 0u) << usage.err;

  auto unknown = k.jiv({"inbox", "approvals", "decide", std::string(64, '0'), "--as", "ops", "--approve"}, agent);
  EXPECT_EQ(unknown.exit_code, 3);
  EXPECT_EQ(unknown.err, "jiv inbox approvals decide: refused: no effect request was filed under " +
                             std::string(64, '0') + "\n");

  auto done = k.jiv({"inbox", "approvals", "decide", digest, "--as", "ops", "--approve"}, agent);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(done.out, "approvals: " + digest + " approved by ops\n");
  auto again = k.jiv({"inbox", "approvals", "decide", digest, "--as", "ops", "--decline"}, agent);
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_EQ(again.err, "jiv inbox approvals decide: refused: request " + digest + " is already decided (approved)\n");

  auto conn = effect_gate::open_db(db);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->query_text("SELECT transport FROM decisions WHERE request_digest = ?", digest).value(),
            std::optional<std::string>("session:ses_Agent"));
  EXPECT_EQ(conn->query_text("SELECT deciding_principal_id || ' ' || decision FROM decisions").value(),
            std::optional<std::string>("ops approved"));
}

// With the front end installed the verbs are its own: each goes to it
// unchanged and this jiv decides nothing.
TEST(GateVerbsWithAFrontEnd, EachVerbIsHandedToTheFrontEndAsGiven) {
  const Checkout k;
  const std::vector<std::vector<std::string>> forms = {
      {"do", "pr", "info", "7"},
      {"do", "pr", "coverage-check", "7", "--recompute"},
      {"plan", "fidelity", "plans/p.md", "--json"},
      {"do", "plan", "fidelity", "plans/p.md", "--json"},
      {"inbox", "outstanding", "ask", "--question-file", "q.md", "--node", "ab-1", "--subject", "s"},
      {"inbox", "outstanding", "--json"},
      {"inbox", "approvals", "decide", "d1", "--as", "ops", "--approve"}};
  // The stand-in serves the outstanding document (the board reads it) and none
  // of the others: its answer, or its own refusal, shows who answered.
  fs::create_directories(k.fake / "answers");
  write_file(k.fake / "answers" / "outstanding.json", "{\"from\":\"stand-in\"}\n");
  for (const auto& words : forms) {
    auto r = k.jiv(words, {{"JIV_PY", fake_bin("jiv-py").string()}});
    if (words == std::vector<std::string>{"inbox", "outstanding", "--json"}) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out, "{\"from\":\"stand-in\"}\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "jiv-py (stand-in): unsupported verb\n");
  }
  std::vector<std::vector<std::string>> seen;
  const std::string log = read_file(k.fake / "calls.jsonl");
  for (std::size_t at = 0; at < log.size();) {
    const auto nl = log.find('\n', at);
    auto rec = Json::parse(log.substr(at, nl - at), nullptr, false);
    at = nl == std::string::npos ? log.size() : nl + 1;
    if (rec.is_object() && rec["program"] == "jiv-py") seen.push_back(rec["argv"].get<std::vector<std::string>>());
  }
  EXPECT_EQ(seen, forms);
  EXPECT_FALSE(fs::exists(effect_gate::default_db_path(k.co).value())) << "no decision was written here";
}

}  // namespace
}  // namespace jiv::testing
