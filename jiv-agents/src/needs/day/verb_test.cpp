/*
 * Runs the day verb against a small state tree and checks exit codes, printed text and the rows
 * left in the journals. The fixture seeds questions, events or graph nodes first, then passes the
 * words and the home to run_day with string streams in place of the real ones. Later tests call
 * commit and provenance directly, with hand-built reports, to pin the write order, the size cap
 * and the choice of optional keys. Journals outlast a single run within a test, so the order of
 * runs matters wherever one commits or damages a store.
 */
#include "needs/day/verb.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/state_layout/state_layout.h"
#include "journal/event_store/append.h"
#include "journal/event_store/schema.h"

namespace jiv::day {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// The code starts at -1, which is none of the verb's exit codes, so a result that was never filled
// in cannot pass for success or for a refusal.
struct DayRun {
  int code = -1;
  std::string out, err;
};

// All paths hang off the parent of the agents home, the state root where the verb looks for
// questions.jsonl and the graph. The project journal is found only when a test passes it with
// --events-path.
class DayVerb : public ::testing::Test {
 protected:
  paths::AgentsHome home_ = paths::AgentsHome::at(t::tree() / "state" / "agents");
  fs::path root() const { return home_.path().parent_path(); }
  fs::path questions() const { return root() / "questions.jsonl"; }
  fs::path project() const { return root() / "project" / "events.jsonl"; }

  // Only the project journal's directory is made. The journal files stay absent until a test
  // stores a row, which is what the missing-store cases rely on.
  void SetUp() override { fs::create_directories(project().parent_path()); }

  DayRun day(std::vector<std::string> words) {
    std::ostringstream out, err;
    DayRun r;
    r.code = run_day(words, home_, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Builds one envelope as compact JSON without a newline. A caller that writes it straight to a
  // file has to add the line end itself.
  static std::string line(const std::string& type, const std::string& ts, Json data,
                          const std::string& source = "daemon") {
    return Json{{"ts", ts}, {"type", type}, {"source", source}, {"data", std::move(data)}}.dump();
  }
  // The ASSERT leaves only this helper when an append fails; the calling test carries on with the
  // failure recorded.
  static void stored(const fs::path& journal, const std::string& text) {
    auto done = event_store::append_envelope(journal, text);
    ASSERT_TRUE(done) << done.error().message();
  }
  // Puts plain text where the journal's database belongs and leaves the journal file itself
  // uncreated. That lets a test tell an unreadable store from a missing one, and check later that
  // the journal was not created.
  static void garbage_store(const fs::path& journal) {
    fs::create_directories(journal.parent_path());
    t::write_file(*event_store::try_store_path(journal), "this is no database, only text of some length");
  }
  // Reads the journal's text lines rather than its store. Parsing runs without exceptions and
  // drops lines that are not JSON, so a size taken from this counts parsed rows, not raw lines.
  static std::vector<Json> rows_of(const fs::path& file) {
    std::vector<Json> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
      if (auto v = Json::parse(l, nullptr, false); !v.is_discarded()) out.push_back(v);
    return out;
  }
  static std::size_t boundaries_in(const fs::path& file) {
    std::size_t n = 0;
    // The comparison adds 1 or 0, and a row without a type falls back to an empty one and adds
    // nothing.
    for (const Json& r : rows_of(file)) n += r.value("type", "") == "day_boundary";
    return n;
  }
};

// Each refusal must exit 2 with one exact line on stderr and leave stdout empty.
TEST_F(DayVerb, RefusalsPrintOneLineAndNothingOnStdout) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string err;
  };
  // Several rows fix the order of checks. A value flag standing last, as in "--kind" alone, is
  // reported as an unknown flag because no word follows it. With both "noon" and "soon" wrong, the
  // complaint is about --now, so the time is checked before the kind.
  for (const auto& c : std::vector<Case>{
           {{}, 2, "jiv-agents day: --kind start|end is required\n"},
           {{"--kind"}, 2, "jiv-agents day: unknown flag --kind\n"},
           {{"--kind", "end", "--now"}, 2, "jiv-agents day: unknown flag --now\n"},
           {{"--kind", "end", "extra"}, 2, "jiv-agents day: unknown flag extra\n"},
           {{"--kind", "end", "--jsonx"}, 2, "jiv-agents day: unknown flag --jsonx\n"},
           {{"--kind", "noon"}, 2, "jiv-agents day: --kind must be start or end\n"},
           // A value flag takes the next word verbatim, a flag-like word too.
           {{"--kind", "--json"}, 2, "jiv-agents day: --kind must be start or end\n"},
           {{"--kind", "noon", "--now", "soon"}, 2, "jiv-agents day: invalid --now RFC3339: soon\n"},
           {{"--kind", "end", "--commit"}, 2, "jiv-agents day: --commit needs --events-path for the project journal\n"},
       }) {
    const DayRun r = day(c.words);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  // Some of the refused words include --commit, so this also shows that a refusal leaves no
  // questions journal behind.
  EXPECT_FALSE(fs::exists(questions()));
}

// A missing questions store is not an error: the run exits 0 and the open count becomes "unknown"
// instead of 0. With no earlier boundary the window opens at midnight of the --now date, and the
// four sources are three fixed receipts plus one for the single events path.
TEST_F(DayVerb, AMissingQuestionsJournalLeadsWithUnknown) {
  const DayRun r = day({"--kind", "end", "--now", "2026-03-05T12:00:00Z", "--events-path", project().string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "open questions: unknown (questions store missing: " + questions().string() +
                       ")\n"
                       "Completed: 0\n"
                       "Questions: +0 / -0; showing 0 of \"unknown\" open\n"
                       "Retractions: 0\n"
                       "Check-ins: none in window (rejected 0)\n"
                       "Window: \"2026-03-05T00:00:00Z\" to \"2026-03-05T12:00:00Z\" (\"first boundary\")\n"
                       "Sources: 4\n");
}

// The kind changes only the first line of the rundown. Neither run passes --commit, so the first
// leaves no boundary behind and the second still sees the same window and counts.
TEST_F(DayVerb, TheRundownLeadsWithTheFirstFeaturedQuestion) {
  stored(questions(),
         line("operator_question", "2026-03-05T09:00:00Z", {{"question_id", "q1"}, {"question", "Ship it?"}}));
  stored(project(), line("lead_checkin", "2026-03-05T10:00:00Z", {{"scope", "web"}, {"change", "tests green"}}));
  const std::vector<std::string> common{"--now", "2026-03-05T12:00:00Z", "--events-path", project().string()};
  struct Case {
    std::string kind, lead;
  };
  for (const auto& c : std::vector<Case>{{"end", "Tomorrow: q1: Ship it?"}, {"start", "Start: answer q1: Ship it?"}}) {
    std::vector<std::string> words{"--kind", c.kind};
    words.insert(words.end(), common.begin(), common.end());
    const DayRun r = day(words);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.lead +
                         "\nCompleted: 0\n"
                         "Questions: +1 / -0; showing 1 of 1 open\n"
                         "Retractions: 0\n"
                         "Check-ins: \"web\" 1 (latest: \"tests green\") (rejected 0)\n"
                         "Window: \"2026-03-05T00:00:00Z\" to \"2026-03-05T12:00:00Z\" (\"first boundary\")\n"
                         "Sources: 4\n");
  }
}

// Follows one boundary through three runs: journaled, reused with the same words, then reused at a
// later hour without a project journal.
TEST_F(DayVerb, CommitJournalsOneRowStampedByTheClockThenReusesIt) {
  stored(questions(),
         line("operator_question", "2026-03-05T09:00:00Z", {{"question_id", "q1"}, {"question", "Ship?"}}));
  // The row's stamp is the clock, not --now (which is 11:00Z).
  time_text::testing::FixedClock clock(*time_text::parse_rfc3339("2026-03-05T11:30:03.456Z"));
  // Noon at +01:00 is 11:00Z, so the window runs from 23:00Z the day before to 11:00Z. The
  // question asked at 09:00Z falls inside, which gives the expected opened count of 1.
  const std::vector<std::string> words{
      "--kind", "end", "--now", "2026-03-05T12:00:00+01:00", "--events-path", project().string(), "--commit", "--json"};
  const DayRun first = day(words);
  ASSERT_EQ(first.code, 0) << first.err;
  auto report = json_text::parse(first.out);
  ASSERT_TRUE(report) << first.out;
  EXPECT_EQ((*report)["boundary_id"], "day-end-20260305-02c9");
  EXPECT_EQ(first.out.substr(0, 5), "{\n  \"") << "pretty, two spaces";
  // Compared as text, so key order and spacing count too. The cutoff keeps the +01:00 offset it
  // was given, while ts is the fixed clock in UTC.
  const std::string want =
      R"({"ts":"2026-03-05T11:30:03.456Z","type":"day_boundary","source":"target","data":{"boundary_id":"day-end-20260305-02c9","kind":"end","cutoff":"2026-03-05T12:00:00+01:00","featured":["q1"],"completed":0,"open":1,"opened":1,"closed":0,"retractions":0}})";
  ASSERT_EQ(rows_of(project()).size(), 1u);
  EXPECT_EQ(rows_of(project())[0].dump(), want);
  // The questions journal already holds the question row, so boundaries are counted by type here
  // rather than by the number of rows.
  EXPECT_EQ(boundaries_in(questions()), 1u);

  // The same local day and kind: the journaled boundary again, nothing written.
  const DayRun again = day(words);
  ASSERT_EQ(again.code, 0) << again.err;
  auto reused = json_text::parse(again.out);
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)["reused"], true);
  EXPECT_EQ((*reused)["featured"], Json::array({"q1"}));
  EXPECT_EQ(rows_of(project()).size(), 1u);
  EXPECT_EQ(boundaries_in(questions()), 1u);
  // Reused and without --events-path: printed, nothing written, exit 0.
  const DayRun bare = day({"--kind", "end", "--now", "2026-03-05T13:00:00+01:00", "--commit"});
  // 13:00+01:00 is another cutoff on the same local date, so the earlier boundary still applies.
  // It is found without the project journal, and --commit is accepted because nothing has to be
  // written; a fresh boundary without --events-path is refused with exit 2.
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_EQ(bare.out,
            "Nothing waits on you: null open questions (questions.jsonl read, 0 rows)\n"
            "Completed: null\n"
            "Questions: +null / -null; showing 0 of null open\n"
            "Retractions: 0\n"
            "Check-ins: none in window (rejected null)\n"
            "Window: null to null (null)\n"
            "Sources: 0\n");
  EXPECT_EQ(boundaries_in(questions()), 1u);
}

// Only n1 counts: it was completed at 08:00Z, inside the window from midnight to noon. n2 was
// completed the day before and n3 has no completion time.
TEST_F(DayVerb, CompletionsComeFromTheGraphWithTheirPullRequests) {
  graph_test::seed_at(
      state_layout::place(root(), "graph.json"),
      {Json{{"id", "n1"},
            {"title", "Build"},
            {"status", "done"},
            {"completed_at", "2026-03-05T08:00:00Z"},
            {"pr_number", 17}},
       Json{{"id", "n2"}, {"title", "Old"}, {"status", "done"}, {"completed_at", "2026-03-04T08:00:00Z"}},
       Json{{"id", "n3"}, {"title", "Open"}, {"created_at", "2026-03-05T08:00:00Z"}}});
  const DayRun r = day({"--kind", "end", "--now", "2026-03-05T12:00:00Z", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = json_text::parse(r.out);
  ASSERT_TRUE(report) << r.out;
  EXPECT_EQ(
      (*report)["completed"].dump(),
      R"({"count":1,"items":[{"node":"n1","title":"done","ref":null,"pr_number":17,"ts":"2026-03-05T08:00:00Z"}]})");
  // Receipt 2 belongs to the graph, and scanned counts the nodes looked at, all three, not just
  // the one that matched.
  EXPECT_EQ((*report)["receipts"][2]["scanned"], 3);
}

// When --kind is repeated the last one wins, here "end". Each --events-path is read, but the
// boundary goes only to the first of them.
TEST_F(DayVerb, TwoKindFlagsAndTwoJournals) {
  const fs::path second = root() / "second" / "events.jsonl";
  fs::create_directories(second.parent_path());
  // The live journal's lines count too, valid for the store or not.
  t::write_file(second, line("review_attestation", "2026-03-05T10:00:00Z",
                             {{"decision_id", "r"}, {"retracts_attester", true}}, "target") +
                            "\n");
  const DayRun r = day({"--kind", "start", "--kind", "end", "--now", "2026-03-05T12:00:00Z", "--events-path",
                        project().string(), "--events-path", second.string(), "--commit", "-J"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = json_text::parse(r.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["kind"], "end");
  EXPECT_EQ((*report)["retractions"].size(), 1u);
  // Journal receipts start at index 3 in the order given. The first journal does not exist yet
  // when it is read, so its state is "missing"; the later commit creates it.
  EXPECT_EQ((*report)["receipts"][3]["state"], "missing");
  EXPECT_EQ((*report)["receipts"][4]["matched"], 1);
  EXPECT_EQ(boundaries_in(project()), 1u);
  EXPECT_EQ(boundaries_in(second), 0u);
}

// The runs share one tree and the damage adds up, so their order matters: the broken events
// journal comes first, and the questions store is ruined only once the runs that must get past it
// are done.
TEST_F(DayVerb, UnreadableStores) {
  // An events journal whose store is no database: its state, and the run goes on.
  const fs::path broken = root() / "broken" / "events.jsonl";
  garbage_store(broken);
  const DayRun r = day({"--kind", "end", "--now", "2026-03-05T12:00:00Z", "--events-path", broken.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = json_text::parse(r.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["receipts"][3]["state"], "unreadable");
  EXPECT_EQ((*report)["checkins"]["state"], "unreadable");

  // A project journal whose store cannot be read: the commit fails before any append.
  const DayRun commit = day({"--kind", "end", "--events-path", broken.string(), "--commit"});
  EXPECT_EQ(commit.code, 1);
  // A position of 0 from rfind means the text starts with the prefix. The rest of the message is
  // left unchecked.
  EXPECT_EQ(commit.err.rfind("jiv-agents day: project journal append failed: ", 0), 0u) << commit.err;
  EXPECT_EQ(commit.out, "");
  EXPECT_FALSE(fs::exists(broken));
  // The project journal is written first, so its failure must also keep the boundary out of the
  // questions journal.
  EXPECT_FALSE(fs::exists(questions()));

  // A questions store that cannot be read stops the verb.
  garbage_store(questions());
  const DayRun q = day({"--kind", "end"});
  EXPECT_EQ(q.code, 1);
  EXPECT_EQ(q.err.rfind("jiv-agents day: questions store unreadable: " + questions().string() + ": ", 0), 0u) << q.err;
  EXPECT_EQ(q.out, "");

  // A journal whose store cannot be placed.
  const DayRun placed = day({"--kind", "end", "--events-path", ""});
  // The questions store is still garbage at this point, yet the error names the journal, so
  // journals are placed before the questions store is read.
  EXPECT_EQ(placed.code, 1);
  EXPECT_EQ(placed.err.rfind("jiv-agents day: cannot place the store of : ", 0), 0u) << placed.err;
}

// The two appends are not one transaction. The project row stays when the questions append fails,
// and a retry must find it there instead of writing a second.
TEST(DayCommit, AFailedQuestionsAppendLeavesTheProjectRowForTheRetry) {
  const fs::path dir = t::tree() / "retry";
  // A directory stands where the questions file should be, which makes that append fail while the
  // project journal beside it works.
  fs::create_directories(dir / "questions-is-a-dir");
  const Json report{{"boundary_id", "day-end-x"}, {"kind", "end"}, {"cutoff", "c"}, {"retractions", Json::array()}};
  auto failed = commit(report, dir / "events.jsonl", dir / "questions-is-a-dir");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "boundary \"day-end-x\" landed in the project journal but not the question index: Is a directory");
  // Both calls succeed although the project row landed during the failed attempt. Each call
  // appends to the questions journal again, hence one project row and two question rows below.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(commit(report, dir / "events.jsonl", dir / "questions.jsonl"));
  std::ifstream p(dir / "events.jsonl"), q(dir / "questions.jsonl");
  std::string line;
  int project_rows = 0, question_rows = 0;
  while (std::getline(p, line)) ++project_rows;
  while (std::getline(q, line)) ++question_rows;
  EXPECT_EQ(project_rows, 1);
  EXPECT_EQ(question_rows, 2);
}

// The size is checked before either append, so neither file may appear. The 70000-byte id alone
// takes the data over 65536.
TEST(DayCommit, AProvenanceOverTheCapIsRefusedWithNothingWritten) {
  const fs::path dir = t::tree() / "cap";
  fs::create_directories(dir);
  const Json report{{"boundary_id", std::string(70000, 'b')}, {"kind", "end"}};
  auto refused = commit(report, dir / "events.jsonl", dir / "questions.jsonl");
  ASSERT_FALSE(refused);
  // Measures the provenance with the same compact form the message reports, so the expected number
  // follows if the keys change.
  const std::string size = std::to_string(json_text::compact_dumps(provenance(report), false).size());
  EXPECT_EQ(refused.error(), "boundary provenance is " + size +
                                 " bytes, over the validated limit of 65536; refusing the boundary instead of "
                                 "substituting");
  EXPECT_FALSE(fs::exists(dir / "events.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "questions.jsonl"));
}

// Four keys are always present: an absent id, kind or cutoff becomes null, and retractions becomes
// a count. The others are dropped when unusable: the third case has a null prior id, negative
// counts, a text, a fraction and an empty featured list, and none of them reaches the data.
TEST(DayCommit, TheProvenanceKeepsItsOptionalKeysOnlyWhenValid) {
  struct Case {
    Json report;
    std::string data;
  };
  for (
      const auto& c : std::vector<Case>{
          {Json::object(), R"({"boundary_id":null,"kind":null,"cutoff":null,"retractions":0})"},
          {Json{{"boundary_id", "b"},
                {"kind", "start"},
                {"cutoff", "c"},
                {"prior_boundary_id", "p"},
                {"completed", {{"count", 3}}},
                {"questions", {{"open", 2}, {"opened", 1}, {"closed", 0}, {"featured", {"q"}}}},
                {"retractions", {1, 2}}},
           R"({"boundary_id":"b","kind":"start","cutoff":"c","prior_boundary_id":"p","featured":["q"],"completed":3,"open":2,"opened":1,"closed":0,"retractions":2})"},
          {Json{{"prior_boundary_id", nullptr},
                {"completed", {{"count", -1}}},
                {"questions", {{"open", "unknown"}, {"opened", -2}, {"closed", 1.5}, {"featured", Json::array()}}},
                {"retractions", "x"}},
           R"({"boundary_id":null,"kind":null,"cutoff":null,"retractions":0})"},
      })
    EXPECT_EQ(json_text::compact_dumps(provenance(c.report), false), c.data);
}

}  // namespace
}  // namespace jiv::day
