/*
 * Exercises the item builders with fixed clocks and hand-made rows, then the claim scan and the
 * whole collector against files in the test environment. The carve-out, stale-claim,
 * refused-worker and live-rule tests pass their inputs directly, so their numbers can be worked
 * out by hand. The claim scan and the collector tests seed real stores first and read them back
 * through the same calls the listing uses.
 */
#include "needs/inbox/need_sources.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "claims/store/claim_record.h"
#include "claims/store/claims_root.h"
#include "claims/store/testing/claim_fixtures.h"
#include "evidence/truth_probe/truth_probe.h"
#include "registry/row/registry_entry.h"

namespace jiv::needs {
namespace {

constexpr std::uint64_t kNow = 1767000000;  // 2025-12-29T09:20:00Z
constexpr std::uint64_t kDay = 86400;

// Builds one complete journal line, line feed included, so calls can be joined with + to form a
// journal text.
std::string carveout(std::uint64_t days_ago, const std::string& kind = "carveout") {
  return R"({"ts":")" + time_text::rfc3339_like_from_secs(kNow - days_ago * kDay) + R"(","kind":")" + kind + "\"}\n";
}

TEST(NeedSources, CarveOutsCountTheRowsAndAgeTheOldest) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> evidence, ts;
  };
  // The second case drops the 10-day backfill row, leaving 2 rows and 8 days. In the exact-week
  // case the age is 7 * 86400 = 604800 seconds, which is not below the limit, and the malformed
  // lines after it add nothing to the count. The fraction case is 60308100 seconds old, which
  // divides down to 698 days, and its ts is kept as written.
  const Case cases[] = {
      {"three rows, ten days", carveout(8) + carveout(3) + carveout(10),
       "3 unharvested carve-out(s), oldest 10d - jiv backlog retro sweep-carveouts --apply",
       time_text::rfc3339_like_from_secs(kNow - 10 * kDay)},
      {"a backfill row is not counted", carveout(8) + carveout(3) + carveout(10, "backfill"),
       "2 unharvested carve-out(s), oldest 8d - jiv backlog retro sweep-carveouts --apply",
       time_text::rfc3339_like_from_secs(kNow - 8 * kDay)},
      {"all younger than a week", carveout(6) + carveout(1), std::nullopt, std::nullopt},
      {"exactly a week", carveout(7) + "not json\n\r\n" + R"({"ts":5})" + "\n" + R"({"ts":"yesterday"})" + "\n",
       "1 unharvested carve-out(s), oldest 7d - jiv backlog retro sweep-carveouts --apply",
       time_text::rfc3339_like_from_secs(kNow - 7 * kDay)},
      // The offset is cut off with the fraction, not applied.
      {"a fraction and an offset", R"({"ts":"2024-01-31T09:05:00.123+02:00"})",
       "1 unharvested carve-out(s), oldest " + std::to_string((kNow - 1706691900) / kDay) +
           "d - jiv backlog retro sweep-carveouts --apply",
       "2024-01-31T09:05:00.123+02:00"},
      {"nothing", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto item = carveout_age_item(c.text, kNow);
    // Asserting that both sides agree on presence makes the dereferences below valid; cases
    // expecting no item stop at the continue.
    ASSERT_EQ(item.has_value(), c.evidence.has_value()) << c.name;
    if (!item) continue;
    EXPECT_EQ(item->kind, "carveout_stale");
    EXPECT_EQ(item->session_id, "carveouts");
    EXPECT_EQ(item->evidence, *c.evidence) << c.name;
    EXPECT_EQ(item->ts, *c.ts) << c.name;
    EXPECT_FALSE(item->node || item->name || item->title);
  }
  // A clock before 1970 reads as 0: nothing is a week old.
  EXPECT_FALSE(carveout_age_item(carveout(30), 0));
}

TEST(NeedSources, StaleClaimsNameTheOldestStaleOne) {
  const std::int64_t now_ms = static_cast<std::int64_t>(kNow) * 1000;
  const std::int64_t day_ms = kDay * 1000;
  using S = claims::ClaimState;
  // The Live claim is the oldest at 30 days but is ignored. Of the two Stale ones, the 8-day claim
  // is past the week and is named, while the 2-day claim only adds to the count.
  auto item = stale_claim_item({{"dispatch:x", "w2", now_ms - 30 * day_ms, S::Live},
                                {"node:n-1", "w1", now_ms - 8 * day_ms, S::Stale},
                                {"node:n-2", "w3", now_ms - 2 * day_ms, S::Stale}},
                               now_ms);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->evidence, "2 stale claim(s), oldest 8d (node:n-1, holder w1)");
  EXPECT_EQ(item->ts, time_text::rfc3339_like_from_secs(kNow - 8 * kDay));
  EXPECT_EQ(item->session_id, "claims");

  // On a tie the claim read first is named.
  auto tie = stale_claim_item({{"node:a", "h-a", now_ms - 9 * day_ms, S::Stale},
                               {"node:b", "h-b", now_ms - 9 * day_ms, S::Stale}},
                              now_ms);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->evidence, "2 stale claim(s), oldest 9d (node:a, holder h-a)");

  // Six days is short of the week, so a lone stale claim gives no item.
  EXPECT_FALSE(stale_claim_item({{"node:n-1", "w1", now_ms - 6 * day_ms, S::Stale}}, now_ms));
  // Sixty days is long enough, but a Suspect claim is not a Stale one.
  EXPECT_FALSE(stale_claim_item({{"node:n-1", "w1", now_ms - 60 * day_ms, S::Suspect}}, now_ms));
}

// Without a session the row is known by its name alone, which the last row of the next test relies
// on.
state::RegistryEntry row(const std::string& name, std::optional<std::string> session) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "claude";
  r.harness_session_id = std::move(session);
  return r;
}

TEST(NeedSources, RefusedWorkersAskEachHandleOnceAndNameTheModel) {
  // The three answers cover a refusal through an observed foreign model, a refusal reported by the
  // provider with no model observed, and a healthy worker.
  truth_probe::TruthProbe gpt;
  gpt.state = "working";
  gpt.observed_model = {{"kind", "observed"}, {"model", "gpt-5"}};
  truth_probe::TruthProbe provider;
  provider.state = "working";
  provider.provider_refusal = "refused";
  truth_probe::TruthProbe fine;
  fine.state = "working";
  fine.observed_model = {{"kind", "observed"}, {"model", "claude-sonnet-4"}};
  std::vector<std::vector<std::string>> asked;
  // Records each call so the test can check the number of batches as well as the handles. The
  // answer has no entry for w4, which therefore takes the path of a missing truth.
  auto ask = [&](const std::vector<std::string>& handles) {
    asked.push_back(handles);
    truth_probe::ProbeResult r;
    r.truth = {{"s-1", gpt}, {"s-2", provider}, {"s-3", fine}};
    return r;
  };
  // Two rows share the handle s-1.
  auto items = refused_worker_items_with(
      {row("w1", "s-1"), row("w1b", "s-1"), row("w2", "s-2"), row("w3", "s-3"), row("w4", std::nullopt)}, ask,
      "2025-12-29T09:20:00Z");
  ASSERT_EQ(asked.size(), 1u);
  // Handles appear in order of first use with s-1 only once, and w4 stands in for its missing
  // session.
  EXPECT_EQ(asked[0], (std::vector<std::string>{"s-1", "s-2", "s-3", "w4"}));
  ASSERT_EQ(items.size(), 3u);
  // The flag is false here although this kind always stands, because apply_live has not run on
  // these items.
  EXPECT_EQ(items[0].to_json().dump(),
            R"({"kind":"worker_refused","session_id":"s-1","node":null,"name":"w1","title":"w1 refused: answering as gpt-5",)"
            R"("ts":"2025-12-29T09:20:00Z","evidence":"w1 is alive and reachable but answering as gpt-5, not a claude model","live":false})");
  // The second row behind s-1 gets its own item, since handles are merged for the question but not
  // for the result.
  EXPECT_EQ(items[1].name, "w1b");
  EXPECT_EQ(items[2].title, "w2 refused: answering as unknown model");
}

// Seeds the claims directory and checks the filter, the classification and the step from scan to
// item together. The lane claim is the oldest of all at 30 days, so letting it through would
// change the size of the result.
TEST(NeedSources, ClaimAgesKeepNodeAndDispatchClaimsOnly) {
  const std::int64_t now_ms = static_cast<std::int64_t>(time_text::now_epoch_ms());
  const std::int64_t day_ms = kDay * 1000;
  const auto dir = *claims_root::global_claims_root() / ".jiv" / "claims";
  // A pid with no running process is what makes the node claim classify as Stale.
  const std::int32_t gone = claims::testing::dead_pid();
  ASSERT_TRUE(claims::testing::seed(dir, {claims::testing::pid_claim("node:n-1", "w1", gone, now_ms - 8 * day_ms),
                                          claims::testing::pid_claim("lane:l-1", "w2", gone, now_ms - 30 * day_ms),
                                          claims::testing::ttl_claim("dispatch:d-1", "w3", now_ms - day_ms)}));
  auto ages = scan_claim_ages();
  ASSERT_EQ(ages.size(), 2u);
  // The dispatch claim comes first although it was seeded last, so the result does not follow
  // seeding order.
  EXPECT_EQ(ages[0].key, "dispatch:d-1");
  EXPECT_NE(ages[0].state, claims::ClaimState::Stale);
  EXPECT_EQ(ages[1].key, "node:n-1");
  EXPECT_EQ(ages[1].state, claims::ClaimState::Stale);
  // The dispatch claim is not Stale, so the item counts 1 and takes its 8 days from the node
  // claim.
  auto item = stale_claim_item(ages, now_ms);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->evidence, "1 stale claim(s), oldest 8d (node:n-1, holder w1)");
}

TEST(NeedSources, TheListingReadsEachJournalsStoreAndItsFileAlike) {
  // One journal only in its store, as the event store's appends leave it, one
  // only as a file nobody imported yet, and one that does not exist.
  const auto stored = jiv::testing::tree() / "stored.jsonl";
  const auto file = jiv::testing::tree() / "file.jsonl";
  // Goes through the store's own append, while the next journal is written as a bare file that the
  // collector has to import.
  ASSERT_TRUE(event_store::append_envelope(
      stored, R"({"ts":"2025-03-01T10:00:00Z","type":"operator_question","source":"target","data":{"question_id":"q-1","question":"A?"}})"));
  jiv::testing::write_file(
      file, R"({"ts":"2025-03-01T11:00:00Z","type":"operator_question","data":{"question_id":"q-2","question":"B?"}})"
            "\n");
  // A since of 0 leaves neither question too old. The missing third journal must not stop the
  // other two from being read.
  auto items = collect_needs_items(jiv::testing::tree() / "home/.jiv/agents",
                                   {stored, file, jiv::testing::tree() / "none.jsonl"},
                                   jiv::testing::tree() / "ledger.json", 0, 2, jiv::testing::tree());
  std::vector<std::string> keys;
  for (const auto& i : items) keys.push_back(i.kind + ":" + i.session_id + (i.live ? ":live" : ""));
  // The 11:00 question precedes the 10:00 one although its journal was passed second. Both are
  // live without a node because of their kind.
  EXPECT_EQ(keys, (std::vector<std::string>{"operator_question:q-2:live", "operator_question:q-1:live"}));
}

TEST(NeedSources, TheLiveRule) {
  using S = claims::ClaimState;
  const std::map<std::string, S> claims = {{"node:n-live", S::Live}, {"node:n-sus", S::Suspect},
                                           {"node:n-stale", S::Stale}, {"node:n-bad", S::Corrupted}};
  // A key missing from the map reads as Free, which is how n-free gets its state.
  auto state_of = [&](const std::string& key) {
    auto it = claims.find(key);
    return it == claims.end() ? S::Free : it->second;
  };
  auto item = [](std::string kind, std::optional<std::string> node, bool live) {
    NeedItem i;
    i.kind = std::move(kind);
    i.node = std::move(node);
    i.live = live;
    return i;
  };
  // Each item starts with the opposite of its expected flag, so one that apply_live left untouched
  // would fail. The mail question on n-free shows the kind winning over the claim, while
  // review_wedged on the same node is turned off. Suspect counts as live; Stale, Corrupted and
  // Free do not.
  std::vector<NeedItem> items = {
      item("operator_question", std::nullopt, false), item("mail_question", "n-free", false),
      item("stale_claims", std::nullopt, false),      item("carveout_stale", std::nullopt, false),
      item("worker_refused", std::nullopt, false),    item("mail_delivery_miss", std::nullopt, false),
      item("budget_stop", std::nullopt, true),        item("budget_stop", "n-sus", false),
      item("review_wedged", "n-live", false),         item("review_wedged", "n-free", true),
      item("budget_stop", "n-stale", true),           item("budget_stop", "n-bad", true)};
  apply_live(items, state_of);
  std::vector<bool> live;
  for (const auto& i : items) live.push_back(i.live);
  EXPECT_EQ(live, (std::vector<bool>{true, true, true, true, true, true, false, true, true, false, false, false}));
}

}  // namespace
}  // namespace jiv::needs
