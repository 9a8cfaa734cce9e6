// The evals-trend verb: its options, its refusals, which reading answers, and the request.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/testkit/test_env.h"
#include "evals/evals_qualification/evals_qualification.h"
#include "evals/trend/testing/history_rows.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {
namespace {

using testing::days_ago;
using testing::reference;

// Runs the verb in-process through `verb`, which gives it string streams, the fixed reference time
// and a ready-made request, and returns the exit code with both outputs. The fixture writes a
// fresh history before each test, and most tests walk a table of argument lists or requests with
// the expected results. The usage text is repeated here in full, so a change to it has to be made
// in the verb and here.
const std::string kUsageLine =
    "usage: jiv-agents evals-trend --history <jsonl> (--mode report [--since K] [--graduate N] [--json] "
    "[--compare V] [--planned <json>] [--qualification <manifest.json>] [--by-cohort [--prices <json>]] | "
    "--mode trend | --mode summary) [--stale-days N] [--now <rfc3339>]\n";

// Code and both streams are kept together so that a test can show that a refusal printed nothing
// on standard output.
struct Ran {
  int code;
  std::string out, err;
};

// The verb at the reference time, with `request` (or its read failure) on standard input.
Ran verb(const std::vector<std::string>& args, std::optional<std::string> request = std::nullopt) {
  std::ostringstream out, err;
  const Io io{out, err,
              [&]() -> Result<std::string, std::string> {
                // No request stands for one that could not be read. Calls with words do not get
                // here, so they can leave it out.
                if (!request) return Err(std::string("standard input is a terminal"));
                return *request;
              },
              [] { return reference(); }};
  const int code = run_evals_trend(args, io);
  return {code, out.str(), err.str()};
}

class EvalsTrendVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    // A regression task failing inside the week, two capability tasks that
    // pass (one five times in a row), and a variant's rows.
    std::string text;
    // The rows are 10, 9, 8, 7 and 6 days old. With 7-day windows the first four are prior, as the
    // recent window leaves out its start, and the last is recent.
    for (int i = 0; i < 5; ++i)
      text += R"({"task_id":"cap5","tier":"capability","pass":true,"bank_rev":"r1","experiment_id":"x","ts":")" +
              days_ago(10 - i) + "\"}\n";
    // Three passes in a row, two in the prior window and one in the recent one: enough for a
    // streak of 3 but not of 5, which tells `cap3` from `cap5` in the graduation tests.
    text += R"({"task_id":"cap3","tier":"capability","pass":true,"bank_rev":"r1","ts":")" + days_ago(9) + "\"}\n";
    text += R"({"task_id":"cap3","tier":"capability","pass":true,"bank_rev":"r1","ts":")" + days_ago(8) + "\"}\n";
    text += R"({"task_id":"cap3","tier":"capability","pass":true,"bank_rev":"r1","ts":")" + days_ago(1) + "\"}\n";
    // 1 of 1 ten days ago and 0 of 1 two days ago. This pair is behind the exit code 4 of both the
    // report and the trend in the tests below.
    text += R"({"task_id":"reg","tier":"regression","pass":true,"ts":")" + days_ago(10) + "\"}\n";
    text += R"({"task_id":"reg","tier":"regression","pass":false,"ts":")" + days_ago(2) + "\"}\n";
    // The last line of the file and the one row that is not baseline, which the tests of `--since`
    // with `--compare` rely on. It has no time, so no window holds it.
    text += R"({"task_id":"cap3","variant":"v2","tier":"capability","pass":false,"bank_rev":"r2"})"
            "\n";
    jiv::testing::write_file(history, text);
  }
  // Set before `SetUp` runs, which already writes to this path.
  std::string history = (jiv::testing::tree() / "evals-history.jsonl").string();
  // No test creates this file; it serves as a missing history and as a missing manifest.
  std::string absent = (jiv::testing::tree() / "absent.jsonl").string();
};

TEST_F(EvalsTrendVerb, RefusalsExitTwoWithTheirMessagesAndNothingOnStdout) {
  // The large numbers sit one past a limit: 18446744073709551616 is 2^64, too big for `--since`,
  // and 9223372036854775808 is 2^63, too big for `--stale-days` and for a planned count. The
  // 70000-day cases use the trend and the summary because these need two windows; the report needs
  // one and would accept the value.
  struct Case {
    std::vector<std::string> args;
    // The whole of standard error, compared exactly. An option with a checked value gives two
    // lines when the value is missing, `--mode` gives one, and an unknown flag or a missing
    // history is followed by the usage.
    std::string err;
  } cases[] = {
      {{"--history", history, "--bogus=1"}, "evals-trend: unknown flag --bogus\n" + kUsageLine},
      {{"--HISTORY", history}, "evals-trend: unknown flag --HISTORY\n" + kUsageLine},
      {{"--history="}, "evals-trend: --history is required\n" + kUsageLine},
      {{"--json"}, "evals-trend: --history is required\n" + kUsageLine},
      {{"--history", history, "--now"}, "evals-trend: --now needs a value\nevals-trend: --now must be RFC3339\n"},
      {{"--history", history, "--since"},
       "evals-trend: --since needs a value\nevals-trend: --since needs an integer\n"},
      {{"--history", history, "--mode"}, "evals-trend: --mode needs a value\n"},
      {{"--history", history, "--now", "2025-06-15T12:00:00"}, "evals-trend: --now must be RFC3339\n"},
      {{"--history", history, "--now=9999-12-31T00:00:00Z"}, "evals-trend: --now must be RFC3339\n"},
      {{"--history", history, "--since", "-3"}, "evals-trend: --since needs an integer\n"},
      {{"--history", history, "--since=+"}, "evals-trend: --since needs an integer\n"},
      {{"--history", history, "--since", "18446744073709551616"}, "evals-trend: --since needs an integer\n"},
      {{"--history", history, "--stale-days", "1.5"}, "evals-trend: --stale-days needs an integer\n"},
      {{"--history", history, "--stale-days", "9223372036854775808"}, "evals-trend: --stale-days needs an integer\n"},
      {{"--history", history, "--graduate=-1"}, "evals-trend: --graduate needs an integer\n"},
      {{"--history", history, "--consecutive", ""}, "evals-trend: --graduate needs an integer\n"},
      {{"--history", history, "--prices", "[1]"},
       "evals-trend: --prices must be a JSON object of model -> per-million rates\n"},
      {{"--history", history, "--prices=5"},
       "evals-trend: --prices must be a JSON object of model -> per-million rates\n"},
      {{"--history", history, "--planned", R"({"a":1.5})"},
       "evals-trend: --planned must be a JSON object of task_id -> expected attempts\n"},
      {{"--history", history, "--planned", R"({"a":1} x)"},
       "evals-trend: --planned must be a JSON object of task_id -> expected attempts\n"},
      {{"--history", history, "--planned", R"({"a":-1})"},
       "evals-trend: --planned must be a JSON object of task_id -> expected attempts\n"},
      {{"--history", history, "--planned", R"({"a":9223372036854775808})"},
       "evals-trend: --planned must be a JSON object of task_id -> expected attempts\n"},
      {{"--history", history, "--mode", "trend", "--qualification", "m.json"},
       "evals-trend: --qualification requires --mode report (got 'trend')\n"},
      // the first failing option stops the verb, before the history is looked at
      {{"--since", "x", "--bogus"}, "evals-trend: --since needs an integer\n"},
      // windows an instant cannot hold
      {{"--history", history, "--stale-days", "106751991168"}, "evals-trend: --stale-days needs an integer\n"},
      {{"--history", history, "--mode", "trend", "--stale-days", "70000"},
       "evals-trend: --stale-days needs an integer\n"},
      {{"--history", history, "--mode", "summary", "--stale-days", "-70000"},
       "evals-trend: --stale-days needs an integer\n"},
  };
  for (const auto& c : cases) {
    const Ran r = verb(c.args);
    // The last word names the case in a failure message, as it is mostly the refused value.
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

TEST_F(EvalsTrendVerb, CompareValues) {
  // No digit, a letter after the digit, and a capital V. These exit 1, unlike the other refusals,
  // which exit 2.
  for (const char* bad : {"v", "v1a", "V1"}) {
    const Ran r = verb({"--history", history, "--compare", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.err, std::string("Error: --compare must be 'baseline' or 'v<N>', got '") + bad + "'\n");
    EXPECT_EQ(r.out, "");
  }
  // A well-formed name without rows is not an error: each baseline task is listed as missing on
  // the other side, and the revision that side lacks prints as `None`.
  const Ran v12 = verb({"--history", history, "--compare", "v12"});
  EXPECT_EQ(v12.code, 0) << v12.err;
  EXPECT_TRUE(v12.out.ends_with("  missing in v12: cap3, cap5, reg\n  diff: git diff r1 None\n")) << v12.out;
  const Ran v2 = verb({"--history", history, "--compare=v2", "-J"});
  EXPECT_EQ(v2.code, 0);
  // `cap3` passed 3 of 3 in the baseline and 0 of 1 in v2. The exit code above is still 0, because
  // a comparison does not report a regression through it.
  EXPECT_EQ(Json::parse(v2.out).at("tasks").at("cap3").at("verdict"), "regressed");
  // The baseline may also be compared with itself.
  EXPECT_EQ(verb({"--history", history, "--compare", "baseline"}).code, 0);
  // The last-K cut applies before the comparison: the variant's line is the last.
  EXPECT_EQ(Json::parse(verb({"--history", history, "--compare", "v2", "--json", "--since", "1"}).out)
                .at("missing_in_baseline"),
            Json::parse(R"(["cap3"])"));
}

TEST_F(EvalsTrendVerb, OptionEdgeCases) {
  auto json_of = [](const Ran& r) { return Json::parse(r.out); };
  // --graduate followed by --json: graduation with N = 3, and JSON
  const Ran g = verb({"--history", history, "--graduate", "--json"});
  // `cap3` has a streak of 3 and `cap5` one of 5, so both qualify at 3. Had `--json` been taken as
  // the count, the call would have been refused.
  EXPECT_EQ(json_of(g).at("graduation_eligible"), Json::parse(R"(["cap3","cap5"])"));
  // --graduate followed by 5
  EXPECT_EQ(json_of(verb({"--history", history, "--graduate", "5", "-J"})).at("graduation_eligible"),
            Json::parse(R"(["cap5"])"));
  // --consecutive sets the streak only; the later of the two decides
  EXPECT_FALSE(json_of(verb({"--history", history, "--consecutive", "2", "-J"})).contains("graduation_eligible"));
  // The bare `--graduate` keeps the streak of 3 until `--consecutive` replaces it with 5, which
  // `cap3` does not reach.
  EXPECT_EQ(json_of(verb({"--history", history, "--graduate", "--consecutive", "5", "-J"})).at("graduation_eligible"),
            Json::parse(R"(["cap5"])"));
  // The same two options the other way round: 5 is stored first and then overwritten by 3.
  EXPECT_EQ(json_of(verb({"--history", history, "--consecutive", "5", "--graduate=3", "-J"})).at("graduation_eligible"),
            Json::parse(R"(["cap3","cap5"])"));
  // --consecutive as the last word changes nothing
  const Ran last = verb({"--history", history, "--json", "--consecutive"});
  // The 4 comes from the failing `reg`, as in a plain report; the bare `--consecutive` is accepted
  // and leaves the streak alone.
  EXPECT_EQ(last.code, 4);
  EXPECT_FALSE(json_of(last).contains("graduation_eligible"));
  // a switch ignores its inline value, whatever it says
  for (const char* sw : {"-J=no", "--json=no", "--json="})
    EXPECT_TRUE(json_of(verb({"--history", history, sw})).is_object()) << sw;
  // --since with a plus; --since 0 keeps nothing
  EXPECT_EQ(json_of(verb({"--history", history, "--since", "+3", "-J"})).at("tasks").size(), 2u);
  // The last three baseline rows are one of `cap3` and two of `reg`, hence the two tasks above.
  // With 0 the file exists but no row is left, and the report's text form gives the same line as
  // for a missing history.
  EXPECT_EQ(verb({"--history", history, "--since", "0"}).out, "evals report: no_data (no history yet)\n");
  // a negative stale window: accepted, and holds nothing
  const Ran neg = verb({"--history", history, "--stale-days", "-3", "--mode", "trend", "-J"});
  // Over 7 days this history would exit 4 for `reg`; with no rows in either window there is
  // nothing to regress.
  EXPECT_EQ(neg.code, 0) << neg.err;
  EXPECT_TRUE(json_of(neg).at("tasks").empty());
  // an option's value is the next word whatever it looks like
  EXPECT_EQ(verb({"--history", history, "--mode", "--json"}).out.rfind("Evals report:\n", 0), 0u);
  // an option given twice: the later value
  EXPECT_EQ(verb({"--history", absent, "--history", history, "-J"}).code, 4);
  // prices and planned are checked but unused outside their reports
  EXPECT_EQ(verb({"--history", history, "--mode", "summary", "--planned", "{}", "--prices", "{}"}).code, 0);
}

TEST_F(EvalsTrendVerb, WhichReadingAnswers) {
  // The table pins the order of the readings. An unknown mode gives the report, the trend wins
  // over `--by-cohort`, `--by-cohort` wins over `--compare` so that the malformed `v` is not
  // refused, and `--qualification` wins over `--by-cohort`, failing here on its absent manifest.
  // The 6 attempts without a cohort are three of `cap3`, two of `reg` and the v2 row, as the
  // `cap5` rows carry an experiment id.
  struct Case {
    std::vector<std::string> args;
    int code;
    // For an absent history the report and the trend print their plain line even with `--json`,
    // while the cohort reading prints an empty document.
    std::string starts;
  } cases[] = {
      {{"--history", history}, 4, "Evals report:\n"},
      {{"--history", history, "--mode", "weekly"}, 4, "Evals report:\n"},
      {{"--history", history, "--mode", "trend", "--by-cohort"}, 4, "Eval trend: prior since "},
      {{"--history", history, "--mode", "summary", "--json"}, 0, R"({"regression_alarm":["reg"],"regressed":["reg"],)"},
      {{"--history", history, "--by-cohort", "--compare", "v"}, 0, "  (no cohort): attempts=6 "},
      {{"--history", history, "--mode=report", "--by-cohort", "--qualification", absent}, 2, ""},
      {{"--history", absent}, 0, "evals report: no_data (no history yet)\n"},
      {{"--history", absent, "--json"}, 0, "evals report: no_data (no history yet)\n"},
      {{"--history", absent, "--mode", "trend", "--json"}, 0, "evals trend: no_data (no history yet)\n"},
      {{"--history", absent, "--by-cohort", "--json"}, 0, "{\n  \"cohorts\": {}\n}\n"},
  };
  for (const auto& c : cases) {
    const Ran r = verb(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << r.err;
    // `rfind` from position 0 is a test for a prefix. An empty `starts` matches any output, so
    // that case checks the exit code alone.
    EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << c.args.back() << "\n" << r.out;
  }
  // The alarm exits 4 in both forms of the report, the trend's regression in both of its.
  const Ran report = verb({"--history", history, "--json"});
  EXPECT_EQ(report.code, 4);
  EXPECT_EQ(Json::parse(report.out).at("regression_alarm"), Json::parse(R"(["reg"])"));
  EXPECT_NE(verb({"--history", history}).out.find("  REGRESSION ALARM: reg below 100%\n"), std::string::npos);
  // Replaces the fixture's history with one task that passed in the prior window and failed in the
  // recent one, so the trend has a single regression to report.
  jiv::testing::write_file(history, R"({"task_id":"r","tier":"regression","pass":true,"ts":")" + days_ago(10) +
                                        "\"}\n" + R"({"task_id":"r","tier":"regression","pass":false,"ts":")" +
                                        days_ago(3) + "\"}\n");
  // The first form just repeats the mode and leaves the text form, the second asks for JSON; the
  // exit code must not depend on it.
  for (const char* form : {"--mode=trend", "-J"}) {
    const Ran t = verb({"--history", history, "--mode", "trend", form});
    EXPECT_EQ(t.code, 4) << form;
  }
  EXPECT_TRUE(verb({"--history", history, "--mode", "trend"}).out.ends_with("  REGRESSED: r\n"));
  // The reference time is --now when given.
  const Ran later = verb({"--history", history, "--mode", "trend", "--now", "2026-01-01T00:00:00+05:00"});
  // Midnight at +05:00 is 19:00 UTC on 31 December, so the windows start on 24 and 17 December.
  // The rows from June lie before both, which leaves the heading alone and nothing regressed.
  EXPECT_EQ(later.code, 0);
  EXPECT_EQ(later.out, "Eval trend: prior since 2025-12-17T19:00:00+00:00, recent since 2025-12-24T19:00:00+00:00\n");
}

TEST_F(EvalsTrendVerb, TheRequestWithoutWords) {
  const std::string manifest = (jiv::testing::tree() / "m.json").string();
  jiv::testing::write_file(manifest, R"({"manifest_version":1,"release":{"bank_rev":"abc"},"scenarios":[]})");
  // The expected code is computed from the projection of no rows rather than written as a number,
  // so the test checks that the verb passes it on, whatever it is.
  const int empty_code = evals_qualification::exit_code(
      evals_qualification::projection({}, Json::parse(jiv::testing::read_file(manifest))));
  // Expected when the request names no usable history: the same summary as for a missing file,
  // with exit code 0.
  const std::string empty_summary =
      R"({"regression_alarm":[],"regressed":[],"regression_pass_rate":null,"flake_count":0,"row_count":0,)"
      R"("never_ran":true,"age_days":null,"stale":false})"
      "\n";
  // Members of the wrong type count as absent, so a history of 7 and a window of 1.5 give the
  // empty summary. With a window of 1 day the failure of `reg`, two days old, falls outside and
  // the alarm is empty. 9223372036854775808 does not fit a signed 64-bit integer and falls back to
  // 7 days, which brings the alarm back; 106751991168 does fit, so it is kept and its window
  // refused.
  struct Case {
    std::optional<std::string> request;
    int code;
    std::string out_starts, err;
  } cases[] = {
      {R"({"op":"summary"})", 0, empty_summary, ""},
      {R"({"op":"summary","history":7,"stale_days":1.5})", 0, empty_summary, ""},
      {R"({"op":"summary","history":")" + history + R"(","stale_days":1})", 0, R"({"regression_alarm":[],)", ""},
      {R"({"op":"summary","history":")" + history + R"(","stale_days":9223372036854775808})", 0,
       R"({"regression_alarm":["reg"],)", ""},
      {R"({"op":"summary","stale_days":106751991168})", 2, "", "evals-trend: --stale-days needs an integer\n"},
      {R"({"op":"qualification","history":")" + history + "\"}", 2, "",
       "evals-trend: qualification op needs a manifest path\n"},
      // no history: the projection of an empty one, exiting with its code
      {R"({"op":"qualification","qualification":")" + manifest + "\"}", empty_code, "{\n  \"qualification\": {", ""},
      {R"({"op":"Summary"})", 2, "", kUsageLine},
      {R"(["summary"])", 2, "", kUsageLine},
      {"{\"op\":", 2, "", kUsageLine},
      {std::nullopt, 2, "", kUsageLine},
  };
  for (const auto& c : cases) {
    // The empty word list is what makes the verb turn to the request.
    const Ran r = verb({}, c.request);
    const std::string name = c.request.value_or("<unreadable>");
    EXPECT_EQ(r.code, c.code) << name << r.err;
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << name << "\n" << r.out;
    // Compared whole, unlike the output, so a successful request must leave standard error empty.
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST_F(EvalsTrendVerb, QualificationFromTheRequestIsNeverCut) {
  // The same manifest through the words with a cut, and through the request without one.
  const std::string manifest = (jiv::testing::tree() / "m.json").string();
  // The manifest asks for five cases of `cap5`, the task with five baseline rows, so its result
  // depends on how many of them are read.
  jiv::testing::write_file(manifest, R"({"manifest_version":1,"release":{"bank_rev":"abc"},"bank_task":"cap5",)"
                                     R"("scenarios":[{"id":"x","expected_cases":[1,2,3,4,5]}]})");
  const Ran whole =
      verb({}, R"({"op":"qualification","history":")" + history + R"(","qualification":")" + manifest + "\"}");
  const Ran request_json = verb({"--history", history, "--qualification", manifest, "--json"});
  // With a cut of 1 the one row left is not a `cap5` row.
  const Ran cut = verb({"--history", history, "--qualification", manifest, "--json", "--since", "1"});
  // Equal text shows two things at once: the request reads the history without a cut, and it
  // prints the JSON form without being asked.
  EXPECT_EQ(whole.out, request_json.out);
  // Guards the check above: if the cut made no difference here, equal outputs would prove nothing.
  EXPECT_NE(whole.out, cut.out);
}

}  // namespace
}  // namespace jiv::evals_trend
