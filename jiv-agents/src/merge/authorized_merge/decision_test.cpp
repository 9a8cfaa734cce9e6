/*
 * Drives run_observed, preview_walk and preview_receipt through merge decisions and checks both
 * the outcome and the calls made on the way. World builds a throwaway git checkout with a config
 * file and hands out Probes whose lambdas answer from its fields and append to its calls list. A
 * test changes those fields or the Request, runs the walk, then reads the outcome, calls and
 * gh_args. The merge slot is the exception: it goes through RealProbes, so its state outlives a
 * single decision and a test that leaves PR 7 holding it releases it by hand.
 */
#include "merge/authorized_merge/decision.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "merge/authority/slot.h"
#include "merge/authorized_merge/preview_receipt.h"
#include "merge/authorized_merge/wording.h"

namespace jiv::authorized_merge {
namespace decision_test {

namespace fs = std::filesystem;
using K = Outcome::Kind;

// Forty characters, the length of a full commit hash. The two differ from the first character on,
// so shortened forms such as the "aaaaaaaa" in the grant text also tell them apart.
const std::string kH(40, 'a');
const std::string kOther(40, 'b');

// A stand-in for the world: every gate passes, the operator has granted this
// head, and each call is written down by name so a test sees what ran.
struct World {
  // A real repository, since the config, the journal and the merge slot are read through this path
  // and not through scripted answers.
  fs::path cwd;
  PrFacts facts;
  // Grows across decisions on the same World and is never cleared, so a count or a called() check
  // covers every run so far.
  std::vector<std::string> calls;
  // A gate asked about another PR looks up its name with the number added, such as
  // "dispatch_hold:9", so a verdict for PR 7 does not leak to a slot holder.
  std::map<std::string, GateVerdict> verdicts;  ///< by operation; pass when unset
  ChecksRead checks;
  // Both nullopt and an empty string count as no readable head; the tests below use one in the
  // preview and the other in the observed walk.
  std::optional<std::string> covered = kH;
  Admission admission{Admission::Kind::admitted, ""};
  std::map<std::string, Blocker> blockers;  ///< gate name to its blocker
  // Each run takes the front entry. Once the list is empty, gh succeeds with empty output, so a
  // test scripts only the runs that matter to it.
  std::vector<Result<GhRun, std::string>> gh;  ///< answers in turn
  std::vector<std::vector<std::string>> gh_args;
  // Used from the second read_facts call on, which lets a test show a PR that changed while gh was
  // running. When the list runs out, the answer is facts again.
  std::vector<Result<PrFacts, std::string>> reads;  ///< after the first read
  std::map<std::uint64_t, PrFacts> others;
  // By PR number; a PR without an entry reads green, so a slot holder keeps its slot until a test
  // says otherwise.
  std::map<std::uint64_t, std::string> other_checks;

  // The name becomes the directory, so each World needs its own or it would share a repository and
  // config with another. The squash strategy written here is what shows up as --squash and
  // merge_method=squash in the expected gh arguments.
  explicit World(const std::string& name) : cwd(testing::tree() / name) {
    fs::create_directories(cwd);
    auto r = testing::run({"/usr/bin/git", "init", "-q", "-b", "main", cwd.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    testing::write_file(cwd / ".jiv" / "config.toml", "[auto_merge]\nenabled = true\nmerge_strategy = \"squash\"\n");
    facts.number = 7;
    facts.head_sha = kH;
    facts.head_ref = "topic";
    facts.base_ref = "main";
    facts.url = "https://github.com/o/r/pull/7";
    facts.body = "";
    checks.verdict = "green";
    // Must be set for a clean pass: an absent value is read as findings that cannot be read, and
    // that holds a merge when checks are required.
    checks.optional_reviews_unresolved = ChecksRead::Unresolved{true, 0};
  }
  // Writes the call down before looking up the answer, so a gate that blocks is still listed in
  // calls.
  GateVerdict verdict(const std::string& op) {
    calls.push_back(op);
    auto it = verdicts.find(op);
    return it == verdicts.end() ? GateVerdict::pass() : it->second;
  }
  // The same for gates that answer with an optional blocker; here an absent entry means nullopt,
  // which is the pass.
  std::optional<Blocker> blocker(const std::string& op) {
    calls.push_back(op);
    auto it = blockers.find(op);
    return it == blockers.end() ? std::nullopt : std::optional<Blocker>(it->second);
  }
  // The lambdas hold a pointer to this World, so it must outlive the Probes and stay where it is.
  // Every set built from one World shares its state: a second call to probes() does not reset
  // calls, gh or reads.
  Probes probes() {
    Probes p;
    p.read_facts = [this](const Probes::Path&, std::optional<std::uint64_t> pr) -> Result<PrFacts, std::string> {
      calls.push_back("read_facts");
      // Only a number other than the World's own goes to others, and one missing there is an
      // error. With facts.number 7, asking for PR 8 gives "no such PR" while PR 9 can be filled in
      // as a slot holder.
      if (pr && *pr != facts.number) {
        auto it = others.find(*pr);
        if (it == others.end()) return Err(std::string("no such PR"));
        return it->second;
      }
      // The call was already added above, so the count is 1 on the first read and the scripted
      // answers start at 2. Reads of other PRs count too.
      if (calls_of("read_facts") > 1 && !reads.empty()) {
        auto r = reads.front();
        reads.erase(reads.begin());
        return r;
      }
      return facts;
    };
    p.outside_pr = [this](const Probes::Path&, const PrFacts&) {
      calls.push_back("outside_pr");
      return admission;
    };
    // Answers with an operator decision whatever arguments it gets. This is the grant behind the
    // "operator head grant" text, and it lets requests with approved false or unset go through.
    p.jiv_shell = [this](const Probes::Path&, const std::vector<std::string>&) -> Result<ShellRun, std::string> {
      calls.push_back("jiv_shell");
      return ShellRun{R"({"decisions":[{"decision":"merge authorized for this head","authority_source":"operator"}]})",
                      "", 0};
    };
    for (const char* op : {"node_binding", "dispatch_hold", "pr_hold", "base_lineage", "merge_result", "ci_base"}) {
      // Copied into each lambda, so every probe keeps its own name after the loop has moved on.
      const std::string name = op;
      auto f = [this, name](const Probes::Path&, const PrFacts& f) {
        // The number is added only for other PRs, which keeps the expected call order for PR 7
        // free of suffixes.
        return f.number == facts.number ? verdict(name) : verdict(name + ":" + std::to_string(f.number));
      };
      if (name == "node_binding") p.node_binding = f;
      if (name == "dispatch_hold") p.dispatch_hold = f;
      if (name == "pr_hold") p.pr_hold = f;
      if (name == "base_lineage") p.base_lineage = f;
      if (name == "merge_result") p.merge_result = f;
      if (name == "ci_base") p.ci_base = f;
    }
    p.review_hold = [this](const Probes::Path&, std::uint64_t) { return verdict("review_hold"); };
    // No red run on main. The expected order in the first test goes straight from here to
    // dispatch_hold, so main_repair_hold is not asked in that case.
    p.main_red_run = [this](const Probes::Path&) -> std::optional<RedRun> {
      calls.push_back("main_red_run");
      return std::nullopt;
    };
    p.main_repair_hold = [this](const Probes::Path&, const PrFacts&) -> std::optional<std::string> {
      calls.push_back("main_repair_hold");
      return std::nullopt;
    };
    p.visual_approval_blocker = [this](const Probes::Path&, std::uint64_t, const std::string&) {
      return blocker("visual_approval_blocker");
    };
    p.covered_head = [this](const Probes::Path&) {
      calls.push_back("covered_head");
      return covered;
    };
    // The World's own PR gets the full checks, with their rerun and review fields; another PR gets
    // a verdict and defaults. The count test keeps operator[] from adding an entry for an unknown
    // number.
    p.checks_read = [this](const Probes::Path&, std::uint64_t n) {
      calls.push_back("checks_read");
      if (n == facts.number) return checks;
      ChecksRead c;
      c.verdict = other_checks.count(n) ? other_checks[n] : "green";
      return c;
    };
    // The note comes along even when the gate blocks. On a clear preview it is what ends up in
    // coverage_note and in the receipt's coverage_waiver.
    p.coverage_gate = [this](const Probes::Path&, std::uint64_t) { return CoverageGate{blocker("coverage_gate"), "note"}; };
    p.stub_manifest_gate = [this](const Probes::Path&, const std::vector<json_text::Json>&, std::uint64_t) {
      return blocker("stub_manifest_gate");
    };
    p.plan_fidelity_blocker = [this](const Probes::Path&, std::uint64_t) { return blocker("plan_fidelity_blocker"); };
    p.overlap_blocker = [this](const Probes::Path&, std::uint64_t) { return blocker("overlap_blocker"); };
    // The arguments are kept apart from calls, so the order check sees a plain "run_gh" while
    // gh_args shows exactly what would have been run.
    p.run_gh = [this](const Probes::Path&, const std::vector<std::string>& args) -> Result<GhRun, std::string> {
      calls.push_back("run_gh");
      gh_args.push_back(args);
      if (gh.empty()) return GhRun{true, ""};
      auto r = gh.front();
      gh.erase(gh.begin());
      return r;
    };
    // Captured by copy below, because this local is gone once probes() returns. Only the slot
    // calls are passed on to it; they are noted first, so a test can check both the call and the
    // resulting slot.
    const RealProbes real;
    p.take_slot = [this, real](const Probes::Path& c, std::string_view base, std::uint64_t pr) {
      calls.push_back("take_slot");
      return real.take_slot(c, base, pr);
    };
    p.release_slot = [this, real](const Probes::Path& c, std::string_view base, std::uint64_t pr) {
      calls.push_back("release_slot:" + std::to_string(pr));
      real.release_slot(c, base, pr);
    };
    p.record_outcome = [this](const Request&, const PrFacts&, const std::string&, const Outcome& o) {
      calls.push_back("record_outcome:" + std::string(o.word()));
    };
    return p;
  }
  // Matches whole entries, so "release_slot:9" is not counted as "release_slot:7" and a bare
  // "release_slot" finds nothing.
  std::size_t calls_of(const std::string& op) const { return std::count(calls.begin(), calls.end(), op); }
  bool called(const std::string& op) const { return calls_of(op) > 0; }
  // A merge that must pass its checks, for the World's own PR. Tests that loosen this, by
  // unsetting approved or turning require_checks off, do so on the returned copy.
  Request request(Effect effect = Effect::merge) const {
    Request r;
    r.cwd = cwd;
    r.pr = facts.number;
    r.effect = effect;
    r.approved = false;  // the operator's head grant stands behind it
    r.require_checks = true;
    return r;
  }
  // Reads the slot directly and not through a probe, so looking at it adds nothing to calls.
  merge_slot::SlotHolder slot() const { return merge_slot::slot_holder_read(cwd, "main"); }
};

Outcome decide(World& w, const Request& r) { return run_observed(w.probes(), r.effect, r); }

// Pins the exact order of a merge in which nothing blocks, then contrasts it with an arm. Adding,
// dropping or moving a gate breaks the list on purpose. read_facts appears once because a
// successful gh run needs no second look, and take_slot is missing because the base is not stale,
// though the release still runs.
TEST(ObservedDecision, EveryGatePassesAndTheMergeIsPinnedToTheHead) {
  World w("all-pass");
  std::optional<std::string> observed;
  const Outcome o = run_observed(w.probes(), Effect::merge, w.request(), &observed);
  EXPECT_EQ(o.kind, K::merged) << o.text();
  EXPECT_EQ(o.head, kH);
  EXPECT_EQ(o.merge_grant, "operator head grant aaaaaaaa");
  EXPECT_EQ(observed, kH);
  EXPECT_EQ(w.gh_args, (std::vector<std::vector<std::string>>{
                           {"pr", "merge", "7", "--squash", "--match-head-commit", kH}}));
  // The walk's order, then the record and the slot's release after the effect.
  const std::vector<std::string> order{"read_facts",    "outside_pr",   "jiv_shell",     "node_binding",
                                       "main_red_run",  "dispatch_hold", "pr_hold",      "review_hold",
                                       "visual_approval_blocker", "covered_head", "base_lineage", "merge_result",
                                       "checks_read",   "coverage_gate", "stub_manifest_gate", "plan_fidelity_blocker",
                                       "overlap_blocker", "ci_base", "run_gh", "record_outcome:merged",
                                       "release_slot:7"};
  EXPECT_EQ(w.calls, order);

  World a("arm");
  // Red would fail a merge that requires checks, so reaching armed shows that the state was not
  // consulted.
  a.checks.verdict = "red";
  Request r = a.request(Effect::arm);
  r.approved = std::nullopt;
  r.require_checks = false;
  const Outcome armed = decide(a, r);
  // An arm skips the merge-only gates, and without require_checks the checks
  // state is never looked at. An approval the operator did not write for this
  // head still needs the head grant, which the world gives.
  EXPECT_EQ(armed.kind, K::armed) << armed.text();
  // The grant is reported on the merged outcome but left empty on an armed one, even though the
  // grant was needed to get there.
  EXPECT_EQ(armed.merge_grant, std::nullopt);
  EXPECT_FALSE(a.called("coverage_gate") || a.called("ci_base") || a.called("release_slot:7"));
  EXPECT_EQ(a.gh_args.back(), (std::vector<std::string>{"pr", "merge", "7", "--auto", "--squash",
                                                         "--match-head-commit", kH}));
}

TEST(ObservedDecision, TheAuthorsOwnAttestationPinsNoHead) {
  // The covered head comes from the project's journal (the world's checkout has
  // no commit, so no local head narrows it down).
  World w("self-attested");
  // Every other probe still comes from the World; only the covered head is read for real, from the
  // journal under the World's directory.
  Probes p = w.probes();
  p.covered_head = [](const Probes::Path& cwd) { return covered_head_from_event(cwd); };
  // Builds one journal line ending in a newline, so rows can be joined with +. The head, author
  // and verdict are the same in each row and only attestation_origin differs, so that field alone
  // decides the result.
  const auto row = [](const char* origin) {
    return R"({"type":"review_coverage","ts":"2026-01-01T00:00:00.000Z","data":{"coverage":"covered",)"
           R"("reviewed_count":1,"head_sha":")" + kH + R"(","author_session_id":"s-author","verdicts":[)"
           R"({"producer":"local_attestation","name":"code-review","verdict":"reviewed","attestation_origin":")" +
           origin + R"("}]}})" "\n";
  };
  testing::write_file(paths::events_path(w.cwd), row("self_attested"));
  Outcome o = run_observed(p, Effect::merge, w.request());
  EXPECT_EQ(o.kind, K::unknown) << o.text();
  EXPECT_EQ(o.text(), "no covered head is readable for PR 7; refusing an unpinned merge");
  EXPECT_TRUE(w.gh_args.empty());

  // The second row names the same head but comes from another session, and that is enough to pin
  // it. gh_args holds a single entry afterwards, which also shows that the first run added none.
  testing::write_file(paths::events_path(w.cwd), row("self_attested") + row("other_session"));
  o = run_observed(p, Effect::merge, w.request());
  EXPECT_EQ(o.kind, K::merged) << o.text();
  EXPECT_EQ(w.gh_args, (std::vector<std::vector<std::string>>{
                           {"pr", "merge", "7", "--squash", "--match-head-commit", kH}}));
}

// Each row blocks one gate and expects the outcome, its text and silence from a later gate. The
// rows change a World that would otherwise merge, so the stop can only come from the change.
TEST(ObservedDecision, TheFirstGateThatBlocksDecidesAndNothingIsActedOn) {
  struct Case {
    const char* what;
    std::function<void(World&, Request&)> set;
    K kind;
    std::string detail;
    // A probe further down the walk than the blocking gate; were it called, the walk did not stop
    // where it should.
    const char* not_reached;
  };
  // Rows follow the walk's order. The outcome depends on the gate as well as on its answer: an
  // unknown node_binding stays unknown, but an unknown dispatch_hold or coverage_gate becomes
  // held, and a held plan_fidelity_blocker becomes refused.
  const std::vector<Case> cases = {
      {"a closed PR", [](World& w, Request&) { w.facts.state = "CLOSED"; }, K::held,
       "PR 7 is already closed; nothing to merge", "outside_pr"},
      {"outside the admitted PRs", [](World& w, Request&) { w.admission = {Admission::Kind::outside, "outside"}; },
       K::refused, "outside", "jiv_shell"},
      {"admission unreadable", [](World& w, Request&) { w.admission = {Admission::Kind::unreadable, "cannot tell"}; },
       K::unknown, "cannot tell", "jiv_shell"},
      {"unbound", [](World& w, Request&) { w.verdicts["node_binding"] = GateVerdict::block("unbound"); }, K::refused,
       "unbound", "dispatch_hold"},
      {"binding unknown", [](World& w, Request&) { w.verdicts["node_binding"] = GateVerdict::unknown("?"); },
       K::unknown, "?", "dispatch_hold"},
      {"a dispatch hold that cannot be read holds",
       [](World& w, Request&) { w.verdicts["dispatch_hold"] = GateVerdict::unknown("invalid hold"); }, K::held,
       "invalid hold", "pr_hold"},
      {"the PR hold", [](World& w, Request&) { w.verdicts["pr_hold"] = GateVerdict::block("held by jo"); }, K::held,
       "held by jo", "review_hold"},
      {"a review in flight", [](World& w, Request&) { w.verdicts["review_hold"] = GateVerdict::block("reviewing"); },
       K::held, "reviewing", "covered_head"},
      {"visual approval", [](World& w, Request&) { w.blockers["visual_approval_blocker"] = Blocker::refused("v", "look"); },
       K::held, "look", "covered_head"},
      {"no covered head", [](World& w, Request&) { w.covered = ""; }, K::unknown,
       "no covered head is readable for PR 7; refusing an unpinned merge", "base_lineage"},
      {"the head moved", [](World& w, Request&) { w.covered = kOther; }, K::head_changed,
       "the PR head moved from " + kOther + " to " + kH + " between validation and the effect", "base_lineage"},
      {"the request's covered head wins over the journal",
       [](World& w, Request& r) {
         // The journal agrees with the live head here, so if it were preferred the walk would
         // carry on; only the request's own value can produce head_changed.
         w.covered = kH;
         r.covered_head = kOther;
       },
       K::head_changed, "the PR head moved from " + kOther + " to " + kH + " between validation and the effect",
       "base_lineage"},
      {"a stale base", [](World& w, Request&) { w.verdicts["base_lineage"] = GateVerdict::block("landed"); },
       K::refused, "stale base: landed", "merge_result"},
      {"a red merge result", [](World& w, Request&) { w.verdicts["merge_result"] = GateVerdict::block("tests"); },
       K::held, "red merge result: tests", "checks_read"},
      {"coverage", [](World& w, Request&) { w.blockers["coverage_gate"] = Blocker::unknown("c", "uncovered"); },
       K::held, "uncovered", "stub_manifest_gate"},
      {"plan fidelity refuses",
       [](World& w, Request&) { w.blockers["plan_fidelity_blocker"] = Blocker::held("p", "drift"); }, K::refused,
       "drift", "overlap_blocker"},
      {"a flake with require_checks",
       [](World& w, Request&) {
         // The verdict stays green, so what holds the merge is the recovery alone. The failed
         // job's name is carried into the message.
         w.checks.rerun_recovered = true;
         w.checks.recovered_failures = std::vector<std::string>{"unit"};
       },
       K::held,
       "rerun-recovered green (earlier failed attempt: unit); merge held. Sanctioned override: jiv do pr merge <pr> "
       "--accept-flake",
       "ci_base"},
      {"optional reviews unreadable", [](World& w, Request&) { w.checks.optional_reviews_unresolved.reset(); }, K::held,
       "optional review findings unreadable; refusing to assume none unresolved", "ci_base"},
      {"GitHub's missing checks", [](World& w, Request&) { w.checks.missing_checks = "build"; }, K::held,
       "GitHub holds this merge: required checks missing at the head (build)", "ci_base"},
      {"red checks", [](World& w, Request&) { w.checks.verdict = "red"; }, K::failed,
       "checks are red; require_checks_pass forbids merging without green", "ci_base"},
      {"red checks under a durable grant",
       [](World& w, Request& r) {
         // The same red checks as in the row before, which gave failed; under a durable grant the
         // outcome is held, because the next push belongs to someone else.
         w.checks.verdict = "red";
         r.authority = "durable_grant";
       },
       K::held, "checks are red; the healer or the worker owns the next push", "ci_base"},
      {"pending checks", [](World& w, Request&) { w.checks.verdict = "pending"; }, K::held,
       "checks are pending; require_checks_pass forbids merging without green", "ci_base"},
      {"the CI base unreadable", [](World& w, Request&) { w.verdicts["ci_base"] = GateVerdict::unknown("compare failed"); },
       K::unknown, "compare failed; a merge needs proof its CI tested the current main", "run_gh"},
  };
  // Gives each case its own directory: stop0, stop1 and so on.
  int i = 0;
  for (const auto& c : cases) {
    World w("stop" + std::to_string(i++));
    Request r = w.request();
    c.set(w, r);
    const Outcome o = decide(w, r);
    EXPECT_EQ(o.kind, c.kind) << c.what << ": " << o.text();
    EXPECT_EQ(o.text(), c.detail) << c.what;
    EXPECT_FALSE(w.called(c.not_reached)) << c.what;
    // A stop before the effect records nothing and leaves the slot alone.
    for (const auto& call : w.calls)
      EXPECT_FALSE(call.starts_with("record_outcome") || call.starts_with("release_slot") || call == "run_gh" ||
                   call == "take_slot")
          << c.what << ": " << call;
    // Looks at the slot itself as well as at the calls, so a slot taken by some other route would
    // show too.
    EXPECT_EQ(w.slot(), merge_slot::SlotHolder(merge_slot::Vacant{})) << c.what;
  }
}

// Covers what happens once the gates have passed: how the answer of gh, and the facts read again
// after a failure, turn into the outcome. A non-zero exit is not taken as proof that nothing
// merged; the state on the server decides.
TEST(ObservedDecision, TheEffectAndItsFailures) {
  struct Case {
    const char* what;
    Effect effect;
    std::function<void(World&, Request&)> set;
    K kind;
    std::string text;
    // note tells how the merge came about; cleanup holds a local failure after a merge that did go
    // through, so the outcome remains merged.
    std::optional<std::string> note, cleanup;
    std::size_t gh_runs;
  };
  // On success the text is the head itself, which is why several rows expect kH. An empty text
  // means the wording is not checked.
  const std::vector<Case> cases = {
      {"facts unreadable", Effect::merge, [](World&, Request& r) { r.pr = 8; }, K::unknown, "no such PR", {}, {}, 0},
      {"decide-only authorizes and acts on nothing", Effect::merge, [](World&, Request& r) { r.decide_only = true; },
       K::authorized, kH, {}, {}, 0},
      {"already armed, asked to merge", Effect::merge, [](World& w, Request&) { w.facts.auto_merge = true; }, K::held,
       "PR 7 is already armed in GitHub's auto-merge queue; the queue merges it when checks pass", {}, {}, 0},
      {"already armed, asked to arm", Effect::arm, [](World& w, Request&) { w.facts.auto_merge = true; }, K::armed, kH,
       {}, {}, 0},
      {"gh cannot start", Effect::merge, [](World& w, Request&) { w.gh = {Err(std::string("gh timed out after 300s"))}; },
       K::failed, "gh merge failed to run: gh timed out after 300s", {}, {}, 1},
      {"merged server-side after a failed exit", Effect::merge,
       [](World& w, Request&) {
         // Of these two lines only the second reaches the cleanup text; the "jiv config:" warning
         // is left out.
         w.gh = {GhRun{false, "jiv config: warn\nfailed to delete local branch\n"}};
         PrFacts merged = w.facts;
         merged.state = "MERGED";
         // The first read still shows an open PR and this one answers the read after the failure.
         // Without it the PR would look unmerged.
         w.reads = {merged};
       },
       K::merged, kH, "merged server-side",
       "gh merge exited non-zero after the server-side merge: failed to delete local branch", 1},
      {"the head moved during the merge", Effect::merge,
       [](World& w, Request&) {
         // The message alone is not what the expected text is built from: both hashes in it come
         // from the facts, kH from before the run and kOther from the read after it.
         w.gh = {GhRun{false, "Head branch was modified"}};
         PrFacts moved = w.facts;
         moved.head_sha = kOther;
         w.reads = {moved};
       },
       K::head_changed, "the PR head moved from " + kH + " to " + kOther + " between validation and the effect", {}, {},
       1},
      {"facts unreadable after the failure", Effect::merge,
       [](World& w, Request&) {
         // With no readable state, neither merged nor failed could be claimed, so the outcome is
         // unknown.
         w.gh = {GhRun{false, "boom"}};
         w.reads = {Err(std::string("jiv gone"))};
       },
       K::unknown, "merge state unreadable after a failed merge: jiv gone", {}, {}, 1},
      {"a worktree that holds the branch: the REST merge", Effect::merge,
       [](World& w, Request&) { w.gh = {GhRun{false, "fatal: 'main' is already checked out at '/x'"}, GhRun{true, ""}}; },
       K::merged, kH, "merged server-side (worktree fallback)", {}, 2},
      {"an arm never falls back", Effect::arm,
       [](World& w, Request&) { w.gh = {GhRun{false, "fatal: 'main' is already checked out at '/x'"}}; }, K::failed,
       "", {}, {}, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    World w("effect" + std::to_string(i++));
    Request r = w.request(c.effect);
    c.set(w, r);
    const Outcome o = decide(w, r);
    EXPECT_EQ(o.kind, c.kind) << c.what << ": " << o.text();
    if (!c.text.empty()) {
      EXPECT_EQ(o.text(), c.text) << c.what;
    }
    EXPECT_EQ(o.note, c.note) << c.what;
    EXPECT_EQ(o.cleanup_failure, c.cleanup) << c.what;
    EXPECT_EQ(w.calls_of("run_gh"), c.gh_runs) << c.what;
    // Here "acted" means the walk reached the effect stage, not that gh ran: a PR already armed
    // counts, with zero runs. The comparison goes through std::string because what is a plain
    // pointer.
    const bool acted = c.kind != K::authorized && c.what != std::string("facts unreadable");
    // One record per decision, under the word of its outcome, failures included.
    EXPECT_EQ(w.calls_of("record_outcome:" + std::string(o.word())), acted ? 1u : 0u) << c.what;
    // A merge request gives the slot back however the effect ended, even when it failed or was
    // held; an arm leaves it alone.
    EXPECT_EQ(w.called("release_slot:7"), acted && c.effect == Effect::merge) << c.what;
  }
  // A second wording of the worktree conflict must trigger the same fallback. The REST call
  // carries the head as sha, so it is pinned just as --match-head-commit pins the first attempt.
  World fallback("rest");
  fallback.gh = {GhRun{false, "is already used by worktree"}, GhRun{true, ""}};
  decide(fallback, fallback.request());
  EXPECT_EQ(fallback.gh_args.back(),
            (std::vector<std::string>{"api", "--method", "PUT", "repos/{owner}/{repo}/pulls/7/merge", "-f",
                                      "merge_method=squash", "-f", "sha=" + kH}));
}

// Follows the slot through its states: free, held by this PR, held by another, given up by a red
// holder, and switched off by config. The slot is what keeps one PR's freshly rebased CI from
// going stale because another merges first.
TEST(ObservedDecision, TheMergeSlotOfTheBase) {
  const RealProbes real;
  const std::string stale_note = "ci_base_stale: PR is 3 behind its base and the file overlap is unreadable";
  const std::string retest = "merged main into PR 7's branch; CI reruns on the new head; jiv do pr wait 7 --until "
                             "settled, then retry";
  {
    // Stale and the slot free: take it, update the branch, hold.
    World w("slot-free");
    // The gate's text is kept as the start of the held message, so the caller sees why the branch
    // was updated.
    w.verdicts["ci_base"] = GateVerdict::block(stale_note);
    const Outcome o = decide(w, w.request());
    EXPECT_EQ(o.kind, K::held);
    EXPECT_EQ(o.text(), stale_note + "; PR 7 now holds the merge slot for 60m; " + retest);
    EXPECT_EQ(w.slot(), merge_slot::SlotHolder(merge_slot::HeldBy{7}));
    // Index 3 is the path, after "api", "--method" and the verb.
    EXPECT_EQ(w.gh_args.back()[3], "repos/{owner}/{repo}/pulls/7/update-branch");
    // Again, holding it: held while the rebased CI runs; the slot stays.
    const Outcome again = decide(w, w.request());
    // "holds" in place of "now holds", and no 60m: the slot was already this PR's and is not
    // announced as newly taken.
    EXPECT_EQ(again.text(), stale_note + "; PR 7 holds the merge slot; " + retest);
    EXPECT_EQ(w.slot(), merge_slot::SlotHolder(merge_slot::HeldBy{7}));
    // The slot is one per base branch: free it for the next repository.
    real.release_slot(w.cwd, "main", 7);
  }
  {
    // Another PR holds it and keeps it: held, with or without a stale base.
    World w("slot-other");
    PrFacts nine = w.facts;
    // The holder is looked up while PR 7 is decided, so it needs facts of its own; without this
    // entry the read would fail with "no such PR".
    nine.number = 9;
    w.others[9] = nine;
    // Taken directly and not through the World's probes, so no take_slot shows up in w.calls.
    ASSERT_TRUE(real.take_slot(w.cwd, "main", 9));
    const std::string held =
        "merge_slot_held: PR 9 holds the merge slot; PR 7 waits so PR 9's rebased CI stays current; the slot frees when "
        "PR 9 merges, closes, goes red, takes a dispatch hold, or its 60m lease ends";
    EXPECT_EQ(decide(w, w.request()).text(), held);
    w.verdicts["ci_base"] = GateVerdict::block(stale_note);
    EXPECT_EQ(decide(w, w.request()).text(), "ci_base_stale; " + held);
    // The holder went red: its slot is released and this PR takes it.
    w.other_checks[9] = "red";
    const Outcome o = decide(w, w.request());
    EXPECT_TRUE(w.called("release_slot:9"));
    EXPECT_EQ(o.text(), stale_note + "; PR 7 now holds the merge slot for 60m; " + retest);
    EXPECT_EQ(w.slot(), merge_slot::SlotHolder(merge_slot::HeldBy{7}));
    real.release_slot(w.cwd, "main", 7);
  }
  {
    // decide-only is read only at the end: with a stale base it still updates
    // the branch and takes the slot.
    World w("slot-decide-only");
    w.verdicts["ci_base"] = GateVerdict::block(stale_note);
    Request r = w.request();
    r.decide_only = true;
    EXPECT_EQ(decide(w, r).kind, K::held);
    EXPECT_EQ(w.slot(), merge_slot::SlotHolder(merge_slot::HeldBy{7}));
    real.release_slot(w.cwd, "main", 7);
  }
  {
    // Without require_fresh_ci the slot is never asked.
    World w("slot-off");
    // Replaces the config written by the constructor, with the squash strategy repeated because
    // the file is written whole.
    testing::write_file(w.cwd / ".jiv" / "config.toml",
                        "[auto_merge]\nenabled = true\nrequire_fresh_ci = false\nmerge_strategy = \"squash\"\n");
    ASSERT_TRUE(real.take_slot(w.cwd, "main", 9));
    // PR 9 still has the slot, which would hold this merge if freshness were required.
    EXPECT_EQ(decide(w, w.request()).kind, K::merged);
    EXPECT_FALSE(w.called("ci_base"));
  }
}

// Where the observed walk would stop at node_binding, the preview goes on and lists what it finds,
// in walk order. The later parts cover given answers, a PR that is already merged, and a clear
// result.
TEST(PreviewWalk, EveryBlockerWithItsCodeAndClassAndNoAct) {
  World w("preview");
  w.verdicts["node_binding"] = GateVerdict::unknown("binding?");
  w.verdicts["dispatch_hold"] = GateVerdict::block("held node");
  w.verdicts["base_lineage"] = GateVerdict::block("gone");
  w.verdicts["merge_result"] = GateVerdict::unknown("script missing");  // adds nothing
  w.blockers["coverage_gate"] = Blocker::unknown("coverage_gate", "coverage_gate is not built");
  w.covered = std::nullopt;
  Request r = w.request(Effect::preview);
  r.approved = std::nullopt;
  // Stands in for the checks read. The request says nothing about optional reviews, so they come
  // out as optional_reviews_unknown although the World's checks have them.
  r.verdict = "red";
  r.github_blockers = std::vector<std::string>{"github_blocked", "draft"};
  const PreviewVerdict v = preview_walk(w.probes(), r, w.facts);
  // Null when the walk came back clear; the assertion below stops the test before the pointer is
  // used.
  const auto* blockers = std::get_if<std::vector<Blocker>>(&v);
  ASSERT_TRUE(blockers);
  std::vector<std::pair<std::string, Blocker::Class>> got;
  for (const auto& b : *blockers) got.emplace_back(b.code, b.cls);
  using C = Blocker::Class;
  EXPECT_EQ(got, (std::vector<std::pair<std::string, C>>{{"node_binding_unknown", C::unknown},
                                                          {"dispatch_hold", C::held},
                                                          {"head_not_covered", C::unknown},
                                                          {"stacked_base", C::refused},
                                                          {"coverage_gate", C::unknown},
                                                          {"optional_reviews_unknown", C::unknown},
                                                          {"github_blocked", C::held},
                                                          {"draft", C::held},
                                                          {"ci_red", C::refused}}));
  EXPECT_EQ(blockers->at(2).detail, "no covered head is readable for PR 7; refusing an unpinned merge");
  // The general code gets a sentence, while a specific one such as "draft" is repeated as its own
  // detail.
  EXPECT_EQ(blockers->at(6).detail, "GitHub holds this merge");
  EXPECT_EQ(blockers->at(7).detail, "draft");
  // The request's answers stood in for the checks read; nothing was acted on.
  EXPECT_FALSE(w.called("checks_read"));
  for (const auto& call : w.calls)
    EXPECT_FALSE(call == "run_gh" || call == "take_slot" || call.starts_with("release_slot") ||
                 call.starts_with("record_outcome"))
        << call;

  // Given hold answers replace their probes; null clears without asking.
  World g("preview-given");
  Request given = g.request(Effect::preview);
  // The first member says that the request gives an answer, the second is the reason. {true,
  // nullopt} therefore means "asked, and not held", which differs from leaving the field unset.
  given.dispatch_hold_reason = {true, std::nullopt};
  given.review_hold_reason = {true, std::string("a review runs")};
  const PreviewVerdict gv = preview_walk(g.probes(), given, g.facts);
  EXPECT_FALSE(g.called("dispatch_hold") || g.called("review_hold"));
  const auto* gb = std::get_if<std::vector<Blocker>>(&gv);
  ASSERT_TRUE(gb);
  ASSERT_EQ(gb->size(), 1u);
  EXPECT_EQ(gb->front(), Blocker::held("review_in_flight", "a review runs"));

  // A merged PR yields one blocker and no probe after the facts.
  World m("preview-merged");
  m.facts.state = "MERGED";
  const PreviewVerdict mv = preview_walk(m.probes(), m.request(Effect::preview), m.facts);
  EXPECT_EQ(std::get<std::vector<Blocker>>(mv),
            (std::vector<Blocker>{Blocker::held("pr_terminal", "PR 7 is already merged; nothing to merge")}));
  // Not even read_facts is here, because preview_walk is handed its facts by the caller.
  EXPECT_TRUE(m.calls.empty());

  // Clear keeps the coverage note; the observed preview then authorizes.
  World c("preview-clear");
  const PreviewVerdict cv = preview_walk(c.probes(), c.request(Effect::preview), c.facts);
  ASSERT_TRUE(std::holds_alternative<PreviewClear>(cv));
  EXPECT_EQ(std::get<PreviewClear>(cv).coverage_note, "note");
  const Outcome o = decide(c, c.request(Effect::preview));
  EXPECT_EQ(o.kind, K::authorized);
  EXPECT_FALSE(c.called("run_gh"));
}


// Returns the keys in the document's own order. The receipts expect "outcome" before "head" before
// "blockers", which is not alphabetical, so Json has to keep insertion order.
std::vector<std::string> keys_of(const json_text::Json& doc) {
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Fixes the receipt's shape as text, key order included, and shows when the live facts are read
// and when the request's own are used.
TEST(PreviewReceipt, HeldAuthorizedAndUnknownInTheirKeyOrders) {
  using preview_receipt::preview_receipt;
  World held("receipt-held");
  held.verdicts["review_hold"] = GateVerdict::block("a review runs");
  json_text::Json r = preview_receipt(held.probes(), held.request(Effect::preview));
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"outcome", "head", "blockers"}));
  // Comparing dumps makes order and spelling count, where comparing the values alone might not.
  EXPECT_EQ(r.dump(), json_text::Json({{"outcome", "held"},
                                       {"head", kH},
                                       {"blockers", json_text::Json::array({json_text::Json(
                                                        {{"code", "review_in_flight"},
                                                         {"class", "held"},
                                                         {"detail", "a review runs"}})})}})
                          .dump());

  World clear("receipt-clear");
  r = preview_receipt(clear.probes(), clear.request(Effect::preview));
  // coverage_waiver is present only on the clear receipt; blockers stays, as an empty array.
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"outcome", "head", "blockers", "coverage_waiver"}));
  EXPECT_EQ(r["outcome"], "authorized");
  EXPECT_TRUE(r["blockers"].empty());
  EXPECT_EQ(r["coverage_waiver"], "note");

  // Facts without a head fall back to the live read; a live read that fails is
  // the unknown receipt with its reason, and the walk does not run.
  World unreadable("receipt-unknown");
  Request q = unreadable.request(Effect::preview);
  // No headRefOid here, so these facts are not enough and the live read is asked for PR 8, which
  // the World does not know.
  q.facts = json_text::Json{{"headRefName", "topic"}};
  q.pr = 8;
  r = preview_receipt(unreadable.probes(), q);
  EXPECT_EQ(r.dump(), R"({"outcome":"unknown","reason":"no such PR"})");
  EXPECT_EQ(unreadable.calls, (std::vector<std::string>{"read_facts"}));

  // Whole facts in the request are read instead of the live head.
  World given("receipt-facts");
  Request f = given.request(Effect::preview);
  f.facts = json_text::Json{{"headRefOid", kOther}, {"headRefName", "topic"}, {"baseRefName", "main"},
                            {"html_url", "https://github.com/o/r/pull/7"}, {"body", ""}, {"number", 7}};
  // Has to match the head in the given facts; the World's covered head is kH and would not.
  f.covered_head = kOther;
  r = preview_receipt(given.probes(), f);
  // The World's own head is kH, so kOther can only have come from the request.
  EXPECT_EQ(r["head"], kOther);
  EXPECT_FALSE(given.called("read_facts"));
}

}  // namespace decision_test
}  // namespace jiv::authorized_merge
