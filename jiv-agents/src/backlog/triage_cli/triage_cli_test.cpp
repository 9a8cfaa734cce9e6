// The triage router and common flags, and the read-only verbs over a seeded
// graph: rank, projects, context and propose.
#include "backlog/triage_cli/triage_cli.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_cli/testing/triage_fixture.h"

namespace jiv::backlog::triage_cli {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing_triage::Ran;
using testing_triage::run_verb;
using testing_triage::TriageTree;

// Verbs match as whole words and by case, so "Context" and "contexts" are both unknown. Help
// ignores what follows it and writes the usage to stdout with code 0, while a missing or unknown
// verb writes the same text to stderr with code 2. A flag placed before the verb is itself taken
// as the verb.
TEST(TriageRouter, UsageHelpAndUnknownWords) {
  const std::string usage = std::string(kUsage) + "\n";
  struct Case {
    Args words;
    int code;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2, "", usage},
           {{"help"}, 0, usage, ""},
           {{"help", "context", "x"}, 0, usage, ""},
           {{"-h"}, 0, usage, ""},
           {{"--help", "apply"}, 0, usage, ""},
           {{"Context"}, 2, "", usage},
           {{"contexts"}, 2, "", usage},
           {{""}, 2, "", usage},
           {{"--project", "x"}, 2, "", usage},
       }) {
    Ran r = run_verb(c.words);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
  }
}

// Pins the left-to-right scan: a repeated flag or positional keeps its last value, and an empty
// word counts as a positional because the dash test needs a first character. Unknown dash words
// such as "--json" or "-N" leave no trace in the result.
TEST(TriageFlagsParse, Cases) {
  // Builds the expected flags in the order project, roadmap, positional, deep, all; the aggregate
  // initialization depends on the field order of TriageFlags.
  auto F = [](std::optional<std::string> project, std::optional<std::string> roadmap,
              std::optional<std::string> positional, bool deep, bool all) {
    return TriageFlags{std::move(project), std::move(roadmap), std::move(positional), deep, all};
  };
  struct Case {
    Args words;
    TriageFlags want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, F({}, {}, {}, false, false)},
           {{"--project"}, F({}, {}, {}, false, false)},
           {{"--project", "a", "--project"}, F({}, {}, {}, false, false)},
           {{"--project", "a", "--project", "b"}, F("b", {}, {}, false, false)},
           {{"--project", "--deep"}, F("--deep", {}, {}, false, false)},
           {{"one", "two"}, F({}, {}, "two", false, false)},
           {{"one", ""}, F({}, {}, "", false, false)},
           {{"-A", "--deep", "--json", "-N", "-x", "--roadmap-id", "r"}, F({}, "r", {}, true, true)},
           {{"--all", "--roadmap-id", "r", "--roadmap-id"}, F({}, {}, {}, false, true)},
           // Parsing ends at a valueless flag: what follows is never read.
           {{"--roadmap-id"}, F({}, {}, {}, false, false)},
       })
    EXPECT_EQ(parse_flags(c.words), c.want) << ::testing::PrintToString(c.words);
}

TEST(TriageJson, EchoAndBrief) {
  ::testing::internal::CaptureStdout();
  // Covers the spots where printers tend to differ: empty containers stay on one line, 3.0 keeps
  // its fraction, and the accented letter is written as UTF-8 rather than as an escape.
  echo_json(Json::parse(R"({"a":[],"b":{},"c":[1,3.0,0.25],"d":"é"})"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    3.0,\n    0.25\n  ],\n  \"d\": \"é\"\n}\n");
  // A string comes back without quotes, whereas null and containers come back as JSON text.
  EXPECT_EQ(value_brief(Json("plain")), "plain");
  EXPECT_EQ(value_brief(Json::parse(R"({"a": [1, "x"]})")), R"({"a":[1,"x"]})");
  EXPECT_EQ(value_brief(Json(nullptr)), "null");
}

class TriageVerbs : public TriageTree {};

TEST_F(TriageVerbs, RankOrdersTheNamedNodesWithTitles) {
  // The second node has no title, so its row must carry a null title. The third is done, which
  // shows that rank takes any entry of the backlog and does not filter on pending work.
  seed({Json::parse(R"({"id":"ab-00000001","title":"One","priority":"p1"})"),
        Json::parse(R"({"id":"ab-00000002","priority":"p0"})"),
        Json::parse(R"({"id":"ab-00000003","title":"Three","status":"done","completed_at":"2026-01-01T00:00:00Z"})")});
  const fs::path v = work() / "v.json";
  // Two entries must have no effect: the verdict against "zz-404", an id the backlog lacks, and
  // the string "junk". Node 3 therefore ends with one win, not two.
  t::write_file(v, R"({"verdicts":[{"winner":"ab-00000003","loser":"ab-00000001"},
      {"winner":"ab-00000001","loser":"ab-00000002"},{"winner":"ab-00000002","loser":"ab-00000001"},
      {"winner":"ab-00000003","loser":"zz-404"},"junk"]})");
  // The second --verdicts replaces the first, so "ignored.json" is never opened, and the stray
  // word is passed over.
  Ran r = run_verb({"rank", "--verdicts", "ignored.json", "--verdicts", v.string(), "extra"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The rows are compared below as dumped text, which also fixes the order of their keys. Node 1
  // wins once against 2 and loses once each to 3 and 2, hence wins 1, losses 2 and net -1.
  const Json order = Json::parse(r.out)["order"];
  ASSERT_EQ(order.size(), 3u) << r.out;
  // 3 beats 1 (net 1); 1 and 2 cancel on their own pair; 2 (p0) breaks the tie with 1 (p1, net -1 after 3).
  EXPECT_EQ(order[0].dump(), R"({"id":"ab-00000003","wins":1,"losses":0,"net":1,"title":"Three"})");
  EXPECT_EQ(order[1].dump(), R"({"id":"ab-00000002","wins":1,"losses":1,"net":0,"title":null})");
  EXPECT_EQ(order[2].dump(), R"({"id":"ab-00000001","wins":1,"losses":2,"net":-1,"title":"One"})");

  struct Case {
    std::string text;
    int code;
    std::string out, err_prefix;
  };
  // An array or any object is an acceptable document, even if it holds no usable verdicts, and
  // gives an empty order. A scalar or null is refused, and the lone 0xff byte fails the UTF-8
  // check before the parser sees it.
  for (const Case& c : std::vector<Case>{
           {"[]", 0, "{\n  \"order\": []\n}\n", ""},
           {"{}", 0, "{\n  \"order\": []\n}\n", ""},
           {R"({"verdicts": 5})", 0, "{\n  \"order\": []\n}\n", ""},
           {"\"text\"", 2, "", "Error: verdicts must be a JSON list of {winner, loser}\n"},
           {"null", 2, "", "Error: verdicts must be a JSON list of {winner, loser}\n"},
           {"3", 2, "", "Error: verdicts must be a JSON list of {winner, loser}\n"},
           {"[1,", 2, "", "Error: verdicts are not valid JSON: "},
           {"\xff", 2, "", "Error: verdicts unreadable ("},
       }) {
    t::write_file(v, c.text);
    Ran bad = run_verb({"rank", "--verdicts", v.string()});
    EXPECT_EQ(bad.code, c.code) << c.text;
    EXPECT_EQ(bad.out, c.out) << c.text;
    // Matched as a prefix, because the parser's own wording follows the colon. For the cases with
    // code 0 the prefix is empty and matches anything.
    EXPECT_EQ(bad.err.rfind(c.err_prefix, 0), 0u) << bad.err;
  }
  Ran missing = run_verb({"rank", "--verdicts", (work() / "nope.json").string()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err.rfind("Error: verdicts unreadable (", 0), 0u) << missing.err;
  EXPECT_EQ(missing.err.find("nope.json"), std::string::npos) << "the path is not repeated";
}

TEST_F(TriageVerbs, ProjectsCountsPendingWorkPerName) {
  // Only three of the six rows can be counted: the fourth names no project, the fifth is an idea
  // and the sixth is done. The "gone" project must be absent from the output rather than listed
  // with zero.
  seed({Json::parse(R"({"id":"ab-00000001","title":"a","project":"zeta"})"),
        Json::parse(R"({"id":"ab-00000002","title":"b","project":"Alpha","roadmap_id":"r1"})"),
        Json::parse(R"({"id":"ab-00000003","title":"c","project":"zeta","roadmap_id":"r1"})"),
        Json::parse(R"({"id":"ab-00000004","title":"d"})"),
        Json::parse(R"({"id":"ab-00000005","title":"e","project":"zeta","status":"idea"})"),
        Json::parse(R"({"id":"ab-00000006","title":"f","project":"gone","status":"done","completed_at":"2026-01-01T00:00:00Z"})")});
  struct Case {
    Args words;
    std::string out;
  };
  // The verb reads no flag but --roadmap-id, so "--project zeta --all" changes nothing. An empty
  // roadmap id matches none of these rows, since none carries an empty one, and a trailing
  // --roadmap-id removes the earlier "r1" and brings zeta back to 2.
  for (const Case& c : std::vector<Case>{
           {{"projects"},
            R"({"projects":[{"name":"Alpha","pending_count":1},{"name":"zeta","pending_count":2}]})"},
           {{"projects", "--project", "zeta", "--all"},
            R"({"projects":[{"name":"Alpha","pending_count":1},{"name":"zeta","pending_count":2}]})"},
           {{"projects", "--roadmap-id", "r1"},
            R"({"projects":[{"name":"Alpha","pending_count":1},{"name":"zeta","pending_count":1}]})"},
           {{"projects", "--roadmap-id", ""}, R"({"projects":[]})"},
           {{"projects", "--roadmap-id", "r1", "--roadmap-id"},
            R"({"projects":[{"name":"Alpha","pending_count":1},{"name":"zeta","pending_count":2}]})"},
       }) {
    Ran r = run_verb(c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out).dump(), c.out) << ::testing::PrintToString(c.words);
  }
}

TEST_F(TriageVerbs, ContextDocument) {
  const fs::path plan = work() / "plan.md";
  t::write_file(plan, "# Plan\nstep\n");
  // The p0 node is seeded after the one without a priority, so finding it first among the
  // candidates shows that they are sorted and not listed in file order. The idea goes to its own
  // list, and the "lib" node falls outside the project scope.
  seed({Json::parse(R"({"id":"ab-00000001","title":"Late","project":"app","created_at":"2026-02-01T00:00:00Z"})"),
        Json::parse(R"({"id":"ab-00000002","title":"Urgent","project":"app","priority":"p0","plan_path":")" +
                    plan.string() + R"("})"),
        Json::parse(R"({"id":"ab-00000003","title":"Thought","project":"app","status":"idea"})"),
        Json::parse(R"({"id":"ab-00000004","title":"Other","project":"lib"})")});
  // The ticked item must not reach the inbox, which leaves a count of 1.
  t::write_file(work() / ".jiv" / "backlog" / "parking-lot.md", "- [ ] fu-x - Follow up (p2)\n- [x] fu-y - Done\n");
  // Both goal lists are present to show that the project's list takes precedence. Within it the
  // number 3 is dropped, and the unknown key "extra" is left out of the record.
  t::write_file(home() / ".jiv" / "config.toml",
                "goals = [{goal = \"top\"}]\n"
                "[project]\ngoals = [{id = \"g1\", goal = \"Ship\", status = \"open\", extra = 1}, {goal = \"Only\"}, 3]\n");
  Ran r = run_verb({"context", "--project", "app", "--deep", "stray", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = Json::parse(r.out);
  std::string keys;
  // Walks the keys in document order, so this fails if a key is moved as well as if one is added
  // or lost.
  for (auto it = doc.begin(); it != doc.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "candidates,ideas,inbox_items,goals,mode,count,idea_count,inbox_count,scope,");
  ASSERT_EQ(doc["candidates"].size(), 2u);
  EXPECT_EQ(doc["candidates"][0]["id"], "ab-00000002");
  EXPECT_EQ(doc["candidates"][0]["plan_excerpt"], "# Plan\nstep\n");
  // The other candidate has no plan_path, and even in deep mode it gets no excerpt key at all,
  // rather than an empty one.
  EXPECT_FALSE(doc["candidates"][1].contains("plan_excerpt"));
  EXPECT_EQ(doc["ideas"][0]["id"], "ab-00000003");
  EXPECT_EQ(doc["inbox_items"].dump(),
            R"([{"id":"fu-x","id_type":"fu","title":"Follow up","priority":"p2","source":"inbox"}])");
  EXPECT_EQ(doc["goals"].dump(), R"([{"id":"g1","goal":"Ship","status":"open"},{"goal":"Only"}])");
  EXPECT_EQ(doc["mode"], "deep");
  EXPECT_EQ(doc["count"], 2);
  EXPECT_EQ(doc["idea_count"], 1);
  EXPECT_EQ(doc["inbox_count"], 1);
  EXPECT_EQ(doc["scope"], "project 'app'");

  // A roadmap nobody carries empties both lists and leaves the inbox and goals; a
  // project list of no tables falls back to the top-level goals.
  t::write_file(home() / ".jiv" / "config.toml", "goals = [{goal = \"top\"}]\n[project]\ngoals = [1, \"x\"]\n");
  Ran other = run_verb({"context", "--roadmap-id", "none"});
  ASSERT_EQ(other.code, 0) << other.err;
  const Json doc2 = Json::parse(other.out);
  EXPECT_EQ(doc2["candidates"], Json::array());
  EXPECT_EQ(doc2["ideas"], Json::array());
  EXPECT_EQ(doc2["inbox_count"], 1);
  EXPECT_EQ(doc2["goals"].dump(), R"([{"goal":"top"}])");
  EXPECT_EQ(doc2["mode"], "shallow");
  EXPECT_EQ(doc2["scope"], "all projects (no project detected - run an intake to register this repo)");
}

TEST_F(TriageVerbs, ProposeSkeletonEmptyScopeAndDryRun) {
  // The second node has neither title nor priority; the dry-run listing shows it as p2 with an
  // empty title, which is why its expected line ends in a blank.
  seed({Json::parse(R"({"id":"ab-00000001","title":"First","project":"app","priority":"p1"})"),
        Json::parse(R"({"id":"ab-00000002","project":"app"})"),
        Json::parse(R"({"id":"ab-00000003","title":"Idea","project":"lib","status":"idea"})")});
  Ran plain = run_verb({"propose", "--project", "app"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  // The skeleton holds four empty lists to be filled in, followed by the candidates, ideas and
  // scope they refer to.
  const Json sk = Json::parse(plain.out);
  std::string keys;
  for (auto it = sk.begin(); it != sk.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "dependencies,priority_changes,duplicates,defer,candidates,ideas,scope,");
  for (const char* list : {"dependencies", "priority_changes", "duplicates", "defer"}) EXPECT_EQ(sk[list], Json::array());
  EXPECT_EQ(sk["candidates"].size(), 2u);

  const std::string listing =
      "Proposed triage for 2 pending nodes\nScope: project 'app'\n(dry-run: no LLM call, showing candidates only)\n\n"
      "  ab-00000001 [p1] First\n  ab-00000002 [p2] \n";
  // Both spellings add a listing on stderr, while stdout must stay byte for byte what the plain
  // run printed, so a caller reading the JSON sees no difference.
  for (const char* flag : {"-N", "--dry-run"}) {
    Ran dry = run_verb({"propose", flag, "--project", "app"});
    EXPECT_EQ(dry.err, listing) << flag;
    EXPECT_EQ(dry.out, plain.out) << flag;
  }
  // Near misses are passed over like any unknown dash word: no error and no listing.
  for (const char* lookalike : {"--dry", "-n"}) EXPECT_EQ(run_verb({"propose", lookalike, "--project", "app"}).err, "");

  // A scope without pending nodes is a success. The notice goes to stderr in place of the dry-run
  // listing, and stdout still holds a full skeleton, including the idea found in that scope.
  Ran empty = run_verb({"propose", "--project", "lib", "-N"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.err, "no pending nodes to triage (scope: project 'lib')\n");
  const Json esk = Json::parse(empty.out);
  EXPECT_EQ(esk["candidates"], Json::array());
  EXPECT_EQ(esk["ideas"][0]["id"], "ab-00000003");
}

TEST_F(TriageVerbs, AnUnreadableBacklogFailsEveryReader) {
  break_graph();
  // The proposal and verdict files are valid on purpose. Rank, for one, reads its verdicts before
  // the backlog, so a bad file would end the run with a different message and the backlog error
  // would never be reached.
  t::write_file(work() / "p.json", "{}");
  t::write_file(work() / "v.json", "[]");
  for (const Args& words : {Args{"context"}, Args{"propose"}, Args{"projects"}, Args{"validate", "p.json"},
                            Args{"rank", "--verdicts", "v.json"}}) {
    Ran r = run_verb(words);
    EXPECT_EQ(r.code, 2) << words[0];
    EXPECT_EQ(r.out, "") << words[0];
    EXPECT_EQ(r.err.rfind("jiv triage: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace jiv::backlog::triage_cli
