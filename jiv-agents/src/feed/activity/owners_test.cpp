/*
 * Runs journal text and graph nodes made in memory through `project` and checks the finished rows:
 * team rows, owners, leads and harnesses. The helpers each make one input piece, and `of_teams`
 * passes them on with the mux and main store journals empty. `of_kind` then picks rows out by
 * kind, in the projection's sorted order, so the indexes used in the checks depend on that order.
 * Most inputs live in the test itself; the theme test also writes two stores into the agents home,
 * which the projection reads while it runs.
 */
#include "feed/activity/owners.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "registry/state/update.h"
#include "teams/names/store_lock.h"

namespace jiv::feed {
namespace {

using json_text::Json;

// The newline at the end lets calls be joined with `+` into a journal of several lines.
std::string team_line(const std::string& type, const std::string& ts, Json data) {
  return Json{{"ts", ts}, {"type", type}, {"data", std::move(data)}}.dump() + "\n";
}
// `level` is a Json value rather than an int so that a test can pass a float or a number past
// int64. `extra` is merged last, so it can replace a default field as well as add one.
std::string grant(const std::string& ts, const std::string& name, const std::string& scope, Json level = 3,
                  Json extra = Json::object()) {
  Json d{{"name", name}, {"scope", scope}, {"level", level}};
  d.update(extra);
  return team_line("agent_teamed", ts, d);
}
// Without `extra` the line has no `cause`, which the row's title shows as "unknown". `type` is
// open so that the older `agent_role_vacated` spelling goes through the same helper.
std::string vacate(const std::string& ts, const std::string& holder, const std::string& scope,
                   Json extra = Json::object(), const std::string& type = "agent_team_vacated") {
  Json d{{"holder", holder}, {"scope", scope}, {"level", 3}};
  d.update(extra);
  return team_line(type, ts, d);
}

// The parameters run in the order the tests use them most, which is not the order `project` takes
// them: there the questions come first and the teams fifth. The null node scope lets all nodes
// through.
Projection of_teams(const std::string& teams, std::vector<Json> graph = {}, std::vector<removals::Removal> gone = {},
                    const std::string& spawns = "", const std::string& questions = "") {
  return project(questions, graph, gone, spawns, teams, "", "", std::nullopt);
}

// The pointers lead into `p.rows`, so the projection must be a named local that outlives them;
// passing a temporary would leave them dangling.
std::vector<const FeedRow*> of_kind(const Projection& p, std::string_view kind) {
  std::vector<const FeedRow*> out;
  for (const auto& r : p.rows)
    if (r.kind == kind) out.push_back(&r);
  return out;
}

// A node made without a `title` gets its id as the row's title. `extra` can add a title or a
// `parent`, the latter being what ties a node to its epic.
Json node_at(const std::string& id, const std::string& ts, Json extra = Json::object()) {
  Json n{{"id", id}, {"created_at", ts}};
  n.update(extra);
  return n;
}

// Only the time and the team matter to the owner pass here; the team text is what a drop is
// matched by.
removals::Removal reaped(const std::string& ts, const std::string& team) {
  removals::Removal r;
  r.reaped_at = ts;
  r.name = "gone";
  r.team = team;
  return r;
}

// Ann's grant appears twice with the same time, scope, holder and cause, so one row is left. Her
// two vacates differ in cause and both stay; they tie on time, and "reaped" comes before "unknown"
// because the title is part of the sort key. Dee's level 2.0 is not an integer and fay's
// 9223372036854775808 is one above the int64 maximum, so neither gives a row, while eve's -1 does.
TEST(FeedTeams, RowsDropRepeatsAndReadTheirFields) {
  const std::string g = grant("2026-01-01T00:00:00Z", "ann", "n1", 3, {{"grantor", "chief"}, {"vacated_scope", "n0"}});
  auto p = of_teams(
      g + "\n" + g +                                                        // both journals
      vacate("2026-01-01T01:00:00Z", "ann", "n1") +                         // no cause
      vacate("2026-01-01T01:00:00Z", "ann", "n1", {{"cause", "reaped"}}) +  // cause differs
      vacate("2026-01-01T02:00:00Z", "bob", "n2", {{"cause", "moved"}, {"successor", "cy"}}, "agent_role_vacated") +
      grant("2026-01-01T03:00:00Z", "dee", "n3", 2.0) + grant("2026-01-01T03:00:00Z", "eve", "n4", -1) +
      grant("2026-01-01T03:00:00Z", "fay", "n5", 9223372036854775808ull));
  const auto granted = of_kind(p, "team_granted");
  const auto vacated = of_kind(p, "team_vacated");
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(granted[0]->title, "ann teamed L3 n1 (moved from n0)");
  EXPECT_EQ(granted[0]->actor, "chief");
  EXPECT_EQ(granted[0]->holder, "ann");
  EXPECT_EQ(granted[0]->team, "L3 n1");
  EXPECT_EQ(granted[0]->area, "agents");
  EXPECT_FALSE(granted[0]->owner) << "team rows get no owner";
  EXPECT_EQ(granted[1]->title, "eve teamed L-1 n4") << "2.0 and a level past int64 drop their lines";
  ASSERT_EQ(vacated.size(), 3u);
  EXPECT_EQ(vacated[0]->title, "ann left L3 n1: reaped");
  EXPECT_EQ(vacated[1]->title, "ann left L3 n1: unknown");
  EXPECT_EQ(vacated[2]->title, "bob left L3 n2: moved -> cy") << "the legacy type reads as a vacate";
}

// The kind is not part of the key that finds repeats. Both lines have the same time, scope and
// holder and no cause, so they count as one event; their times tie, so the vacate, written first,
// is the one kept.
TEST(FeedTeams, AGrantAndAVacateOfOneKeyGiveTheFirstSortedOnly) {
  auto p = of_teams(vacate("2026-01-01T00:00:00Z", "ann", "n1") + grant("2026-01-01T00:00:00Z", "ann", "n1"));
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].kind, "team_vacated");
}

// The unreadable time "bad" sorts ahead of all valid ones. 02:00 at +02:00 is 00:00Z, so e ties
// with d and follows it, as d is written first; b stays ahead of c at 01:00Z for the same reason.
TEST(FeedOrderings, TeamEventsSortByTimeAloneKeepingGatheringOrder) {
  const auto events = team_events(grant("2026-01-01T01:00:00Z", "b", "s") + grant("bad", "a", "s") +
                                  grant("2026-01-01T00:00:00Z", "d", "s") + grant("2026-01-01T01:00:00Z", "c", "s") +
                                  grant("2026-01-01T02:00:00+02:00", "e", "s"));
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(e.holder);
  // e's time is d's written at another offset: a tie, so gathering order.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "e", "b", "c"}));
}

// The scope "n1, n2" covers both ids, with the space after the comma ignored. The first row lies
// one millisecond before the grant and stays without an owner; the second is written with
// milliseconds but is the same instant as the grant.
TEST(FeedOwners, ScopeEntriesOwnNodeRowsFromTheirTimeOn) {
  auto p = of_teams(grant("2026-01-01T01:00:00Z", "ann", "n1, n2"),
                    {node_at("n2", "2026-01-01T00:59:59.999Z"), node_at("n2", "2026-01-01T01:00:00.000Z"),
                     node_at("n3", "2026-01-01T02:00:00Z")});
  const auto created = of_kind(p, "node_created");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_FALSE(created[0]->owner) << "before the grant";
  EXPECT_EQ(created[1]->owner, "L3 n1, n2 (ann)") << "a grant at the row's own time applies";
  EXPECT_EQ(created[1]->lead, "ann");
  EXPECT_FALSE(created[1]->lead_current);
  EXPECT_FALSE(created[2]->owner) << "outside the scope";
}

// The row at 02:00 follows the vacate and still shows ann; the row at 04:00 follows the removal at
// 03:00, after which no entry for n1 is left.
TEST(FeedOwners, AVacateAddsAndAReapedTeamDropsTheScope) {
  auto p = of_teams(grant("2026-01-01T00:00:00Z", "ann", "n1") + vacate("2026-01-01T01:00:00Z", "ann", "n1"),
                    {node_at("n1", "2026-01-01T02:00:00Z"), node_at("n1", "2026-01-01T04:00:00Z", {{"title", "t"}})},
                    {reaped("2026-01-01T03:00:00Z", "L3 n1"), reaped("2026-01-01T03:00:00Z", "L3n1")});
  const auto created = of_kind(p, "node_created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]->owner, "L3 n1 (ann)") << "the vacate was an add, so ann still owns n1";
  EXPECT_FALSE(created[1]->owner) << "dropped by the reaped row";
}

TEST(FeedOwners, LaterGrantsOwnRowsOfNodesSeenBefore) {
  // Rows of one node and of a child of an epic, each before and after grants:
  // a grant naming a new piece, then, once that entry is dropped, a grant
  // naming the same piece again.
  auto p = of_teams(grant("2026-01-01T01:00:00Z", "ann", "e1") + grant("2026-01-01T01:00:00Z", "cat", "n1") +
                        grant("2026-01-01T03:00:00Z", "bob", "e1"),
                    {Json{{"id", "e1"}, {"title", "Epic"}}, node_at("c1", "2026-01-01T00:00:00Z", {{"parent", "e1"}}),
                     node_at("n1", "2026-01-01T00:00:00Z"),
                     node_at("c1", "2026-01-01T01:30:00Z", {{"parent", "e1"}, {"title", "b"}}),
                     node_at("n1", "2026-01-01T01:30:00Z", {{"title", "b"}}),
                     node_at("c1", "2026-01-01T02:30:00Z", {{"parent", "e1"}, {"title", "c"}}),
                     node_at("c1", "2026-01-01T04:00:00Z", {{"parent", "e1"}, {"title", "d"}})},
                    {reaped("2026-01-01T02:00:00Z", "L3 e1")});
  // Node e1 has no `created_at`, so it gives no row and only lends its title to the epic owner.
  // For c1 the owner goes from the epic, to ann from 01:00, back to the epic after the drop at
  // 02:00, then to bob from 03:00. Rows of equal time are ordered by node, which puts c1 before
  // n1.
  std::vector<std::string> owners;
  for (const auto* r : of_kind(p, "node_created")) owners.push_back(*r->node + " " + r->owner.value_or("-"));
  EXPECT_EQ(owners, (std::vector<std::string>{"c1 epic e1 Epic", "n1 -", "c1 L3 e1 (ann)", "n1 L3 n1 (cat)",
                                              "c1 epic e1 Epic", "c1 L3 e1 (bob)"}));
}

TEST(FeedOwners, TheFirstEntryStillListedOwns) {
  // ann's entry is older, so it owns n1 until the drop of her exact scope; then
  // bob's, which names n1 among others, owns it.
  auto p = of_teams(grant("2026-01-01T00:00:00Z", "ann", "n1") + grant("2026-01-01T00:00:01Z", "bob", "n2 ,n1"),
                    {node_at("n1", "2026-01-01T01:00:00Z"), node_at("n1", "2026-01-01T03:00:00Z", {{"title", "x"}})},
                    {reaped("2026-01-01T02:00:00Z", "L3 n1")});
  const auto created = of_kind(p, "node_created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]->owner, "L3 n1 (ann)");
  // The owner text keeps the scope as it was written, "n2 ,n1", although the match on n1 ignores
  // the space before the comma.
  EXPECT_EQ(created[1]->owner, "L3 n2 ,n1 (bob)");
}

// Bob's scope is literally "of n1", the text that the removal's team leaves after its first space.
// Ann's entry for "n1" must survive that drop.
TEST(FeedOwners, DropsMatchTheTextAfterTheFirstSpaceOnly) {
  // "Lead of n1" drops "of n1", which matches no scope written "n1".
  auto p = of_teams(grant("2026-01-01T00:00:00Z", "ann", "n1") + grant("2026-01-01T00:00:00Z", "bob", "of n1"),
                    {node_at("n1", "2026-01-01T02:00:00Z")}, {reaped("2026-01-01T01:00:00Z", "Lead of n1")});
  const auto created = of_kind(p, "node_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->owner, "L3 n1 (ann)");
}

// Grant, removal and node row all share 01:00. Both changes are applied before the row's owner is
// looked up, and the add comes first; were the drop applied first, ann's entry would remain and
// own the row.
TEST(FeedOrderings, AnAddAndADropAtOneKeyApplyAddThenDrop) {
  auto p = of_teams(grant("2026-01-01T01:00:00Z", "ann", "n1"), {node_at("n1", "2026-01-01T01:00:00Z")},
                    {reaped("2026-01-01T01:00:00Z", "L3 n1")});
  EXPECT_FALSE(of_kind(p, "node_created")[0]->owner);
}

// A time without an offset does not count as valid, and such times sort before all valid ones.
// Both node rows therefore meet bob's entry, whose time is invalid too, but not ann's, although
// 2026 and 2024 would suggest otherwise to a reader.
TEST(FeedOrderings, ARowWithoutValidTimeSeesOnlyInvalidTimeEntries) {
  auto p = of_teams(grant("2026-01-01T00:00:00Z", "ann", "n1") + grant("2024-05-01T10:00:00", "bob", "n2"),
                    {node_at("n1", "2024-05-01T10:00:00"), node_at("n2", "2024-05-01T10:00:00")});
  ASSERT_EQ(p.rows[0].kind, "node_created") << "rows without a valid time lead";
  const auto created = of_kind(p, "node_created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_FALSE(created[0]->owner) << "the valid-time grant is not applied yet";
  EXPECT_EQ(created[1]->owner, "L3 n2 (bob)");
}

// Ann's spawn line links her name to a session handle, and w9's line names that handle as its
// parent, which is how w9's row reaches ann's scope. Parent e2 has an empty title, so its owner
// text stops at the id, and worker7 has a digit in its name, so d1 gets a team title without a
// lead.
TEST(FeedOwners, DigitHoldersEpicsAndSpawnParents) {
  const std::string spawn = team_line("agent_spawned", "2026-01-01T00:00:00Z",
                                      {{"name", "ann"}, {"harness_session_id", "20260101T000000Z-lead-abc123"}}) +
                            team_line("agent_spawned", "2026-01-01T05:00:00Z",
                                      {{"name", "w9"}, {"spawned_by_session", "20260101T000000Z-lead-abc123"}});
  auto p = of_teams(grant("2026-01-01T00:00:00Z", "ann", "e1") + grant("2026-01-01T00:00:00Z", "worker7", "d1"),
                    {node_at("c1", "2026-01-01T01:00:00Z", {{"parent", "e1"}}),
                     node_at("c2", "2026-01-01T01:00:00Z", {{"parent", "e2"}}), Json{{"id", "e2"}, {"title", ""}},
                     node_at("c3", "2026-01-01T01:00:00Z", {{"parent", "e3"}}), Json{{"id", "e3"}, {"title", "Epic"}},
                     node_at("d1", "2026-01-01T01:00:00Z")},
                    {}, spawn);
  std::map<std::string, const FeedRow*> by_node;
  for (const auto* r : of_kind(p, "node_created")) by_node[*r->node] = r;
  EXPECT_EQ(by_node.at("c1")->owner, "L3 e1 (ann)") << "the parent's scope owns the child";
  EXPECT_EQ(by_node.at("c2")->owner, "epic e2");
  EXPECT_FALSE(by_node.at("c2")->lead);
  EXPECT_EQ(by_node.at("c3")->owner, "epic e3 Epic");
  EXPECT_EQ(by_node.at("d1")->owner, "L3 d1") << "a holder with a digit: the title alone";
  EXPECT_FALSE(by_node.at("d1")->lead);
  const auto spawned = of_kind(p, "session_spawned");
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_FALSE(spawned[0]->owner);
  EXPECT_EQ(spawned[1]->owner, "L3 e1 (ann)") << "its parent session is ann's";
}

// The stores are keyed "n1,n2" while the grant says "n2,n1", so the test passes only if lookups go
// by canonical scope. The files must be written before `of_teams` runs, because the projection
// reads them then. The holder worker7 would give no lead by itself; "Ada" comes from the stored
// name, and the live registry entry of the same scope makes the lead current.
TEST(FeedOwners, ThemesAndLiveTeamNamesFromTheAgentsHome) {
  const auto home = paths::AgentsHome::from_env().path();
  team_names::Store doc;
  team_names::TeamNameRecord rec;
  rec.name = "ada";
  rec.generation = 1;
  rec.updated_at = "2026-01-01T00:00:00Z";
  rec.theme = "the Docks";
  doc.teams["n1,n2"] = rec;
  ASSERT_TRUE(team_names::write_store(home / "team_names.json", doc));
  state::RegistryEntry lead;
  lead.name = "l-a";
  lead.short_id = "id-a";
  lead.cwd = "/w";
  lead.harness = "claude";
  lead.harness_session_id = "s-a";
  lead.status = state::AgentStatus::Live;
  lead.role_scope = "n1,n2";
  lead.role_level = 2;
  ASSERT_TRUE(state::update_registry(home / "registry.json", [&](state::Registry& r) { r.agents = {lead}; }));
  auto p = of_teams(grant("2026-01-01T00:00:00Z", "worker7", "n2,n1", 2), {node_at("n1", "2026-01-01T01:00:00Z")});
  const auto created = of_kind(p, "node_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->owner, "Lead of the Docks");
  EXPECT_EQ(created[0]->lead, "Ada");
  EXPECT_TRUE(created[0]->lead_current);
  EXPECT_EQ(of_kind(p, "team_granted")[0]->team, "Lead of the Docks");
}

// The first handle has a harness in both the graph ("claude") and its spawn line ("pi"). The
// second is known only from a spawn line that has a `provider` and no `harness`, so the provider
// stands in. The third question's session is named by neither source and its harness stays empty.
TEST(FeedBackfill, SessionsTakeTheGraphsHarnessBeforeASpawns) {
  const std::string handle = "20260101T000000Z-w-abc123";
  const std::string spawned =
      team_line("agent_spawned", "2026-01-01T00:00:00Z",
                {{"name", "w"}, {"harness_session_id", handle}, {"harness", "pi"}}) +
      team_line("agent_spawned", "2026-01-01T00:00:00Z",
                {{"name", "v"}, {"harness_session_id", "0189abcd-1234-5678-9abc-def012345678"}, {"provider", "codex"}});
  Json node{{"id", "n"}, {"sessions", Json::array({Json{{"session_id", handle}, {"harness", "claude"}}})}};
  const std::string questions =
      team_line("operator_question", "2026-01-01T00:00:00Z", {{"session_id", handle}, {"question", "a"}}) +
      team_line("operator_question", "2026-01-01T00:00:00Z",
                {{"session_id", "0189abcd-1234-5678-9abc-def012345678"}, {"question", "b"}}) +
      team_line("operator_question", "2026-01-01T00:00:00Z", {{"session_id", "unknown"}, {"question", "c"}});
  auto p = project(questions, {node}, {}, spawned, "", "", "", std::nullopt);
  std::map<std::string, const FeedRow*> asked;
  for (const auto* r : of_kind(p, "question_asked")) asked[r->title] = r;
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked.at("a")->harness, "claude") << "the graph's harness; the spawn cannot replace it";
  EXPECT_EQ(asked.at("b")->harness, "codex");
  EXPECT_FALSE(asked.at("c")->harness);
}

}  // namespace
}  // namespace jiv::feed
