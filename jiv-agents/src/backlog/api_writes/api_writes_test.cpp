/*
 * Checks the decoders through a table of JSON inputs and exact refusal texts, and the writes
 * against a seeded graph store. Write tests call one operation and read the row back with
 * `stored`, so they see what was kept and not just what was answered. An unchanged `version` shows
 * that refusals committed nothing. The last two tests fork a child that holds the store's write
 * lock and use the journal's gate events to count retries; they take several seconds of real
 * waiting.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "backlog/api_writes/api_writes.h"
#include "backlog/node_ids/node_ids.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "home/paths/paths.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"
#include "graph/store/testing/graph_test_util.h"

namespace aw = jiv::backlog::api_writes;
namespace fs = std::filesystem;
using jiv::graph_test::graph;
using jiv::graph_test::seed;
using Json = aw::Json;

namespace {

// Throws on malformed text, so a typing slip in a literal fails the test at once.
Json J(const char* s) { return Json::parse(s); }

// Folds both outcomes into one string, so the table below can expect "(decoded)" in the same
// column as the error texts.
template <class R>
std::string refusal(const R& r) {
  return r ? std::string("(decoded)") : r.error();
}

// Opens the store again on each call and returns a copy, since the rows die with this function. A
// failed read and a missing row both come back as null.
Json stored(std::string_view id) {
  auto rows = jiv::graph_store::read_rows(graph());
  if (!rows) return nullptr;
  const Json* r = jiv::graph_store::find_row(*rows, id);
  return r ? *r : Json(nullptr);
}

// Compared before and after a group of calls, this tells whether one of them committed a change.
std::int64_t version() { return jiv::backlog::api::fresh_version(graph()); }

// Gives an update that is not empty; tests add further fields to it where they need them.
aw::NodeUpdateInput title_to(std::string t) {
  aw::NodeUpdateInput in;
  in.title = std::move(t);
  return in;
}

// The graph_write_gate events of the test tree's journal, as (mutation, retry_count).
std::vector<std::pair<std::string, std::int64_t>> gate_events() {
  // Each early return gives an empty list, so a journal that was not found looks like one without
  // events. Tests should therefore expect at least one event somewhere.
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto space = jiv::paths::space_dir_opt(fs::current_path());
  if (!space) return out;
  auto store = jiv::event_store::try_store_path(*space / "events.jsonl");
  if (!store || !fs::exists(*store)) return out;
  auto conn = jiv::store_conn::open_read(*store);
  if (!conn) return out;
  auto n = conn->query_int("SELECT COUNT(*) FROM events WHERE type = 'graph_write_gate'");
  if (!n || !*n) return out;
  for (std::int64_t i = 0; i < **n; ++i) {
    // Fetches one event per query; ordering by `seq` makes offset i the i-th event in journal
    // order.
    auto line = conn->query_text("SELECT line FROM events WHERE type = 'graph_write_gate' ORDER BY seq LIMIT 1 OFFSET ?",
                                 i);
    if (!line || !*line) continue;
    Json e = Json::parse(**line, nullptr, false);
    // The fields are looked for under `data` when the event has it, and otherwise on the event
    // itself.
    const Json& data = e.contains("data") ? e["data"] : e;
    // A count of -1 marks an event without one, so it cannot pass for a write that had no retries.
    out.emplace_back(data.value("mutation", ""), data.value("retry_count", std::int64_t{-1}));
  }
  return out;
}

}  // namespace

TEST(ApiRecords, RefusalsAndDefaults) {
  using Decode = std::function<std::string(const Json&)>;
  // The decoders return different Result types; going through `refusal` gives them one signature,
  // so they fit in one table.
  auto of = [](auto f) -> Decode { return [f](const Json& v) { return refusal(f(v)); }; };
  struct Case {
    const char* what;
    Decode decode;
    const char* given;
    const char* want;
  };
  // Several rows pin an order or an edge. {"title":5} lacks an id too, but the type error wins
  // because required members are checked after the walk. 18446744073709551615 is the largest value
  // `first` can hold, and 9223372036854775808 is one more than a pull request number can.
  const Case cases[] = {
      {"create lacks both", of(aw::decode_node_create), R"({})", "missing field `id`"},
      {"create misspelt title only", of(aw::decode_node_create), R"({"id":"a","Title":"x"})",
       "missing field `title`"},
      {"create misspelt copy ignored", of(aw::decode_node_create), R"({"id":"a","title":"t","titel":5})", "(decoded)"},
      {"first bad member wins over missing", of(aw::decode_node_create), R"({"title":5})",
       "invalid type: integer `5`, expected a string"},
      {"create null record", of(aw::decode_node_create), "null", "invalid type: null, expected struct NodeCreateInput"},
      {"create required null", of(aw::decode_node_create), R"({"id":null,"title":"t"})",
       "invalid type: null, expected a string"},
      {"create optional null is absent", of(aw::decode_node_create), R"({"id":"a","title":"t","status":null})",
       "(decoded)"},
      {"update empty decodes", of(aw::decode_node_update), R"({})", "(decoded)"},
      {"update as array", of(aw::decode_node_update), R"(["t"])", "invalid type: sequence, expected struct NodeUpdateInput"},
      {"filter null", of(aw::decode_node_filter), "null", "invalid type: null, expected struct NodeFilter"},
      {"filter list element", of(aw::decode_node_filter), R"({"id_in":["a",true]})",
       "invalid type: boolean `true`, expected a string"},
      {"filter list as text", of(aw::decode_node_filter), R"({"status_in":"ready"})",
       "invalid type: string \"ready\", expected a sequence"},
      {"filter claimed as number", of(aw::decode_node_filter), R"({"claimed":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"page first negative", of(aw::decode_page), R"({"first":-1})", "invalid value: integer `-1`, expected u64"},
      {"page first fraction", of(aw::decode_page), R"({"first":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {"page first text", of(aw::decode_page), R"({"first":"5"})", "invalid type: string \"5\", expected u64"},
      {"page first max", of(aw::decode_page), R"({"first":18446744073709551615})", "(decoded)"},
      {"page archived null", of(aw::decode_page), R"({"include_archived":null})",
       "invalid type: null, expected a boolean"},
      {"page order null", of(aw::decode_page), R"({"order_by":null})", "invalid type: null, expected string or map"},
      {"page order capital", of(aw::decode_page), R"({"order_by":"Ordinal"})",
       "unknown variant `Ordinal`, expected `ordinal` or `created_at`"},
      {"page other members ignored", of(aw::decode_page), R"({"op":"nodes","filter":7})", "(decoded)"},
      {"pr number fraction", of(aw::decode_pull_request), R"({"number":12.0})",
       "invalid type: floating point `12.0`, expected i64"},
      {"pr number text", of(aw::decode_pull_request), R"({"number":"12"})",
       "invalid type: string \"12\", expected i64"},
      {"pr number too big", of(aw::decode_pull_request), R"({"number":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"pr number negative", of(aw::decode_pull_request), R"({"number":-1})", "(decoded)"},
      {"pr number missing", of(aw::decode_pull_request), R"({"url":"u"})", "missing field `number`"},
      {"session order of required", of(aw::decode_session_record), R"({"session_id":"s"})",
       "missing field `phase`"},
      {"session harness next", of(aw::decode_session_record), R"({"phase":"p","session_id":"s"})",
       "missing field `harness`"},
      {"encounter evidence", of(aw::decode_encounter), R"({"session_id":"s"})", "missing field `evidence`"},
      {"finding body", of(aw::decode_finding), R"({"block_cmd":"x"})", "missing field `body`"},
      {"comment body", of(aw::decode_comment_create), R"({"kind":"comment"})", "missing field `body`"},
      {"dispatch verb number", of(aw::decode_dispatch), R"({"verb":1})", "invalid type: integer `1`, expected a string"},
      {"type capitals", of(aw::decode_relation_type), R"("BLOCKS")",
       "unknown variant `BLOCKS`, expected one of `blocks`, `related`, `supersedes`"},
      {"type null", of(aw::decode_relation_type), "null", "invalid type: null, expected string or map"},
  };
  // `what` is printed on a mismatch, since the line number is the same for all cases.
  for (const auto& c : cases) EXPECT_EQ(c.decode(Json::parse(c.given)), c.want) << c.what;

  auto page = aw::decode_page(J("{}"));
  ASSERT_OK(page);
  // With no members given, the defaults of Page have to come through untouched.
  EXPECT_FALSE(page->include_archived);
  EXPECT_EQ(page->order_by, aw::OrderBy::ordinal);
  EXPECT_FALSE(page->first);
  EXPECT_EQ(aw::decode_page(J(R"({"first":0,"order_by":"created_at"})"))->order_by, aw::OrderBy::created_at);

  // The unknown members stand around the known ones and out of alphabetical order, so this shows
  // that `extras` keeps request order, keeps a null, and does not take in `effort`.
  auto row = aw::decode_session_record(
      J(R"({"zeta":1,"phase":"build","harness":"claude","session_id":"s","alpha":null,"effort":3})"));
  ASSERT_OK(row);
  EXPECT_EQ(row->extras.dump(), R"({"zeta":1,"alpha":null})");
  EXPECT_EQ(row->effort, std::optional<Json>(3));

  auto empty = aw::decode_dispatch(J("{}"));
  ASSERT_OK(empty);
  // The empty record is what `dispatch_set` writes to clear a dispatch, so {} has to decode to it.
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(aw::decode_relation_type(J(R"("supersedes")")).value(), aw::RelationType::supersedes);
  EXPECT_EQ(aw::page_info_json({true, false, std::nullopt}).dump(),
            R"({"has_next_page":true,"has_previous_page":false,"end_cursor":null})");
}

TEST(ApiNodeWrites, CreateRowDefaultsAndRefusals) {
  seed({J(R"({"id":"n-1","title":"One"})")});
  aw::NodeCreateInput in;
  in.id = "n-2";
  in.title = "Hello World";
  in.estimate = "m";
  in.description = "why";
  auto made = aw::node_create(graph(), in);
  ASSERT_OK(made);
  ASSERT_TRUE(made->success);
  EXPECT_EQ(made->node->slug, "hello-world");
  Json row = stored("n-2");
  // Neither status nor priority was given, so these are the defaults `node_create` writes itself.
  EXPECT_EQ(row["status"], "idea");
  EXPECT_EQ(row["priority"], "p2");
  EXPECT_EQ(row["type"], "feature");
  EXPECT_EQ(row["domain"], "code");
  EXPECT_EQ(row["size"], "m");
  EXPECT_EQ(row["details"], "why");
  // Nothing else writes in between, so the version in the answer must equal a fresh read.
  EXPECT_EQ(made->version, version());
  // The created id joins the tombstones beside the graph, so the minter never draws it.
  EXPECT_TRUE(jiv::backlog::node_ids::load_id_tombstones_in(graph().parent_path()).contains("n-2"));

  // Held against the version after the refusals below, so one check shows that none of them wrote.
  std::int64_t before = version();
  auto again = aw::node_create(graph(), in);  // the id exists
  ASSERT_OK(again);
  EXPECT_FALSE(again->success);
  EXPECT_FALSE(again->node);
  for (auto bad : {std::pair<const char*, const char*>{"status", "nonsense"}, {"priority", "p9"}}) {
    aw::NodeCreateInput b = in;
    // A fresh id leaves the bad word as the only reason for the refusal.
    b.id = "n-3";
    (std::string_view(bad.first) == "status" ? b.status : b.priority) = bad.second;
    auto r = aw::node_create(graph(), b);
    ASSERT_OK(r);
    EXPECT_FALSE(r->success) << bad.first;
  }
  // Never an empty id, nor one the legacy archive holds; a tombstoned id may be
  // the caller's own fresh mint.
  aw::NodeCreateInput empty = in;
  empty.id = "";
  EXPECT_FALSE(aw::node_create(graph(), empty)->success);
  { std::ofstream(graph().parent_path() / "graph-archive.json") << R"({"entries":[{"id":"n-old","title":"Old"}]})"; }
  // The stream above is a temporary that closes at the end of its statement, so the archive is on
  // disk before this create reads it.
  aw::NodeCreateInput old = in;
  old.id = "n-old";
  EXPECT_FALSE(aw::node_create(graph(), old)->success);
  EXPECT_NE(stored("n-old").value("title", ""), "Hello World");
  EXPECT_EQ(version(), before);
  jiv::backlog::node_ids::register_tombstone(graph().parent_path(), "n-mint");
  aw::NodeCreateInput minted = in;
  minted.id = "n-mint";
  minted.title = "Minted";
  EXPECT_TRUE(aw::node_create(graph(), minted)->success);

  // The answer carries the row as built, with the base slug, while the store
  // keeps slugs unique.
  aw::NodeCreateInput twin = in;
  // Same title as n-2 but a new id: the slug "hello-world" is taken, so the row goes in with an
  // empty slug and the store picks a free one.
  twin.id = "n-twin";
  auto second = aw::node_create(graph(), twin);
  ASSERT_OK(second);
  ASSERT_TRUE(second->success);
  EXPECT_EQ(second->node->slug, "hello-world");
  EXPECT_NE(stored("n-twin")["slug"], stored("n-2")["slug"]);

  aw::NodeCreateInput blank = in;
  blank.id = "n-blank";
  // A title of blanks passes the checks `node_create` makes itself, so the refusal comes from the
  // write frame as an error and not as `success` false. The text must not speak of a busy store,
  // as lock contention is not the cause.
  blank.title = "   ";
  auto refused = aw::node_create(graph(), blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.find("busy"), std::string::npos) << refused.error().text;
  EXPECT_TRUE(stored("n-blank").is_null());
}

TEST(ApiNodeWrites, UpdateBatchAndDelete) {
  seed({J(R"({"id":"n-a","title":"A"})"), J(R"({"id":"n-b","title":"B"})"), J(R"({"id":"n-c","title":"C"})"),
        J(R"({"id":"n-s","title":"S","status":"superseded","superseded_by":"n-a"})")});
  // Stays the yardstick for the refusals that follow, up to the version check that closes them.
  std::int64_t v0 = version();
  // An empty update returns before the write frame, yet its answer still carries the current
  // version.
  auto none = aw::node_update(graph(), "n-a", {});
  ASSERT_OK(none);
  EXPECT_FALSE(none->success);
  EXPECT_EQ(none->version, v0);
  EXPECT_FALSE(aw::node_update(graph(), "N-A", title_to("x"))->success);  // ids match byte for byte
  // The title is valid and is applied first; the priority then fails, so the new title must not
  // reach the store.
  aw::NodeUpdateInput bad_priority = title_to("x");
  bad_priority.priority = "urgent-ish";
  EXPECT_FALSE(aw::node_update(graph(), "n-a", bad_priority)->success);
  // The row exists and the word is known, so it is the planner that turns this step down.
  aw::NodeUpdateInput revive;
  revive.status = "ready";
  EXPECT_FALSE(aw::node_update(graph(), "n-s", revive)->success);
  EXPECT_EQ(version(), v0);

  aw::NodeUpdateInput edit = title_to("A2");
  edit.estimate = "s";
  edit.priority = "p0";
  auto up = aw::node_update(graph(), "n-a", edit);
  ASSERT_OK(up);
  ASSERT_TRUE(up->success);
  EXPECT_EQ(stored("n-a")["title"], "A2");
  EXPECT_EQ(stored("n-a")["size"], "s");
  EXPECT_EQ(stored("n-a")["priority"], "p0");
  // Three fields changed in one call count as a single step of the version.
  EXPECT_EQ(up->version, v0 + 1);

  // The batch: one unknown id spoils it whole; repeats count once; store order.
  auto partial = aw::node_batch_update(graph(), {"n-c", "n-zz"}, title_to("X"));
  ASSERT_OK(partial);
  EXPECT_FALSE(partial->success);
  EXPECT_EQ(stored("n-c")["title"], "C");
  // Given as c, b, c: the repeat folds into two wanted ids, and the answer follows the rows, so
  // n-b comes first.
  auto batch = aw::node_batch_update(graph(), {"n-c", "n-b", "n-c"}, title_to("Same"));
  ASSERT_OK(batch);
  ASSERT_TRUE(batch->success);
  ASSERT_EQ(batch->node->size(), 2u);
  EXPECT_EQ((*batch->node)[0].id, "n-b");
  EXPECT_EQ((*batch->node)[1].id, "n-c");
  EXPECT_EQ(aw::reply_json(*batch)["node"].size(), 2u);
  EXPECT_FALSE(aw::node_batch_update(graph(), {}, title_to("Z"))->success);

  EXPECT_FALSE(aw::node_delete(graph(), "n-zz")->success);
  auto gone = aw::node_delete(graph(), "n-b");
  ASSERT_OK(gone);
  ASSERT_TRUE(gone->success);
  // The answer holds the node as it stood just before removal, with the title the batch gave it.
  EXPECT_EQ(gone->node->title, "Same");
  EXPECT_TRUE(stored("n-b").is_null());
}

TEST(ApiNodeWrites, StatusStepPlansThroughThePatchPlanner) {
  seed({J(R"({"id":"n-a","title":"A","deferred_at":"2025-01-01T00:00:00+00:00","deferred_reason":"later"})")});
  // The seed names no status; its deferral fields alone make the row read as "deferred", which is
  // the starting point for both steps below.
  ASSERT_EQ(stored("n-a")["status"], "deferred");
  aw::NodeUpdateInput to_ready;
  to_ready.status = "ready";  // refused by the planner: no plan proves the rung
  EXPECT_FALSE(aw::node_update(graph(), "n-a", to_ready)->success);
  EXPECT_EQ(stored("n-a")["status"], "deferred");
  // Status and title travel together to show that writing the decoded node back does not undo the
  // planner's change to the row.
  aw::NodeUpdateInput to_idea = title_to("A2");
  to_idea.status = "idea";
  auto moved = aw::node_update(graph(), "n-a", to_idea);
  ASSERT_OK(moved);
  ASSERT_TRUE(moved->success);
  Json row = stored("n-a");
  EXPECT_EQ(row["status"], "idea");
  EXPECT_EQ(row["title"], "A2");
  // A missing key and a null are both accepted: the test asks that the deferral is over, not how
  // the row says so.
  EXPECT_TRUE(!row.contains("deferred_at") || row["deferred_at"].is_null()) << row.dump();
}

TEST(ApiSideWrites, EachPartOfOneNode) {
  seed({J(R"({"id":"n-a","title":"A","dispatch_verb":"build","dispatch_brief":"b","model":"m"})"),
        J(R"({"id":"n-b","title":"B"})")});
  std::int64_t v = version();
  // A label added twice stays once, yet the write commits.
  ASSERT_TRUE(aw::label_mutation(graph(), "n-a", "x", true)->success);
  ASSERT_TRUE(aw::label_mutation(graph(), "n-a", "x", true)->success);
  EXPECT_EQ(stored("n-a")["tags"], J(R"(["x"])"));
  // Two calls make two commits, though the second left the tags as they were.
  EXPECT_EQ(version(), v + 2);
  ASSERT_TRUE(aw::label_mutation(graph(), "n-b", "x", false)->success);
  // Removing from a node that never had tags leaves an empty list, not an absent one.
  EXPECT_EQ(aw::label_mutation(graph(), "n-b", "x", false)->node->tags, std::vector<std::string>{});
  EXPECT_FALSE(aw::label_mutation(graph(), "n-zz", "x", true)->success);

  // The dispatch is replaced whole; none clears it.
  jiv::backlog::model::Dispatch verb_only;
  verb_only.verb = "review";
  ASSERT_TRUE(aw::dispatch_set(graph(), "n-a", verb_only)->success);
  EXPECT_EQ(stored("n-a")["dispatch_verb"], "review");
  // The seeded brief and model were not in the new dispatch, so their keys must be gone from the
  // row.
  EXPECT_FALSE(stored("n-a").contains("dispatch_brief"));
  EXPECT_FALSE(stored("n-a").contains("model"));
  ASSERT_TRUE(aw::dispatch_set(graph(), "n-a", std::nullopt)->success);
  EXPECT_FALSE(stored("n-a").contains("dispatch_verb"));

  auto rec = aw::decode_session_record(J(R"({"phase":"build","harness":"claude","session_id":"s1"})"));
  ASSERT_OK(rec);
  ASSERT_TRUE(aw::session_append(graph(), "n-a", *rec)->success);
  // The very same record again: sessions are appended without looking for repeats.
  ASSERT_TRUE(aw::session_append(graph(), "n-a", *rec)->success);
  EXPECT_EQ(stored("n-a")["sessions"].size(), 2u);

  aw::EncounterInput met{"seen it", std::string("s1")};
  auto enc = aw::encounter_create(graph(), "n-a", met);
  ASSERT_OK(enc);
  Json e = stored("n-a")["encounters"][0];
  EXPECT_EQ(e["evidence"], "seen it");
  EXPECT_TRUE(e.contains("created_at"));
  EXPECT_FALSE(e.contains("voter_key"));

  aw::PullRequestInput first{12, std::string("https://github.com/o/r/pull/12"), std::string("note one")};
  aw::PullRequestInput second{13, std::string("https://github.com/o/r/pull/13"), std::string("note two")};
  ASSERT_TRUE(aw::pull_request_attach(graph(), "n-b", first)->success);
  Json b = stored("n-b");
  EXPECT_EQ(b["pr_number"], 12);
  EXPECT_EQ(b["pr_url"], "https://github.com/o/r/pull/12");
  // The row keeps the number and url of the primary pull request but not its note; the entries in
  // `additional_prs` do keep theirs, as checked below.
  EXPECT_EQ(b.dump().find("note one"), std::string::npos);
  ASSERT_TRUE(aw::pull_request_attach(graph(), "n-b", second)->success);
  // Attached twice on purpose: with 12 as primary, both copies of 13 end up in the additional
  // list.
  ASSERT_TRUE(aw::pull_request_attach(graph(), "n-b", second)->success);
  b = stored("n-b");
  ASSERT_EQ(b["additional_prs"].size(), 2u);
  EXPECT_EQ(b["additional_prs"][0]["number"], 13);
  EXPECT_EQ(b["additional_prs"][0]["note"], "note two");

  // Relations by type; create keeps one copy, delete of an absent id still commits.
  ASSERT_TRUE(aw::edge_list(graph(), "n-a", "n-b", aw::RelationType::related, true)->success);
  ASSERT_TRUE(aw::edge_list(graph(), "n-a", "n-b", aw::RelationType::related, true)->success);
  // The `blocks` type is stored from the blocked side, so n-b shows up in the `blocked_by` of n-a.
  ASSERT_TRUE(aw::edge_list(graph(), "n-a", "n-b", aw::RelationType::blocks, true)->success);
  EXPECT_EQ(stored("n-a")["related"], J(R"(["n-b"])"));
  EXPECT_EQ(stored("n-a")["blocked_by"], J(R"(["n-b"])"));
  // n-zz is not a stored node, yet this commits, because only the node being edited is looked up.
  ASSERT_TRUE(aw::edge_list(graph(), "n-a", "n-zz", aw::RelationType::supersedes, false)->success);
  ASSERT_TRUE(aw::edge_list(graph(), "n-a", "n-b", aw::RelationType::related, false)->success);
  EXPECT_TRUE(stored("n-a")["related"].empty());
  // With the unknown id in the first place there is no row to edit, so the write is refused.
  EXPECT_FALSE(aw::edge_list(graph(), "n-zz", "n-a", aw::RelationType::related, true)->success);
}

TEST(ApiNodeWrites, ABusyStoreRefusesAfterThreeAttemptsAndWritesNothing) {
  seed({J(R"({"id":"n-a","title":"A"})")});
  // One write that goes through gives the journal a known event, which proves that `gate_events`
  // can find it before the busy case is compared.
  ASSERT_TRUE(aw::label_mutation(graph(), "n-a", "x", true)->success);
  auto events = gate_events();
  ASSERT_EQ(events, (std::vector<std::pair<std::string, std::int64_t>>{{"label_add", 0}}));
  // The child sends a byte through this pipe once it holds the lock, so the parent never starts
  // writing too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    auto conn = jiv::backlog::open(graph());
    // In SQLite, BEGIN IMMEDIATE takes the write lock at once instead of waiting for the first
    // change. `_exit` ends the child without running the exit handlers it inherited from the test
    // process.
    if (!conn || !conn->exec("BEGIN IMMEDIATE")) _exit(3);
    (void)!write(ready[1], "x", 1);
    // Longer than three attempts of about five seconds each, so the lock is still held when the
    // last one gives up.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    _exit(0);
  }
  // The parent has to close its copy of the write end; otherwise a child that died early would
  // leave the read below waiting for ever instead of returning 0.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // A held write lock does not keep SQLite readers out, so the version can be read here.
  std::int64_t before = version();
  auto r = aw::node_update(graph(), "n-a", title_to("Never"));
  // Comes before the assertions: a failing ASSERT leaves the test at once and would leave the
  // child alive with the lock.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  ASSERT_FALSE(r);
  const std::string& text = r.error().text;
  const std::string head = "graph write refused: the store was busy after 3 attempts over ";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  // Reads the number of seconds that follows the fixed start of the text. It varies from run to
  // run, so only a loose lower bound is checked.
  EXPECT_GE(std::strtod(text.c_str() + head.size(), nullptr), 0.3) << text;
  EXPECT_NE(text.find("Nothing was written; no node was created."), std::string::npos) << text;
  EXPECT_EQ(stored("n-a")["title"], "A");
  EXPECT_EQ(version(), before);
  // The refused write adds no gate event; the list still holds just the label write.
  EXPECT_EQ(gate_events(), events);
}

TEST(ApiNodeWrites, AStoreBusyForOneAttemptCountsOneRetry) {
  seed({J(R"({"id":"n-a","title":"A"})")});
  // The holder lets go well inside the second attempt's busy wait: after the
  // first attempt's five-second wait has ended, and seconds before the second's does.
  int ready[2], go[2];
  // `ready` reports that the lock is held, and `go` starts the child's timer just before the
  // parent writes, so a slow setup does not eat into the delay.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(go[1]);
    auto conn = jiv::backlog::open(graph());
    if (!conn || !conn->exec("BEGIN IMMEDIATE")) _exit(3);
    (void)!write(ready[1], "x", 1);
    char c;
    // If the parent ends without sending the byte, the read returns 0 and the child leaves instead
    // of lingering.
    if (read(go[0], &c, 1) != 1) _exit(4);
    // The first attempt gives up after about 5 seconds and the second would after about 10, so 7.5
    // falls in the middle with slack on both sides.
    std::this_thread::sleep_for(std::chrono::milliseconds(7500));
    _exit(0);  // the open transaction ends with the process
  }
  close(ready[1]);
  close(go[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  (void)!write(go[1], "x", 1);
  close(go[1]);
  auto r = aw::node_update(graph(), "n-a", title_to("Landed"));
  int status = 0;
  // The child ends by itself, so no kill is needed; this only collects it.
  waitpid(holder, &status, 0);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->success);
  EXPECT_EQ(stored("n-a")["title"], "Landed");
  // The whole write leaves one event, not one per attempt, and its count covers the repeat and not
  // the first try.
  EXPECT_EQ(gate_events(), (std::vector<std::pair<std::string, std::int64_t>>{{"node_update", 1}}));
}
