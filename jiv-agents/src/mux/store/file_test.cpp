/*
 * Checks where the squad store lives, who may write it, how damaged or foreign text is treated,
 * and the small values kept in it. Most tests place text at squads_path() or hand it to
 * loaded_from_raw(), then compare the rows, the notice and the bytes left on disk. Writers such as
 * reserve_next_pane_id() are called beside the readers, because the two must agree on what counts
 * as empty, damaged or from another version. The tests count on JIV_AGENTS_HOME being set
 * beforehand; those that need the build-tree refusal blank it for a scope. A fixed clock is
 * installed where a name or stamp carries the time.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "mux/store/squad_store.h"

namespace jiv::squad_store {
namespace {

namespace t = jiv::testing;

// Sorted because a directory is listed in no particular order. A missing directory gives an empty
// list and not an exception.
std::vector<fs::path> quarantined() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(squads_path().parent_path(), ec))
    if (e.path().filename().string().starts_with("squads.json.corrupt-")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreFile, TheAgentsHomePlacesTheStoreAndEmptyCountsAsUnset) {
  EXPECT_EQ(squads_path(), fs::path(*env::var("JIV_AGENTS_HOME")) / "squads.json");
  // An empty variable must not be taken as a directory: that would give the relative path
  // "squads.json", a file in whatever directory the program runs in.
  t::EnvScope empty("JIV_AGENTS_HOME", "");
  const fs::path p = squads_path();
  EXPECT_TRUE(p.is_absolute()) << p;
  EXPECT_EQ(p.filename(), "squads.json");
  EXPECT_NE(p, fs::current_path() / "squads.json");
}

TEST(StoreFile, BuildTreeMarkersAnywhereAboveTheProgramRefuseWriters) {
  struct Case {
    const char* marker;  // relative to the tree; empty for none
    bool refused;
  };
  // The program sits at out/bin/deep/jiv, so markers in the root, out and out/bin all lie on its
  // way up. The one in elsewhere is in a sibling directory and must not count.
  const Case cases[] = {
      {"", false},
      {"out/CMakeCache.txt", true},
      {"out/bin/CACHEDIR.TAG", true},
      {"CMakeCache.txt", true},
      {"elsewhere/CMakeCache.txt", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new root for each case, since a marker left by an earlier one would still be found. The
    // cases that expect no refusal also need the test tree itself to lie below no marker.
    const fs::path root = t::tree() / ("exe" + std::to_string(n++));
    const fs::path exe = root / "out" / "bin" / "deep" / "jiv";
    t::write_file(exe, "");
    if (*c.marker) t::write_file(root / c.marker, "");
    EXPECT_EQ(in_build_tree(exe), c.refused) << c.marker;
  }
  // The test program itself lives in the build tree: with the agents home empty
  // it may not write, and says how to mend that.
  t::EnvScope empty("JIV_AGENTS_HOME", "");
  auto r = assert_writable();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreError::Kind::permission_denied);
  EXPECT_NE(r.error().text.find("from a build-tree binary; set JIV_AGENTS_HOME"), std::string::npos) << r.error().text;
  // Shows that a writer passes on the refusal with its kind, and does not merely fail in some
  // other way.
  auto reserve = reserve_next_pane_id(0);
  ASSERT_FALSE(reserve.has_value());
  EXPECT_EQ(reserve.error().kind, StoreError::Kind::permission_denied);
}

TEST(StoreFile, MissingOrBlankStoresLoadEmptyWithoutNotice) {
  Loaded none = load();
  EXPECT_TRUE(none.squads.empty());
  EXPECT_FALSE(none.notice);
  t::write_file(squads_path(), " \n\t\n");
  Loaded blank = load();
  EXPECT_FALSE(blank.notice);
  EXPECT_EQ(blank.next_pane_id, 0u);
  // The writers' side has to agree with load() that blank text is an empty store; otherwise a file
  // that reads without complaint could not be written.
  auto seed = parse_seed(" \n", false);
  ASSERT_TRUE(seed.has_value());
  EXPECT_EQ(*seed, StoreFile{});
  // Zero is what an empty store holds, so the first id handed out is 1.
  EXPECT_EQ(*reserve_next_pane_id(0), 1u);
}

TEST(StoreFile, TextThatDoesNotParseIsRefusedToWritersThenQuarantinedWithItsBytes) {
  // Pins the seconds in the quarantine name, and makes the two quarantines below ask for the same
  // name.
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(1700000000)));
  t::write_file(squads_path(), "{");
  // The writer runs before load() on purpose: it has to refuse the text and leave its bytes in
  // place, since only the loader moves a file aside.
  auto refused = reserve_next_pane_id(0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StoreError::Kind::invalid_data);
  EXPECT_EQ(t::read_file(squads_path()), "{");

  Loaded first = load();
  EXPECT_TRUE(first.squads.empty());
  const fs::path q1 = squads_path().parent_path() / "squads.json.corrupt-1700000000";
  EXPECT_EQ(first.notice, "quarantined corrupt squads.json to " + q1.string());
  EXPECT_EQ(t::read_file(q1), "{");
  EXPECT_FALSE(fs::exists(squads_path()));
  // With the damaged file out of the way, the same call that was refused above starts again from
  // an empty store.
  EXPECT_EQ(*reserve_next_pane_id(0), 1u);

  // A second quarantine in the same second keeps the first one's bytes.
  t::write_file(squads_path(), "[1,");
  Loaded second = load();
  // The plain name is taken by the first file, so the second gets the suffix .1.
  const fs::path q2 = fs::path(q1.string() + ".1");
  EXPECT_EQ(second.notice, "quarantined corrupt squads.json to " + q2.string());
  EXPECT_EQ(t::read_file(q1), "{");
  EXPECT_EQ(t::read_file(q2), "[1,");
}

TEST(StoreFile, AStoreThatCannotBeReadIsLeftAloneByReadersAndWriters) {
  // A directory in the file's place gives a read error other than a missing file. load() must then
  // neither turn to the legacy store nor quarantine anything.
  fs::create_directories(squads_path());
  Loaded got = load();
  EXPECT_TRUE(got.squads.empty());
  ASSERT_TRUE(got.notice);
  EXPECT_TRUE(got.notice->starts_with("could not read squads.json (")) << *got.notice;
  EXPECT_TRUE(got.notice->ends_with("); treating as empty")) << *got.notice;
  auto r = upsert_with_generations(nullptr, "w", "", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(squads_path()));
  EXPECT_TRUE(quarantined().empty());
}

TEST(StoreFile, ABuildTreeProgramLeavesACorruptStoreInPlace) {
  const fs::path path = squads_path();
  t::write_file(path, "{\"version\":");
  t::EnvScope empty("JIV_AGENTS_HOME", "");
  // Called directly with the path saved above, because with the home blanked load() would look in
  // another place.
  Loaded left = loaded_from_raw(path, "{\"version\":");
  EXPECT_EQ(left.notice,
            "corrupt squads.json left in place; set JIV_AGENTS_HOME to quarantine from a build-tree binary");
  EXPECT_EQ(t::read_file(path), "{\"version\":");
}

TEST(StoreFile, ANewerVersionStaysInPlaceReadsEmptyAndIsRefusedToWriters) {
  const std::string text = R"({"version":2,"next_pane_id":40,"squads":[{"name":"w","future":{"x":1}}]})";
  t::write_file(squads_path(), text);
  Loaded got = load();
  EXPECT_TRUE(got.squads.empty());
  // The 40 in the text is not taken over: nothing from another version's document is used, not
  // even fields that this build knows.
  EXPECT_EQ(got.next_pane_id, 0u);
  EXPECT_EQ(got.notice, "squads.json version 2 is not this build's 1; left in place and treating as empty");
  EXPECT_TRUE(quarantined().empty());
  EXPECT_TRUE(peek().squads.empty());

  // Refusing matters here because a writer that started from the empty view load() gives would
  // replace the other build's rows.
  auto reserve = reserve_next_pane_id(0);
  ASSERT_FALSE(reserve.has_value());
  EXPECT_EQ(reserve.error().kind, StoreError::Kind::invalid_data);
  EXPECT_EQ(reserve.error().text, "squads.json version 2 is not this build's 1");
  auto upsert = upsert_with_generations(nullptr, "w", "", {}, {});
  ASSERT_FALSE(upsert.has_value());
  EXPECT_EQ(upsert.error().text, "squads.json version 2 is not this build's 1");
  EXPECT_EQ(t::read_file(squads_path()), text);

  // A newer format whose records do not read here is still not damage.
  const std::string reshaped = R"({"version":3,"squads":{"w":{"tabs":7}}})";
  t::write_file(squads_path(), reshaped);
  EXPECT_EQ(load().notice, "squads.json version 3 is not this build's 1; left in place and treating as empty");
  EXPECT_EQ(reserve_next_pane_id(0).error().text, "squads.json version 3 is not this build's 1");
  EXPECT_EQ(t::read_file(squads_path()), reshaped);
  EXPECT_TRUE(quarantined().empty());

  // From the legacy place the same text is only read as empty.
  auto legacy = parse_seed(text, true);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(*legacy, StoreFile{});
  // Damaged legacy text does not stop a writer either, whereas the same "{" in the primary place
  // is an error.
  auto legacy_bad = parse_seed("{", true);
  ASSERT_TRUE(legacy_bad.has_value());
}

TEST(StoreFile, LoadRepairsRowsAndSaysWhatItDid) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> rows;  // name, key
    std::optional<std::string> notice;
  };
  // In the first case four members are checked: "0BADF00D" passes by its id, the short "0badf0"
  // passes by its worker "ok.w-1", while the worker with a space and the empty member have nothing
  // valid, so 2 are dropped. The keys k1 and k2 differ in the fourth case, so no rows are folded;
  // in the fifth both are k1 and one row remains.
  const Case cases[] = {
      {R"({"version":1,"squads":[{"name":"w","members":[{"attach_id":"0BADF00D"},{"attach_id":"0badf0","worker":"ok.w-1"},)"
       R"({"attach_id":"0badf0","worker":"has space"},{}]}]})",
       {{"w", ""}},
       "dropped 2 malformed workspace member(s)"},
      {R"({"version":1,"squads":[{"name":"w","members":[{}]}],"external_lifecycle":[{"attach_id":"x","state":"stopped"}]})",
       {{"w", ""}},
       "dropped 1 malformed workspace member(s) and 1 lifecycle record(s)"},
      {R"({"version":1,"external_lifecycle":[{"attach_id":"0badf00d","state":"stopped"},{"attach_id":"","state":"failed"}]})",
       {},
       "dropped 1 malformed lifecycle record(s)"},
      {R"({"version":1,"squads":[{"name":"w","key":"k1"},{"name":"","key":"k2"}]})",
       {{"w", ""}, {"", "k2"}},
       "repaired 1 workspace row(s) carrying both a name and a key"},
      {R"({"version":1,"squads":[{"name":"w","key":"k1"},{"name":"","key":"k1"}]})",
       {{"w", ""}},
       "repaired 1 workspace row(s) carrying both a name and a key, 1 folded into their twin"},
      {R"({"version":1,"squads":[{"name":"w","key":"k1"},{"name":"w","key":"k2"},{"name":"v"},{"name":"v"}]})",
       {{"w", ""}, {"v", ""}, {"v", ""}},
       "repaired 2 workspace row(s) carrying both a name and a key, 1 folded into their twin"},
      {R"({"version":1,"squads":[{"name":"w","members":[{}],"key":"k"}]})",
       {{"w", ""}},
       "dropped 1 malformed workspace member(s); repaired 1 workspace row(s) carrying both a name and a key"},
  };
  for (const Case& c : cases) {
    Loaded got = loaded_from_raw(squads_path(), c.text);
    std::vector<std::pair<std::string, std::string>> rows;
    // In the case with two w and two v rows, the w rows were repaired and become one, while the v
    // rows carried no key and stay separate.
    for (const auto& r : got.squads) rows.emplace_back(r.name, r.key);
    EXPECT_EQ(rows, c.rows) << c.text;
    EXPECT_EQ(got.notice, c.notice) << c.text;
  }
}

TEST(StoreFile, FoldingAKeyTwinKeepsNewMembersAndTheEarliestStamp) {
  Loaded got = loaded_from_raw(squads_path(), R"({"version":1,"generations":{"name:w":3},"next_pane_id":12,"squads":[
    {"name":"w","key":"k","created_at":"2026-02-01T00:00:00Z","members":[{"attach_id":"00000001"}]},
    {"name":"","key":"k","created_at":"2026-01-01T00:00:00Z",
     "members":[{"attach_id":"00000001"},{"attach_id":"00000002"}]}]})");
  ASSERT_EQ(got.squads.size(), 1u);
  const StoredSquad& w = got.squads[0];
  // 00000001 is in both rows and is kept once; only 00000002 is new. The row without a name is the
  // older one, so its January stamp replaces the February one.
  ASSERT_EQ(w.members.size(), 2u);
  EXPECT_EQ(w.members[1].attach_id, "00000002");
  EXPECT_EQ(w.created_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(got.generations, (Generations{{"name:w", 3}}));
  EXPECT_EQ(got.next_pane_id, 12u);
  // The repairs are the reader's alone: the file keeps its form until a writer writes.
  EXPECT_FALSE(fs::exists(squads_path()));
}

TEST(StoreFile, PeekReadsThePrimaryRowsWithoutRepair) {
  t::write_file(squads_path(), R"({"version":1,"squads":[{"name":"w","key":"k","members":[{}]}]})");
  Loaded got = peek();
  ASSERT_EQ(got.squads.size(), 1u);
  // load() would have cleared this key and dropped the empty member. Seeing both shows that peek()
  // passes on the rows as they are stored.
  EXPECT_EQ(got.squads[0].key, "k");
  EXPECT_EQ(got.squads[0].members.size(), 1u);
  EXPECT_FALSE(got.notice);
}

TEST(StoreFile, TheLegacyStoreIsIgnoredWhileTheAgentsHomeIsSet) {
  // The legacy file exists and is readable, so an empty result can only come from the fallback
  // being switched off. That is reported like a missing file, hence no notice.
  t::write_file(fs::path(*env::var("HOME")) / ".jiv" / "squads.json", R"({"version":1,"squads":[{"name":"old"}]})");
  Loaded got = load();
  EXPECT_TRUE(got.squads.empty());
  EXPECT_FALSE(got.notice);
}

TEST(StoreFile, OriginKeysHashTheDistinctSortedOrigins) {
  // No origins leave the hash at its FNV-1a starting value; the next line is the known result for
  // the single byte "a".
  EXPECT_EQ(origin_key({}), "cbf29ce484222325");
  EXPECT_EQ(origin_key({"a"}), "af63dc4c8601ec8c");
  EXPECT_EQ(origin_key({"b", "a", "a"}), origin_key({"a", "b"}));
  // Without a separator between origins these two lists would hash the same bytes.
  EXPECT_NE(origin_key({"a", "b"}), origin_key({"ab"}));
  const std::string minted = mint_key();
  EXPECT_EQ(minted.size(), 16u);
  // The clock-based substitute begins with t, which is no hex digit, so this also shows that the
  // key came from the random source.
  EXPECT_TRUE(std::all_of(minted.begin(), minted.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_NE(minted, mint_key());
}

TEST(StoreFile, StampsReadAndWrite) {
  EXPECT_EQ(epoch_to_iso_public(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(epoch_to_iso_public(1700000000), "2023-11-14T22:13:20Z");
  struct Case {
    const char* stamp;
    std::optional<int64_t> secs;
  };
  // The zone and fraction in the third case are ignored. The second before the epoch is day -1, so
  // -86400 + 86399 = -1. Seconds are not limited to 59, so 99 is simply added. Month 13 and day 0
  // are refused, and the stamp ending in ":0" is one character short of the 19 needed.
  const Case cases[] = {
      {"1970-01-02T00:00:00Z", 86400},
      {"2023-11-14T22:13:20Z", 1700000000},
      {"2023-11-14T22:13:20.5+01:00", 1700000000},
      {"1969-12-31T23:59:59Z", -1},
      {"1970-01-01T00:00:99Z", 99},
      {"1970-13-01T00:00:00Z", std::nullopt},
      {"1970-01-00T00:00:00Z", std::nullopt},
      {"1970-01-01T00:00:0", std::nullopt},
      {"1970/01/01T00:00:00Z", std::nullopt},
      {"1970-01-01 00:00:00Z", std::nullopt},
      {"197x-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stamp_epoch(c.stamp), c.secs) << c.stamp;
  time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::seconds(86400)));
  EXPECT_EQ(now_iso(), "1970-01-02T00:00:00Z");
}

TEST(StoreFile, AttachIdsAreEightHexDigits) {
  const std::pair<const char*, bool> cases[] = {{"0badf00d", true},   {"0BADF00D", true},  {"0badf00", false},
                                                {"0badf00d0", false}, {"0badf00g", false}, {"", false}};
  for (const auto& [text, valid] : cases) EXPECT_EQ(valid_attach_id(text), valid) << text;
}

// Name and key stay empty: collapse_groups works from the indexes it is given and looks at
// neither.
StoredSquad with_members(std::vector<std::string> ids, std::string created) {
  StoredSquad s;
  s.created_at = std::move(created);
  for (auto& id : ids) {
    StoredMember m;
    m.attach_id = std::move(id);
    s.members.push_back(m);
  }
  return s;
}

TEST(StoreFile, CollapseKeepsTheFullestThenLatestRow) {
  std::vector<StoredSquad> rows = {with_members({"00000001"}, "2026-03-01"),
                                   with_members({"00000003", "00000001", "00000002"}, "2026-01-01"),
                                   with_members({"00000002", "00000004", "00000005"}, "2026-02-01")};
  // 00000001 is a tombstone in row 0 and live in row 1, so the merge has to choose; the live one
  // must win.
  rows[0].members[0].tombstone = true;
  // Rows 1 and 2 tie at three members and the February stamp beats January, so row 2 is the keeper
  // and 1 and 0 are returned in sorted order. The group "single" has one index and is passed over.
  auto folded = collapse_groups(rows, {{"g", {0, 1, 2}}, {"single", {0}}}, false);
  EXPECT_EQ(folded, (std::vector<size_t>{1, 0}));
  std::vector<std::pair<std::string, bool>> kept;
  for (const auto& m : rows[2].members) kept.emplace_back(m.attach_id, m.tombstone);
  EXPECT_EQ(
      kept,
      (std::vector<std::pair<std::string, bool>>{
          {"00000001", false}, {"00000002", false}, {"00000003", false}, {"00000004", false}, {"00000005", false}}));
  // A folded row is emptied but remains in the vector, so the returned indexes still point at the
  // right rows.
  EXPECT_TRUE(rows[0].members.empty());

  std::vector<StoredSquad> by_stamp = {with_members({"00000001", "00000002"}, "2026-01-01"),
                                       with_members({}, "2026-05-01")};
  // With created_only the member count has no say: the empty row from May is kept over the fuller
  // one from January, whose two members move into it.
  EXPECT_EQ(collapse_groups(by_stamp, {{"g", {0, 1}}}, true), (std::vector<size_t>{0}));
  EXPECT_EQ(by_stamp[1].members.size(), 2u);
  EXPECT_EQ(PrunedSquad::from(by_stamp[1]).member_count, 2u);
}

}  // namespace
}  // namespace jiv::squad_store
