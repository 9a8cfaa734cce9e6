/*
 * Pins what the arm watch tells the operator and when it stays quiet, from the text of a single
 * notice up to a whole pass that journals its rows. Most cases go through a fixture whose
 * stuck-work search and notifier are lambdas, so a test sets what a pass finds and whether a send
 * succeeds, then reads the outcome and the bodies sent. The fixture's store file carries the last
 * notice from one pass to the next, so the order of the passes and their clock values decide what
 * counts as changed, held or due.
 */
#include "arms/arm_watch/arm_watch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "feed/operator_notice/notice_store.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loops/arm_repair/testing/dead_flight.h"

namespace jiv::arm_watch {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using tick_ledger::ArmStatus;
using tick_ledger::ProducerEvidence;

// A nullopt `for_s` stands for an arm that is failing with no known duration, which the watch
// still reports, keyed at 0.
ArmStatus failing(const std::string& name, std::optional<std::uint64_t> for_s, const std::string& line) {
  ArmStatus s;
  s.arm = name;
  s.producer_evidence = ProducerEvidence::observed;
  s.interval_s = 60;
  s.failing = true;
  s.failing_for_s = for_s;
  s.line = line;
  return s;
}

// The kind is set to hung_verb because most cases only need some stuck work; the dead-holder case
// overrides it and fills in the claim fields as well.
stuck_work::Finding finding(const std::string& id, const std::string& detail) {
  stuck_work::Finding f;
  f.id = id;
  f.detail = detail;
  f.kind = "hung_verb";
  return f;
}

TEST(ArmWatch, TheNoticeBodyStopsAtTheFirstLineThatDoesNotFit) {
  // The padding is deliberate: the wanted bodies hold the line without its outer spaces, so
  // trimming has to come before the bytes are counted.
  const ArmStatus a = failing("a", 10, "  arm a failing  ");
  const std::string long_line(567, 'x');
  struct Case {
    const char* name;
    std::vector<stuck_work::Finding> findings;
    std::string want;
  };
  // The limit counts the lines and their newlines but not the tail. "arm a failing" plus its
  // newline is 14 bytes, so a finding of 552 bytes reaches exactly 566 and fits, while one of 560
  // makes 574 and is dropped. The 5 bytes of "short" would still have fitted after that, yet it is
  // counted in "+2 more", because nothing is taken once a line has failed.
  const Case cases[] = {
      {"all fit", {finding("f1", "hung verb one")}, "arm a failing\nhung verb one\njiv agents status"},
      {"the first line past the limit stops the rest",
       {finding("f1", std::string(560, 'y')), finding("f2", "short")},
       "arm a failing\n+2 more: jiv agents status"},
      {"exactly 566 bytes fit", {finding("f1", std::string(566 - 14, 'z'))},
       "arm a failing\n" + std::string(552, 'z') + "\njiv agents status"},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_body({&a}, c.findings), c.want) << c.name;
  EXPECT_EQ(notice_body({}, {finding("f", long_line), finding("g", "short")}), "+2 more: jiv agents status")
      << "a first line over the limit leaves only the tail";
}

// Carries one watch over several passes. The store path stays the same, so each pass sees what the
// one before recorded, and `bodies` gathers just the notices whose send was reported as delivered.
struct Watch {
  fs::path store = t::tree() / "notify-signals.json";
  fs::path root = t::tree() / "repo";
  StuckWork stuck = std::vector<stuck_work::Finding>{};
  std::vector<StuckWork> stuck_after;  ///< answers of the later searches in one pass
  int searches = 0;
  std::vector<std::string> bodies;
  bool deliver = true;
  bool heal_on = true;

  // The default org payload has a readable registry, a sweep that ran and no teams, so it adds
  // neither a finding nor an unread note, and a test that isn't about teams can leave it out.
  WatchOutcome pass(std::vector<ArmStatus> statuses, std::uint64_t now, OrgPayload org = OrgPayload(nlohmann::ordered_json::parse(R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":[]})"))) {
    // The count restarts with each pass, so `searches` afterwards tells how often the last pass
    // looked, and `stuck_after` is indexed afresh.
    searches = 0;
    Seams seams;
    seams.stuck = [&](const fs::path& r) -> StuckWork {
      EXPECT_EQ(r, root);
      ++searches;
      // The first search answers `stuck`; the second takes stuck_after[0], the third
      // stuck_after[1]. A test that fills the list therefore needs one entry for each later
      // search, while an empty list repeats `stuck`.
      if (searches > 1 && !stuck_after.empty()) return stuck_after[static_cast<std::size_t>(searches - 2)];
      return stuck;
    };
    seams.notify = [&](const std::string& title, const std::string& body, const std::string& pointer) {
      EXPECT_EQ(title, "control plane: needs attention");
      EXPECT_EQ(pointer, "jiv agents status");
      // A refused send leaves no body, so the size of `bodies` is the number of notices that went
      // out.
      if (deliver) bodies.push_back(body);
      return deliver;
    };
    // The 1800 is the threshold in seconds that the spacing checks below are built around.
    return tick_with_heal(statuses, false, heal_on, 1800, store, now, root, org,
                          [](const std::string&) { return false; }, seams);
  }
};

// One notice per distinct set of findings, no more often than the threshold;
// a clear pass forgets it so the next failure is told at once.
TEST(ArmWatch, OneNoticePerChangeAndTheThreshold) {
  Watch w;
  const std::uint64_t t0 = time_text::now_epoch_secs();
  // Failing for 99999 s is far past the threshold of 1800, so nothing but the arm's own name can
  // keep it out of the notice.
  ArmStatus self = failing("arm_watch", 99999, "the watch itself");
  auto clear = w.pass({self}, t0);
  EXPECT_EQ(clear.acted, 0u);
  EXPECT_EQ(clear.skip_reason, "clear");
  EXPECT_EQ(clear.detail, "heal=0; no arm past threshold") << "the watch never selects itself";

  const ArmStatus a = failing("merge_close", std::nullopt, "merge_close failing");
  auto sent = w.pass({a}, t0);
  EXPECT_EQ(sent.acted, 1u);
  EXPECT_EQ(sent.skip_reason, std::nullopt);
  EXPECT_EQ(sent.detail, "heal=0; notified: merge_close@0") << "no failing_for_s keys the arm at 0";
  ASSERT_EQ(w.bodies.size(), 1u);

  // The same set of findings ten seconds later is deduped. That is told apart from a hold by the
  // missing skip reason: only the detail says why nothing was sent.
  auto again = w.pass({a}, t0 + 10);
  EXPECT_EQ(again.acted, 0u);
  EXPECT_EQ(again.skip_reason, std::nullopt);
  EXPECT_EQ(again.detail, "heal=0; deduped");

  // A new finding changes the set, so dedupe no longer applies, but only 100 s have gone by since
  // the notice at t0 and the spacing holds it back.
  w.stuck = std::vector<stuck_work::Finding>{finding("hung:42@7", "hung verb 42")};
  auto held = w.pass({a}, t0 + 100);
  EXPECT_EQ(held.skip_reason, "rate_held");
  EXPECT_EQ(held.detail, "heal=0; held: hung:42@7,merge_close@0");
  // 1805 s after the notice at t0, but only 1705 s after the held pass. The send shows that a hold
  // does not restart the spacing.
  auto later = w.pass({a}, t0 + 1800 + 5);
  EXPECT_EQ(later.acted, 1u);
  EXPECT_EQ(later.detail, "heal=0; notified: hung:42@7,merge_close@0");
  // Cutting off the first line, the failing arm's, leaves the finding and the tail. Arms come
  // first in the body, although the detail lists hung:42@7 ahead of merge_close@0.
  EXPECT_EQ(w.bodies.back().substr(w.bodies.back().find('\n') + 1), "hung verb 42\njiv agents status");

  w.stuck = std::vector<stuck_work::Finding>{};
  EXPECT_EQ(w.pass({}, t0 + 1900).skip_reason, "clear");
  // The clear pass has to drop the stored token; were it kept, the same arm failing again could be
  // taken for the notice already sent.
  EXPECT_EQ(operator_notice::stored_token(w.store, "arm_failing"), std::nullopt);
  w.deliver = false;
  // This is 96 s after the last notice went out at t0 + 1805, well inside the spacing. The attempt
  // is made all the same, because the clear pass in between forgot that notice.
  auto failed = w.pass({a}, t0 + 1901);
  EXPECT_EQ(failed.skip_reason, "notify_failed") << "told at once after a clear pass, whatever the spacing";
  EXPECT_EQ(failed.detail, "heal=0; send failed; next tick retries");
  w.deliver = true;
  // One second after the failure the same set is sent, so a failed send must not be recorded as
  // told: it would be deduped or held here.
  EXPECT_EQ(w.pass({a}, t0 + 1902).acted, 1u) << "the failed notice is tried again";
}

TEST(ArmWatch, TheNotesOfWhatCouldNotBeRead) {
  Watch w;
  w.heal_on = false;
  // A search that fails is not an empty search. The pass still ends as clear, but the detail
  // carries the error text, and the org read's error beside it.
  w.stuck = Err(std::string("ps failed to run: no ps"));
  auto out = w.pass({}, time_text::now_epoch_secs(), OrgPayload(Err(std::string("the org read timed out after 30s"))));
  EXPECT_EQ(out.skip_reason, "clear");
  EXPECT_EQ(out.detail,
            "heal=off; no arm past threshold; stuck work unread: ps failed to run: no ps; team unread: the org read "
            "timed out after 30s");
  w.stuck = std::vector<stuck_work::Finding>{};
  // A payload that parses but has no `registry_readable` is treated like an unreadable registry.
  // The stuck search answers again here, so its note is gone from the detail.
  auto bad = w.pass({}, time_text::now_epoch_secs(), OrgPayload(nlohmann::ordered_json::parse(R"({"teams":[]})")));
  EXPECT_EQ(bad.detail, "heal=off; no arm past threshold; team unread: registry unreadable: the registry could not be read");
}

// A team that stood empty past its grace joins the stuck work in the notice.
TEST(ArmWatch, AnEmptyTeamIsAFindingOfTheNotice) {
  Watch w;
  const std::uint64_t now = time_text::now_epoch_secs();
  // The store is seeded as if an earlier pass had seen the team empty 1900 s ago, since the time
  // it has stood empty comes from this mark and not from the org payload.
  t::write_file(w.store, R"({"team_empty:proj":{"token":"empty","ts":")" + time_text::rfc3339_like_from_secs(now - 1900) +
                             R"("}})");
  w.stuck = std::vector<stuck_work::Finding>{finding("hung:7@1", "hung verb 7")};
  const auto org = nlohmann::ordered_json::parse(
      R"({"registry_readable":true,"summary":{"sweep_ran":true},"teams":[{"scope":"proj","status":"manifest-only",)"
      R"("scope_nodes":{"status":"ok","stuck":{"unclaimed":["n-1"]}}}]})");
  auto out = w.pass({}, now, OrgPayload(org));
  EXPECT_EQ(out.acted, 1u);
  // The team's finding is keyed by the second it was first seen empty, so its token stays the same
  // from pass to pass and the notice can be deduped.
  EXPECT_EQ(out.detail, "heal=0; notified: hung:7@1,team_empty:proj@" + std::to_string(now - 1900));
  ASSERT_EQ(w.bodies.size(), 1u);
  // rfind from position 0 is a prefix test: the order of the two findings and the start of the
  // team line are pinned, the rest of that line is left open.
  EXPECT_EQ(w.bodies[0].rfind("hung verb 7\nno lead on scope proj: team on the manifest", 0), 0u) << w.bodies[0];
}

// A release by self-heal makes the notice tell the stuck work as it stands
// after it.
TEST(ArmWatch, ADeadHolderReleasedIsReadAgain) {
  Watch w;
  const fs::path repo = t::tree() / "claims-repo";
  // The claim store is pointed at a directory of this test, so the release works on the seeded
  // claim alone.
  t::EnvScope root("JIV_CLAIMS_ROOT", repo.string());
  // The finding below must name the very claim seeded here, by key, holder and repo, for self-heal
  // to release it.
  const std::string holder = arm_repair::testing::seed_dead_flight(repo, "flight:n1", 900);
  stuck_work::Finding dead = finding("holder:flight:n1@1", "dead holder flight:n1");
  dead.kind = "dead_holder";
  dead.key = "flight:n1";
  dead.holder = holder;
  dead.repo_root = repo.string();
  w.stuck = std::vector<stuck_work::Finding>{dead};
  // The second search finds nothing, as it would once the claim is released. Had the pass kept its
  // first answer, the dead holder would still be in a notice and the outcome would not be clear.
  w.stuck_after = {std::vector<stuck_work::Finding>{}};
  auto out = w.pass({}, time_text::now_epoch_secs());
  EXPECT_EQ(w.searches, 2);
  EXPECT_EQ(out.skip_reason, "clear");
  EXPECT_EQ(out.detail, "heal=dead_holder:1; no arm past threshold");
  // The claim store is asked as well, so the release is proved by its effect and not just by the
  // count in the detail.
  EXPECT_FALSE(claims::status("flight:n1", std::optional<fs::path>(repo)).second);
}

// The whole pass over a quiet home through the stand-in: an org read that
// fails still journals both rows, the lead settle row with its error.
TEST(ArmWatch, APassWithAnUnreadableOrgPayloadJournalsBothRows) {
  const fs::path home = t::tree() / "state" / "agents";
  const fs::path root = t::tree() / "repo";
  fs::create_directories(home);
  fs::create_directories(root);
  // The org read exits with 3 and one line on stderr. That line, without its newline, is what both
  // rows must quote as the reason. The notify store is moved into the test tree, so the pass
  // writes no real one.
  t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{
      {"FAKE_JIV_ORG_NODES_EXIT", "3"},
      {"FAKE_JIV_ORG_NODES_STDERR", "registry locked\n"},
      {"JIV_NOTIFY_SIGNALS", (t::tree() / "notify-signals.json").string()}});
  run_pass(paths::AgentsHome::at(home), root);
  const std::string rows = event_store::journal_text(home / "events.jsonl", {"control_plane_tick"});
  EXPECT_NE(rows.find(R"("data":{"arm":"lead_settle","scheduler":"daemon","acted":0,"interval_s":300,)"
                      R"("skip_reason":"error","detail":"team unread: the org read failed: registry locked"})"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find(R"("data":{"arm":"arm_watch","scheduler":"daemon",)"), std::string::npos) << rows;
  EXPECT_NE(rows.find("team unread: the org read failed: registry locked\"}"), std::string::npos) << rows;
}

}  // namespace
}  // namespace jiv::arm_watch
