// The evidence reads run for real through the shell runner, the walk's budget,
// the decision store's rows, and the evidence-gate door's two lanes.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "gates/ruling_evidence/internal/gate_door.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::evidence {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Binds a time limit into the two-argument ShellRunner shape run_reads expects. The 20-second
// default leaves quick commands room; a test that wants a timeout passes its own limit.
ShellRunner real(unsigned secs = 20) {
  return [secs](std::string_view command, const fs::path& dir) { return shell_run(command, dir, secs); };
}

fs::path repo_with_ten_lines() {
  fs::path repo = t::tree() / "repo";
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  t::write_file(repo / "src" / "a.rs", ten);
  // The identity is passed with -c because git refuses to commit without a name and email, and the
  // machine running the test may have none configured.
  auto git =
      t::run({"/bin/sh", "-c",
              "cd '" + repo.string() +
                  "' && git init -q . && git add src/a.rs && git -c user.name=t -c user.email=t@t commit -qm x"});
  // A helper that returns a value cannot use the ASSERT macros, which return void, so a failed
  // setup is reported here and the test carries on.
  EXPECT_EQ(git.exit_code, 0) << git.err;
  return repo;
}

TEST(EvidenceReads, RowsFromRealCommands) {
  fs::path repo = repo_with_ten_lines();
  auto head = t::run({"/bin/sh", "-c", "cd '" + repo.string() + "' && git rev-parse HEAD"});
  std::string long_line(1000, 'x');
  // The four reads cover a cut by lines, a cut by characters, a non-zero exit and death by a
  // signal. The last two count as zeros, since one prints 0 and the other nothing; the output of
  // the first two keeps the set from being refused.
  auto rows =
      run_reads({"seq 1 10", "printf '" + long_line + "'", "grep -c nothing src/a.rs", "kill -9 $$"}, repo, real());
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 4u);
  const Json& first = (*rows)[0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this also pins that a row keeps its keys in the
  // order run_reads inserts them.
  EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "exit", "out_head", "ts", "head_sha"}));
  // The copy stops at the fifth newline without including it, hence no newline after the 5.
  EXPECT_EQ(first["out_head"], "1\n2\n3\n4\n5");
  EXPECT_EQ(first["head_sha"], std::string(text::trim(head.out)));
  // The stamp is to the second: YYYY-MM-DDTHH:MM:SSZ.
  const std::string ts = first["ts"];
  ASSERT_EQ(ts.size(), 20u) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ((*rows)[1]["out_head"].get<std::string>(), long_line.substr(0, 400));
  EXPECT_EQ((*rows)[2]["exit"], 1);  // a search that finds nothing is a reading
  EXPECT_EQ((*rows)[2]["out_head"], "0\n");
  // The shell kills itself, so there is no exit code and -1 stands in. That is neither 126 nor
  // 127, so the read still counts as having run.
  EXPECT_EQ((*rows)[3]["exit"], -1);

  // Outside a repository there is no commit to name.
  fs::path plain = t::tree() / "plain";
  // Here git rev-parse fails, and the row is still stored with an empty commit instead of being
  // refused.
  fs::create_directories(plain);
  auto outside = run_reads({"echo 1"}, plain, real());
  ASSERT_OK(outside);
  EXPECT_EQ((*outside)[0]["head_sha"], "");
}

TEST(EvidenceReads, Refusals) {
  fs::path dir = t::tree() / "reads";
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> reads;
    std::string message;  // empty: the reads pass
  };
  // The message quotes the first read alone, even when several reads all came back zero.
  const std::string zero_tail =
      " produced a zero. A zero needs a control: a second --read of the same shape aimed at something known to be "
      "present. Check the axes that could move the reading - symbol, age, directory - before trusting the zero.";
  // A reading is a zero when its trimmed output is empty or exactly "0". So true, which prints
  // nothing, is refused alone but passes beside a read that prints something, and "  0 \n" trims
  // to a zero, while "00" is different text and passes.
  const Case cases[] = {
      {{"true"}, "read 'true'" + zero_tail},
      {{"true", "echo found"}, ""},
      {{"echo 0", "printf '  0 \\n'"}, "read 'echo 0'" + zero_tail},
      {{"echo 00"}, ""},
      {{"no-such-program-here"},
       "read 'no-such-program-here' did not run (exit 127) and stored no row. A ruling whose own read does not run is "
       "not evidence."},
      {{"echo 1", "echo 1", "echo 1", "echo 1", "echo 1", "touch ran"}, "cap is 5 reads per ruling, got 6"},
  };
  for (const auto& c : cases) {
    auto r = run_reads(c.reads, dir, real());
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.reads.front();
      continue;
    }
    ASSERT_FALSE(r) << c.reads.front();
    EXPECT_EQ(r.error().kind, "unmeasured");
    EXPECT_EQ(r.error().text, c.message);
  }
  // The sixth read of the last case would have created this file. The cap is checked before the
  // first command starts, so not even the first five run.
  EXPECT_FALSE(fs::exists(dir / "ran")) << "past the cap no read runs";

  // The first read succeeds, yet the whole call is refused: a later read that does not run
  // discards the rows gathered before it.
  auto slow = run_reads({"echo 1", "sleep 30"}, dir, real(1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text,
            "read 'sleep 30' did not run (timeout) and stored no row. A ruling whose own read does not run is not "
            "evidence.");
}

// A read that leaves a child behind holding its output is let go at the
// limit, its whole group ended, instead of holding the record open.
TEST(EvidenceReads, BackgroundChildIsReleasedAtTheLimit) {
  fs::path dir = t::tree() / "bg";
  fs::create_directories(dir);
  // The shell prints the child's process id and exits at once, while the sleep inherits its
  // standard output and keeps the pipe open. The result must still be the shell's own exit 0 and
  // output, not a timeout.
  auto ran = shell_run("sleep 300 & echo $!", dir, 1);
  ASSERT_OK(ran);
  EXPECT_EQ(ran->exit, 0);
  pid_t child = std::stoi(ran->out);
  // Signal 0 delivers nothing and just asks whether the process exists. The check is repeated
  // because a killed process can take a moment to disappear.
  EXPECT_TRUE(t::eventually([&] { return ::kill(child, 0) != 0; })) << "the background sleep outlived the read";
}

TEST(EvidenceCitations, WalkBudgetAndDecisionRows) {
  // Exactly 1000 entries are walked whole; the 1001st exhausts the budget.
  fs::path plain = t::tree() / "walk";
  // 999 files plus the sub directory make 1000 entries. The .git inside sub is not counted,
  // because sub is recognised as a checkout and skipped before its contents are listed.
  for (int i = 0; i < 999; ++i) t::write_file(plain / ("f" + std::to_string(i)), "");
  t::write_file(plain / "sub" / ".git", "");  // a nested checkout: counted, not entered
  std::vector<std::string> files;
  std::size_t budget = 1000;
  EXPECT_EQ(walk_files(plain, plain, files, budget), Walk::done);
  EXPECT_EQ(files.size(), 999u);
  t::write_file(plain / "one-more", "");
  // walk_files appends to the list and counts the budget down in place, so both are reset before
  // the next walk.
  files.clear();
  budget = 1000;
  EXPECT_EQ(walk_files(plain, plain, files, budget), Walk::exhausted);
  files.clear();
  budget = 5;
  // A directory that cannot be opened ends as failed, which callers can tell apart from a spent
  // budget.
  EXPECT_EQ(walk_files(plain, plain / "missing", files, budget), Walk::failed);

  // Only operator decisions, and rows that do not say what they are, name known ids.
  t::write_file(
      decision_index::default_state_path() / "decisions.jsonl",
      R"({"type":"operator_decision","ts":"2026-01-01T00:00:00Z","data":{"decision_id":"d-aaaaaaaa"}})"
      "\n"
      R"({"type":"decision_retracted","ts":"2026-01-01T00:00:00Z","data":{"decision_id":"d-bbbbbbbb","target_decision_id":"d-aaaaaaaa"}})"
      "\n");
  // The retraction's own id, d-bbbbbbbb, is left out because its type is not operator_decision.
  // The id it targets is still expected in the list.
  auto known = known_decision_ids();
  ASSERT_TRUE(known) << known.error();
  EXPECT_EQ(*known, (std::vector<std::string>{"d-aaaaaaaa"}));
  EXPECT_EQ(check_decision_citations_against("d-aaaaaaaa and d-cccccccc", {"d-aaaaaaaa"}).size(), 1u);
  // The id pattern matches lower case, so an id in capitals is no citation and the store is not
  // read for it.
  EXPECT_TRUE(check_decision_citations("written as an example: D-CCCCCCCC").empty());

  // A store that cannot be read never lets a citation pass.
  fs::remove(decision_index::default_state_path() / "decisions.jsonl");
  // A directory standing where the journal should be makes the read fail. Merely removing the file
  // would not do, since a store that does not exist is treated as holding no ids, not as
  // unreadable.
  fs::create_directories(decision_index::default_state_path() / "decisions.jsonl");
  auto unread = check_decision_citations("per d-aaaaaaaa");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_TRUE(unread[0].starts_with("the decision store could not be read (")) << unread[0];
  EXPECT_TRUE(unread[0].ends_with("); the citation cannot be checked, and an unchecked citation is not a pass"));
}

// The status and both output texts of one answer_request call, kept together so a test can check
// that a request wrote to the right one.
struct Door {
  int code;
  std::string out, err;
};

Door ask(const Json& request) {
  Door d;
  d.code = gate_door::answer_request(request.dump(), d.out, d.err);
  return d;
}

TEST(EvidenceGate, RequestsTheDoorCannotTake) {
  struct Case {
    std::string request;
    std::string err;
  };
  // Expected errors are compared as prefixes, which leaves the parser's own wording free. The last
  // case is well formed but names an unknown lane, and it shares status 2 with the malformed ones.
  const Case cases[] = {
      {"", "jiv-agents evidence-gate: bad request: "},
      {R"({"text":"x","root":"/"})", "jiv-agents evidence-gate: bad request: missing field `lane`"},
      {R"({"lane":"note","text":"x"})", "jiv-agents evidence-gate: bad request: missing field `root`"},
      {R"({"lane":"note","text":5,"root":"/"})", "jiv-agents evidence-gate: bad request: invalid type: integer `5`"},
      {R"({"lane":"note","text":"x","root":"/","timeout":-1})", "jiv-agents evidence-gate: bad request: invalid value"},
      {R"({"lane":"law","text":"x","root":"/"})", "jiv-agents evidence-gate: unknown lane 'law'\n"},
  };
  for (const auto& c : cases) {
    Door d;
    d.code = gate_door::answer_request(c.request, d.out, d.err);
    EXPECT_EQ(d.code, 2) << c.request;
    EXPECT_EQ(d.out, "") << c.request;
    EXPECT_TRUE(d.err.starts_with(c.err)) << d.err;
    EXPECT_EQ(d.err.back(), '\n');
    // The first newline must also be the last character, so the error cannot spread over several
    // lines.
    EXPECT_EQ(d.err.find('\n'), d.err.size() - 1) << "one line";
  }
}

TEST(EvidenceGate, Lanes) {
  fs::path repo = repo_with_ten_lines();
  const std::string root = repo.string();
  struct Case {
    const char* name;
    Json request;
    std::string answer;
  };
  // Answers are compared as raw JSON text, so the quotes inside the message appear here with the
  // backslashes JSON puts before them.
  const std::string unmeasured =
      "the ruling asserts a code fact ('no callers') and carries no read. Attach --read <command>: it runs at record "
      "time and its output is stored on the row. jiv inbox decide and jiv inbox law set take --read. jiv inbox "
      "outstanding clear does not: record the answer with jiv inbox decide <subject> \\\"<answer>\\\" --question-id "
      "<q> --read \\\"<command>\\\", then run jiv inbox outstanding clear <q> with no --answer. Example: --read "
      "\\\"rg -n '<term>' <file>\\\". Pair a zero with a control.";
  // Whole answer lines are compared, which pins key order and explicit nulls too. A note answer
  // has a claims key and a ruling answer does not, and the unknown field "extra" is ignored. Both
  // citation cases attach a good read to show that it does not rescue a line past the end.
  const Case cases[] = {
      {"a clean note", Json{{"lane", "note"}, {"text", "renamed the flag"}, {"root", root}},
       R"({"ok":true,"rows":null,"claims":null})"},
      {"a note's unmeasured count is listed",
       Json{{"lane", "note"}, {"text", "it has 3 callers"}, {"root", root}, {"extra", 1}},
       R"({"ok":true,"rows":null,"claims":["3 callers"]})"},
      {"reads do not run without claims",
       Json{{"lane", "ruling"}, {"text", "ship it"}, {"reads", {"touch ran"}}, {"root", root}},
       R"({"ok":true,"rows":null})"},
      {"a ruling citing past the end",
       Json{{"lane", "ruling"}, {"text", "see src/a.rs:999"}, {"reads", {"echo 1"}}, {"root", root}},
       R"({"ok":false,"kind":"citation","message":"src/a.rs:999: the file has 10 lines. Fix or drop the citation; )"
       R"(an attached read does not save it."})"},
      {"a note citing past the end",
       Json{{"lane", "note"}, {"text", "see src/a.rs:999"}, {"reads", {"echo 1"}}, {"root", root}},
       R"({"ok":false,"kind":"citation","message":"src/a.rs:999: the file has 10 lines"})"},
      {"a ruling with no callers and no read", Json{{"lane", "ruling"}, {"text", "no callers remain"}, {"root", root}},
       R"({"ok":false,"kind":"unmeasured","message":")" + unmeasured + "\"}"},
      {"a measured note",
       Json{{"lane", "note"}, {"text", "src/a.rs:3 holds it"}, {"reads", {"sed -n 3p src/a.rs"}}, {"root", root}}, ""},
  };
  for (const auto& c : cases) {
    Door d = ask(c.request);
    EXPECT_EQ(d.code, 0) << c.name;
    EXPECT_EQ(d.err, "") << c.name;
    // An empty answer marks the case whose row carries a time and a commit that differ from run to
    // run, so the fields with fixed values are checked one by one.
    if (c.answer.empty()) {
      Json a = Json::parse(d.out);
      EXPECT_EQ(a["ok"], true) << d.out;
      EXPECT_EQ(a["rows"][0]["out_head"], "line 3\n") << d.out;
      EXPECT_TRUE(a["claims"].is_null());
    } else {
      EXPECT_EQ(d.out, c.answer + "\n") << c.name;
    }
  }
  // The "ship it" ruling makes no claim, so its attached touch must not have run in the
  // repository.
  EXPECT_FALSE(fs::exists(repo / "ran"));
}

TEST(EvidenceGate, TimeoutDefaultsToTwentySeconds) {
  fs::path dir = t::tree() / "limits";
  fs::create_directories(dir);
  // A read that outlives the limit it was given is refused; the default limit
  // is long enough for one that takes two seconds.
  Door limited = ask(Json{{"lane", "ruling"},
                          {"text", "no callers"},
                          {"reads", {"sleep 2; echo 1"}},
                          {"root", dir.string()},
                          {"timeout", 1}});
  // The text says "no callers" because a ruling without a claim would pass without running its
  // read. The timeout arrives as an ordinary refusal on the answer side, not as a door error.
  EXPECT_NE(limited.out.find("did not run (timeout)"), std::string::npos) << limited.out;
  Door defaulted =
      ask(Json{{"lane", "ruling"}, {"text", "no callers"}, {"reads", {"sleep 2; echo 1"}}, {"root", dir.string()}});
  EXPECT_EQ(Json::parse(defaulted.out)["ok"], true) << defaulted.out;
}

}  // namespace
}  // namespace jiv::evidence
