// The evals-attempt verb: its modes, their count, and every refusal.
#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "evals/eval_attempt/eval_attempt.h"
#include "evals/eval_attempt/internal/verb.h"

namespace jiv::eval_attempt {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A copy of the verb's usage text with the newline it is printed with. The two must be changed
// together.
const std::string kUsageLine =
    "usage: jiv-agents evals-attempt (--row-json '<json>' | --rows <jsonl> | --cohorts '<json>' | --cohorts-yaml "
    "<path> | --aggregate | --export-train --out <file>) [--known-ids '<json>'] [--task-ids '<json>'] "
    "[--expected-rev <sha>] [--repo <dir>]\n";

struct Answer {
  int code;
  std::string out, err;
};

// Runs the verb in this process and catches both streams. The default input of nullopt stands for
// standard input that cannot be read.
Answer verb(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt) {
  std::ostringstream out, err;
  const int code = internal::run_verb(args, [&] { return stdin_text; }, out, err);
  return {code, out.str(), err.str()};
}

const char* const kGraded = R"({"status":"graded","graded":true,"retryable":false,"rev_match":true})";

// Without arguments the verb takes its request from standard input, and this test covers that
// route.
TEST(EvalAttemptVerb, TheDoorClassifiesOrObservesAndRefusesTheRest) {
  // The refused inputs fail in turn on reading, parsing, not being an object, an unknown op, a
  // missing op and a missing row. A null row passes because its key is present. The expected_rev
  // of 5 is not a string, so rev_match is null where the same row checked against "r" gives true.
  struct Case {
    std::optional<std::string> in;
    int code;
    std::string out;
  } cases[] = {
      {std::nullopt, 2, ""},
      {"", 2, ""},
      {"[1]", 2, ""},
      {R"({"op":"frob"})", 2, ""},
      {R"({"row":{}})", 2, ""},
      {R"({"op":"classify"})", 2, ""},
      {R"({"op":"classify","row":null})", 0, R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})" "\n"},
      {R"({"op":"classify","expected_rev":"r","row":{"bank_rev":"r","obs":{"grader_ran":true,"grader_passed":true}}})",
       0, std::string(kGraded) + "\n"},
      {R"({"op":"classify","expected_rev":5,"row":{"bank_rev":"r","obs":{"grader_ran":true,"grader_passed":true}}})",
       0, R"({"status":"graded","graded":true,"retryable":false,"rev_match":null})" "\n"},
      {R"({"op":"observe"})", 0, "{}\n"},
  };
  for (const auto& c : cases) {
    const Answer a = verb({}, c.in);
    EXPECT_EQ(a.code, c.code) << c.in.value_or("<unreadable>");
    // On this route a refusal writes the usage text alone, with no "evals-attempt:" line before
    // it.
    if (c.code == 2) {
      EXPECT_EQ(a.err, kUsageLine);
      EXPECT_EQ(a.out, "");
    } else {
      EXPECT_EQ(a.out, c.out);
    }
  }
  // Shows that the request really reaches observe: a lane with attempted set to false is answered
  // by its status, even without a workdir or a time.
  EXPECT_NE(verb({}, R"({"op":"observe","lane":{"harness":"codex"},"attempted":false})")
                .out.find(R"("lane_status":"not-applicable")"),
            std::string::npos);
}

// Several cases hold more than one mistake, which pins down the order of the checks as well as the
// messages.
TEST(EvalAttemptVerb, ParsingAndTheModeCountRefuseWithTheirMessages) {
  const fs::path rows = t::tree() / "rows.jsonl";
  // A readable file with one good row, so the cases that use it fail because of their flags and
  // not because of the file.
  t::write_file(rows, R"({"task_id":"a","bank_rev":"r","obs":{"grader_ran":true,"grader_passed":true}})" "\n");
  // Task a is in two cohorts, yet that is not reported in this test: the cases using this text are
  // refused before the declaration is validated.
  const std::string cohorts = R"({"bank_rev":"r","train":["a"],"validation":[],"qualification":["a"]})";
  // The err text is the beginning of what is expected, because the message for a missing YAML file
  // goes on with a cause after the colon. The usage field says whether the usage text must follow.
  // With "{" for --cohorts the absent YAML file is not mentioned, since it is not opened; with an
  // unreadable rows file the missing --out is not reached.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool usage;
  } cases[] = {
      {{"--frob"}, "evals-attempt: unknown flag --frob\n", true},
      {{"word"}, "evals-attempt: unknown flag word\n", true},
      {{"--frob=1"}, "evals-attempt: unknown flag --frob\n", true},
      {{"--row-json"}, "evals-attempt: --row-json needs a value\n", false},
      {{"--expected-rev", "r", "--repo"}, "evals-attempt: --repo needs a value\n", false},
      {{"--expected-rev", "r"}, "evals-attempt: exactly one mode is required\n", true},
      {{"--rows", rows.string(), "--cohorts", cohorts}, "evals-attempt: exactly one mode is required\n", true},
      {{"--aggregate", "--export-train", "--rows", rows.string()}, "evals-attempt: exactly one mode is required\n", true},
      {{"--row-json", "{}", "--rows", rows.string()}, "evals-attempt: exactly one mode is required\n", true},
      {{"--row-json", "{"}, "evals-attempt: --row-json is not valid JSON\n", false},
      {{"--rows", rows.string(), "--known-ids", "[", "--task-ids=x"},
       "evals-attempt: --known-ids is not valid JSON\nevals-attempt: --task-ids is not valid JSON\n", false},
      {{"--cohorts", "{", "--cohorts-yaml", (t::tree() / "absent.yaml").string()},
       "evals-attempt: --cohorts is not valid JSON\n", false},
      {{"--cohorts-yaml", (t::tree() / "absent.yaml").string()},
       "evals-attempt: cannot read " + (t::tree() / "absent.yaml").string() + ": ", false},
      {{"--aggregate", "--rows", rows.string()},
       "evals-attempt: aggregate/export-train need a --cohorts-yaml declaration\n", true},
      {{"--aggregate", "--cohorts", cohorts}, "evals-attempt: aggregate/export-train need --rows\n", true},
      {{"--export-train", "--cohorts", cohorts, "--rows", (t::tree() / "none").string()},
       "evals-attempt: cannot read " + (t::tree() / "none").string() + "\n", false},
      {{"--rows", (t::tree() / "none").string()}, "evals-attempt: cannot read " + (t::tree() / "none").string() + "\n",
       false},
      {{"--export-train", "--cohorts", cohorts, "--rows", rows.string()}, "evals-attempt: --export-train needs --out\n",
       false},
  };
  for (const auto& c : cases) {
    const Answer a = verb(c.args);
    EXPECT_EQ(a.code, 2) << c.args[0];
    EXPECT_EQ(a.out, "") << c.args[0];
    // Searching backwards from position 0 can match at the start alone, so this is a test for a
    // prefix.
    EXPECT_EQ(a.err.rfind(c.err, 0), 0u) << a.err;
    // Compared in both directions, so a refusal that should be a single message fails the test if
    // the usage text is printed as well.
    EXPECT_EQ(a.err.ends_with(kUsageLine), c.usage) << a.err;
  }
}

// Covers the modes that succeed, apart from the export, which has its own test.
TEST(EvalAttemptVerb, EachModeAnswersOneDocument) {
  const fs::path rows = t::tree() / "rows.jsonl";
  t::write_file(rows, R"({"task_id":"a","bank_rev":"r","obs":{"grader_ran":true,"grader_passed":true}})" "\n\nx\n");
  const fs::path yaml = t::tree() / "cohorts.yaml";
  // Leaves out the validation cohort, which the checks below still accept.
  t::write_file(yaml, "bank_rev: r\ntrain: [a]\nqualification: [b]\n");
  const std::string cohorts = R"({"bank_rev":"r","train":["a"],"validation":[],"qualification":["a"]})";
  // In the second case the later --row-json replaces the empty one, and the broken --known-ids is
  // not looked at. In the aggregate over the YAML file the one qualification task is b while the
  // graded row is for a, so one task is missing and there are no valid grades. The bank_unchanged
  // value is false for a directory that is not a repository and null when no --repo is given.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // an inline value is the same as the next word
      {{"--row-json={\"bank_rev\":\"r\",\"obs\":{\"grader_ran\":true,\"grader_passed\":true}}", "--expected-rev=r"},
       kGraded},
      {{"--row-json=", "--row-json", "{}", "--known-ids", "["}, R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {{"--rows", rows.string(), "--expected-rev", "q"},
       R"([{"line":1,"status":"graded","graded":true,"retryable":false,"rev_match":false},)"
       R"({"line":3,"status":"legacy","graded":null,"retryable":false,"rev_match":null}])"},
      // the two declaration flags count once, and the JSON one wins
      {{"--cohorts", cohorts, "--cohorts-yaml", yaml.string(), "--task-ids", R"(["a","z"])", "--known-ids", "{}"},
       R"({"ok":false,"errors":["task id 'a' is in both 'qualification' and 'train'"],"roles":{"a":"train","z":null},"bank_unchanged":null})"},
      {{"--cohorts-yaml", yaml.string(), "--repo", (t::tree() / "not-a-repo").string()},
       R"({"ok":true,"errors":[],"roles":{},"bank_unchanged":false})"},
      {{"--cohorts-yaml", yaml.string()}, R"({"ok":true,"errors":[],"roles":{},"bank_unchanged":null})"},
      {{"--rows", rows.string(), "--cohorts-yaml", yaml.string(), "--aggregate=yes"},
       R"({"qualified":true,"bank_rev":"r","declared_tasks":1,"tasks_with_valid_grades":0,"missing_tasks":1,)"
       R"("valid_grades":0,"passes":0,"attempts":{},"excluded":{"wrong_rev":0,"legacy":1}})"},
      {{"--aggregate", "--rows", rows.string(), "--cohorts", cohorts},
       R"({"qualified":false,"reason":"task id 'a' is in both 'qualification' and 'train'"})"},
  };
  for (const auto& c : cases) {
    const Answer a = verb(c.args);
    // An answer of "ok":false or "qualified":false is still exit code 0: the verb did its work,
    // and the verdict is in the document.
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, c.out + "\n");
  }
}

// Runs the export twice to the same path, first with a valid declaration and then with one that is
// refused.
TEST(EvalAttemptVerb, TheExportAnswersItsResultOrItsRefusalOnStandardOutput) {
  const fs::path rows = t::tree() / "rows.jsonl";
  // Task b is in no cohort, so the export should hold one row, not two.
  t::write_file(rows, R"({"task_id":"a"})" "\n" R"({"task_id":"b"})" "\n");
  const fs::path yaml = t::tree() / "cohorts.yaml";
  t::write_file(yaml, "bank_rev: r\ntrain: [a]\n");
  const fs::path out = t::tree() / "train.jsonl";
  const Answer ok = verb({"--export-train", "--rows", rows.string(), "--cohorts-yaml", yaml.string(), "--out", out.string()});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, R"({"exported":1,"train_tasks":1,"out":")" + out.string() + "\"}\n");
  // The exported row gains a role that the input row did not have.
  EXPECT_EQ(t::read_file(out), "{\"task_id\":\"a\",\"role\":\"train\"}\n");

  const Answer refused = verb({"--export-train", "--rows", rows.string(), "--cohorts",
                               R"({"train":["a"],"validation":["a"],"qualification":[]})", "--out", out.string()});
  // Code 3 sets a refused export apart from a malformed command line, which gives 2. Its reason
  // goes to standard output as JSON, so the error stream stays empty.
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(refused.out, R"({"error":"task id 'a' is in both 'train' and 'validation'"})" "\n");
  // The file still holds the first run's row, so the refusal came before the output was replaced.
  EXPECT_EQ(t::read_file(out), "{\"task_id\":\"a\",\"role\":\"train\"}\n") << "left untouched";
}

}  // namespace
}  // namespace jiv::eval_attempt
