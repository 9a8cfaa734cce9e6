/*
 * Checks the scratch verb at two levels: run_report, jiv_runner and evals_settings are called
 * in-process, while the ScratchVerb tests start the built program and look at its exit code and
 * streams. Journal lines go from seen or filed through envelope into a file that report_of writes
 * and renders against the fixed kNow. The spawned program uses its own clock, so its journal line
 * is stamped with the current time instead. State and configuration are redirected into the test
 * tree through environment variables, JIV_AGENTS_HOME above all.
 */
#include "plans/scratch/verb.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::scratch {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;

// Shared by the tests of this process so that event ids stay distinct; no expectation depends on
// the number itself.
int event_seq = 0;

// One envelope line as the journal holds it.
std::string envelope(const std::string& ts, const std::string& type, const Json& data) {
  Json e = Json::object();
  e["id"] = "ev-" + std::to_string(++event_seq);
  e["ts"] = ts;
  e["type"] = type;
  e["source"] = "agents";
  e["data"] = data;
  return e.dump() + "\n";
}

// A null monitor leaves the key out of the event altogether, which is how the tests express a
// sighting that says nothing about monitors. The parameter is Json, not bool, so that a mistyped
// value such as "yes" can be written too.
std::string seen(const std::string& ts, const std::string& shape, const std::string& job, Json monitor = Json()) {
  Json d = {{"shape", shape}, {"job_id", job}};
  if (!monitor.is_null()) d["monitor"] = monitor;
  return envelope(ts, "scratch_shape_observed", d);
}

std::string filed(const std::string& ts, const std::string& shape, const std::string& node) {
  return envelope(ts, "scratch_shape_filed", {{"shape", shape}, {"node_id", node}});
}

// With the default 28 days the window opens at 2025-12-13T12:00:00Z, so a sighting of 2025-12-01
// falls out and those of early January stay in.
const WallTime kNow =
    std::chrono::time_point_cast<WallTime::duration>(*time_text::parse_rfc3339("2026-01-10T12:00:00Z"));
// The name is padded to 20 columns and the counts are right-aligned to 5, 4 and 8. A longer name
// or stamp is not cut: it pushes the rest of its row to the right, as the expected rows below
// show.
const std::string kHeader = "shape                files jobs monitors first_seen            last_seen             filed\n";

// The counter gives each call a journal directory of its own, so several reports within one test
// do not overwrite or mix their events.
std::string report_of(const std::string& lines, std::uint64_t days = 28, bool json = false) {
  static int n = 0;
  const fs::path journal = tree() / ("j" + std::to_string(++n)) / "events.jsonl";
  write_file(journal, lines);
  return run_report(journal, days, json, kNow);
}

// Rows rank by distinct jobs before files: liveness has 9 files but one job and comes last, below
// two shapes with 2 jobs each. Of the three ci_probe sightings only the one with a JSON true
// counts as a monitor; false and the string "yes" do not. An unparsable time or a non-string shape
// drops the event without failing the report.
TEST(ScratchReport, RowsRankingAndColumns) {
  const std::string text =
      filed("2026-01-05T09:00:00Z", "ci_probe", "n-0") +                       // before any sighting: ignored
      seen("2026-01-05T09:30:00Z", "ci_probe", "a", true) +                     //
      seen("2026-01-06T09:30:00Z", "ci_probe", "a", false) +                    //
      seen("2026-01-05T11:30:00+02:00", "ci_probe", "b", "yes") +               // its own offset kept
      filed("2026-01-07T00:00:00Z", "ci_probe", "n-1") +                        //
      filed("2026-01-08T00:00:00Z", "ci_probe", "n-2") +                        // the later one stands
      seen("2026-01-02T00:00:00Z", "a_shape_with_a_long_name", "x") +           //
      seen("2026-01-03T00:00:00Z", "a_shape_with_a_long_name", "y") +           //
      seen("2025-12-01T00:00:00Z", "graph", "old") +                            // outside the window
      seen("not a time", "graph", "bad") +                                      //
      envelope("2026-01-05T00:00:00Z", "scratch_shape_observed", {{"shape", 3}, {"job_id", "q"}});
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += seen("2026-01-04T00:00:00Z", "liveness", "solo");
  EXPECT_EQ(report_of(text + nine),
            kHeader +
                "ci_probe                 3    2        1 2026-01-05T09:30:00Z  2026-01-06T09:30:00Z  n-2\n"
                "a_shape_with_a_long_name     2    2        0 2026-01-02T00:00:00Z  2026-01-03T00:00:00Z  -\n"
                "liveness                 9    1        0 2026-01-04T00:00:00Z  2026-01-04T00:00:00Z  -\n");
  // The offset stamp sorts as text: "2026-01-05T11:30:00+02:00" after "2026-01-05T09:30:00Z".
  EXPECT_EQ(report_of(seen("2026-01-05T11:30:00+02:00", "graph", "b")),
            kHeader + "graph                    1    1        0 2026-01-05T11:30:00+02:00 2026-01-05T11:30:00+02:00 -\n");
}

// An empty result differs by format: text prints the header and a sentence, JSON prints a bare
// empty array.
TEST(ScratchReport, WindowAndJson) {
  const std::string text = seen("2026-01-09T00:00:00Z", "graph", "a") + filed("2026-01-09T01:00:00Z", "graph", "n-5");
  // A window of 0 days begins at kNow itself, so a sighting 36 hours earlier is already outside.
  EXPECT_EQ(report_of(text, 0), kHeader + "insufficient: no scratch_shape_observed rows in the window\n");
  EXPECT_EQ(report_of("", 28, true), "[]");
  EXPECT_EQ(report_of(text, 28, true),
            "[\n  {\n    \"shape\": \"graph\",\n    \"files\": 1,\n    \"jobs\": 1,\n    \"monitors\": 0,\n    "
            "\"first_seen\": \"2026-01-09T00:00:00Z\",\n    \"last_seen\": \"2026-01-09T00:00:00Z\",\n    "
            "\"filed_node\": \"n-5\"\n  }\n]");
  // A shape that was never filed keeps the key with a null value, so readers of the JSON find the
  // same keys in either case.
  EXPECT_EQ(report_of(seen("2026-01-09T00:00:00Z", "graph", "a"), 28, true).find("\"filed_node\": null") !=
                std::string::npos,
            true);
}

// The verb as the program runs it.
class ScratchVerb : public ::testing::Test {
 protected:
  // Runs in the test tree, so relative paths among the words resolve there. An entry without a
  // value takes the variable away from the child, which is how the tests remove HOME.
  jiv::testing::ProcResult scratch(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> env = {}) {
    words.insert(words.begin(), {jiv::testing::bin("jiv-agents").string(), "scratch"});
    jiv::testing::RunOptions o;
    o.env = std::move(env);
    // emplace does not overwrite, so a test that passes its own CI value keeps it.
    o.env.emplace("CI", std::nullopt);
    o.cwd = tree();
    o.timeout_ms = 120000;
    return jiv::testing::run(words, o);
  }
};

TEST_F(ScratchVerb, RefusalsAndTheJobsDirectory) {
  // Four kinds of refusal: no subcommand, an unknown one, a threshold that is no number, and an
  // option that only the other subcommand takes. Each must leave stdout empty and put exactly one
  // line on stderr.
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"mop"}, {"sweep", "--threshold", "lots"},
                                       {"report", "--jobs-dir", "x"}}) {
    auto r = scratch(bad);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(bad);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("jiv-agents scratch: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  // The number fits in 64 bits, so this is refused for its range and not for its spelling.
  auto big = scratch({"report", "--since-days", "99999999999"});
  EXPECT_EQ(big.exit_code, 2);
  EXPECT_EQ(big.err, "jiv-agents scratch: --since-days 99999999999 is too large\n");
  // With neither variable there is no default jobs directory. That counts as an answer, not a
  // failure, hence exit code 0.
  auto none = scratch({"sweep"}, {{"HOME", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "insufficient: no jobs dir resolved (set --jobs-dir)\n");
  // An empty CLAUDE_CONFIG_DIR falls through to HOME; the control run comes first.
  write_file(tree() / "fx" / "graph" / "g.sh", "jiv backlog ready\n");
  // The job exists but its tmp directory is empty, so the sweep gets past the control and finds 0
  // candidates.
  fs::create_directories(tree() / "home" / ".claude" / "jobs" / "j1" / "tmp");
  auto json = scratch({"sweep", "-J"}, {{"HOME", (tree() / "home").string()},
                                        {"CLAUDE_CONFIG_DIR", ""},
                                        {"JIV_AGENTS_FIXTURES", (tree() / "fx").string()}});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out, "[\"insufficient: 0 candidates\"]\n");
  auto empty_fixtures = scratch({"sweep", "--jobs-dir", "jobs"}, {{"JIV_AGENTS_FIXTURES", ""}});
  EXPECT_TRUE(empty_fixtures.out.starts_with("insufficient: control failed (fixtures not readable at : "))
      << empty_fixtures.out;
}

TEST_F(ScratchVerb, ReportReadsTheJournalBesideTheAgentsHome) {
  // The program compares with the real clock; a fixed date would drop out of the 28-day window as
  // time passes.
  write_file(tree() / "x" / "events.jsonl", seen(time_text::rfc3339_seconds(std::chrono::system_clock::now()), "graph", "a"));
  auto r = scratch({"report", "--json"}, {{"JIV_AGENTS_HOME", (tree() / "x" / "agents").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("[\n  {\n    \"shape\": \"graph\"")) << r.out;
  // The JSON report ends without a newline, unlike the JSON answer of the sweep.
  EXPECT_FALSE(r.out.ends_with("\n"));
}

}  // namespace
}  // namespace jiv::scratch

namespace jiv::scratch {
namespace {

TEST(ScratchJivRunner, OutputOrTheReasonItFailed) {
  const fs::path bin = tree() / "bin" / "jiv";
  // The script exits with 9 if it can read a line from stdin, so a successful run also shows that
  // no input was available.
  write_file(bin,
             "#!/bin/sh\n"
             "read line && echo \"stdin was open\" >&2 && exit 9\n"
             "if [ \"$1\" = fail ]; then printf '  it broke \\n' >&2; exit 3; fi\n"
             "printf ' out \\n'\n");
  fs::permissions(bin, fs::perms::owner_all);
  jiv::testing::EnvScope env("JIV_BIN", bin.string());
  auto runner = jiv_runner();
  EXPECT_EQ(*runner({"help"}), " out \n");
  // Stderr is trimmed and only the first argument is named, whereas successful output comes back
  // with its blanks intact.
  EXPECT_EQ(runner({"fail", "x"}).error(), "jiv fail: it broke");
  // The runner made earlier is reused on purpose: its failure shows that JIV_BIN is looked up at
  // each call, not when the runner is created.
  jiv::testing::EnvScope gone("JIV_BIN", (tree() / "bin" / "absent").string());
  EXPECT_EQ(runner({"help"}).error(), "jiv spawn failed: No such file or directory");
}

// A whole sweep through the program, with the umbrella program's stand-in
// filing the idea: progress lines, then the receipt.
TEST_F(ScratchVerb, SweepFilesThroughTheStandIn) {
  jiv::testing::JivStandIn stand_in;
  write_file(tree() / "fake" / "answers" / "backlog-idea", "filing\nlinking\n{\"outcome\":\"filed\",\"id\":\"n-77\"}\n");
  // Three jobs with one script each just reach the default threshold of 3.
  for (const char* job : {"a", "b", "c"}) write_file(tree() / "jobs" / job / "tmp" / "g.sh", "jiv backlog ready -J\n");
  write_file(tree() / "fx" / "graph" / "g.sh", "jiv backlog ready\n");
  const std::map<std::string, std::optional<std::string>> env = {
      {"JIV_AGENTS_FIXTURES", (tree() / "fx").string()},
      {"JIV_AGENTS_HOME", (tree() / "state" / "agents").string()}};
  // The dry run goes first; the later report still counts 3 files, not 6, so it added no
  // sightings.
  auto dry = scratch({"sweep", "--jobs-dir", (tree() / "jobs").string(), "--dry-run"}, env);
  EXPECT_EQ(dry.out, "would-file:graph\n") << dry.err;
  auto r = scratch({"sweep", "--jobs-dir", (tree() / "jobs").string()}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "filed:n-77\n") << r.err;
  // Reads back the journal that the sweep left under the same agents home, including the id taken
  // from the receipt.
  auto report = scratch({"report"}, env);
  EXPECT_NE(report.out.find("graph                    3    3        0 "), std::string::npos) << report.out;
  EXPECT_TRUE(report.out.ends_with(" n-77\n")) << report.out;
}

}  // namespace
}  // namespace jiv::scratch

namespace jiv::scratch {
namespace {

TEST(ScratchSettings, FirstReadableFileDecidesAndBadValuesKeepDefaults) {
  struct Case {
    std::optional<std::string> project, state;  // config texts; none: no file
    EvalsSettings want;
  };
  // Values are judged one by one: in the last case 2.0 is no integer and falls back to 3, while
  // the window beside it is still read. The bounds differ as well, since a window of 0 is accepted
  // but a threshold of 0 is not.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {3, 28}},
      {"[evals]\nscratch_threshold = 5\nscratch_window_days = 7\n", "[evals]\nscratch_threshold = 9\n", {5, 7}},
      // A project file without an evals table still hides the state root's.
      {"[other]\nx = 1\n", "[evals]\nscratch_threshold = 9\n", {3, 28}},
      {"[evals\n", "[evals]\nscratch_threshold = 9\nscratch_window_days = 0\n", {9, 0}},
      {std::nullopt, "[evals]\nscratch_threshold = 0\nscratch_window_days = -1\n", {3, 28}},
      {"[evals]\nscratch_threshold = -4\nscratch_window_days = \"7\"\n", std::nullopt, {3, 28}},
      {"[evals]\nscratch_threshold = 2.0\nscratch_window_days = 3\n", std::nullopt, {3, 3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path base = tree() / ("c" + std::to_string(++n));
    // The state root is the parent of the agents home, so the state config lies one level above
    // this path.
    jiv::testing::EnvScope agents("JIV_AGENTS_HOME", (base / "state" / "agents").string());
    if (c.project) write_file(base / "repo" / ".jiv" / "config.toml", *c.project);
    if (c.state) write_file(base / "state" / "config.toml", *c.state);
    EXPECT_EQ(evals_settings(base / "repo"), c.want) << n;
  }
}

}  // namespace
}  // namespace jiv::scratch
