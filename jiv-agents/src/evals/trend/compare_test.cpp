// The variant comparison and the qualification report over a history file.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/testkit/test_env.h"
#include "evals/evals_qualification/evals_qualification.h"
#include "evals/trend/testing/history_rows.h"
#include "evals/trend/trend.h"

namespace jiv::evals_trend {
namespace {

using testing::rows_of;

// Among the baseline rows r1 has four and r2 one; among the v2 rows r3 has three and r9 one. That
// leaves task a with 1 of 2 against 2 of 2, a delta of 0.5, and task b with 1 of 2 against 0 of 1,
// a delta of -0.5. Counting the r2 pass would have made a's baseline 2 of 3. Task c has only a v7
// row, so both sides miss it.
TEST(CompareVariants, EachSideOnItsModalRevision) {
  const auto rows = rows_of(R"([
    {"task_id":"a","bank_rev":"r1","pass":true},
    {"task_id":"a","bank_rev":"r1","pass":false,"variant":"baseline"},
    {"task_id":"a","bank_rev":"r2","pass":true},
    {"task_id":"b","bank_rev":"r1","pass":true},
    {"task_id":"b","bank_rev":"r1","pass":false},
    {"task_id":"a","bank_rev":"r3","pass":true,"variant":"v2"},
    {"task_id":"a","bank_rev":"r3","pass":true,"variant":"v2"},
    {"task_id":"b","bank_rev":"r9","pass":true,"variant":"v2"},
    {"task_id":"b","bank_rev":"r3","pass":false,"variant":"v2"},
    {"task_id":"c","bank_rev":"r3","pass":true,"variant":"v7"}])");
  const Json doc = compare_variants(rows, "v2");
  EXPECT_EQ(
      json_text::compact_dumps(doc),
      R"({"variant":"v2","tasks":{)"
      R"("a":{"baseline":{"runs":2,"pass_at_1":0.5},"variant":{"runs":2,"pass_at_1":1.0},"delta":0.5,"verdict":"improved"},)"
      R"("b":{"baseline":{"runs":2,"pass_at_1":0.5},"variant":{"runs":1,"pass_at_1":0.0},"delta":-0.5,"verdict":"regressed"}},)"
      R"("missing_in_variant":["c"],"missing_in_baseline":["c"],"baseline_rev":"r1","variant_rev":"r3"})");
  // The text form lists the tasks missing in the baseline first, the reverse of the key order in
  // the JSON document.
  EXPECT_EQ(compare_text(doc),
            "  a  baseline 50% (2)  v2 100% (2)  delta=+0.50  improved\n"
            "  b  baseline 50% (2)  v2 0% (1)  delta=-0.50  regressed\n"
            "  missing in baseline: c\n"
            "  missing in v2: c\n"
            "  diff: git diff r1 r3\n");
}

// The variant side has no revision at all, so its single row is matched by an absent revision
// equalling an absent one.
TEST(CompareVariants, TiesNullRevisionsAndBaselineAgainstItself) {
  // r1 and r2 carry two rows each: the smaller one is modal. The variant rows carry none.
  const auto rows = rows_of(R"([
    {"task_id":"t","bank_rev":"r2","pass":true}, {"task_id":"t","bank_rev":"r2","pass":true},
    {"task_id":"t","bank_rev":"r1","pass":false,"variant":"baseline"}, {"task_id":"t","bank_rev":"r1","pass":true},
    {"task_id":"t","pass":true,"variant":"v1"}])");
  const Json doc = compare_variants(rows, "v1");
  // Counts are kept in byte order and a later equal count does not replace the first, so r1 wins
  // over r2 whatever the order of the rows.
  EXPECT_EQ(doc.at("baseline_rev"), "r1");
  EXPECT_TRUE(doc.at("variant_rev").is_null());
  EXPECT_EQ(
      json_text::compact_dumps(doc.at("tasks").at("t")),
      R"({"baseline":{"runs":2,"pass_at_1":0.5},"variant":{"runs":1,"pass_at_1":1.0},"delta":0.5,"verdict":"improved"})");
  EXPECT_TRUE(compare_text(doc).ends_with("  diff: git diff r1 None\n"));

  // With "baseline" the variant side is the rows that say so; the baseline side holds them too.
  const Json self = compare_variants(rows, "baseline");
  // Only one r1 row names the variant "baseline", and it failed: 0 of 1. The baseline side holds
  // that row and the unnamed r1 pass, 1 of 2, which gives the delta of -0.5.
  EXPECT_EQ(
      json_text::compact_dumps(self.at("tasks").at("t")),
      R"({"baseline":{"runs":2,"pass_at_1":0.5},"variant":{"runs":1,"pass_at_1":0.0},"delta":-0.5,"verdict":"regressed"})");

  const Json empty = compare_variants({}, "v3");
  EXPECT_EQ(
      json_text::compact_dumps(empty),
      R"({"variant":"v3","tasks":{},"missing_in_variant":[],"missing_in_baseline":[],"baseline_rev":null,"variant_rev":null})");
  // The diff line is printed even when there is nothing to compare.
  EXPECT_EQ(compare_text(empty), "  diff: git diff None None\n");
}

// The match is case-sensitive and takes digits alone after the v, which rules out "V1",
// "Baseline", "v-1" and "v1a".
TEST(CompareVariants, WhichVariantNamesAreValid) {
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {{"baseline", true}, {"v12", true}, {"v0", true},   {"v", false},       {"v1a", false},
               {"V1", false},      {"", false},   {"v-1", false}, {"Baseline", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_compare_variant(c.v), c.ok) << c.v;
}

// The fixture only prepares paths and the manifest text. Each test writes the files it wants to
// exist, so an unwritten history or manifest is itself a case. The paths are built from dir, which
// must stay declared before them.
class QualificationReport : public ::testing::Test {
 protected:
  std::filesystem::path dir = jiv::testing::tree();
  std::string manifest = (dir / "manifest.json").string();
  std::string history = (dir / "evals-history.jsonl").string();
  // The manifest's release wants one passing smoke repeat of task t.
  const char* manifest_text =
      R"({"manifest_version":1,"release":{"bank_rev":"abc"},"bank_task":"t","comparison":{"repeats_per_scenario":1},)"
      R"("scenarios":[{"id":"s","cohort_class":"smoke","expected_cases":[1]}]})";

  struct Run {
    int code;
    std::string out, err;
  };
  // Captures both streams apart, so a test can check that a failure leaves the report stream
  // empty.
  Run run(bool json, std::optional<std::uint64_t> last_k) {
    std::ostringstream out, err;
    const int code = qualification_report(out, err, history, manifest, json, last_k);
    return {code, out.str(), err.str()};
  }
};

// The v2 row is filtered out, which leaves two baseline rows; a cut of one then keeps base2, the
// later line in the file.
TEST_F(QualificationReport, BaselineRowsWithTheCutProjectedAgainstTheManifest) {
  jiv::testing::write_file(manifest, manifest_text);
  const std::string base1 = R"({"task_id":"t","experiment_id":"s","bank_rev":"abc","pass":true})";
  const std::string variant = R"({"task_id":"t","experiment_id":"s","variant":"v2","bank_rev":"abc"})";
  const std::string base2 = R"({"task_id":"t","experiment_id":"s","bank_rev":"zzz","pass":false})";
  jiv::testing::write_file(history, base1 + "\n" + variant + "\n" + base2 + "\n");
  const Json m = Json::parse(manifest_text);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last_k;
    std::vector<std::string> rows;
  } cases[] = {{"whole baseline", std::nullopt, {base1, base2}}, {"last one", 1, {base2}}};
  for (const auto& c : cases) {
    std::vector<Json> expected_rows;
    for (const auto& r : c.rows) expected_rows.push_back(Json::parse(r));
    // The expected projection is built from the parsed lines themselves. A match shows that the
    // rows arrive with members Row has no field for, such as experiment_id.
    const Json want = evals_qualification::projection(expected_rows, m);
    const Run text = run(false, c.last_k);
    EXPECT_EQ(text.out, evals_qualification::render_text(want)) << c.name;
    // Output and exit code are compared with what the projection yields, so this test does not
    // depend on the qualification rules themselves.
    EXPECT_EQ(text.code, evals_qualification::exit_code(want)) << c.name;
    EXPECT_EQ(text.err, "") << c.name;
    const Run json = run(true, c.last_k);
    EXPECT_EQ(json.out, json_text::indented_dumps(want, 2) + "\n") << c.name;
    EXPECT_EQ(json.code, text.code) << c.name;
  }
}

// The history file is never written here, so the results depend on the manifest alone: present,
// removed, then malformed.
TEST_F(QualificationReport, TheManifestIsReadBeforeTheHistory) {
  // No history at all: the projection of an empty one, with its own verdict.
  jiv::testing::write_file(manifest, manifest_text);
  const Json empty = evals_qualification::projection({}, Json::parse(manifest_text));
  const Run none = run(false, std::nullopt);
  EXPECT_EQ(none.out, evals_qualification::render_text(empty));
  EXPECT_EQ(none.code, evals_qualification::exit_code(empty));

  // Removed only after the successful run above, so the same paths now give an error instead of
  // the empty projection.
  std::filesystem::remove(manifest);
  const Run missing = run(false, std::nullopt);
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "evals-trend: cannot read qualification manifest " + manifest + ": " + "No such file or directory\n");

  // An object cut off after its first key is valid UTF-8 but not JSON, which takes the run past
  // the reading checks to the parser. The run asks for JSON output, and still nothing reaches out.
  jiv::testing::write_file(manifest, "{\"manifest_version\":");
  const Run bad = run(true, std::nullopt);
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("evals-trend: qualification manifest " + manifest + " is not valid JSON: "))
      << bad.err;
  // The compared text is the message with an empty reason and its newline; being longer proves
  // that the parser's reason was added.
  EXPECT_GT(bad.err.size(), ("evals-trend: qualification manifest " + manifest + " is not valid JSON: \n").size());
}

}  // namespace
}  // namespace jiv::evals_trend
