/*
 * Checks how the decision store is read, from single envelope lines up to the merged list of live
 * rulings. The pure functions get rows built by hand, while the store tests write a journal, a
 * graph database or both under `testing::tree()` and read them back. A test that goes through the
 * default graph first points JIV_HOME into that tree, so the graph and the journal both resolve
 * there; the others pass the graph's path themselves. Rows run one way: envelopes are flattened,
 * journal rows the graph already holds are dropped, retired rulings fall away, and scope and law
 * then filter what is left.
 */
#include "plans/decision_index/decision_index.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/tables/decisions.h"
#include "journal/event_store/append.h"

namespace jiv::decision_index {
namespace {

using Json = nlohmann::ordered_json;

// Each block sets both variables, so no case depends on the environment the test was started in.
// With both present JIV_HOME wins and is used as it stands, without `.jiv` added; only the HOME
// and working directory forms add it.
TEST(DecisionIndex, StateHomeFromJivHomeElseHome) {
  {
    testing::EnvScope env({{"JIV_HOME", "/x/jh"}, {"HOME", "/x/h"}});
    EXPECT_EQ(default_state_path(), std::filesystem::path("/x/jh"));
  }
  {
    testing::EnvScope env({{"JIV_HOME", std::nullopt}, {"HOME", "/x/h"}});
    EXPECT_EQ(default_state_path(), std::filesystem::path("/x/h/.jiv"));
  }
  {
    testing::EnvScope env({{"JIV_HOME", std::nullopt}, {"HOME", std::nullopt}});
    // Paths compare element by element, so the leading "." is part of the expected value: "./.jiv"
    // and ".jiv" would not be equal.
    EXPECT_EQ(default_state_path(), std::filesystem::path("./.jiv"));
  }
}

// An `ordered_json` object compares its keys in order, so the expected rows fix the place of each
// key as well as its value. `_event_type` and `ts` go to the end when the data lacks them, and
// keep their place when the data already has them.
TEST(DecisionIndex, AnEnvelopeIsARowOnlyWithItsId) {
  struct Case {
    const char* line;
    std::optional<Json> want;
  };
  // The id must be the one that belongs to the type: `decision_id` for a ruling,
  // `target_decision_id` for a retraction. The cases that swap the two therefore give no row, and
  // an empty id counts as a missing one.
  const std::vector<Case> cases = {
      {R"({"ts":"t1","type":"operator_decision","data":{"decision_id":"d-1","subject":"s"}})",
       Json{{"decision_id", "d-1"}, {"subject", "s"}, {"_event_type", "operator_decision"}, {"ts", "t1"}}},
      {R"({"type":"decision_retracted","data":{"target_decision_id":"d-1"}})",
       Json{{"target_decision_id", "d-1"}, {"_event_type", "decision_retracted"}, {"ts", nullptr}}},
      // The envelope's time stamp replaces the data's, in its place.
      {R"({"ts":"t2","type":"operator_decision","data":{"ts":"t0","decision_id":"d-1","_event_type":"x"}})",
       Json{{"ts", "t2"}, {"decision_id", "d-1"}, {"_event_type", "operator_decision"}}},
      {R"({"ts":"t1","type":"operator_decision","data":{"decision_id":""}})", std::nullopt},
      {R"({"ts":"t1","type":"operator_decision","data":{"target_decision_id":"d-1"}})", std::nullopt},
      {R"({"ts":"t1","type":"decision_retracted","data":{"decision_id":"d-1"}})", std::nullopt},
      {R"({"ts":"t1","type":"note","data":{"decision_id":"d-1"}})", std::nullopt},
      {R"({"ts":"t1","type":"operator_decision","data":"d-1"})", std::nullopt},
      {R"({"ts":"t1","type":"operator_dec)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flat_row(c.line), c.want) << c.line;
}

// No graph database is made here, so the journal alone supplies the row. The unparsable second
// line is passed over without failing the read.
TEST(DecisionIndex, StoreRowsReadTheRecallStoresEnvelopes) {
  testing::EnvScope env({{"JIV_HOME", (testing::tree() / "jh").string()}});
  const auto store = testing::tree() / "jh" / "decisions.jsonl";
  testing::write_file(store,
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"source\":\"target\",\"data\":{\"decision_id\":"
                      "\"d-00000001\"}}\nnot json\n");
  auto rows = read_store_rows(store);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["decision_id"], "d-00000001");
  EXPECT_EQ((*rows)[0]["_event_type"], "operator_decision");
}

// Of three rulings only d-3 stays: the retraction of "D-1" retires d-1 although the case differs,
// and d-3 itself supersedes d-2. The retraction row is not a ruling and falls away too, while "not
// json" is the one damaged line.
TEST(DecisionIndex, TheLiveStoreDropsRetractedAndSupersededRulingsAndCountsDamagedLines) {
  testing::EnvScope env({{"JIV_HOME", (testing::tree() / "jh").string()}});
  testing::write_file(testing::tree() / "jh" / "decisions.jsonl",
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"data\":{\"decision_id\":\"d-1\"}}\n"
                      "{\"ts\":\"t2\",\"type\":\"operator_decision\",\"data\":{\"decision_id\":\"d-2\"}}\n"
                      "{\"ts\":\"t3\",\"type\":\"decision_retracted\",\"data\":{\"target_decision_id\":\"D-1\"}}\n"
                      "{\"ts\":\"t4\",\"type\":\"operator_decision\","
                      "\"data\":{\"decision_id\":\"d-3\",\"supersedes\":\"d-2\"}}\n"
                      "not json\n");
  auto live = default_store_live_counted();
  ASSERT_TRUE(live) << live.error();
  ASSERT_EQ(live->rows.size(), 1u);
  EXPECT_EQ(live->rows[0]["decision_id"], "d-3");
  EXPECT_EQ(live->damaged, 1u);
  auto plain = default_store_live();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
}

TEST(DecisionIndex, DerivingKeepsOrderAndNeverRetiresARulingWithoutAnId) {
  // A null argument leaves the key out altogether instead of storing a JSON null, so the first row
  // truly has no `decision_id`.
  auto rule = [](const char* id, const char* extra = nullptr) {
    Json r = {{"_event_type", "operator_decision"}, {"ts", "t"}};
    if (id) r["decision_id"] = id;
    if (extra) r["supersedes"] = extra;
    return r;
  };
  // "b" supersedes "A" and so retires "a"; "c" names "zz", which no row has, and that changes
  // nothing. The retraction with an empty target must not retire the ruling without an id, and the
  // row of type "other" is no ruling at all. Three of the six rows remain, in their first order.
  std::vector<Json> rows{rule(nullptr), rule("a"), rule("b", "A"), rule("c", "zz"),
                         Json{{"_event_type", "decision_retracted"}, {"target_decision_id", ""}},
                         Json{{"_event_type", "other"}, {"decision_id", "x"}}};
  auto live = derive_rows(rows);
  ASSERT_EQ(live.size(), 3u);
  EXPECT_FALSE(live[0].contains("decision_id"));
  EXPECT_EQ(live[1]["decision_id"], "b");
  EXPECT_EQ(live[2]["decision_id"], "c");
}

TEST(DecisionIndex, ScopeAndLawTests) {
  // A missing scope means the project "jiv", and a scope that is not text (the 3) is treated as
  // missing. Both the word "global" and the project name are compared with their case.
  struct ScopeCase {
    Json row;
    const char* project;
    bool in;
  } scopes[] = {
      {Json::object(), "jiv", true},
      {Json::object(), "other", false},
      {{{"scope", "global"}}, "other", true},
      {{{"scope", "Global"}}, "other", false},
      {{{"scope", "project:web"}}, "web", true},
      {{{"scope", "project:web"}}, "Web", false},
      {{{"scope", 3}}, "jiv", true},
  };
  for (const auto& c : scopes) EXPECT_EQ(row_in_scope(c.row, c.project), c.in) << c.row.dump() << " " << c.project;
  // The second row has no scope and so belongs to "jiv"; asking for "web" drops it and keeps 1 and
  // 3 in order.
  std::vector<Json> rows{{{"scope", "project:web"}, {"n", 1}}, {{"n", 2}}, {{"scope", "global"}, {"n", 3}}};
  retain_in_scope(rows, "web");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["n"], 1);
  EXPECT_EQ(rows[1]["n"], 3);

  // The cut-over is compared as text, not as a time. "2026-08-21T00:00:00Z" is just in, but
  // "2026-08-21T00:00:00.5Z", half a second later, is out because "." sorts before "Z". A null
  // stamp is not text and can never pass.
  struct LawCase {
    Json row;
    bool law;
  } laws[] = {
      {{{"authority_source", "operator"}, {"ts", "2026-08-21T00:00:00Z"}}, true},
      {{{"authority_source", "chat_attested"}, {"ts", "2027-01-01T00:00:00Z"}}, true},
      {{{"authority_source", "operator"}, {"ts", "2026-08-20T23:59:59Z"}}, false},
      {{{"authority_source", "Operator"}, {"ts", "2026-08-21T00:00:00Z"}}, false},
      {{{"authority_source", "operator"}, {"ts", "2026-08-21T00:00:00.5Z"}}, false},
      {{{"authority_source", "operator"}, {"ts", nullptr}}, false},
      {{{"authority_source", "agent"}, {"ts", "2027-01-01T00:00:00Z"}}, false},
  };
  for (const auto& c : laws) EXPECT_EQ(is_law(c.row), c.law) << c.row.dump();
}

TEST(DecisionIndex, LawsAreNewestFirstAndStableOnEqualTimes) {
  auto law = [](const char* id, const char* ts) {
    return Json{{"decision_id", id}, {"authority_source", "operator"}, {"ts", ts}};
  };
  // The agent's row carries the newest stamp of all and still must not appear, since its authority
  // makes it no law. The last row has the right authority but no `ts`, so it is left out instead
  // of being sorted to one end.
  std::vector<Json> rows{law("a", "2027-01-01T00:00:00Z"),
                         law("b", "2027-01-02T00:00:00Z"),
                         {{"decision_id", "agent"}, {"authority_source", "agent"}, {"ts", "2027-09-09T00:00:00Z"}},
                         law("c", "2027-01-01T00:00:00Z"),
                         law("d", "2027-01-02T00:00:00"),
                         {{"decision_id", "no-ts"}, {"authority_source", "operator"}}};
  std::vector<std::string> ids;
  for (const auto& r : laws_of(rows)) ids.push_back(r["decision_id"].get<std::string>());
  // "…00Z" beats its prefix "…00"; "a" and "c" share a time and keep their order.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(DecisionIndex, DamagedJournalRowsAreCountedNotKept) {
  testing::EnvScope env({{"JIV_HOME", (testing::tree() / "jh").string()}});
  const auto store = testing::tree() / "jh" / "decisions.jsonl";
  // Four lines count as damaged: the ruling with empty data, the retraction whose data is text,
  // "not json" and the blank line after it. The newline that ends the blank line does not begin a
  // fifth.
  testing::write_file(store,
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"data\":{\"decision_id\":\"d-00000001\"}}\n"
                      "{\"ts\":\"t1\",\"type\":\"operator_decision\",\"data\":{}}\n"
                      "{\"ts\":\"t1\",\"type\":\"decision_retracted\",\"data\":\"d-00000001\"}\n"
                      "{\"ts\":\"t1\",\"type\":\"note\",\"data\":{}}\n"
                      "not json\n\n");
  auto read = read_store_rows_counted(store);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->damaged, 4u) << "a blank line counts; a row of another type is not a damaged decision";
  // The plain reader gives the same rows and leaves the count out; damaged lines do not turn it
  // into an error.
  auto plain = read_store_rows(store);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
}

// Production retires graph.json once the database holds the graph; the
// decisions recorded in the database must still be read.
TEST(DecisionIndex, TheGraphsDecisionsAreReadFromItsDatabaseWithOrWithoutItsJsonForm) {
  // This path only names the graph: nothing is ever written to it, and `backlog::database_path`
  // derives from it where the database lies.
  const auto graph = testing::tree() / "jh" / "graph.json";
  // The recall store elsewhere: a graph opening imports the one beside it.
  const auto journal = testing::tree() / "recall" / "decisions.jsonl";
  testing::write_file(journal, "{\"ts\":\"2026-01-02T00:00:00Z\",\"type\":\"operator_decision\",\"data\":{\"decision_id\":\"d-j\"}}\n");
  // The "?" stands in for a missing id, so a row without one would show up in the compared list
  // and not vanish from it.
  auto ids = [](const StoreRows& read) {
    std::vector<std::string> out;
    for (const auto& r : read.rows) out.push_back(r.value("decision_id", std::string("?")));
    return out;
  };
  {
    auto none = read_store_rows_counted(graph, journal);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(ids(*none), std::vector<std::string>{"d-j"}) << "no graph at all: the journal alone";
  }
  {
    // The connection is local to this block, so it is gone before the store is read back and the
    // row has to come from what was stored.
    auto conn = backlog::open_connection(graph);
    ASSERT_TRUE(conn) << conn.error().message();
    auto ev = json_text::parse(R"({"type":"operator_decision","ts":"2026-01-01T00:00:00Z","data":{"decision_id":"d-g"}})");
    ASSERT_TRUE(ev);
    ASSERT_TRUE(backlog::decisions::insert_event(*conn, *ev));
  }
  // With the JSON form absent and the database present, "d-g" below can only have come from the
  // database.
  ASSERT_FALSE(std::filesystem::exists(graph));
  ASSERT_TRUE(std::filesystem::exists(backlog::database_path(graph)));
  auto read = read_store_rows_counted(graph, journal);
  ASSERT_TRUE(read) << read.error();
  // The graph's rows come first and the journal's after them; the order follows the store, not the
  // time stamps.
  EXPECT_EQ(ids(*read), (std::vector<std::string>{"d-g", "d-j"}));
  // The database's own path names the same store.
  auto by_db = read_store_rows_counted(backlog::database_path(graph), journal);
  ASSERT_TRUE(by_db) << by_db.error();
  EXPECT_EQ(ids(*by_db), (std::vector<std::string>{"d-g", "d-j"}));

  // A database that cannot be read is passed over while the journal is there, and fails the read without one.
  testing::write_file(backlog::database_path(graph), std::string(4096, 'x'));
  // The database file now holds 4096 bytes of "x". It exists but cannot be read, so "d-g" is lost
  // from the list while the journal's "d-j" still arrives and the read succeeds.
  auto alone = read_store_rows_counted(graph, journal);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(ids(*alone), std::vector<std::string>{"d-j"});
  const auto nowhere = testing::tree() / "nowhere" / "decisions.jsonl";
  auto unreadable = read_store_rows_counted(graph, nowhere);
  ASSERT_FALSE(unreadable);
  // The message is checked at its start and its end only; the reason between the parentheses comes
  // from the database layer and is left open.
  EXPECT_TRUE(unreadable.error().starts_with("the decision db at " + backlog::database_path(graph).string() +
                                             " is unreadable ("))
      << unreadable.error();
  EXPECT_TRUE(unreadable.error().ends_with(") and no JSONL sits at " + nowhere.string())) << unreadable.error();
}

TEST(DecisionIndex, NoStoreAtAllNamesBothPlacesAndAJournalMayBeItsEventStoreAlone) {
  const auto graph = testing::tree() / "state" / "graph.json";
  const auto journal = testing::tree() / "state" / "decisions.jsonl";
  // The first read finds neither store, and the error names the database's path, not that of
  // `graph.json`, beside the journal's.
  auto none = read_store_rows_counted(graph, journal);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no decision store: nothing at " + backlog::database_path(graph).string() +
                              " and nothing at " + journal.string());

  // A ruling appended straight into the journal's event store: no journal file is written.
  auto appended = event_store::append_envelope(
      journal, R"({"ts":"2026-09-01T00:00:00Z","type":"operator_decision","source":"target","data":{"decision_id":"d-s"}})");
  ASSERT_TRUE(appended) << appended.error().message();
  // The ruling lives in the event store alone, so a reader that looked only for the journal file
  // would still report no decision store here.
  ASSERT_FALSE(std::filesystem::exists(journal));
  auto through_store = read_store_rows_counted(graph, journal);
  ASSERT_TRUE(through_store) << through_store.error();
  ASSERT_EQ(through_store->rows.size(), 1u);
  EXPECT_EQ(through_store->rows[0]["decision_id"], "d-s");
}

// Only the graph's keys hide a journal row. Two equal lines within the journal are both kept,
// because the journal is not compared with itself.
TEST(DecisionIndex, ARulingInBothStoresIsListedOnceAtTheGraphsPlaceWhileJournalRepeatsStay) {
  const auto graph = testing::tree() / "jh" / "graph.json";
  const auto journal = testing::tree() / "recall" / "decisions.jsonl";
  {
    auto conn = backlog::open_connection(graph);
    ASSERT_TRUE(conn) << conn.error().message();
    // The insertion order matters: the expected list has "d-both" before "d-g", as they are stored
    // here.
    for (const char* id : {"d-both", "d-g"}) {
      auto ev = json_text::parse(std::string(R"({"type":"operator_decision","ts":"2026-01-01T00:00:00Z","data":{"decision_id":")") +
                                 id + "\"}}");
      ASSERT_TRUE(ev);
      ASSERT_TRUE(backlog::decisions::insert_event(*conn, *ev));
    }
  }
  const std::string repeat = R"({"ts":"2026-01-03T00:00:00Z","type":"operator_decision","data":{"decision_id":"d-j"}})";
  testing::write_file(journal,
                      repeat + "\n" +
                          R"({"ts":"2026-01-02T00:00:00Z","type":"operator_decision","data":{"decision_id":"d-both"}})" +
                          "\n\n" + R"({"ts":"t","type":"note","data":{}})" + "\n" +
                          R"({"ts":"t","type":"operator_decision","data":{"subject":"no id"}})" + "\r\n" + repeat + "\n");
  auto read = read_store_rows_counted(graph, journal);
  ASSERT_TRUE(read) << read.error();
  std::vector<std::string> ids;
  for (const auto& r : read->rows) ids.push_back(r.value("decision_id", std::string("?")));
  // The journal's "d-both" has the later stamp, 2026-01-02 against 2026-01-01, and is dropped all
  // the same: the key is type and id, and the stamp plays no part.
  EXPECT_EQ(ids, (std::vector<std::string>{"d-both", "d-g", "d-j", "d-j"}));
  EXPECT_EQ(read->rows[0]["ts"], "2026-01-01T00:00:00Z") << "the graph's copy is the one kept";
  EXPECT_EQ(read->damaged, 2u) << "the blank line and the ruling without an id";
}

TEST(DecisionIndex, RowKeysAndTheRetirementMap) {
  EXPECT_EQ(row_key(Json{{"decision_id", "d-1"}}), (std::pair<std::string, std::string>{"operator_decision", "d-1"}));
  // The empty `decision_id` is skipped, and `retraction_id` comes before `target_decision_id`. Two
  // retractions of one ruling thus keep separate keys when each has its own retraction id.
  EXPECT_EQ(row_key(Json{{"_event_type", "decision_retracted"}, {"decision_id", ""}, {"retraction_id", "r-1"},
                         {"target_decision_id", "d-1"}}),
            (std::pair<std::string, std::string>{"decision_retracted", "r-1"}));
  // A type that is not text is treated like a missing one, so the row counts as a ruling.
  EXPECT_EQ(row_key(Json{{"_event_type", 3}, {"target_decision_id", "d-1"}}),
            (std::pair<std::string, std::string>{"operator_decision", "d-1"}));
  // A row without any id still has a key, with an empty second half.
  EXPECT_EQ(row_key(Json::object()), (std::pair<std::string, std::string>{"operator_decision", ""}));

  auto retract = [](const char* target, const char* ts, const char* reason) {
    return Json{{"_event_type", "decision_retracted"}, {"target_decision_id", target}, {"ts", ts}, {"reason", reason}};
  };
  auto rule = [](const char* id, const char* supersedes, const char* ts) {
    return Json{{"_event_type", "operator_decision"}, {"decision_id", id}, {"supersedes", supersedes}, {"ts", ts}};
  };
  const std::vector<Json> rows = {
      retract("D-A", "t2", "late"),    retract("d-a", "t1", "early"),  // the later stamp wins
      retract("d-b", "t1", "alpha"),   retract("d-b", "t1", "beta"),   // equal stamps: the later reason
      retract("d-c", "t1", "d-new"),   rule("d-new", "D-C", "t1"),     // an equal pair keeps the retraction
      rule("d-d2", "d-d", "t5"),       retract("", "t9", "none"),
  };
  const auto map = retirement_map(rows);
  // For d-a the pair ("t1", "early") does not sort after ("t2", "late"), so the first offer stays
  // even though the other comes later in the list. For d-c the retraction and the superseding
  // ruling offer the same pair ("t1", "d-new"); only a strictly later pair replaces, so the
  // retraction, offered first, keeps its state. The retraction with an empty target makes no entry
  // despite its high stamp.
  EXPECT_EQ(map, (std::map<std::string, Retirement>{{"d-a", {"t2", "late", "retracted"}},
                                                    {"d-b", {"t1", "beta", "retracted"}},
                                                    {"d-c", {"t1", "d-new", "retracted"}},
                                                    {"d-d", {"t5", "d-d2", "superseded"}}}));
  // Here the ruling's own id has the capital, "d-A", and the retraction the lower case: both sides
  // are lowered before they meet. The empty `supersedes` of the first two rulings retires nothing.
  auto live = derive_rows({rule("d-A", "", "t0"), rule("d-d", "", "t0"), rule("d-d2", "d-d", "t5"), retract("d-a", "t1", "x")});
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["decision_id"], "d-d2");
}

// The variables are read anew on each call: the second scope changes the answer within the same
// process, which a value cached at first use would not allow.
TEST(DecisionIndex, TheStateHomesFilesFollowTheVariablesOnEachCall) {
  {
    testing::EnvScope env({{"JIV_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(default_state_path("decisions.jsonl"), std::filesystem::path(".") / ".jiv" / "decisions.jsonl");
    EXPECT_TRUE(default_state_path("decisions.jsonl").is_relative());
  }
  testing::EnvScope env("JIV_HOME", "/x/jh");
  EXPECT_EQ(default_state_path("decisions.jsonl"), std::filesystem::path("/x/jh/decisions.jsonl"));
}

}  // namespace
}  // namespace jiv::decision_index
