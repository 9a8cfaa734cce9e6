/*
 * Checks the session harvest, the axes fill and the merged-PR backstop by feeding them small
 * literal ledgers, graph rows, receipts and registry rows, then comparing the resulting JSON,
 * counts and file bytes. The pure helpers are tested on values alone, while the file-writing calls
 * work in the test tree and are run again or dry to show when the ledger must stay untouched. The
 * ledger lock path is process-wide state, so the tests that take the lock go through a fixture
 * that points it into the tree first. Graph rows are built by one shared helper and reach the
 * choosing and filling code as JSON, so reading them is tested along the way.
 */
#include "registry/ledger/ledger_axes.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "base/testkit/test_env.h"
#include "registry/ledger/internal/process_state.h"
#include "registry/state/update.h"

#include <gtest/gtest.h>

namespace jiv::ledger_axes {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::read_file;
using testing::tree;
using testing::write_file;

// The lock path outlives a test, so it is set before the body and cleared after it; without the
// clearing, a later test in the same process would still lock this one's path. Backstop derives
// from this fixture for the same reason.
class Harvest : public ::testing::Test {
 protected:
  void SetUp() override { internal::set_lock_path(lock().string()); }
  void TearDown() override { internal::set_lock_path(std::nullopt); }
  static fs::path lock() { return tree() / "ledger.lock"; }
};

// n1 holds a plain id, the same id with blanks around it, a number, a row with no id and a second
// id, and must come out as ["s1", "s2"]. n2 has a session row whose id is blank, and n3 has no
// session array at all; the harvest counts these two differently.
std::map<std::string, Json> graph() {
  return {
      {"n1", Json{{"id", "n1"},
                  {"sessions", Json::array({Json{{"session_id", "s1"}}, Json{{"session_id", " s1 "}},
                                            Json{{"session_id", 5}}, Json{{"phase", "ship"}},
                                            Json{{"session_id", "s2"}}})}}},
      {"n2", Json{{"id", "n2"}, {"sessions", Json::array({Json{{"session_id", "  "}}})}}},
      {"n3", Json{{"id", "n3"}, {"sessions", nullptr}}},
  };
}

// Detects a ledger that was replaced by a new file, even one with the same bytes, which comparing
// text cannot show. A failed stat gives 0, so the result means something only for a file known to
// exist.
std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Trimming comes before the repeat check: " b ", "a", "b", "a " become b, a, b, a, and the first
// of each is kept, giving ["b", "a"]. Names that are all blank end in the same marker as no names,
// so the result is never an empty array.
TEST(SessionsOrUnresolved, TrimmedDistinctInOrderOrTheMarker) {
  const struct {
    std::vector<std::string> names;
    Json want;
  } cases[] = {
      {{}, Json::array({"unresolved:no-harness-session"})},
      {{"", " \t", "\xe2\x80\x83"}, Json::array({"unresolved:no-harness-session"})},  // an em space is white space
      {{" b ", "a", "b", "a "}, Json::array({"b", "a"})},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions_or_unresolved(c.names), c.want) << c.want.dump();
}

// The entries cover a node with ids, a present null, a node with a blank id, no node id, a node
// absent from the graph, a node without a session array, another entry type and an entry that
// already has sessions.
TEST_F(Harvest, EachEntryWithoutSessionsGetsItsNodesOrTheMarker) {
  const fs::path p = tree() / "ledger.json";
  write_file(p, R"({"v": 1, "entries": [
    {"type": "execution", "graph_node_id": "n1", "cost_usd": 1.0},
    {"type": "execution", "graph_node_id": "n1", "sessions": null},
    {"type": "execution", "graph_node_id": "n2"},
    {"type": "execution"},
    {"type": "execution", "graph_node_id": "gone"},
    {"type": "execution", "graph_node_id": "n3"},
    {"type": "cost", "graph_node_id": "n1"},
    {"type": "execution", "graph_node_id": "n1", "sessions": ["kept"]}
  ]})");
  const std::string before = read_file(p);
  auto dry = harvest_sessions(p, graph(), true);
  ASSERT_TRUE(dry) << dry.error();
  // The two harvested are entries 0 and 2, whose nodes have a string id in a session row, even
  // though entry 2's is blank. The three unresolved are entries 3, 4 and 5. The null, the cost
  // entry and the kept sessions are in neither count, so the pair does not add up to the number of
  // entries.
  EXPECT_EQ(*dry, (std::pair<std::int64_t, std::int64_t>{2, 3}));
  EXPECT_EQ(read_file(p), before) << "a dry run leaves the bytes";

  auto got = harvest_sessions(p, graph(), false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *dry);
  auto doc = json_text::parse(read_file(p));
  ASSERT_TRUE(doc);
  const Json& e = (*doc)["entries"];
  const Json marker = Json::array({"unresolved:no-harness-session"});
  EXPECT_EQ(e[0]["sessions"], Json::array({"s1", "s2"}));
  // Shows that members keep the order they were read in: with sorted keys "cost_usd" would come
  // first, not "type".
  EXPECT_EQ(e[0].items().begin().key(), "type");
  EXPECT_EQ((--e[0].end()).key(), "sessions") << "appended after the entry's members";
  EXPECT_TRUE(e[1]["sessions"].is_null()) << "a present null is the entry's own";
  EXPECT_EQ(e[2]["sessions"], marker) << "blank ids: harvested, but nothing to name";
  EXPECT_EQ(e[3]["sessions"], marker);
  EXPECT_EQ(e[4]["sessions"], marker);
  EXPECT_EQ(e[5]["sessions"], marker);
  EXPECT_FALSE(e[6].contains("sessions"));
  EXPECT_EQ(e[7]["sessions"], Json::array({"kept"}));
  EXPECT_EQ((*doc)["v"], 1);

  const auto inode = inode_of(p);
  const std::string after = read_file(p);
  // After the first run all the execution entries have a `sessions` member, be it ids, null or the
  // marker, so none qualifies again. An entry given the marker is therefore not looked up a second
  // time, even if its node gains sessions later.
  auto again = harvest_sessions(p, graph(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_EQ(inode_of(p), inode) << "nothing to harvest is not rewritten";
  EXPECT_EQ(read_file(p), after);
}

TEST_F(Harvest, AMissingLedgerTakesNoLockAndABrokenOneStaysAsItIs) {
  auto none = harvest_sessions(tree() / "missing.json", graph(), false);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<std::int64_t, std::int64_t>{0, 0}));
  EXPECT_FALSE(fs::exists(lock())) << "no lock file made";
  EXPECT_FALSE(fs::exists(tree() / "missing.json"));

  // One text is cut off in the middle, the other is valid JSON with an array where the ledger
  // object belongs. The harvest treats both as nothing to do and succeeds with (0, 0), unlike the
  // backstop, which returns an error for such ledgers.
  for (const char* text : {"{\"entries\": [{\"type\": \"execution\", \"graph_node_id\": \"n1\"", "[]"}) {
    const fs::path p = tree() / "odd.json";
    write_file(p, text);
    auto got = harvest_sessions(p, graph(), false);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (std::pair<std::int64_t, std::int64_t>{0, 0})) << text;
    EXPECT_EQ(read_file(p), text) << "left for the front end's recovery";
  }
}

// A dangling symlink at the lock path makes the open fail although the directory is writable. The
// entry would otherwise be harvested, so its unchanged bytes show that no write goes ahead without
// the lock.
TEST_F(Harvest, ALockThatCannotBeOpenedWritesNothing) {
  fs::create_symlink(tree() / "elsewhere", lock());
  const fs::path p = tree() / "ledger.json";
  write_file(p, R"({"entries": [{"type": "execution", "graph_node_id": "n1"}]})");
  auto got = harvest_sessions(p, graph(), false);
  ASSERT_FALSE(got);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // system's reason after the colon is left open.
  EXPECT_EQ(got.error().rfind("cannot open " + lock().string() + ": ", 0), 0u) << got.error();
  EXPECT_EQ(read_file(p), R"({"entries": [{"type": "execution", "graph_node_id": "n1"}]})");
}

// Builds a graph session row. `more` is applied last, so its members follow the id and phase, and
// one with the same key would replace them.
Json session(const char* id, const char* phase, Json more = Json::object()) {
  Json s = Json{{"session_id", id}, {"phase", phase}};
  for (auto& [k, v] : more.items()) s[k] = v;
  return s;
}

// Times are compared as instants, not as text: 11:00+02:00 is 09:00Z and loses to 10:00Z, though
// its text sorts later. A bare date is midnight, so 2026-01-03 beats 2026-01-02T23:59:59.5 by half
// a second. `started_at` stands in only for an absent `ended_at`; with "soon" there, the row has
// no time and loses even to 2020. The phase must match in case too, so "Ship" is no candidate for
// "ship".
TEST(ChooseGraphSession, LatestOfThePhaseAmongTheIdsWins) {
  const struct {
    const char* name;
    Json sessions;
    std::vector<std::string> ids;
    const char* phase;
    const char* want;  // session id, or nullptr for none
    // Needed where two rows share one session id, since the id alone cannot tell which of them was
    // chosen.
    const char* want_harness = nullptr;
  } cases[] = {
      {"later ended_at wins",
       Json::array({session("a", "ship", {{"ended_at", "2026-01-02T10:00:00Z"}}),
                    session("b", "ship", {{"ended_at", "2026-01-01T10:00:00Z"}})}),
       {"a", "b"}, "ship", "a"},
      {"an offset is a real instant: 11:00+02:00 is before 10:00Z",
       Json::array({session("a", "ship", {{"ended_at", "2026-01-01T10:00:00Z"}}),
                    session("b", "ship", {{"ended_at", "2026-01-01T11:00:00+02:00"}})}),
       {"a", "b"}, "ship", "a"},
      {"started_at when there is no ended_at",
       Json::array({session("a", "ship", {{"started_at", "2026-01-03"}}),
                    session("b", "ship", {{"ended_at", "2026-01-02T23:59:59.5"}})}),
       {"a", "b"}, "ship", "a"},
      {"an unreadable ended_at is no time, not started_at",
       Json::array({session("a", "ship", {{"ended_at", "soon"}, {"started_at", "2030-01-01T00:00:00Z"}}),
                    session("b", "ship", {{"ended_at", "2020-01-01T00:00:00Z"}})}),
       {"a", "b"}, "ship", "b"},
      {"equal times: the later row",
       Json::array({session("a", "ship", {{"harness", "first"}}), session("a", "ship", {{"harness", "second"}})}),
       {"a"}, "ship", "a", "second"},
      {"other phases and ids are not candidates",
       Json::array({session("a", "execute"), session("z", "ship"), session("a", "Ship")}), {"a"}, "ship", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = choose_graph_session(graph_sessions({Json{{"sessions", c.sessions}}}), c.ids, c.phase);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    // Stops the test here because the checks below dereference the result.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->session_id, c.want) << c.name;
    if (c.want_harness != nullptr) {
      EXPECT_EQ(got->harness, std::optional<std::string>(c.want_harness)) << c.name;
    }
  }
}

// A node whose `sessions` is not an array adds no rows and does not stop the nodes after it. Rows
// with an empty, numeric or absent id are dropped, while a row with nothing but an id is kept,
// with an empty phase and no time.
TEST(GraphSessions, OnlyStringIdsInNodeOrderAndAnObservedModelOnly) {
  const std::vector<Json> nodes = {
      Json{{"sessions", Json::array({session("a", "ship", {{"observed_model", {{"kind", "observed"}, {"model", "m1"}}}}),
                                     Json{{"session_id", ""}}, Json{{"session_id", 7}}, Json{{"phase", "ship"}}})}},
      Json{{"sessions", "not an array"}},
      Json{{"sessions", Json::array({session("b", "execute", {{"observed_model", {{"kind", "requested"},
                                                                                    {"model", "m2"}}}}),
                                     Json{{"session_id", "c"}}})}},
  };
  const auto got = graph_sessions(nodes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].session_id, "a");
  EXPECT_EQ(got[0].observed_model, std::optional<std::string>("m1"));
  EXPECT_EQ(got[1].session_id, "b");
  EXPECT_FALSE(got[1].observed_model) << "only an observed model counts";
  EXPECT_EQ(got[2].phase, "");
  EXPECT_FALSE(got[2].time);
}

// "unresolved:x" is not the exact marker the harvest writes, yet it is left out, so other reasons
// after "unresolved:" count as markers too. The second "b" and the `session_id` "a" are repeats of
// ids already taken, which leaves b, a, j.
TEST(RowIds, SessionsThenSessionIdThenJivIdWithoutMarkersBlanksOrRepeats) {
  EXPECT_EQ(row_ids(Json::parse(R"({"sessions": ["b", "unresolved:x", "", 5, "a", "b"], "session_id": "a",
                                    "jiv_id": "j"})")),
            (std::vector<std::string>{"b", "a", "j"}));
  // An entry that holds only the marker has no candidate ids, so the axes fill has nothing to look
  // it up by.
  EXPECT_EQ(row_ids(Json::parse(R"({"sessions": ["unresolved:no-harness-session"], "session_id": null})")),
            std::vector<std::string>{});
}

// An empty string counts as present, so "codex" is neither written nor counted, while the null
// model is replaced. `scanned` and `changed` stay 0 because this helper counts axes only; counting
// entries is left to fill_axes.
TEST(FillAxis, FillsOnlyAbsentOrNullAndCountsTheAxis) {
  FillCounters c;
  Json e = Json::parse(R"({"harness": "", "model": null})");
  fill_axis(e, "harness", "codex", c);
  fill_axis(e, "model", "m", c);
  fill_axis(e, "effort", std::nullopt, c);
  fill_axis(e, "provider", "p", c);
  EXPECT_EQ(e, Json::parse(R"({"harness": "", "model": "m", "provider": "p"})"));
  EXPECT_EQ(fill_json(c), Json::parse(R"({"scanned":0,"changed":0,"harness":0,"provider":1,"model":1,"effort":0,
                                          "unresolved":0})"));
  // The text form pins the order of the members as well as their values.
  EXPECT_EQ(fill_json(c).dump(), R"({"scanned":0,"changed":0,"harness":0,"provider":1,"model":1,"effort":0,"unresolved":0})");
}

// Sets no lock path, since fill_axes changes entries in memory and leaves locking and writing to
// its caller. The receipts must lie beside the registry file, so both helpers start from
// registry().
class Axes : public ::testing::Test {
 protected:
  static fs::path registry() { return tree() / "home/.jiv/agents/registry.json"; }
  // `file` is the whole file name, so a test can choose the extension and which receipts come
  // before others. Provider and model are read from `provenance`; the other members are fixed
  // filler.
  static void receipt(const std::string& file, const std::string& sid, const std::string& harness, Json provenance) {
    Json r = Json{{"row_name", "r"},       {"short_id", "s"}, {"harness", harness}, {"harness_session_id", sid},
                  {"cwd", "/w"},           {"created_at", "c"}, {"reaped_at", "r"},  {"resume", "x"},
                  {"model_provenance", provenance}};
    write_file(registry().parent_path() / "reap-receipts" / file, r.dump());
  }
  // Writes the row through the registry's own update, so the fill reads a real registry file. `f`
  // runs after the defaults and may replace them. A failed assertion returns from this helper
  // only, not from the calling test.
  static void add_row(const std::string& name, const std::string& sid, std::function<void(state::RegistryEntry&)> f) {
    ASSERT_TRUE(state::update_registry(registry(), [&](state::Registry& reg) {
      state::RegistryEntry e;
      e.name = name;
      e.cwd = "/w";
      e.harness_session_id = sid;
      e.status = state::AgentStatus::Live;
      f(e);
      reg.agents.push_back(std::move(e));
    }));
  }
};

// The sources are asked in turn, and each adds only what is still absent. For sess-reg the
// registry gives claude, opus-requested and high; the receipt's codex and receipt-model come too
// late, but its provider is still wanted.
TEST_F(Axes, RegistryThenReceiptsThenGraphNeverOverwriting) {
  add_row("reg", "sess-reg", [](state::RegistryEntry& e) {
    e.harness = "claude";
    e.requested_model = "opus-requested";
    e.effort = "high";
  });
  // b.json and c.json name the same session, and c.json replaces b.json as a whole. d.txt is
  // ignored for its extension, otherwise entry 2 would get model "x", and the broken e.json does
  // not keep the others from being read.
  receipt("a.json", "sess-reg", "codex", {{"provider", "anthropic"}, {"model", "receipt-model"}});
  receipt("b.json", "sess-rcpt", "codex", {{"model", "old"}});
  receipt("c.json", "sess-rcpt", "gemini", {{"model", "new"}, {"provider", 5}});
  receipt("d.txt", "sess-graph", "not-json-extension", {{"model", "x"}});
  write_file(registry().parent_path() / "reap-receipts/e.json", "{broken");
  // The chosen graph row is used alone. Entry 2 takes harness and effort from the ship row and
  // does not borrow model "gm" from the execute row, so it ends without a model.
  const std::vector<Json> nodes = {Json{
      {"sessions",
       Json::array({session("sess-graph", "execute", {{"harness", ""}, {"effort", "low"},
                                                      {"observed_model", {{"kind", "observed"}, {"model", "gm"}}}}),
                    session("sess-graph-ship", "ship", {{"harness", "codex"}, {"effort", "medium"}}),
                    session("sess-reg", "ship", {{"harness", "graph-h"}, {"effort", "graph-e"}})})}}};
  Json entries = Json::parse(R"([
    {"type": "execution", "session_id": "sess-reg", "provider": null},
    {"type": "execution", "sessions": ["sess-rcpt"], "effort": "kept"},
    {"type": "execution", "sessions": ["sess-graph", "sess-graph-ship"]},
    {"type": "execution", "sessions": ["unresolved:no-harness-session"]},
    {"type": "execution", "harness": "h", "provider": "p", "model": "m", "effort": "e"},
    {"type": "cost", "session_id": "sess-reg"}
  ])");
  const FillCounters c = fill_axes(entries, nodes, registry());
  // The registry row answers first; the receipt only adds the provider it lacks;
  // the graph's ship row, chosen for the key, adds nothing left.
  EXPECT_EQ(entries[0], Json::parse(R"({"type": "execution", "session_id": "sess-reg", "provider": "anthropic",
                                        "harness": "claude", "model": "opus-requested", "effort": "high"})"));
  // The later receipt of a session wins; a non-string provider is none.
  EXPECT_EQ(entries[1], Json::parse(R"({"type": "execution", "sessions": ["sess-rcpt"], "effort": "kept",
                                        "harness": "gemini", "model": "new"})"));
  // "ship" beats "execute" whatever the order; the graph never names a provider.
  EXPECT_EQ(entries[2], Json::parse(R"({"type": "execution", "sessions": ["sess-graph", "sess-graph-ship"],
                                        "harness": "codex", "effort": "medium"})"));
  // Without ids the entry stays as it was, but it still counts as scanned and unresolved.
  EXPECT_EQ(entries[3], Json::parse(R"({"type": "execution", "sessions": ["unresolved:no-harness-session"]})"));
  EXPECT_FALSE(entries[5].contains("harness"));
  // Five execution entries give scanned 4, because the one with all four axes present is not
  // counted. Entries 0, 1 and 2 changed. Entries 1, 2 and 3 still lack an axis afterwards and are
  // the unresolved ones, so an entry can be both changed and unresolved.
  EXPECT_EQ(fill_json(c), Json::parse(R"({"scanned": 4, "changed": 3, "harness": 3, "provider": 1, "model": 2,
                                          "effort": 2, "unresolved": 3})"));
}

// With no ship row, the execute row is used. Its empty harness is a value like any other: it is
// written and counted, and the entry stays unresolved because provider, model and effort are still
// absent.
TEST_F(Axes, AnEmptyGraphHarnessIsPresentAndNoSourceIsNoFailure) {
  const std::vector<Json> nodes = {Json{{"sessions", Json::array({session("g", "execute", {{"harness", ""}})})}}};
  Json entries = Json::parse(R"([{"type": "execution", "session_id": "g"}])");
  // No registry file and no receipts directory: the graph alone.
  const FillCounters c = fill_axes(entries, nodes, tree() / "nowhere/registry.json");
  EXPECT_EQ(entries[0]["harness"], "");
  EXPECT_EQ(c.harness, 1u);
  EXPECT_EQ(c.changed, 1u);
  EXPECT_EQ(c.unresolved, 1u);
  Json again = entries;
  // The entry is scanned again because three axes are still open, but nothing new is found. That
  // `changed` is 0 matters to the backstop, which writes only when something changed.
  const FillCounters second = fill_axes(again, nodes, std::nullopt);
  EXPECT_EQ(again, entries) << "an empty string is never overwritten";
  EXPECT_EQ(second.changed, 0u);
  EXPECT_EQ(second.scanned, 1u);
}

// Fractions are cut, not rounded, so 10:00:00.9 stays 10:00:00. An offset is converted,
// 12:00+02:00 becoming 10:00, and a time without one is taken as UTC. Unreadable text comes back
// whole, including the Z at the end of "yesterday Z".
TEST(NormalizeMergedAt, UtcWholeSecondsOrTheTextAsGiven) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-03-04T10:00:00.123456Z", "2026-03-04T10:00:00+00:00"},
      {"2026-03-04T12:00:00+02:00", "2026-03-04T10:00:00+00:00"},
      {"2026-03-04T10:00:00.9", "2026-03-04T10:00:00+00:00"},
      {"2026-03-04", "2026-03-04T00:00:00+00:00"},
      {"yesterday Z", "yesterday Z"},
      {"   ", "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_merged_at(c.in), c.want) << c.in;
}

// The ledger lies two directories down, so a test can see whether a call made its directory.
class Backstop : public Harvest {
 protected:
  static fs::path ledger() { return tree() / "state/ledger/ledger.json"; }
  static Json request(Json more) {
    Json r = Json{{"ledger_path", ledger().string()}};
    for (auto& [k, v] : more.items()) r[k] = v;
    return r;
  }
};

// An empty path is refused like an absent one, even when the node and PR are complete. The PR must
// be a JSON integer: 2.5 is not cut and "7" is not converted.
TEST_F(Backstop, RefusalsBeforeAnyFileIsTouched) {
  const struct {
    Json req;
    const char* want;
  } cases[] = {
      {Json::object(), "ledger_path is required (the caller passes paths.ledger_json())"},
      {Json{{"ledger_path", ""}, {"node_id", "n1"}, {"pr_number", 1}},
       "ledger_path is required (the caller passes paths.ledger_json())"},
      {request({{"node_id", "n1"}}), "pr_number is required when node_id is present"},
      {request({{"node_id", "n1"}, {"pr_number", 2.5}}), "pr_number is required when node_id is present"},
      {request({{"node_id", "n1"}, {"pr_number", "7"}}), "pr_number is required when node_id is present"},
  };
  for (const auto& c : cases) {
    auto got = ledger_backstop_core({}, c.req);
    ASSERT_FALSE(got) << c.req.dump();
    EXPECT_EQ(got.error(), c.want);
  }
  EXPECT_FALSE(fs::exists(ledger().parent_path())) << "no directory made";
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(Backstop, CreatesThenFindsTheEntryAndNeverStampsUnshippedWork) {
  // A missing ledger and a node: one new entry, with the directory made for it.
  auto first = ledger_backstop_core({}, request({{"node_id", "n1"}, {"pr_number", 7}, {"pr_url", "u7"},
                                                 {"merged_at", "2026-03-04T12:00:00+02:00"},
                                                 {"node_sessions", Json::array()}}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["outcome"], "created");
  // The fill runs after the new entry is appended, so that entry is already counted: scanned 1,
  // and unresolved because no source knows its axes.
  EXPECT_EQ(first->dump(), R"({"outcome":"created","fill":{"scanned":1,"changed":0,"harness":0,"provider":0,)"
                           R"("model":0,"effort":0,"unresolved":1}})");
  // Pins the exact bytes: two-space indent, a final newline, and null for request members that
  // were not given. The merge time has been converted to UTC, and the empty `node_sessions` became
  // the marker.
  EXPECT_EQ(read_file(ledger()), R"({
  "entries": [
    {
      "type": "execution",
      "status": "done",
      "graph_node_id": "n1",
      "pr_number": 7,
      "pr_url": "u7",
      "project": null,
      "plan_path": null,
      "completed": "2026-03-04T10:00:00+00:00",
      "backstop": true,
      "termination_reason": "reconcile-backstop",
      "session_id": null,
      "sessions": [
        "unresolved:no-harness-session"
      ]
    }
  ]
}
)");
  const auto inode = inode_of(ledger());
  // Node and PR number are enough to find the entry; the URL and merge time are not needed again.
  // The fill still finds it unresolved, but that alone is no change.
  auto second = ledger_backstop_core({}, request({{"node_id", "n1"}, {"pr_number", 7}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["outcome"], "already-present");
  EXPECT_EQ(inode_of(ledger()), inode) << "nothing changed, nothing written";

  // All three entries have their four axes, so the fill changes nothing and any difference comes
  // from the PR stamp. The first ended in NoProgress and the second belongs to PR 5, which leaves
  // the third: its "9" is a string, not a number, so it does not count as a PR and is replaced by
  // 7.
  write_file(ledger(), R"({"v": 2, "entries": [
    {"type": "execution", "graph_node_id": "n2", "termination_reason": "NoProgress", "harness": "h", "provider": "p", "model": "m", "effort": "e"},
    {"type": "execution", "graph_node_id": "n2", "pr_number": 5, "harness": "h", "provider": "p", "model": "m", "effort": "e"},
    {"type": "execution", "graph_node_id": "n2", "pr_number": "9", "harness": "h", "provider": "p", "model": "m", "effort": "e", "note": 1}
  ]})");
  auto stamped = ledger_backstop_core({}, request({{"node_id", "n2"}, {"pr_number", 7}, {"pr_url", "u"}}));
  ASSERT_TRUE(stamped) << stamped.error();
  EXPECT_EQ((*stamped)["outcome"], "stamped");
  auto doc = json_text::parse(read_file(ledger()));
  ASSERT_TRUE(doc);
  const Json& e = (*doc)["entries"];
  ASSERT_EQ(e.size(), 3u);
  EXPECT_FALSE(e[0].contains("pr_number")) << "unshipped work is never stamped";
  EXPECT_EQ(e[1]["pr_number"], 5) << "PR 5 does not stop PR 7";
  EXPECT_EQ(e[2].dump(), R"({"type":"execution","graph_node_id":"n2","pr_number":7,"harness":"h","provider":"p",)"
                         R"("model":"m","effort":"e","note":1,"pr_url":"u"})")
      << "the PR keeps its place; the URL is appended";

  // The node's one entry ended in Budget and may not carry the PR, so a new entry is added beside
  // it.
  write_file(ledger(), R"({"entries": [{"type": "execution", "graph_node_id": "n3", "termination_reason": "Budget"}]})");
  auto beside = ledger_backstop_core({}, request({{"node_id", "n3"}, {"pr_number", 1}, {"project", "p"},
                                                  {"node_sessions", Json::array({" s1 ", 4, "s1"})}}));
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ((*beside)["outcome"], "created");
  doc = json_text::parse(read_file(ledger()));
  ASSERT_TRUE(doc);
  // Unlike the harvest, which skips a numeric id, the request's `node_sessions` turns 4 into "4";
  // " s1 " is trimmed and the later "s1" dropped as its repeat.
  EXPECT_EQ((*doc)["entries"][1]["sessions"], Json::array({"s1", "4"}));
  EXPECT_EQ((*doc)["entries"][1]["project"], "p");
  EXPECT_TRUE((*doc)["entries"][1]["completed"].is_null());
}

// An empty node id counts as no node, so a PR number alone records nothing and the outcome is null
// rather than an error.
TEST_F(Backstop, FillOnlyRunsDryRunsWriteNothingAndACorruptLedgerStays) {
  write_file(ledger(), R"({"entries": [{"type": "execution", "session_id": "g"}]})");
  const std::string before = read_file(ledger());
  const std::vector<Json> nodes = {Json{{"sessions", Json::array({session("g", "ship", Json{{"harness", "codex"}})})}}};
  // Only a PR, or an empty node id: the fill alone, outcome null.
  for (const Json& more : {Json{{"pr_number", 3}}, Json{{"node_id", ""}, {"pr_number", 3}}}) {
    Json req = request(more);
    req["dry_run"] = true;
    auto dry = ledger_backstop_core(nodes, req);
    ASSERT_TRUE(dry) << dry.error();
    EXPECT_TRUE((*dry)["outcome"].is_null());
    EXPECT_EQ((*dry)["fill"]["harness"], 1);
    EXPECT_EQ(read_file(ledger()), before) << "a dry run leaves the bytes";
    // Only a JSON true makes a dry run; another type counts as absent, so this call writes.
    req["dry_run"] = "yes";  // not a boolean: a real run
    auto real = ledger_backstop_core(nodes, req);
    ASSERT_TRUE(real) << real.error();
    EXPECT_EQ(*real, *dry) << "a dry run reports what a real run does";
    EXPECT_EQ(json_text::parse(read_file(ledger())).value()["entries"][0]["harness"], "codex");
    // Puts the ledger back so the next request also starts with an entry whose harness is missing.
    write_file(ledger(), before);
  }
  // The entry is added to the document in memory, so a dry run can report "created" while the file
  // keeps its bytes.
  auto dry_node = ledger_backstop_core(nodes, request({{"node_id", "n9"}, {"pr_number", 1}, {"dry_run", true}}));
  ASSERT_TRUE(dry_node);
  EXPECT_EQ((*dry_node)["outcome"], "created");
  EXPECT_EQ(read_file(ledger()), before);

  // With a node to record, a ledger that cannot be used must be an error: counting it as empty
  // would let the new entry overwrite whatever the file still holds.
  for (const char* bad : {"{\"entries\": [", "[]"}) {
    write_file(ledger(), bad);
    auto refused = ledger_backstop_core(nodes, request({{"node_id", "n1"}, {"pr_number", 1}}));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(read_file(ledger()), bad) << "never overwritten";
  }
}

}  // namespace
}  // namespace jiv::ledger_axes
