#include "session/finalize/auto_merge.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "claims/store/lease.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"

namespace jiv::finalize::arming {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The function's results leave through variables captured by reference, since only the text is
// returned. Captures cannot be nested, as Googletest permits one at a time.
std::string captured(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(ShouldArm, only_an_approved_green_finish_arms) {
  EXPECT_TRUE(should_arm_auto_merge("DonePRGreen", true));
  EXPECT_FALSE(should_arm_auto_merge("DonePRGreen", false));
  // `donePRGreen` differs from the accepted word only in the case of its first letter, so the
  // match is case-sensitive. The empty reason is refused as well.
  for (const char* reason : {"DoneAwaitingMerge", "DoneAdvisory", "DoneUnreviewed", "NoWork", "Interrupted",
                             "donePRGreen", ""})
    EXPECT_FALSE(should_arm_auto_merge(reason, true)) << reason;
}

// The last entry of the table is claimed first and an earlier one second. The second answer then
// names the earlier entry, which shows that table order decides and not the order in which the
// claims were taken.
TEST(OptOutBlock, the_first_opt_out_held_in_the_table_order_names_its_fix) {
  EXPECT_EQ(merge_gating_optout_block_reason(), std::nullopt);
  // No lifetime is set, so the claim has no expiry and the message says `unknown`.
  claims::AcquireOpts forever;
  ASSERT_TRUE(claims::acquire("config-optout:auto_merge.require_checks_pass", "op-a", forever).acquired());
  EXPECT_EQ(merge_gating_optout_block_reason(),
            "merge-gating opt-out in force (config-optout:auto_merge.require_checks_pass, held by op-a, expires "
            "unknown); an opt-out disarms UNATTENDED merge by design. Sanctioned path: merge deliberately (`jiv do "
            "pr merge`) from the session holding the opt-out, or release it (`jiv config set "
            "auto_merge.require_checks_pass true`) and let the gate green normally.");

  claims::AcquireOpts hour;
  // 3,600,000 ms is one hour; with a lifetime set, the message must show the stored expiry figure.
  hour.ttl_ms = 3'600'000;
  auto taken = claims::acquire("config-optout:review.optional_apps", "op-b", hour);
  ASSERT_TRUE(taken.acquired());
  // The expiry is read back from the acquired record, because it depends on the moment of the
  // claim and cannot be written into the test.
  const auto expires = std::get<claims::AcquireOutcome::Acquired>(taken.value).record.expires_at;
  ASSERT_TRUE(expires);
  auto reason = merge_gating_optout_block_reason();
  ASSERT_TRUE(reason);
  EXPECT_TRUE(reason->starts_with("merge-gating opt-out in force (config-optout:review.optional_apps, held by op-b, "
                                  "expires " +
                                  std::to_string(*expires) + ");"))
      << *reason;
  EXPECT_NE(reason->find("release it (`jiv config unset review.optional_apps`)"), std::string::npos) << *reason;
}

// A checkout whose pull-request view comes from a stand-in coverage adapter.
struct ReviewFixture {
  fs::path repo = tree() / "repo";
  fs::path bin = tree() / "bin";
  std::string head;
  std::unique_ptr<jiv::testing::EnvScope> path;

  ReviewFixture() {
    fs::create_directories(repo);
    auto git = [&](std::vector<std::string> args) {
      std::vector<std::string> argv{"/usr/bin/git", "-C", repo.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      return jiv::testing::run(argv).out;
    };
    git({"init", "-q"});
    // The identity is given on the command line, so the commit does not depend on the machine's
    // git configuration. It may be empty, since only its sha is needed.
    git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "x"});
    head = git({"rev-parse", "HEAD"});
    // Drops the newline git prints, so that the sha can be pasted into JSON strings.
    head.pop_back();
    // The fixture's directory comes first on the search path, so its adapter is the one found.
    // Until `adapter` has written the script, a test can see what happens when there is none.
    path = std::make_unique<jiv::testing::EnvScope>("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // `list` is pasted in as TOML, so callers pass a complete array with its brackets and quotes.
  void apps(const std::string& list) const {
    write_file(repo / ".jiv" / "config.toml", "[review]\noptional_apps = " + list + "\n");
  }
  // The adapter prints `view` (or fails as `script_tail` says) and logs each call.
  void adapter(const std::string& view, const std::string& script_tail = "") const {
    write_file(tree() / "view.json", view);
    const fs::path script = bin / "jiv-gh-coverage";
    // The arguments are appended to the log before anything else, so a failing script is logged
    // too. The log survives a new call of `adapter`, and counts therefore add up across a test. A
    // non-empty `script_tail` replaces the printing of the view altogether.
    write_file(script, "#!/bin/sh\necho \"$@\" >> " + (tree() / "adapter.log").string() + "\n" +
                           (script_tail.empty() ? "cat " + (tree() / "view.json").string() + "\n" : script_tail));
    // Without the execute permission the script could not be started by name.
    fs::permissions(script, fs::perms::owner_all);
  }
  int adapter_calls() const {
    std::string log = jiv::testing::read_file(tree() / "adapter.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // The earlier receipts are kept and the new one goes last, which matters because the last one
  // for a head decides. `data` is a fragment of JSON members without braces.
  void receipt(const std::string& sha, const std::string& data) const {
    const fs::path journal = paths::events_path(repo);
    std::string text = jiv::testing::read_file(journal);
    text += R"({"ts":"2026-01-01T00:00:00.000Z","v":1,"type":"review_coverage","source":"hook","data":{"head_sha":")" +
            sha + "\"," + data + "}}\n";
    write_file(journal, text);
  }
  std::string review(const std::string& login, const std::string& oid) const {
    return R"({"author":{"login":")" + login + R"("},"state":"COMMENTED","commit":{"oid":")" + oid +
           R"("},"submittedAt":"2026-01-01T00:00:00Z"})";
  }
};

// The adapter is in place and would log a call, so a count of 0 shows it was not run and not
// merely that it failed.
TEST(OptionalReviewBlock, no_optional_app_means_no_read_at_all) {
  ReviewFixture fx;
  fx.adapter(R"({"reviews":[],"comments":[]})");
  EXPECT_EQ(captured([&] { EXPECT_EQ(optional_review_block_reason(fx.repo), std::nullopt); }), "");
  EXPECT_EQ(fx.adapter_calls(), 0);
}

// In the second case the first app is stale and the second has no review at all, yet only the
// stale one is named, because the search ends there.
TEST(OptionalReviewBlock, each_app_in_order_is_judged_on_the_heads_reviews) {
  ReviewFixture fx;
  fx.apps(R"(["codex-bot", "gemini-bot"])");
  const std::string comments = R"(,"comments":[],"headRefOid":")" + fx.head + R"(","baseRefName":"main"})";
  struct Case {
    std::string name, reviews;
    std::optional<std::string> block;
  };
  const Case cases[] = {
      {"both fresh", fx.review("codex-bot", fx.head) + "," + fx.review("gemini-bot", fx.head), std::nullopt},
      {"first stale, second outstanding", fx.review("codex-bot", "0123abc"), "optional-review-stale:codex-bot"},
      {"first fresh, second outstanding", fx.review("codex-bot", fx.head), "optional-review-outstanding:gemini-bot"},
  };
  for (const auto& c : cases) {
    fx.adapter(R"({"reviews":[)" + c.reviews + "]" + comments);
    EXPECT_EQ(optional_review_block_reason(fx.repo), c.block) << c.name;
  }
  // Three cases with two apps make three calls: one view serves both apps.
  EXPECT_EQ(fx.adapter_calls(), 3);
  EXPECT_TRUE(jiv::testing::read_file(tree() / "adapter.log")
                  .starts_with("pr view --json reviews,comments,headRefOid,baseRefName\n"));
}

// Receipts pile up in one journal, so each step tests the newest line against those before it. The
// configured app has no `[bot]` suffix while the comment's author has one, and the two are still
// matched.
TEST(OptionalReviewBlock, a_usage_limited_app_passes_only_on_the_heads_last_coverage_receipt) {
  ReviewFixture fx;
  fx.apps(R"(["chatgpt-codex-connector"])");
  fx.adapter(
      R"({"reviews":[],"comments":[{"author":{"login":"chatgpt-codex-connector[bot]"},"body":"You have reached your Codex usage limits.","createdAt":"2026-01-01T00:00:00Z"}],"headRefOid":")" +
      fx.head + R"("})");
  const std::optional<std::string> limited = "optional-review-usage-limited:chatgpt-codex-connector";
  EXPECT_EQ(optional_review_block_reason(fx.repo), limited) << "no receipt";
  fx.receipt("someotherhead", R"("coverage":"covered","reviewed_count":2)");
  EXPECT_EQ(optional_review_block_reason(fx.repo), limited) << "a receipt for another head";
  fx.receipt(fx.head, R"("coverage":"covered","reviewed_count":1.0)");
  EXPECT_EQ(optional_review_block_reason(fx.repo), limited) << "a float count";
  fx.receipt(fx.head, R"("coverage":"covered","reviewed_count":0)");
  EXPECT_EQ(optional_review_block_reason(fx.repo), limited) << "no review counted";
  fx.receipt(fx.head, R"("coverage":"covered","reviewed_count":3)");
  EXPECT_EQ(optional_review_block_reason(fx.repo), std::nullopt) << "covered";
  // The covered receipt is still in the journal, but a later partial one for the same head
  // overrides it.
  fx.receipt(fx.head, R"("coverage":"partial","reviewed_count":3)");
  EXPECT_EQ(optional_review_block_reason(fx.repo), limited) << "the last receipt decides";
}

TEST(OptionalReviewBlock, unreadable_evidence_blocks_and_says_why_where_the_reason_is_known) {
  ReviewFixture fx;
  fx.apps(R"(["codex-bot"])");
  const std::string failed = "optional-review-read-failed";
  std::optional<std::string> block;
  // `adapter` has not been called yet, so the command cannot be started at all. Only the prefix is
  // compared, as the rest is the system's own wording.
  EXPECT_TRUE(captured([&] { block = optional_review_block_reason(fx.repo); })
                  .starts_with("finalize: optional-review evidence read failed (non-fatal): "))
      << "no adapter on the search path";
  EXPECT_EQ(block, failed);

  // The blanks around the script's message are trimmed before it is printed, and the exit code 4
  // does not appear.
  fx.adapter("", "echo '  gh: not logged in  ' >&2\nexit 4\n");
  EXPECT_EQ(captured([&] { block = optional_review_block_reason(fx.repo); }),
            "finalize: optional-review evidence read failed (non-fatal): gh: not logged in\n");
  EXPECT_EQ(block, failed);

  fx.adapter("not json");
  EXPECT_TRUE(captured([&] { block = optional_review_block_reason(fx.repo); })
                  .starts_with("finalize: optional-review evidence parse failed (non-fatal): "));
  EXPECT_EQ(block, failed);

  // Each view is valid JSON of the wrong shape: `comments` absent, `reviews` an object, or no
  // object at the top. These block without printing a line.
  for (const char* view : {R"({"reviews":[]})", R"({"reviews":{},"comments":[]})", "[]"}) {
    fx.adapter(view);
    EXPECT_EQ(captured([&] { block = optional_review_block_reason(fx.repo); }), "") << view;
    EXPECT_EQ(block, failed) << view;
  }
}

TEST(ArmAutoMerge, a_fleet_incident_holding_merges_blocks_before_the_authority_is_asked) {
  const auto stop = fleet_incident::fleet_stop_path(paths::AgentsHome::from_env());
  fleet_incident::IncidentRecord rec;
  rec.state = "stopped";
  rec.generation = 4;
  rec.reason = "bad deploy";
  rec.scopes = {"spawns", "merges"};
  write_file(stop, fleet_incident::record_text(rec));
  ArmResult r;
  // Both ways out of the authority print a line, so empty standard error shows that it was not
  // asked.
  EXPECT_EQ(captured([&] { r = arm_auto_merge(tree(), true, "manifest"); }), "");
  EXPECT_EQ(r, (ArmResult{false, "fleet incident stop holds merges (generation 4, reason: bad deploy)"}));

  // A file that is no record blocks too, which keeps a damaged stop from being taken for no stop.
  write_file(stop, "{ not a record");
  r = arm_auto_merge(tree(), true, std::nullopt);
  EXPECT_FALSE(r.armed);
  EXPECT_TRUE(r.reason.starts_with("fleet incident state is unreadable (")) << r.reason;
  EXPECT_TRUE(r.reason.ends_with("); arm fails closed")) << r.reason;
}

TEST(ArmAutoMerge, without_the_prs_facts_nothing_is_armed_and_the_outcome_is_said) {
  const auto stop = fleet_incident::fleet_stop_path(paths::AgentsHome::from_env());
  fleet_incident::IncidentRecord rec;
  rec.state = "stopped";
  // The scopes leave out `merges`, so this stop must not block.
  rec.scopes = {"spawns", "tests"};
  // The pass without an incident runs first, because the stop file stays once it is written. Both
  // passes must reach the authority and print the same kind of line.
  for (bool with_incident : {false, true}) {
    if (with_incident) write_file(stop, fleet_incident::record_text(rec));
    ArmResult r;
    std::string err = captured([&] { r = arm_auto_merge(tree(), true, "manifest"); });
    EXPECT_FALSE(r.armed);
    // No front end answers the PR's facts here: the decision is unknown, said once.
    EXPECT_FALSE(r.reason.empty());
    EXPECT_EQ(err, "finalize: auto-merge NOT armed (unknown): " + r.reason + "\n");
  }
}

}  // namespace
}  // namespace jiv::finalize::arming

namespace jiv::finalize::arming {
namespace {

// Against the GitHub model: the branch's pull request gets the newest
// attestation's held findings as one comment, and a second finalize finds its
// marker and posts nothing.
TEST(HeldBackstop, PostsTheBranchsHeldFindingsOnceOnItsPullRequest) {
  const fs::path fake = testing::tree() / "fake", dir = testing::tree() / "co", events = testing::tree() / "events.jsonl";
  // The environment has to be set before the checkout and the pull request are made, since the
  // calls below rely on the model.
  testing::EnvScope env(testing::github_model_env(fake));
  ASSERT_EQ(testing::github_model_checkout("o/r", dir).exit_code, 0);
  ASSERT_EQ(testing::github_model({"pr", "open", "o/r", "--head", "b"}).exit_code, 0);
  testing::RunOptions in_dir;
  in_dir.cwd = dir;
  // Takes the 40 hex digits of the sha and leaves the newline behind. The attestation must carry
  // this head, which the posted marker repeats.
  const std::string head = testing::run({"/usr/bin/git", "rev-parse", "HEAD"}, in_dir).out.substr(0, 40);
  testing::write_file(events, R"({"ts":"2026-01-01T00:00:00Z","type":"review_attestation","source":"subagent","data":{"session_id":"s1","reviewer":"code-review","head_sha":")" +
                                  head +
                                  R"(","branch":"b","verdict":"fail","findings":[{"finding_key":"k1:security","category":"security","summary":"leak"}]}})"
                                  "\n");
  const auto first = held_findings_backstop(dir, events);
  EXPECT_EQ(first.status, "posted") << first.reason;
  EXPECT_EQ(first.reviewed_head, head);
  // Nothing has changed since the first call, so the marker in the posted comment is what turns
  // this one into `already-posted`.
  const auto second = held_findings_backstop(dir, events);
  EXPECT_EQ(second.status, "already-posted") << second.reason;
  const auto comments =
      testing::run({testing::fake_bin("gh").string(), "api", "--paginate", "repos/o/r/issues/1/comments"}, in_dir);
  const auto all = nlohmann::json::parse(comments.out);
  // Counting the comments themselves confirms that the second call posted nothing, independently
  // of the status it returned.
  ASSERT_EQ(all.size(), 1u) << comments.out;
  // The finding's key `k1:security` appears as `k1` with its category in brackets. The hidden
  // marker names branch and head, the two values that tie the comment to this review.
  EXPECT_EQ(all[0]["body"].get<std::string>(),
            "jiv held review (branch `b`)\n\n- `k1` [security] leak\n\n<!-- jiv-held-review branch=b head=" + head +
                " -->");
}

}  // namespace
}  // namespace jiv::finalize::arming
