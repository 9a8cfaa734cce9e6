// Verdicts, cohort declarations, the bank pin, the qualification aggregate and the training export.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "evals/eval_attempt/eval_attempt.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::eval_attempt {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The parse result is dereferenced unchecked, so a literal given here must be valid JSON.
Json j(const char* text) { return *json_text::parse(text); }
// Expected values are compared as compact text, which pins the order of members as well as their
// values.
std::string dump(const Json& v) { return json_text::compact_dumps(v, false); }

// The table fixes the precedence. A row without an object under "obs" is legacy; then an
// unprepared fixture is infrastructure; then a blocked gate, a timeout, a cancellation or a
// required worker not known to have started is unavailable; then a missing or non-boolean
// "grader_ran" is legacy. Only after these does a boolean pass from a grader that ran count as a
// grade, and what remains is ungraded. That is why several rows carry a passing grade that must
// lose to an earlier rule.
TEST(EvalVerdict, TheEightRulesApplyInOrder) {
  struct Case {
    const char* row;
    // Without an expected revision "rev_match" is null even when the row names one. It is also
    // null when the row's own revision is not a string, as with the number 7 against "7".
    std::optional<std::string> expected;
    const char* verdict;
  } cases[] = {
      {R"({"bank_rev":"abc"})", "abc", R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {R"({"obs":[],"bank_rev":"abc"})", "abc", R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {R"([1])", std::nullopt, R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {R"({"obs":{}})", std::nullopt, R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {R"({"obs":{"fixture_prepared":false,"grader_ran":true,"grader_passed":true},"bank_rev":"x"})", "abc",
       R"({"status":"infrastructure","graded":null,"retryable":true,"rev_match":false})"},
      // a string "true" or "false" never counts as a boolean
      {R"({"obs":{"fixture_prepared":"false","grader_ran":true,"grader_passed":true}})", std::nullopt,
       R"({"status":"graded","graded":true,"retryable":false,"rev_match":null})"},
      {R"({"obs":{"gate_blocked":"true","grader_ran":"true"}})", std::nullopt,
       R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {R"({"obs":{"gate_blocked":true}})", std::nullopt,
       R"({"status":"unavailable","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"worker_timed_out":true,"grader_ran":true,"grader_passed":true}})", std::nullopt,
       R"({"status":"unavailable","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"cancelled":true}})", std::nullopt,
       R"({"status":"unavailable","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"worker_required":true,"grader_ran":true,"grader_passed":true}})", std::nullopt,
       R"({"status":"unavailable","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"worker_required":true,"worker_started":1,"grader_ran":true,"grader_passed":true}})", std::nullopt,
       R"({"status":"unavailable","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"worker_required":true,"worker_started":true,"grader_ran":true,"grader_passed":true}})",
       std::nullopt, R"({"status":"graded","graded":true,"retryable":false,"rev_match":null})"},
      {R"({"obs":{"grader_ran":null}})", std::nullopt,
       R"({"status":"legacy","graded":null,"retryable":false,"rev_match":null})"},
      {R"({"obs":{"grader_ran":true,"grader_passed":false},"bank_rev":"abc"})", "abc",
       R"({"status":"graded","graded":false,"retryable":false,"rev_match":true})"},
      {R"({"obs":{"grader_ran":true,"grader_passed":true},"bank_rev":"abc"})", "abcd",
       R"({"status":"graded","graded":true,"retryable":false,"rev_match":false})"},
      {R"({"obs":{"grader_ran":true,"grader_passed":true},"bank_rev":7})", "7",
       R"({"status":"graded","graded":true,"retryable":false,"rev_match":null})"},
      {R"({"obs":{"grader_ran":true},"bank_rev":"abc"})", std::nullopt,
       R"({"status":"ungraded","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"grader_ran":true,"grader_passed":"yes"}})", std::nullopt,
       R"({"status":"ungraded","graded":null,"retryable":true,"rev_match":null})"},
      {R"({"obs":{"grader_ran":false,"grader_passed":true},"bank_rev":""})", "",
       R"({"status":"ungraded","graded":null,"retryable":true,"rev_match":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(classify(j(c.row), c.expected).to_json()), c.verdict) << c.row;
}

TEST(EvalVerdict, RowsAreNumberedCountingBlankLinesAndUnparseableOnesAreLegacy) {
  // The text mixes a CRLF ending, a line of spaces, an empty line and an indented last line
  // without a newline, so trimming and numbering are tested together.
  const std::string text =
      "{\"obs\":{\"grader_ran\":true,\"grader_passed\":true},\"bank_rev\":\"r\"}\r\n"
      "   \n"
      "not json\n"
      "\n"
      "  {\"obs\":{\"cancelled\":true}}  ";
  EXPECT_EQ(dump(classify_rows(text, "r")),
            R"([{"line":1,"status":"graded","graded":true,"retryable":false,"rev_match":true},)"
            R"({"line":3,"status":"legacy","graded":null,"retryable":false,"rev_match":null},)"
            R"({"line":5,"status":"unavailable","graded":null,"retryable":true,"rev_match":null}])");
  EXPECT_EQ(dump(classify_rows("", std::nullopt)), "[]");
}

// Each case passes the steps before the one it breaks: reading, parsing, conversion to JSON, the
// mapping check, then the revision check. A change in that order would show up as a different
// message.
TEST(EvalCohorts, YamlLoadingFailsAtTheFirstBrokenStep) {
  const fs::path dir = t::tree() / "yaml";
  struct Case {
    const char* name;
    // With no text the file is not written, which makes the read itself fail.
    std::optional<std::string> text;
    // A start that ends in a space is followed by a detail worded by the system or the YAML layer,
    // so only the part before it is pinned.
    std::string message_start;
  } cases[] = {
      {"missing.yaml", std::nullopt, "cannot read " + (dir / "missing.yaml").string() + ": "},
      {"malformed.yaml", "bank_rev: [a\n", "malformed YAML in " + (dir / "malformed.yaml").string() + ": "},
      {"complex-key.yaml", "? [a, b]\n: c\n",
       "unconvertible cohort declaration in " + (dir / "complex-key.yaml").string() + ": "},
      {"list.yaml", "- a\n- b\n", (dir / "list.yaml").string() + ": top level must be a mapping"},
      {"blank-rev.yaml", "bank_rev: '   '\n", (dir / "blank-rev.yaml").string() + ": 'bank_rev' must be a non-empty string"},
      {"number-rev.yaml", "bank_rev: 12\n", (dir / "number-rev.yaml").string() + ": 'bank_rev' must be a non-empty string"},
  };
  for (const auto& c : cases) {
    if (c.text) t::write_file(dir / c.name, *c.text);
    auto loaded = load_cohorts_yaml(dir / c.name);
    ASSERT_FALSE(loaded) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(loaded.error().rfind(c.message_start, 0), 0u) << loaded.error();
    // Here the detail must really follow; a bare "cannot read ...: " would pass the prefix test
    // yet tell the user nothing.
    if (c.message_start.back() == ' ') {
      EXPECT_GT(loaded.error().size(), c.message_start.size()) << c.name;
    }
  }
}

TEST(EvalCohorts, YamlFillsMissingRoleListsAndKeepsTheRevisionAsWritten) {
  // The quotes keep the spaces around the revision. The string under "validation" is loaded
  // without complaint, since judging the role lists is left to validate_cohorts.
  t::write_file(t::tree() / "c.yaml", "bank_rev: ' abc '\nvalidation: oops\nqualification: [q1]\nnote: kept\n");
  auto loaded = load_cohorts_yaml(t::tree() / "c.yaml");
  ASSERT_TRUE(loaded) << loaded.error();
  // The absent "train" list is added at the end, after the members the file declared, and a member
  // with no role such as "note" survives.
  EXPECT_EQ(dump(*loaded), R"({"bank_rev":" abc ","validation":"oops","qualification":["q1"],"note":"kept","train":[]})");
}

// Shape problems come in the order train, validation, qualification, and within a list in element
// order: for ["a",1,"a",null] the 1 is reported first, then the second "a", then the null.
TEST(EvalCohorts, ValidationReportsEveryProblemInOrder) {
  struct Case {
    const char* declaration;
    // Known ids come as an array, whose non-string elements are ignored, or as an object whose
    // keys are the ids. Without them no id is reported as unknown.
    std::optional<Json> known;
    // Asked ids that are not strings are skipped, a repeated one is answered once, and the answers
    // keep the order of first asking.
    std::optional<Json> asked;
    std::vector<std::string> errors;
    // An id found in no list maps to null. In the last case "a" is in both train and
    // qualification, and its role is given as train.
    const char* roles;
  } cases[] = {
      {"[]", std::nullopt, std::nullopt, {"cohort declaration must be a JSON object"}, "{}"},
      {R"({"train":[],"qualification":{}})", std::nullopt, std::nullopt,
       {"missing 'validation' list", "'qualification' must be a list of task ids"}, "{}"},
      {R"({"train":["a",1,"a",null],"validation":[],"qualification":[]})", std::nullopt, std::nullopt,
       {"'train' holds a non-string task id", "task id 'a' declared twice in 'train'",
        "'train' holds a non-string task id"},
       "{}"},
      // overlaps come once per pair of roles, when the byte-order-first role's pair is reached
      {R"({"train":["x","y"],"validation":["x"],"qualification":["y","x"]})", std::nullopt, std::nullopt,
       {"task id 'x' is in both 'train' and 'validation'", "task id 'y' is in both 'qualification' and 'train'",
        "task id 'x' is in both 'qualification' and 'train'", "task id 'x' is in both 'qualification' and 'validation'"},
       "{}"},
      {R"({"train":["a","zz"],"validation":["b"],"qualification":["q"]})", j(R"(["a","b",3,"q"])"), std::nullopt,
       {"unknown task id 'zz' in 'train'"}, "{}"},
      {R"({"train":["zz"],"validation":[],"qualification":[]})", j(R"({"zz":1})"), std::nullopt, {}, "{}"},
      {R"({"train":["a"],"validation":["b"],"qualification":["a"]})", std::nullopt, j(R"(["b",2,"none","a","b"])"),
       {"task id 'a' is in both 'qualification' and 'train'"}, R"({"b":"validation","none":null,"a":"train"})"},
  };
  for (const auto& c : cases) {
    const CohortCheck check = validate_cohorts(j(c.declaration), c.known, c.asked);
    EXPECT_EQ(check.errors, c.errors) << c.declaration;
    // The flag must agree with the error list, whereas the roles are filled in even when there are
    // errors, as the last case shows.
    EXPECT_EQ(check.ok, c.errors.empty()) << c.declaration;
    EXPECT_EQ(dump(check.roles), c.roles) << c.declaration;
  }
}

// A repository whose bank changed once after its first commit.
struct BankRepo {
  // Default initialisers run before the constructor body, so the git calls made there can already
  // use this path.
  fs::path dir = t::tree() / "repo";
  // Both commits lie before the last change to the bank: the first adds it, the second touches
  // only a file outside it. The newest commit is not kept here; tests ask for HEAD.
  std::string first, second;

  // Runs git in the repository and returns its output. A failure is recorded against the running
  // test but does not stop it, so the caller may go on with an empty string.
  std::string git(std::vector<std::string> args) {
    bounded_cmd::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.cwd = dir;
    // Inherited from a caller such as a git hook, these would point git at another repository or
    // index than the one under test.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) cmd.env[v] = std::nullopt;
    // A commit needs an author and a committer, and setting them here keeps the test independent
    // of the machine's git configuration.
    cmd.env["GIT_AUTHOR_NAME"] = cmd.env["GIT_COMMITTER_NAME"] = "t";
    cmd.env["GIT_AUTHOR_EMAIL"] = cmd.env["GIT_COMMITTER_EMAIL"] = "t@example.com";
    auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), 60);
    EXPECT_TRUE(out && out->success()) << (out ? out->err : out.error().text);
    // Output such as that of rev-parse ends in a newline, which has to go before the hash can
    // serve as an argument or be compared.
    std::string text = out ? out->out : std::string();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  BankRepo() {
    // The directory must exist before the first git call, because it is the working directory of
    // the child process.
    fs::create_directories(dir);
    git({"init", "-q"});
    t::write_file(dir / "evals/bank/t1/task.md", "one\n");
    git({"add", "-A"});
    git({"commit", "-qm", "bank"});
    // The hash is read while HEAD still stands on this commit; a later commit would move it.
    first = git({"rev-parse", "HEAD"});
    t::write_file(dir / "README", "outside the bank\n");
    git({"add", "-A"});
    git({"commit", "-qm", "readme"});
    second = git({"rev-parse", "HEAD"});
    t::write_file(dir / "evals/bank/t2/task.md", "two\n");
    git({"add", "-A"});
    git({"commit", "-qm", "bank grows"});
  }
};

TEST(EvalCohorts, TheBankPinHoldsOnlyWhenNothingUnderTheBankChanged) {
  BankRepo repo;
  // HEAD is the commit that added the second task, so no change to the bank comes after it.
  const std::string head = repo.git({"rev-parse", "HEAD"});
  EXPECT_TRUE(bank_unchanged(repo.dir, head));
  EXPECT_FALSE(bank_unchanged(repo.dir, repo.second)) << "the bank changed after it";
  EXPECT_FALSE(bank_unchanged(repo.dir, repo.first));
  // This has the form of a full hash but names no commit here, so a check of the format alone
  // would not be enough to refuse it.
  EXPECT_FALSE(bank_unchanged(repo.dir, "0123456789abcdef0123456789abcdef01234567")) << "unknown revision";
  EXPECT_FALSE(bank_unchanged(repo.dir, ""));
  EXPECT_FALSE(bank_unchanged(t::tree() / "nowhere", head)) << "no repository";
  // A revision git would take for an option is refused and writes nothing.
  for (const char* rev : {"--output=x", "-x"}) EXPECT_FALSE(bank_unchanged(repo.dir, rev)) << rev;
  // Git's diff commands take --output as a file to write. The file would land in the directory git
  // runs in, so both the repository and the test's own directory are checked.
  EXPECT_FALSE(fs::exists(repo.dir / "x"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  // This step comes last because the checks above need git to be found through PATH.
  t::EnvScope path("PATH", (t::tree() / "empty-path").string());
  EXPECT_FALSE(bank_unchanged(repo.dir, head)) << "git cannot be started";
}

TEST(EvalAggregate, BothOperationsRefuseAnInvalidDeclarationOrAChangedBank) {
  BankRepo repo;
  // The id "a" has two roles, which is enough to make the declaration invalid before any row or
  // repository matters.
  const Json overlap = j(R"({"bank_rev":"r","train":["a"],"validation":[],"qualification":["a"]})");
  const std::string reason = "task id 'a' is in both 'qualification' and 'train'";
  // The aggregate puts its refusal inside the answer, while the export below returns the same
  // reason as an error.
  EXPECT_EQ(dump(qualify_aggregate("", overlap, std::nullopt, std::nullopt, std::nullopt)),
            R"({"qualified":false,"reason":")" + reason + "\"}");
  const fs::path out = t::tree() / "train.jsonl";
  // The earlier content acts as a marker: opening the file for writing before the checks would
  // already have emptied it.
  t::write_file(out, "before\n");
  auto refused = export_train("", overlap, std::nullopt, std::nullopt, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), reason);
  EXPECT_EQ(t::read_file(out), "before\n") << "refused before writing";
  // Several problems are joined with "; " into one reason, in the order validate_cohorts found
  // them.
  EXPECT_EQ(dump(qualify_aggregate("", j(R"({"train":[]})"), std::nullopt, std::nullopt, std::nullopt)),
            R"({"qualified":false,"reason":"missing 'validation' list; missing 'qualification' list"})");

  // The short revision is 12 bytes, cut before a character the cut would split.
  struct Case {
    // The second value has 11 ASCII bytes and then a two-byte character in bytes 12 and 13.
    // Cutting at 12 would leave half of it, so only the 11 bytes are shown. It and "short" name no
    // commit, which is refused in the same way as a changed bank.
    std::string rev;
    std::string shown;
  } cases[] = {{repo.first, repo.first.substr(0, 12)}, {"abcdefghijk\xc3\xa9z", "abcdefghijk"}, {"short", "short"}};
  for (const auto& c : cases) {
    // The role lists are valid and disjoint, so only the bank check can cause the refusal.
    Json d = j(R"({"train":["t0"],"validation":[],"qualification":["t1"]})");
    d["bank_rev"] = c.rev;
    EXPECT_EQ(qualify_aggregate("", d, std::nullopt, repo.dir, std::nullopt)["reason"],
              "bank changed since the pinned rev " + c.shown);
    auto e = export_train("", d, std::nullopt, repo.dir, out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "cohort split is pinned to bank rev " + c.shown +
                             " but the bank changed since; redeclare cohorts.yaml against the current bank");
  }
  EXPECT_EQ(t::read_file(out), "before\n");
  // Without a repository no bank check is made.
  Json stale = j(R"({"train":["t0"],"validation":[],"qualification":["t1"]})");
  stale["bank_rev"] = repo.first;
  // No attempts were given, yet the answer is qualified: the flag says that the cohort could be
  // evaluated, not that its tasks passed.
  EXPECT_EQ(qualify_aggregate("", stale, std::nullopt, std::nullopt, std::nullopt)["qualified"], true);
  Json pinned = stale;
  // The same declaration pinned to HEAD passes with the repository given, which shows that the
  // refusals above came from the revision.
  pinned["bank_rev"] = repo.git({"rev-parse", "HEAD"});
  EXPECT_EQ(qualify_aggregate("", pinned, std::nullopt, repo.dir, std::nullopt)["qualified"], true);
}

TEST(EvalAggregate, CountsTheQualificationCohortsAttempts) {
  const Json d = j(R"({"bank_rev":"r1","train":["t"],"validation":[],"qualification":["a","b","c"]})");
  const std::string rows =
      R"({"task_id":"a","bank_rev":"r1","obs":{"grader_ran":true,"grader_passed":true}})" "\n"
      R"({"task_id":"a","bank_rev":"r1","obs":{"grader_ran":true,"grader_passed":false}})" "\n"
      "\n"
      "garbage\n"
      R"({"task_id":"b","obs":{"gate_blocked":true}})" "\r\n"
      R"({"task_id":"b","bank_rev":"r0","obs":{"grader_ran":true,"grader_passed":true}})" "\n"
      R"({"task_id":"b","bank_rev":"r0"})" "\n"
      R"({"task_id":"c","obs":{"grader_ran":true,"grader_passed":true}})" "\n"
      R"({"task_id":"c","bank_rev":"r1","obs":{"grader_ran":false}})" "\n"
      R"({"task_id":"t","bank_rev":"r1","obs":{"grader_ran":true,"grader_passed":true}})" "\n"
      R"({"task_id":4,"bank_rev":"r1","obs":{"grader_ran":true,"grader_passed":true}})" "\n"
      R"(["a"])" "\n";
  // Three grades count: a pass and a fail for "a", and a pass for "c" whose row names no revision
  // and so cannot mismatch. That leaves "b" as the missing task, since its r1-compatible row is
  // unavailable and its graded row is from r0. The passing rows for "t" and for the numeric task
  // id are not counted.
  EXPECT_EQ(dump(qualify_aggregate(rows, d, std::nullopt, std::nullopt, std::nullopt)),
            R"({"qualified":true,"bank_rev":"r1","declared_tasks":3,"tasks_with_valid_grades":2,"missing_tasks":1,)"
            R"("valid_grades":3,"passes":2,"attempts":{"graded":3,"unavailable":1,"ungraded":1},)"
            R"("excluded":{"wrong_rev":1,"legacy":2}})");
  // An expected revision overrides the pin for matching, not in the report.
  const Json over = qualify_aggregate(rows, d, std::nullopt, std::nullopt, "r0");
  EXPECT_EQ(over["bank_rev"], "r1");
  // Against r0 both rows of "a" and the ungraded row of "c" mismatch, which makes three. The
  // legacy count does not depend on the expected revision.
  EXPECT_EQ(dump(over["excluded"]), R"({"wrong_rev":3,"legacy":2})");
  // These are the r0 grade of "b", excluded before, and the grade of "c" without a revision, which
  // counts under either one.
  EXPECT_EQ(over["valid_grades"], 2);
  // The declaration is valid here, as an empty list is allowed, but an aggregate over no tasks
  // would say nothing, so it is refused separately.
  EXPECT_EQ(dump(qualify_aggregate(rows, j(R"({"train":[],"validation":[],"qualification":[]})"), std::nullopt,
                                   std::nullopt, std::nullopt)),
            R"({"qualified":false,"reason":"no declared qualification cohort"})");
}

TEST(EvalExport, WritesTheTrainRowsMarkedWithTheirRole) {
  const Json d = j(R"({"bank_rev":"r","train":["a","b"],"validation":["v"],"qualification":[]})");
  // The first row already has another role, the second cannot be parsed, the third belongs to the
  // validation cohort, and the last has no role and an escaped character.
  const std::string rows = R"({"task_id":"a","role":"validation","n":1})" "\n"
                           "bad\n"
                           R"({"task_id":"v","n":2})" "\n"
                           "\n"
                           R"({"n":3,"task_id":"b","t":"\u00e9"})" "\n";
  const fs::path out = t::tree() / "out" / "train.jsonl";
  // The parent directory is made first because export_train does not create it, as the failed
  // write in the next test shows.
  fs::create_directories(out.parent_path());
  auto r = export_train(rows, d, std::nullopt, std::nullopt, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump(*r), R"({"exported":2,"train_tasks":2,"out":")" + out.string() + "\"}");
  // An existing "role" is overwritten in its place and a missing one is added at the end. Rows are
  // serialised anew, so the escape comes out as UTF-8 bytes.
  EXPECT_EQ(t::read_file(out), "{\"task_id\":\"a\",\"role\":\"train\",\"n\":1}\n"
                               "{\"n\":3,\"task_id\":\"b\",\"t\":\"\xc3\xa9\",\"role\":\"train\"}\n");
  // Nothing to export still truncates the file.
  auto none = export_train(rows, j(R"({"train":[],"validation":[],"qualification":[]})"), std::nullopt, std::nullopt, out);
  // An empty train cohort is a successful export of zero rows, unlike an empty qualification
  // cohort, which the aggregate refuses.
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["exported"], 0);
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(t::read_file(out), "");
}

TEST(EvalExport, AFailedWriteNamesThePathAndALinkOverItIsNotFollowed) {
  const Json d = j(R"({"bank_rev":"r","train":["a"],"validation":[],"qualification":[]})");
  const std::string rows = R"({"task_id":"a"})" "\n";
  // The parent directory is never created, so the file cannot be opened.
  const fs::path missing = t::tree() / "no-dir" / "out.jsonl";
  auto e = export_train(rows, d, std::nullopt, std::nullopt, missing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "cannot write " + missing.string() + ": No such file or directory");
  const fs::path victim = t::tree() / "victim";
  t::write_file(victim, "keep\n");
  const fs::path link = t::tree() / "link.jsonl";
  // The link sits at the output path itself and points to an existing file, which a plain open for
  // writing would follow and truncate.
  fs::create_symlink(victim, link);
  auto l = export_train(rows, d, std::nullopt, std::nullopt, link);
  ASSERT_FALSE(l);
  // Only the start is compared, leaving the system's wording for the refused link open.
  EXPECT_EQ(l.error().rfind("cannot write " + link.string() + ": ", 0), 0u) << l.error();
  // An error alone would not prove the point: the target must also have kept its content.
  EXPECT_EQ(t::read_file(victim), "keep\n");
}

}  // namespace
}  // namespace jiv::eval_attempt
