#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/parallel/slices.h"
#include "base/testkit/result_assert.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "graph/model/model.h"
#include "graph/store/graph_db.h"
#include "graph/store/internal/export_cache.h"
#include "graph/store/table_bridge.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/tables/nodes.h"
#include "store/store_conn/store_conn.h"

namespace gs = jiv::graph_store;
namespace bl = jiv::backlog;
using gs::Json;
using gs::Rows;
using jiv::graph_test::graph;
using jiv::graph_test::seed;

namespace {

std::vector<std::string> ids_of(const Rows& rows) {
  std::vector<std::string> v;
  for (const auto& r : rows) v.push_back(gs::entry_id(r).value_or("?"));
  return v;
}

}  // namespace

TEST(RowQueries, IdListsBeyondTheParameterLimitAreChunked) {
  Rows rows;
  for (int i = 0; i < 1200; ++i) rows.push_back(Json{{"id", "n-" + std::to_string(10000 + i)}, {"title", "T"}});
  seed(rows);
  bl::RowQuery q;
  q.filter.id_in = std::vector<std::string>{};
  for (int i = 0; i < 1200; ++i) q.filter.id_in->push_back("N-" + std::to_string(10000 + i));  // case folded
  for (int i = 0; i < 40000; ++i) q.filter.id_in->push_back("n-missing-" + std::to_string(i));
  q.include_archived = true;
  auto got = gs::read_rows_where(graph(), q);
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 1200u);
  EXPECT_EQ(gs::entry_id(got->front()), std::optional<std::string>("n-10000"));
  bl::RowQuery none;
  none.filter.id_in = std::vector<std::string>{};
  auto empty = gs::read_rows_where(graph(), none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(RowQueries, PullRequestsMatchRepositoryAndWholeNumber) {
  seed({Json::parse(R"({"id":"n-a","title":"A","pr_number":12,"pr_url":"https://github.com/acme/app/pull/12"})"),
        Json::parse(R"({"id":"n-b","title":"B","pr_number":12,"pr_url":"https://github.com/other/lib/pull/12"})"),
        Json::parse(R"({"id":"n-c","title":"C","pr_url":"https://github.com/acme/app/pull/123"})"),
        Json::parse(R"({"id":"n-d","title":"D","pr_url":"https://github.com/acme/app/pull/12/files"})")});
  auto any = bl::read_pr_entries(graph(), 12);
  ASSERT_OK(any);
  EXPECT_EQ(ids_of(*any), (std::vector<std::string>{"n-a", "n-b", "n-d"}));
  auto acme = bl::read_pr_entries(graph(), 12, std::string_view("Acme/App"));
  ASSERT_OK(acme);
  EXPECT_EQ(ids_of(*acme), (std::vector<std::string>{"n-a", "n-d"}));
  auto granted = bl::read_pr_entries(graph(), std::nullopt);
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->empty());
}

TEST(AggregateWrite, TheReadBackNamesEveryListedIdNotStoredAndCountsRawRows) {
  seed({Json::parse(R"({"id":"n-1","title":"x"})"), Json::parse(R"({"id":"n-2","title":"y"})")});
  auto conn = bl::open(graph());
  ASSERT_OK(conn);
  ASSERT_OK(bl::nodes::save_raw(*conn, "raw-1", 2, Json::parse(R"({"id":"raw-1","title":7})")));
  struct Case {
    std::vector<std::string> ids;
    const char* err;  // nothing: the read-back passes
  } cases[] = {
      {{"n-1", "n-2", "raw-1"}, nullptr},
      {{"n-1", "raw-1"}, "publish read-back mismatch: expected 2 ids, stored 3; missing ids []"},
      {{"n-1", "n-2", "n-3"}, "publish read-back mismatch: expected 3 ids, stored 3; missing ids [\"n-3\"]"},
      // Ids compare byte for byte.
      {{"N-1", "n-2", "raw-1"}, "publish read-back mismatch: expected 3 ids, stored 3; missing ids [\"N-1\"]"},
      {{"a", "n-1", "n-2", "raw-1", "z"},
       "publish read-back mismatch: expected 5 ids, stored 3; missing ids [\"a\", \"z\"]"},
  };
  for (const auto& c : cases) {
    auto r = bl::confirm_ids_landed(*conn, c.ids);
    if (!c.err) {
      EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(AggregateWrite, ValidationAndReadBack) {
  auto conn = bl::open(graph());
  ASSERT_TRUE(conn);
  struct Case {
    Rows after;
    const char* err;
  } cases[] = {
      {{Json::array()}, "row at ordinal 0 is unrepresentable: missing string id"},
      {{Json::parse(R"({"id":5})")}, "row at ordinal 0 is unrepresentable: missing string id"},
      {{Json::parse(R"({"id":""})")}, "row at ordinal 0 is unrepresentable: empty string id"},
      {{Json::parse(R"({"id":"a"})"), Json::parse(R"({"id":"a"})")}, "duplicate id in after rows: a"},
      // The first failing row in order is reported, whatever its kind.
      {{Json::parse(R"({"id":"b"})"), Json::parse(R"({"id":"b"})"), Json::parse(R"({"id":""})")},
       "duplicate id in after rows: b"},
      {{Json::parse(R"({"id":"b"})"), Json::parse(R"({"title":"no id"})"), Json::parse(R"({"id":"b"})")},
       "row at ordinal 1 is unrepresentable: missing string id"},
      {{Json::parse(R"({"id":"z"})"), Json::parse(R"({"id":"a"})"), Json::parse(R"({"id":"z"})"),
        Json::parse(R"({"id":"a"})"), Json::parse(R"({"id":"a"})")},
       "duplicate id in after rows: z"},
  };
  for (const auto& c : cases) {
    auto txn = jiv::store_conn::Txn::begin_immediate(*conn);
    ASSERT_TRUE(txn);
    auto r = bl::write_changed(*conn, {}, c.after);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Rows the before list did not know are caught by the read-back.
  seed({Json::parse(R"({"id":"n-1","title":"x"})"), Json::parse(R"({"id":"n-2","title":"y"})")});
  auto sync = bl::authoritative_sync(graph(), {}, {});
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "publish read-back mismatch: expected 0 ids, stored 2; missing ids []");
  // An expected version that moved is a conflict found inside the transaction.
  auto stale = bl::authoritative_sync(graph(), {}, {}, std::string("sqlite:old"));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().conflict);
}

TEST(AggregateWrite, CanonicalRows) {
  Json a = Json::parse(R"({"b":1,"a":{"y":null,"x":[null,2]}})");
  Json b = Json::parse(R"({"a":{"x":[null,2]},"b":1})");
  EXPECT_EQ(bl::canonical_row(a), bl::canonical_row(b));
  EXPECT_NE(bl::canonical_row(Json::parse(R"({"a":1})")), bl::canonical_row(Json::parse(R"({"a":1.0})")));
}

// A stored row is written again only when its canonical form changed: nulls
// in objects and the order of keys do not count, anything else does.
TEST(AggregateWrite, PlanWritesOnlyRowsWhoseCanonicalFormChanged) {
  const Json stored = Json::parse(R"({"id":"a","title":"A","rank":1,"tags":["x"],"meta":{"k":1}})");
  struct Case {
    const char* name;
    const char* after;
    bool written;
  };
  const std::vector<Case> cases = {
      {"the same row", R"({"id":"a","title":"A","rank":1,"tags":["x"],"meta":{"k":1}})", false},
      {"a null member gained", R"({"id":"a","title":"A","blocked_reason":null,"rank":1,"tags":["x"],"meta":{"k":1}})",
       false},
      {"null members at both ends", R"({"z":null,"id":"a","title":"A","rank":1,"tags":["x"],"meta":{"k":1},"y":null})",
       false},
      {"keys in another order", R"({"title":"A","id":"a","rank":1,"tags":["x"],"meta":{"k":1}})", false},
      {"a null inside a member", R"({"id":"a","title":"A","rank":1,"tags":["x"],"meta":{"k":1,"n":null}})", false},
      {"a value changed after a null", R"({"id":"a","title":"A","p":null,"rank":2,"tags":["x"],"meta":{"k":1}})", true},
      {"an integer become a float", R"({"id":"a","title":"A","p":null,"rank":1.0,"tags":["x"],"meta":{"k":1}})", true},
      {"a null in a list", R"({"id":"a","title":"A","p":null,"rank":1,"tags":["x",null],"meta":{"k":1}})", true},
      {"a member dropped", R"({"id":"a","title":"A","p":null,"rank":1,"tags":["x"]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = bl::plan_changes({stored}, {Json::parse(c.after)});
    ASSERT_OK(plan);
    EXPECT_EQ(plan->steps.size(), c.written ? 1u : 0u);
  }
}

TEST(ClaimProjection, ClaimsShowOnRowsAndDriveTheRecompute) {
  seed({Json::parse(R"({"id":"n-1","title":"Claimed"})"), Json::parse(R"({"id":"n-2","title":"Free"})")});
  jiv::claims::AcquireOpts opts;
  opts.identity = jiv::claims::Identity{"ses_abc", "opencode"};
  opts.pid = getpid();
  opts.host = "h";
  ASSERT_TRUE(jiv::claims::acquire("node:n-1", "worker", opts).acquired());
  opts.ttl_ms = 60'000;
  ASSERT_TRUE(jiv::claims::acquire("node:n-2", "worker", opts).acquired());
  {
    // The shortest lease an acquire takes is a minute; this one is made to have lapsed.
    auto db = jiv::claim_store::database_path(std::nullopt);
    ASSERT_TRUE(db);
    auto conn = jiv::store_conn::open_write(*db);
    ASSERT_OK(conn);
    ASSERT_OK(conn->run("UPDATE claims SET expires_at = ?1 WHERE key = 'node:n-2'",
                        static_cast<std::int64_t>(jiv::time_text::now_epoch_ms()) - 1));
  }
  auto claims = bl::nodes::node_claims_by_id();
  ASSERT_TRUE(claims.count("n-1"));
  EXPECT_FALSE(claims.count("n-2"));
  EXPECT_EQ(claims["n-1"].locked_by, std::optional<std::string>("ses_abc"));
  EXPECT_TRUE(claims["n-1"].ordinary_holder);
  auto r = bl::mutate_single_row(graph(), "backlog_reopen_recompute",
                                 [](Rows&) -> jiv::Result<bool, jiv::backlog::DbError> { return true; });
  ASSERT_OK(r);
  auto row = gs::read_one(graph(), "n-1");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)["status"], "in_progress");
  EXPECT_EQ((**row)["locked_by"], "ses_abc");
  jiv::claims::ClaimRecord odd;
  odd.key = "node:x";
  odd.holder = "blueprint-session:1";
  odd.acquired_at = 0;
  auto c = bl::nodes::project_claim(odd);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->locked_at, std::optional<std::string>("1970-01-01T00:00:00.000Z"));
  EXPECT_FALSE(c->ordinary_holder);
  EXPECT_EQ(c->locked_by, std::optional<std::string>("blueprint-session:1"));
}

// The status each node's own facts and its children's statuses give, from
// statuses left stale in the tables: open and ended execute sessions, first and
// further pull requests, and a roll-up that has to climb two levels in order.
TEST(StatusRecompute, EachNodeGetsTheStatusItsFactsAndChildrenGive) {
  std::string now = jiv::time_text::now_rfc3339_ms();
  auto session = [](std::string_view phase, std::string_view sid, std::string_view started, bool ended) {
    Json s = Json{{"phase", phase}, {"harness", "codex"}, {"session_id", sid}, {"started_at", started}};
    if (ended) s["ended_at"] = "2025-01-02T00:00:00Z";
    return Json::array({s});
  };
  Rows rows = {
      Json{{"id", "n-old-do"}, {"title", "T"}, {"sessions", session("execute", "s-1", "2025-01-01T00:00:00Z", false)}},
      Json{{"id", "n-new-do"}, {"title", "T"}, {"sessions", session("execute", "s-2", now, false)}},
      Json{{"id", "n-ended"}, {"title", "T"}, {"sessions", session("execute", "s-3", now, true)}},
      Json{{"id", "n-plan"}, {"title", "T"}, {"sessions", session("plan", "s-4", now, false)}},
      Json{{"id", "n-pr"}, {"title", "T"}, {"pr_number", 7}, {"pr_url", "https://github.com/o/r/pull/7"}},
      Json{{"id", "n-unnumbered-pr"}, {"title", "T"}, {"pr_url", "https://github.com/o/r/pull/new"}},
      Json{{"id", "n-done"}, {"title", "T"}, {"completed_at", "2025-01-01T00:00:00Z"}},
      Json{{"id", "n-later"}, {"title", "T"}, {"deferred_at", "2025-01-01T00:00:00Z"}},
      Json{{"id", "n-gone"}, {"title", "T"}, {"superseded_by", "n-done"}},
      // top > mid > leaf, all done below: mid must roll up before top reads it.
      Json{{"id", "n-top"}, {"title", "T"}},
      Json{{"id", "n-a-done"}, {"title", "T"}, {"parent", "n-top"}, {"completed_at", "2025-01-01T00:00:00Z"}},
      Json{{"id", "n-mid"}, {"title", "T"}, {"parent", "n-top"}},
      Json{{"id", "n-leaf"}, {"title", "T"}, {"parent", "n-mid"}, {"completed_at", "2025-01-01T00:00:00Z"}},
      // A child in review makes its parent active; a deferred parent keeps its status.
      Json{{"id", "n-busy"}, {"title", "T"}},
      Json{{"id", "n-busy-kid"},
           {"title", "T"},
           {"parent", "n-busy"},
           {"pr_number", 9},
           {"pr_url", "https://github.com/o/r/pull/9"}},
      Json{{"id", "n-held"}, {"title", "T"}, {"deferred_at", "2025-01-01T00:00:00Z"}},
      Json{{"id", "n-held-kid"}, {"title", "T"}, {"parent", "n-held"}, {"completed_at", "2025-01-01T00:00:00Z"}},
  };
  seed(rows);
  auto conn = bl::open_connection(graph());
  ASSERT_OK(conn);
  ASSERT_OK(conn->exec("UPDATE nodes SET status = 'stale', ownership_defect = NULL"));
  struct Want {
    const char* id;
    const char* status;
    const char* defect_kind;  // nullptr: no defect
  };
  const Want wants[] = {
      {"n-old-do", "in_progress", "stale-open-do-unverified"},
      {"n-new-do", "in_progress", nullptr},
      {"n-ended", "stale", nullptr},
      {"n-plan", "stale", nullptr},
      {"n-pr", "in_review", nullptr},
      {"n-unnumbered-pr", "stale", nullptr},
      {"n-done", "done", nullptr},
      {"n-later", "deferred", nullptr},
      {"n-gone", "superseded", nullptr},
      {"n-top", "done", nullptr},
      {"n-mid", "done", nullptr},
      {"n-busy", "in_progress", nullptr},
      {"n-busy-kid", "in_review", nullptr},
      {"n-held", "deferred", nullptr},
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto txn = jiv::store_conn::Txn::begin_immediate(*conn);
    ASSERT_OK(txn);
    auto changes = bl::nodes::recompute_status(*conn);
    ASSERT_OK(changes);
    ASSERT_OK(txn->commit());
    std::map<std::string, bl::nodes::StatusChange> by_id;
    for (auto& c : *changes) by_id[c.id] = c;
    for (const auto& w : wants) {
      SCOPED_TRACE(w.id);
      auto st = conn->prepare("SELECT status, ownership_defect FROM nodes WHERE id = ?1");
      ASSERT_OK(st);
      st->bind(1, w.id);
      ASSERT_OK_AND_ASSIGN(bool found, st->step());
      ASSERT_TRUE(found);
      EXPECT_EQ(st->col_text(0), w.status);
      if (w.defect_kind) {
        ASSERT_FALSE(st->is_null(1));
        Json d = Json::parse(st->col_text(1));
        EXPECT_EQ(d["kind"], w.defect_kind);
        EXPECT_EQ(d["node_id"], w.id);
      } else {
        EXPECT_TRUE(st->is_null(1));
      }
      // The first round reports every node it moved; a second finds nothing to move.
      bool moved = std::string(w.status) != "stale" || w.defect_kind;
      EXPECT_EQ(by_id.count(w.id), round == 0 && moved ? 1u : 0u);
      if (round == 0 && moved) {
        EXPECT_EQ(by_id[w.id].status, w.status);
      }
    }
  }
}

namespace {

// Rows that fill every node table, an archived node, and rows only `nodes_raw`
// can hold (one archived), placed between the nodes.
Rows every_table_fixture() {
  return {
      Json::parse(R"({"id":"n-a","title":"Full","details":"d","project":"web","dispatch_verb":"/target",
        "model":"m-1","source":"inbox","source_harness":"claude","request_origin":"cli","tags":["x"],
        "sessions":[{"phase":"execute","harness":"codex","session_id":"s-1","started_at":"2025-01-01T00:00:00Z"}],
        "progress_notes":[{"ts":"2025-01-01T00:10:00Z","text":"started","kind":"comment"}],
        "encounters":[{"created_at":"2025-01-01T00:20:00Z","evidence":"saw it","session_id":"s-1"}],
        "findings":[{"finding_id":"f-1","body":"check","created_at":"2025-01-01T00:30:00Z","odd":1}],
        "pr_number":7,"pr_url":"https://github.com/o/r/pull/7","merge_status":"open",
        "additional_prs":[{"number":8,"url":"https://github.com/o/r/pull/8"}],
        "cost_sessions":[{"session_id":"s-1","cost_usd":0.5,"timestamp":"2025-01-01T01:00:00Z"}],
        "blocked_by":["n-b"],"related":["n-gone"],"custom":{"k":[1,2.0,null]}})"),
      Json::parse(R"({"id":"n-b","title":"Old","superseded_by":"n-c",
        "supersession":{"successor":"n-c","cause":"dup","surfaces":["a"],"note":"kept"}})"),
      Json::parse(R"({"id":"n-raw","title":"Raw","priority":"urgent"})"),
      Json::parse(R"({"id":"n-c","title":"Archived","archived_at":"2025-02-01T00:00:00Z","supersedes":["n-b"]})"),
      Json::parse(R"({"id":"n-raw-old","title":"Raw too","priority":7,"archived_at":"2025-02-01T00:00:00Z"})"),
      Json::parse(R"({"id":"n-d","title":"Child","parent":"n-a"})"),
  };
}

}  // namespace

TEST(WholeGraphRead, NodesMatchTheReadById) {
  seed(every_table_fixture());
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  std::map<std::string, jiv::backlog::model::NodeClaim> claims;
  claims["n-d"].locked_by = "ses_1";
  claims["n-d"].locked_at = "2025-03-01T00:00:00.000Z";
  for (bool with_archived : {true, false}) {
    SCOPED_TRACE(with_archived);
    std::vector<std::string> ids;
    std::vector<Json> every;
    auto visited = bl::nodes::for_every_node(*conn, with_archived, claims,
                                             [&](jiv::backlog::model::Node& n) -> jiv::Result<void, bl::DbError> {
                                               ids.push_back(n.id);
                                               every.push_back(n.to_json());
                                               return {};
                                             });
    ASSERT_OK(visited);
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, with_archived ? (std::vector<std::string>{"n-a", "n-b", "n-c", "n-d"})
                                    : (std::vector<std::string>{"n-a", "n-b", "n-d"}));
    auto parts = bl::nodes::load_parts_many(*conn, ids, std::nullopt);
    ASSERT_OK(parts);
    for (size_t i = 0; i < ids.size(); ++i) {
      auto c = claims.find(ids[i]);
      auto one = bl::nodes::load_from_parts(
          **parts, ids[i], c == claims.end() ? jiv::backlog::model::NodeClaim{} : c->second, std::nullopt);
      ASSERT_OK(one);
      ASSERT_TRUE(*one);
      EXPECT_EQ(jiv::json_text::compact_dumps(every[i], false),
                jiv::json_text::compact_dumps((*one)->to_json(), false));
    }
  }
  // The side tables really were read: the fixture's lists came back.
  auto full = gs::read_one(graph(), "n-a");
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((**full)["findings"][0]["body"], "check");
  EXPECT_EQ((**full)["sessions"][0]["session_id"], "s-1");
  EXPECT_EQ((**full)["additional_prs"][0]["number"], 8);
  EXPECT_EQ((**full)["blocked_by"], Json::array({"n-b"}));
}

// A short id list probes which side tables hold rows of its nodes and reads
// only those: the same nodes as reading every side table, in fewer statements.
TEST(NodePartsProbe, GivesTheNodesOfTheFullReadInFewerStatements) {
  seed(every_table_fixture());
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  static int statements = 0;
  sqlite3_trace_v2(
      conn->raw(), SQLITE_TRACE_STMT, [](unsigned, void*, void*, void*) { return ++statements, 0; }, nullptr);
  // n-a fills every side table, so with it every table is read either way.
  const std::vector<std::string> with_full{"n-a", "n-b", "n-c", "n-d", "n-raw", "n-none"};
  const std::vector<std::string> without_full{"n-b", "n-c", "n-d", "n-raw", "n-none"};
  using Fields = std::optional<std::vector<std::string>>;
  const Fields asks[] = {std::nullopt, std::vector<std::string>{"title", "sessions", "blocked_by", "superseded_by"},
                         std::vector<std::string>{"findings", "cost_sessions", "pr_number", "supersession"}};
  for (const auto& fields : asks)
    for (const auto* list : {&with_full, &without_full}) {
      const auto& ids = *list;
      SCOPED_TRACE(::testing::Message() << (fields ? fields->size() : 0) << " fields, " << ids.size() << " ids");
      std::map<bool, int> count;
      std::map<bool, std::vector<std::string>> nodes;
      for (bool probe : {false, true}) {
        statements = 0;
        auto parts = bl::nodes::load_parts_many(*conn, ids, fields, nullptr, probe);
        ASSERT_OK(parts);
        count[probe] = statements;
        for (const auto& id : ids) {
          auto one = bl::nodes::load_from_parts(**parts, id, jiv::backlog::model::NodeClaim{}, fields);
          ASSERT_OK(one);
          nodes[probe].push_back(*one ? jiv::json_text::compact_dumps((*one)->to_json(), false) : "-");
        }
      }
      EXPECT_EQ(nodes[true], nodes[false]);
      if (list == &with_full)
        EXPECT_EQ(count[true], count[false]);
      else
        EXPECT_LT(count[true], count[false]);
    }
  // The fixture's lists came back through the probe.
  auto parts = bl::nodes::load_parts_many(*conn, {"n-a"}, std::nullopt, nullptr, true);
  ASSERT_OK(parts);
  auto a = bl::nodes::load_from_parts(**parts, "n-a", jiv::backlog::model::NodeClaim{}, std::nullopt);
  ASSERT_OK(a);
  ASSERT_TRUE(*a);
  Json row = (*a)->to_json();
  EXPECT_EQ(row["findings"][0]["body"], "check");
  EXPECT_EQ(row["sessions"][0]["session_id"], "s-1");
  EXPECT_EQ(row["additional_prs"][0]["number"], 8);
  EXPECT_EQ(row["blocked_by"], Json::array({"n-b"}));
  sqlite3_trace_v2(conn->raw(), 0, nullptr, nullptr);
}

// A query by ids reads raw rows only while the store holds any: a raw row asked
// for and a raw child are found, and once the raw rows are gone neither is.
// A query of some fields without a filter reads each table whole; it gives
// the rows that asking for every stored id (read in chunks of ids) gives, over
// nodes with every part, with none, and with many rows in one part.
TEST(RowQueries, FieldsOfEveryNodeMatchTheFieldsOfEveryIdAskedFor) {
  Rows rows = every_table_fixture();
  rows.push_back(Json::parse(R"({"id":"n-bare","title":"Nothing attached"})"));
  rows.push_back(Json::parse(R"({"id":"n-many","title":"Many","parent":"n-a","blocked_by":["n-d","n-gone"],
    "progress_notes":[{"ts":"2025-01-01T00:00:00Z","text":"one","kind":"progress"},
                      {"ts":"2025-01-02T00:00:00Z","text":"two","kind":"finding"},
                      {"ts":"2025-01-03T00:00:00Z","text":"three","kind":"comment"}],
    "current_state":{"body":"Half done.","revision":2,"updated_at":"2025-01-03T00:00:00Z"},
    "plan_path":"docs/plan.md","details":"filed",
    "sessions":[{"phase":"plan","harness":"codex","session_id":"s-2","started_at":"2025-01-01T00:00:00Z"},
                {"phase":"execute","harness":"claude","session_id":"s-3","started_at":"2025-01-02T00:00:00Z"}],
    "findings":[{"finding_id":"f-2","body":"a","created_at":"2025-01-01T00:30:00Z"},
                {"finding_id":"f-3","body":"b","created_at":"2025-01-01T00:40:00Z","resolved_at":"2025-01-02T00:00:00Z"}],
    "additional_prs":[{"number":9,"url":"https://github.com/o/r/pull/9"},{"number":10}]})"));
  rows.push_back(Json::parse(R"({"id":"n-empty","title":"Empty lists","progress_notes":[],"sessions":[],
    "findings":[],"encounters":[],"blocked_by":[],"related":[],"additional_prs":[]})"));
  // Rows with lock fields of their own: a holder named only by its session, and
  // a harness without any holder beside a state that replaces the thread.
  rows.push_back(Json::parse(R"({"id":"n-held","title":"Held by session","session_id":"ses_held"})"));
  rows.push_back(Json::parse(R"({"id":"n-loose","title":"Harness alone","locked_by_harness":"codex",
    "locked_by_harness_session":"h-1","current_state":{"body":"Stopped.","revision":1}})"));
  // Readiness that turns on other rows: a blocker deferred, one done, one
  // superseded by a deferred successor, an epic with children of each kind.
  rows.push_back(Json::parse(R"({"id":"n-epic","title":"Epic","type":"epic","project":"P"})"));
  rows.push_back(
      Json::parse(R"({"id":"n-put-off","title":"Put off","parent":"n-epic","deferred_at":"2025-02-01T00:00:00Z"})"));
  rows.push_back(Json::parse(R"({"id":"n-over","title":"Over","parent":"n-epic","status":"done",
    "completed_at":"2025-02-02T00:00:00Z"})"));
  rows.push_back(Json::parse(R"({"id":"n-old","title":"Old","superseded_by":"n-put-off"})"));
  rows.push_back(Json::parse(R"({"id":"n-waits","title":"Waits","parent":"n-epic","project":"P","cwd":"/w",
    "blocked_by":["n-put-off","n-over"]})"));
  rows.push_back(Json::parse(R"({"id":"n-chain","title":"Chain","parent":"n-epic","blocked_by":["n-old"]})"));
  seed(rows);
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  std::vector<std::string> every_id;
  {
    bl::RowQuery all;
    all.include_archived = true;
    auto got = bl::query_rows(*conn, all, bl::RowReadMode::Normal);
    ASSERT_OK(got);
    every_id = ids_of(*got);
  }
  ASSERT_EQ(every_id.size(), rows.size());
  std::vector<std::vector<std::string>> field_lists = {
      {"progress_notes", "current_state", "plan_path", "details"},
      {"sessions", "findings", "encounters", "comments"},
      {"primary_pr", "additional_prs", "pr_number", "pr_url", "merge_status"},
      {"cost_sessions", "costs", "dispatch_verb", "model", "source", "source_harness", "request_origin"},
      {"supersession", "superseded_by", "blocked_by", "related", "supersedes"},
      {"id", "title", "status", "children", "custom", "priority"},
      {"locked_at", "tags", "type", "has_brief", "queued_at", "domain"},
      {"id", "type", "parent", "project", "cwd", "status", "completed_at", "superseded_by", "deferred_at"},
      {"status", "blocked_reason", "children", "title"},
      {},
  };
  // Each member the passes over the whole set write, asked beside one they do not.
  for (const char* written : {"locked_by", "session_id", "locked_by_harness", "locked_by_harness_session", "status",
                              "blocked_reason", "children"})
    field_lists.push_back({"details", written});
  auto dumps = [](const Rows& got) {
    std::vector<std::string> out;
    for (const auto& r : got) out.push_back(jiv::json_text::compact_dumps(r, false));
    return out;
  };
  for (bool archived : {true, false})
    for (bool blockers : {true, false})
      for (const auto& fields : field_lists) {
        SCOPED_TRACE(::testing::Message() << "archived " << archived << ", blockers " << blockers << ", "
                                          << ::testing::PrintToString(fields));
        bl::RowQuery whole;
        whole.fields = fields;
        whole.include_archived = archived;
        whole.with_blockers = blockers;
        bl::RowQuery by_id = whole;
        by_id.filter.id_in = every_id;
        auto got = bl::query_rows(*conn, whole, bl::RowReadMode::Normal);
        auto want = bl::query_rows(*conn, by_id, bl::RowReadMode::Normal);
        ASSERT_OK(got);
        ASSERT_OK(want);
        EXPECT_EQ(dumps(*got), dumps(*want));
      }
}

// A graph whose side tables hold no row, read for a few fields (the loader
// then makes no side entries and cuts and defaults the rows as it builds
// them), gives the rows of the same fields asked for by id.
TEST(RowQueries, FieldsOfNodesWithoutSideRowsMatchTheFieldsOfEveryIdAskedFor) {
  Rows rows;
  rows.push_back(Json::parse(R"({"id":"b-epic","title":"Epic","type":"epic","project":"P","cwd":"/w"})"));
  rows.push_back(Json::parse(R"({"id":"b-kid","title":"Kid","parent":"b-epic","status":"done",
    "completed_at":"2025-02-02T00:00:00Z","plan_path":"docs/p.md","details":"d"})"));
  rows.push_back(Json::parse(R"({"id":"b-off","title":"Off","parent":"b-epic","deferred_at":"2025-02-01T00:00:00Z",
    "superseded_by":"b-kid","custom":{"k":1}})"));
  rows.push_back(Json::parse(R"({"id":"b-raw","title":"Raw","priority":"urgent"})"));
  seed(rows);
  {
    // A raw row as an older writer left it, without the defaults a read adds.
    auto w = bl::open_connection(graph());
    ASSERT_OK(w);
    ASSERT_OK(w->exec(R"(UPDATE nodes_raw SET body = '{"id":"b-raw","title":"Raw","priority":"urgent","parent":"b-epic"}')"));
  }
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  const std::vector<std::vector<std::string>> field_lists = {
      {"id", "type", "parent", "project", "cwd", "status", "completed_at", "superseded_by", "deferred_at"},
      {"plan_path", "details", "custom"},
      {"status", "children", "title"},
  };
  for (const auto& fields : field_lists) {
    SCOPED_TRACE(::testing::PrintToString(fields));
    bl::RowQuery whole;
    whole.fields = fields;
    whole.include_archived = true;
    bl::RowQuery by_id = whole;
    by_id.filter.id_in = std::vector<std::string>{"b-epic", "b-kid", "b-off", "b-raw"};
    auto got = bl::query_rows(*conn, whole, bl::RowReadMode::Normal);
    auto want = bl::query_rows(*conn, by_id, bl::RowReadMode::Normal);
    ASSERT_OK(got);
    ASSERT_OK(want);
    ASSERT_EQ(got->size(), 4u);
    for (size_t i = 0; i < got->size(); ++i)
      EXPECT_EQ(jiv::json_text::compact_dumps((*got)[i], false), jiv::json_text::compact_dumps((*want)[i], false));
  }
}

// The API form of a read of every node, built from each node as loaded, is
// what encoding the rows of the same read gives, byte for byte: over side
// rows, raw rows stored without the defaults a read adds, node columns left
// empty, residual members (a wrong-typed known key among them), unicode and
// escapes, and readiness and child lists that depend on other rows.
TEST(ApiRows, EveryNodeFromItsNodeIsTheEncodingOfItsRow) {
  Rows rows = every_table_fixture();
  rows.push_back(Json::parse(R"({"id":"n-uni","title":"Zoë \"quoted\" \\ back\tslash \u2603 \ud83d\ude00",
    "details":"line\nnext \u0001 ctl","parent":"n-a","blocked_by":["n-d"],"custom":"é","other":null,
    "progress_notes":[{"kind":"finding","text":"ünï","ts":"2025-01-03T00:00:00Z"}]})"));
  rows.push_back(Json::parse(R"({"id":"n-state","title":"State","current_state":{"body":"b","revision":2},
    "sessions":[{"phase":"do","harness":"codex","session_id":"s-2"}],"blocked_by":["n-b"]})"));
  rows.push_back(Json::parse(R"({"id":"n-odd","title":"Odd","source_kind":5,"children":"kept",
    "blocked_reason":"stale"})"));
  rows.push_back(Json::parse(R"({"id":"n-done","title":"Done","status":"done","completed_at":"2025-02-02T00:00:00Z",
    "session_id":"s-9","parent":"n-state"})"));
  rows.push_back(Json::parse(R"({"id":"n-wait","title":"Wait","blocked_by":["n-done","n-raw2"]})"));
  rows.push_back(Json::parse(R"({"id":"n-raw2","title":"Raw 2","priority":"urgent"})"));
  seed(rows);
  {
    auto w = bl::open_connection(graph());
    ASSERT_OK(w);
    // Raw rows as an older writer left them, without the defaults a read adds.
    ASSERT_OK(w->exec(
        R"(UPDATE nodes_raw SET body = '{"id":"n-raw","title":"R\u00e9 \"x\"","priority":"urgent","parent":"n-a",)"
        R"("status":"claimed","_status":"idea","sessions":[{"phase":"do"}]}' WHERE id = 'n-raw')"));
    ASSERT_OK(w->exec(
        R"(UPDATE nodes_raw SET body = '{"id":"n-raw2","title":"Raw 2","priority":"urgent","superseded_by":"n-c"}')"
        R"( WHERE id = 'n-raw2')"));
    // Node columns a read defaults, left empty.
    ASSERT_OK(w->exec("UPDATE nodes SET domain = NULL, has_brief = NULL WHERE id IN ('n-d', 'n-uni', 'n-wait')"));
    ASSERT_OK(w->exec("DELETE FROM node_provenance WHERE node_id IN ('n-d', 'n-wait')"));
    // A legacy session phase, residual members without the child list the
    // read appends, and lock members left in the residual: before a short
    // key, and before a long one.
    ASSERT_OK(w->exec("UPDATE sessions SET phase = 'do' WHERE node_id = 'n-state'"));
    ASSERT_OK(w->exec(R"(UPDATE nodes SET extras = '{"custom":"é"}' WHERE id IN ('n-wait', 'n-uni'))"));
    ASSERT_OK(w->exec(R"(UPDATE nodes SET extras = json_set(extras, '$.locked_by', 'ses_old') WHERE id = 'n-d')"));
    ASSERT_OK(w->exec(R"(UPDATE nodes SET extras = json_set(extras, '$.locked_at', '2025-01-01T00:00:00Z',)"
                      R"( '$.note', 'n', '$.locked_by', NULL, '$.a_residual_member_named_at_length', json('[1]')))"
                      R"( WHERE id = 'n-state')"));
  }
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  for (bool with_blockers : {true, false}) {
    SCOPED_TRACE(with_blockers);
    bl::RowQuery q;
    q.include_archived = true;
    q.with_blockers = with_blockers;
    auto stored = bl::query_rows(*conn, q, bl::RowReadMode::Normal);
    ASSERT_OK(stored);
    Rows want = *stored;
    bl::encode_as_nodes(want);
    size_t seen = 0;
    auto got = bl::query_api_rows(*conn, q, nullptr, [&](Json&) { ++seen; });
    ASSERT_OK(got);
    ASSERT_EQ(got->size(), want.size());
    EXPECT_EQ(seen, want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(jiv::json_text::compact_dumps((*got)[i], false), jiv::json_text::compact_dumps(want[i], false))
          << (*stored)[i].dump();
  }
}

TEST(RowQueries, RawRowsAndRawChildrenAreReadWhileTheStoreHoldsAny) {
  Rows rows = every_table_fixture();
  rows.push_back(Json::parse(R"({"id":"n-raw-kid","title":"Raw child","parent":"n-a","priority":"urgent"})"));
  seed(rows);
  auto ask = [](std::vector<std::string> ids) {
    bl::RowQuery q;
    q.filter.id_in = std::move(ids);
    q.include_archived = true;
    q.with_blockers = true;
    auto conn = bl::read_connection(graph());
    EXPECT_OK(conn);
    auto got = bl::query_rows(*conn, q, bl::RowReadMode::Normal);
    EXPECT_OK(got);
    return got ? *got : Rows{};
  };
  auto child_ids = [](const Rows& got) {
    std::vector<std::string> out;
    if (got.size() == 1)
      for (const auto& c : got[0]["children"]) out.push_back(c["id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids_of(ask({"N-RAW"})), std::vector<std::string>{"n-raw"});
  EXPECT_EQ(child_ids(ask({"n-a"})), (std::vector<std::string>{"n-d", "n-raw-kid"}));
  {
    auto w = bl::open_connection(graph());
    ASSERT_OK(w);
    ASSERT_OK(w->exec("DELETE FROM nodes_raw"));
  }
  EXPECT_EQ(ids_of(ask({"N-RAW"})), std::vector<std::string>{});
  EXPECT_EQ(child_ids(ask({"n-a"})), std::vector<std::string>{"n-d"});
}

TEST(WholeGraphRead, ProvenanceReadOutOfTurnStillFindsItsNode) {
  // The whole-graph read takes side-table entries in the order they were read;
  // a rewritten entry that now sorts last, and a node with no entry at all,
  // must still give each node its own provenance.
  seed({
      Json::parse(R"({"id":"p-a","title":"A","source":"src-a","source_session_id":"ses-a"})"),
      Json::parse(R"({"id":"p-b","title":"B","source":"src-b"})"),
      Json::parse(R"({"id":"p-c","title":"C","source":"src-c","think_session_id":"think-c"})"),
      Json::parse(R"({"id":"p-d","title":"D","source":"src-d"})"),
  });
  {
    auto w = bl::open_connection(graph());
    ASSERT_OK(w);
    ASSERT_OK(w->run("CREATE TEMP TABLE moved AS SELECT * FROM node_provenance WHERE node_id = 'p-a'"));
    ASSERT_OK(w->run("DELETE FROM node_provenance WHERE node_id IN ('p-a', 'p-c')"));
    ASSERT_OK(w->run("INSERT INTO node_provenance SELECT * FROM moved"));
  }
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  std::map<std::string, Json> every;
  std::vector<std::string> ids;
  ASSERT_OK(
      bl::nodes::for_every_node(*conn, true, {}, [&](jiv::backlog::model::Node& n) -> jiv::Result<void, bl::DbError> {
        ids.push_back(n.id);
        every[n.id] = n.to_json();
        return {};
      }));
  ASSERT_EQ(every.size(), 4u);
  EXPECT_EQ(every["p-a"]["source"], "src-a");
  EXPECT_EQ(every["p-a"]["source_session_id"], "ses-a");
  EXPECT_EQ(every["p-b"]["source"], "src-b");
  EXPECT_FALSE(every["p-c"].contains("source"));
  EXPECT_FALSE(every["p-c"].contains("think_session_id"));
  EXPECT_EQ(every["p-d"]["source"], "src-d");
  // The read by id, asked in the reverse order, gives the same rows.
  std::reverse(ids.begin(), ids.end());
  auto parts = bl::nodes::load_parts_many(*conn, ids, std::nullopt);
  ASSERT_OK(parts);
  for (const auto& id : ids) {
    auto one = bl::nodes::load_from_parts(**parts, id, jiv::backlog::model::NodeClaim{}, std::nullopt);
    ASSERT_OK(one);
    ASSERT_TRUE(*one) << id;
    EXPECT_EQ(jiv::json_text::compact_dumps((*one)->to_json(), false), jiv::json_text::compact_dumps(every[id], false))
        << id;
  }
}

TEST(WholeGraphRead, ExportAndListKeepStoredOrderWithRawRows) {
  seed(every_table_fixture());
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  auto exported = bl::export_rows(*conn);
  ASSERT_OK(exported);
  EXPECT_EQ(ids_of(*exported), (std::vector<std::string>{"n-a", "n-b", "n-raw", "n-c", "n-raw-old", "n-d"}));
  EXPECT_EQ((*exported)[2]["priority"], "urgent");  // as stored
  EXPECT_EQ((*exported)[2]["locked_by"], nullptr);  // claims are projected on raw rows too
  EXPECT_EQ((*exported)[1]["supersession"]["note"], "kept");
  bl::RowQuery live;
  auto listed = bl::query_rows(*conn, live, bl::RowReadMode::Normal);
  ASSERT_OK(listed);
  EXPECT_EQ(ids_of(*listed), (std::vector<std::string>{"n-a", "n-b", "n-raw", "n-d"}));
  // The list fills defaults: the parent's child list is derived.
  EXPECT_EQ((*listed)[0]["children"][0]["id"], "n-d");

  // Stored order is the rows' ordinals, not the order the table holds them in.
  {
    auto w = bl::open(graph());
    ASSERT_OK(w);
    ASSERT_TRUE(w->exec("UPDATE nodes SET ordinal = 10 - ordinal; UPDATE nodes_raw SET ordinal = 10 - ordinal;"));
  }
  auto again = bl::read_connection(graph());
  ASSERT_OK(again);
  auto reversed = bl::export_rows(*again);
  ASSERT_OK(reversed);
  EXPECT_EQ(ids_of(*reversed), (std::vector<std::string>{"n-d", "n-raw-old", "n-c", "n-raw", "n-b", "n-a"}));
}

TEST(RowQueries, FewIdsMatchIdsAndSlugsIgnoringAsciiCaseLikeALongList) {
  seed({Json::parse(R"({"id":"n-Ab1","title":"One","slug":"My-Slug"})"),
        Json::parse(R"({"id":"n-ab1","title":"Two","slug":"other"})"),
        Json::parse(R"({"id":"zz-abcdefgh","title":"Three","slug":"plain"})"),
        Json::parse(R"({"id":"n-\u00c4x","title":"Four","slug":"umlaut"})"),
        Json::parse(R"({"id":"123-456","title":"Five","slug":"digits"})")});
  auto ask = [](std::vector<std::string> ids) {
    bl::RowQuery q;
    q.filter.id_in = std::move(ids);
    q.include_archived = true;
    auto got = gs::read_rows_where(graph(), q);
    EXPECT_OK(got);
    return got ? ids_of(*got) : std::vector<std::string>{"<error>"};
  };
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> want;
  } cases[] = {
      {{"N-AB1"}, {"n-Ab1", "n-ab1"}},
      {{"my-slug"}, {"n-Ab1"}},
      {{"MY-SLUG", "n-ab1"}, {"n-Ab1", "n-ab1"}},
      {{"ZZ-ABCDEFGH"}, {"zz-abcdefgh"}},
      {{"zz-abcdefgH"}, {"zz-abcdefgh"}},
      {{"zz-abcdefg"}, {}},
      {{"n-\u00e4x"}, {}},  // only ASCII letters fold
      {{"N-\u00c4X"}, {"n-\u00c4x"}},
      {{"123-456"}, {"123-456"}},
      {{"DIGITS", "Plain"}, {"zz-abcdefgh", "123-456"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.front());
    EXPECT_EQ(ask(c.ids), c.want);
    // The same ids in a list too long for the narrowing read every row instead.
    std::vector<std::string> padded = c.ids;
    while (padded.size() < 12) padded.push_back("missing-" + std::to_string(padded.size()));
    EXPECT_EQ(ask(padded), c.want);
  }
}

// A stored row nested too deep is one unreadable row: a reader that lists such
// rows gets the others, by whichever path it reads, and names the bad ones; a
// reader that lists none (a writer's read, which writes back what it read)
// still fails rather than take the row for absent.
TEST(RowQueries, AnUnreadableRowIsListedAndTheOthersAreRead) {
  seed({Json::parse(R"({"id":"n-a","title":"A"})"), Json::parse(R"({"id":"n-b","title":"B","parent":"n-a"})"),
        Json::parse(R"({"id":"n-c","title":"C","blocked_by":["n-b"]})"),
        Json::parse(R"({"id":"n-raw","title":"R","priority":"urgent"})")});
  {
    auto w = bl::open(graph());
    ASSERT_OK(w);
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    ASSERT_OK(w->exec("UPDATE nodes SET extras = '{\"x\":" + deep + "}' WHERE id = 'n-b'"));
    ASSERT_OK(w->exec("UPDATE nodes_raw SET body = '{\"id\":\"n-raw\",\"x\":" + deep + "}' WHERE id = 'n-raw'"));
  }
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  struct Case {
    const char* what;
    bl::RowQuery q;
    std::vector<std::string> rows;
    std::vector<std::string> unreadable;
  };
  bl::RowQuery whole;
  whole.include_archived = true;
  bl::RowQuery by_id;
  by_id.filter.id_in = std::vector<std::string>{"n-raw", "n-b", "n-a", "n-c"};
  by_id.with_blockers = true;
  bl::RowQuery parent_only;
  parent_only.filter.id_in = std::vector<std::string>{"n-a", "n-c"};
  parent_only.with_blockers = true;
  std::vector<Case> cases = {
      {"the whole store", whole, {"n-a", "n-c"}, {"n-b", "n-raw"}},
      {"rows by id", by_id, {"n-a", "n-c"}, {"n-b", "n-raw"}},
      {"the bad row as child and blocker only", parent_only, {"n-a", "n-c"}, {"n-b"}},
  };
  for (const auto& c : cases) {
    bl::nodes::Unreadable bad;
    auto rows = bl::query_rows(*conn, c.q, bl::RowReadMode::Normal, &bad);
    ASSERT_TRUE(rows) << c.what << ": " << rows.error().message();
    EXPECT_EQ(ids_of(*rows), c.rows) << c.what;
    std::vector<std::string> bad_ids;
    for (const auto& u : bad) {
      bad_ids.push_back(u.id);
      EXPECT_EQ(u.reason.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << c.what << ": " << u.reason;
    }
    std::sort(bad_ids.begin(), bad_ids.end());
    EXPECT_EQ(bad_ids, c.unreadable) << c.what;
    EXPECT_EQ((*rows)[0]["children"], Json::array()) << c.what;  // the unreadable child is not one
    EXPECT_FALSE(bl::query_rows(*conn, c.q, bl::RowReadMode::Normal)) << c.what;
  }
  EXPECT_FALSE(bl::export_rows(*conn));
  // The stored order still counts every row SQLite can place.
  auto ordinals = bl::row_ordinals(graph());
  ASSERT_OK(ordinals);
  EXPECT_EQ(ordinals->size(), 3u);
  EXPECT_FALSE(ordinals->count("n-raw"));
}

// The whole-graph read takes every row of the one-row side tables; a row whose
// node is gone (left by a connection that did not enforce the foreign keys),
// even one read between two nodes' rows, belongs to no exported node.
TEST(WholeGraphRead, SideRowsOfAMissingNodeReachNoRow) {
  seed(every_table_fixture());
  auto dump = [] {
    auto conn = bl::read_connection(graph());
    EXPECT_OK(conn);
    auto rows = bl::export_with(*conn, {}, nullptr);
    EXPECT_OK(rows);
    std::string out;
    for (const auto& r : rows ? *rows : Rows{}) out += jiv::json_text::compact_dumps(r, false) + "\n";
    return out;
  };
  const std::string before = dump();
  ASSERT_NE(before.find("\"source\":\"inbox\""), std::string::npos);
  {
    auto w = bl::open_connection(graph());
    ASSERT_OK(w);
    ASSERT_OK(w->exec("PRAGMA foreign_keys = OFF"));
    ASSERT_OK(
        w->exec("INSERT INTO node_dispatch (node_id, verb, brief) VALUES ('n-gone', '/stray', 'stray');"
                "INSERT INTO node_provenance (node_id, source, source_harness) VALUES ('n-gone', 'stray', 'stray');"
                "INSERT INTO supersessions (node_id, successor_id, cause) VALUES ('n-gone', 'n-a', 'stray');"
                // n-a's provenance now comes after the stray one, n-b's before it.
                "CREATE TEMP TABLE moved AS SELECT * FROM node_provenance WHERE node_id = 'n-a';"
                "DELETE FROM node_provenance WHERE node_id = 'n-a';"
                "INSERT INTO node_provenance SELECT * FROM moved;"));
  }
  const std::string after = dump();
  EXPECT_EQ(after.find("stray"), std::string::npos) << after;
  EXPECT_EQ(after, before);
}

// The projection sets each lock key where the row holds it and appends the
// missing ones in a fixed order; a completed row keeps its session id unless
// the node is claimed.
TEST(ClaimProjection, LockKeysAreSetInPlaceOrAppendedInOrder) {
  jiv::backlog::model::NodeClaim none;
  jiv::backlog::model::NodeClaim held;
  held.locked_by = "ses_1";
  held.locked_by_harness = "codex";
  held.locked_at = "2025-03-01T00:00:00.000Z";
  const char* kNulls = R"("locked_by":null,"locked_by_harness":null,"locked_by_harness_session":null,"locked_at":null)";
  struct Case {
    const char* what;
    std::string row;
    const jiv::backlog::model::NodeClaim* claim;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bare row, no claim", R"({"id":"a","title":"t"})", &none,
       std::string(R"({"id":"a","title":"t",)") + kNulls + R"(,"session_id":null})"},
      {"keys held in the middle, claimed",
       R"({"id":"a","session_id":"old","locked_at":"x","title":"t","locked_by_harness_session":"h"})", &held,
       R"({"id":"a","session_id":"ses_1","locked_at":"2025-03-01T00:00:00.000Z","title":"t",)"
       R"("locked_by_harness_session":null,"locked_by":"ses_1","locked_by_harness":"codex"})"},
      {"completed, no claim", R"({"id":"a","completed_at":"2025-01-01T00:00:00Z","session_id":"old"})", &none,
       std::string(R"({"id":"a","completed_at":"2025-01-01T00:00:00Z","session_id":"old",)") + kNulls + "}"},
      {"completed without a session id, no claim", R"({"id":"a","completed_at":"2025-01-01T00:00:00Z"})", &none,
       std::string(R"({"id":"a","completed_at":"2025-01-01T00:00:00Z",)") + kNulls + "}"},
      {"completed, claimed", R"({"session_id":"old","id":"a","completed_at":"2025-01-01T00:00:00Z"})", &held,
       R"({"session_id":"ses_1","id":"a","completed_at":"2025-01-01T00:00:00Z","locked_by":"ses_1",)"
       R"("locked_by_harness":"codex","locked_by_harness_session":null,"locked_at":"2025-03-01T00:00:00.000Z"})"},
      {"null completion counts as open", R"({"id":"a","completed_at":null,"session_id":"old"})", &none,
       std::string(R"({"id":"a","completed_at":null,"session_id":null,)") + kNulls + "}"},
      {"not an object", R"(["a",1])", &held, R"(["a",1])"},
  };
  for (const auto& c : cases) {
    Json row = Json::parse(c.row);
    bl::nodes::project_claim_value(row, *c.claim);
    EXPECT_EQ(jiv::json_text::compact_dumps(row, false), c.want) << c.what;
  }
}

// A row cut to some members keeps them in their order with their values,
// wherever the dropped ones stand: first, between, last, all, none; a long key
// that would move down, and values that own their memory.
TEST(RowCut, KeptMembersStayInOrderWhereverTheDroppedOnesStand) {
  const std::vector<std::string_view> keep = {"blocked_by", "id", "locked_by_harness_session", "session_id", "title"};
  const std::string long_id = "an identifier well beyond what a string holds inside itself";
  struct Case {
    const char* what;
    std::string row, want;
  };
  const std::vector<Case> cases = {
      {"none dropped", R"({"id":"a","title":"t"})", R"({"id":"a","title":"t"})"},
      {"one between", R"({"id":"a","locked_at":null,"session_id":"s","title":"t"})",
       R"({"id":"a","session_id":"s","title":"t"})"},
      {"first and last", R"({"x":1,"id":"a","title":"t","y":[1]})", R"({"id":"a","title":"t"})"},
      {"several apart", R"({"id":"a","x":1,"title":"t","y":2,"z":3,"session_id":null})",
       R"({"id":"a","title":"t","session_id":null})"},
      {"a long key after a dropped one", R"({"id":"a","locked_at":null,"locked_by_harness_session":"h","title":"t"})",
       R"({"id":"a","locked_by_harness_session":"h","title":"t"})"},
      {"owned values move down",
       R"({"x":"a text long enough to be held in a block of its own","blocked_by":["a","b"],"id":")" + long_id +
           R"(","title":{"k":[1,2]}})",
       R"({"blocked_by":["a","b"],"id":")" + long_id + R"(","title":{"k":[1,2]}})"},
      {"all dropped", R"({"x":1,"y":2})", "{}"},
      {"not an object", "[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) {
    Json row = Json::parse(c.row);
    bl::nodes::keep_members(row, keep);
    EXPECT_EQ(jiv::json_text::compact_dumps(row, false), c.want) << c.what;
  }
}

// The whole-graph read skips the side tables that hold no row; a store where
// only one of them is in use still gives that table's part, as the read by id does.
TEST(WholeGraphRead, AStoreWithOneSideTableInUseStillReadsIt) {
  struct Case {
    const char* what;
    const char* row;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"unresolved relation", R"({"id":"o-1","title":"t","related":["n-gone"]})", "related"},
      {"relation", R"({"id":"o-1","title":"t","blocked_by":["o-2"]})", "blocked_by"},
      {"cost", R"({"id":"o-1","title":"t","cost_sessions":[{"session_id":"s","cost_usd":0.5}]})", "cost_sessions"},
      {"session",
       R"({"id":"o-1","title":"t","sessions":[{"phase":"execute","harness":"codex","session_id":"s",)"
       R"("started_at":"2025-01-01T00:00:00Z"}]})",
       "sessions"},
      {"comment", R"({"id":"o-1","title":"t","progress_notes":[{"ts":"2025-01-01T00:10:00Z","text":"c"}]})",
       "progress_notes"},
      {"encounter", R"({"id":"o-1","title":"t","encounters":[{"created_at":"2025-01-01T00:20:00Z","evidence":"e"}]})",
       "encounters"},
      {"finding", R"({"id":"o-1","title":"t","findings":[{"finding_id":"f","body":"b"}]})", "findings"},
      {"pull request", R"({"id":"o-1","title":"t","pr_number":7})", "pr_number"},
      {"dispatch", R"({"id":"o-1","title":"t","dispatch_verb":"/target"})", "dispatch_verb"},
      {"supersession", R"({"id":"o-1","title":"t","superseded_by":"o-2","supersession":{"successor":"o-2"}})",
       "supersession"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rows fresh = {Json::parse(c.row), Json::parse(R"({"id":"o-2","title":"other"})")};
    gs::apply_defaults(fresh, false);
    gs::MutationStep replace = [&](Rows& rows) -> jiv::Result<gs::StepAnswer, gs::StoreError> {
      rows = fresh;
      return gs::StepAnswer::write;
    };
    ASSERT_OK(gs::mutate_rows(graph(), std::chrono::seconds(10), std::nullopt, nullptr, replace));
    auto conn = bl::read_connection(graph());
    ASSERT_OK(conn);
    auto rows = bl::export_with(*conn, {}, nullptr);
    ASSERT_OK(rows);
    ASSERT_EQ(ids_of(*rows), (std::vector<std::string>{"o-1", "o-2"}));
    const Json& got = (*rows)[0];
    EXPECT_TRUE(got.contains(c.key)) << jiv::json_text::compact_dumps(got, false);
    auto parts = bl::nodes::load_parts_many(*conn, {"o-1"}, std::nullopt, nullptr, false);
    ASSERT_OK(parts);
    auto one = bl::nodes::load_from_parts(**parts, "o-1", jiv::backlog::model::NodeClaim{}, std::nullopt);
    ASSERT_OK(one);
    ASSERT_TRUE(*one);
    Json by_id = (*one)->to_json();
    bl::nodes::project_claim_value(by_id, jiv::backlog::model::NodeClaim{});
    EXPECT_EQ(jiv::json_text::compact_dumps(got, false), jiv::json_text::compact_dumps(by_id, false));
  }
}

// A graph large enough to be built on several threads gives the rows, the
// unreadable nodes and the first failure that one thread gives, in the same
// places: nodes with side-table rows, claims, archived ones and unreadable ones
// lie in every slice.
TEST(WholeGraphRead, NodesBuiltOnSeveralThreadsKeepTheirPlaces) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: nothing is split";
  constexpr int kNodes = 1500;
  static_assert(kNodes > 2 * static_cast<int>(bl::nodes::kNodeRowsSplitFrom));
  auto id = [](int i) { return fmt::format("w-{:04}", i); };
  Rows fresh;
  for (int i = 0; i < kNodes; ++i) {
    Json r = {{"id", id(i)}, {"title", fmt::format("node {}", i)}};
    if (i % 3 == 0) r["source"] = fmt::format("src-{}", i);
    if (i % 5 == 0) r["dispatch_verb"] = "/target";
    if (i % 7 == 0)
      r["progress_notes"] = Json::array({{{"ts", "2025-01-01T00:10:00Z"}, {"text", fmt::format("note {}", i)}}});
    if (i % 11 == 0) r["blocked_by"] = Json::array({id((i + 1) % kNodes)});
    if (i % 13 == 0 && i > 0) r["parent"] = id(i - 1);
    if (i % 17 == 0) r["archived_at"] = "2025-02-01T00:00:00Z";
    if (i % 19 == 0) r["custom"] = {{"k", i}};
    fresh.push_back(std::move(r));
  }
  seed(fresh);
  // Two kinds of unreadable row, the deep one first in table order.
  {
    auto w = bl::open(graph());
    ASSERT_OK(w);
    std::string deep = std::string(5000, '[') + std::string(5000, ']');
    ASSERT_OK(w->exec("UPDATE nodes SET extras = '{\"x\":" + deep + "}' WHERE id = '" + id(40) + "'"));
    ASSERT_OK(w->exec("UPDATE nodes SET extras = '[1]' WHERE id IN ('" + id(760) + "', '" + id(1390) + "')"));
  }
  std::map<std::string, jiv::backlog::model::NodeClaim> claims;
  for (int i : {2, 501, 999, 1498}) {
    claims[id(i)].locked_by = fmt::format("ses_{}", i);
    claims[id(i)].locked_at = "2025-03-01T00:00:00.000Z";
  }
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  struct Read {
    std::vector<std::string> rows;
    std::vector<std::int64_t> ordinals;
    std::vector<std::string> unreadable;
  };
  // The first place two reads differ at, so a failure names one row, not thousands.
  auto first_difference = [](const auto& got, const auto& want) -> std::string {
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
      if (got[i] != want[i]) return ::testing::PrintToString(i) + ": " + ::testing::PrintToString(got[i]);
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    return "";
  };
  auto told = [](const bl::nodes::Unreadable& bad) {
    std::vector<std::string> out;
    for (const auto& u : bad) out.push_back(u.id + ": " + u.reason);
    return out;
  };
  for (bool with_archived : {true, false}) {
    SCOPED_TRACE(with_archived);
    // One node at a time, as the visit sees them.
    Read one;
    bl::nodes::Unreadable one_bad;
    ASSERT_OK(bl::nodes::for_every_node(
        *conn, with_archived, claims,
        [&](jiv::backlog::model::Node& n) -> jiv::Result<void, bl::DbError> {
          one.ordinals.push_back(n.ordinal);
          const auto claim = n.claim;
          Json row = std::move(n).to_json();
          bl::nodes::project_claim_value(row, claim);
          one.rows.push_back(jiv::json_text::compact_dumps(row, false));
          return {};
        },
        &one_bad));
    one.unreadable = told(one_bad);
    ASSERT_EQ(one.unreadable.size(), 3u);
    ASSERT_GT(one.rows.size(), 1000u);
    for (size_t split_from : {std::numeric_limits<size_t>::max(), bl::nodes::kNodeRowsSplitFrom}) {
      SCOPED_TRACE(split_from);
      bl::nodes::Unreadable bad;
      auto built = bl::nodes::every_node_row(*conn, with_archived, claims, &bad, split_from);
      ASSERT_OK(built);
      Read got;
      for (const auto& r : built->rows) got.rows.push_back(jiv::json_text::compact_dumps(r, false));
      got.ordinals = built->ordinals;
      got.unreadable = told(bad);
      EXPECT_EQ(first_difference(got.rows, one.rows), "");
      EXPECT_EQ(first_difference(got.ordinals, one.ordinals), "");
      EXPECT_EQ(got.unreadable, one.unreadable);
      // Without a list, the first unreadable node in table order fails the read.
      auto refused = bl::nodes::every_node_row(*conn, with_archived, claims, nullptr, split_from);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), one_bad.front().reason);
      EXPECT_EQ(one_bad.front().id, id(40));
    }
  }
}

// A side row the tables refuse fails the whole-graph read with the refusal a
// read of one node at a time meets first: the provenance before the notes,
// which are read after it, either before any node, and of two rows of one
// table the one earlier in it (both tables are long enough to be made in
// slices); built on one thread or on several.
TEST(WholeGraphRead, ARefusedSideRowFailsTheReadAsInTableOrder) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: nothing is split";
  constexpr int kNodes = 1200;
  auto id = [](int i) { return fmt::format("r-{:04}", i); };
  Rows fresh;
  for (int i = 0; i < kNodes; ++i) {
    Json r = {{"id", id(i)}, {"title", fmt::format("node {}", i)}, {"source", fmt::format("src-{}", i)}};
    r["progress_notes"] = Json::array({{{"ts", "2025-01-01T00:10:00Z"}, {"text", fmt::format("note {}", i)}}});
    if (i % 4 == 0)
      r["progress_notes"].push_back({{"ts", "2025-01-01T00:20:00Z"}, {"text", fmt::format("later {}", i)}});
    fresh.push_back(std::move(r));
  }
  seed(fresh);
  auto conn = bl::read_connection(graph());
  ASSERT_OK(conn);
  auto one_at_a_time = [&]() -> std::string {
    auto r = bl::nodes::for_every_node(
        *conn, true, {}, [](jiv::backlog::model::Node&) -> jiv::Result<void, bl::DbError> { return {}; });
    return r ? std::string() : r.error().message();
  };
  auto whole = [&](size_t split_from) -> std::string {
    auto r = bl::nodes::every_node_row(*conn, true, {}, nullptr, split_from);
    return r ? std::string() : r.error().message();
  };
  auto w = bl::open(graph());
  ASSERT_OK(w);
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    const char* names;  // the column the refusal names
  };
  const std::vector<Case> cases = {
      {"a note", {"UPDATE comments SET body = X'00' WHERE node_id = '" + id(900) + "'"}, "body"},
      {"a provenance row", {"UPDATE node_provenance SET source = X'00' WHERE node_id = '" + id(1100) + "'"}, "source"},
      {"both, the note earlier in its table",
       {"UPDATE comments SET body = X'00' WHERE node_id = '" + id(4) + "'",
        "UPDATE node_provenance SET source = X'00' WHERE node_id = '" + id(1100) + "'"},
       "source"},
      {"two provenance rows far apart, the earlier one's",
       {"UPDATE node_provenance SET source = X'00' WHERE node_id = '" + id(1100) + "'",
        "UPDATE node_provenance SET source_project = X'00' WHERE node_id = '" + id(150) + "'"},
       "source_project"},
      {"two notes far apart, the earlier one's",
       {"UPDATE comments SET body = X'00' WHERE node_id = '" + id(1000) + "'",
        "UPDATE comments SET kind = X'00' WHERE node_id = '" + id(100) + "' AND seq = 1"},
       "kind"},
      {"a note and a node",
       {"UPDATE comments SET body = X'00' WHERE node_id = '" + id(1196) + "'",
        "UPDATE nodes SET extras = '[1]' WHERE id = '" + id(8) + "'"},
       "body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(w->exec("SAVEPOINT refused"));
    for (const auto& sql : c.sql) ASSERT_OK(w->exec(sql));
    ASSERT_OK(w->exec("RELEASE refused"));
    const std::string want = one_at_a_time();
    ASSERT_NE(want, "");
    EXPECT_NE(want.find(c.names), std::string::npos) << want;
    for (size_t split_from : {std::numeric_limits<size_t>::max(), bl::nodes::kNodeRowsSplitFrom})
      EXPECT_EQ(whole(split_from), want) << split_from;
    // Put back: the next case starts from readable rows.
    ASSERT_OK(w->exec("UPDATE comments SET body = 'fixed' WHERE typeof(body) = 'blob'"));
    ASSERT_OK(w->exec("UPDATE comments SET kind = NULL WHERE typeof(kind) = 'blob'"));
    ASSERT_OK(w->exec("UPDATE node_provenance SET source = 'fixed' WHERE typeof(source) = 'blob'"));
    ASSERT_OK(w->exec("UPDATE node_provenance SET source_project = NULL WHERE typeof(source_project) = 'blob'"));
    ASSERT_OK(w->exec("UPDATE nodes SET extras = '{}' WHERE extras = '[1]'"));
    ASSERT_EQ(whole(bl::nodes::kNodeRowsSplitFrom), "");
  }
}

// Rows enough to be worked on several threads come out as each row's own
// decoding and encoding gives it, in their places: nodes of several shapes
// (nulls dropped, unknown members kept, lists), rows that are no node, and
// rows the node model refuses, spread over every slice.
TEST(NodeEncoding, AWholeGraphOnSeveralThreadsIsEncodedAsRowByRow) {
  constexpr int kRows = 3 * static_cast<int>(jiv::slices::kSplitFrom) + 7;
  Rows rows;
  for (int i = 0; i < kRows; ++i) {
    Json r = {{"id", fmt::format("e-{:04}", i)},
              {"slug", fmt::format("slug-{}", i)},
              {"title", "T"},
              {"type", "task"},
              {"status", "ready"},
              {"priority", "p2"}};
    r["details"] = i % 2 ? Json(nullptr) : Json("filed");
    if (i % 3 == 0) r["custom"] = {{"k", i}, {"gone", nullptr}};
    if (i % 5 == 0)
      r["progress_notes"] = Json::array({{{"ts", "2025-01-01T00:00:00Z"}, {"text", "t"}, {"kind", "progress"}}});
    if (i % 7 == 0) r["status"] = "no such status";
    if (i % 11 == 0) r = Json::array({i});
    rows.push_back(std::move(r));
  }
  Rows want = rows;
  for (auto& r : want)
    if (auto n = jiv::backlog::model::Node::from_json(r)) r = n->to_json();
  Rows got = rows;
  bl::encode_as_nodes(got);
  ASSERT_EQ(got.size(), want.size());
  size_t changed = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(jiv::json_text::compact_dumps(got[i], false), jiv::json_text::compact_dumps(want[i], false)) << i;
    changed += got[i] != rows[i] ? 1 : 0;
  }
  // The encoding does change rows (nulls go), and leaves the refused ones be.
  EXPECT_GT(changed, static_cast<size_t>(kRows) / 2);
  EXPECT_EQ(got[7], rows[7]);
  EXPECT_EQ(got[11], rows[11]);
}

// Batches filled on the calling thread are each worked once and come back in
// the order they were filled, whether or not helpers were started; a short run
// is worked on the calling thread alone, and a fill that throws is passed on
// only once the helpers are done with the batches they hold.
TEST(Slices, FilledBatchesAreEachWorkedOnceAndComeBackInOrder) {
  struct Batch {
    size_t index = 0;
    int worked = 0;
    std::thread::id worker;
  };
  struct Case {
    size_t batches;
    size_t split_after;
  };
  const std::thread::id caller = std::this_thread::get_id();
  for (const Case& c : {Case{0, 1}, Case{3, 4}, Case{4, 4}, Case{64, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.batches << " batches, split after " << c.split_after);
    size_t made = 0;
    auto got = jiv::slices::as_filled<Batch>(
        [&](Batch& b) {
          if (made == c.batches) return false;
          b.index = made++;
          return true;
        },
        [&](Batch& b) {
          ++b.worked;
          b.worker = std::this_thread::get_id();
        },
        c.split_after);
    ASSERT_EQ(got.size(), c.batches);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].index, i);
      EXPECT_EQ(got[i].worked, 1) << i;
      if (c.batches < c.split_after) {
        EXPECT_EQ(got[i].worker, caller) << i;
      }
    }
  }
  std::atomic<int> worked{0};
  size_t made = 0;
  auto throwing = [&] {
    (void)jiv::slices::as_filled<Batch>(
        [&](Batch& b) {
          if (made == 10) throw std::runtime_error("fill failed");
          b.index = made++;
          return true;
        },
        [&](Batch&) { ++worked; }, 2);
  };
  EXPECT_THROW(throwing(), std::runtime_error);
  EXPECT_EQ(worked.load(), 10);
}
