#include "mux/rows/merge.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::agents_view {
namespace merge_test {

using squad_store::ExternalLifecycle;
using squad_store::ExternalState;

// Fields not named here keep their defaults, so each test sets just the ones whose handling it
// checks.
RegistryAgent row(std::string name, std::optional<std::string> attach, bool exited = false) {
  RegistryAgent a;
  a.name = std::move(name);
  a.attach_id = std::move(attach);
  a.exited = exited;
  return a;
}

// Seven workers go in and three come out: k4 is finished, k5 is a spare, and k6 and k7 have no
// usable session id. The first survivor has no name of its own, so it gets `cc-` plus its cut id.
TEST(RosterParse, ShapesNamesAndDrops) {
  auto map = parse_roster(R"({"workers":{"k1":{"sessionId":"1a2b3c4d-0000","cwd":"/w"},
    "k2":{"sessionId":"aaaa","dispatch":{"seed":{"name":"seeded"}}},
    "k3":{"sessionId":"b","name":"named","id":"zz"},
    "k4":{"sessionId":"c","state":"done"},"k5":{"sessionId":"d","dispatch":{"source":"spare"}},
    "k6":{"sessionId":""},"k7":{"name":"no session"}}})");
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ((*map)[0], (RosterWorker{"1a2b3c4d", "cc-1a2b3c4d", "/w", std::nullopt}));
  EXPECT_EQ((*map)[1].name, "seeded");
  EXPECT_EQ((*map)[2].id, "b");  // an own id counts in the list form only

  // The list form prefers a worker's own id, but `-bad` is refused and the id falls back to the
  // first dash group of `y-1`, which is `y`.
  auto list = parse_roster(R"([{"sessionId":"x-1","id":"own"},{"sessionId":"y-1","id":"-bad"}])");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].id, "own");
  EXPECT_EQ((*list)[1].id, "y");

  // The one worker was dropped as finished, so the roster was understood and the answer is an
  // empty list. The shapes below drop nothing as finished or spare, so they give no answer at all.
  EXPECT_EQ(parse_roster(R"({"workers":{"a":{"sessionId":"s","state":"done"}}})"), std::vector<RosterWorker>{});
  for (const char* bad : {R"({"workers":{}})", R"({"workers":[]})", "{}", "3", "nope"})
    EXPECT_FALSE(parse_roster(bad)) << bad;
}

TEST(RosterParse, RegisteredNameFromTheAccountsRoster) {
  auto dir = testing::tree() / "acct";
  testing::write_file(dir / "daemon" / "roster.json", R"([{"sessionId":"abcd1234-9","name":"pane-worker"}])");
  EXPECT_EQ(registered_name_for("abcd1234", dir), "pane-worker");
  // The id must equal the whole cut id; a shorter prefix of it finds nothing.
  EXPECT_FALSE(registered_name_for("abcd", dir));
  EXPECT_FALSE(registered_name_for("abcd1234", testing::tree() / "none"));
}

TEST(RowMerge, RosterProvesExitedRowsAliveAndAddsExternals) {
  // This row starts exited and blocked. Its matching worker must bring it back to life, clear the
  // state and reason it held, and supply the account.
  auto exited = row("a", "1a2b3c4d", true);
  exited.state = WorkState::Blocked;
  exited.state_reason = "r";
  // The full session id here must match the worker listed as `5e6f7a8b`, or a separate row for
  // `w2` would appear. Since the row was not exited, it keeps its state and is not marked
  // `roster_live`.
  auto live = row("b", "5e6f7a8b-0000-4000-8000-000000000000");
  live.state = WorkState::Working;
  // The last two workers share an id that no registry row has. Both must become rows, because
  // repeats within the roster are not folded together.
  std::vector<RosterWorker> roster{{"1a2b3c4d", "w1", "", "acct"},
                                   {"5e6f7a8b", "w2", "", std::nullopt},
                                   {"9999aaaa", "ext", "/x", std::nullopt},
                                   {"9999aaaa", "ext2", "", std::nullopt}};
  auto out = merge_rows({exited, live}, roster);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_FALSE(out[0].exited);
  EXPECT_TRUE(out[0].roster_live);
  EXPECT_FALSE(out[0].state);
  EXPECT_FALSE(out[0].state_reason);
  EXPECT_EQ(out[0].account, "acct");
  EXPECT_EQ(out[1].name, "b");
  EXPECT_EQ(out[1].state, WorkState::Working);
  EXPECT_FALSE(out[1].roster_live);
  // Only the rows the roster alone brings run outside every mux session.
  EXPECT_FALSE(out[0].external);
  EXPECT_FALSE(out[1].external);
  EXPECT_TRUE(out[2].external);
  EXPECT_EQ(out[2].name, "ext");
  EXPECT_EQ(out[2].attach_id, "9999aaaa");
  EXPECT_EQ(out[2].harness, "claude");
  EXPECT_TRUE(out[2].roster_live);
  EXPECT_EQ(out[2].liveness, Liveness::Alive);
  EXPECT_EQ(out[3].name, "ext2");
}

// `1a2b3c4d-x` is cut at its dash to `1a2b3c4d`, so both workers match the one row. The later one
// sets the account, and neither is added as an external row.
TEST(RowMerge, LaterWorkerOfOneCutGivesTheAccount) {
  auto out = merge_rows({row("a", "1a2b3c4d")}, {{"1a2b3c4d", "w", "", "first"}, {"1a2b3c4d-x", "w", "", "second"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].account, "second");
}

// The parent's related session `c0ffee11-2222` belongs to no registry row and its cut id is in the
// roster, so it yields a child row. Four registry rows, that child and the external `worker` make
// six.
TEST(RowMerge, ChildRowsFollowTheirParent) {
  auto parent = row("p", std::nullopt);
  parent.harness_session_id = "PARENT";
  parent.related_session_id = "c0ffee11-2222";
  parent.harness = "claude";
  auto listed = row("q", std::nullopt);
  listed.related_session_id = "PARENT";  // names a session the registry lists: no child
  auto out = merge_rows({row("z", "zzzz0000"), parent, listed, row("p", "p2")},
                        {{"c0ffee11", "worker", "", std::nullopt}, {"zzzz0000", "z", "", std::nullopt}});
  // The child's worker is unseen by any registry row, so it also stands as an external row.
  ASSERT_EQ(out.size(), 6u);
  // Three rows are named `p`. The stable sort keeps the two registry rows ahead of the child
  // appended after them, which is why the child is at index 2.
  EXPECT_EQ(out[0].name, "p");
  EXPECT_EQ(out[1].name, "p");
  EXPECT_EQ(out[2].name, "p");
  EXPECT_EQ(out[2].lineage_kind, "child");
  EXPECT_FALSE(out[2].external);
  EXPECT_EQ(out[2].attach_id, "c0ffee11");
  EXPECT_EQ(out[2].harness_session_id, "c0ffee11-2222");
  EXPECT_EQ(out[2].spawned_by_session, "PARENT");
  EXPECT_EQ(out[2].spawned_by_name, "p");
  EXPECT_FALSE(out[2].related_session_id);
  EXPECT_EQ(out[3].name, "q");
  EXPECT_EQ(out[4].name, "worker");
  EXPECT_EQ(out[5].name, "z");
  // Without a live worker for the related session, the parent alone comes back and no child is
  // made.
  EXPECT_EQ(merge_rows({parent}, {}).size(), 1u);
}

// An id may be listed twice, and `x` is left out because it was not asked for. A missing state and
// a state that is not a string both read as Unknown, so the agent still counts as listed.
TEST(ClaudeAgents, ListingStates) {
  auto got = parse_claude_agents(R"(  [{"id":"a","state":"working"},{"id":"b","state":"done"},{"id":"c"},
    {"id":"a","state":"blocked"},{"id":"x","state":"working"},{"id":"d","state":7}] )",
                                 {"a", "b", "c", "d"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, ObservedExternal>{{"a", ObservedExternal::Live},
                                                           {"b", ObservedExternal::Ended},
                                                           {"c", ObservedExternal::Unknown},
                                                           {"d", ObservedExternal::Unknown}}));
  // An object holding an `agents` array is accepted as well as a bare array, and `short_id` can
  // stand for `id`.
  auto wrapped = parse_claude_agents(R"({"agents":[{"kind":"bg","short_id":"a","state":"Done"}]})", {"a"});
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->at("a"), ObservedExternal::Unknown);  // state words are exact
  EXPECT_FALSE(parse_claude_agents(R"({"agents":{}})", {"a"}));
  EXPECT_FALSE(parse_claude_agents(R"([1])", {"a"}));
  EXPECT_FALSE(parse_claude_agents("{}", {"a"}));
  // An empty array is a valid listing that names nobody, unlike the refused texts above.
  EXPECT_TRUE(parse_claude_agents("[]", {})->empty());
}

// Each row gives what the listing says, the recorded state, the state expected afterwards and the
// note for the operator. Entries already stopped or failed vanish without a note once unlisted,
// while a pending stop or removal reports `removed`.
TEST(ClaudeAgents, ReconcileTable) {
  using O = ObservedExternal;
  using S = ExternalState;
  struct Case {
    std::optional<O> observed;  // none: the id is not listed
    S state;
    std::optional<S> result;  // none: dropped
    std::string note;
  };
  const Case cases[] = {
      {std::nullopt, S::stopping, std::nullopt, "n: removed"},
      {std::nullopt, S::removing, std::nullopt, "n: removed"},
      {std::nullopt, S::stopped, std::nullopt, ""},
      {std::nullopt, S::failed, std::nullopt, ""},
      {O::Live, S::stopped, std::nullopt, ""},
      {O::Live, S::removing, S::unknown, "n: external state unknown - retry stop"},
      {O::Live, S::stopping, S::failed, "n: stop failed - retry"},
      {O::Live, S::unknown, S::failed, "n: stop failed - retry"},
      {O::Ended, S::stopping, S::stopped, "n: stopped"},
      {O::Ended, S::removing, S::stopped, "n: remove interrupted - retry"},
      {O::Ended, S::failed, S::stopped, ""},
      {O::Unknown, S::unknown, S::unknown, ""},
      {O::Unknown, S::stopping, S::unknown, "n: external state unknown - retry stop"},
  };
  for (const auto& c : cases) {
    ExternalLifecycle e{"id1", "n", "/w", c.state, 4, "t", "why"};
    std::map<std::string, O> listing;
    // An unlisted id is left out of the map altogether; entering it as Unknown would test a
    // different outcome, since Unknown keeps the entry and absence drops it.
    if (c.observed) listing["id1"] = *c.observed;
    auto [kept, notes] = reconcile_external({e}, listing);
    ASSERT_EQ(kept.size(), c.result ? 1u : 0u) << static_cast<int>(c.state);
    if (c.result) {
      EXPECT_EQ(kept[0].state, *c.result);
      EXPECT_EQ(kept[0].generation, 4u);
      // Every entry starts with the reason `why`. Settling as stopped clears it, and any other
      // kept state must still have a reason.
      EXPECT_EQ(kept[0].reason.has_value(), *c.result != S::stopped);
    }
    EXPECT_EQ(notes, c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
  }
  // With no listing at all, nothing may be dropped. The entry already unknown stays without a new
  // note, while the pending stop becomes unknown and is reported, so two entries yield one note.
  ExternalLifecycle u{"id1", "n", "/w", S::unknown, 1, "t", std::nullopt};
  ExternalLifecycle s{"id2", "m", "/w", S::stopping, 1, "t", std::nullopt};
  auto [kept, notes] = reconcile_external({u, s}, std::nullopt);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].state, S::unknown);
  EXPECT_EQ(notes, std::vector<std::string>{"m: external state unknown - retry stop"});
}

}  // namespace merge_test
}  // namespace jiv::agents_view

namespace jiv::agents_view {
namespace merge_test {

// One agent is working under the home directory and another is done under the account's own
// directory. Finding both requires a listing from each, and `cccc3333`, present in neither, must
// be missing from the map, not Unknown.
TEST(ClaudeAgents, EveryIsolatedAccountIsListedInItsOwnDirectory) {
  namespace fs = std::filesystem;
  const fs::path home = testing::tree() / "home";
  const fs::path account = testing::tree() / "work-account";
  testing::write_file(home / ".claude/jobs/aaaa1111/state.json", R"({"state":"working"})");
  testing::write_file(account / "jobs/bbbb2222/state.json", R"({"state":"done"})");
  // This settings record is what ties the account to its directory; without it there would be no
  // second directory to list.
  testing::write_file(home / ".jiv/config.toml",
                      "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + account.string() + "\"\n");
  testing::EnvScope env({{"JIV_CLAUDE_BIN", testing::fake_bin("claude").string()},
                         {"JIV_FAKE_DIR", (testing::tree() / "fake").string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt},
                         {"CLAUDE_CONFIG_DIR", std::nullopt}});
  auto seen = observe_externals({"aaaa1111", "bbbb2222", "cccc3333"});
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::map<std::string, ObservedExternal>{{"aaaa1111", ObservedExternal::Live},
                                                            {"bbbb2222", ObservedExternal::Ended}}));
  // A listing that cannot be had is no evidence that the agents are gone.
  testing::EnvScope broken("JIV_CLAUDE_BIN", (testing::tree() / "no-such-claude").string());
  EXPECT_FALSE(observe_externals({"aaaa1111"}));
}

}  // namespace merge_test
}  // namespace jiv::agents_view
