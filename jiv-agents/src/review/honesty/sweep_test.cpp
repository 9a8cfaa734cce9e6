/*
 * Checks a sweep over rows of declared fields, where every value is held as its JSON text. The
 * first tests call the functions in process with hand-built rows and sources. The later ones run
 * the built program through the Verb fixture, which makes a git repository before each test;
 * put_file fills it with row documents and source trees, and run() adds the program and verb words
 * to the flags under test. They compare the exit code, stdout and stderr, where 0 means every
 * population was measured and 2 means a usage error or an unmeasured population.
 */
#include "review/honesty/sweep.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"

namespace jiv::honesty_sweep {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

// The parent directories are made first because ofstream does not create them. The temporary
// stream closes at the end of its statement, so the body is on disk before a later line starts the
// program that reads it.
void put_file(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << body;
}

// Eleven rows over ten ids: the loop makes r0 to r9, and a second r0 is appended. The row count
// takes both, while the negative counts are kept per id, hence 11 and 10 below.
TEST(HonestyAudit, UniformFieldsAndNegativeCounts) {
  std::vector<Row> rows;
  for (int i = 0; i < 10; ++i) {
    Fields f{{"all_same", "true"}, {"two_texts", i % 2 ? "1" : "2"}, {"neg", "false"}};
    // Row 3 goes without this field. Nine loop rows and the appended r0 declare it with one value,
    // so it is uniform among 10 declarers of 11 rows but not uniform overall.
    if (i != 3) f["nine_of_ten"] = R"("x")";
    // One declarer is too few for the declarers' list, although its value trivially never varies.
    if (i == 0) f["only_one"] = "7";
    // Five rows declare this one, but row 0 says 2 and the others 1, so it lands in neither
    // uniform list.
    if (i < 5) f["half_mixed"] = i ? "1" : "2";
    rows.push_back({"r" + std::to_string(i), f});
  }
  // This r0 has two negative values, neg and extra, while the first r0 has one. The expected count
  // of 2 therefore shows that the later row replaces the earlier one; adding them up would give 3.
  rows.push_back(
      {"r0",
       Fields{{"all_same", "true"}, {"two_texts", "1"}, {"neg", "false"}, {"extra", "0"}, {"nine_of_ten", R"("x")"}}});
  // A null source list is what turns the two source scans off: the result says so in
  // pass34_skipped and leaves both lists empty.
  auto r = sweep(rows, nullptr);
  EXPECT_EQ(r.rows, 11u);
  EXPECT_EQ(r.fields, 7u);
  EXPECT_EQ(r.uniform, (std::vector<std::pair<std::string, std::string>>{{"all_same", "true"}, {"neg", "false"}}));
  ASSERT_EQ(r.uniform_among_declarers.size(), 1u);
  EXPECT_EQ(r.uniform_among_declarers[0].field, "nine_of_ten");
  EXPECT_EQ(r.uniform_among_declarers[0].declared, 10u);
  EXPECT_EQ(r.negative_counts.size(), 10u);
  EXPECT_EQ(r.negative_counts["r0"], 2u) << "the later row of an id counts";
  EXPECT_EQ(r.negative_counts["r1"], 1u);
  EXPECT_TRUE(r.pass34_skipped);
  EXPECT_TRUE(r.named_pairs.empty());
  EXPECT_TRUE(r.name_lists.empty());

  // The quotes belong to the value, since a field holds JSON text: the string none is negative
  // when spelled with its quotes.
  for (const char* t : {"0", "\"\"", "[]", "{}", "false", "\"none\"", "\"refused\"", "\"unsupported\""})
    EXPECT_TRUE(negative(t)) << t;
  // The comparison is exact. A quoted zero, another letter case, 0.0 and a leading blank all miss,
  // and null is not taken as a negative claim.
  for (const char* t : {"null", "0.0", "\"0\"", "\"None\"", "true", "1", " 0"}) EXPECT_FALSE(negative(t)) << t;
}

TEST(HonestyAudit, SourceScansFindHarnessNamedDeclarationsAndLiteralHarnessLists) {
  // One named pair can come out of these rows. The values true and 1 are not negative, and
  // claude's 0 for the delay field is, but no declared name below contains a word of that field.
  std::vector<Row> rows{{"claude", Fields{{"autonomous_pane", "false"}, {"send_keys_enter_delay_ms", "0"}}},
                        {"codex", Fields{{"autonomous_pane", "true"}}},
                        {"a.b", Fields{{"x", "1"}}}};
  const std::string long_tail(300, 'z');
  // The lines come in near-miss pairs. A Rust fn counts with pub but not without it, a Python def
  // counts as it is, CLAUDE_PANE matches despite its case, and pane_claude fails because the row
  // id does not come first. Among the lists, single quotes, an id that is no row (gemini) and a
  // bracket left open on the line all prevent a match.
  std::vector<Source> sources{
      {"cli/src/a.rs",
       "pub fn claude_pane_ready() {}\n"
       "def claude_autonomous(x):\n"
       "fn claude_pane_private() {}\n"
       "pub(crate) const CLAUDE_PANE: u8 = 1;\n"
       "pub fn pane_claude() {}\n"
       "let a = [\"claude\", \"codex\"];\n"
       "// (\"codex\" , \"claude\", more)\n"
       "let b = ['claude', 'codex'];\n"
       "let c = [\"claude\", \"gemini\"];\n"
       "let d = [\"claude\", \"codex\",\n"
       "let e = [\"axb\", \"claude\"];\n"
       "  pub fn claude_pane_" +
           long_tail + "() {}   \n"},
      {"crates/x/src/b.py", "def claude_pane_b():\r\n"},
  };
  auto r = sweep(rows, &sources);
  EXPECT_FALSE(r.pass34_skipped);
  ASSERT_EQ(r.named_pairs.size(), 1u);
  const auto& p = r.named_pairs[0];
  EXPECT_EQ(p.row, "claude");
  EXPECT_EQ(p.field, "autonomous_pane");
  EXPECT_EQ(p.value, "false");
  // The hit is trimmed at both ends before it is cut to 100 characters, so the two leading blanks
  // of the source line do not use up the allowance. The path and line number stand outside it.
  const std::string long_line = "pub fn claude_pane_" + long_tail + "() {}";
  // Hits follow the order of the sources and then of their lines. The carriage return of the
  // Python line is gone from its hit.
  EXPECT_EQ(p.hits, (std::vector<std::string>{
                        "cli/src/a.rs:1: pub fn claude_pane_ready() {}", "cli/src/a.rs:2: def claude_autonomous(x):",
                        "cli/src/a.rs:4: pub(crate) const CLAUDE_PANE: u8 = 1;",
                        "cli/src/a.rs:12: " + long_line.substr(0, 100), "crates/x/src/b.py:1: def claude_pane_b():"}));
  EXPECT_EQ(r.name_lists, (std::vector<std::string>{"cli/src/a.rs:6: let a = [\"claude\", \"codex\"];",
                                                    "cli/src/a.rs:7: // (\"codex\" , \"claude\", more)"}))
      << "the dot of a.b matches only itself";

  // Twelve matching lines keep the first six.
  std::string many;
  for (int i = 0; i < 12; ++i) many += "pub fn claude_pane_" + std::to_string(i) + "() {}\n";
  std::vector<Source> twelve{{"cli/src/m.rs", many}};
  auto m = sweep(rows, &twelve);
  ASSERT_EQ(m.named_pairs.size(), 1u);
  ASSERT_EQ(m.named_pairs[0].hits.size(), 6u);
  EXPECT_EQ(m.named_pairs[0].hits[5], "cli/src/m.rs:6: pub fn claude_pane_5() {}");
  // The overload that takes ids builds a regex alternation. Without the escapes a.b would also
  // match axb, and c|d would fall apart into two names.
  EXPECT_EQ(name_lists({"a.b", "c|d"}), "a\\.b|c\\|d");
}

// Drops leading blanks only, to mirror the trimming of a reported line. The result is a view into
// the argument, which must outlive it.
std::string_view text_trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// The verb through the built program, in a repository of its own.
struct Verb : ::testing::Test {
  fs::path repo = testing::tree() / "repo";
  // The repository must exist before run(), because the default population needs a git root to
  // find its sources. A failed assertion here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(repo);
    ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", repo.string()}).exit_code, 0);
  }
  // The words hold just the flags; the program path and the verb go in front. The input becomes
  // stdin, which a row path of "-" reads, and the working directory is the repository unless one
  // is given.
  testing::ProcResult run(std::vector<std::string> words, const std::string& input = "",
                          std::optional<fs::path> cwd = std::nullopt) {
    words.insert(words.begin(), {testing::bin("jiv-agents").string(), "honesty-sweep"});
    testing::RunOptions o;
    o.input = input;
    o.cwd = cwd.value_or(repo);
    return testing::run(words, o);
  }
};

// Compared byte for byte with stderr after each usage error, so a change to the program's usage
// text has to be repeated here.
const std::string kUsage =
    "usage: jiv-agents honesty-sweep [--json|-J] [--population harness-capabilities|lead-manifests] [--rows-json "
    "<path|->] [--rows-key <key>] [--name <label>]\n"
    "populations repeat; each named population is swept in turn. Exit 0 measured (a finding is a candidate, never a "
    "verdict), 2 unmeasured.\n";

TEST_F(Verb, UsageErrorsComeFirstWithTheUsageText) {
  // No file x exists, yet the messages concern the flags: the words are checked before any row
  // document is opened. In the last case a --population stands between --rows-json and --rows-key,
  // so the key no longer follows its document. Population names are case-sensitive.
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"--help"}, "unknown flag --help"},
      {{"word"}, "unknown flag word"},
      {{"--population"}, "--population needs a name"},
      {{"--population", "Harness-Capabilities"}, "unknown population \"Harness-Capabilities\""},
      {{"--rows-json"}, "--rows-json needs a path or -"},
      {{"--rows-json", "x", "--name"}, "--name needs a value"},
      {{"--name", "l"}, "--name must follow a --rows-json"},
      {{"--rows-json", "x", "--population", "lead-manifests", "--rows-key", "k"},
       "--rows-key must follow a --rows-json"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    EXPECT_EQ(r.exit_code, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "jiv-agents honesty-sweep: " + c.message + "\n" + kUsage);
  }
}

TEST_F(Verb, TheDefaultTableIsMeasuredInARepositoryAndUnmeasuredOutsideOne) {
  auto in = run({});
  EXPECT_EQ(in.exit_code, 0) << in.err;
  EXPECT_TRUE(in.out.starts_with("population: harness-capabilities  rows=")) << in.out;
  EXPECT_NE(in.out.find("\n=== 3. a negative claim beside a harness-NAMED implementation ===\n  none.\n"),
            std::string::npos)
      << "this repository has no cli/src or crates to scan";
  EXPECT_EQ(in.err, "");
  // A sibling of the repository, so the search for a git root does not meet the one made in SetUp
  // on its way up.
  const auto outside = testing::tree() / "outside";
  fs::create_directories(outside);
  auto out = run({}, "", outside);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "unmeasured: harness-capabilities (no git root; passes 3 and 4 cannot scan sources)\n");
}

TEST_F(Verb, TheTextReportLineByLine) {
  // The name counts as a field too, which makes four. Field d is 1 on a and c and absent on b, so
  // it is uniform among two declarers. Row c has no negative value and is still listed, with 0.
  put_file(
      repo / "rows.json",
      R"([{"name":"a","on":false,"k":"v","d":1},{"name":"b","on":false,"k":"w"},{"name":"c","on":true,"k":"v","d":1}])");
  auto r = run({"--rows-json", "rows.json", "--name", "mine"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "population: mine  rows=3 fields=4\n"
            "\n"
            "=== 1. uniform fields (one value across every row) ===\n"
            "  none. Every field carries at least two distinct values.\n"
            "\n"
            "=== 1b. uniform among declarers (present on 2+, absent on 1+) ===\n"
            "  UNIFORM-DECLARERS  d = 1 (declared 2 of 3 rows)\n"
            "\n"
            "=== 2. negative claims (a capability declared ABSENT) ===\n"
            "  a: 1\n"
            "  b: 1\n"
            "  c: 0\n"
            "\n"
            "=== 3. a negative claim beside a harness-NAMED implementation ===\n"
            "  skipped: row ids are not harness names\n"
            "\n"
            "=== 4. hardcoded harness lists (a name standing in for a capability) ===\n"
            "  skipped: row ids are not harness names\n"
            "\n");
  put_file(repo / "same.json", R"([{"k":"v"},{"k":"v"}])");
  auto u = run({"--rows-json", "same.json"});
  EXPECT_NE(u.out.find("  UNIFORM  k = \"v\"\n\n  One value on every row is a declaration inherited, not a\n"
                       "  measurement taken. Measure each row or prove the uniformity.\n\n"),
            std::string::npos)
      << u.out;
}

TEST_F(Verb, TheJsonDocumentHoldsEveryPopulationInOrder) {
  // Field x is 0 on both rows and so uniform. Field y has a single declarer and is left out of the
  // declarers' list, but its empty string brings b to two negatives.
  put_file(repo / "rows.json", R"({"list":[{"name":"a","x":0},{"name":"b","x":0,"y":""}]})");
  // A single manifest makes a single row, one short of the two a sweep needs, so this population
  // must come out unmeasured.
  const auto leads = paths::space_dir(repo) / "leads";
  put_file(leads / "only.md", "---\nh: 1\n---\n");
  // Two documents read "-", but stdin can be drained once: the first gets both rows and the second
  // finds nothing left to parse.
  auto r = run({"-J", "--rows-json", "rows.json", "--rows-key", "list", "--population", "lead-manifests", "--rows-json",
                "-", "--rows-json", "-"},
               R"([{"name":"s1"},{"name":"s2"}])");
  // One unmeasured population is enough for exit 2 and for the overall status. In JSON mode the
  // reasons stand in the document, and stderr stays empty.
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err, "");
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc.begin().key(), "status");
  EXPECT_EQ(doc["status"], "unmeasured");
  ASSERT_EQ(doc["populations"].size(), 4u);
  EXPECT_EQ(doc["populations"][0].dump(),
            R"({"name":"rows-json","status":"measured","rows":2,"fields":3,"uniform":[{"field":"x","value":"0"}],)"
            R"("uniform_among_declarers":[],"negative_counts":{"a":1,"b":2},)"
            R"("pass34":"skipped: row ids are not harness names","named_pairs":[],"name_lists":[]})");
  EXPECT_EQ(doc["populations"][1].dump(),
            R"({"name":"lead-manifests","status":"unmeasured","detail":"1 row(s); a sweep needs at least 2"})");
  EXPECT_EQ(doc["populations"][2]["status"], "measured");
  EXPECT_EQ(doc["populations"][3]["status"], "unmeasured");
  EXPECT_TRUE(doc["populations"][3]["detail"].get<std::string>().starts_with("invalid JSON from -: "));
}

TEST_F(Verb, TheHarnessTableScansTheRepositorysSourcesButNotItsTestsOrBuildOutput) {
  const std::string list = "let l = [\"claude\", \"codex\"];";
  const std::string long_list = "  let m = (\"codex\", \"claude\", " + std::string(300, 'q') + ");";
  for (const char* rel : {"cli/src/a.rs", "cli/src/target/t.py", "cli/src/test_x.py", "cli/src/tests/u.rs",
                          "crates/c/target/x.rs", "crates/c/tests/y.py", "crates/c/src/d.txt"})
    put_file(repo / rel, "// first\n" + list + "\n");
  put_file(repo / "crates/c/src/b.rs", long_list + "\n");
  auto r = run({"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto pop = nlohmann::ordered_json::parse(r.out)["populations"][0];
  // The key is written only when the scans were skipped, so its absence shows that they ran.
  EXPECT_FALSE(pop.contains("pass34"));
  // A list line is cut at 110 characters, after its leading blanks are dropped; the named hits
  // above are cut at 100.
  const std::string cut = std::string(text_trimmed(long_list)).substr(0, 110);
  EXPECT_EQ(pop["name_lists"], nlohmann::ordered_json({"cli/src/a.rs:2: " + list, "cli/src/target/t.py:2: " + list,
                                                       "crates/c/src/b.rs:1: " + cut}));
}

TEST_F(Verb, ALabelNamesOnlyTheRowsDocumentItFollows) {
  put_file(repo / "r.json", R"([{"a":1},{"a":2}])");
  // The same file is swept twice on purpose: with equal rows, the label is all that tells the two
  // results apart.
  auto r = run({"-J", "--rows-json", "r.json", "--rows-json", "r.json", "--name", "second"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["status"], "measured");
  EXPECT_EQ(doc["populations"][0]["name"], "rows-json");
  EXPECT_EQ(doc["populations"][1]["name"], "second");
}

}  // namespace
}  // namespace jiv::honesty_sweep
