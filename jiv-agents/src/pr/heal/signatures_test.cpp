/*
 * Pins down how failing checks are classified and the exact texts people see for them. One table
 * of rows runs through classify with nothing red on main, with several rows that fit more than one
 * signature so that the match order is tested too. The other tests cover the inherited and unknown
 * classes, the wording of each remedy, the playbook, and the readers of logs, rows, bodies and
 * command output at their edges. Most expectations compare whole strings, so a change of wording
 * in the code has to be repeated here.
 */
#include "pr/heal/signatures.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::heal {
namespace {

using json_text::Json;

std::string lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  return s;
}

// Every class of the table and its remedy, from the facts of one row.
TEST(Classify, SignaturesInOrderWithTheirRemedies) {
  // The link holds two numbers; the cancelled row expects 77, the one after "runs/", and not the
  // job's 5.
  const std::string run = "https://github.com/o/r/actions/runs/77/job/5";
  // Seven failures are two above the five that the command lists. The fourth carries a "cli/"
  // prefix that the expected command lacks, since that command has already changed into cli.
  const std::string seven =
      "FAILED tests/a.py::t1\nFAILED tests/a.py::t2\nFAILED tests/a.py::t3\nFAILED cli/tests/a.py::t4\n"
      "FAILED tests/a.py::t5\nFAILED tests/a.py::t6\nFAILED tests/a.py::t7\n";
  struct Case {
    std::string name, log, bucket, link;
    std::string cls;
    Remedy remedy;
  };
  // Several rows would suit two signatures and show which one wins: a timeout text with the bucket
  // "cancel" is timed_out, a rustfmt diff followed by a FAILED line is rustfmt-drift, and a ruff
  // code followed by a FAILED line is ruff-lint. Others sit just outside a signature and end as
  // unknown, such as the bucket "Cancel" or a rollup with no failed shard.
  const std::vector<Case> cases = {
      {"ci", "x exceeded the maximum execution time of 5 minutes", "cancel", run, "timed_out",
       Escalate{"x exceeded the maximum execution time of 5 minutes: the job hit its timeout-minutes cap, so a rerun "
                "hits it again; cut or split the work"}},
      {"ci", "", "cancel", run, "cancelled", Rerun{"77"}},
      {"ci", "", "cancel", "https://ci.example/77", "cancelled",
       Escalate{"the run was cancelled, so it reached no verdict; push again or rerun it"}},
      {"ci", "", "Cancel", run, "unknown", Escalate{"unrecognized; add a signature to heal. Last 0 log lines:\n"}},
      {"cargo fmt --check", "", "fail", "", "rustfmt-drift",
       Auto{{Cmd{"crates/jiv-agents", {"cargo", "+1.94.1", "fmt", "--all"}}, Cmd{"crates/jiv", {"cargo", "+1.94.1", "fmt", "--all"}}},
            {Cmd{"crates/jiv-agents", {"cargo", "+1.94.1", "fmt", "--all", "--check"}},
             Cmd{"crates/jiv", {"cargo", "+1.94.1", "fmt", "--all", "--check"}}}}},
      {"fmt", "Diff in /w/crates/b/src/x.rs:1:\nDiff in /w/crates/a/src/y.rs:2:\nDiff in /w/crates/b/src/z.rs:3:\nFAILED t::u",
       "fail", "", "rustfmt-drift",
       Auto{{Cmd{"crates/b", {"cargo", "+1.94.1", "fmt", "--all"}}, Cmd{"crates/a", {"cargo", "+1.94.1", "fmt", "--all"}}},
            {Cmd{"crates/b", {"cargo", "+1.94.1", "fmt", "--all", "--check"}},
             Cmd{"crates/a", {"cargo", "+1.94.1", "fmt", "--all", "--check"}}}}},
      {"check-pr-node-closure", "the branch names 12, 34 and-more, and the exact trailer claims none", "fail", "",
       "closure-trailer", EditBody{{"12", "34", "and-more"}}},
      {"check-pr-node-closure", "the exact trailer claims none", "fail", "", "closure-trailer", EditBody{}},
      {"lint", "E501 line too long\nFAILED tests/a.py::t1", "fail", "", "ruff-lint",
       Auto{{Cmd{"cli", {"uv", "run", "ruff", "check", "--fix", "--no-respect-gitignore", "src/"}}},
            {Cmd{"cli", {"uv", "run", "ruff", "check", "--no-respect-gitignore", "src/"}}}}},
      {"lint", "  --> src/jiv/x.py:3:7", "fail", "", "ruff-lint",
       Auto{{Cmd{"cli", {"uv", "run", "ruff", "check", "--fix", "--no-respect-gitignore", "src/"}}},
            {Cmd{"cli", {"uv", "run", "ruff", "check", "--no-respect-gitignore", "src/"}}}}},
      {"types", "src/jiv/x.py:12: error: Incompatible types", "fail", "", "mypy", Escalate{"cd cli && uv run mypy src/"}},
      {"tests", seven, "fail", "", "pytest",
       Escalate{"cd cli && uv run pytest tests/a.py::t1 tests/a.py::t2 tests/a.py::t3 tests/a.py::t4 tests/a.py::t5"
                "  # and 2 more; the log lists them all"}},
      {"gate", "lint=success unit=failure smoke=timed_out docs=skipped", "fail", "", "shard-rollup",
       Escalate{"a fan-in gate; heal the failing shard: unit (failure), smoke (timed_out)"}},
      {"gate", "lint=success unit=skipped", "fail", "", "unknown",
       Escalate{"unrecognized; add a signature to heal. Last 1 log lines:\nlint=success unit=skipped"}},
      {"cargo test (linux)", "nothing useful", "fail", "", "cargo-test", Escalate{"cd crates/jiv-agents && cargo test --lib --bins"}},
      {"rust", "test a::b ... FAILED\ntest c::d ... FAILED", "fail", "", "cargo-test",
       Escalate{"cd crates/jiv-agents && cargo test --lib --bins  # failed: a::b, c::d"}},
      {"jiv/review-coverage", "FAILED-ish text", "fail", "", "review-gate",
       Escalate{"not a CI failure; run the review, then `jiv do pr status <n>`"}},
      {"jiv/review-coverage", "exceeded the maximum execution time", "fail", "", "timed_out",
       Escalate{"exceeded the maximum execution time: the job hit its timeout-minutes cap, so a rerun hits it again; cut "
                "or split the work"}},
      {"smoke", "smoke: step failed, stopping (fail-fast):  boot the daemon  ", "fail", "", "smoke-step",
       Escalate{"failing step: boot the daemon; the log's group carries its output"}},
      {"guard", "check-a: ok\ncheck-no-urls: scanning\n##[error] found one\ncheck-late: x", "fail", "", "guard-script",
       Escalate{"bash scripts/ci/check-no-urls.sh"}},
      {"other", "log unavailable: not an Actions job", "fail", "", "unknown",
       Escalate{"unrecognized; add a signature to heal. Last 1 log lines:\nlog unavailable: not an Actions job"}},
  };
  for (const auto& c : cases) {
    // Ctx holds views into the strings of c, which outlive the call. The empty list means nothing
    // is red on main, so the inherited class cannot hide a signature.
    Finding f = classify(Ctx{c.name, c.log, c.bucket, c.link}, {});
    EXPECT_EQ(f.cls, c.cls) << c.name << ": " << c.log;
    // The failure message adds the remedy's text, as that is easier to read than the variant
    // itself.
    EXPECT_EQ(f.remedy, c.remedy) << c.name << ": " << c.log << "\n got " << f.detail();
    EXPECT_EQ(f.check, c.name);
    EXPECT_EQ(f.link, c.link);
  }
}

TEST(Classify, InheritedAndTheUnknownTail) {
  // Red on main wins over whatever the log shows.
  Finding f = classify(Ctx{"tests", "FAILED a::b", "fail", ""}, {"lint", "tests"});
  EXPECT_EQ(f.cls, "inherited");
  EXPECT_EQ(f.remedy, Remedy{Inherited{}});
  EXPECT_EQ(kind_word(f.remedy), "inherited");
  // 131 is 65 characters of sentence, 18 blanks and 48 characters in brackets; the next check
  // spells out the same parts.
  EXPECT_EQ(f.detail().size(), 131u);
  EXPECT_EQ(f.detail(), "the same check is red on main HEAD, so it is not this PR's to fix" + std::string(18, ' ') +
                            "(matched by check name, not by the failing test)");
  // "Tests" differs from "tests" by case alone, so it is not inherited, and its empty log fits no
  // signature.
  EXPECT_EQ(classify(Ctx{"Tests", "", "fail", ""}, {"tests"}).cls, "unknown") << "names compare exactly";

  struct Tail {
    int lines;
    std::string want;
  };
  for (const Tail& t : std::vector<Tail>{{3, "Last 3 log lines:\nline 1\nline 2\nline 3"},
                                         {100, "Last 40 log lines:\n" + lines(100).substr(lines(60).size() + 1)}}) {
    auto got = classify(Ctx{"x", lines(t.lines), "fail", ""}, {}).detail();
    EXPECT_EQ(got, "unrecognized; add a signature to heal. " + t.want) << t.lines;
  }
}

TEST(Remedies, WordsAndDetails) {
  Finding f;
  // Covers three rules at once: fix commands are chained with "&&", an empty dir adds no "cd", and
  // the verify command is left out of the text.
  f.remedy = Auto{{Cmd{"crates/a", {"cargo", "fmt"}}, Cmd{"", {"true"}}}, {Cmd{"x", {"ignored"}}}};
  EXPECT_EQ(kind_word(f.remedy), "auto");
  EXPECT_EQ(f.detail(), "cd crates/a && cargo fmt && true");
  // Two nodes show both argument forms, the first one plain and the second behind --extra; the
  // call with no nodes gives the placeholder.
  f.remedy = EditBody{{"ab-12cd", "ef-34ab"}};
  EXPECT_EQ(kind_word(f.remedy), "edit-body");
  EXPECT_EQ(f.detail(), "jiv do pr closure-trailer ab-12cd --extra ef-34ab");
  EXPECT_EQ(edit_body_cmd({}), "jiv do pr closure-trailer <node-id>");
  f.remedy = Rerun{"9"};
  EXPECT_EQ(kind_word(f.remedy), "rerun");
  EXPECT_EQ(f.detail(), "gh run rerun 9");
  // Shares the word "rerun" with the remedy before it and differs only in the --failed flag of the
  // command.
  f.remedy = RerunFailed{"9"};
  EXPECT_EQ(kind_word(f.remedy), "rerun");
  EXPECT_EQ(f.detail(), "gh run rerun 9 --failed");
  f.remedy = Escalate{"do it"};
  EXPECT_EQ(kind_word(f.remedy), "escalate");
  EXPECT_EQ(f.detail(), "do it");

  // Five of these names are the rows marked rerunnable in the table; "unknown" has no row and is
  // listed by the function itself.
  for (auto cls : {"pytest", "cancelled", "unknown", "cargo-test", "smoke-step", "shard-rollup"})
    EXPECT_TRUE(rerunnable_class(cls)) << cls;
  // The empty string stands for a finding whose class was not set, and it must not count as
  // rerunnable.
  for (auto cls : {"mypy", "timed_out", "rustfmt-drift", "inherited", "review-gate", "guard-script", ""})
    EXPECT_FALSE(rerunnable_class(cls)) << cls;
}

// Compares the full printed table, so adding, renaming or reordering a signature, or changing its
// flag or description, fails here until the text is updated. "closure-trailer" fills its 15
// columns exactly, which leaves a single blank before the next one.
TEST(Playbook, TheTableAndTheTwoOuterClasses) {
  EXPECT_EQ(playbook(),
            "signature       rerunnable  remedy\n"
            "timed_out       no         escalate: the job hit its timeout-minutes cap; cut or split the work\n"
            "cancelled       yes        rerun: gh run rerun <run>, at most once per head sha\n"
            "rustfmt-drift   no         auto: cargo +1.94.1 fmt --all in each crate rustfmt named\n"
            "closure-trailer no         edit-body: write ONE Fixes line naming every node the branch names\n"
            "ruff-lint       no         auto: ruff check --fix over cli/src, exactly the gate's scope\n"
            "mypy            no         escalate: a type error is a decision, never a mechanical rewrite\n"
            "pytest          yes        escalate: repro names the failing node ids\n"
            "shard-rollup    yes        escalate: a fan-in gate; the real failures are its named shards\n"
            "cargo-test      yes        escalate: repro names the failing test path\n"
            "review-gate     no         escalate: not a CI failure; it clears when the review attests\n"
            "smoke-step      yes        escalate: the shard runner names its own failing step\n"
            "guard-script    no         escalate: repro is the guard's own script\n"
            "inherited       no         report only; the same check is red on main HEAD\n"
            "unknown         yes        rerun once per (sha, run id), then escalate with the last 40 log lines\n");
}

TEST(LogReaders, EdgeCases) {
  EXPECT_EQ(strip_timestamps("2024-05-01T10:11:12.1234567Z error: x"), "error: x");
  // A stamp in the middle of a line is content and stays.
  EXPECT_EQ(strip_timestamps("a 2024-05-01T10:11:12Z b"), "a 2024-05-01T10:11:12Z b");
  // Both line ends go through the reader: "\r\n" becomes "\n", and the final newline is dropped.
  EXPECT_EQ(strip_timestamps("2024-05-01T10:11:12Z one\r\n2024-05-01T10:11:13Z two\n"), "one\ntwo");
  // Without a blank after the Z the text is no stamp, so the line stays as it is. Of the two
  // newlines at the end one remains, because the empty second line still counts.
  EXPECT_EQ(strip_timestamps("2024-05-01T10:11:12Zno-blank\n\n"), "2024-05-01T10:11:12Zno-blank\n");
  // Date, T and Z are there but no time stands between them, so nothing is cut.
  EXPECT_EQ(strip_timestamps("2024-05-01TZ x"), "2024-05-01TZ x");

  EXPECT_EQ(shard_rollup_shards("unit=failure"), std::nullopt) << "one token is no rollup";
  EXPECT_EQ(shard_rollup_shards("x\nlint=success unit=failure smoke=timed_out\n"), "unit (failure), smoke (timed_out)");
  // The first line is a valid rollup without failures, and that settles the answer; the failures
  // on the second line are not read.
  EXPECT_EQ(shard_rollup_shards("lint=success unit=skipped\nunit=failure lint=failure"), std::nullopt)
      << "the first rollup line decides";
  // Shard names are lower case in the pattern and it must cover the whole line, so the capital L
  // rules the line out, valid second word included.
  EXPECT_EQ(shard_rollup_shards("Lint=failure unit=failure"), std::nullopt);

  EXPECT_EQ(fmt_crates("Diff in crates/a/x.rs"), std::nullopt) << "the crate follows a slash";
  // The pattern itself uses up the blank after the colon, which leaves no character for the step's
  // name.
  EXPECT_EQ(smoke_failed_step("smoke: step failed, stopping (fail-fast): "), std::nullopt);
  // The marker is at the very start, so the part that is searched is empty and the later guard is
  // not seen.
  EXPECT_EQ(guard_script("##[error] early\ncheck-x: late"), std::nullopt);
  // With no error marker the whole log counts, and the last of the two guards is the answer.
  EXPECT_EQ(guard_script("check-a: 1\ncheck-b: 2"), "check-b");

  // Leading, doubled and trailing separators produce no empty nodes, and the hyphen inside
  // "and-more" does not split it.
  EXPECT_EQ(closure_nodes(" 12, 34  and-more,,"), (std::vector<std::string>{"12", "34", "and-more"}));
}

TEST(RowsAndBodies, Readers) {
  // Each row tries one condition: mixed case in the bucket, the near miss "failure", a missing
  // bucket or link, a link to another host that also contains "runs/5", and a link that is a
  // number instead of text.
  const Json rows = Json::parse(R"([
    {"name":"a","bucket":"FAIL","link":"https://github.com/o/r/actions/runs/5/job/1"},
    {"name":"b","bucket":"Cancel","link":"https://github.com/o/r/actions/runs/6/job/2"},
    {"name":"c","bucket":"failure","link":"https://github.com/o/r/actions/runs/5/job/3"},
    {"name":"d","bucket":"skipping"},
    {"name":"e"},
    {"name":"f","bucket":"pass","link":"https://ci.example/actions/runs/5"},
    {"name":"g","bucket":"pass","link":5}])");
  std::vector<std::string> names;
  for (const auto& r : failing_rows(rows)) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  names.clear();
  // Row c is selected although failing_rows leaves it out, because the link is all that matters
  // here. Row f has the right number on a host that does not count, and the numeric link of g is
  // passed over.
  for (const auto& r : detect_flakes(rows, "5")) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));

  // Two lines disappear: the lower-case "fixes:" line with two nodes and the BACKLOG-CLOSURE line.
  // Lines that only resemble them stay: prose after the keyword, a node followed by more words,
  // "Closes" with a node, and a bare "Fixes".
  EXPECT_EQ(body_without_trailer_lines("Intro\nfixes: ab-12cd, ef34ab56\nFixes the login bug\nFixes ab-12cd and more\n"
                                       "Closes ab-12cd\nFixes\nBACKLOG-CLOSURE ab-12cd\nend"),
            (std::vector<std::string>{"Intro", "Fixes the login bug", "Fixes ab-12cd and more", "Closes ab-12cd", "Fixes",
                                      "end"}));

  std::vector<Finding> fs(3);
  fs[0].remedy = EditBody{{"a-1234"}};
  fs[1].remedy = Inherited{};
  fs[2].remedy = EditBody{{"b-5678", "a-1234"}};
  // The node that occurs in two findings appears twice, so the concatenation removes no
  // duplicates.
  EXPECT_EQ(edit_body_nodes(fs), (std::vector<std::string>{"a-1234", "b-5678", "a-1234"}));
  EXPECT_EQ(actionable(fs).size(), 2u);
}

TEST(PassTexts, FilesHintsNumbersAndLines) {
  // The list ends at the closing bracket, so the advice after it is not taken for a file name.
  EXPECT_EQ(conflict_files("not safely rebasable (conflicting files: a.rs, b.rs). resolve them. next"), "a.rs, b.rs");
  // With no bracket, the second "files: " ends the first list, and the blank before it is trimmed
  // away.
  EXPECT_EQ(conflict_files("files: x files: y"), "x");
  EXPECT_EQ(conflict_files("no list"), "");
  EXPECT_EQ(behind_numbers("ok behind-before=3 x behind-after=0\n"), (std::pair<std::string, std::string>{"3", "0"}));
  // Only blanks follow the second mark, so there is no word to return and that half becomes "?"
  // while the other keeps its number.
  EXPECT_EQ(behind_numbers("behind-before=2 behind-after=  "), (std::pair<std::string, std::string>{"2", "?"}));
  EXPECT_EQ(behind_numbers("behind-before=behind-before=5"), (std::pair<std::string, std::string>{"?", "?"}))
      << "the word ends at the next marker";
  EXPECT_EQ(behind_numbers("nothing"), (std::pair<std::string, std::string>{"?", "?"}));
  // The blanks on both sides and the "\r" before the line break are all removed.
  EXPECT_EQ(first_line("  first \r\nsecond"), "first");
  EXPECT_EQ(first_line(""), "");
  // A leading plus is accepted, but a bare sign, a negative number or a letter is not.
  // 18446744073709551616 is one more than 64 bits can hold, so it is dropped rather than wrapped
  // to 0; the 0 in the result comes from the last text.
  EXPECT_EQ(pr_numbers({"12", "+7", "+", "-", "-3", "x1", "18446744073709551616", "0"}),
            (std::vector<std::uint64_t>{12, 7, 0}));
}

}  // namespace
}  // namespace jiv::heal
