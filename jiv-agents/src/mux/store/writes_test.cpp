/*
 * Exercises the write side of the squad store against the file at squads_path(): pane id
 * reservation, upserts, removals, renames, tab specs, snapshots, pruning, collapsing of duplicates
 * and session retirement. A test seeds the file through store() or an earlier write, runs an
 * operation, and mostly reads the file back with stored(), so what reached disk is checked beside
 * the returned value. The guarded calls share one protocol: the caller passes the generations it
 * last saw, keyed "name:..." or "key:...", and gets back the stale identities and the new counts.
 * The file is shared state, and several tests count on it being absent when they start.
 */
#include <chrono>
#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "mux/store/member_evidence.h"
#include "mux/store/squad_store.h"
#include "os/file_lock/file_lock.h"

namespace jiv::squad_store {
namespace {

namespace t = jiv::testing;

// A file that does not parse records a failure with the parser's message and yields an empty
// StoreFile, so the calling test goes on with a value instead of dereferencing an error.
StoreFile stored() {
  auto r = read_document(t::read_file(squads_path()));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : StoreFile{};
}

// Puts the text in place directly rather than through the calls under test, so a seeded generation
// map, or the lack of one, is exactly what the test gave.
void store(const StoreFile& f) { t::write_file(squads_path(), *write_document(f)); }

// Sets the attach id and leaves the other fields at their defaults, which lets tests compare whole
// member records for equality.
StoredMember member(std::string id) {
  StoredMember m;
  m.attach_id = std::move(id);
  return m;
}

// The tree refers to slot "a", and the same name is listed in `slots`, so the reference resolves.
StoredTabTree tab(std::string name) {
  StoredTabTree tree;
  tree.tab_name = std::move(name);
  tree.tree.slot = "a";
  proto::LayoutSlot slot;
  slot.name = "a";
  tree.slots = {slot};
  return tree;
}

// Index 0 is valid because there is exactly one tab tree. Name and key are independent here: tests
// pass both to see the key ignored, and neither to provoke the invalid input error.
SquadSnapshot snapshot(std::string name, std::string key = "") {
  SquadSnapshot s;
  s.name = std::move(name);
  s.key = std::move(key);
  s.origins = {"/u/app"};
  s.tab_trees = {tab("main")};
  s.active_tab = 0;
  return s;
}

// The id is the larger of the stored value and the floor, and the value stored afterwards is one
// more: {10, 25} gives 25 and leaves 26, {10, 3} gives 10 and leaves 11. Ids start at 1, so 0 is
// not handed out. At the top of the range the stored value stays at the maximum instead of
// wrapping to 0.
TEST(StoreWrites, PaneIdsComeFromTheLargerOfStoreAndFloor) {
  struct Case {
    std::optional<uint64_t> stored;  // none: no file
    uint64_t floor;
    uint64_t id;
    uint64_t next;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {std::nullopt, 0, 1, 2}, {0, 0, 1, 2}, {10, 25, 25, 26}, {10, 3, 10, 11}, {max, 0, max, max},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Each round starts without a file, so the row with no stored value does not pick up the
    // previous row's count. The error code overload keeps a failed removal from throwing.
    fs::remove(squads_path(), ec);
    if (c.stored) {
      StoreFile f;
      f.next_pane_id = *c.stored;
      store(f);
    }
    auto id = reserve_next_pane_id(c.floor);
    ASSERT_TRUE(id.has_value()) << id.error().text;
    EXPECT_EQ(*id, c.id);
    EXPECT_EQ(stored().next_pane_id, c.next);
  }
}

TEST(StoreWrites, PaneIdsNeverRepeatAcrossCalls) {
  uint64_t floor = 0;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) {
    auto id = reserve_next_pane_id(floor);
    ASSERT_TRUE(id.has_value());
    ids.push_back(*id);
    // The floor follows the ids, so inside the loop store and floor agree. The call after the loop
    // passes 0 and can get its 5 from the stored value alone.
    floor = *id + 1;
  }
  // A second server counting from 0 still continues after them.
  ids.push_back(*reserve_next_pane_id(0));
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
}

TEST(StoreWrites, AContendedLockFailsTheWriteAfterItsTriesAndChangesNothing) {
  StoreFile f;
  f.next_pane_id = 7;
  store(f);
  fs::path lock_path = squads_path();
  lock_path += ".lock";
  // The test takes the lock the store itself uses, "squads.json.lock" beside the data file, and
  // keeps it while the reservation runs.
  auto held = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = reserve_next_pane_id(0);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreError::Kind::would_block);
  EXPECT_EQ(r.error().text, "squads.json lock contended");
  // The lower bound shows that the call kept trying for a while instead of giving up at the first
  // refusal. There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_EQ(stored().next_pane_id, 7u);
  held->release();
  // Id 7 was not spent by the failed attempt, so the first call after the release gets it.
  EXPECT_EQ(*reserve_next_pane_id(0), 7u);
}

TEST(StoreWrites, TwoServersUpsertingOneWorkspaceLearnOfEachOther) {
  const Generations seen;  // both read the store before either wrote
  auto first = upsert_with_generations(&seen, "w", "", {"/u/app"}, {member("00000001")});
  ASSERT_TRUE(first.has_value());
  // An identity missing from the caller's map counts as generation 0. The store has no "w" yet, so
  // the empty map is current and the write moves the generation to 1.
  EXPECT_EQ(*first, (SnapshotBatch{{}, {{"name:w", 1}}}));
  auto second = upsert_with_generations(&seen, "w", "", {"/u/app"}, {member("00000002")});
  ASSERT_TRUE(second.has_value());
  // The store is at 1 while the caller still stands at 0, so "name:w" comes back as stale and no
  // new generation is handed out for it.
  EXPECT_EQ(*second, (SnapshotBatch{{"name:w"}, {}}));
  // The stale write still lands; only its outcome tells the caller.
  StoreFile f = stored();
  ASSERT_EQ(f.squads.size(), 1u);
  EXPECT_EQ(f.squads[0].members, (std::vector<StoredMember>{member("00000002")}));
  EXPECT_EQ(f.generations.at("name:w"), 2u);
  // With the generation merged, the next write is clean again.
  const Generations merged{{"name:w", 2}};
  EXPECT_EQ(*upsert_with_generations(&merged, "w", "", {"/u/app"}, {}), (SnapshotBatch{{}, {{"name:w", 3}}}));
}

TEST(StoreWrites, ARemovalOrRenameBehindTheStoreChangesNothing) {
  ASSERT_TRUE(upsert_with_generations(nullptr, "w", "", {"/u/app"}, {}).has_value());
  const std::string before = t::read_file(squads_path());
  // An empty map means generation 0 while the store holds 1, so both calls are stale. Unlike a
  // stale upsert, which is written all the same, a stale removal or rename is refused, and
  // comparing the file's text proves it.
  const Generations behind;
  EXPECT_EQ(*remove_with_generations(&behind, "w", ""), (SnapshotBatch{{"name:w"}, {}}));
  EXPECT_EQ(*rename_with_generations(&behind, "w", "v", {}, {}), (SnapshotBatch{{"name:w"}, {}}));
  EXPECT_EQ(t::read_file(squads_path()), before);
  const Generations current{{"name:w", 1}};
  // Removing a row is a change like any other: the row goes, but its generation rises from 1 to 2
  // and stays in the map, so a server still holding 1 no longer matches.
  EXPECT_EQ(*remove_with_generations(&current, "w", ""), (SnapshotBatch{{}, {{"name:w", 2}}}));
  EXPECT_TRUE(stored().squads.empty());
  EXPECT_EQ(stored().generations.at("name:w"), 2u);
}

TEST(StoreWrites, UpsertKeepsWhatTheRowItReplacesCarried) {
  // 1700000000 seconds after the epoch is 2023-11-14T22:13:20Z, the stamp expected for the new row
  // at the end. The replaced row must keep its 2020 stamp instead of taking this one.
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(1700000000)));
  StoreFile f;
  StoredSquad named;
  named.name = "w";
  named.key = "";
  named.created_at = "2020-01-01T00:00:00Z";
  named.tab_specs = {StoredTabSpec{"main", {}}};
  named.tab_trees = {tab("main")};
  named.active_tab = 0;
  StoredSquad keyed;
  keyed.key = "k";
  f.squads = {named, keyed};
  f.external_lifecycle = {ExternalLifecycle{"0badf00d", "x", "/u", ExternalState::failed, 2, "", "boom"}};
  store(f);

  // Name and key together: the key is dropped and the named row replaced, not the keyed one.
  auto r = upsert_with_generations(nullptr, "w", "k", {"/u/b"}, {member("00000001")});
  ASSERT_TRUE(r.has_value());
  StoreFile after = stored();
  ASSERT_EQ(after.squads.size(), 2u);
  // The replaced row was first and is now last: an upsert takes the old row out and appends the
  // new one, so the keyed row moves up to index 0.
  EXPECT_EQ(after.squads[0], keyed);
  const StoredSquad& w = after.squads[1];
  EXPECT_EQ(w.key, "");
  EXPECT_EQ(w.origins, (std::vector<std::string>{"/u/b"}));
  EXPECT_EQ(w.created_at, "2020-01-01T00:00:00Z");
  // The upsert call has no parameters for tab specs, trees or the active tab, so these must be
  // copied from the old row or they would be lost with each member update.
  EXPECT_EQ(w.tab_specs, named.tab_specs);
  EXPECT_EQ(w.tab_trees, named.tab_trees);
  EXPECT_EQ(w.active_tab, 0u);
  // The whole file is rewritten, so a section the upsert has nothing to do with must be carried
  // through as well.
  EXPECT_EQ(after.external_lifecycle, f.external_lifecycle);

  // A new unnamed row by key gets the current stamp.
  ASSERT_TRUE(upsert_with_generations(nullptr, "", "k2", {}, {}).has_value());
  EXPECT_EQ(stored().squads.back().created_at, "2023-11-14T22:13:20Z");
  EXPECT_EQ(stored().squads.back().key, "k2");
}

TEST(StoreWrites, AnUnchangedUpsertBumpsNothingButStillRewritesTheFile) {
  ASSERT_TRUE(upsert_with_generations(nullptr, "w", "", {"/u/app"}, {member("00000001")}).has_value());
  std::string text = t::read_file(squads_path());
  // Index 1 is just behind the opening brace, so this adds a field the store does not know. A
  // rewrite drops it, which makes its absence below the proof that the file was written although
  // no generation moved.
  text.insert(1, "\"unknown\": [1, 2],");
  t::write_file(squads_path(), text);
  const Generations current{{"name:w", 1}};
  auto r = upsert_with_generations(&current, "w", "", {"/u/app"}, {member("00000001")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, SnapshotBatch{});
  EXPECT_EQ(t::read_file(squads_path()).find("unknown"), std::string::npos);
  EXPECT_EQ(stored().generations.at("name:w"), 1u);
}

TEST(StoreWrites, AnUpsertWithoutNameOrKeyTouchesNothing) {
  auto r = upsert_with_generations(nullptr, "", "", {"/u/app"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, SnapshotBatch{});
  // No file existed before the call, so its absence shows that nothing was written, not even an
  // empty store.
  EXPECT_FALSE(fs::exists(squads_path()));
}

TEST(StoreWrites, RenamingOntoAnExistingNameLeavesOneRowWithTheFirstRowsState) {
  StoreFile f;
  StoredSquad b;
  b.name = "B";
  b.created_at = "2020-01-01T00:00:00Z";
  b.tab_trees = {tab("b-tab")};
  StoredSquad a;
  a.name = "A";
  a.created_at = "2021-01-01T00:00:00Z";
  // B stands ahead of A, so B is the first row of the two. Its creation stamp and tab trees
  // survive the merge, while the members come from the rename call.
  f.squads = {b, a};
  f.generations = {{"name:A", 4}, {"name:B", 2}};
  store(f);
  const Generations seen = f.generations;
  auto r = rename_with_generations(&seen, "A", "B", {"/u/a"}, {member("00000001")});
  ASSERT_TRUE(r.has_value());
  // Both identities move on, A from 4 to 5 because it vanished and B from 2 to 3 because its row
  // changed, so a server holding the old count of either name can tell.
  EXPECT_EQ(*r, (SnapshotBatch{{}, {{"name:A", 5}, {"name:B", 3}}}));
  StoreFile after = stored();
  ASSERT_EQ(after.squads.size(), 1u);
  EXPECT_EQ(after.squads[0].name, "B");
  EXPECT_EQ(after.squads[0].created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(after.squads[0].tab_trees, b.tab_trees);
  EXPECT_EQ(after.squads[0].members.size(), 1u);
}

TEST(StoreWrites, TabSpecsGoToTheNamedRowOrANewOne) {
  StoredTabSpec spec{"main", {}};
  spec.spec.template_name = proto::TemplateName::RowThirds;
  ASSERT_TRUE(set_tab_specs_with_generations(nullptr, "w", {spec}).has_value());
  StoreFile f = stored();
  ASSERT_EQ(f.squads.size(), 1u);
  EXPECT_EQ(f.squads[0].tab_specs, (std::vector<StoredTabSpec>{spec}));
  // Setting specs for a name the store does not know creates the row, and the new row gets a
  // creation stamp.
  EXPECT_FALSE(f.squads[0].created_at.empty());
  EXPECT_EQ(f.generations.at("name:w"), 1u);
  ASSERT_TRUE(upsert_with_generations(nullptr, "w", "", {"/u"}, {}).has_value());
  // An empty list clears the specs. The origins from the upsert just before must still be there,
  // which shows that the call changes the existing row in place.
  ASSERT_TRUE(set_tab_specs_with_generations(nullptr, "w", {}).has_value());
  f = stored();
  ASSERT_EQ(f.squads.size(), 1u);
  EXPECT_TRUE(f.squads[0].tab_specs.empty());
  EXPECT_EQ(f.squads[0].origins, (std::vector<std::string>{"/u"}));
}

TEST(StoreWrites, SnapshotsApplyWhereCurrentAndReportTheRestStale) {
  ASSERT_TRUE(upsert_with_generations(nullptr, "w", "", {"/u/app"}, {}).has_value());
  StoredTabSpec spec{"main", {}};
  ASSERT_TRUE(set_tab_specs_with_generations(nullptr, "w", {spec}).has_value());     // name:w now 2
  ASSERT_TRUE(upsert_with_generations(nullptr, "v", "", {"/u/v"}, {}).has_value());  // name:v now 1

  // Each snapshot is judged by itself: "name:w" matches at 2, "name:v" expects 0 against a stored
  // 1 and is skipped, and "key:k" is unknown on both sides, which counts as 0 and matches. One
  // stale entry does not hold back the others.
  const Generations seen{{"name:w", 2}, {"name:v", 0}};
  auto r = set_snapshots_if_generations(seen, {snapshot("w", "ignored"), snapshot("v"), snapshot("", "k")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stale, (std::vector<std::string>{"name:v"}));
  EXPECT_EQ(r->generations, (Generations{{"name:w", 3}, {"key:k", 1}}));
  StoreFile f = stored();
  auto by_id = squads_by_identity(f.squads);
  EXPECT_EQ(by_id.at("name:w").tab_trees, (std::vector<StoredTabTree>{tab("main")}));
  EXPECT_EQ(by_id.at("name:w").tab_specs, (std::vector<StoredTabSpec>{spec}));
  // The snapshot carried the key "ignored" too; when a name is given the key is not stored.
  EXPECT_EQ(by_id.at("name:w").key, "");
  EXPECT_TRUE(by_id.at("name:v").tab_trees.empty());
  EXPECT_EQ(by_id.at("key:k").origins, (std::vector<std::string>{"/u/app"}));

  // Even an unchanged snapshot bumps its generation.
  const Generations now{{"name:w", 3}};
  EXPECT_EQ(set_snapshots_if_generations(now, {snapshot("w")})->generations, (Generations{{"name:w", 4}}));
}

TEST(StoreWrites, ASnapshotWithoutIdentityFailsBeforeTheLock) {
  fs::path lock_path = squads_path();
  lock_path += ".lock";
  // With the lock held, a call that reached for it would end in would_block. Getting invalid_input
  // instead shows that all snapshots are checked first, and that one without identity fails the
  // valid one beside it too.
  auto held = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(0));
  ASSERT_TRUE(held.has_value());
  auto r = set_snapshots_if_generations({}, {snapshot("w"), snapshot("", "")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreError::Kind::invalid_input);
  EXPECT_EQ(r.error().text, "snapshot needs a name or durable key");
  EXPECT_FALSE(fs::exists(squads_path()));
}

TEST(StoreWrites, TheFileIsWrittenWholeInItsIndentedForm) {
  ASSERT_TRUE(reserve_next_pane_id(0).has_value());
  const std::string text = t::read_file(squads_path());
  // The first id was 1, hence the 2 here. The empty generation map shows that reserving an id
  // moves no workspace's generation, and the text ends without a newline.
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"generations\": {},\n  \"next_pane_id\": 2,\n  \"squads\": [],\n"
            "  \"external_lifecycle\": []\n}");
  // No temporary is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(squads_path().parent_path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before comparing. The lock
  // file stays after the write and belongs in the list; a leftover temporary would add a third
  // name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"squads.json", "squads.json.lock"}));
}

// The default origin goes with context(), which reports each origin as missing, and the creation
// stamp lies thirty minutes before the time set there.
StoredSquad row(std::string name, std::string key, std::vector<std::string> ids,
                std::vector<std::string> origins = {"/gone/app"}) {
  StoredSquad s;
  s.name = std::move(name);
  s.key = std::move(key);
  s.origins = std::move(origins);
  s.created_at = "2026-01-01T00:00:00Z";
  for (auto& id : ids) s.members.push_back(member(std::move(id)));
  return s;
}

// Fixes both the disk's answer and the time, so a prune's outcome does not depend on the machine
// the test runs on.
PruneContext context() {
  PruneContext c;
  c.origin_exists = [](const std::string&) { return false; };
  c.now = *parse_stamp_epoch("2026-01-01T00:30:00Z");
  return c;
}

std::vector<std::string> ids_of(const StoredSquad& s) {
  std::vector<std::string> out;
  for (const auto& m : s.members) out.push_back(m.attach_id);
  return out;
}

TEST(StorePrune, DeadMembersLeaveAndWorkspacesAllDeadGoWhole) {
  StoreFile f;
  f.squads = {row("", "k1", {"0000dead", "0000dea2"}), row("web", "", {"0000dead"}),
              row("", "k3", {"0000dead", "0000a11e", "0000dea2"}), row("", "k4", {"0000dead", "0000beef"})};
  store(f);
  // "0000a11e" is live and two ids are dead. "0000beef" is in neither set, so it is unknown, and
  // unknown members are kept.
  const auto e = MemberEvidence::from_sets({"0000a11e"}, {"0000dead", "0000dea2"});
  for (bool dead_only : {false, true}) {
    // The prune of the previous round rewrote the file, so each mode needs the rows seeded afresh.
    store(f);
    auto r = prune_with_evidence(dead_only, context(), e);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    PruneOutcome want;
    if (!dead_only) want.pruned = {PrunedSquad{"", "k1", {"/gone/app"}, 2}};
    // "k3" is protected by its live member in both modes. With dead_only, "k1" is emptied but not
    // removed, and counts here as well, which makes 2.
    want.kept_protected = dead_only ? 2 : 1;
    want.kept_unknown = 1;
    want.skipped_named = 1;
    // Dead members per row are 2, 1, 2 and 1, so 6 in both modes.
    want.members_reaped = 6;  // the pruned workspace's members count too
    want.members_kept_live = 1;
    want.members_kept_unknown = 1;
    EXPECT_EQ(*r, want) << dead_only;
    const StoreFile after = stored();
    std::vector<std::vector<std::string>> left;
    for (const auto& s : after.squads) left.push_back(ids_of(s));
    using V = std::vector<std::vector<std::string>>;
    // An all-dead unnamed row leaves in the full mode and stays as an empty one with dead_only.
    // The named row "web" loses its member and stays in both.
    const V want_left = dead_only ? V{{}, {}, {"0000a11e"}, {"0000beef"}} : V{{}, {"0000a11e"}, {"0000beef"}};
    EXPECT_EQ(left, want_left) << dead_only;
    // Every workspace that changed moved its generation on.
    EXPECT_EQ(after.generations.count("key:k1"), 1u);
    // "web" had no generation before, so reaping its one member moves it from 0 to 1.
    EXPECT_EQ(after.generations.at("name:web"), 1u);
  }
}

TEST(StorePrune, AnEmptyStoreGivesAnEmptyOutcomeAndAFile) {
  auto r = prune_with_evidence(false, context(), MemberEvidence::from_sets({}, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, PruneOutcome{});
  EXPECT_TRUE(stored().squads.empty());
}

TEST(StorePrune, ADamagedStoreAbortsThePruneAndIsLeftAsItWas) {
  t::write_file(squads_path(), "{not json");
  auto r = prune_with_evidence(false, context(), MemberEvidence::from_sets({}, {"0000dead"}));
  ASSERT_FALSE(r.has_value());
  // The parse error must end the prune. Taking the damaged text for an empty store would overwrite
  // it and lose whatever could still be recovered by hand.
  EXPECT_EQ(t::read_file(squads_path()), "{not json");
}

TEST(StorePrune, TheGuardedPruneLosesToAnotherWriterAndWinsAfterReReading) {
  StoreFile f;
  f.squads = {row("", "k1", {"0000dead"}), row("", "k2", {"0000dead", "0000beef"})};
  store(f);
  const auto e = MemberEvidence::from_sets({}, {"0000dead"});
  // The seeded file has no generations, so this map is empty and stands for 0 on both rows.
  Generations seen = load().generations;
  // Another server writes between this one's read and its prune.
  ASSERT_TRUE(upsert_with_generations(nullptr, "", "k2", {"/gone/app"}, {member("0000beef")}).has_value());
  auto lost = prune_with_evidence_with_generations(&seen, context(), e);
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->batch.stale, (std::vector<std::string>{"key:k2"}));
  // One stale identity holds back the whole guarded prune: "k1" was untouched by the other writer,
  // yet it is not pruned, and both rows remain.
  EXPECT_EQ(lost->outcome, PruneOutcome{});
  EXPECT_EQ(stored().squads.size(), 2u);
  seen = load().generations;
  auto won = prune_with_evidence_with_generations(&seen, context(), e);
  ASSERT_TRUE(won.has_value());
  EXPECT_TRUE(won->batch.stale.empty());
  EXPECT_EQ(won->outcome.pruned, (std::vector<PrunedSquad>{{"", "k1", {"/gone/app"}, 1}}));
  // The other writer left "k2" with just its unknown member, so the prune changes nothing there
  // and "k1" alone moves, from 0 to 1.
  EXPECT_EQ(won->batch.generations, (Generations{{"key:k1", 1}}));
  // An expectation for a workspace the store never had is stale; an expectation of 0 for it is not.
  Generations ghost = load().generations;
  ghost["key:ghost"] = 3;
  auto gone = prune_with_evidence_with_generations(&ghost, context(), e);
  EXPECT_EQ(gone->batch.stale, (std::vector<std::string>{"key:ghost"}));
  ghost["key:ghost"] = 0;
  EXPECT_TRUE(prune_with_evidence_with_generations(&ghost, context(), e)->batch.stale.empty());
}

TEST(StorePrune, DuplicatesCollapseByOriginsAndNamedNeverJoinUnnamed) {
  StoreFile f;
  StoredSquad older = row("", "old-key", {"00000001", "00000002", "00000003"}, {"/u/app"});
  StoredSquad newer = row("", "other-key", {"00000003", "00000004"}, {"/u/app"});
  newer.created_at = "2026-02-01T00:00:00Z";
  // "00000003" is in both rows, live in the older and a tombstone in the later one. The check on
  // members[2] thus shows that a live record wins even when its row is older.
  newer.members[0].tombstone = true;
  // This row has the same origins and even the key derived from them, so its name is what keeps it
  // apart.
  StoredSquad named = row("web", origin_key({"/u/app"}), {"00000009"}, {"/u/app"});
  f.squads = {older, named, newer};
  store(f);
  auto removed = collapse_duplicate_squads();
  ASSERT_TRUE(removed.has_value()) << removed.error().text;
  EXPECT_EQ(*removed, 1u);
  const StoreFile after = stored();
  ASSERT_EQ(after.squads.size(), 2u);
  // The surviving row takes the key derived from its origins in place of "old-key" and
  // "other-key".
  EXPECT_EQ(after.squads[0].key, origin_key({"/u/app"}));
  // The members are the union in order of first appearance: 1, 2, 3 and then 4, with the shared 3
  // listed once.
  EXPECT_EQ(ids_of(after.squads[0]), (std::vector<std::string>{"00000001", "00000002", "00000003", "00000004"}));
  EXPECT_FALSE(after.squads[0].members[2].tombstone);  // the live record wins over the tombstone
  EXPECT_EQ(after.squads[1].name, "web");
}

TEST(StoreWrites, RetiringASessionTombstonesExactlyItsMembersOnce) {
  auto session_member = [](std::string id, std::optional<std::string> harness, std::optional<std::string> session) {
    StoredMember m = member(std::move(id));
    m.harness = std::move(harness);
    m.harness_session_id = std::move(session);
    return m;
  };
  StoreFile f;
  f.squads = {row("", "k1", {}), row("web", "", {})};
  // The members that must survive each miss one condition: no session id, another harness with the
  // same session, or another session of the same harness. A match needs harness and session
  // together.
  f.squads[0].members = {session_member("00000001", "claude", "s1"), session_member("00000002", "claude", std::nullopt),
                         session_member("00000003", "codex", "s1")};
  f.squads[1].members = {session_member("00000004", "claude", "s1"), session_member("00000005", "claude", "s2")};
  // A reason without the tombstone flag does not make a member retired, so this one still counts
  // among the 2 and its reason is overwritten.
  f.squads[1].members[0].tombstone_reason = "earlier";
  store(f);
  const Generations seen;
  auto first = retire_session_members_with_generations(&seen, "claude", "s1");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->retired, 2u);
  EXPECT_EQ(first->batch, (SnapshotBatch{{}, {{"key:k1", 1}, {"name:web", 1}}}));
  const StoreFile after = stored();
  std::vector<bool> tombs;
  for (const auto& s : after.squads)
    for (const auto& m : s.members) tombs.push_back(m.tombstone);
  EXPECT_EQ(tombs, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(after.squads[1].members[0].tombstone_reason, "session retired by harness");
  // A second retire finds nothing; a writer that saw no generations is told both rows moved on only when they change.
  auto again = retire_session_members_with_generations(&seen, "claude", "s1");
  EXPECT_EQ(again->retired, 0u);
  // `seen` is still empty while both rows stand at 1, but no row changes, so neither is reported
  // stale.
  EXPECT_TRUE(again->batch.stale.empty());
  auto stale = retire_session_members_with_generations(&seen, "claude", "s2");
  EXPECT_EQ(stale->retired, 1u);
  // Retiring "s2" changes just the "web" row, which stands at 1 against the caller's 0. "k1" is
  // equally behind but unchanged, so it is not listed.
  EXPECT_EQ(stale->batch.stale, (std::vector<std::string>{"name:web"}));
  EXPECT_TRUE(stored().squads[1].members[1].tombstone) << "a stale change is written all the same";
}

}  // namespace
}  // namespace jiv::squad_store
