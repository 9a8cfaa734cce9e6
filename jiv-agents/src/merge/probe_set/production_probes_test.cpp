/*
 * Checks the production probe set by calling its probes directly against scripted `gh` and `jiv`
 * programs found through the environment, then by running a whole merge decision. The direct tests
 * build the set once and change the files or variables behind it between calls, so they also show
 * that answers are read at call time. The last test drives `run_observed` through
 * `AdmissionWorld`, which replaces the gates it is not about and leaves the live PR read and the
 * decisions verb to decide. In that world a PR must be opened, and its decisions reply written,
 * before the merge is asked for.
 */
#include "merge/probe_set/production_probes.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "merge/authorized_merge/decision.h"
#include "merge/holds/testing/gh_model.h"

namespace jiv::probe_set {
namespace {

using namespace authorized_merge;

namespace fs = std::filesystem;

// Which operations of a `Probes` are filled, in the record's order.
std::vector<bool> filled(const Probes& p) {
  // Converting a `std::function` to bool tells whether it holds a target, without calling it. The
  // position in this list is what the expected vectors compare, so a new entry must be added to
  // both expectations at the same index.
  return {bool(p.base_lineage), bool(p.merge_result),     bool(p.live_lanes), bool(p.checks_read),
          bool(p.review_hold),  bool(p.node_binding),     bool(p.release_slot), bool(p.main_repair_hold),
          bool(p.run_gh),       bool(p.ci_base),          bool(p.jiv_shell),  bool(p.take_slot),
          bool(p.dispatch_hold)};
}

// A checks reader that says nothing: the status door's own is handed in above.
ChecksRead no_checks(const std::filesystem::path&, std::uint64_t) { return {}; }

TEST(ProductionProbes, EveryOperationIsFilledAndTheUpperOnesOnlyHere) {
  // An operation left empty would throw inside a decision instead of answering.
  EXPECT_EQ(filled(production_probes(no_checks)), std::vector<bool>(13, true));
  // The false entries are indexes 0, 1, 3 and 12: base lineage, merge result, checks read and
  // dispatch hold. Those are the ones the standalone set leaves empty and the production set has
  // to supply.
  EXPECT_EQ(filled(standalone_probes()), (std::vector<bool>{false, false, true, false, true, true, true, true, true,
                                                            true, true, true, false}));
}

TEST(ProductionProbes, TheUpperProbesAnswerThroughTheirHomes) {
  const fs::path dir = testing::tree() / "plain";
  fs::create_directories(dir);
  // Declared before the probes because the reader keeps a reference to it and writes to it when
  // called.
  std::vector<std::pair<fs::path, std::uint64_t>> asked;
  const Probes p = production_probes([&asked](const fs::path& cwd, std::uint64_t pr) {
    asked.emplace_back(cwd, pr);
    ChecksRead c;
    c.verdict = "pending";
    return c;
  });
  // A head of forty equal letters has the length of a real commit id but names no commit in any
  // repository here.
  PrFacts f;
  f.number = 3;
  f.head_sha = std::string(40, 'a');
  f.head_ref = "topic";
  f.base_ref = "main";
  // No backlog project: the dispatch-hold probe finds nothing to hold.
  EXPECT_EQ(p.dispatch_hold(dir, f), GateVerdict::pass());
  // The checks are read by the reader handed in, and by nothing else.
  EXPECT_EQ(p.checks_read(dir, 3).verdict, "pending");
  // One entry after two probe calls: the dispatch-hold probe did not go through the reader, and
  // the path and PR number arrived unchanged.
  EXPECT_EQ(asked, (std::vector<std::pair<fs::path, std::uint64_t>>{{dir, 3}}));
  // Without an origin the lineage cannot be read, and it is never a pass.
  EXPECT_EQ(p.base_lineage(dir, f).kind, GateVerdict::Kind::unknown);
}

TEST(ProductionProbes, TheCoverageGateAsksTheVerbAndTheJournalsReviewBesideTheAuthor) {
  const fs::path dir = testing::tree() / "plain";
  fs::create_directories(dir);
  // The variables carry the PR number, so the refusal (exit 3 and its stderr line) is scripted for
  // PR 8 alone, and PR 7 can be asked in the same test without meeting it.
  testing::JivStandIn jiv({{"FAKE_JIV_COVERAGE_8_EXIT", "3"}, {"FAKE_JIV_COVERAGE_8_STDERR", "head abc has no review\n"}});
  const Probes p = production_probes(no_checks);
  // The verb covers PR 7, but no journaled review beside the author's own does.
  EXPECT_EQ(p.coverage_gate(dir, 7).blocker,
            Blocker::held("review_coverage_uncovered",
                          "unreviewed merge refused: no review beside the PR author's own covers this head"));
  // The verb's own stderr line, less its newline, becomes the detail behind the fixed "unreviewed
  // merge refused: " prefix. PR 7 above gets the gate's own wording because there the verb did not
  // refuse.
  EXPECT_EQ(p.coverage_gate(dir, 8).blocker,
            Blocker::held("review_coverage_uncovered", "unreviewed merge refused: head abc has no review"));
  // The journaled event names a review produced by `github_app`, which counts as one beside the
  // author's own. It is written after the probes were built, so the next call passes only if the
  // gate reads the journal afresh.
  testing::write_file(paths::events_path(dir),
                      R"({"type":"review_coverage","data":{"coverage":"covered","reviewed_count":1,"head_sha":"abc",)"
                      R"("verdicts":[{"verdict":"reviewed","producer":"github_app"}]}})"
                      "\n");
  const CoverageGate covered = p.coverage_gate(dir, 7);
  EXPECT_EQ(covered.blocker, std::nullopt);
  EXPECT_EQ(covered.note, std::nullopt);
  {
    // An exit of 0 with an "override: " line on stdout still clears the gate, and the text after
    // that prefix comes back as the note. The scope ends with the block, which puts the variables
    // back.
    testing::EnvScope knobs({{"FAKE_JIV_COVERAGE_EXIT", "0"}, {"FAKE_JIV_COVERAGE_STDOUT", "override: waived by the operator\n"}});
    EXPECT_EQ(p.coverage_gate(dir, 7).note, "waived by the operator");
  }
  const std::string calls = testing::read_file(testing::tree() / "fake" / "calls.jsonl");
  std::size_t asked = 0;
  // Moving on by one after a match keeps `find` from returning the same place again. The count is
  // 3 because PR 7 was asked three times in this test; the call for PR 8 has another number in its
  // arguments and does not match. Each ask thus reached the verb with `--recompute`.
  for (std::size_t at = 0; (at = calls.find(R"("coverage-check","7","--recompute")", at)) != std::string::npos; ++at) ++asked;
  EXPECT_EQ(asked, 3u);
}

TEST(ProductionProbes, TheCiBaseOfAPrBehindItsBaseIsStaleOnlyWhereTheBaseMovedUnderItsFiles) {
  const fs::path dir = testing::tree() / "plain";
  const fs::path bin = testing::tree() / "bin";
  fs::create_directories(dir);
  // A gh that answers the three reads of the freshness probe from files.
  testing::write_file(bin / "gh",
                      "#!/bin/sh\ncase \"$*\" in\n"
                      "  *'-q .behind_by'*|*'--jq .behind_by'*) echo 2 ;;\n"
                      "  *'pulls/3/files'*) cat \"$GH_FILES\" ;;\n"
                      "  *compare/topic...main*) cat \"$GH_MOVED\" ;;\n"
                      "  *) exit 1 ;;\nesac\n");
  // The script has to be executable, or the search along PATH would pass over it. Its last case
  // exits 1, so a read the test did not foresee fails instead of getting an empty answer.
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const fs::path files = testing::tree() / "files", moved = testing::tree() / "moved";
  // The scripted `gh` comes first on PATH, while /usr/bin and /bin stay there because the script
  // itself needs `cat`. The two variables tell it which files hold the answers, so a later step
  // changes an answer by rewriting a file.
  testing::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"GH_FILES", files.string()}, {"GH_MOVED", moved.string()}});
  PrFacts f;
  f.number = 3;
  f.head_sha = std::string(40, 'c');
  f.head_ref = "topic";
  f.base_ref = "main";
  const Probes p = production_probes(no_checks);
  // Both sides change README.md, yet the verdict is a pass: that shared file does not make the
  // base stale. The source files differ, src/a.cpp against src/b.cpp.
  testing::write_file(files, "src/a.cpp\nREADME.md\n");
  testing::write_file(moved, R"({"truncated":false,"names":["README.md","src/b.cpp"]})");
  EXPECT_EQ(p.ci_base(dir, f), GateVerdict::pass());
  // Now src/a.cpp is on both sides, so the same count of 2 commits behind blocks, and the message
  // names the shared file.
  testing::write_file(moved, R"({"truncated":false,"names":["src/a.cpp"]})");
  EXPECT_EQ(p.ci_base(dir, f),
            GateVerdict::block("ci_base_stale: PR is 2 behind its base and the newer commits touch files it changes (src/a.cpp)"));
  // A truncated list proves nothing by being empty: the overlapping file could be among the names
  // cut off. The probe therefore blocks rather than reading it as no overlap.
  testing::write_file(moved, R"({"truncated":true,"names":[]})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p.ci_base(dir, f),
            GateVerdict::block("ci_base_stale: PR is 2 behind its base and the file overlap is unreadable"));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("caps at 300"), std::string::npos);
}

TEST(ProductionProbes, MainsRedRunAndTheVisualGateReadThroughGh) {
  const fs::path dir = testing::tree() / "plain";
  const fs::path bin = testing::tree() / "bin";
  fs::create_directories(dir);
  // A gh that answers main's branch and runs, and the PR's files, from files.
  testing::write_file(bin / "gh",
                      "#!/bin/sh\ncase \"$*\" in\n"
                      "  *branches/main) cat \"$GH_BRANCH\" ;;\n"
                      "  *'runs?head_sha=h1&event=push&per_page=100') cat \"$GH_RUNS\" ;;\n"
                      "  *'runs?branch=main&per_page=100') echo '{}' ;;\n"
                      "  *'pulls/3/files'*) echo ui/a.css ;;\n"
                      "  *) exit 1 ;;\nesac\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  const fs::path branch = testing::tree() / "branch", runs = testing::tree() / "runs";
  // The run is completed, failed and carries the same head h1 as the branch answer below. The
  // script matches the runs query with h1 in it, so this file is served only when the probe first
  // took the commit from the branch read.
  testing::write_file(runs, R"({"workflow_runs":[{"name":"CI","head_sha":"h1","status":"completed",)"
                            R"("conclusion":"failure","created_at":"2026-01-01T00:00:00Z"}]})");
  testing::EnvScope env(
      {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"GH_BRANCH", branch.string()}, {"GH_RUNS", runs.string()}});
  const Probes p = production_probes(no_checks);
  testing::write_file(branch, R"({"commit":{"sha":"h1"}})");
  auto run = p.main_red_run(dir);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->workflow, "CI");
  EXPECT_EQ(run->sha, "h1");
  // Without a commit id there is no head to ask runs for, and the probe answers with no run.
  testing::write_file(branch, R"({"commit":{}})");
  EXPECT_FALSE(p.main_red_run(dir)) << "a reading that fails refuses nothing";

  EXPECT_EQ(p.visual_approval_blocker(dir, 3, std::string(40, 'c')), std::nullopt) << "no paint configured";
  testing::write_file(dir / ".jiv/config.toml", "[merge]\nvisual_paint_paths = [\"ui/**\"]\n");
  testing::JivStandIn jiv;
  auto held = p.visual_approval_blocker(dir, 3, std::string(40, 'c'));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->code, "visual_approval");
  EXPECT_EQ(held->cls, Blocker::Class::held);
  EXPECT_TRUE(held->detail.starts_with("PR 3 touches the paint surface the config lists (ui/a.css)")) << held->detail;
}

// The chat approval as the real decisions verb (`jiv`, forwarding to
// `jiv-agents`) lists it from a real store, and the operator's prompt into the
// recording session from a real agents journal.
TEST(ProductionProbes, TheVisualGateClearsOnARoleDecisionTheRealVerbListsFromAnAttendedTurn) {
  const fs::path dir = testing::tree() / "plain";
  const fs::path bin = testing::tree() / "bin";
  fs::create_directories(dir);
  testing::write_file(bin / "gh", "#!/bin/sh\ncase \"$*\" in\n  *'pulls/3/files'*) echo ui/a.css ;;\n  *) exit 1 ;;\nesac\n");
  fs::permissions(bin / "gh", fs::perms::owner_all);
  testing::write_file(dir / ".jiv/config.toml", "[merge]\nvisual_paint_paths = [\"ui/**\"]\n");
  const std::string head(40, 'c');
  testing::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"}, {"JIV_BIN", testing::bin("jiv").string()},
                         {"JIV_HOME", std::nullopt}, {"JIV_PY", std::nullopt}});
  const fs::path store = testing::tree() / "home" / ".jiv" / "decisions.jsonl";
  // The approval names the PR and the full head commit, and its authority is "role", not the
  // operator. Its `actor_session`, ses_lead, is what ties it to a prompt in the agents journal.
  const std::string approval =
      R"({"ts":"2027-01-15T08:00:00Z","type":"operator_decision","source":"decide","data":{"decision_id":"d-00000001",)"
      R"("decision":"Approved: PR 3 at )" + head +
      R"(","subject":"n-1","authority_source":"role","rationale":"user in chat: ship it",)"
      R"("trace":{"actor_session":"ses_lead"}}})";
  testing::write_file(store, approval + "\n");
  const Probes p = production_probes(no_checks);
  // The ruling is already in the store here, so this first hold shows that a role's word alone
  // does not clear the gate.
  auto held = p.visual_approval_blocker(dir, 3, head);
  ASSERT_TRUE(held) << "no operator prompt into the lead's session";
  EXPECT_EQ(held->code, "visual_approval");

  // The operator typed into the lead's session four minutes before the ruling.
  testing::write_file(paths::AgentsHome::from_env().events_jsonl(),
                      R"({"ts":"2027-01-15T07:56:00Z","type":"operator_submit","source":"daemon","data":{"mux_session":"s1",)"
                      R"("pane":"%3","via":"pane","resolution":"ok","harness_session":"ses_lead","submit_ms":1799999760000}})"
                      "\n");
  // The gate clears because the prompt's `harness_session` equals the ruling's `actor_session` and
  // the prompt came first: 1799999760000 ms is 07:56:00Z, 240 seconds before the ruling at
  // 08:00:00Z.
  EXPECT_EQ(p.visual_approval_blocker(dir, 3, head), std::nullopt);
  EXPECT_TRUE(p.visual_approval_blocker(dir, 3, std::string(40, 'd'))) << "another head needs its own approval";
}

// The production probes with every gate but admission and the operator's PR
// hold answering "go" and the merge act written down: what decides here is the
// live read of the PR on the GitHub model and the decisions verb.
struct AdmissionWorld {
  merge_hold::testing::GhModel model;
  testing::JivStandIn jiv;
  // The argument lists handed to `run_gh`. No command is run for them, so an empty list means the
  // decision never reached the merge act.
  std::vector<std::vector<std::string>> merges;
  PrFacts facts;

  // The config goes into the model's clone, which is also the request's `cwd`. Its squash strategy
  // is where the `--squash` in the expected merge command comes from.
  AdmissionWorld() {
    testing::write_file(model.clone / ".jiv" / "config.toml",
                        "[auto_merge]\nenabled = true\nmerge_strategy = \"squash\"\n");
  }
  // Opens branch `b`'s PR with `flags` and makes it the one decided on.
  void open(const std::string& b, const std::vector<std::string>& flags) {
    // Cleared for each PR, so a later check for an empty list speaks of that PR alone and not of
    // an earlier merge.
    merges.clear();
    // The quiet flags leave the output of `rev-parse` first on stdout, and its first 40 characters
    // are taken below as the head. The closing `git checkout -q -` returns to the branch it
    // started from, so the next PR does not stack on this one.
    auto r = testing::run({"/bin/sh", "-c",
                           "git checkout -q -b " + b + " && echo x > " + b + ".txt && git add " + b +
                               ".txt && git commit -qm w && git push -q origin " + b +
                               " && git rev-parse HEAD && git checkout -q -"},
                          {model.vars, "", std::nullopt, model.clone, 60000});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> argv{testing::fake_bin("fake-github").string(), "pr", "open", "acme/tools", "--head", b};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto opened = testing::run(argv, {model.vars, "", std::nullopt, std::nullopt, 60000});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    // The fake prints the new PR's number; `atol` stops at the newline behind it.
    facts.number = static_cast<std::uint64_t>(std::atol(opened.out.c_str()));
    facts.head_sha = r.out.substr(0, 40);
    facts.head_ref = b;
    facts.base_ref = "main";
    facts.url = "https://github.com/acme/tools/pull/" + std::to_string(facts.number);
    facts.body = "";
    // Reset on each open because a test may set it for one PR, and it must not carry over to the
    // next.
    facts.auto_merge = false;
  }
  // Sets the reply for the reads that follow. It stays in place across `open`, so a PR opened
  // later sees the same decisions until this is called again.
  void decisions(const std::string& reply) const {
    testing::write_file(testing::tree() / "fake" / "answers" / "backlog-decisions", reply);
  }
  // Starts from the real production set and replaces members, so whatever is not assigned here
  // keeps its production behaviour. The lambdas hold `this`, so the probes must not outlive the
  // world.
  Probes probes() {
    Probes p = production_probes(no_checks);
    p.read_facts = [this](const Probes::Path&, std::optional<std::uint64_t>) -> Result<PrFacts, std::string> {
      return facts;
    };
    p.jiv_shell = [](const Probes::Path&, const std::vector<std::string>&) -> Result<ShellRun, std::string> {
      return ShellRun{R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator"}]})",
                      "", 0};
    };
    auto pass = [](const Probes::Path&, const PrFacts&) { return GateVerdict::pass(); };
    // The one lambda is copied into five members, which is possible because they share a
    // signature; `review_hold` takes a PR number instead of the facts and needs its own.
    p.node_binding = p.dispatch_hold = p.base_lineage = p.merge_result = p.ci_base = pass;
    p.review_hold = [](const Probes::Path&, std::uint64_t) { return GateVerdict::pass(); };
    p.main_red_run = [](const Probes::Path&) -> std::optional<RedRun> { return std::nullopt; };
    p.main_repair_hold = [](const Probes::Path&, const PrFacts&) -> std::optional<std::string> { return std::nullopt; };
    p.visual_approval_blocker = [](const Probes::Path&, std::uint64_t, const std::string&) -> std::optional<Blocker> {
      return std::nullopt;
    };
    // Reports the current head as the covered one, so coverage does not lag behind the PR being
    // decided.
    p.covered_head = [this](const Probes::Path&) -> std::optional<std::string> { return facts.head_sha; };
    p.checks_read = [](const Probes::Path&, std::uint64_t) {
      ChecksRead c;
      c.verdict = "green";
      c.optional_reviews_unresolved = ChecksRead::Unresolved{true, 0};
      return c;
    };
    p.coverage_gate = [](const Probes::Path&, std::uint64_t) { return CoverageGate{}; };
    p.stub_manifest_gate = [](const Probes::Path&, const std::vector<json_text::Json>&, std::uint64_t)
        -> std::optional<Blocker> { return std::nullopt; };
    p.plan_fidelity_blocker = p.overlap_blocker = [](const Probes::Path&, std::uint64_t) -> std::optional<Blocker> {
      return std::nullopt;
    };
    // Writes the command down and reports success, which is what lets an admitted PR end as merged
    // without a merge taking place.
    p.run_gh = [this](const Probes::Path&, const std::vector<std::string>& args) -> Result<GhRun, std::string> {
      merges.push_back(args);
      return GhRun{true, ""};
    };
    // Does nothing, so these decisions leave no provenance record behind.
    p.record_outcome = [](const Request&, const PrFacts&, const std::string&, const Outcome&) {};
    return p;
  }
  Outcome merge() {
    Request r;
    r.cwd = model.clone;
    r.pr = facts.number;
    r.effect = Effect::merge;
    r.approved = false;
    r.require_checks = true;
    return run_observed(probes(), Effect::merge, r);
  }
  // Asks the GitHub model and not `facts`, so it sees a change the decision made on the PR itself.
  bool armed() const { return !nlohmann::json::parse(model.pull(static_cast<long>(facts.number)))["auto_merge"].is_null(); }
};

TEST(AdmissionThroughTheDecision, AnInsidePrMergesAndAnOutsideOrHeldOneDoesNot) {
  AdmissionWorld w;
  w.open("inside", {});
  w.decisions(R"({"decisions":[]})");
  Outcome o = w.merge();
  EXPECT_EQ(o.kind, Outcome::Kind::merged) << o.text();
  // Exactly one command is expected. `--match-head-commit` ties the merge to the head that was
  // decided on, so a push in between would make it fail.
  EXPECT_EQ(w.merges, (std::vector<std::vector<std::string>>{{"pr", "merge", std::to_string(w.facts.number), "--squash",
                                                               "--match-head-commit", w.facts.head_sha}}));

  // The decisions reply is still the empty list from the first case, so the refusal comes from the
  // author association alone.
  w.open("outside", {"--association", "CONTRIBUTOR", "--author", "mallory"});
  o = w.merge();
  EXPECT_EQ(o.kind, Outcome::Kind::refused) << o.text();
  EXPECT_TRUE(o.detail.starts_with("outside_pr: PR #" + std::to_string(w.facts.number) +
                                   " is from the author association CONTRIBUTOR"))
      << o.detail;
  EXPECT_TRUE(w.merges.empty());

  w.open("held", {});
  w.model.seed({"pr", "arm", "acme/tools", std::to_string(w.facts.number)});
  // The model was armed one line up, and the facts have to say the same, since `read_facts`
  // returns this copy instead of reading the model.
  w.facts.auto_merge = true;
  w.decisions(R"({"decisions":[{"decision":"do not merge this pull request","decision_id":"dec-3"}]})");
  o = w.merge();
  EXPECT_NE(o.kind, Outcome::Kind::merged) << o.text();
  EXPECT_NE(o.text().find("pr_hold: the owner holds PR #" + std::to_string(w.facts.number) + " (dec-3)"),
            std::string::npos)
      << o.text();
  // Disarming did not go through `run_gh` either, or its arguments would be in this list.
  EXPECT_TRUE(w.merges.empty());
  EXPECT_FALSE(w.armed());  // the hold took the armed auto-merge off

  // A decisions read that cannot be read holds the merge: never assumed unheld.
  w.open("unread", {});
  // Here `decisions` is an object where a list belongs. The empty list in the first case meant "no
  // hold"; this one must not be taken for it.
  w.decisions(R"({"decisions":{}})");
  o = w.merge();
  EXPECT_EQ(o.kind, Outcome::Kind::held) << o.text();
  EXPECT_NE(o.text().find("pr_hold: malformed decisions payload"), std::string::npos) << o.text();
  EXPECT_TRUE(w.merges.empty());
}

}  // namespace
}  // namespace jiv::probe_set
