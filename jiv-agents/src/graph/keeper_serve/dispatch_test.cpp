/*
 * Drives the store request door in-process: JSON bodies go into handle_request, and the checks are
 * made on the reply document. Each test starts from a graph seeded with N1 and N2 and a state
 * opened over it, and a test that needs a rival writer opens a second state on the same graph.
 * Replies are matched on id, ok, error kind and message text, so a changed wording breaks these
 * tests. Version values read before and after a request show whether it wrote. The last test swaps
 * the built-in methods for a handler installed at run time.
 */
#include "graph/keeper_serve/dispatch.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "registry/ledger/testing/ledger_lock.h"

namespace gk = jiv::graph_keeper;
using gk::Json;

namespace {

// Builds a row with id and title alone. Other members that replies show, such as the slug, are
// therefore supplied by the store and not by the test.
Json node(const std::string& id, const std::string& title) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = title;
  return n;
}

// The fixture is built anew for each test, so writes made through `st` in one test start again
// from the two seeded rows in the next.
class DispatchTest : public ::testing::Test {
 protected:
  // The graph is seeded before the state is opened, so `st` begins over a graph that already holds
  // both rows. N1 is seeded first, and tests rely on it being entry 0 and N2 entry 1.
  void SetUp() override {
    jiv::graph_test::seed({node("N1", "First node of the door"), node("N2", "Second node of the door")});
    st = fresh();
  }
  // Every call opens a separate state over the same graph path. Tests use an extra one to stand in
  // for another process: the two share only what is stored, not what either state holds in memory.
  std::shared_ptr<gk::StoreState> fresh() {
    return jiv::store_exec::fresh_store_state(jiv::graph_test::graph(), false, std::chrono::seconds(5), std::nullopt);
  }
  // Takes the raw body text, so a test can send something that is not JSON at all.
  Json call(const std::string& body) { return gk::handle_request(*st, body); }
  // Serializes the request first, so a built request passes through the same body parsing as a raw
  // one. It also lets a test choose the state, which the raw form does not.
  Json call(gk::StoreState& s, const Json& req) { return gk::handle_request(s, req.dump()); }
  // Reads the version from the graph directly and not through a reply, which gives the tests an
  // independent value to hold the door's answers against.
  std::string version() { return *jiv::backlog::version(jiv::graph_test::graph()); }
  std::shared_ptr<gk::StoreState> st;
};

// Gives null when the reply has no error member. Looking up "kind" or "message" in that null gives
// null again, so an unexpected success shows up as a failed comparison.
Json error_of(const Json& reply) { return reply.value("error", Json()); }

TEST_F(DispatchTest, RequestsThatCannotRun) {
  // A body that does not parse has no id to echo, so the reply carries 0. Its kind is
  // malformed_frame, while bodies that parse but cannot run get invalid.
  Json bad = call("nope");
  EXPECT_EQ(bad["id"], 0);
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(error_of(bad)["kind"], "malformed_frame");
  // `rfind(prefix, 0) == 0` is a starts-with check. Only the prefix is compared, because the rest
  // of the message is the parser's own text.
  EXPECT_EQ(error_of(bad)["message"].get<std::string>().rfind("request is not JSON: ", 0), 0u) << bad.dump();
  // Each row is a body that parses but must be refused, with the echoed id and the complete
  // message. The ids "7", -2 and 2.5 all echo as 0, since only a non-negative integer counts.
  // Method and op names are case-sensitive, so "Read" and "Nodes" are unknown. One bad element
  // spoils a whole list: ids ["N1",1] is refused although N1 exists. A null value is reported as a
  // wrong type and is not treated as an absent parameter.
  struct Case {
    std::string body;
    std::uint64_t id;
    std::string message;
  } cases[] = {
      {R"({"id":3,"method":"sync"})", 3, "unknown store method \"sync\""},
      {R"({"id":4})", 4, "unknown store method \"\""},
      {R"({"id":"7","method":"sync"})", 0, "unknown store method \"sync\""},
      {R"({"id":-2,"method":"sync"})", 0, "unknown store method \"sync\""},
      {R"({"id":2.5,"method":"sync"})", 0, "unknown store method \"sync\""},
      {R"({"id":1,"method":"Read"})", 1, "unknown store method \"Read\""},
      {R"({"id":1,"method":"read_ids","params":{"ids":"a"}})", 1, "read_ids needs ids"},
      {R"({"id":1,"method":"read_ids","params":{"ids":[1]}})", 1, "read_ids ids must contain strings"},
      {R"({"id":1,"method":"read_ids","params":{"ids":["N1",1]}})", 1, "read_ids ids must contain strings"},
      {R"({"id":1,"method":"read_ids","params":{"ids":[]}})", 1, "read_ids needs a non-empty ids list"},
      {R"({"id":1,"method":"commit","params":{}})", 1, "commit needs a version"},
      {R"({"id":1,"method":"commit_rows","params":{"base_version":"v","changed":[{"id":"a"},{"id":"a"}]}})", 1,
       "commit_rows changed id \"a\" appears twice"},
      {R"({"id":1,"method":"commit_rows","params":{"base_version":"v","changed":[],"removed":[1]}})", 1,
       "commit_rows removed id must be a string"},
      {R"({"id":1,"method":"commit_rows","params":{"base_version":"v","changed":[{"id":"N1"}],"removed":["N1"]}})", 1,
       "commit_rows id \"N1\" is both changed and removed"},
      {R"({"id":1,"method":"defaults"})", 1, "pure methods need entries"},
      {R"({"id":1,"method":"write_status","params":{"request_id":""}})", 1, "write_status needs request_id"},
      {R"({"id":1,"method":"read","params":{"filter":null}})", 1,
       "bad filter: invalid type: null, expected struct NodeFilter"},
      {R"({"id":1,"method":"api","params":{}})", 1, "api needs an op"},
      {R"({"id":1,"method":"api","params":{"op":"Nodes"}})", 1, "unknown api op \"Nodes\""},
      {R"({"id":1,"method":"api","params":{"op":"node"}})", 1, "id must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"comments","id":7}})", 1, "id must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"search"}})", 1, "q must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"Comments","id":"N1"}})", 1, "unknown api op \"Comments\""},
      // Parameters are read in order: a mistyped session id is reported before the missing ended-by.
      {R"({"id":1,"method":"api","params":{"op":"session_end","id":"N1","session_id":3}})", 1,
       "session_id must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"session_end","id":"N1","session_id":"s"}})", 1,
       "ended_by must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"comment_create","id":"N1"}})", 1, "api op needs input"},
      {R"({"id":1,"method":"api","params":{"op":"finding_create","id":"N1","input":null}})", 1, "bad input: invalid type: null, expected struct FindingInput"},
      {R"({"id":1,"method":"api","params":{"op":"decision_record"}})", 1, "api op needs event"},
      {R"({"id":1,"method":"api","params":{"op":"finding_resolve"}})", 1, "unknown finding "},
      {R"({"id":1,"method":"api","params":{"op":"rows","fields":"id"}})", 1,
       "bad fields: invalid type: string \"id\", expected a sequence"},
      {R"({"id":1,"method":"api","params":{"op":"node_create"}})", 1, "api op needs input"},
      {R"({"id":1,"method":"api","params":{"op":"node_create","input":null}})", 1,
       "bad input: invalid type: null, expected struct NodeCreateInput"},
      {R"({"id":1,"method":"api","params":{"op":"node_create","input":{"Title":"t","id":"x"}}})", 1,
       "bad input: missing field `title`"},
      {R"({"id":1,"method":"api","params":{"op":"node_batch_update"}})", 1, "api op needs ids"},
      {R"({"id":1,"method":"api","params":{"op":"session_append","id":"N1"}})", 1, "api op needs row"},
      {R"({"id":1,"method":"api","params":{"op":"label_add","id":"N1","name":3}})", 1, "name must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"relation_create","id":"N1"}})", 1, "related must be a string"},
      {R"({"id":1,"method":"api","params":{"op":"relation_create","id":"N1","related":"N2","type":"Blocks"}})", 1,
       "bad type: unknown variant `Blocks`, expected one of `blocks`, `related`, `supersedes`"},
      {R"({"id":1,"method":"api","params":{"op":"relation_create","id":"N1","related":"N2","type":null}})", 1,
       "bad type: invalid type: null, expected string or map"},
      {R"({"id":1,"method":"api","params":{"op":"dispatch_set","id":"N1","dispatch":[]}})", 1,
       "bad dispatch: invalid type: sequence, expected struct Dispatch"},
      {R"({"id":1,"method":"api","params":{"op":"nodes","filter":null}})", 1,
       "bad filter: invalid type: null, expected struct NodeFilter"},
      {R"({"id":1,"method":"api","params":{"op":"nodes","first":-1}})", 1,
       "bad page: invalid value: integer `-1`, expected u64"},
      {R"({"id":1,"method":"api","params":{"op":"nodes","include_archived":null}})", 1,
       "bad page: invalid type: null, expected a boolean"},
  };
  // The body is attached to every check, because one loop covers all the rows and a bare mismatch
  // would not tell which request failed.
  for (const auto& c : cases) {
    Json r = call(c.body);
    EXPECT_EQ(r["id"], c.id) << c.body;
    EXPECT_EQ(r["ok"], false) << c.body;
    EXPECT_EQ(error_of(r)["kind"], "invalid") << c.body;
    EXPECT_EQ(error_of(r)["message"], c.message) << c.body;
  }
}

TEST_F(DispatchTest, TypedApiWritesAndPages) {
  // Wraps the parameters in an api request and unwraps the result. It uses EXPECT and not ASSERT
  // because a fatal assertion can only stand in a function returning void, and this lambda returns
  // a value.
  auto api = [&](const std::string& params) {
    Json r = call(R"({"id":5,"method":"api","params":)" + params + "}");
    EXPECT_EQ(r["ok"], true) << params << " " << r.dump();
    return r["result"];
  };
  // The starting number is read and not assumed, and later checks are offsets from it. Each write
  // that takes effect adds one.
  std::int64_t v0 = api(R"({"op":"version"})")["version"];
  Json made = api(R"({"op":"node_create","input":{"id":"N3","title":"Third node"}})");
  EXPECT_EQ(made["success"], true);
  EXPECT_EQ(made["node"]["slug"], "third-node");
  EXPECT_EQ(made["version"], v0 + 1);
  // Nothing to do answers success false, no node and the version, and writes nothing.
  Json none = api(R"({"op":"node_update","input":{"title":"x"}})");  // no id: the empty id
  // The version is still v0 + 1, the value left by the create above, which shows that the update
  // without an id wrote nothing.
  EXPECT_EQ(none, Json::parse(R"({"success":false,"node":null,"version":)" + std::to_string(v0 + 1) + "}"));
  Json label = api(R"({"op":"label_add","id":"N1","name":"red"})");
  EXPECT_EQ(label["node"]["tags"], Json::parse(R"(["red"])"));
  Json rel = api(R"({"op":"relation_create","id":"N1","related":"N2"})");
  EXPECT_EQ(rel["node"]["related"], Json::parse(R"(["N2"])"));
  // The ids are sent as N2, N1 but the reply lists N1 first, so the answer does not follow the
  // request's order. The batch changes two nodes yet moves the version by one: create, label,
  // relation and batch together give the v0 + 4 expected below.
  Json batch = api(R"({"op":"node_batch_update","ids":["N2","N1"],"input":{"priority":"p1"}})");
  ASSERT_EQ(batch["node"].size(), 2u);
  EXPECT_EQ(batch["node"][0]["id"], "N1");
  // The page read sees every write at once (no stale cache), and a walk visits each node once.
  std::vector<std::string> seen;
  Json after = nullptr;
  // Three nodes at two per page take two rounds: N1 and N2 with a next page, then N3 without one,
  // which breaks the loop. The limit of five keeps a cursor that fails to advance from looping
  // forever, and the repeated ids would then fail the comparison with `seen`.
  for (int i = 0; i < 5; ++i) {
    Json params = Json::parse(R"({"op":"nodes","first":2,"filter":{}})");
    // The first request leaves `after` out altogether and does not send null. Later rounds pass
    // back the end cursor of the page before.
    if (!after.is_null()) params["after"] = after;
    Json page = api(params.dump());
    for (const auto& n : page["nodes"]) seen.push_back(n["id"]);
    EXPECT_EQ(page["version"], v0 + 4);
    EXPECT_EQ(page["page_info"]["has_previous_page"], i > 0);
    if (!page["page_info"]["has_next_page"].get<bool>()) break;
    after = page["page_info"]["end_cursor"];
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"N1", "N2", "N3"}));
  // Only N1 was given the label, so one node comes back. Its p1 priority came from the batch
  // update, so this also shows that the later write kept the tag.
  Json red = api(R"({"op":"nodes","filter":{"label":"red"}})");
  ASSERT_EQ(red["nodes"].size(), 1u);
  EXPECT_EQ(red["nodes"][0]["priority"], "p1");
  // The reply carries the node that was removed, so a caller can still see what it deleted. The
  // listing below confirms that two nodes remain.
  Json gone = api(R"({"op":"node_delete","id":"N3"})");
  EXPECT_EQ(gone["node"]["id"], "N3");
  EXPECT_EQ(api(R"({"op":"nodes"})")["nodes"].size(), 2u);
}

TEST_F(DispatchTest, TypedApiReadsSideRecordsAndDecisions) {
  auto api = [&](const std::string& params) {
    Json r = call(R"({"id":6,"method":"api","params":)" + params + "}");
    EXPECT_EQ(r["ok"], true) << params << " " << r.dump();
    return r["result"];
  };
  const std::int64_t v0 = api(R"({"op":"version"})")["version"];

  // The node read finds by id, projects on the caller's list and answers null for no node.
  Json one = api(R"({"op":"node","id":"N2","fields":["title"]})");
  // The whole result is compared, so the id used for the lookup must be absent: only the listed
  // field is returned, with the version beside it.
  EXPECT_EQ(one, Json::parse(R"({"node":{"title":"Second node of the door"},"version":)" + std::to_string(v0) + "}"));
  EXPECT_TRUE(api(R"({"op":"node","id":"N9"})")["node"].is_null());
  // The two words are not adjacent in "Second node of the door", yet it matches. N1 also contains
  // "door" but is not returned, so one matching word is not enough. The rows are plain ids, not
  // objects.
  EXPECT_EQ(api(R"({"op":"search","q":"second door"})")["rows"], Json::parse(R"(["N2"])"));

  Json archived = api(R"({"op":"node_archive","id":"N1"})");
  EXPECT_EQ(archived["success"], true);
  EXPECT_TRUE(archived["node"]["archived_at"].is_string());
  EXPECT_TRUE(api(R"({"op":"node_unarchive","id":"N1"})")["node"]["archived_at"].is_null());
  // Archive and unarchive each moved the version once, giving v0 + 2. Archiving an id that does
  // not exist leaves it there and answers with success false, not with an error.
  EXPECT_EQ(api(R"({"op":"node_archive","id":"N9"})"),
            Json::parse(R"({"success":false,"node":null,"version":)" + std::to_string(v0 + 2) + "}"));

  api(R"({"op":"session_append","id":"N1","row":{"phase":"work","harness":"claude","session_id":"s-1","started_at":"2026-01-01T00:00:00Z"}})");
  // The session is found by its session_id among the node's sessions, so the row appended just
  // above has to exist first. The given ended_at is stored as sent.
  Json ended = api(R"({"op":"session_end","id":"N1","session_id":"s-1","ended_by":"done","ended_at":"2026-01-01T01:00:00Z"})");
  EXPECT_EQ(ended["success"], true);
  EXPECT_EQ(ended["node"]["sessions"][0]["ended_at"], "2026-01-01T01:00:00Z");

  // A comment sent through the keeper never speaks as the operator, whatever it claims.
  Json commented = api(R"({"op":"comment_create","id":"N2","input":{"body":"looked at it","author":"user"}})");
  EXPECT_EQ(commented["success"], true);
  Json thread = api(R"({"op":"comments","id":"N2"})");
  ASSERT_EQ(thread["nodes"].size(), 1u) << thread.dump();
  // The comment is sent with its words under `body` but comes back with them under `text`. A
  // caller cannot send a thread entry back as input unchanged.
  EXPECT_EQ(thread["nodes"][0]["text"], "looked at it") << thread.dump();
  EXPECT_EQ(thread["nodes"][0]["author"], "agent");
  EXPECT_EQ(thread["page_info"]["has_next_page"], false);

  Json made = api(R"({"op":"finding_create","id":"N2","input":{"body":"the cache is never cleared"}})");
  // Unlike the node writes, a finding reply has no success member. It names the node and the
  // finding, and the finding id is what the resolve calls below need.
  EXPECT_FALSE(made.contains("success"));
  EXPECT_EQ(made["node_id"], "N2");
  const std::string fid = made["finding_id"];
  EXPECT_EQ(api(R"({"op":"findings_list","open_only":true})")["findings"].size(), 1u);
  Json resolved = api(R"({"op":"finding_resolve","id":")" + fid + R"(","session":"s-2"})");
  EXPECT_EQ(resolved["status"], "resolved");
  // Resolving twice is not an error: the second call reports already_resolved. It also leaves out
  // `session`, so that parameter is not required here.
  EXPECT_EQ(api(R"({"op":"finding_resolve","id":")" + fid + R"("})")["status"], "already_resolved");
  EXPECT_EQ(api(R"({"op":"findings_list","id":"N2","open_only":true})")["findings"].size(), 0u);
  // Only JSON true means open only.
  EXPECT_EQ(api(R"({"op":"findings_list","id":"N2","open_only":"true"})")["findings"].size(), 1u);

  const Json event = Json::parse(
      R"({"ts":"2026-01-02T03:04:05.678+00:00","type":"operator_decision","source":"target",)"
      R"("data":{"decision_id":"d-00000001","decision":"ship it","subject":"N1","question_id":"q-1"}})");
  Json recorded = api(Json{{"op", "decision_record"}, {"event", event}}.dump());
  EXPECT_EQ(recorded["success"], true);
  // The recorded event must equal the one sent, so a supplied timestamp and source come back
  // unaltered.
  EXPECT_EQ(recorded["event"], event);
  // This event has neither `ts` nor `source` and is still accepted and counted among the two
  // decisions below.
  api(Json{{"op", "decision_record"},
           {"event", Json::parse(R"({"type":"operator_decision","data":{"decision_id":"d-00000002","decision":"no",)"
                                 R"("subject":"N2","question_id":"q-2"}})")}}
          .dump());
  EXPECT_EQ(api(R"({"op":"decisions"})")["rows"].size(), 2u);
  Json picked = api(R"({"op":"decisions","decision_id":"d-00000002"})")["rows"];
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0]["decision"], "no");
  // With a node the decision id is not applied.
  Json linked = api(R"({"op":"decisions","node":"N1","decision_id":"d-00000002"})")["rows"];
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["decision"], "ship it");
}

TEST_F(DispatchTest, ReadIdsByIdCaseAndSlug) {
  Json all = call(R"({"id":1,"method":"read"})");
  ASSERT_EQ(all["ok"], true) << all.dump();
  std::string slug2 = all["result"]["entries"][1]["slug"];
  // The third id is a placeholder, replaced by N2's real slug, which is only known once the store
  // has been read.
  Json req = Json::parse(R"({"id":9,"method":"read_ids","params":{"ids":["N1","n1","","zz"]}})");
  req["params"]["ids"][2] = slug2;
  Json r = call(*st, req);
  ASSERT_EQ(r["ok"], true) << r.dump();
  const Json& e = r["result"]["entries"];
  // Four ids give three entries and one missing. N1 and n1 both resolve to the same node and it
  // appears twice, so entries are not merged and they follow the order of the request.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["id"], "N1");
  EXPECT_EQ(e[1]["id"], "N1");
  EXPECT_EQ(e[2]["id"], "N2");
  EXPECT_EQ(r["result"]["missing"], Json::parse(R"(["zz"])"));
}

TEST_F(DispatchTest, ReadFormsAgree) {
  struct Case {
    std::string params;
  } cases[] = {{"{}"}, {R"({"filter":{"id_in":["N2"]}})"}, {R"({"fields":["id","title"]})"},
               {R"({"include_archived":false})"}};
  // Whole replies are compared, so both requests carry the same id. With different ids they could
  // never be equal.
  for (const auto& c : cases) {
    Json a = call(R"({"id":1,"method":"read","params":)" + c.params + "}");
    Json b = call(R"({"id":1,"method":"read_strict","params":)" + c.params + "}");
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a, b) << c.params;
  }
  Json only_id = call(R"({"id":1,"method":"read","params":{"fields":["id"]}})");
  for (const auto& e : only_id["result"]["entries"]) EXPECT_EQ(e.size(), 1u) << e.dump();
  // An empty field list does not mean "all fields": every row is kept but loses all its members
  // and becomes {}.
  Json none = call(R"({"id":1,"method":"read","params":{"fields":[]}})");
  for (const auto& e : none["result"]["entries"]) EXPECT_EQ(e, Json::object());
  // Two of the rows, filtered, without the cache.
  Json filtered = call(R"({"id":1,"method":"read","params":{"filter":{"id_in":["N2"]}}})");
  ASSERT_EQ(filtered["result"]["entries"].size(), 1u);
  EXPECT_EQ(filtered["result"]["entries"][0]["id"], "N2");
}

TEST_F(DispatchTest, ReadingAloneHoldsOnlyTheReading) {
  // Gives N1 details and a plan path before the read, so that at least one row has content for
  // `_reading` to be present on.
  Json w = call(R"({"id":1,"method":"op","params":{"name":"update_fields","params":{"node_id":"N1","fields":{"details":"Some words on the node.","plan_path":"/plans/n1.md"}}}})");
  ASSERT_EQ(w["ok"], true) << w.dump();
  Json r = call(R"({"id":1,"method":"read","params":{"fields":["_reading"]}})");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The loop alone would also pass if every row came back empty. This flag makes the test demand
  // that some row really holds `_reading`.
  bool any = false;
  for (const auto& e : r["result"]["entries"]) {
    for (auto& [k, v] : e.items()) EXPECT_EQ(k, "_reading");
    any = any || e.contains("_reading");
  }
  EXPECT_TRUE(any) << r.dump();
}

TEST_F(DispatchTest, ApiRowsAnswersProjectedRowsWithTheVersion) {
  Json w = call(R"({"id":1,"method":"api","params":{"op":"session_append","id":"N2","row":{"phase":"do","harness":"claude","session_id":"s-2"}}})");
  ASSERT_EQ(w["ok"], true) << w.dump();
  // Joins the row ids in reply order with a comma after each, so one string comparison checks both
  // the members and their order. A row without an id shows up as "?".
  const auto ids = [](const Json& rows) {
    std::string out;
    for (const auto& r : rows) out += r.value("id", "?") + ",";
    return out;
  };
  Json whole = call(R"({"id":1,"method":"api","params":{"op":"rows"}})");
  ASSERT_EQ(whole["ok"], true) << whole.dump();
  EXPECT_EQ(ids(whole["result"]["rows"]), "N1,N2,");
  EXPECT_TRUE(whole["result"]["rows"][1].contains("sessions"));
  // The api replies carry the value of `api_version`, not the string version used by the read and
  // commit methods.
  EXPECT_EQ(whole["result"]["version"], *jiv::backlog::api_version(jiv::graph_test::graph()));

  // A field list keeps only the asked members, though the filter reads others.
  Json some = call(R"({"id":1,"method":"api","params":{"op":"rows","filter":{"session_id":"s-2"},"fields":["title","sessions"]}})");
  ASSERT_EQ(some["ok"], true) << some.dump();
  ASSERT_EQ(some["result"]["rows"].size(), 1u) << some.dump();
  const Json& row = some["result"]["rows"][0];
  EXPECT_EQ(row.size(), 2u) << row.dump();
  EXPECT_EQ(row["title"], "Second node of the door");
  EXPECT_EQ(row["sessions"][0]["session_id"], "s-2");
  Json bad = call(R"({"id":1,"method":"api","params":{"op":"rows","filter":5}})");
  EXPECT_EQ(bad["ok"], false) << bad.dump();
  EXPECT_EQ(error_of(bad)["message"].get<std::string>().rfind("bad filter: ", 0), 0u) << bad.dump();
}

TEST_F(DispatchTest, StaleRowCommitsConflictAndWriteNothing) {
  // A begin reply is a snapshot to edit from: the version, the rows and a digest for each row id.
  // The commits below all send this same version, which is stale once the other writer has run.
  Json begun = call(R"({"id":1,"method":"begin"})");
  ASSERT_EQ(begun["ok"], true) << begun.dump();
  const std::string base = begun["result"]["version"];
  Json digests = begun["result"]["base_digests"];
  ASSERT_TRUE(digests.contains("N1") && digests.contains("N2")) << digests.dump();
  // Another writer (another process's state) changes N1.
  auto other = fresh();
  // The note changes N1 only. N1's digest therefore no longer holds while N2's still does, and the
  // rest of the test depends on that difference.
  Json foreign = call(*other, Json::parse(R"({"id":2,"method":"op","params":{"name":"append_progress_note","params":{"node_id":"N1","note":"theirs"}}})"));
  ASSERT_EQ(foreign["ok"], true) << foreign.dump();
  std::string moved = version();
  ASSERT_NE(moved, base);

  Json n1 = begun["result"]["entries"][0];
  n1["title"] = "Mine";
  Json req = Json::object();
  req["id"] = 3;
  req["method"] = "commit_rows";
  req["params"] = {{"base_version", base}, {"changed", Json::array({n1})}, {"removed", Json::array()},
                   {"base_digests", digests}};
  // With digests sent, the conflict names just the touched row that moved. The version check that
  // follows proves the refusal left the other writer's state in place.
  Json r = call(*st, req);
  EXPECT_EQ(error_of(r)["kind"], "conflict") << r.dump();
  EXPECT_EQ(error_of(r)["message"],
            "graph conflict on N1; nothing was written - confirm with `jiv backlog get <id>`, then retry");
  EXPECT_EQ(version(), moved);
  // Without digests a stale version conflicts on every touched id.
  req["params"].erase("base_digests");
  req["params"]["removed"] = Json::array({"N2"});
  Json all = call(*st, req);
  EXPECT_EQ(error_of(all)["message"],
            "graph conflict on N1, N2; nothing was written - confirm with `jiv backlog get <id>`, then retry");
  EXPECT_EQ(version(), moved);
  // Digests that still hold let a stale version through: N2 alone, a new row beside it.
  Json n2 = begun["result"]["entries"][1];
  n2["title"] = "Second, retitled";
  req["params"] = {{"base_version", base},
                   {"changed", Json::array({n2, node("N3", "A third node of the door")})},
                   {"removed", Json::array()},
                   {"base_digests", digests}};
  Json ok = call(*st, req);
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  Json read = call(R"({"id":1,"method":"read"})");
  const Json& e = read["result"]["entries"];
  // The refused commits left no trace: N1 is still there despite the earlier conflict, and N2
  // survived the refused removal.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1]["title"], "Second, retitled");
  EXPECT_EQ(e[2]["id"], "N3");
}

TEST_F(DispatchTest, FieldUpdatesAreAllOrNothing) {
  std::string before = version();
  // A title of three spaces counts as empty, so trimming decides and not the length of the string.
  Json blank = call(R"({"id":1,"method":"op","params":{"name":"update_fields","params":{"node_id":"N1","fields":{"title":"   "}}}})");
  EXPECT_EQ(error_of(blank)["kind"], "empty_field_update");
  EXPECT_EQ(error_of(blank)["message"],
            "a field update carries no value: refusing to write an empty value to 'title': pass real content; clearing "
            "a populated field is a separate explicit operation");
  // The first two fields are valid and only `details` is a number. The unchanged version shows
  // that the fields before the bad one were not written either.
  Json third = call(R"({"id":1,"method":"op","params":{"name":"update_fields","params":{"node_id":"N1","fields":{"project":"p","cwd":"/w","details":5}}}})");
  EXPECT_EQ(error_of(third)["kind"], "empty_field_update") << third.dump();
  EXPECT_EQ(version(), before);
  // A null field is skipped and does not cause a refusal, unlike the blank string above. Of the
  // two fields sent, one is applied.
  Json ok = call(R"({"id":1,"method":"op","params":{"name":"update_fields","params":{"node_id":"N1","fields":{"project":"p","cwd":null}}}})");
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["result"]["op"]["applied"], 1);
  EXPECT_EQ(ok["result"]["outcome"]["is_canonical"], false);
  EXPECT_EQ(ok["result"]["outcome"]["dropped"], 0);
}

TEST_F(DispatchTest, ParallelNotesFromTwoWritersBothLand) {
  // Two separate states are used so that neither writer sees the other's memory. Both notes can
  // only land if the later write builds on what the earlier one stored.
  auto a = fresh(), b = fresh();
  Json ra, rb;
  // The text is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  auto note = [](const char* text) {
    return Json::parse(std::string(R"({"id":1,"method":"op","params":{"name":"append_progress_note","params":{"node_id":"N1","note":")") +
                       text + "\"}}}");
  };
  // Each thread writes its own reply variable, and the checks wait until both are joined, so the
  // replies need no lock.
  std::thread ta([&] { ra = gk::handle_request(*a, note("one").dump()); });
  std::thread tb([&] { rb = gk::handle_request(*b, note("two").dump()); });
  ta.join();
  tb.join();
  ASSERT_EQ(ra["ok"], true) << ra.dump();
  ASSERT_EQ(rb["ok"], true) << rb.dump();
  Json r = call(R"({"id":1,"method":"read_ids","params":{"ids":["N1"]}})");
  const Json& notes = r["result"]["entries"][0]["progress_notes"];
  ASSERT_TRUE(notes.is_array()) << r.dump();
  std::vector<std::string> texts;
  for (const auto& n : notes) texts.push_back(n.is_string() ? n.get<std::string>() : n.dump());
  // The count catches a lost or doubled note, and the two searches check the texts. Their order is
  // left open because either thread may finish first.
  EXPECT_EQ(texts.size(), 2u) << notes.dump();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "one"), texts.end()) << notes.dump();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "two"), texts.end()) << notes.dump();
}

TEST_F(DispatchTest, OpGuardsOnTheCallersVersion) {
  std::string before = version();
  // The guard compares the caller's base_version before the op takes effect. A value that does not
  // match the graph ends in a conflict.
  Json stale = call(R"({"id":1,"method":"op","params":{"name":"end_mission","base_version":"sqlite:old","params":{"node_id":"N1"}}})");
  EXPECT_EQ(error_of(stale)["kind"], "conflict");
  EXPECT_EQ(error_of(stale)["message"], "version conflict: the graph changed since the caller's snapshot");
  Json req = Json::parse(R"({"id":1,"method":"op","params":{"name":"find_for_pr","params":{"pr_number":7}}})");
  req["params"]["base_version"] = before;
  Json found = call(*st, req);
  ASSERT_EQ(found["ok"], true) << found.dump();
  // No node carries pull request 7, so the op finds nothing and still succeeds. The outcome holds
  // both seeded rows, not only the matching ones.
  EXPECT_EQ(found["result"]["op"]["ids"], Json::array());
  EXPECT_EQ(found["result"]["outcome"]["entries"].size(), 2u);
  Json unknown = call(R"({"id":1,"method":"op","params":{"name":"canonicalize"}})");
  EXPECT_EQ(error_of(unknown)["message"], "unknown op \"canonicalize\"");
  Json nameless = call(R"({"id":1,"method":"op","params":{}})");
  EXPECT_EQ(error_of(nameless)["message"], "op needs a name");
}

TEST_F(DispatchTest, PlanRefsAndSmallMethods) {
  Json refs = call(R"({"id":1,"method":"plan_refs"})");
  ASSERT_EQ(refs["ok"], true) << refs.dump();
  ASSERT_EQ(refs["result"]["entries"].size(), 2u);
  EXPECT_EQ(refs["result"]["entries"][0]["id"], "N1");
  EXPECT_TRUE(refs["result"]["entries"][0]["cwd"].is_null());
  // With no params at all the answer is a null path and not an error.
  Json norm = call(R"({"id":1,"method":"normalize_plan_path"})");
  EXPECT_EQ(norm["result"], Json::parse(R"({"path":null})"));
  Json order = call(R"({"id":1,"method":"canonical_field_order"})");
  // The count and the first and last names pin the list: 73 fields, so the last index is 72.
  // Adding or moving a field means changing these lines too.
  EXPECT_EQ(order["result"]["fields"].size(), 73u);
  EXPECT_EQ(order["result"]["fields"][0], "id");
  EXPECT_EQ(order["result"]["fields"][72], "queued_reason");
  Json exported = call(R"({"id":1,"method":"export_status"})");
  EXPECT_EQ(exported["result"]["version"], version());
  // An archive path that does not exist reads as an empty archive, not as a failure. The
  // serialized text is matched exactly, including the two-space indent and the final newline.
  Json archive = call(R"({"id":1,"method":"read_archive","params":{"path":"/nowhere/graph-archive.json"}})");
  EXPECT_EQ(archive["result"]["entries"], Json::array());
  EXPECT_EQ(archive["result"]["serialized"], "{\n  \"entries\": []\n}\n");
}

TEST_F(DispatchTest, LedgerBackstopAnswersTheReportOverTheCachedGraph) {
  const auto home = jiv::testing::tree() / "ledger";
  // The lock object is created before the first ledger call and lives to the end of the test, so
  // it covers every request made below.
  jiv::ledger_axes::testing::ScopedLedgerLock lock(home / "ledger.lock");
  const std::string ledger = (home / "ledger.json").string();
  Json created = call(Json{{"id", 5},
                           {"method", "ledger_backstop"},
                           {"params", {{"ledger_path", ledger}, {"node_id", "N1"}, {"pr_number", 3}}}}
                     .dump());
  EXPECT_EQ(created["id"], 5);
  EXPECT_EQ(created["result"]["outcome"], "created") << created.dump();
  EXPECT_EQ(created["result"]["fill"]["scanned"], 1) << created.dump();
  auto doc = Json::parse(jiv::testing::read_file(ledger));
  ASSERT_EQ(doc["entries"].size(), 1u);
  EXPECT_EQ(doc["entries"][0]["graph_node_id"], "N1");
  // The same node and pull request are sent again, and the outcome changes from created to
  // already-present, so a caller may repeat the request.
  Json again = call(Json{{"id", 6},
                         {"method", "ledger_backstop"},
                         {"params", {{"ledger_path", ledger}, {"node_id", "N1"}, {"pr_number", 3}}}}
                     .dump());
  EXPECT_EQ(again["result"]["outcome"], "already-present") << again.dump();
  Json r = call(R"({"id":7,"method":"ledger_backstop","params":{"node_id":"N1"}})");
  EXPECT_EQ(error_of(r), Json::parse(R"({"kind":"invalid","message":)"
                                     R"x("ledger_path is required (the caller passes paths.ledger_json())"})x"))
      << r.dump();
  // A graph that cannot be read refuses with the store's own words, as invalid.
  auto dir = jiv::testing::tree() / "broken";
  // The broken graph gets its own directory, so the seeded graph stays intact. The state is opened
  // on graph.json, but the refusal names the graph.db beside it, which is where the bad content is
  // put.
  std::filesystem::create_directories(dir);
  jiv::testing::write_file(dir / "graph.db", "not a database");
  auto broken = jiv::store_exec::fresh_store_state(dir / "graph.json", false, std::chrono::seconds(5), std::nullopt);
  // The params lack ledger_path as well, yet the error is about the graph. The graph is therefore
  // read before the parameters are checked.
  Json refused = call(*broken, Json::parse(R"({"id":6,"method":"ledger_backstop","params":{}})"));
  EXPECT_EQ(error_of(refused)["kind"], "invalid") << refused.dump();
  EXPECT_EQ(error_of(refused)["message"].get<std::string>().rfind("graph at " + (dir / "graph.db").string() +
                                                                      " could not be read: ",
                                                                  0),
            0u)
      << refused.dump();
}

TEST_F(DispatchTest, ReadySelectionNeedsLiveClaims) {
  // A claims root that is a file cannot be listed.
  jiv::testing::write_file(jiv::testing::tree() / "claims-file", "x");
  {
    // The inner block ends the override's scope, so the bad claims root applies only to the
    // requests made inside it.
    jiv::testing::EnvScope env("JIV_CLAIMS_ROOT", (jiv::testing::tree() / "claims-file").string());
    Json r = call(R"({"id":1,"method":"ready"})");
    EXPECT_EQ(error_of(r)["kind"], "claims_unavailable") << r.dump();
    EXPECT_EQ(error_of(r)["message"].get<std::string>().rfind(
                  "live claim state is unavailable; ready selection refused: ", 0),
              0u);
    // With the claimed set given, no claim is read and the selection answers.
    Json given = call(R"({"id":1,"method":"ready","params":{"claimed":[]}})");
    EXPECT_TRUE(given["result"].contains("rows")) << given.dump();
    EXPECT_TRUE(given["result"].contains("drops")) << given.dump();
  }
}

TEST_F(DispatchTest, ReadyAnswersTheSelectionTheBoardAndItsRefusals) {
  // These rows travel in the request and are selected from in place of the seeded graph. They
  // cover an epic, a child that takes its priority from that epic, a plain task, and one that will
  // be claimed.
  Json entries = Json::array({
      Json{{"id", "ab-e1"}, {"type", "epic"}, {"status", "in_progress"}, {"priority", "p0"}},
      Json{{"id", "ab-1"}, {"type", "task"}, {"status", "ready"}, {"difficulty", "low"}, {"parent", "ab-e1"},
           {"created_at", "2024-01-01T00:00:00Z"}},
      Json{{"id", "ab-2"}, {"type", "task"}, {"status", "ready"}, {"difficulty", "low"},
           {"created_at", "2024-03-01T00:00:00Z"}},
      Json{{"id", "ab-3"}, {"type", "task"}, {"status", "ready"}, {"difficulty", "low"}},
  });
  // `params` is taken by value, so adding the shared settings does not touch the caller's object.
  // A given `now_ms` keeps the outcome independent of the clock: ab-2, created on 2024-03-01, is
  // 92 days old at that time, far below the 3650-day limit.
  auto ready = [&](Json params) {
    params["entries"] = entries;
    params["claimed"] = Json::array({"ab-3"});
    params["all"] = true;
    params["now_ms"] = 1'717'200'000'000;  // 2024-06-01
    params["staleness_days"] = 3650;  // nothing here goes stale
    return call(Json{{"id", 1}, {"method", "ready"}, {"params", params}}.dump());
  };
  Json plain = ready(Json::object());
  std::vector<std::string> ids;
  for (const auto& r : plain["result"]["rows"]) ids.push_back(r["id"]);
  // Four entries leave two rows: ab-e1 is not offered, and ab-3 is in the claimed set.
  EXPECT_EQ(ids, (std::vector<std::string>{"ab-1", "ab-2"})) << plain.dump();
  // A claimed task must be accounted for among the drops and not simply vanish, so the loop looks
  // for ab-3 there.
  bool claimed_dropped = false;
  for (const auto& d : plain["result"]["drops"]) {
    EXPECT_EQ(d.size(), 3u);
    claimed_dropped = claimed_dropped || d["id"] == "ab-3";
  }
  EXPECT_TRUE(claimed_dropped) << plain.dump();

  // ab-1 was created on 2024-01-01, before the 2024-02-01 bound, and falls out. ab-2 from March
  // stays.
  Json filtered = ready(Json{{"filter_args", Json::array({"--created-after=2024-02-01"})}});
  ASSERT_EQ(filtered["result"]["rows"].size(), 1u) << filtered.dump();
  EXPECT_EQ(filtered["result"]["rows"][0]["id"], "ab-2");

  // `filter_args` is a plain string here, not the array used above, and the request still answers,
  // so the board does not read it.
  Json board = ready(Json{{"board", true}, {"filter_args", "ignored on the board"}});
  EXPECT_EQ(board["result"]["underway"], Json::array()) << board.dump();  // no child shows progress
  // ab-1 has no priority of its own and takes p0 from its parent epic. ab-2 has neither a priority
  // nor a parent and is left out of the map.
  EXPECT_EQ(board["result"]["effective_priority"], Json({{"ab-1", "p0"}})) << board.dump();
  // The board lists all four ids, including the epic and the claimed task that the plain selection
  // leaves out.
  EXPECT_EQ(board["result"]["ids"].size(), 4u);

  Json bad_filter = ready(Json{{"filter_args", Json::array({"--since=3d"})}});
  EXPECT_EQ(error_of(bad_filter)["kind"], "invalid");
  EXPECT_EQ(error_of(bad_filter)["message"].get<std::string>().rfind("ready filter: unknown flag --since; accepted: ", 0),
            0u)
      << bad_filter.dump();
  Json no_parent = ready(Json{{"parent", "ab-zz"}});
  EXPECT_EQ(error_of(no_parent), Json::parse(R"({"kind":"invalid","message":"no such node 'ab-zz'"})")) << no_parent.dump();
}

TEST_F(DispatchTest, EffectiveVerbIsServed) {
  // The verb is derived from the first entry: difficulty high gives /blueprint, and the note
  // spells out that reason. Without entries there is nothing to derive from, and the call below is
  // refused.
  Json r = call(R"({"id":1,"method":"effective_verb","params":{"entries":[{"id":"ab-1","difficulty":"high"}]}})");
  EXPECT_EQ(r["result"], Json::parse(R"x({"verb":"/blueprint","note":"verb=lifecycle(intake difficulty=high -> /blueprint)"})x"))
      << r.dump();
  Json none = call(R"({"id":1,"method":"effective_verb","params":{}})");
  EXPECT_EQ(error_of(none), Json::parse(R"({"kind":"invalid","message":"effective_verb needs entries[0]"})")) << none.dump();
}

}  // namespace

namespace {

// Kept at namespace scope because a MethodHandler is a plain function pointer and cannot capture a
// variable of the test.
std::vector<Json> g_hooked_params;

// Records the params before deciding, so a refused call is counted too. A `refuse` member of any
// value picks the failure path, whose kind and message become the reply's error.
gk::Out<Json> record_hooked(gk::StoreState&, const Json& params) {
  g_hooked_params.push_back(params);
  if (params.is_object() && params.contains("refuse")) return jiv::Err(gk::Fail{"unreadable", "hooked refusal"});
  return Json::parse(R"({"served":true})");
}

// A method served from above the keeper is unknown until its program installs
// the handler; then the handler sees the request's params (null when absent)
// and its answer or refusal is the reply.
TEST_F(DispatchTest, InstalledMethodHandlerServesItsMethod) {
  // This check has to come before the install below, since the method is unknown only until then.
  Json before = call(R"({"id":3,"method":"dispatch_hook_probe"})");
  EXPECT_EQ(error_of(before)["message"], "unknown store method \"dispatch_hook_probe\"");
  gk::set_method_handler("dispatch_hook_probe", &record_hooked);
  g_hooked_params.clear();
  Json ok = call(R"({"id":4,"method":"dispatch_hook_probe","params":{"op":"x"}})");
  EXPECT_EQ(ok, Json::parse(R"({"id":4,"ok":true,"result":{"served":true}})"));
  Json bare = call(R"({"id":5,"method":"dispatch_hook_probe"})");
  EXPECT_EQ(bare["ok"], true);
  Json refused = call(R"({"id":6,"method":"dispatch_hook_probe","params":{"refuse":1}})");
  EXPECT_EQ(refused, Json::parse(R"({"id":6,"ok":false,"error":{"kind":"unreadable","message":"hooked refusal"}})"));
  // Three calls reached the handler: the one with params, the bare one and the refused one. The
  // unknown call made before the install did not.
  ASSERT_EQ(g_hooked_params.size(), 3u);
  EXPECT_EQ(g_hooked_params[0], Json::parse(R"({"op":"x"})"));
  EXPECT_TRUE(g_hooked_params[1].is_null());
  // Other methods are not routed to it.
  Json other = call(R"({"id":7,"method":"plan_docs"})");
  EXPECT_EQ(error_of(other)["message"], "unknown store method \"plan_docs\"");
  EXPECT_EQ(g_hooked_params.size(), 3u);
}

}  // namespace
