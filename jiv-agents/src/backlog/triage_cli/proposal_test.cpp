// The proposal checker rule by rule, the validate verb's file errors, and apply:
// the fields it writes, the pick list, partial application, its event, and the
// retry when a rival writer moves the graph between its read and its commit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_cli/internal/process_state.h"
#include "backlog/triage_cli/testing/triage_fixture.h"
#include "backlog/triage_cli/triage_cli.h"
#include "graph/store/graph_db.h"
#include "journal/event_store/query.h"

namespace jiv::backlog::triage_cli {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing_triage::Ran;
using testing_triage::run_verb;
using testing_triage::TriageTree;

// Tests the checker as a plain function over the fixed entries below, then runs the validate and
// apply verbs against a seeded graph and reads back rows, output and journal. The fixed entries
// hold one usable edge, a waiting on c; the blocker 5 and the entry without an id are there to be
// ignored. The rival-writer tests install a hook that runs inside apply just before its commit, so
// a graph change can be placed at that exact point. Events are read from the path that a test sets
// in JIV_EVENTS_PATH before running the verb.
const triage::Entries kEntries = {Json::parse(R"({"id":"a","blocked_by":["c",5]})"), Json::parse(R"({"id":"b"})"),
                                  Json::parse(R"({"id":"c"})"), Json::parse(R"({"title":"no id"})")};

// A case gives a proposal, the messages in their expected order, and the cleaned object as text.
// Cases that accept nothing share kEmpty.
TEST(ProposalCheck, EachRuleAndItsMessage) {
  struct Case {
    const char* proposal;
    std::vector<std::string> errors;
    const char* cleaned;
  };
  const char* kEmpty = R"({"dependencies":[],"priority_changes":[],"duplicates":[],"defer":[]})";
  // The first three cases show that a wrong shape is not an error: an object in place of a list,
  // and documents that are not objects, give four empty lists.
  for (const Case& c : std::vector<Case>{
           {R"({"dependencies":{"from":"a"},"candidates":[1]})", {}, kEmpty},
           {"[]", {}, kEmpty},
           {"7", {}, kEmpty},
           {R"({"dependencies":["x"]})", {"dependency entry is not an object: \"x\""}, kEmpty},
           {R"({"dependencies":[{"from":5,"to":"b"}]})",
            {"dependency references unknown id(s): Some(Number(5)) -> Some(String(\"b\"))"}, kEmpty},
           {R"({"dependencies":[{"from":"a"}]})",
            {"dependency references unknown id(s): Some(String(\"a\")) -> None"}, kEmpty},
           {R"({"dependencies":[{"from":"a","to":"zz"}]})", {"dependency references unknown id(s): a -> zz"}, kEmpty},
           {R"({"dependencies":[{"from":"a","to":"a"}]})", {"self-dependency ignored: a"}, kEmpty},
           // b waits on a, then a on b: the second closes a loop.
           {R"({"dependencies":[{"from":"a","to":"b","reason":"r"},{"from":"b","to":"a"}]})",
            {"cycle: adding a blocked_by b would cycle - dropping edge"},
            R"({"dependencies":[{"from":"a","to":"b","reason":"r"}],"priority_changes":[],"duplicates":[],"defer":[]})"},
           // a already waits on c: c waiting on a would close a loop through the backlog.
           {R"({"dependencies":[{"from":"a","to":"c"}]})", {"cycle: adding c blocked_by a would cycle - dropping edge"},
            kEmpty},
           {R"({"dependencies":[{"from":"c","to":"a"},{"from":"c","to":"a"}]})", {},
            R"({"dependencies":[{"from":"c","to":"a"},{"from":"c","to":"a"}],"priority_changes":[],"duplicates":[],"defer":[]})"},
           {R"({"priority_changes":[{"id":"a","to":"P1"},{"id":"a","to":"p4"},{"id":"zz","to":"p9"},{"id":"b"},3,
               {"id":"b","to":"p0","why":"x"}]})",
            {"priority_change invalid priority: Some(String(\"P1\"))", "priority_change invalid priority: Some(String(\"p4\"))",
             "priority_change references unknown id: Some(String(\"zz\"))", "priority_change invalid priority: None",
             "priority_change entry is not an object: 3"},
            R"({"dependencies":[],"priority_changes":[{"id":"b","to":"p0","why":"x"}],"duplicates":[],"defer":[]})"},
           {R"({"duplicates":[{"ids":["a"]},{"ids":[1,2]},{"ids":["a","a"]},{"ids":["a","x\"y","q"]},null]})",
            {"duplicate entry requires ids list with >=2 elements: {\"ids\":[\"a\"]}",
             "duplicate references unknown id(s): [\"x\\\"y\", \"q\"]", "duplicate entry is not an object: null"},
            R"({"dependencies":[],"priority_changes":[],"duplicates":[{"ids":[1,2]},{"ids":["a","a"]}],"defer":[]})"},
           {R"({"defer":[{"id":"a","reason":"   "},{"id":"zz","reason":""},{"id":"b","reason":"  later ","x":1},
               {"id":{"k":[true,null]}}]})",
            {"defer entry missing reason: \"a\"", "defer references unknown id: Some(String(\"zz\"))",
             "defer references unknown id: Some(Object {\"k\": Array [Bool(true), Null]})"},
            R"({"dependencies":[],"priority_changes":[],"duplicates":[],"defer":[{"id":"b","reason":"later"}]})"},
           // Errors come list by list, whatever the member order of the document.
           {R"({"defer":[{"id":"zz"}],"dependencies":[1]})",
            {"dependency entry is not an object: 1", "defer references unknown id: Some(String(\"zz\"))"}, kEmpty},
       }) {
    Validation v = validate_proposal(Json::parse(c.proposal), kEntries);
    EXPECT_EQ(v.errors, c.errors) << c.proposal;
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(v.cleaned.dump(), c.cleaned) << c.proposal;
  }
}

// Four rows, two of them for x, build a map in which x waits on w, y on z, and z on x.
TEST(ProposalCheck, ReachabilityFollowsBlockedBy) {
  DependencyMap m = build_dependency_map(
      {Json::parse(R"({"id":"x","blocked_by":["y"]})"), Json::parse(R"({"id":"y","blocked_by":["z"]})"),
       Json::parse(R"({"id":"z","blocked_by":["x"]})"), Json::parse(R"({"id":"x","blocked_by":["w"]})")});
  // The later x replaces the earlier one's set.
  EXPECT_EQ(m["x"], (std::set<std::string>{"w"}));
  // The walk goes from y to z to x and finds its target.
  EXPECT_TRUE(would_cycle(m, "y", "x"));
  // From x it reaches w, which has no entry in the map, and ends there.
  EXPECT_FALSE(would_cycle(m, "x", "y"));
  // The start is compared before the map is consulted, so an unknown id still reaches itself.
  EXPECT_TRUE(would_cycle(m, "q", "q"));
}

// Seeds three rows that differ on purpose: ab-00000001 has no blocked_by, ab-00000002 has one that
// is text and not a list, and ab-00000003 already has priority p1. The helpers read the state back
// from the store and the journal and not from the verb's output.
class TriageApply : public TriageTree {
 protected:
  void SetUp() override {
    TriageTree::SetUp();
    seed({Json::parse(R"({"id":"ab-00000001","title":"One","priority":"p2"})"),
          Json::parse(R"({"id":"ab-00000002","title":"Two","blocked_by":"ab-00000003"})"),
          Json::parse(R"({"id":"ab-00000003","title":"Three","priority":"p1"})")});
  }
  // The hook outlives a single test and its lambdas capture test locals by reference, so it must
  // be cleared before another test can run apply.
  void TearDown() override {
    detail::apply_before_commit() = nullptr;
    TriageTree::TearDown();
  }
  // Gives null when the graph cannot be read or has no such row, so a comparison with an expected
  // field value then fails.
  static Json row(const std::string& id) {
    auto rows = graph_store::read_rows(graph_test::graph());
    if (rows)
      for (const Json& r : *rows)
        if (graph_store::entry_id(r) == id) return r;
    return nullptr;
  }
  // A journal that cannot be queried gives an empty list, the same result as one without matching
  // events.
  static std::vector<Json> events(const fs::path& journal) {
    std::vector<Json> out;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({"triage_applied"}));
    if (rows)
      for (const auto& r : *rows) out.push_back(Json::parse(r.line));
    return out;
  }
  // The path is the same on each call, so a test has one proposal file at a time.
  std::string write(const std::string& text) {
    const fs::path p = work() / "proposal.json";
    t::write_file(p, text);
    return p.string();
  }
};

TEST_F(TriageApply, ValidateVerbFilesAndOutput) {
  struct Case {
    Args words;
    int code;
    std::string err;
  };
  // The cases name these files by relative path, which works because the fixture made work() the
  // current directory.
  t::write_file(work() / "bad.json", "{");
  t::write_file(work() / "latin.json", "\xff");
  // In the second case p.json belongs to --project, so no path is left over. The last case names a
  // directory, which exists and is therefore reported as unreadable, not as missing.
  for (const Case& c : std::vector<Case>{
           {{"validate"}, 2, "Error: validate needs the path to proposal.json\n"},
           {{"validate", "--project", "p.json"}, 2, "Error: validate needs the path to proposal.json\n"},
           {{"validate", "none.json"}, 2, "Error: proposal file not found: none.json\n"},
           {{"validate", "bad.json"}, 2, "Error: proposal at bad.json is not valid JSON: "},
           {{"validate", "latin.json"}, 2, "Error: proposal is not readable (latin.json): "},
           {{"validate", "."}, 2, "Error: proposal is not readable (.): "},
       }) {
    Ran r = run_verb(c.words);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    // A prefix test, because several expected texts stop where the parser's or the reader's own
    // wording begins.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // One change is accepted and one refused, to show both in a single run. The candidates member is
  // not one of the checked lists and does not reach the output.
  const std::string p = write(R"({"priority_changes":[{"id":"ab-00000001","to":"p0"},{"id":"ab-00000001","to":"x"}],
      "candidates":[]})");
  Ran r = run_verb({"validate", p, "--deep", "-A"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "priority_change invalid priority: Some(String(\"x\"))\n");
  EXPECT_EQ(r.out,
            "{\n  \"dependencies\": [],\n  \"priority_changes\": [\n    {\n      \"id\": \"ab-00000001\",\n"
            "      \"to\": \"p0\"\n    }\n  ],\n  \"duplicates\": [],\n  \"defer\": [],\n  \"validation_errors\": [\n"
            "    \"priority_change invalid priority: Some(String(\\\"x\\\"))\"\n  ]\n}\n");
  // An array holds none of the four lists, so nothing is refused: the code is 0 and the error list
  // is printed empty.
  Ran empty = run_verb({"validate", write("[]")});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(Json::parse(empty.out).dump(),
            R"({"dependencies":[],"priority_changes":[],"duplicates":[],"defer":[],"validation_errors":[]})");
}

TEST_F(TriageApply, WritesTheAcceptedElementsAndJournalsTheRun) {
  // Neither directory has been created at this point, so the event can be read back only if the
  // run makes them.
  const fs::path journal = t::tree() / "fresh" / "dir" / "events.jsonl";
  t::EnvScope ev("JIV_EVENTS_PATH", journal.string());
  // Seven elements are proposed: two dependencies, two priority changes, one duplicate group and
  // two deferrals. The change to p7 is refused, which gives the exit code 3 and the dropped count
  // 1. The two deferral reasons differ in their inner blanks, which decides whether a kind is
  // recorded.
  const std::string p = write(R"J({
      "dependencies":[{"from":"ab-00000001","to":"ab-00000002"},{"from":"ab-00000003","to":"ab-00000001"}],
      "priority_changes":[{"id":"ab-00000003","to":"p1"},{"id":"ab-00000001","to":"p7"}],
      "duplicates":[{"ids":["ab-00000001","ab-00000002"]}],
      "defer":[{"id":"ab-00000003","reason":" stale-quarantine (guard) "},{"id":"ab-00000002","reason":"stale-quarantine  (guard)"}]})J");
  Ran r = run_verb({"apply", p});
  ASSERT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err, "priority_change invalid priority: Some(String(\"p7\"))\n");
  EXPECT_EQ(Json::parse(r.out).dump(),
            R"({"applied":{"dependencies":2,"priority_changes":1,"duplicates_flagged":1,"deferred":2},)"
            R"("dropped_due_to_validation":1})");
  // A blocked_by that was not a list becomes one holding the new blocker.
  EXPECT_EQ(row("ab-00000002")["blocked_by"], Json::array({"ab-00000001"}));
  // This row had no blocked_by at all; the list is created for it.
  EXPECT_EQ(row("ab-00000001")["blocked_by"], Json::array({"ab-00000003"}));
  const Json three = row("ab-00000003");
  EXPECT_EQ(three["status"], "deferred");
  // The outer blanks of the proposed reason are gone, and the trimmed text is the one that earns
  // the kind "expired".
  EXPECT_EQ(three["deferred_reason"], "stale-quarantine (guard)");
  EXPECT_EQ(three["deferred_kind"], "expired");
  // The time differs from run to run, so just the length of the stamp is checked.
  EXPECT_EQ(three["deferred_at"].get<std::string>().size(), 20u);
  // The reason with two inner blanks does not match, so no kind is set; an absent member and a
  // null one both pass.
  EXPECT_FALSE(row("ab-00000002").contains("deferred_kind") && !row("ab-00000002")["deferred_kind"].is_null());

  const auto ev_rows = events(journal);
  ASSERT_EQ(ev_rows.size(), 1u);
  EXPECT_EQ(ev_rows[0]["source"], "backlog");
  // Setting p1 on a row that already has p1 still counts as a change and is journalled as a move
  // from p1 to p1.
  EXPECT_EQ(ev_rows[0]["data"].dump(),
            R"({"applied":{"dependencies":2,"priority_changes":1,"duplicates_flagged":1,"deferred":2},)"
            R"("priority_moves":[{"id":"ab-00000003","from":"p1","to":"p1"}],"proposed":7,"dropped":1})");

  // Again: the held dependencies add nothing.
  Ran again = run_verb({"apply", p, "--pick", "ab-00000001->ab-00000002"});
  // The whole proposal is validated even when a pick narrows what is written, so the refused p7
  // gives 3 again.
  EXPECT_EQ(again.code, 3);
  EXPECT_EQ(Json::parse(again.out)["applied"].dump(),
            R"({"dependencies":0,"priority_changes":0,"duplicates_flagged":0,"deferred":0})");
}

TEST_F(TriageApply, PickListAndWordRules) {
  const std::string p = write(R"({
      "dependencies":[{"from":"ab-00000001","to":"ab-00000003"},{"from":"ab-00000003","to":"ab-00000002"}],
      "priority_changes":[{"id":"ab-00000001","to":"p0"},{"id":"ab-00000003","to":"p3"}],
      "duplicates":[{"ids":["ab-00000001","ab-00000002"]},{"ids":["ab-00000002","ab-00000003"]}],
      "defer":[{"id":"ab-00000002","reason":"later"}]})");
  struct Case {
    Args words;
    const char* applied;
  };
  // A pick list of blanks and commas selects nothing, which differs from giving no list. In the
  // second case the edge from ab-00000003 to ab-00000002 stays out although both ids are picked,
  // because an edge is named by its arrow form. Of the duplicate groups, the one with the unpicked
  // ab-00000001 is left out.
  for (const Case& c : std::vector<Case>{
           {{"apply", p, "--pick", " , ,"}, R"({"dependencies":0,"priority_changes":0,"duplicates_flagged":0,"deferred":0})"},
           {{"apply", "--pick", "ab-00000001->ab-00000003, ab-00000003,ab-00000002", p, "--json"},
            R"({"dependencies":1,"priority_changes":1,"duplicates_flagged":1,"deferred":1})"},
       }) {
    Ran r = run_verb(c.words);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["applied"].dump(), c.applied) << ::testing::PrintToString(c.words);
  }
  // ab-00000003 was picked and moves to p3; ab-00000001 appears in the list only inside an edge,
  // so its own priority change is not applied.
  EXPECT_EQ(row("ab-00000003")["priority"], "p3");
  EXPECT_EQ(row("ab-00000001")["priority"], "p2");
  EXPECT_EQ(row("ab-00000002")["blocked_by"], Json("ab-00000003")) << "an unpicked dependency is not written";

  // In the second set x is taken as the value of --pick, and in the third --pick has no value;
  // neither leaves a path.
  for (const Args& words : {Args{"apply"}, Args{"apply", "--pick", "x"}, Args{"apply", "--json", "--pick"}}) {
    Ran r = run_verb(words);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "Error: apply needs the path to proposal.json\n");
  }
  // The word after --project is the path here: the common flags are not read.
  Ran x = run_verb({"apply", p, "--project", "x"});
  EXPECT_EQ(x.code, 2);
  EXPECT_EQ(x.err, "Error: proposal file not found: x\n");
}

TEST_F(TriageApply, ARivalWriterMakesTheAttemptStartAgain) {
  const fs::path journal = t::tree() / "events.jsonl";
  t::EnvScope ev("JIV_EVENTS_PATH", journal.string());
  // The rival deletes nothing but moves the version once, and gives ab-00000003 a blocker
  // that makes the proposed edge a cycle: only a fresh validation can see it.
  int rivals = 0;
  // Runs within run_verb, after the proposal was validated and before the commit, once for each
  // attempt.
  detail::apply_before_commit() = [&] {
    // Just the first attempt meets a rival. The second call returns at once, so that commit can
    // succeed.
    if (rivals++) return;
    auto out = graph_test::whole_mutation(graph_test::graph(), std::nullopt, [](graph_store::Rows& rows) {
      for (Json& r : rows)
        if (graph_store::entry_id(r) == std::optional<std::string>("ab-00000003")) r["blocked_by"] = Json::array({"ab-00000002"});
    });
    // ASSERT_TRUE leaves the lambda, not the test: a failed mutation is recorded and the verb
    // carries on.
    ASSERT_TRUE(out) << out.error().message();
  };
  // The edge asks for ab-00000002 to wait on ab-00000003. It is acceptable on the seeded rows, but
  // once the rival has made ab-00000003 wait on ab-00000002, the walk from ab-00000003 reaches
  // ab-00000002 and the edge is refused.
  const std::string p = write(R"({"dependencies":[{"from":"ab-00000003","to":"ab-00000002"}],
      "priority_changes":[{"id":"ab-00000001","to":"p0"}]})");
  Ran r = run_verb({"apply", p});
  // Two calls mean two attempts: the one that met the conflict and the one that committed.
  EXPECT_EQ(rivals, 2);
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.err, "cycle: adding ab-00000002 blocked_by ab-00000003 would cycle - dropping edge\n");
  EXPECT_EQ(Json::parse(r.out).dump(),
            R"({"applied":{"dependencies":0,"priority_changes":1,"duplicates_flagged":0,"deferred":0},)"
            R"("dropped_due_to_validation":1})");
  // The rival's blocker is still there, so the second attempt built on the new rows and did not
  // write back its earlier snapshot.
  EXPECT_EQ(row("ab-00000003")["blocked_by"], Json::array({"ab-00000002"}));
  // The refused edge leaves the seeded text value as it was.
  EXPECT_EQ(row("ab-00000002")["blocked_by"], Json("ab-00000003"));
  EXPECT_EQ(row("ab-00000001")["priority"], "p0");
  const auto ev_rows = events(journal);
  // Two attempts leave one event, with the counts of the attempt that committed.
  ASSERT_EQ(ev_rows.size(), 1u);
  EXPECT_EQ(ev_rows[0]["data"]["dropped"], 1);
  // Both proposed elements are counted, the one that was refused included.
  EXPECT_EQ(ev_rows[0]["data"]["proposed"], 2);
}

TEST_F(TriageApply, FiveConflictsInARowWriteNothing) {
  const fs::path journal = t::tree() / "events.jsonl";
  t::EnvScope ev("JIV_EVENTS_PATH", journal.string());
  int rivals = 0;
  // Unlike the hook in the test above, this one changes the graph on every call, so no attempt can
  // commit. The title includes the count, which makes each rival write differ from the one before.
  detail::apply_before_commit() = [&] {
    ++rivals;
    auto out = graph_test::whole_mutation(graph_test::graph(), std::nullopt, [&](graph_store::Rows& rows) {
      for (Json& r : rows)
        if (graph_store::entry_id(r) == std::optional<std::string>("ab-00000002")) r["title"] = "Two, take " + std::to_string(rivals);
    });
    ASSERT_TRUE(out) << out.error().message();
  };
  Ran r = run_verb({"apply", write(R"({"priority_changes":[{"id":"ab-00000001","to":"p0"}]})")});
  // Five is the number of attempts apply makes before it gives up with code 2.
  EXPECT_EQ(rivals, 5);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: apply could not commit: version conflict: the graph changed since the caller's snapshot\n");
  // The rival's writes went through, but the proposed priority did not: the seeded p2 remains.
  EXPECT_EQ(row("ab-00000001")["priority"], "p2");
  // A run that could not commit leaves no event behind.
  EXPECT_TRUE(events(journal).empty());
}

// A proposal with no lists is a valid run with code 0 and not an error.
TEST_F(TriageApply, AnEmptyProposalStillCommitsAndJournals) {
  const fs::path journal = t::tree() / "events.jsonl";
  t::EnvScope ev("JIV_EVENTS_PATH", journal.string());
  const auto before = backlog::version(graph_test::graph());
  Ran r = run_verb({"apply", write("{}")});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Json::parse(r.out).dump(),
            R"({"applied":{"dependencies":0,"priority_changes":0,"duplicates_flagged":0,"deferred":0},)"
            R"("dropped_due_to_validation":0})");
  ASSERT_TRUE(before);
  const auto ev_rows = events(journal);
  // The event is written although nothing was applied, with zero counts and an empty list of
  // moves.
  ASSERT_EQ(ev_rows.size(), 1u);
  EXPECT_EQ(ev_rows[0]["data"].dump(),
            R"({"applied":{"dependencies":0,"priority_changes":0,"duplicates_flagged":0,"deferred":0},)"
            R"("priority_moves":[],"proposed":0,"dropped":0})");
}

TEST_F(TriageApply, AnUnreadableGraphIsRefusedBeforeAnyWrite) {
  const std::string p = write("{}");
  // Puts a regular file where the graph's directory was, so the graph can no longer be opened.
  break_graph();
  Ran r = run_verb({"apply", p});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  // Either message will do, since the failure may show when the version is read or when the rows
  // are.
  EXPECT_TRUE(r.err.rfind("Error: graph version unreadable: ", 0) == 0 || r.err.rfind("Error: graph unreadable: ", 0) == 0)
      << r.err;
}

}  // namespace
}  // namespace jiv::backlog::triage_cli
