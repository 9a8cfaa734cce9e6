// `consistency`: the options, the cost guard, the prompt sent each run, the
// reading of each answer shape, and the report in both forms.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_cli/testing/triage_fixture.h"
#include "backlog/triage_cli/triage_cli.h"

namespace jiv::backlog::triage_cli {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing_triage::Ran;
using testing_triage::run_verb;
using testing_triage::TriageTree;

// A stand-in model: the n-th call answers <dir>/answer-n (exit <dir>/exit-n) and keeps its prompt.
class Consistency : public TriageTree {
 protected:
  // Puts a shell script in the model's place and freezes a context with one candidate, enough to
  // get past the check for an empty list.
  void SetUp() override {
    TriageTree::SetUp();
    dir_ = t::tree() / "stub";
    fs::create_directories(dir_);
    const fs::path stub = dir_ / "model.sh";
    // Each call is a new process, so the script keeps its call number in the file `n`. It saves
    // standard input as the prompt and the number of its arguments; a missing answer file gives
    // empty output and a missing exit file gives 0.
    t::write_file(stub,
                  "#!/bin/sh\nd=\"$STUB_DIR\"\nn=$(cat \"$d/n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/n\"\n"
                  "cat > \"$d/prompt-$n\"\necho \"$#\" > \"$d/args-$n\"\ncat \"$d/answer-$n\" 2>/dev/null\n"
                  "exit $(cat \"$d/exit-$n\" 2>/dev/null || echo 0)\n");
    ::chmod(stub.c_str(), 0755);
    // `llm_one_shot` reads `JIV_LLM_STUB` and runs that program instead of the real one. The scope
    // is a member so that it lasts beyond `SetUp` into the test body.
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_LLM_STUB", stub.string()}, {"STUB_DIR", dir_.string()}});
    t::write_file(frozen(), R"({"candidates":[{"id":"ab-1"}],"scope":"s"})");
  }
  // The exit file is written only for a non-zero code, as the script takes a missing one for
  // success.
  void answer(int n, const std::string& text, int code = 0) {
    t::write_file(dir_ / ("answer-" + std::to_string(n)), text);
    if (code) t::write_file(dir_ / ("exit-" + std::to_string(n)), std::to_string(code));
  }
  // The counter file appears with the first call, so its absence means that the model was not run.
  int calls() const { return fs::exists(dir_ / "n") ? std::stoi(t::read_file(dir_ / "n")) : 0; }
  fs::path frozen() const { return work() / "ctx.json"; }
  fs::path dir_;
  std::optional<t::EnvScope> env_;
};

// Covers the ways the command ends early, two of them with exit code 0 because there is nothing to
// propose.
TEST_F(Consistency, RefusalsBeforeAnyModelCall) {
  // An object in place of the candidate array counts as no candidates. The case using it asks for
  // 50 runs without `--yes`, which shows that this check comes before the cost guard.
  t::write_file(work() / "empty.json", R"({"candidates":{}})");
  t::write_file(work() / "bad.json", "{");
  struct Case {
    Args words;
    int code;
    std::string err;
  };
  const std::string f = frozen().string();
  for (const Case& c : std::vector<Case>{
           {{"consistency", "--repeat", "0", "--frozen-context", f}, 2, "--repeat must be >= 1\n"},
           {{"consistency", "-k", "-2", "--frozen-context", f}, 2, "--repeat must be >= 1\n"},
           {{"consistency", "--frozen-context", f, "--repeat", "x"}, 2, "--repeat must be >= 1\n"},
           {{"consistency", "--frozen-context", f, "--repeat"}, 2, "--repeat must be >= 1\n"},
           {{"consistency", "--repeat", "11", "--frozen-context", f}, 2,
            "--repeat 11 makes 11 real LLM calls; pass --yes to confirm.\n"},
           {{"consistency", "--repeat", "50", "--frozen-context", "empty.json"}, 0,
            "nothing to propose (no candidates in the frozen context)\n"},
           {{"consistency", "--frozen-context", "bad.json"}, 2, "Error: frozen context is not valid JSON (bad.json): "},
           {{"consistency", "--frozen-context", "none.json"}, 2, "Error: frozen context unreadable (none.json): "},
           // Built from an empty backlog: the same words as for a frozen context.
           {{"consistency", "--project", "p"}, 0, "nothing to propose (no candidates in the frozen context)\n"},
       }) {
    Ran r = run_verb(c.words);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "");
    // Only the start of the message is compared, because some of these lines end in the parser's
    // or the system's own words.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Checked once after all the cases: had a single one reached the model, the counter would exist.
  EXPECT_EQ(calls(), 0);
}

// Ten runs, each with a different answer, of which 1, 3, 4 and 8 complete. Runs 1 and 3 defer ab-1
// while 4 and 8 do not, and run 8 changes no priority while the others do, so both lists report 0
// of 1 in agreement.
TEST_F(Consistency, EachAnswerShapeAndTheSummary) {
  const std::string proposal = R"({"priority_changes":[{"id":"ab-1","to":"p1"}],"defer":[{"id":"ab-1"}]})";
  answer(1, proposal);
  answer(2, "{\"is_error\": true, \"result\": \"overloaded\"}");
  answer(3, R"({"type":"result","structured_output":)" + proposal + "}");
  answer(4, json_text::compact_dumps(Json{{"result", R"({"priority_changes":[{"id":"ab-1","to":"P1"}]})"}}));
  answer(5, "[1]");
  answer(6, R"({"result":"not json"})");
  answer(7, "plain text");
  // Marked as an error yet holding `priority_changes`, so it counts as a completed run with an
  // empty proposal.
  answer(8, R"({"is_error":true,"priority_changes":[]})");
  answer(9, R"({"wrapper":1})");
  // A failing exit code with nothing on standard error, hence the expected line that ends right
  // after the colon.
  answer(10, "", 3);
  // `+10` checks the stripped plus sign and is also the largest count allowed without `--yes`. The
  // project has no effect beside a frozen context.
  Ran r = run_verb({"consistency", "-k", "+10", "--frozen-context", frozen().string(), "--project", "ignored", "--model",
                    "m1"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(calls(), 10);
  const std::string err = r.err;
  for (const char* line : {"run 2/10 errored: claude -p error: overloaded\n", "run 5/10 errored: proposal is not a JSON object\n",
                           "run 6/10 errored: claude -p result is not JSON: ", "run 7/10 errored: model output is not JSON: ",
                           "run 9/10 errored: proposal missing required priority_changes\n",
                           "run 10/10 errored: claude -p exited 3: \n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(r.out,
            "Triage consistency: 4/10 runs completed (6 errored)\n"
            "  priority: 0/1 agree\n    disagreeing: ab-1\n"
            "  defer: 0/1 agree\n    disagreeing: \"ab-1\"\n");
  // The stub takes no arguments; every run sends the same prompt: the instruction, then the context.
  EXPECT_EQ(t::read_file(dir_ / "args-1"), "0\n");
  const std::string prompt = t::read_file(dir_ / "prompt-1");
  EXPECT_EQ(prompt.rfind("You are a backlog triage classifier. First REASON", 0), 0u) << prompt;
  // The instruction is 666 bytes long: these last 63 start at 603, and the context heading follows
  // directly.
  EXPECT_EQ(prompt.substr(603, 63), "over the `candidates` array; never propose changes for `ideas`.") << prompt;
  EXPECT_EQ(prompt.substr(666), "\n\nCONTEXT:\n{\"candidates\":[{\"id\":\"ab-1\"}],\"scope\":\"s\"}");
  // A late run is compared with the first to show that earlier answers do not leak into the
  // prompt.
  EXPECT_EQ(t::read_file(dir_ / "prompt-9"), prompt);
}

// Three commands share one script counter, so their answers are numbered on: the first uses 1, the
// second 2 and 3, the third 4.
TEST_F(Consistency, OneRunAndNoCompletedRuns) {
  answer(1, R"({"priority_changes":[{"id":"ab-1","to":"p1"}]})");
  Ran one = run_verb({"consistency", "--repeat", "1", "--frozen-context", frozen().string()});
  EXPECT_EQ(one.code, 0);
  // Only `priority` is listed, since a list without entries in any run has a total of 0 and is
  // skipped.
  EXPECT_EQ(one.out, "Triage consistency: 1/1 runs completed (0 errored)\n  priority: 1/1 agree\n");
  EXPECT_EQ(one.err, "  note: K=1 measures nothing (a single run trivially agrees with itself)\n");
  answer(2, "", 1);
  answer(3, "", 1);
  Ran none = run_verb({"consistency", "-k", "2", "--frozen-context", frozen().string()});
  EXPECT_EQ(none.out, "Triage consistency: 0/2 runs completed (2 errored)\n");
  EXPECT_EQ(none.err, "run 1/2 errored: claude -p exited 1: \nrun 2/2 errored: claude -p exited 1: \n"
                      "  no completed runs; agreement not computed\n");
  answer(4, "", 1);
  Ran json = run_verb({"consistency", "-k", "1", "-J", "--frozen-context", frozen().string()});
  EXPECT_EQ(json.code, 0);
  // With no completed run, the JSON form still carries `agreement`, as an empty object.
  EXPECT_EQ(json.out, "{\n  \"repeat\": 1,\n  \"completed\": 0,\n  \"errored\": 1,\n  \"agreement\": {}\n}\n");
}

}  // namespace
}  // namespace jiv::backlog::triage_cli
