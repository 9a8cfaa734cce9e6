// `jiv backlog list`: the words it claims, its flags, its three answers and their
// exit codes, the sorts, against a seeded graph read through the worker's
// one-shot store lane; and the built program end to end.
#include "board/backlog_list/backlog_list.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "board/backlog_model/board.h"
#include "board/backlog_model/testing/keeper.h"
#include "board/search_query/search_query.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog_list {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using Words = std::vector<std::string>;
using Knobs = std::map<std::string, std::optional<std::string>>;

Knobs list_env() {
  return {{"JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string()},
          {"JIV_FAKE_DIR", (jiv::testing::tree() / "fake").string()},
          {"JIV_AGENTS_WORKER", jiv::testing::bin("jiv-agents-worker").string()},
          {"JIV_GRAPH_JSON", jiv::graph_test::graph().string()},
          {"JIV_AGENTS_HOME", (jiv::testing::tree() / "agents").string()},
          {"JIV_TRACKER_BACKEND", std::nullopt},
          {"JIV_BOARD_SCOPE", std::nullopt},
          {"CI", std::nullopt}};
}

struct Answer {
  int code;
  std::string out, err;
};

// Calls `run` in this process, so the words are those after "backlog list" and `classify` takes no
// part.
Answer list_of(const Words& words) {
  std::ostringstream out, err;
  int code = run(words, out, err);
  return {code, out.str(), err.str()};
}

// Leaves out the priority and size keys when they are not given, so a test can see what the store
// puts in their place.
Json seeded(std::string id, std::string title, std::optional<std::string> priority = std::nullopt,
            std::optional<std::string> size = std::nullopt) {
  Json n = Json::object();
  n["id"] = std::move(id);
  n["title"] = std::move(title);
  n["status"] = "ready";
  if (priority) n["priority"] = *priority;
  if (size) n["size"] = *size;
  return n;
}

// Unreadable JSON gives an empty list, so the caller's comparison with expected ids fails instead
// of the parse result being used.
std::vector<std::string> ids_in(const std::string& json_text) {
  std::vector<std::string> out;
  auto doc = json_text::parse(json_text);
  if (!doc) return out;
  for (const auto& r : (*doc)["rows"]) out.push_back(r["id"].get<std::string>());
  return out;
}

// The near misses matter most here: "Ready" differs in case, "rea" is too short, and
// "undispatched1" is one byte past the longest saved name. "next\xff" has a fitting length but is
// not valid UTF-8, so it stays a query word with the bad byte replaced by the three bytes of
// U+FFFD.
TEST(Classify, NativeOrForwarded) {
  struct Case {
    Words args;
    std::optional<Words> want;
  } cases[] = {
      {{"backlog", "list", "ready"}, std::nullopt},
      {{"backlog", "list", "stuck-epics", "-J"}, std::nullopt},
      {{"backlog", "list", "undispatched"}, std::nullopt},
      {{"backlog", "list", "Ready"}, Words{"Ready"}},
      {{"backlog", "list", "foo"}, Words{"foo"}},
      {{"backlog", "list"}, Words{}},
      {{"backlog", "list", "rea"}, Words{"rea"}},
      {{"backlog", "list", "undispatched1"}, Words{"undispatched1"}},
      {{"backlog", "list", "next\xff"}, Words{"next\xef\xbf\xbd"}},
      {{"backlog", "next"}, std::nullopt},
      {{"backlog"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.args), c.want) << c.args.back();
}

TEST(Run, HelpIsTheUsageThenTheGrammar) {
  auto a = list_of({"x", "--help"});
  EXPECT_EQ(a.code, 0);
  EXPECT_TRUE(a.out.starts_with("Query the node board in the shared search grammar\n\nUsage: jiv backlog list"));
  // Searches across the seam: the last usage line, one blank line, then the grammar and its
  // closing newline.
  EXPECT_NE(a.out.find("2 usage or query parse error.\n\n" + search_query::help_text(false) + "\n"), std::string::npos);
  EXPECT_EQ(list_of({"-h"}).out, help_text());
}

// The number 18446744073709551616 is one more than 64 bits hold. "-3" is taken as the limit's
// value and refused, "--" is an unknown flag rather than an end of flags, and the escape character
// comes back in the message as visible text. No graph is seeded, because these paths return before
// the inputs are gathered.
TEST(Run, UsageErrorsExitTwo) {
  struct Case {
    Words words;
    std::string err;
  } cases[] = {
      {{"--limit"}, "jiv backlog list: --limit needs a number\n"},
      {{"--limit", "-3"}, "jiv backlog list: --limit needs a number\n"},
      {{"--limit", "x"}, "jiv backlog list: --limit needs a number\n"},
      {{"--limit", "+"}, "jiv backlog list: --limit needs a number\n"},
      {{"--limit="}, "jiv backlog list: --limit needs a number\n"},
      {{"--limit", "18446744073709551616"}, "jiv backlog list: --limit needs a number\n"},
      {{"--wide"}, "jiv backlog list: unknown flag \"--wide\" (--help for usage)\n"},
      {{"--"}, "jiv backlog list: unknown flag \"--\" (--help for usage)\n"},
      {{"--\x1b[2J"}, "jiv backlog list: unknown flag \"--\\u{1b}[2J\" (--help for usage)\n"},
  };
  for (const auto& c : cases) {
    auto a = list_of(c.words);
    EXPECT_EQ(a.code, 2) << c.words[0];
    EXPECT_EQ(a.err, c.err);
    EXPECT_TRUE(a.out.empty());
  }
  auto parse = list_of({"sort:nonsense"});
  EXPECT_EQ(parse.code, 2);
  EXPECT_TRUE(parse.err.starts_with("jiv backlog list: unknown sort 'nonsense'")) << parse.err;
}

// The environment is built in SetUp and held in an optional, so it stays in force for the whole
// test body, including seeding.
class SeededList : public ::testing::Test {
 protected:
  void SetUp() override { env_.emplace(list_env()); }
  std::optional<EnvScope> env_;
};

TEST_F(SeededList, FiftySevenMatchesUnderALimit) {
  graph_store::Rows rows;
  // The ids run from n-100 to n-156, all three digits wide, so text order and number order agree.
  for (int i = 0; i < 57; ++i) rows.push_back(seeded("n-" + std::to_string(100 + i), "match me"));
  rows.push_back(seeded("other", "something else"));
  jiv::graph_test::seed(rows);
  auto table = list_of({"match", "--limit", "+20"});
  EXPECT_EQ(table.code, 0) << table.err;
  // 20 rows and the "showing" line make 21 newlines.
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 21);
  EXPECT_TRUE(table.out.ends_with("showing 20 of 57\n")) << table.out;
  // The seed gave neither priority nor column, so "p2" and "Next" are filled in on the way through
  // the store and the board.
  EXPECT_TRUE(table.out.starts_with("n-100\tready\tp2\tNext\t-\tmatch me\n")) << table.out;
  auto json = list_of({"match", "--json", "--limit=20"});
  ASSERT_EQ(json.code, 0);
  auto doc = json_text::parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["total"], 57);
  EXPECT_EQ((*doc)["showing"], 20);
  EXPECT_EQ((*doc)["rows"].size(), 20u);
  const Json& row = (*doc)["rows"][0];
  std::vector<std::string> keys;
  // Walks the object instead of looking keys up, so a changed key order fails as well as a missing
  // key.
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "title", "status", "column", "priority", "size", "difficulty",
                                            "type", "project", "parent", "pr", "claimed", "created_at", "updated_at"}));
  EXPECT_TRUE(json.out.starts_with("{\n  \"total\": 57,\n")) << json.out;
  // --count wins over --json and prints a bare number.
  EXPECT_EQ(list_of({"match", "--count", "--json"}).out, "57\n");
  EXPECT_EQ(list_of({}).out.find("showing"), std::string::npos) << "no limit shows every node";
  // Without a query the node titled "something else" counts too: 57 + 1 = 58.
  EXPECT_EQ(list_of({"--count"}).out, "58\n");
}

// The same empty result exits 1 as a table but 0 as JSON or a count, where the zero itself is the
// answer.
TEST_F(SeededList, NoMatchesOnEachPath) {
  jiv::graph_test::seed({seeded("a", "alpha")});
  auto table = list_of({"zebra"});
  EXPECT_EQ(table.code, 1);
  EXPECT_EQ(table.err, "jiv backlog list: no nodes match the query\n");
  auto json = list_of({"zebra", "-J"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\n  \"total\": 0,\n  \"showing\": 0,\n  \"rows\": []\n}\n");
  auto count = list_of({"zebra", "--count"});
  EXPECT_EQ(count.code, 0);
  EXPECT_EQ(count.out, "0\n");
  auto dash = list_of({"-x"});
  EXPECT_EQ(dash.code, 0) << "a word led by one dash is a query word: " << dash.err;
  EXPECT_EQ(dash.out, "a\tready\tp2\tNext\t-\talpha\n");
}

// The answer over rows as given: no store normalises their priorities, and
// without a board order the backlog order is the rows' order.
Words sorted_ids(const char* query) {
  backlog_model::Inputs in;
  for (const char* row :
       {R"({"id":"a","title":"Beta","priority":"p10","size":"XL"})",
        R"({"id":"b","title":"alpha","priority":"P1","size":"L"})",
        R"({"id":"c","title":"beta","priority":"p0","size":"m"})", R"({"id":"d","title":"Gamma","size":"S"})",
        R"({"id":"e","title":"delta","priority":"high"})", R"({"id":"f","title":"Alpha","priority":"p1"})"})
    in.rows.push_back(*json_text::parse(row));
  // `answer` still reads its search sources, so the home is pointed at the test tree rather than
  // the user's own.
  EnvScope home("JIV_AGENTS_HOME", (jiv::testing::tree() / "agents").string());
  auto parsed = search_query::parse(query, false, 0);
  EXPECT_TRUE(parsed) << query;
  std::ostringstream out, err;
  // Asks for JSON without count or limit, so `ids_in` sees every hit.
  EXPECT_EQ(answer(in, *parsed, false, Output{true, false, std::nullopt}, out, err), 0);
  return ids_in(out.str());
}

TEST(Answer, SortsOnPrioritySizeAndTitleWithTiesInBacklogOrder) {
  // The ranks are c 0, f 1 and a 10, so p10 sorts as a number after p1. "P1", no priority and
  // "high" are unreadable and tie as b, d, e.
  EXPECT_EQ(sorted_ids("sort:priority"), (Words{"c", "f", "a", "b", "d", "e"}));
  // Descending turns the ranks round but not the ties: b, d, e now lead, still in backlog order.
  EXPECT_EQ(sorted_ids("sort:priority-desc"), (Words{"b", "d", "e", "a", "f", "c"}));
  // S, m and L rank 0, 1 and 2 in either case; "XL" and the two missing sizes tie at the end as a,
  // e, f.
  EXPECT_EQ(sorted_ids("sort:size"), (Words{"d", "c", "b", "a", "e", "f"}));
  // Titles compare lowered, so "Beta" and "beta" tie as a, c, and "alpha" and "Alpha" as b, f.
  EXPECT_EQ(sorted_ids("sort:title-desc"), (Words{"d", "e", "a", "c", "b", "f"}));
  EXPECT_EQ(sorted_ids("is:open"), (Words{"a", "b", "c", "d", "e", "f"}));
}

// The lead is put into the inputs by hand, with the name and role that `lead_rows` would supply.
// The card names session "h", but the agent row carries no session, so the lead is found while the
// card is not live.
TEST(Answer, LeadsComeFromTheRegistryButNoCardIsLive) {
  backlog_model::Inputs in;
  in.rows.push_back(*json_text::parse(R"({"id":"a","project":"web","sessions":[{"session_id":"h"}]})"));
  proto::AgentRow lead;
  lead.name = "Ada";
  lead.role_scope = "web";
  lead.role_level = 2;
  in.agents.push_back(lead);
  EnvScope home("JIV_AGENTS_HOME", (jiv::testing::tree() / "agents").string());
  auto parsed = search_query::parse("", false, 0);
  std::ostringstream out, err;
  ASSERT_EQ(answer(in, *parsed, true, Output{}, out, err), 0);
  // A missing status prints as "?", a missing priority or parent as "-", and a missing title as an
  // empty last cell.
  EXPECT_EQ(out.str(), "a\t?\t-\tNext\t-\t\n");
  auto hits = backlog_model::all_cards(in, backlog_model::board_refs(in));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_FALSE(hits[0].live);
  // The sort value is the lowered name, "ada" for "Ada". The null row does no harm, since
  // `sort_value` reads the card alone.
  EXPECT_EQ(std::get<std::optional<std::string>>(sort_value(SortField::Lead, Hit{hits[0], nullptr})), "ada");
}

// The table spells the tab, escape and bell characters out as text, so the row keeps its six
// cells. The JSON answer, once parsed, gives back the title unchanged.
TEST_F(SeededList, AHostileTitleCannotBreakTheTable) {
  jiv::graph_test::seed({seeded("a", "tab\there \x1b]0;owned\x07")});
  auto table = list_of({});
  EXPECT_EQ(table.out, "a\tready\tp2\tNext\t-\ttab\\there \\x1b]0;owned\\x07\n");
  auto json = json_text::parse(list_of({"--json"}).out);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["rows"][0]["title"], "tab\there \x1b]0;owned\x07");
}

TEST_F(SeededList, QuestionsAreReadOnlyForHasQuestion) {
  jiv::graph_test::seed({seeded("a", "alpha"), seeded("b", "beta")});
  jiv::testing::write_file(jiv::testing::tree() / "questions.jsonl",
                           "{\"type\":\"operator_question\",\"data\":{\"question_id\":\"q\",\"node\":\"b\"}}\n");
  // The recorded question names node b, so the plain term keeps b and its negation keeps a; both
  // need the questions file to be read.
  EXPECT_EQ(ids_in(list_of({"has:question", "--json"}).out), Words{"b"});
  EXPECT_EQ(ids_in(list_of({"-has:question", "--json"}).out), Words{"a"});
}

TEST_F(SeededList, AnUnreadableGraphExitsOne) {
  const fs::path broken = jiv::testing::tree() / "broken" / "graph.json";
  // Makes a directory at the path where the graph file is expected, so reading it as a file fails.
  fs::create_directories(broken);
  // Overrides the fixture's graph path until the end of this test.
  EnvScope graph("JIV_GRAPH_JSON", broken.string());
  auto a = list_of({});
  EXPECT_EQ(a.code, 1);
  EXPECT_TRUE(a.err.starts_with("jiv backlog list: ")) << a.err;
  EXPECT_TRUE(a.out.empty());
}

// Covers what the in-process tests cannot: the `jiv` program choosing between its own answer and
// forwarding.
TEST_F(SeededList, TheBuiltProgramAnswersAndForwardsTheSavedSets) {
  jiv::graph_test::seed({seeded("a", "alpha", "p1"), seeded("b", "beta", "p0"), seeded("c", "gamma")});
  backlog_model::testing::KeeperScope keeper(jiv::graph_test::graph());
  jiv::testing::RunOptions opts;
  opts.env = list_env();
  const std::string jiv = jiv::testing::bin("jiv").string();
  auto json = jiv::testing::run({jiv, "backlog", "list", "sort:priority", "--json", "--limit", "2"}, opts);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // p0 comes before p1, and the limit of 2 cuts c while the total stays 3.
  EXPECT_EQ(ids_in(json.out), (Words{"b", "a"}));
  EXPECT_NE(json.out.find("\"total\": 3"), std::string::npos);
  auto count = jiv::testing::run({jiv, "backlog", "list", "--count"}, opts);
  EXPECT_EQ(count.out, "3\n");
  auto ready = jiv::testing::run({jiv, "backlog", "list", "ready"}, opts);
  EXPECT_NE(ready.exit_code, 0) << "the stand-in serves no saved set";
  const std::string calls = jiv::testing::read_file(jiv::testing::tree() / "fake" / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["backlog","list","ready"])"), std::string::npos) << calls;
}

}  // namespace
}  // namespace jiv::backlog_list
