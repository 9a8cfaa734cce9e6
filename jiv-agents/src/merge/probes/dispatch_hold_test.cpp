/*
 * Tests the hold verdicts against a modelled GitHub and a seeded backlog graph. The first tests
 * hand receipts straight to hold_outcome and watch three things: the verdict, the stderr line and
 * whether the PR is still armed. The later ones go through dispatch_hold, where the graph rows,
 * the branch name, the URL and the body decide which node is bound. Each test opens its state
 * anew, and a PR has to be armed before a probe for the later armed check to mean anything.
 */
#include "merge/probes/dispatch_hold.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "board/scope/scope.h"
#include "graph/store/testing/graph_test_util.h"
#include "merge/holds/testing/gh_model.h"

namespace jiv::gate_probes {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Both forms fill in reason, set_by and the dates, so the test of an invalid hold also shows that
// those texts stay out of its verdict, which carries just the receipt and the note.
backlog_ready::HoldVerdictReceipt receipt(bool active) {
  backlog_ready::HoldVerdictReceipt r;
  r.holder_id = "ab-1234";
  r.receipt = active ? "dispatch-hold:ab-1234" : "dispatch-hold-invalid:ab-1234";
  r.reason = "waiting on the schema review";
  r.release_when = "schema approved";
  r.review_on = "2026-02-01";
  r.set_by = "operator";
  r.hold_note = active ? "review date 2026-02-01 has passed; hold remains active"
                       : "dispatch_hold is invalid: review_on is missing";
  r.is_active = active;
  return r;
}

// A null auto_merge in the model's pull document means that nothing is armed. The document has to
// parse, since the result is dereferenced unchecked.
bool armed(const merge_hold::testing::GhModel& model, long pr) {
  return !json_text::parse(model.pull(pr))->at("auto_merge").is_null();
}

TEST(HoldOutcome, AnInvalidHoldIsUnknownAndLeavesAutoMergeArmed) {
  merge_hold::testing::GhModel model;
  const long pr = model.open_pr("held");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  ::testing::internal::CaptureStderr();
  auto v = hold_outcome(static_cast<std::uint64_t>(pr), receipt(false), model.clone);
  // hold_outcome prints after each disarm, so an empty stderr shows that the disarm was not
  // reached.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(v, GateVerdict::unknown("dispatch-hold-invalid:ab-1234: dispatch_hold is invalid: review_on is missing; "
                                    "refusing to assume unheld"));
  EXPECT_TRUE(armed(model, pr));
}

TEST(HoldOutcome, AValidHoldBlocksAndDisarmsOnEveryCall) {
  merge_hold::testing::GhModel model;
  const long pr = model.open_pr("held");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  // The note about the passed review date is absent here: a block is built from reason, set_by,
  // release_when and review_on, and a date that has passed does not weaken the hold.
  const GateVerdict blocked = GateVerdict::block(
      "dispatch-hold:ab-1234: waiting on the schema review; set_by=operator; release_when=schema approved; "
      "review_on=2026-02-01");
  const std::string n = std::to_string(pr);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_outcome(static_cast<std::uint64_t>(pr), receipt(true), model.clone), blocked);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hold: auto-merge disarm for PR " + n + ": issued\n");
  EXPECT_FALSE(armed(model, pr));

  // A second walk disarms again; the disarm failing (nothing armed) leaves the verdict.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_outcome(static_cast<std::uint64_t>(pr), receipt(true), model.clone), blocked);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "hold: auto-merge disarm for PR " + n + ": failed: gh exited 1\n");
}


// Leaving out review_on gives the invalid form of a hold that the unknown cases need; the other
// three fields stay the same.
Json hold(bool with_review_on = true) {
  Json h{{"reason", "waiting on the schema"}, {"release_when", "schema approved"}, {"set_by", "operator"}};
  if (with_review_on) h["review_on"] = "2099-01-01";
  return h;
}

// The extra fields are assigned last, so they would replace id, title or project if they carried
// the same key.
Json node(const std::string& id, const std::string& project, Json extra = Json::object()) {
  Json row{{"id", id}, {"title", id}, {"project", project}};
  for (auto& [k, v] : extra.items()) row[k] = v;
  return row;
}

// Spells out the detail that hold_outcome joins from the fields of hold(). A change to either of
// the two has to be repeated here.
std::string held_text(const std::string& id) {
  return "dispatch-hold:" + id +
         ": waiting on the schema; set_by=operator; release_when=schema approved; review_on=2099-01-01";
}

// The probe reads number, head_ref, url and body; the commit and the base are filled in with fixed
// values. No body at all is the default and is distinct from an empty one.
authorized_merge::PrFacts facts(std::uint64_t n, std::string head, std::string url = "",
                                std::optional<std::string> body = std::nullopt) {
  authorized_merge::PrFacts f;
  f.number = n;
  f.head_sha = std::string(40, 'a');
  f.head_ref = std::move(head);
  f.base_ref = "main";
  f.url = std::move(url);
  f.body = std::move(body);
  return f;
}

TEST(DispatchHold, TheBoundNodesAndTheFirstHoldDecide) {
  merge_hold::testing::GhModel model;
  const long pr = model.open_pr("held");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  const auto n = static_cast<std::uint64_t>(pr);
  const std::string url = "https://github.com/acme/tools/pull/" + std::to_string(pr);
  // The cwd of ab-1000 ties the clone to project "tools"; without it every case would pass for
  // want of a project. PR 21 has two number-only rows, one lacking pr_url and one with an empty
  // one. PR 22 has two number-only rows and one with a URL. PR 23 has one row in each of two
  // projects.
  graph_test::seed_at(
      org_board::scope::graph_json_path(),
      {node("ab-1000", "tools", {{"cwd", model.clone.string()}}),
       node("ab-1001", "tools", {{"dispatch_hold", hold()}}),
       node("ab-1002", "other", {{"dispatch_hold", hold()}}),
       node("ab-1003", "tools", {{"contained_in", "ab-1004"}}),
       node("ab-1004", "tools", {{"dispatch_hold", hold()}}),
       node("ab-1005", "tools", {{"dispatch_hold", hold(false)}}),
       node("ab-1006", "tools", {{"pr_number", 21}}),
       node("ab-1007", "tools", {{"pr_number", 21}, {"pr_url", ""}}),
       node("ab-1008", "tools", {{"pr_number", 22}}),
       node("ab-1009", "tools", {{"pr_number", 22}, {"dispatch_hold", hold()}}),
       node("ab-1010", "tools", {{"pr_number", 22}, {"pr_url", "https://github.com/acme/tools/pull/22"}}),
       node("ab-1011", "other", {{"pr_number", 23}}),
       node("ab-1012", "tools", {{"pr_number", 23}})});

  const GateVerdict ambiguous = GateVerdict::unknown(
      "dispatch-hold-ambiguous: several nodes bind this PR number with no discriminating pr_url; refusing to assume "
      "unheld");
  struct Case {
    const char* what;
    authorized_merge::PrFacts facts;
    GateVerdict verdict;
  };
  // The case of PR 22 runs through both passes: ab-1010 binds by URL and has no hold, which makes
  // backref_ids non-empty, so the two candidates ab-1008 and ab-1009 are not ambiguous and the
  // hold on ab-1009 decides. For PR 23 the row of project "other" is left out, one unheld
  // candidate remains, and the probe passes.
  const Case cases[] = {
      {"the branch names a held node", facts(n, "feat/ab-1001-x", url), GateVerdict::block(held_text("ab-1001"))},
      {"a held node of another project is ignored", facts(n, "feat/ab-1002", url), GateVerdict::pass()},
      {"the container's hold names the container", facts(n, "feat/ab-1003", url),
       GateVerdict::block(held_text("ab-1004"))},
      {"an invalid hold is unknown", facts(n, "feat/ab-1005", url),
       GateVerdict::unknown("dispatch-hold-invalid:ab-1005: dispatch_hold is invalid: review_on is missing; refusing "
                            "to assume unheld")},
      {"a closure line of the body binds", facts(n, "topic", url, "Work.\n\nFixes ab-1001\n"),
       GateVerdict::block(held_text("ab-1001"))},
      {"nothing binds", facts(n, "topic", url, ""), GateVerdict::pass()},
      {"two number-only rows, neither held", facts(21, "topic", "https://github.com/acme/tools/pull/21"), ambiguous},
      {"a URL-bound row lifts the ambiguity; a number-only row is held",
       facts(22, "topic", "https://github.com/acme/tools/pull/22"), GateVerdict::block(held_text("ab-1009"))},
      {"a number-only row of another project does not count", facts(23, "topic", ""), GateVerdict::pass()},
  };
  // The cases share one model and the PR is not armed again between them. The first case disarms
  // it, so later blocks find nothing armed and still have to give the same verdict.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(dispatch_hold(model.clone, c.facts), c.verdict) << c.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only a valid hold acts, and it says so on one line.
    EXPECT_EQ(err.empty(), c.verdict.kind != GateVerdict::Kind::block) << c.what << ": " << err;
  }
  // The first valid hold found really disarmed the PR; the invalid and
  // ambiguous answers never touch it.
  EXPECT_FALSE(armed(model, pr));
}

// Needs a model of its own: in the table above a valid hold has already disarmed the PR, so its
// state there could not show that an invalid hold leaves it alone.
TEST(DispatchHold, AnInvalidHoldLeavesAutoMergeArmed) {
  merge_hold::testing::GhModel model;
  const long pr = model.open_pr("held");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {node("ab-1000", "tools", {{"cwd", model.clone.string()}}),
                       node("ab-1005", "tools", {{"dispatch_hold", hold(false)}})});
  EXPECT_EQ(dispatch_hold(model.clone, facts(static_cast<std::uint64_t>(pr), "feat/ab-1005")).kind,
            GateVerdict::Kind::unknown);
  EXPECT_TRUE(armed(model, pr));
}

TEST(DispatchHold, NoProjectPassesAndAnUnreadableGraphIsUnknown) {
  const fs::path checkout = jiv::testing::tree() / "elsewhere";
  fs::create_directories(checkout);
  // No row's cwd matches the checkout. Node ab-1001 is held and bound by both branch and number,
  // so a pass shows that the missing project settles the matter before any hold is read.
  graph_test::seed_at(org_board::scope::graph_json_path(),
                      {node("ab-1000", "tools", {{"cwd", "/somewhere/else"}}),
                       node("ab-1001", "tools", {{"dispatch_hold", hold()}, {"pr_number", 5}})});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(dispatch_hold(checkout, facts(5, "feat/ab-1001")), GateVerdict::pass());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  fs::remove_all(org_board::scope::graph_json_path().parent_path());
  fs::create_directories(org_board::scope::graph_json_path().parent_path());
  // A database file that exists but cannot be read as one makes loading the rows fail.
  jiv::testing::write_file(org_board::scope::graph_json_path().parent_path() / "graph.db", "not a database");
  // The same checkout and facts passed a moment ago. Now the answer is unknown, because the graph
  // is read before the project is looked up.
  const GateVerdict v = dispatch_hold(checkout, facts(5, "feat/ab-1001"));
  EXPECT_EQ(v.kind, GateVerdict::Kind::unknown);
  // Just the two ends are compared; the text between them comes from the graph store.
  EXPECT_TRUE(v.detail.starts_with("dispatch-hold-invalid: backlog graph unreadable (ApiError(\"")) << v.detail;
  EXPECT_TRUE(v.detail.ends_with("\")); refusing to assume unheld")) << v.detail;
}

}  // namespace
}  // namespace jiv::gate_probes
