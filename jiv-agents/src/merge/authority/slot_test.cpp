/*
 * Checks the merge slot in two layers. A table feeds claim states and records straight into
 * slot_holder_from_record, while the other slot tests take, read and release slots through a real
 * claim store and a fresh git repository under the test tree. Claims that take_slot would not
 * write itself, such as expired, corrupted or legacy ones, are put into the store directly first.
 */
#include "merge/authority/slot.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claims_root.h"
#include "claims/store/lease.h"
#include "claims/store/testing/claim_fixtures.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::merge_slot {
namespace {

namespace fs = std::filesystem;
using claims::ClaimState;

// Makes a real repository, because the legacy place is found through the repository root. The path
// is returned in canonical form since take_legacy uses it as the store root as it stands, while
// the slot code works out its own root; both must name the same directory.
fs::path repo() {
  const fs::path dir = testing::tree() / "repo";
  fs::create_directories(dir);
  bounded_cmd::Command cmd("git", {"init", "-q", dir.string()});
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), 30);
  EXPECT_TRUE(run && run->success());
  return fs::canonical(dir);
}

// The claims directory of the default place, where the tests below seed or damage records.
fs::path primary_dir() { return *claims_root::claims_dir("merge-slot:main", std::nullopt); }

// Goes to claims::acquire with the repository as root, because take_slot does not write there. A
// failed ASSERT leaves only this helper, not the test that called it.
void take_legacy(const fs::path& root, std::uint64_t pr) {
  claims::AcquireOpts opts;
  opts.root = root;
  opts.ttl_ms = kSlotLeaseMs;
  opts.pid_unavailable = true;
  ASSERT_TRUE(claims::acquire("merge-slot:main", "pr:" + std::to_string(pr), opts).acquired());
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SlotRecord, StatesAndHoldersReadAsTheSlotsReading) {
  auto record = [](std::string holder) {
    claims::ClaimRecord r;
    r.key = "merge-slot:main";
    r.holder = std::move(holder);
    return std::optional<claims::ClaimRecord>(r);
  };
  struct Case {
    ClaimState state;
    std::optional<claims::ClaimRecord> record;
    SlotHolder reading;
  };
  // 18446744073709551615 is the largest 64-bit number and is held; one more overflows and is
  // unreadable. The Corrupted and Stale rows carry a good "pr:7" to show that the state decides
  // before the holder is looked at.
  for (const auto& c : std::vector<Case>{
           {ClaimState::Live, record("pr:7"), HeldBy{7}},
           {ClaimState::Suspect, record("pr:+18446744073709551615"), HeldBy{18446744073709551615ull}},
           {ClaimState::Live, record("pr:"), Unreadable{"merge slot holder unparseable: pr:"}},
           {ClaimState::Live, record("pr:-3"), Unreadable{"merge slot holder unparseable: pr:-3"}},
           {ClaimState::Live, record("pr:7x"), Unreadable{"merge slot holder unparseable: pr:7x"}},
           {ClaimState::Live, record("pr:18446744073709551616"),
            Unreadable{"merge slot holder unparseable: pr:18446744073709551616"}},
           {ClaimState::Live, record("node:7"), Unreadable{"merge slot holder unparseable: node:7"}},
           {ClaimState::Live, std::nullopt, Unreadable{"merge slot claim merge-slot:main read Live with no record"}},
           {ClaimState::Suspect, std::nullopt,
            Unreadable{"merge slot claim merge-slot:main read Suspect with no record"}},
           {ClaimState::Corrupted, record("pr:7"), Unreadable{"merge slot claim corrupted: merge-slot:main"}},
           {ClaimState::Free, std::nullopt, Vacant{}},
           {ClaimState::Stale, record("pr:7"), Vacant{}},
       }) {
    EXPECT_EQ(slot_holder_from_record("merge-slot:main", c.state, c.record), c.reading)
        << (c.record ? c.record->holder : "no record");
  }
}

TEST(Slot, TakeHoldsForTheLeaseWithoutAPidAndOnlyTheHolderReleases) {
  const fs::path cwd = repo();
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(Vacant{}));
  // Read before the take, so the lease cannot have started earlier than this moment.
  const std::int64_t before = now_ms();
  ASSERT_TRUE(take_slot(cwd, "main", 12));
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(HeldBy{12}));

  auto [state, record] = claims::status("merge-slot:main", std::nullopt);
  // A lease without a pid cannot be proven live, only unexpired: it still holds.
  EXPECT_TRUE(state == ClaimState::Live || state == ClaimState::Suspect) << claims::state_name(state);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->holder, "pr:12");
  EXPECT_TRUE(record->pid_unavailable);
  EXPECT_FALSE(record->pid);
  EXPECT_EQ(record->reason, "ci_base_stale merge slot");
  ASSERT_TRUE(record->expires_at);
  // The expiry is counted from a time at or after `before`, so it lies at least 3,600,000 ms
  // beyond it. Measured from the record's own acquisition time, the lease may not be longer than
  // that.
  EXPECT_GE(*record->expires_at - before, kSlotLeaseMs);
  EXPECT_LE(*record->expires_at - record->acquired_at, kSlotLeaseMs);

  EXPECT_TRUE(take_slot(cwd, "main", 12)) << "the holder takes its own slot again";
  auto other = take_slot(cwd, "main", 13);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "merge slot already held by pr:12");
  EXPECT_EQ(slot_holder_read(cwd, "dev"), SlotHolder(Vacant{})) << "each base has its own slot";

  // PR 13 does not hold the slot, so its release must leave PR 12's claim in place.
  release_slot(cwd, "main", 13);
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(HeldBy{12}));
  release_slot(cwd, "main", 12);
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(Vacant{}));
  // A released slot can be taken at once by another PR, without waiting for the hour to pass.
  EXPECT_TRUE(take_slot(cwd, "main", 13));
}

TEST(Slot, AnExpiredLeaseIsVacantAndAnotherPrTakesIt) {
  const fs::path cwd = repo();
  // The claim is seeded with a time two leases back and an expiry one lease back, so it ran out an
  // hour ago.
  auto lapsed = claims::testing::ttl_claim("merge-slot:main", "pr:4", now_ms() - 2 * kSlotLeaseMs);
  lapsed.expires_at = now_ms() - kSlotLeaseMs;
  ASSERT_TRUE(claims::testing::seed(primary_dir(), {lapsed}));
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(Vacant{}));
  ASSERT_TRUE(take_slot(cwd, "main", 5));
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(HeldBy{5}));
}

TEST(Slot, AnUnreadableSlotIsNeverFreeAndIsNotTaken) {
  const fs::path cwd = repo();
  ASSERT_TRUE(claims::testing::seed(primary_dir(), {claims::testing::ttl_claim("merge-slot:main", "pr:4", now_ms())}));
  // Metadata that is a JSON list makes the store report the claim as corrupted, although the row
  // still has "pr:4" as its holder.
  ASSERT_TRUE(claims::testing::store_sql(primary_dir(), "UPDATE claims SET metadata = '[1]' WHERE key = 'merge-slot:main'"));
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(Unreadable{"merge slot claim corrupted: merge-slot:main"}));
  auto taken = take_slot(cwd, "main", 5);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "merge slot claim corrupted: merge-slot:main");

  ASSERT_TRUE(claims::testing::store_sql(primary_dir(), "DELETE FROM claims"));
  // This claim is sound, but its holder has no "pr:" prefix. The slot belongs to something that is
  // not a PR, so it must not read as vacant.
  ASSERT_TRUE(claims::testing::seed(primary_dir(), {claims::testing::ttl_claim("merge-slot:main", "lane:2", now_ms())}));
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(Unreadable{"merge slot holder unparseable: lane:2"}));
  EXPECT_FALSE(take_slot(cwd, "main", 5));
}

TEST(Slot, TheLegacyPlaceIsReadAndReleasedButNeverTaken) {
  const fs::path cwd = repo();
  take_legacy(cwd, 8);
  EXPECT_EQ(slot_holder_read(cwd, "main"), SlotHolder(HeldBy{8}));

  // Held by this PR there: the legacy lease stands, nothing new is written.
  ASSERT_TRUE(take_slot(cwd, "main", 8));
  // With no root given, status looks in the default place. Free shows that take_slot returned
  // before it acquired anything.
  EXPECT_EQ(claims::status("merge-slot:main", std::nullopt).first, ClaimState::Free);

  // The default place is vacant, so this refusal can come only from the legacy lease.
  auto other = take_slot(cwd, "main", 9);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "merge slot already held by pr:8");
  EXPECT_EQ(claims::status("merge-slot:main", std::nullopt).first, ClaimState::Free);

  // The holder rule applies in the legacy place too: PR 9 cannot remove PR 8's claim.
  release_slot(cwd, "main", 9);
  EXPECT_EQ(legacy_slot_holder(cwd, "merge-slot:main"), SlotHolder(HeldBy{8}));
  release_slot(cwd, "main", 8);
  EXPECT_EQ(legacy_slot_holder(cwd, "merge-slot:main"), SlotHolder(Vacant{}));
  EXPECT_EQ(legacy_slot_holder(testing::tree() / "not-a-repo", "merge-slot:main"), SlotHolder(Vacant{}));
}

// The comparison is exact, so lower case, a trailing space and the empty string are not terminal.
TEST(TerminalState, OnlyMergedAndClosedInUpperCase) {
  for (auto [state, terminal] : std::vector<std::pair<const char*, bool>>{
           {"MERGED", true}, {"CLOSED", true}, {"merged", false}, {"OPEN", false}, {"CLOSED ", false}, {"", false}})
    EXPECT_EQ(is_terminal_state(state), terminal) << state;
}

}  // namespace
}  // namespace jiv::merge_slot
