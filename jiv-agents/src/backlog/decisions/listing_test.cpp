/*
 * Checks the listing first over rows and graphs built in memory, then over a journal written to
 * disk. The early tests call list_core_over, directly or through listed, and look at lanes,
 * lifecycle states, key order, filters and sorting. The later ones write the journal with
 * write_journal and go through list_core and current_law_core, so damaged rows, a missing store
 * and the verdicts are covered too. Tests of an unreadable graph put directories where its files
 * would be.
 */
#include "backlog/decisions/listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "graph/store/graph_path.h"

namespace jiv::backlog::decisions_cli {
namespace {

// With the default authority and a ts from the cutover on, this is a live law. The event type is
// put last, which the key order test depends on.
Json law(const char* id, const char* subject, const char* ts, const char* authority = "operator") {
  return Json{{"decision_id", id}, {"subject", subject}, {"ts", ts}, {"authority_source", authority},
              {"_event_type", "operator_decision"}};
}

// Carries no decision_id of its own; the listing ties it to its decision through
// target_decision_id, ignoring case.
Json retraction(const char* target, const char* ts, const char* reason) {
  return Json{{"target_decision_id", target}, {"ts", ts}, {"reason", reason}, {"_event_type", "decision_retracted"}};
}

// The default graph holds one unrelated node, so the cache is not empty and nothing is read from
// disk. Passing nullopt leaves the listing free to read the graph if a coordination ruling is
// present.
ListOut listed(std::vector<Json> rows, GraphCache graph = graph_store::Rows{Json{{"id", "ab-00000000"}}},
               ListQuery q = {}) {
  return list_core_over(std::move(rows), 0, graph, q);
}

// Compares the id exactly as written, so "D-DD" and "d-dd" differ here. The pointer is into out
// and lasts as long as out does; null means not listed.
const Json* by_id(const ListOut& out, std::string_view id) {
  for (const Json& r : out.rows)
    if (text_of(r, "decision_id") == id) return &r;
  return nullptr;
}

// Keeps the listing's order, so one comparison checks both which rows were kept and how they were
// sorted.
std::vector<std::string> ids(const ListOut& out) {
  std::vector<std::string> v;
  for (const Json& r : out.rows) v.push_back(text_of(r, "decision_id"));
  return v;
}

TEST(DecisionsListing, LanesAndTheLawCutover) {
  struct Case {
    Json row;
    const char* lane;
    const char* state;
  };
  // The first three rows surround the cutover: one second before it, the instant itself, and half
  // a second after, which sorts lower as text. "Operator" fails because authority names are
  // matched with their case. The d-07 row has neither ts nor event type, yet is still listed as a
  // decision. The team and role rows carry prose that leads to no node, hence "unscoped".
  for (const Case& c : std::vector<Case>{
           {law("d-01", "s", "2026-08-20T23:59:59Z"), "unattributed", "unscoped"},
           {law("d-02", "s", "2026-08-21T00:00:00Z"), "law", "live"},
           {law("d-03", "s", "2026-08-21T00:00:00.500Z"), "unattributed", "unscoped"},
           {law("d-04", "s", "2027-01-01T00:00:00Z", "chat_attested"), "law", "live"},
           {law("d-05", "s", "2027-01-01T00:00:00Z", "beastmode"), "grant", "live"},
           {law("d-06", "s", "2027-01-01T00:00:00Z", "Operator"), "unattributed", "unscoped"},
           {Json{{"decision_id", "d-07"}, {"authority_source", "operator"}}, "unattributed", "unscoped"},
           {law("d-08", "policy text", "2027-01-01T00:00:00Z", "team"), "coord", "unscoped"},
           {law("d-09", "policy text", "2027-01-01T00:00:00Z", "role"), "coord", "unscoped"},
       }) {
    EXPECT_EQ(decision_lane(c.row), c.lane) << c.row.dump();
    auto out = listed({c.row});
    ASSERT_EQ(out.rows.size(), 1u) << c.row.dump();
    EXPECT_EQ(out.rows[0]["lane"], c.lane) << c.row.dump();
    EXPECT_EQ(out.rows[0]["lifecycle"], c.state) << c.row.dump();
  }
}

TEST(DecisionsListing, ListedRowsGainTheirKeysInOrderAndLoseTheEventType) {
  auto out = listed({law("d-0a", "s", "2027-01-01T00:00:00Z")});
  ASSERT_EQ(out.rows.size(), 1u);
  // The event type's place is taken by the last key, as a swap-remove leaves it.
  std::vector<std::string> keys;
  for (auto it = out.rows[0].begin(); it != out.rows[0].end(); ++it) keys.push_back(it.key());
  // superseded_by, lane and lifecycle are added after the event type, in that order. Removing the
  // event type moves lifecycle, the last, into fifth place.
  EXPECT_EQ(keys, (std::vector<std::string>{"decision_id", "subject", "ts", "authority_source", "lifecycle",
                                            "superseded_by", "lane"}));
  EXPECT_EQ(out.label, "(all)");
}

TEST(DecisionsListing, RetractionsSupersessionsAndGraduations) {
  const char* t1 = "2027-01-01T00:00:00Z";
  const char* t2 = "2027-02-01T00:00:00Z";
  Json by_b = law("d-bb", "s", t2);
  // Written in capitals to show that the reference is matched without regard to case.
  by_b["supersedes"] = "D-AA";
  Json by_c = law("d-cc", "s", t2);
  by_c["supersedes"] = "d-aa";
  Json by_e = law("d-ee", "s", t1);
  by_e["supersedes"] = "d-dd";
  // The d-aa ruling has two superseders with the same ts, so the id decides: "d-cc" is greater
  // than "d-bb". Of the three retractions of d-dd, two share the later ts, and there the greater
  // reason wins. The retractions follow the decision they end, and the last row's id is in
  // capitals although the graduation table has it in lower case.
  auto out = listed({law("d-aa", "s", t1), by_b, by_c, law("D-DD", "s", t1), by_e, retraction("d-dd", t1, "first"),
                     retraction("d-dd", t2, "a-later"), retraction("d-dd", t2, "b-greater"),
                     law("d-1CA0E711", "s", t1)});
  const Json* aa = by_id(out, "d-aa");
  ASSERT_TRUE(aa);
  EXPECT_EQ((*aa)["lifecycle"], "superseded");
  EXPECT_EQ((*aa)["superseded_by"], "d-cc") << "the greater (ts, id) supersedes";
  const Json* dd = by_id(out, "D-DD");
  ASSERT_TRUE(dd);
  EXPECT_EQ((*dd)["lifecycle"], "retracted") << "a retraction wins over a supersession";
  EXPECT_EQ((*dd)["lifecycle_reason"], "b-greater");
  EXPECT_EQ((*dd)["superseded_by"], "d-ee");
  const Json* grad = by_id(out, "d-1CA0E711");
  ASSERT_TRUE(grad);
  EXPECT_EQ((*grad)["lifecycle"], "retired");
  EXPECT_EQ((*grad)["lifecycle_reason"], "graduated to enforced artifact");
  EXPECT_EQ((*grad)["lifecycle_evidence"]["marker"],
            "test_passed:cli/tests/integration/test_graph_cli.py::test_new_p0_requires_breaking_acknowledgment");
  // at() throws on a missing key, so this also checks that superseded_by is present as null and
  // not left out.
  EXPECT_EQ(by_id(out, "d-bb")->at("superseded_by"), nullptr);
}

TEST(DecisionsListing, CoordinationLifecycleFollowsItsNodeOrPullRequest) {
  // The ab-33333333 node has no completed_at, so its evidence must come from the supersession. The
  // merged pull request has capitals in its address and status, which must not prevent a match.
  // Two nodes carry number 9, and the one with number 11 has no merge_status.
  graph_store::Rows graph = {
      Json{{"id", "ab-11111111"}, {"slug", "open-one"}, {"status", "in_progress"}},
      Json{{"id", "ab-22222222"}, {"completed_at", "2027-03-01T00:00:00Z"}},
      Json{{"id", "ab-33333333"}, {"superseded_by", "ab-11111111"}, {"supersession", {{"verified_at", "2027-04-01"}}}},
      Json{{"id", "ab-44444444"}, {"pr_number", 7}, {"pr_url", "https://github.com/Acme/Widget/pull/7"},
           {"merge_status", "MERGED"}},
      Json{{"id", "ab-55555555"}, {"pr_number", 9}, {"pr_url", "https://github.com/acme/widget/pull/9"}},
      Json{{"id", "ab-66666666"}, {"pr_number", 9}, {"pr_url", "https://github.com/acme/widget/pull/9"}},
      Json{{"id", "ab-77777777"}, {"pr_number", 11}, {"pr_url", "https://github.com/acme/widget/pull/11"}},
  };
  const char* ts = "2027-01-01T00:00:00Z";
  struct Case {
    const char* subject;
    const char* state;
    const char* evidence;
  };
  // Number 9 is unscoped because two nodes match it, and number 12 because none does. A slug, a
  // node id, the short form with "#" and a full address are each accepted as a subject.
  for (const Case& c : std::vector<Case>{
           {"ab-11111111", "live", nullptr},
           {"open-one", "live", nullptr},
           {"ab-22222222", "expired", "node ab-22222222 closed at 2027-03-01T00:00:00Z"},
           {"ab-33333333", "expired", "node ab-33333333 closed at 2027-04-01"},
           {"acme/widget#7", "expired", "PR acme/widget#7 merged"},
           {"acme/widget#9", "unscoped", nullptr},
           {"https://github.com/acme/widget/pull/11", "live", nullptr},
           {"acme/widget#12", "unscoped", nullptr},
           {"just prose", "unscoped", nullptr},
       }) {
    // The listing takes the cache by reference and may fill it, so each case starts from its own
    // copy.
    GraphCache cache = graph;
    auto out = list_core_over({law("d-c0", c.subject, ts, "agent")}, 0, cache, {});
    ASSERT_EQ(out.rows.size(), 1u) << c.subject;
    EXPECT_EQ(out.rows[0]["lifecycle"], c.state) << c.subject;
    // A ruling that has not expired has no evidence key at all, as opposed to a null one.
    if (c.evidence)
      EXPECT_EQ(out.rows[0]["lifecycle_evidence"], c.evidence) << c.subject;
    else
      EXPECT_FALSE(out.rows[0].contains("lifecycle_evidence")) << c.subject;
  }
}

TEST(DecisionsListing, AnUnreadableGraphLeavesCoordinationRulingsUnknown) {
  // A directory where the graph file should be cannot be read as a graph.
  std::filesystem::create_directories(graph_store::default_graph_path());
  std::filesystem::create_directories(graph_store::default_graph_path().parent_path() / "graph.db");
  const char* ts = "2027-01-01T00:00:00Z";
  // With an empty subject and no expiry_ref there is nothing to look up, so this row stays
  // "unscoped" and the live filter drops it.
  Json no_subject = law("d-c2", "", ts, "team");
  GraphCache cache;
  auto out = list_core_over({law("d-c1", "ab-11111111", ts, "team"), no_subject, law("d-l1", "x", ts)}, 0, cache,
                            {std::nullopt, std::nullopt, "live", false});
  // The failed read must not leave an empty graph behind in the caller's cache.
  EXPECT_FALSE(cache.has_value());
  // The timestamps are equal, so the ids order the rows: "d-l1" is greater than "d-c1" and comes
  // first.
  ASSERT_EQ(ids(out), (std::vector<std::string>{"d-l1", "d-c1"})) << "unknown passes a live filter; unscoped does not";
  EXPECT_EQ(out.rows[1]["lifecycle"], "unknown");
  EXPECT_TRUE(text_of(out.rows[1], "lifecycle_reason").starts_with("the graph could not be read (")) << out.rows[1];
}

TEST(DecisionsListing, TheGraphIsReadOnlyForACoordinationRuling) {
  std::filesystem::create_directories(graph_store::default_graph_path());
  std::filesystem::create_directories(graph_store::default_graph_path().parent_path() / "graph.db");
  GraphCache cache;
  // The one row is a law, so the search for a coordination ruling finds none and the listing goes
  // on without a graph.
  auto out = list_core_over({law("d-l1", "x", "2027-01-01T00:00:00Z")}, 0, cache, {});
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0]["lifecycle"], "live");
}

TEST(DecisionsListing, SubjectAndIdFilters) {
  const char* ts = "2027-01-01T00:00:00Z";
  std::vector<Json> rows = {law("D-ABCD1234", "alpha", ts), law("d-12", "d-12", ts), law("d-0b", " Beta ", ts),
                            law("d-0c", "open-one", ts), law("d-0d", "ab-11111111", ts)};
  graph_store::Rows graph = {Json{{"id", "ab-11111111"}, {"slug", "open-one"}}};
  struct Case {
    const char* subject;
    std::vector<std::string> want;
  };
  // "d-ABCD1234" has the shape of an id and is matched lowered, while "D-ABCD1234" lacks the
  // lower-case prefix and is tried as a subject alone. "d-12" is too short for an id, so it is
  // found through the row whose subject is that text. "open-one" is the slug of ab-11111111, so
  // the rows naming either form are kept, the greater id first.
  for (const Case& c : std::vector<Case>{
           {"d-ABCD1234", {"D-ABCD1234"}},
           {"D-ABCD1234", {}},
           {"d-12", {"d-12"}},
           {"BETA", {"d-0b"}},
           {"open-one", {"d-0d", "d-0c"}},
           {"", {}},
       }) {
    GraphCache cache = graph;
    auto out = list_core_over(rows, 0, cache, {std::string(c.subject), std::nullopt, std::nullopt, false});
    EXPECT_EQ(ids(out), c.want) << c.subject;
    // An empty subject keeps no rows but is still labelled "(all)".
    EXPECT_EQ(out.label, *c.subject ? c.subject : "(all)");
  }
  // A retraction naming the id in lower case retracts the upper-case one.
  auto out = listed({law("D-ABCD1234", "alpha", ts), retraction("d-abcd1234", ts, "gone")});
  EXPECT_EQ(out.rows[0]["lifecycle"], "retracted");
}

TEST(DecisionsListing, NewestFirstDuplicatesOnceAndFilters) {
  // "D-03" has the latest ts, but it repeats the identity of the earlier "d-03" and is dropped.
  // The d-04 ruling predates the cutover, which makes it the one unattributed and unscoped row.
  std::vector<Json> rows = {law("d-01", "s", "2027-01-01T00:00:00Z"), law("d-03", "s", "2027-01-01T00:00:00Z"),
                            law("d-02", "s", "2027-02-01T00:00:00Z"), law("D-03", "s", "2027-05-01T00:00:00Z"),
                            law("d-04", "s", "2026-01-01T00:00:00Z")};
  EXPECT_EQ(ids(listed(rows)), (std::vector<std::string>{"d-02", "d-03", "d-01", "d-04"}));
  EXPECT_EQ(ids(listed(rows, std::nullopt, {std::nullopt, "unattributed", std::nullopt, false})),
            (std::vector<std::string>{"d-04"}));
  EXPECT_EQ(ids(listed(rows, std::nullopt, {std::nullopt, std::nullopt, "unscoped", false})),
            (std::vector<std::string>{"d-04"}));
  // "all" switches the state filter off, so the five rows less the duplicate remain.
  EXPECT_EQ(listed(rows, std::nullopt, {std::nullopt, std::nullopt, "all", true}).rows.size(), 4u);
}

TEST(DecisionsListing, TextForms) {
  EXPECT_EQ(python_str(nullptr), "None");
  EXPECT_EQ(python_str("abc"), "abc");
  EXPECT_EQ(python_str(Json{{"a", 1}}), R"({"a":1})");
  EXPECT_EQ(python_str(true), "true");
  EXPECT_EQ(python_str(3), "3");
  // The null decision and the unlisted "x" are dropped, and decision_id comes first although it
  // was last in the input.
  EXPECT_EQ(review_row(Json{{"lifecycle", "live"}, {"x", 1}, {"decision", nullptr}, {"decision_id", "d-1"}}).dump(),
            R"({"decision_id":"d-1","lifecycle":"live"})");
  EXPECT_EQ(sort_keys(Json::parse(R"({"b":[{"d":1,"c":2}],"a":0})")).dump(), R"({"a":0,"b":[{"c":2,"d":1}]})");
  // "d-ABC" has three digits, one too few. The two long ids have 32 and 33 digits, on either side
  // of the upper bound.
  for (auto [text, want] : std::vector<std::pair<const char*, bool>>{
           {"d-abcd", true}, {"d-ABC", false}, {"d-aBcD12", true}, {"d-12", false}, {"D-abcd", false},
           {"d-abcg", false}, {"d-0123456789abcdef0123456789abcdef", true},
           {"d-0123456789abcdef0123456789abcdef0", false}})
    EXPECT_EQ(decision_id_shaped(text), want) << text;
}

// Writes one line per row, with ts and type lifted into the outer object and the row itself under
// data, less its event type. The extra lines are written untouched, which lets a test add a
// damaged one.
void write_journal(const std::vector<Json>& data, const std::vector<std::string>& extra = {}) {
  std::string text;
  for (const Json& d : data) {
    Json row = d;
    const std::string type = text_of(row, "_event_type").empty() ? "operator_decision" : text_of(row, "_event_type");
    const std::string ts = text_of(row, "ts");
    row.erase("_event_type");
    text += Json{{"ts", ts}, {"type", type}, {"source", "target"}, {"data", row}}.dump() + "\n";
  }
  for (const auto& line : extra) text += line + "\n";
  testing::write_file(decisions_journal(), text);
}

// The listing hides the law rows of other projects and warns when the working
// directory names no project: the tests run where it names "jiv".
void cwd_is_project_jiv_for_the_listing() {
  // The path is dumped as a JSON string so that quotes and backslashes in it are escaped within
  // the YAML. HOME must be set, since a path cannot be made from a null pointer.
  testing::write_file(std::filesystem::path(std::getenv("HOME")) / ".jiv" / "settings.yaml",
                      "work:\n  projects:\n    jiv: {path: " + Json(std::filesystem::current_path().string()).dump() + "}\n");
}

TEST(DecisionsListing, TheStoreIsReadWithItsDamagedRowsCounted) {
  cwd_is_project_jiv_for_the_listing();
  // The extra line parses as JSON, but its data is empty, and the store counts it as damaged.
  write_journal({law("d-aa", "s", "2027-01-01T00:00:00Z")},
                {R"({"ts":"2027-01-01T00:00:00Z","type":"operator_decision","source":"target","data":{}})"});
  GraphCache cache;
  ::testing::internal::CaptureStderr();
  auto out = list_core({}, cache);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->damaged, 1u);
  EXPECT_EQ(ids(*out), (std::vector<std::string>{"d-aa"}));
  EXPECT_EQ(err, "decide: 1 damaged row(s) in " + decisions_journal().string() +
                     " were skipped. Run `jiv backlog decide-reindex` to recover them.\n");
  // Refused although d-aa is a live law of this subject. The capture has already ended, so the
  // notice from this second read is not part of err.
  auto law_answer = current_law_core("s", cache);
  ASSERT_FALSE(law_answer);
  EXPECT_EQ(law_answer.error(), "decision index has 1 damaged row; current law is unknown");
}

TEST(DecisionsListing, UnknownStatesAreRefusedBeforeAnythingIsRead) {
  GraphCache cache;
  // "unknown" is a state a row can have but not one to ask for, "LIVE" fails on its case, and an
  // empty string is not the same as giving no state.
  for (const char* state : {"unknown", "LIVE", ""}) {
    auto out = list_core({std::nullopt, std::nullopt, std::string(state), false}, cache);
    ASSERT_FALSE(out) << state;
    EXPECT_EQ(out.error(), "state must be live, retired, expired, superseded, retracted, unscoped, or all");
  }
  // No journal has been written in this test, and a missing store gives an empty listing rather
  // than an error.
  auto empty = list_core({}, cache);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->rows.empty());
}

TEST(DecisionsListing, CurrentLawVerdicts) {
  // Set before the journal is written, so that writing and reading work under the same setting.
  testing::EnvScope env("JIV_STATE_DIR", (testing::tree() / "nograph").string());
  const char* t1 = "2027-01-01T00:00:00Z";
  const char* t2 = "2027-02-01T00:00:00Z";
  // Both naming laws stand, which makes a conflict. Of the merge rulings, d-04 is retracted and
  // d-06 belongs to the team, so d-03 is left alone. The d-05 ruling predates the cutover and is
  // no law.
  write_journal({law("d-01", "naming", t1), law("d-02", "NAMING ", t2), law("d-03", "merge", t1),
                 law("d-04", "merge", t2), retraction("d-04", t2, "wrong"), law("d-05", "old", "2025-01-01T00:00:00Z"),
                 law("d-06", "merge", t2, "team")});
  struct Case {
    const char* subject;
    const char* status;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"  naming ", "conflict", {"d-02", "d-01"}},
           {"merge", "single", {"d-03"}},
           {"old", "none", {}},
           {"nothing", "none", {}},
       }) {
    GraphCache cache;
    auto answer = current_law_core(c.subject, cache);
    ASSERT_TRUE(answer) << answer.error();
    Json want = Json::object();
    want["canonical_subject"] = std::string(text::trim(c.subject));
    // The ids are given newest first, so this comparison checks their order as well as the status.
    want["current_law"] = current_law_verdict(c.ids);
    EXPECT_EQ(*answer, want) << c.subject;
    EXPECT_EQ((*answer)["current_law"].contains("decision_id"), c.ids.size() == 1) << c.subject;
  }
  EXPECT_EQ(rulings_result("/p", "ok", std::nullopt).dump(),
            R"({"status":"ok","dir":"/p","scanned":0,"skipped":[],"detail":null,"rulings":[]})");
  EXPECT_EQ(rulings_result("", "unavailable", std::string("why"))["detail"], "why");
}

}  // namespace
}  // namespace jiv::backlog::decisions_cli
