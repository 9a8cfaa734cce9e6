// The outside stop and removal records: every begin and completion as a table of
// the entry it finds, and the start-up reconcile's split by generation.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/store/squad_store.h"

namespace jiv::squad_store {
namespace {

namespace t = jiv::testing;

using ES = ExternalState;

// Reads the file through read_document rather than load(), so the assertions see exactly what a
// writer left, without the loader's dropping of records with a malformed id. A document that does
// not parse fails the test and yields an empty list, so the callers' size checks stop them before
// they index it.
std::vector<ExternalLifecycle> stored_entries() {
  auto r = read_document(t::read_file(squads_path()));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? r->external_lifecycle : std::vector<ExternalLifecycle>{};
}

// The old name, old directory and 2020 stamp are markers: a test knows that an operation rewrote a
// field when the value is no longer one of these.
ExternalLifecycle lifecycle_entry(std::string id, ES state, uint64_t generation, std::optional<std::string> reason = {}) {
  ExternalLifecycle e;
  e.attach_id = std::move(id);
  e.name = "old-name";
  e.cwd = "/old";
  e.state = state;
  e.generation = generation;
  e.updated_at = "2020-01-01T00:00:00Z";
  e.reason = std::move(reason);
  return e;
}

// Replaces the whole file with a document whose other fields are at their defaults, so nothing
// from an earlier loop case carries over.
void store_entries(std::vector<ExternalLifecycle> entries) {
  StoreFile f;
  f.external_lifecycle = std::move(entries);
  t::write_file(squads_path(), *write_document(f));
}

TEST(ExternalRecords, BeginningAStopByTheStateFound) {
  struct Case {
    std::optional<ES> found;  // none: no entry
    BeginExternal outcome;
    std::optional<ExternalLifecycle> after;
  };
  // The entry expected once a stop has begun: the caller's name and directory replace the old ones
  // and the earlier reason is gone. The stamp is checked apart from this.
  auto armed = [](uint64_t g) {
    ExternalLifecycle e = lifecycle_entry("0a1B2c3D", ES::stopping, g);
    e.name = "scout";
    e.cwd = "/w";
    return e;
  };
  // Stored entries carry generation 4, so an attempt that starts from failed or unknown gets 4 + 1
  // = 5, while an id with no entry starts at 1. A refusal leaves generation 4, the reason "r" and
  // the old name as they were, though its message uses the name the caller passed, "scout".
  const Case cases[] = {
      {std::nullopt, {1, ""}, armed(1)},
      {ES::failed, {5, ""}, armed(5)},
      {ES::unknown, {5, ""}, armed(5)},
      {ES::stopping, {std::nullopt, "scout is already stopping"}, lifecycle_entry("0a1B2c3D", ES::stopping, 4, "r")},
      {ES::stopped, {std::nullopt, "scout already stopped - remove it instead"}, lifecycle_entry("0a1B2c3D", ES::stopped, 4, "r")},
      {ES::removing, {std::nullopt, "scout is being removed"}, lifecycle_entry("0a1B2c3D", ES::removing, 4, "r")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found ? std::string(spelling(*c.found)) : "none");
    if (c.found)
      store_entries({lifecycle_entry("0a1B2c3D", *c.found, 4, "r")});
    else
      store_entries({});
    auto r = begin_external_stop("0a1B2c3D", "scout", "/w");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.outcome);
    const auto list = stored_entries();
    ASSERT_EQ(list.size(), 1u);
    ExternalLifecycle got = list[0];
    // The stamp moves exactly when an attempt started. It is then copied into place so that the
    // comparison of the whole entry does not depend on the clock.
    EXPECT_EQ(got.updated_at != "2020-01-01T00:00:00Z", c.outcome.started.has_value());
    got.updated_at = c.after->updated_at;
    EXPECT_EQ(got, *c.after);
  }
}

TEST(ExternalRecords, BeginningARemovalByTheStateFound) {
  struct Case {
    std::optional<ES> found;
    BeginExternal outcome;
  };
  // Only a stopped entry may be removed, and doing so takes generation 7 to 8. A failed stop is
  // refused too, so it has to be stopped successfully first. An unknown id is an ordinary refusal
  // inside the result, not a StoreError, and it creates no entry.
  const Case cases[] = {
      {ES::stopped, {8, ""}},
      {ES::unknown, {std::nullopt, "state unknown; retry stop"}},
      {ES::stopping, {std::nullopt, "stop it first"}},
      {ES::removing, {std::nullopt, "stop it first"}},
      {ES::failed, {std::nullopt, "stop it first"}},
      {std::nullopt, {std::nullopt, "no external lifecycle record: 0000abcd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found ? std::string(spelling(*c.found)) : "none");
    store_entries(c.found ? std::vector{lifecycle_entry("0000abcd", *c.found, 7, "why")} : std::vector<ExternalLifecycle>{});
    auto r = begin_external_rm("0000abcd");
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(*r, c.outcome);
    const auto list = stored_entries();
    if (!c.found) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, c.outcome.started ? ES::removing : *c.found);
    // Beginning a removal clears the reason left by the attempt before it; a refusal keeps it.
    EXPECT_EQ(list[0].reason, c.outcome.started ? std::nullopt : std::optional<std::string>("why"));
    EXPECT_EQ(list[0].name, "old-name") << "a removal keeps the name and directory";
  }
}

TEST(ExternalRecords, ACompletionLandsOnlyOnItsOwnAttempt) {
  struct Case {
    const char* what;
    ExternalLifecycle stored;
    // Generation and phase together name the attempt being reported. Both must match the stored
    // entry for the outcome to count.
    uint64_t generation;
    ES phase;
    bool success;
    std::optional<ExternalLifecycle> after;  // none: the entry is gone
  };
  const std::optional<std::string> why = "stop failed";
  // A failed removal goes back to stopped, from where a removal may begin again, while a
  // successful one erases the entry. A success clears the old reason "x". The last three cases do
  // not match a running attempt: they change nothing, yet the call still returns success, so a
  // late report is no error to its sender.
  const Case cases[] = {
      {"stop succeeded", lifecycle_entry("00000001", ES::stopping, 2, "x"), 2, ES::stopping, true, lifecycle_entry("00000001", ES::stopped, 2)},
      {"stop failed", lifecycle_entry("00000001", ES::stopping, 2), 2, ES::stopping, false,
       lifecycle_entry("00000001", ES::failed, 2, why)},
      {"removal succeeded", lifecycle_entry("00000001", ES::removing, 3), 3, ES::removing, true, std::nullopt},
      {"removal failed", lifecycle_entry("00000001", ES::removing, 3), 3, ES::removing, false,
       lifecycle_entry("00000001", ES::stopped, 3, why)},
      {"an older generation", lifecycle_entry("00000001", ES::stopping, 3), 2, ES::stopping, true,
       lifecycle_entry("00000001", ES::stopping, 3)},
      {"the entry moved on to a removal", lifecycle_entry("00000001", ES::removing, 2), 2, ES::stopping, true,
       lifecycle_entry("00000001", ES::removing, 2)},
      {"a phase that no action begins in", lifecycle_entry("00000001", ES::failed, 2), 2, ES::failed, true,
       lifecycle_entry("00000001", ES::failed, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The neighbours on both sides show that updating or erasing the middle entry leaves the
    // others alone and in their order.
    store_entries({lifecycle_entry("99999999", ES::stopped, 1), c.stored, lifecycle_entry("88888888", ES::failed, 1)});
    ASSERT_TRUE(complete_external("00000001", c.generation, c.phase, c.success, why).has_value());
    auto list = stored_entries();
    ASSERT_EQ(list.size(), c.after ? 3u : 2u);
    EXPECT_EQ(list.front().attach_id, "99999999");
    EXPECT_EQ(list.back().attach_id, "88888888");
    if (!c.after) continue;
    // An ignored completion must not touch the stamp either, so the expected movement is derived
    // from whether state or reason differ.
    const bool changed = !(c.after->state == c.stored.state && c.after->reason == c.stored.reason);
    EXPECT_EQ(list[1].updated_at != "2020-01-01T00:00:00Z", changed);
    list[1].updated_at = c.after->updated_at;
    EXPECT_EQ(list[1], *c.after);
  }
}

TEST(ExternalRecords, AStopRearmedAfterFailureIgnoresTheFirstAttemptsLateOutcome) {
  store_entries({});
  ASSERT_EQ(begin_external_stop("0000000a", "w", "/w")->started, 1u);
  EXPECT_EQ(begin_external_stop("0000000a", "w", "/w")->refused, "w is already stopping");
  ASSERT_TRUE(complete_external("0000000a", 1, ES::stopping, false, "stop timed out").has_value());
  // The failure of attempt 1 allows a second stop, which gets generation 2. The success reported
  // next still names generation 1, so it is dropped; without that check the entry would read
  // stopped while attempt 2 is still running.
  ASSERT_EQ(begin_external_stop("0000000a", "w2", "/w2")->started, 2u);
  ASSERT_TRUE(complete_external("0000000a", 1, ES::stopping, true, std::nullopt).has_value());
  auto list = stored_entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, ES::stopping);
  EXPECT_EQ(list[0].name, "w2");
  EXPECT_EQ(list[0].reason, std::nullopt);
}

TEST(ExternalRecords, TheReconcileJudgesOnlyTheEntriesOfItsSnapshot) {
  store_entries({lifecycle_entry("00000001", ES::stopping, 1), lifecycle_entry("00000002", ES::stopping, 4), lifecycle_entry("00000003", ES::removing, 1),
                 lifecycle_entry("00000004", ES::failed, 1)});
  std::vector<std::string> handed;
  // Stands in for the caller's verdict: it records which ids it was handed, drops 00000003 and
  // marks the rest unknown. Its second value, the notes, must come back as the result of the
  // reconcile.
  auto judge = [&](std::vector<ExternalLifecycle> known) {
    std::vector<ExternalLifecycle> kept;
    for (auto& e : known) {
      handed.push_back(e.attach_id);
      if (e.attach_id == "00000003") continue;  // dropped
      e.state = ES::unknown;
      kept.push_back(std::move(e));
    }
    return std::pair{std::move(kept), std::vector<std::string>{"a note"}};
  };
  // 00000002 was re-armed by another server since this one loaded it.
  auto notes = reconcile_lifecycle({{"00000001", 1}, {"00000002", 3}, {"00000003", 1}}, judge);
  ASSERT_TRUE(notes.has_value()) << notes.error().text;
  EXPECT_EQ(*notes, (std::vector<std::string>{"a note"}));
  // 00000002 is held back because the snapshot says generation 3 and the store says 4; 00000004
  // because the snapshot does not name it.
  EXPECT_EQ(handed, (std::vector<std::string>{"00000001", "00000003"}));
  const auto list = stored_entries();
  std::vector<std::pair<std::string, ES>> got;
  for (const auto& e : list) got.emplace_back(e.attach_id, e.state);
  // Entries that were not judged keep their place at the front and the judged survivors are
  // appended, which is why 00000001 ends up last. 00000003 is gone because the callback did not
  // return it.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, ES>>{
                     {"00000002", ES::stopping}, {"00000004", ES::failed}, {"00000001", ES::unknown}}));
  // An empty snapshot hands nothing over and leaves the list as it is.
  handed.clear();
  EXPECT_TRUE(reconcile_lifecycle({}, judge)->empty());
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(stored_entries(), list);
}

TEST(ExternalRecords, ADamagedStoreFailsEveryOperationAndStaysAsItWas) {
  // Writers neither repair nor move a file they cannot parse; setting it aside is left to load().
  // The comparison at the end is by bytes, so a rewrite to an empty document would show.
  t::write_file(squads_path(), "{not json");
  EXPECT_FALSE(begin_external_stop("00000001", "w", "/w").has_value());
  EXPECT_FALSE(begin_external_rm("00000001").has_value());
  EXPECT_FALSE(complete_external("00000001", 1, ES::stopping, true, std::nullopt).has_value());
  EXPECT_FALSE(reconcile_lifecycle({{"00000001", 1}}, [](auto e) {
                 return std::pair{std::move(e), std::vector<std::string>{}};
               }).has_value());
  EXPECT_EQ(t::read_file(squads_path()), "{not json");
}

}  // namespace
}  // namespace jiv::squad_store
