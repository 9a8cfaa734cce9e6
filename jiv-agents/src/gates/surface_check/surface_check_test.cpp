/*
 * Tests the plan surface check from its text helpers up to the complete output of `check`. The
 * pure functions get literal text and `shape_check` gets front matter parsed by `yaml`, while
 * `check` and `cross_language_walk` take a path, so their plans are first written to disk with
 * `plan_file`. The `Walk` fixture builds a real git repository for each test. The walk reads
 * committed content, so a test that adds a reader must commit it before calling the walk. Many
 * expectations compare the whole output, which makes wording, tabs and line order part of what is
 * tested.
 */
#include "gates/surface_check/surface_check.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/model/yaml_json.h"

namespace jiv::surface_check {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// The parse result is dereferenced without a test, so callers may pass only text that parses.
// Empty text is allowed: the null front matter row relies on it and is reported as `None`.
Json yaml(const std::string& text) { return *backlog::model::yaml_to_json(text); }

// Returns the path and not the text, because the functions under test open the plan themselves.
// Two calls with the same name in one tree refer to the same file, so plans that must exist side
// by side need different names.
std::string plan_file(const std::string& text, const std::string& name = "plan.md") {
  fs::path p = t::tree() / name;
  t::write_file(p, text);
  return p.string();
}

// Commits need an author and a committer, and a test machine may have neither configured. The last
// two settings keep the machine's system and user git configuration from changing what the scripts
// do.
t::RunOptions git_env(const fs::path& dir) {
  t::RunOptions o;
  o.cwd = dir;
  o.env = {{"GIT_AUTHOR_NAME", "t"},     {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
           {"GIT_COMMITTER_NAME", "t"},  {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
           {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  return o;
}

// With `set -e` a failing command ends the script, and a failure inside an `&&` chain still
// becomes the exit status when the chain comes last. The check is an EXPECT because the fatal
// ASSERT macros need a function returning void.
std::string sh(const fs::path& dir, const std::string& script) {
  auto r = t::run({"/bin/sh", "-c", "set -e\n" + script}, git_env(dir));
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
  // Strips all trailing newlines, so a hash can be used directly as text. For empty output
  // `find_last_not_of` gives npos, adding 1 wraps to 0, and the result is an empty string.
  return std::string(r.out.substr(0, r.out.find_last_not_of('\n') + 1));
}

TEST(SurfaceCheck, ValuesRenderInTheirFixedTextualForms) {
  struct Case {
    std::string yaml;
    std::string str;
    std::string repr;
  };
  // The two forms differ only for a string at the top level: the YAML text "3" prints as 3 by
  // `py_str` and as '3' by `py_repr`. Strings nested in a list or mapping are quoted in both.
  // Floats keep a fraction and are written out without an exponent, so 1e20 becomes 21 digits and
  // `.0`.
  for (const auto& c : std::vector<Case>{
           {"[a, \"it's\"]", "['a', \"it's\"]", "['a', \"it's\"]"},
           {"{k: 1, n: }", "{'k': 1, 'n': None}", "{'k': 1, 'n': None}"},
           {"3.0", "3.0", "3.0"},
           {"0.1", "0.1", "0.1"},
           {"-2.5", "-2.5", "-2.5"},
           {"1e20", "100000000000000000000.0", "100000000000000000000.0"},
           {"-7", "-7", "-7"},
           {"true", "True", "True"},
           {"false", "False", "False"},
           {"~", "None", "None"},
           {"\"3\"", "3", "'3'"},
           {"[[1, x], {b: [true]}]", "[[1, 'x'], {'b': [True]}]", "[[1, 'x'], {'b': [True]}]"},
       }) {
    Json v = yaml(c.yaml);
    EXPECT_EQ(py_str(v), c.str) << c.yaml;
    EXPECT_EQ(py_repr(v), c.repr) << c.yaml;
  }
  // A bare `nullptr` picks the pointer overload, since converting it to a pointer ranks above
  // building a Json from it. This covers the absent value, while the `~` row covers a null that is
  // present.
  EXPECT_EQ(py_str(nullptr), "None");
  // The input holds a real tab, a real newline and one backslash; the output holds two-character
  // escapes for each of them.
  EXPECT_EQ(py_repr_str("a\tb\nc\\d"), "'a\\tb\\nc\\\\d'");
  EXPECT_EQ(py_repr_str("say \"hi\""), "'say \"hi\"'");
  // With both kinds of quote present the inner single quote stays bare, so the result is text for
  // display and cannot be read back as a literal.
  EXPECT_EQ(py_repr_str("it's \"both\""), "'it's \"both\"'") << "both quotes: single, nothing escaped";
  EXPECT_EQ(py_repr_str("it's"), "\"it's\"");
}

// A delimiter is recognised by its first three characters only, so trailing text on that line does
// not matter. Fewer than two such lines give no value at all, which callers must keep apart from
// an empty block.
TEST(SurfaceCheck, FrontMatterIsBetweenTheFirstTwoDashLines) {
  EXPECT_EQ(frontmatter("---\nonly\n"), std::nullopt);
  EXPECT_EQ(frontmatter("---"), std::nullopt);
  // Text before the first delimiter is skipped, `----` closes the block because it begins with
  // three dashes, and the carriage return is dropped from the first value line. The later `---` is
  // never reached.
  EXPECT_EQ(frontmatter("intro\n---\na: 1\r\nb: 2\n----\nbody\n---\n"), "a: 1\nb: 2");
  // Adjacent delimiters give a present but empty string, not nullopt.
  EXPECT_EQ(frontmatter("--- # open\n--- close"), "");
  // Two dashes and a blank are not a delimiter, so the block opens on the second line.
  EXPECT_EQ(frontmatter("-- \n---\nx\n---"), "x");
}

TEST(SurfaceCheck, PlansThatCannotBeCheckedSayWhyOnOneULine) {
  // A directory with a plan's name exists but cannot be read as a file, and it must give the same
  // message as a missing path.
  fs::create_directories(t::tree() / "dir.md");
  struct Case {
    std::string plan;  // a path, or the text of a plan written for the case
    bool is_path;
    std::string out;
  };
  // The byte \xe9 followed by a newline is not valid UTF-8. In the large row the filler is a YAML
  // comment inside a closed block, so only its size can cause the refusal. The last two rows are
  // well-formed YAML whose top level is a list and a plain text.
  for (const auto& c : std::vector<Case>{
           {(t::tree() / "missing.md").string(), true, "U\tplan file could not be read\n"},
           {(t::tree() / "dir.md").string(), true, "U\tplan file could not be read\n"},
           {"---\nsurface: caf\xe9\n---\n", false, "U\tplan file could not be read\n"},
           {"---\nsurface: {}\n" + std::string(4 * 1024 * 1024, '#') + "\n---\n", false,
            "U\tplan file could not be read\n"},
           {"---\nsurface: {}\n", false, "U\tno closed --- frontmatter block\n"},
           {"# no front matter\n", false, "U\tno closed --- frontmatter block\n"},
           {"---\n- a\n- b\n---\n", false, "U\tfrontmatter is not a YAML mapping\n"},
           {"---\njust text\n---\n", false, "U\tfrontmatter is not a YAML mapping\n"},
       }) {
    const std::string path = c.is_path ? c.plan : plan_file(c.plan);
    // The failure message is cut to 60 characters, otherwise the large row would print over four
    // million.
    EXPECT_EQ(check(path, std::nullopt, std::nullopt), c.out) << c.plan.substr(0, 60);
  }
  // A parse error is the reader's message on one line, at most 160 characters.
  const std::string bad = check(plan_file("---\nsurface:\n  question: [unclosed\n\n\n  sweep: x\n---\n"), std::nullopt,
                                std::nullopt);
  // `rfind` with position 0 is a prefix test. It is fatal on failure because the next check
  // subtracts 1 from the size, which would wrap for an empty string.
  ASSERT_EQ(bad.rfind("U\t", 0), 0u) << bad;
  // The first newline is also the last character, so the parser's message cannot spill onto a
  // second line.
  EXPECT_EQ(bad.find('\n'), bad.size() - 1) << bad;
  // Two characters for the `U` and its tab, up to 160 for the message and one for the newline, 163
  // in all.
  EXPECT_LE(bad.size(), 2 + 160 + 1u);
  EXPECT_EQ(bad.find("  "), std::string::npos) << "white space runs are single blanks";
}

// A block that passes every stopping rule, with `{}` standing for the variations.
const char* kGood =
    "surface:\n"
    "  question: Which code decides the lane?\n"
    "  sweep: rg -n lane\n"
    "  answerers:\n"
    "    - at: src/lane.toml lane_rule (the table)\n"
    "      disposition: generated-artifact\n"
    "    - at: docs/lane.md\n"
    "      disposition: out-of-scope\n"
    "      reason: prose only\n"
    "  count: 2\n"
    "  count_after: 1\n";

// Some findings end the check and others only add a line. A blank question, an empty sweep,
// missing answerers or a bad count return false with one E line and no receipt. A missing question
// mark, an undisposed answerer or an unmatched control also give E lines, yet the receipt follows
// and the walk may run.
TEST(SurfaceCheck, ShapeRulesRunInOrderAndStopWhereTheyMust) {
  // The receipt for rows that keep the question and counts of `kGood`. Where a row has a control,
  // the control's line comes before this one.
  const std::string ok_line = "O\tquestion `Which code decides the lane?`, 2 answerer(s), count 2, count_after 1\n";
  struct Case {
    const char* what;
    std::string front;
    std::string out;
    bool walks;
  };
  const std::string dispositions = "dual-logic | shared-vocabulary | generated-artifact | out-of-scope";
  // Most rows edit `kGood` by finding a piece of text and replacing it by length, so a change to
  // `kGood` must keep those pieces; a missing one makes `replace` throw. In the row with six
  // answerers, four are undisposed: a wrongly cased disposition, an out-of-scope without a reason,
  // a non-mapping and one without a disposition. That leaves 2. `c.py` lacks `emits` and gets its
  // own E line, but still counts as disposed.
  for (const auto& c : std::vector<Case>{
           {"a null front matter", "",
            "E\tsurface: must be a block of keys (question, sweep, answerers, count, count_after), not `None`\n",
            false},
           {"an empty list", "surface: []\n",
            "E\tsurface: must be a block of keys (question, sweep, answerers, count, count_after), not `[]`\n", false},
           {"a text", "surface: lanes\n",
            "E\tsurface: must be a block of keys (question, sweep, answerers, count, count_after), not `lanes`\n",
            false},
           {"a blank question", "surface:\n  question: '  '\n",
            "E\tsurface.question is empty - phrase the question in one line\n", false},
           {"a question as a number", "surface:\n  question: 3\n",
            "E\tsurface.question is empty - phrase the question in one line\n", false},
           {"no question mark",
            std::string(kGood).replace(std::string(kGood).find("lane?"), 5, "lane"),
            "E\tsurface.question `Which code decides the lane` does not end in a question mark - phrase the unit as "
            "a question, never a noun phrase\n"
            "O\tquestion `Which code decides the lane`, 2 answerer(s), count 2, count_after 1\n",
            true},
           {"no sweep", "surface:\n  question: ' Why? '\n  sweep: ''\n",
            "E\tsurface.sweep is empty - an empty sweep is the I-never-looked case this field exists to distinguish "
            "from I-looked-and-found-one\n",
            false},
           {"no answerers", "surface:\n  question: Why?\n  sweep: s\n  answerers: {}\n",
            "E\tsurface.answerers is empty or missing - a question with zero answerers is not answered by this repo, "
            "and the block exists to prove the looking\n",
            false},
           {"count as a float", std::string(kGood).replace(std::string(kGood).find("count: 2"), 8, "count: 2.0"),
            "E\tsurface.count is `2.0` - an integer stating the PR estimate is the whole point of the block\n", false},
           {"count as a string", std::string(kGood).replace(std::string(kGood).find("count: 2"), 8, "count: \"2\""),
            "E\tsurface.count is `2` - an integer stating the PR estimate is the whole point of the block\n", false},
           {"count as a boolean", std::string(kGood).replace(std::string(kGood).find("count: 2"), 8, "count: true"),
            "E\tsurface.count is `True` - an integer stating the PR estimate is the whole point of the block\n",
            false},
           {"no count", std::string(kGood).replace(std::string(kGood).find("  count: 2\n"), 11, ""),
            "E\tsurface.count is `None` - an integer stating the PR estimate is the whole point of the block\n",
            false},
           {"three answerers counted as two",
            std::string(kGood).replace(std::string(kGood).find("  count: 2"), 0,
                                       "    - at: c.py\n      disposition: out-of-scope\n      reason: r\n") +
                "  control: c.py\n",
            "E\tsurface.count is 2 but the block lists 3 answerer(s) - the count is the estimate and must match what "
            "was found\n",
            false},
           {"count_after missing", std::string(kGood).replace(std::string(kGood).find("  count_after: 1\n"), 17, ""),
            "E\tsurface.count_after is `None` - state in a number how many answerers survive this plan, even when "
            "the number equals count\n",
            false},
           {"count_after above count",
            std::string(kGood).replace(std::string(kGood).find("count_after: 1"), 14, "count_after: 3"),
            "E\tsurface.count_after (3) exceeds count (2) - a plan cannot leave more answerers than it found\n", false},
           {"a negative count_after passes",
            std::string(kGood).replace(std::string(kGood).find("count_after: 1"), 14, "count_after: -1"),
            "O\tquestion `Which code decides the lane?`, 2 answerer(s), count 2, count_after -1\n", true},
           {"undisposed answerers and missing feeds, then the later rules",
            "surface:\n  question: Who?\n  sweep: grep\n  answerers:\n"
            "    - at: a.py:3 fn_one\n      disposition: Dual-Logic\n"
            "    - at: b.py\n      disposition: out-of-scope\n"
            "    - [not, a, mapping]\n"
            "    - disposition: dual-logic\n      reads: x\n      emits: y\n"
            "    - at: ' c.py '\n      disposition: shared-vocabulary\n      reads: f(x)\n"
            "    - at: d.py\n"
            "  count: 6\n  count_after: 0\n",
            "E\tsurface.answerers entry 4 has no `at:` - name the site so a reviewer can open it\n"
            "E\tPlan changes c.py but names no feed for it. Quote the expression it evaluates, with its line, and "
            "what that feed emits, measured.\n"
            "E\tQuestion Who? has 6 answerers; the plan disposes of 2. Every answerer is dual-logic, "
            "shared-vocabulary, generated-artifact, or out-of-scope with a reason. Undisposed: a.py:3 fn_one "
            "(disposition `Dual-Logic` is not one of " +
                dispositions +
                "); b.py (out-of-scope with no reason); <answerer 3: not a mapping>; d.py (disposition `None` is not "
                "one of " +
                dispositions +
                ").\n"
                "O\tquestion `Who?`, 6 answerer(s), count 6, count_after 0\n",
            true},
           {"a control matching by head, notes ignored", std::string(kGood) + "  control: src/lane.toml lane_rule (other note)\n",
            "O\tcontrol `src/lane.toml lane_rule (other note)` returned by the sweep\n" + ok_line, true},
           {"a control without the answerer's line suffix",
            std::string(kGood).replace(std::string(kGood).find("src/lane.toml"), 13, "src/lane.toml:4") +
                "  control: src/lane.toml lane_rule\n",
            "E\tsurface.control `src/lane.toml lane_rule` names no listed answerer (listed: `src/lane.toml:4 "
            "lane_rule`, `docs/lane.md`); a control matches an answerer's path and symbol, and the note is "
            "ignored\n" +
                ok_line,
            true},
           {"a blank control is no control", std::string(kGood) + "  control: '   '\n", ok_line, true},
           {"a line break in a quoted text stays inside its line",
            std::string(kGood).replace(std::string(kGood).find("Which code decides the lane?"), 28,
                                       "\"Which\\nX\\tlane?\"") +
                "  control: \"docs/lane.md\\r\\nE\\tforged\"\n",
            "E\tsurface.control `docs/lane.md\\r\\nE\tforged` names no listed answerer (listed: `src/lane.toml "
            "lane_rule`, `docs/lane.md`); a control matches an answerer's path and symbol, and the note is ignored\n"
            "O\tquestion `Which\\nX\tlane?`, 2 answerer(s), count 2, count_after 1\n",
            true},
       }) {
    std::string out;
    // `shape_check` appends to its output, so each row starts with a fresh string.
    bool walks = shape_check(yaml(c.front), out);
    // Line breaks inside quoted plan text must come out as the characters \r and \n, so a plan
    // cannot start an output line of its own; tabs pass through unchanged. A control is compared
    // without its parenthesised note, but a line suffix such as `:4` on the answerer is kept and
    // prevents a match.
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(walks, c.walks) << c.what;
  }
}

TEST(SurfaceCheck, NamesWorthSearchingFor) {
  // Accepted names have an underscore between parts or a capital after the start. Length alone
  // does not decide: `lane_x` passes and `__ab_c` fails, though both have six characters.
  for (const char* n : {"route_kind", "__route__kind__", "pickLane", "parse2Html", "HTTPServer", "XMLHttp", "lane_x"})
    EXPECT_TRUE(keeps_symbol(n)) << n;
  // One-case words, a single leading capital and very short parts are refused, as they would match
  // too much unrelated text.
  for (const char* n : {"decide", "Decide", "DECIDE", "__ab_c", "a_b", "lanes", "_____x_", "HTTP2", "Picker"})
    EXPECT_FALSE(keeps_symbol(n)) << n;
  // A path counts as test code by a directory name or by a file name pattern tied to its language.
  for (const char* p : {"tests/a.py", "x/test/b.go", "a/fixtures/c.ts", "testdata/d.sh", "src/tests.rs",
                        "test_a.py", "a/b_test.go", "a_test.py", "m_test.rs", "w.test.ts", "w.test.js"})
    EXPECT_TRUE(is_test_path(p)) << p;
  // Directory names must match as a whole, so `mytests` and `attest` do not count. The `test_`
  // prefix works for Python but not for Rust.
  for (const char* p : {"mytests/a.py", "src/contest.py", "test_a.rs", "a.spec.ts", "attest/x.go"})
    EXPECT_FALSE(is_test_path(p)) << p;
  EXPECT_EQ(Lang::of_path("a/b.py"), "python");
  EXPECT_EQ(Lang::of_path("x.bash"), "shell");
  EXPECT_EQ(Lang::of_path("x.mjs"), "ts");
  // Extensions are compared with case.
  EXPECT_EQ(Lang::of_path("x.PY"), std::nullopt);
  EXPECT_EQ(Lang::of_path("go"), "go") << "a path without a dot is its own extension";
  EXPECT_EQ(Lang::of_path("a.toml"), std::nullopt);
}

// A repository whose Python answerer's symbols are read in other trees.
class Walk : public ::testing::Test {
 protected:
  // Each file has a part in the expected tallies. The three under test paths and the `.toml` file
  // contain the symbol but must never be counted as readers. `go/main.go` holds a name that plans
  // only quote as a method call, so any Go reader in the output would mean that such calls were
  // searched.
  void SetUp() override {
    repo_ = t::tree() / "repo";
    for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"src/policy.py", "def decide_route_kind(x):\n    return pick_lane(x)\n"},
             {"src/other.py", "decide_route_kind(1)\n"},
             {"web/route.ts", "decide_route_kind(); pick_lane();\n"},
             {"web/view.tsx", "pick_lane()\n"},
             {"tools/run.sh", "decide_route_kind\n"},
             {"lib/lane.rs", "fn f() { decide_route_kind(); }\n"},
             {"tests/route.ts", "decide_route_kind()\n"},
             {"go/lane_test.go", "decide_route_kind()\n"},
             {"web/fixtures/x.js", "decide_route_kind()\n"},
             {"cfg/lane.toml", "decide_route_kind = 1\n"},
             {"go/main.go", "obj.method_call_x()\n"},
         })
      t::write_file(repo_ / path, body);
    // No `origin/main` exists in this repository, so the walk falls back to HEAD and the receipts
    // say `at HEAD`.
    sh(repo_, "git init -q -b main . && git add -A && git commit -q -m base");
    head_ = sh(repo_, "git rev-parse HEAD");
  }

  // Leaves out `count` and `count_after`, so these plans suit only direct calls to
  // `cross_language_walk`; the shape rules would stop at them. The answerers must come indented by
  // four spaces and end with a newline.
  std::string plan(const std::string& answerers) {
    return plan_file("---\nsurface:\n  question: Which lane?\n  sweep: rg\n  answerers:\n" + answerers + "---\n");
  }

  fs::path repo_;
  // The full hash of the first commit; it does not follow commits made later in a test.
  std::string head_;
};

TEST_F(Walk, ReadersInOtherTreesThatNoAnswererNamesAreRefused) {
  // Three symbols come out of this plan: `decide_route_kind` from `at:`, and `pick_lane` and
  // `keep_going` from free calls in `reads:`. `obj.method_call_x(` is skipped because of the dot.
  // `tools/run.sh` is out of scope and supplies no symbol, but listing it keeps the shell reader
  // from being reported. `src/words.py` yields nothing, since `select` is too plain and its call
  // is a method, so it gets the W line.
  const std::string p = plan(
      "    - at: src/policy.py:12-30 decide_route_kind (the rule)\n      disposition: dual-logic\n"
      "      reads: 'x = pick_lane(a) + obj.method_call_x(b) + (keep_going(c))'\n      emits: lanes\n"
      "    - at: tools/run.sh\n      disposition: out-of-scope\n      reason: logs only\n"
      "    - at: src/words.py select\n      disposition: shared-vocabulary\n      reads: 'sel.pick_one()'\n"
      "      emits: x\n"
      "    - at: cfg/lane.toml decide_route_kind\n      disposition: dual-logic\n      reads: r\n      emits: e\n");
  std::string out;
  cross_language_walk(p, repo_.string(), std::nullopt, out);
  // The two totals count different things. Readers by tree are distinct files, so `web/route.ts`
  // counts once although it reads two symbols. Unlisted counts each symbol and file pair: one in
  // Rust and one in TypeScript for `decide_route_kind`, plus two for `pick_lane`, making 4.
  // `src/other.py` is not unlisted because it is in the answerer's own tree.
  EXPECT_EQ(out,
            "X\t`decide_route_kind` is read in rust at 1 file(s) no answerer names: lib/lane.rs. Sweep that tree and "
            "list each reader with a disposition (out-of-scope with a reason when it does not answer this "
            "question).\n"
            "X\t`decide_route_kind` is read in ts at 1 file(s) no answerer names: web/route.ts. Sweep that tree and "
            "list each reader with a disposition (out-of-scope with a reason when it does not answer this "
            "question).\n"
            "X\t`pick_lane` is read in ts at 2 file(s) no answerer names: web/route.ts, web/view.tsx. Sweep that "
            "tree and list each reader with a disposition (out-of-scope with a reason when it does not answer this "
            "question).\n"
            "W\tsrc/words.py select names no symbol for the cross-language walk - put the identifier after the path "
            "in at: or quote a free name( call in reads:\n"
            "O\tcross-language walk at HEAD: 3 symbol(s), readers by tree python 2, rust 1, shell 1, ts 2; 4 "
            "unlisted\n");
}

TEST_F(Walk, MoreThanTenUnlistedReadersMakeTheSymbolVocabulary) {
  // Ten is the largest number of unlisted files still reported as an X line.
  for (int i = 1; i <= 10; ++i) t::write_file(repo_ / ("ui/f" + std::to_string(i) + ".ts"), "wide_symbol_x\n");
  sh(repo_, "git add -A && git commit -q -m ten");
  const std::string p =
      plan("    - at: src/policy.py wide_symbol_x\n      disposition: dual-logic\n      reads: r\n      emits: e\n");
  std::string ten;
  cross_language_walk(p, repo_.string(), std::nullopt, ten);
  // Paths are in byte order, so `f10.ts` follows `f1.ts` directly: the dot sorts before the digit
  // 0.
  EXPECT_EQ(ten.rfind("X\t`wide_symbol_x` is read in ts at 10 file(s) no answerer names: ui/f1.ts, ui/f10.ts, ", 0),
            0u)
      << ten;
  t::write_file(repo_ / "ui/f11.ts", "wide_symbol_x\n");
  sh(repo_, "git add -A && git commit -q -m eleven");
  std::string eleven;
  cross_language_walk(p, repo_.string(), std::nullopt, eleven);
  // The eleventh file turns the X line into a warning without file names, but all 11 still count
  // as unlisted in the receipt.
  EXPECT_EQ(eleven,
            "W\t`wide_symbol_x` is read in ts at 11 file(s) no answerer names. A symbol that wide is vocabulary, not "
            "one question's answerers: quote the call that answers the question in reads: instead.\n"
            "O\tcross-language walk at HEAD: 1 symbol(s), readers by tree ts 11; 11 unlisted\n");
}

TEST_F(Walk, TheBaseIsTheMergeBaseWithOriginMainOrTheGivenRef) {
  // The second answerer never yields a symbol, so its warning is expected in every run, including
  // those where the walk cannot start.
  const std::string p =
      plan("    - at: src/policy.py decide_route_kind\n      disposition: dual-logic\n      reads: r\n      emits: e\n"
           "    - at: src/plain.py\n      disposition: dual-logic\n      reads: r\n      emits: e\n");
  const std::string warn =
      "W\tsrc/plain.py names no symbol for the cross-language walk - put the identifier after the path in at: or "
      "quote a free name( call in reads:\n";
  // The walk reads the base, not the working tree or later commits.
  sh(repo_, "git update-ref refs/remotes/origin/main HEAD && echo 'decide_route_kind' > late.go && git add late.go && "
            "git commit -q -m late");
  std::string out;
  cross_language_walk(p, repo_.string(), std::nullopt, out);
  // `origin/main` stays on the first commit while HEAD has moved on, so their merge base is
  // `head_`, shown by its first seven characters.
  EXPECT_NE(out.find("cross-language walk at " + head_.substr(0, 7) + ": 1 symbol(s)"), std::string::npos) << out;
  EXPECT_EQ(out.find("late.go"), std::string::npos) << out;
  out.clear();
  // An explicit ref takes the place of the merge base, which brings the later commit's Go file
  // into view.
  cross_language_walk(p, repo_.string(), "HEAD", out);
  EXPECT_NE(out.find("go at 1 file(s) no answerer names: late.go"), std::string::npos) << out;

  struct Case {
    std::string base;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {"no-such-ref", "W\tcross-language walk NOT RUN (base no-such-ref does not resolve) - not a pass\n"},
           // Read as an option this would print the top level and pass as a base.
           {"--show-toplevel", "W\tcross-language walk NOT RUN (base --show-toplevel does not resolve) - not a pass\n"},
           {"-x", "W\tcross-language walk NOT RUN (base -x does not resolve) - not a pass\n"},
       }) {
    out.clear();
    cross_language_walk(p, repo_.string(), c.base, out);
    // When the walk cannot run, the warnings about missing symbols are still printed, ahead of the
    // reason.
    EXPECT_EQ(out, warn + c.line) << c.base;
  }
  out.clear();
  // The parent of the repository is used as a directory without one, so the test tree itself must
  // not lie inside a git checkout.
  cross_language_walk(p, (t::tree()).string(), std::nullopt, out);
  EXPECT_EQ(out, warn + "W\tcross-language walk NOT RUN (no git repo) - not a pass\n");
}

TEST_F(Walk, NoSymbolsGiveAReceiptWithoutSearchingAndAFailingGrepIsNoPass) {
  // Neither answerer gives a symbol. The first has a plain name and a method call and is warned
  // about; the second has a distinctive name, but `.toml` belongs to no language tree, so it is
  // passed over without a warning.
  const std::string none =
      plan("    - at: src/plain.py decide\n      disposition: dual-logic\n      reads: obj.pick_lane()\n      emits: e\n"
           "    - at: src/lane.toml lane_rule_x\n      disposition: dual-logic\n      reads: r\n      emits: e\n");
  std::string out;
  cross_language_walk(none, repo_.string(), std::nullopt, out);
  EXPECT_EQ(out,
            "W\tsrc/plain.py decide names no symbol for the cross-language walk - put the identifier after the path "
            "in at: or quote a free name( call in reads:\n"
            "O\tcross-language walk at HEAD: 0 symbol(s), readers by tree; 0 unlisted\n");

  // A git on PATH that reads like git but fails its grep.
  fs::path bin = t::tree() / "bin";
  // Resolved before the stub is put on PATH. A stub that ran plain `git` would find itself again
  // and never reach the real one.
  const std::string real = sh(t::tree(), "command -v git");
  // A `git grep` that finds nothing exits 1, which is an ordinary result, so the failure case uses
  // 2. The second stub kills its own shell, and death by a signal is reported as -1.
  for (const auto& [code, line] : std::vector<std::pair<std::string, std::string>>{
           {"exit 2", "git grep exited 2"}, {"kill -9 $$", "git grep exited -1"}}) {
    // Everything except `grep` goes to the real git, so the base still resolves and the run fails
    // only at the search.
    t::write_file(bin / "git", "#!/bin/sh\nif [ \"$1\" = grep ]; then " + code + "; fi\nexec " + real + " \"$@\"\n");
    // The stub must be executable to be run as git.
    fs::permissions(bin / "git", fs::perms::owner_all);
    // Copied into a string because `setenv` may invalidate the pointer that `getenv` returned.
    const std::string saved = ::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
    EXPECT_EQ(git_bin_for_walk(), (bin / "git").string());
    // Unlike the plan above, this one has a symbol; without one the walk would never reach `git
    // grep`.
    const std::string p =
        plan("    - at: src/policy.py decide_route_kind\n      disposition: dual-logic\n      reads: r\n      emits: e\n");
    out.clear();
    cross_language_walk(p, repo_.string(), std::nullopt, out);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(out, "W\tcross-language walk NOT RUN (" + line + ") - not a pass\n");
  }

  // A base that looks like an option reaches git only as a revision.
  const fs::path log = t::tree() / "git.log";
  // Logs the arguments of each call on one line, joined by blanks, before handing over to the real
  // git.
  t::write_file(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + real + " \"$@\"\n");
  const std::string saved = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  out.clear();
  cross_language_walk(none, repo_.string(), "--git-dir=/nowhere", out);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_NE(out.find("(base --git-dir=/nowhere does not resolve)"), std::string::npos) << out;
  // `--end-of-options` makes git take the next word as a revision even though it starts with
  // dashes. The newline in the expected text shows that the base is the last argument.
  EXPECT_NE(t::read_file(log).find("rev-parse --verify --quiet --end-of-options --git-dir=/nowhere\n"),
            std::string::npos)
      << t::read_file(log);
}

TEST_F(Walk, TheWholeCheckRunsTheWalkOnlyAfterTheStoppingRules) {
  const std::string good = plan_file(
      "intro\n---\nsurface:\n  question: Which lane?\n  sweep: rg\n  answerers:\n"
      "    - at: src/policy.py decide_route_kind\n      disposition: dual-logic\n      reads: r\n      emits: e\n"
      "    - at: lib/lane.rs\n      disposition: out-of-scope\n      reason: r\n"
      "    - at: web/route.ts\n      disposition: dual-logic\n      reads: 'pick_lane(x)'\n      emits: e\n"
      "  count: 3\n  count_after: 3\n---\n");
  // `pick_lane` belongs to the TypeScript tree here, so `web/view.tsx` is an own-tree reader, and
  // its Python reader `src/policy.py` is listed. For `decide_route_kind` the Rust and TypeScript
  // readers are listed too, which leaves only `tools/run.sh`.
  EXPECT_EQ(check(good, repo_.string(), std::nullopt),
            "O\tquestion `Which lane?`, 3 answerer(s), count 3, count_after 3\n"
            "X\t`decide_route_kind` is read in shell at 1 file(s) no answerer names: tools/run.sh. Sweep that tree "
            "and list each reader with a disposition (out-of-scope with a reason when it does not answer this "
            "question).\n"
            "O\tcross-language walk at HEAD: 2 symbol(s), readers by tree python 2, rust 1, shell 1, ts 2; 1 "
            "unlisted\n")
      << "own-tree and named readers are never unlisted";
  // Has readers in other trees just like the plan above, so the single E line proves that the walk
  // did not run after the count mismatch.
  const std::string stopped = plan_file(
      "---\nsurface:\n  question: Which lane?\n  sweep: rg\n  answerers:\n"
      "    - at: src/policy.py decide_route_kind\n      disposition: dual-logic\n      reads: r\n      emits: e\n"
      "  count: 2\n  count_after: 1\n---\n");
  EXPECT_EQ(check(stopped, repo_.string(), std::nullopt),
            "E\tsurface.count is 2 but the block lists 1 answerer(s) - the count is the estimate and must match what "
            "was found\n");
}

}  // namespace
}  // namespace jiv::surface_check
