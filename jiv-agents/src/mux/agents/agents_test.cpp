/*
 * Exercises how registry text or a stored registry becomes agent rows, how those rows and their
 * side data are judged, and when a past reading may stand in for a new one. The early tests feed
 * literal JSON and facts to the functions and compare the results with tables. The later ones
 * commit through `store_rows`, read through `names_read`, and then change the store, the clock or
 * the store's location to see whether the next answer follows. They share the registry path and
 * the last reading held by the code under test, so the order of commits and reads inside a test
 * matters.
 */
#include "mux/agents/agents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/testkit/test_env.h"
#include "registry/row/registry_doc.h"
#include "registry/state/registry_read.h"
#include "registry/state/update.h"
#include "store/store_conn/store_conn.h"

namespace jiv::mux_agents {
namespace {

// Text that does not read fails the test here but still yields an empty list, since a fatal
// assertion cannot be used in a function that returns a value; the caller's size check then stops
// the test.
std::vector<RegistryAgent> rows_of(std::string_view text) {
  auto d = derive_rows_counted(text, 1'000'000);
  EXPECT_TRUE(d) << text;
  return d ? d->rows : std::vector<RegistryAgent>{};
}

// Sorted by name, "a" precedes "b", so the hosting lookup for pane 3 settles on "a" while the
// bound lookup refuses to choose. Row "c" has the same pane number in another session and does not
// count towards the clash.
TEST(MuxAgentRows, TwoRowsOnOnePaneBindNeither) {
  const auto rows = rows_of(R"({"agents":[
    {"name":"b","harness_session_id":"hb","mux":{"session":"s","pane_id":3}},
    {"name":"a","harness_session_id":"ha","mux":{"session":"s","pane_id":3}},
    {"name":"c","harness_session_id":"hc","mux":{"session":"other","pane_id":3}},
    {"name":"d","harness_session_id":"hd","mux":{"session":"s","pane_id":4}}]})");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "a") << "rows come sorted by name";
  EXPECT_EQ(bound_row(rows, "s", 3), nullptr) << "two rows of this session claim pane 3";
  ASSERT_NE(hosting_row(rows, "s", 3), nullptr);
  EXPECT_EQ(hosting_row(rows, "s", 3)->name, "a");
  ASSERT_NE(bound_row(rows, "s", 4), nullptr);
  EXPECT_EQ(bound_row(rows, "s", 4)->harness_session_id, "hd");
  EXPECT_EQ(bound_row(rows, "other", 4), nullptr);
}

// The facts are listed as program, marks seen, block open, finished blocks, portal seat, and the
// wanted flags as idle, then pristine. One finished block turns a pristine shell into an idle one,
// so no row wants both flags.
TEST(MuxAgentRows, ShellFlagsTable) {
  struct Case {
    const char* what;
    ShellFacts facts;
    ShellFlags want;
  } cases[] = {
      {"after one command", {false, true, false, 1, false}, {true, false}},
      {"after the first prompt", {false, true, false, 0, false}, {false, true}},
      {"a program pane", {true, true, false, 1, false}, {false, false}},
      {"a shell without prompt marks", {false, false, false, 0, false}, {false, false}},
      {"a command running", {false, true, true, 1, false}, {false, false}},
      {"a fresh portal seat", {false, true, false, 0, true}, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_flags(c.facts), c.want) << c.what;
}

// Ages are rounded down and clamped to the unsigned range: 12.9 gives 12, -5 gives 0 and 1e30
// gives the maximum. Counts are stricter, so 7.5 tokens leaves the field empty. The row whose name
// is a number has no key to be stored under, which is why four rows give three entries.
TEST(MuxAgentRows, TruthReadingsTable) {
  auto map = truth_map_from_list(R"({"agents":[
    {"name":"n1","harness_session_id":"h1","last_activity_age_s":12.9,"session_tokens":7.5,"session_cost_cents":40},
    {"name":"n2","harness_session_id":"","last_activity_age_s":-5,"compaction_count":2,"basis":"log"},
    {"name":7},
    {"name":"n3","last_activity_age_s":1e30}]})");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 3u);
  const auto& one = map->at("h1");
  EXPECT_EQ(one.last_activity_age_s, 12u);
  EXPECT_FALSE(one.session_tokens) << "a fractional count is dropped";
  EXPECT_EQ(one.session_cost_cents, 40u);
  ASSERT_TRUE(map->count("n2")) << "an empty harness session id keys by name";
  EXPECT_EQ(map->at("n2").last_activity_age_s, 0u);
  EXPECT_EQ(map->at("n2").basis, "log");
  EXPECT_EQ(map->at("n3").last_activity_age_s, UINT64_MAX);
  EXPECT_FALSE(truth_map_from_list(R"({"rows":[]})"));
}

TEST(MuxAgentRows, StaleActivityRingsGo) {
  const uint64_t now = 10'000;
  std::map<std::string, ActivityRing> rings{
      {"fresh", {now - 599, {1}}}, {"old", {now - 600, {2}}}, {"never", {std::nullopt, {}}}, {"ahead", {now + 5, {}}}};
  // The limit falls between ages 599 and 600. The "ahead" ring was sampled at 10005, after `now`;
  // a plain unsigned subtraction would wrap to a huge age and drop it, so this entry pins that a
  // future sample stays.
  drop_stale_rings(rings, now);
  EXPECT_TRUE(rings.count("fresh"));
  EXPECT_FALSE(rings.count("old"));
  EXPECT_TRUE(rings.count("never"));
  EXPECT_TRUE(rings.count("ahead"));
}

// A row with a null `mux` is accepted as having no pane, but one row that cannot be named or whose
// pane id is negative refuses the whole registry, even beside a good row. `rows` is compared only
// where no refusal is expected.
TEST(MuxAgentRows, GuardClassifiesTheRegistry) {
  struct Case {
    const char* what;
    const char* text;
    std::optional<std::string> refusal;
    size_t rows = 0;
  } cases[] = {
      {"rows", R"({"agents":[{"name":"a","mux":{"session":"s","pane_id":1}},{"name":"b","mux":null}]})", std::nullopt, 2},
      {"legacy entries", R"({"entries":[{"name":"a"}]})", std::nullopt, 1},
      {"not json", "{", "agents registry malformed - target agent state unknown"},
      {"no row list", R"({"agents":{}})", "agents registry malformed - target agent state unknown"},
      {"a nameless row", R"({"agents":[{"name":"a"},{"mux":{"session":"s","pane_id":1}}]})",
       "agents registry carries a row with no readable pane binding - target agent state unknown"},
      {"a pane id that does not read", R"({"agents":[{"name":"a","mux":{"session":"s","pane_id":-1}}]})",
       "agents registry carries a row with no readable pane binding - target agent state unknown"},
  };
  for (const auto& c : cases) {
    auto r = classify_guard_registry(c.text, 0);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.refusal) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(r->size(), c.rows) << c.what;
    }
  }
}

TEST(MuxAgentRows, FreshReadOfTheRegistryFile) {
  const auto path = registry_path();
  // This removes a file or an empty directory and throws on a directory with content, so the test
  // needs a path where no tables have been stored yet.
  std::filesystem::remove(path);
  auto missing = read_guard_agents_for_send(0);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty()) << "a missing registry is an empty row list";
  ASSERT_TRUE(read_guard_agents(0));

  std::filesystem::create_directories(path);  // a directory where the file should be cannot be read
  auto unreadable = read_guard_agents_for_send(0);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "agents registry unreadable - target agent state unknown");
  EXPECT_FALSE(read_guard_agents(0));
  std::filesystem::remove(path);

  testing::write_file(path, R"({"agents":[{"name":"w","harness":"claude","mux":{"session":"s","pane_id":2}}]})");
  auto rows = read_guard_agents_for_send(0);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].mux, (MuxBinding{"s", 2}));
}

TEST(MuxAgentRows, WorkStateFollowsFreshReports) {
  const uint64_t now = 1'767'000'000;  // 2025-12-29T09:20:00Z
  // Row "a" was reported 60 s before `now` with 120 s to live, so it counts; row "b" was reported
  // 600 s before, so it has expired, and its blocked screen state is not used as a fallback. Row
  // "e" shows that an exited row keeps its reported state, the two being separate facts.
  auto derived = derive_rows_counted(R"({"agents":[
    {"name":"a","inside_leg":{"state":"working","received_at":"2025-12-29T09:19:00Z","ttl_ms":120000}},
    {"name":"b","inside_leg":{"state":"working","received_at":"2025-12-29T09:10:00Z","ttl_ms":120000},
     "screen_state":{"state":"blocked"}},
    {"name":"c","screen_state":{"state":"done"}},
    {"name":"d","screen_state":{"state":"blocked"}},
    {"name":"e","inside_leg":{"state":"done"},"status":"exited"}]})", now);
  ASSERT_TRUE(derived);
  const auto& rows = derived->rows;
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].state, WorkState::Working) << "a report inside its time to live";
  EXPECT_FALSE(rows[1].state) << "a stale inside-leg report hides the screen report too";
  EXPECT_FALSE(rows[2].state) << "the screen never reports done";
  EXPECT_EQ(rows[3].state, WorkState::Blocked);
  EXPECT_EQ(rows[4].state, WorkState::Done);
  EXPECT_TRUE(rows[4].exited);
}


// The rows a store commit leaves, written through the one update transaction
// as every writer of the registry does (the first one publishes the tables).
// A row as a writer stores it: `name` with the members every row carries, and `more`.
std::string stored_row(const std::string& name, const std::string& more = "") {
  // `more` lands just before the closing brace, so when not empty it must begin with its own
  // comma. Both arguments are pasted in unescaped and have to be valid JSON text already.
  return R"({"name":")" + name + R"(","cwd":"/work","harness":"claude","harness_session_id":"hs-)" + name +
         R"(","created_at":"2025-12-29T00:00:00Z")" + more + "}";
}

// Replaces the whole agent list in one transaction, so a row left out of `rows` is gone after the
// commit. The rows pass through the registry's own decoder first, so a malformed row fails here
// rather than in a later read.
void store_rows(const std::vector<std::string>& rows) {
  std::string agents;
  for (const auto& r : rows) agents += (agents.empty() ? "" : ",") + r;
  auto doc = state::decode_registry_text(
      R"({"schema_version":40,"min_writer_version":40,"writer_rev":"0123456789abcdef0123456789abcdef01234567","agents":[)" +
      agents + "]}");
  ASSERT_TRUE(doc) << doc.error().message();
  auto stored = state::update_registry(registry_path(), [&](state::Registry& r) { r.agents = doc->agents; });
  ASSERT_TRUE(stored) << stored.error().message();
}

// Reads twice at the same `now`, once through each entry point, and requires equal rows before
// returning the names. Tests also call it just for its effect of leaving a reading held.
std::vector<std::string> names_read(uint64_t now) {
  std::vector<std::string> out;
  auto rows = read_guard_agents_for_send(now);
  EXPECT_TRUE(rows) << rows.error();
  if (rows)
    for (const auto& r : *rows) out.push_back(r.name);
  auto plain = read_guard_agents(now);
  EXPECT_TRUE(plain);
  if (plain && rows) {
    EXPECT_EQ(*plain, *rows) << "both readings see the same rows";
  }
  return out;
}

TEST(MuxAgentRows, GuardReadsOfTheStoreSeeEveryCommit) {
  using Names = std::vector<std::string>;
  store_rows({stored_row("ann", R"(,"mux":{"session":"s","pane_id":1})")});
  ASSERT_TRUE(std::filesystem::is_directory(registry_path())) << "the tables hold the registry";
  EXPECT_EQ(names_read(100), Names{"ann"});
  EXPECT_EQ(names_read(100), Names{"ann"}) << "a second read of an unchanged store";

  // Commits between reads, each seen by the very next read.
  store_rows({stored_row("ann"), stored_row("bob")});
  EXPECT_EQ(names_read(100), (Names{"ann", "bob"}));
  store_rows({stored_row("bob")});
  EXPECT_EQ(names_read(100), Names{"bob"});
  store_rows({stored_row("bob", R"(,"mux":{"session":"s","pane_id":7})")});
  auto moved = read_guard_agents_for_send(100);
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_EQ((*moved)[0].mux, (MuxBinding{"s", 7})) << "a row bound to a pane after the last read";
}

TEST(MuxAgentRows, GuardReadsOfAStoreMadeAfreshReadTheNewOne) {
  // Read once, so the versions compared next are the first ones of each connection.
  store_rows({stored_row("cy")});
  EXPECT_EQ(names_read(100), std::vector<std::string>{"cy"});
  // Another file at the same path, with the same number of commits.
  auto db = registry_read::database_path(registry_path());
  ASSERT_TRUE(db);
  // The old tables, snapshots and database go together with SQLite's `-wal` and `-shm` side files,
  // so nothing of "cy" is left for the new store to pick up. A reading matched on path and commit
  // count alone would still answer "cy".
  std::filesystem::remove_all(registry_path());
  std::filesystem::remove_all(registry_path().parent_path() / "registry-snapshots");
  for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(db->string() + tail);
  store_rows({stored_row("dee")});
  ASSERT_TRUE(std::filesystem::is_directory(registry_path()));
  EXPECT_EQ(names_read(100), std::vector<std::string>{"dee"});
}

TEST(MuxAgentRows, GuardReadsOfAnUnchangedStoreFollowTheClock) {
  const uint64_t now = 1'767'000'000;  // 2025-12-29T09:20:00Z
  store_rows({stored_row("a", R"(,"mux":{"session":"s","pane_id":1},
    "inside_leg":{"state":"working","seq":1,"received_at":"2025-12-29T09:19:00Z","ttl_ms":120000})")});
  struct Case {
    uint64_t at;
    std::optional<WorkState> state;
  } cases[] = {{now, WorkState::Working}, {now + 300, std::nullopt}, {now, WorkState::Working}};
  // The store is not written between these reads. At `now` the report is 60 s old and inside its
  // 120 s; at `now + 300` it is 360 s old and gives no state. Going back to `now` must give
  // Working again, so a held row's state may not be reused for another second.
  for (const auto& c : cases) {
    auto rows = read_guard_agents_for_send(c.at);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].state, c.state) << "read at " << c.at << ": the report's time to live is judged then";
  }
}

TEST(MuxAgentRows, GuardReadsFollowTheRegistryToAnotherHome) {
  using Names = std::vector<std::string>;
  store_rows({stored_row("ann")});
  EXPECT_EQ(names_read(100), Names{"ann"});
  {
    testing::EnvScope home("JIV_AGENTS_HOME", (testing::tree() / "second-home" / "agents").string());
    store_rows({stored_row("bob")});
    EXPECT_EQ(held_guard_rows(100), std::nullopt) << "the reading held is of another registry";
    EXPECT_EQ(names_read(100), Names{"bob"});
    EXPECT_EQ(names_read(100), Names{"bob"}) << "a second read of the unchanged store";
    // A commit to this home's store is seen, not hidden behind the other store's version.
    store_rows({stored_row("bob"), stored_row("cy")});
    EXPECT_EQ(names_read(100), (Names{"bob", "cy"}));
  }
  // The last reading came from the second home, so it may not answer for the first one even though
  // that store was read before.
  EXPECT_EQ(held_guard_rows(100), std::nullopt);
  store_rows({stored_row("ann"), stored_row("dee")});
  EXPECT_EQ(names_read(100), (Names{"ann", "dee"})) << "back home, its own store's commits";
}

TEST(MuxAgentRows, GuardReadsFollowTheStoreWhereverItIsPlaced) {
  using Names = std::vector<std::string>;
  store_rows({stored_row("ann")});
  auto db = registry_read::database_path(registry_path());
  ASSERT_TRUE(db);
  // The database is moved along with its side files because committed rows may still sit in the
  // `-wal` file; moving the main file alone could lose them.
  const std::filesystem::path placed = *db, legacy = db->parent_path().parent_path() / "graph.db";
  ASSERT_NE(placed, legacy) << "the store starts in its new place";
  // Moved to the legacy place, where it is read from while the new place is empty.
  for (const char* tail : {"", "-wal", "-shm"})
    if (std::filesystem::exists(placed.string() + tail))
      std::filesystem::rename(placed.string() + tail, legacy.string() + tail);
  ASSERT_EQ(registry_read::database_path(registry_path()), legacy);
  EXPECT_EQ(names_read(100), Names{"ann"});
  EXPECT_TRUE(held_guard_rows(100)) << "an unchanged store in the legacy place";
  // A copy made in the new place takes over from the legacy one.
  {
    auto c = store_conn::open_write(legacy);
    ASSERT_TRUE(c) << c.error().message();
    // SQLite's `VACUUM INTO` writes a complete copy, including commits still in the write-ahead
    // log, and refuses a target that already has content. The renames above left the new place
    // free for it.
    ASSERT_TRUE(c->exec("VACUUM INTO '" + placed.string() + "'"));
  }
  ASSERT_EQ(registry_read::database_path(registry_path()), placed);
  store_rows({stored_row("bob")});
  EXPECT_EQ(held_guard_rows(100), std::nullopt) << "the legacy store no longer holds the registry";
  EXPECT_EQ(names_read(100), Names{"bob"});
  for (const char* tail : {"", "-wal", "-shm"}) std::filesystem::remove(legacy.string() + tail);
}


TEST(MuxAgentRows, AHeldGuardReadingIsOnlyGivenWhileNothingChanged) {
  // Keeps the two kinds of none apart: an outer none means only a read can tell and is passed on,
  // while an inner none, rows that did not parse, fails the test.
  auto held_names = [](uint64_t now) -> std::optional<std::vector<std::string>> {
    auto held = held_guard_rows(now);
    if (!held) return std::nullopt;
    auto rows = plain_guard_agents(std::move(*held));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : rows.value_or(std::vector<RegistryAgent>{})) out.push_back(r.name);
    return out;
  };
  using Names = std::vector<std::string>;
  store_rows({stored_row("ann")});
  struct Step {
    const char* what;
    std::function<void()> before;
    uint64_t at;
    std::optional<Names> held;
  };
  // The steps run in order and each builds on the state left by the one before. Asking at 101 gets
  // nothing although the store is unchanged, because the rows were judged at 100. The commit step
  // asks at 100 again, so there the commit alone explains the none.
  const std::vector<Step> steps = {
      {"before any read of this store", [] {}, 100, std::nullopt},
      {"after a read", [] { (void)names_read(100); }, 100, Names{"ann"}},
      {"at another second", [] {}, 101, std::nullopt},
      {"after a commit", [] { store_rows({stored_row("ann"), stored_row("bob")}); }, 100, std::nullopt},
      {"after the read that follows it", [] { (void)names_read(100); }, 100, (Names{"ann", "bob"})},
  };
  for (const Step& s : steps) {
    s.before();
    EXPECT_EQ(held_names(s.at), s.held) << s.what;
  }
}

}  // namespace
}  // namespace jiv::mux_agents
