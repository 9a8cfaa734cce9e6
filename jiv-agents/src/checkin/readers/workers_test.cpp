// The workers summary and the quiet workers over top payloads: the predicate
// rule, the oldest worker and its label, the active subagents, the quiet
// workers of the scope with their reports (30 counted, 25 read), their lines,
// and the scope's node ids from a backlog store.
#include "checkin/readers/workers.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::lead_answers::workers_testing {
namespace {

// Flattens both outcomes to one string so that a table can hold either. The "!" marks an error
// text; no JSON dump starts with it, so the two cannot be confused.
std::string shown(const ValueOrError& v) {
  if (const Json* value = std::get_if<Json>(&v)) return value->dump();
  return "!" + std::get<std::string>(v);
}

// Compares the dumped text, so the order of the members in the output is fixed by these cases
// along with their values.
TEST(CheckinWorkers, TheSummaryOfTheTopPayload) {
  struct Case {
    const char* what;
    const char* payload;
    std::string want;
  };
  // In the tie case w2 and w3 both have 12.9: the first one met stays, its handle "h2" is
  // preferred to its name, and the age is cut to 12. w4 has no age but still makes the count 4.
  // The age of -4 shows that a negative age can be the oldest, and 1e30 that an age too large for
  // the integer ends at the 64-bit maximum.
  const Case cases[] = {
      {"a blank predicate", R"({"predicate":" \t","workers":[]})", "!the top payload carries no positive predicate"},
      {"no predicate", R"({"workers":[]})", "!the top payload carries no positive predicate"},
      {"workers that are no list", R"({"predicate":"live","workers":{}})",
       "!the top payload carries no positive predicate"},
      {"no workers", R"({"predicate":"live","workers":[]})", "!every status_age_s is null"},
      {"no numeric age", R"({"predicate":"live","workers":[{"name":"w1","status_age_s":null}]})",
       "!every status_age_s is null"},
      {"ties keep the first, a fraction is cut",
       R"({"predicate":"live","workers":[{"name":"w1","status_age_s":3},{"handle":"h2","name":"w2","status_age_s":12.9},
          {"name":"w3","status_age_s":12.9},{"name":"w4"}],"subagents":[{"verdict":"active"},{"verdict":"idle"}]})",
       R"({"live_workers":4,"oldest_worker_seen":"12s h2","live_subagents":1})"},
      {"no label, no subagents list", R"({"predicate":"live","workers":[{"status_age_s":-4}]})",
       R"({"live_workers":1,"oldest_worker_seen":"-4s ","live_subagents":null})"},
      {"an empty subagents list", R"({"predicate":"live","workers":[{"name":"w","status_age_s":1e30}],"subagents":[]})",
       R"({"live_workers":1,"oldest_worker_seen":"9223372036854775807s w","live_subagents":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(workers_summary(Json::parse(c.payload))), c.want) << c.what;
}

// Checks which workers are kept, that reports are asked for those alone, and that the lines follow
// from the same value.
TEST(CheckinQuietWorkers, TheScopesQuietWorkersWithTheirReports) {
  // Only two of the seven pass. The first has no `node` and gets x-0a1b from its name. The second
  // has an empty `node`, which blocks that fallback. w3 is busy, w4 sits on a node outside the
  // scope, the sixth has no name, and w5 has a name that yields no node in the scope.
  const Json payload = Json::parse(R"({"predicate":"live","workers":[
      {"name":"lead-x-0a1b","status":"quiet"},
      {"name":"w-x-0a1b","status":"quiet","node":""},
      {"name":"w2","status":"quiet","node":"x-00cc"},
      {"name":"w3","status":"busy","node":"x-00cc"},
      {"name":"w4","status":"quiet","node":"x-ffff"},
      {"status":"quiet","node":"x-00cc"},
      {"name":"w5","status":"quiet"}]})");
  // Records the names in call order, which proves that workers dropped by the filters never cost a
  // report.
  std::vector<std::string> peeked;
  auto last_report = [&](const std::string& name) -> Result<std::string, std::string> {
    peeked.push_back(name);
    // One failing report among good ones: its error must land in the row of w2 while the reading
    // as a whole succeeds.
    if (name == "w2") return Err(std::string("peek exited 2"));
    return "RESULT: " + name + " done";
  };
  auto got = quiet_reading(&payload, {"x-0a1b", "x-00cc"}, last_report);
  // Parsing and dumping the wanted text again removes its line breaks and indentation, so both
  // sides have the same layout.
  EXPECT_EQ(shown(got), Json::parse(R"({"quiet":2,"read":2,"rows":[
      {"worker":"lead-x-0a1b","node":"x-0a1b","line":"RESULT: lead-x-0a1b done"},
      {"worker":"w2","node":"x-00cc","line":"READER FAILED peek exited 2"}]})")
                            .dump());
  EXPECT_EQ(peeked, (std::vector<std::string>{"lead-x-0a1b", "w2"}));
  EXPECT_EQ(quiet_lines({Reading::of_value("quiet_workers", std::get<Json>(got))}),
            (std::vector<std::string>{"quiet: 2 worker(s) in scope", "  lead-x-0a1b (x-0a1b): RESULT: lead-x-0a1b done",
                                      "  w2 (x-00cc): READER FAILED peek exited 2"}));
  // With no node ids nothing is in scope, and the result is a value with zero counts, not an
  // error.
  EXPECT_EQ(shown(quiet_reading(&payload, {}, last_report)), R"({"quiet":0,"read":0,"rows":[]})");
  // A null payload has its own error text, distinct from that of a payload without a predicate.
  EXPECT_EQ(shown(quiet_reading(nullptr, {"x-00cc"}, last_report)),
            "!the workers reading failed; quiet workers are unreadable");
}

TEST(CheckinQuietWorkers, ThirtyInScopeAreCountedAndTwentyFiveRead) {
  Json payload = Json::parse(R"({"predicate":"live","workers":[]})");
  // Every worker is quiet and on the one node in scope, so the cap alone decides how many are
  // read.
  for (int i = 0; i < 30; ++i) payload["workers"].push_back({{"name", "w" + std::to_string(i)}, {"status", "quiet"},
                                                             {"node", "x-00cc"}});
  int peeks = 0;
  auto got = quiet_reading(&payload, {"x-00cc"}, [&](const std::string&) -> Result<std::string, std::string> {
    ++peeks;
    return std::string("RESULT: ok");
  });
  ASSERT_TRUE(std::holds_alternative<Json>(got)) << shown(got);
  EXPECT_EQ(peeks, 25);
  auto lines = quiet_lines({Reading::of_value("quiet_workers", std::get<Json>(got))});
  // One head line and 25 rows. No "more rows cut" line follows, because the value itself holds
  // only the 25 rows that were read.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[0], "quiet: 30 worker(s) in scope, 25 read");
  // A value without its counts takes the number of rows for both.
  Json bare = Json::object();
  bare["rows"] = std::get<Json>(got)["rows"];
  // The 26th row takes the value one past the cap of the page, which quiet_reading itself would
  // not do.
  bare["rows"].push_back(bare["rows"][0]);
  lines = quiet_lines({Reading::of_value("quiet_workers", bare)});
  // The head, 25 rows and the line for the one that was cut.
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "quiet: 26 worker(s) in scope");
  EXPECT_EQ(lines[26], "  ... 1 more rows cut");
  // A failed reading gives a single line, with the name of the reading before its error.
  EXPECT_EQ(quiet_lines({Reading::failed("quiet_workers", "team level unresolved")}),
            std::vector<std::string>{"READER FAILED quiet_workers: team level unresolved"});
}

TEST(CheckinScopeNodes, TheLevelMustBeKnownAndTheGraphReadable) {
  // The path does not exist either, so this also proves that the level is tested before the graph
  // is opened.
  auto none = scope_node_ids("/nonexistent/graph.db", ".", "x-0001", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "team level unresolved");
  const auto graph = testing::tree() / "graph.db";
  // 4096 bytes of "g" make a file that exists but is no database, so the failure comes from
  // reading it and not from a missing path.
  testing::write_file(graph, std::string(4096, 'g'));
  auto unreadable = scope_node_ids(graph, ".", "x-0001", 2);
  ASSERT_FALSE(unreadable);
  // Only the prefix is compared, as the rest is the store's own message.
  EXPECT_TRUE(unreadable.error().starts_with("graph unreadable: ")) << unreadable.error();
}

// The rows a beat read already: an epic's subtree at level 2, the read's failure
// as the graph's, and the level asked for before either.
TEST(CheckinScopeNodes, RowsAlreadyReadAreTakenAsTheGraphsOwn) {
  const std::vector<Json> rows = {
      Json{{"id", "x-0001"}, {"type", "epic"}, {"parent", nullptr}, {"project", nullptr}},
      Json{{"id", "x-0002"}, {"type", "task"}, {"parent", "x-0001"}, {"project", nullptr}},
      Json{{"id", "x-0003"}, {"type", "task"}, {"parent", nullptr}, {"project", nullptr}},
  };
  // x-0002 is included through its parent x-0001; x-0003 has no parent and stays out. The result
  // holds the epic itself as well.
  auto ids = scope_node_ids_in(&rows, ".", "x-0001", 2);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (NodeIds{"x-0001", "x-0002"}));
  auto failed = scope_node_ids_in(Err(std::string("database is locked")), ".", "x-0001", 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "graph unreadable: database is locked");
  // Both causes are present here, and the missing level has to win over the failed read.
  auto none = scope_node_ids_in(Err(std::string("database is locked")), ".", "x-0001", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "team level unresolved");
}

}  // namespace
}  // namespace jiv::lead_answers::workers_testing
