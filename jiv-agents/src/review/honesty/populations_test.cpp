/*
 * Exercises the three row readers on files written below the test tree and on the packaged
 * capability table. Expected rows are compared whole, so an extra field fails a test as surely as
 * a missing one. Errors are matched in full where this code words them, and by prefix where a
 * parser or the system supplies the ending. The lead test also changes the process's working
 * directory, because that is how its reader finds the repository.
 */
#include "review/honesty/populations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "base/testkit/test_env.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/paths.h"

namespace jiv::honesty_sweep {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

// Creates missing parent directories and replaces an existing file. The temporary stream closes at
// the end of its statement, so the content is on file before a reader opens it.
void write(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << body;
}

TEST(HonestyRows, AFlattenedRowHasDottedNamesCanonicalTextsAndNothingFromAnEmptyObject) {
  const auto doc = testing::tree() / "rows.json";
  write(
      doc,
      R"([{"name":"a","hooks":{"stop":false,"start":{}},"forms":["x","y"]},{"name":3,"v":{"b":1,"a":[{"z":1,"y":2}]}},{}])");
  // The document is an array, so the key is not looked up and cannot cause an error.
  auto rows = read_rows_document(doc.string(), "ignored for an array");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (Row{"a", Fields{{"forms", R"(["x","y"])"}, {"hooks.stop", "false"}, {"name", R"("a")"}}}));
  // The name is the number 3, so the id falls back to position 1 while the field keeps "3". The
  // object inside the array v.a is not flattened, but its members are reordered.
  EXPECT_EQ((*rows)[1], (Row{"1", Fields{{"name", "3"}, {"v.a", R"([{"y":2,"z":1}])"}, {"v.b", "1"}}}));
  // An empty object has no fields but still counts as a row.
  EXPECT_EQ((*rows)[2], (Row{"2", Fields{}}));

  Fields out;
  // An empty string, null and zero are values and each keeps its field; an empty object alone
  // leaves nothing behind.
  flatten("p", json_text::Json::parse(R"({"q":"", "r":null, "s":0})"), out);
  EXPECT_EQ(out, (Fields{{"p.q", R"("")"}, {"p.r", "null"}, {"p.s", "0"}}));
}

TEST(HonestyRows, ARowsDocumentThatCannotGiveRowsSaysWhy) {
  const auto dir = testing::tree() / "docs";
  // "{}" in a message stands for the document's path, which is known once the loop has named the
  // file.
  struct Case {
    std::string body;
    std::optional<std::string> key;
    std::string message;
  } cases[] = {
      {R"({"rows":[{"name":"a"}]})", std::nullopt, "--rows-key is required when the input is an object"},
      {R"({"rows":{"a":1}})", "rows", "no array under key \"rows\" in {}"},
      {R"({"rows":[]})", "ro\"ws", "no array under key \"ro\\\"ws\" in {}"},
      {"7", std::nullopt, "input from {} is neither an array nor an object"},
      {R"([{"name":"a"},2])", std::nullopt, "row 1 in {} is not an object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto p = (dir / ("d" + std::to_string(n++) + ".json")).string();
    write(p, c.body);
    auto rows = read_rows_document(p, c.key);
    ASSERT_FALSE(rows) << c.body;
    std::string want = c.message;
    // The first case's message has no placeholder, so the replacement has to be conditional.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p);
    EXPECT_EQ(rows.error(), want);
  }
  // The array is cut off after its comma, so parsing fails. The text after the prefix belongs to
  // the JSON library and is shown just on failure.
  write(dir / "bad.json", "[1,");
  auto bad = read_rows_document((dir / "bad.json").string(), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid JSON from " + (dir / "bad.json").string() + ": ")) << bad.error();
  auto missing = read_rows_document((dir / "none.json").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read " + (dir / "none.json").string() + ": ")) << missing.error();
  write(dir / "keyed.json", R"({"rows":[{"name":"r"}]})");
  auto ok = read_rows_document((dir / "keyed.json").string(), "rows");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0].id, "r");
}

TEST(HonestyRows, LeadManifestsGiveTheirFrontmatterInPathOrder) {
  const auto repo = testing::tree() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", repo.string()}).exit_code, 0);
  // Kept so that the last statement can return the process to the directory it started in.
  const auto was = fs::current_path();
  fs::current_path(repo);
  const auto leads = paths::space_dir(repo) / "leads";
  // Must run before the first write, which would create the leads directory and remove the failure
  // being checked.
  auto missing = read_lead_rows();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot read leads dir " + leads.string() + ": ")) << missing.error();

  // Each line tests one rule: prose before the fence, JSON and plain values, an empty value, names
  // that are skipped, a line with no colon, a repeated name with a carriage return, an indented
  // closing fence and text after it.
  write(leads / "a.md",
        "prose first\n"
        "---\n"
        "harness: claude\n"
        "count: 3\n"
        "on: false\n"
        "empty:\n"
        "list: [a, b]\n"
        "obj: {\"k\": 1}\n"
        "spaced name: x\n"
        ": nameless\n"
        "no colon here\n"
        "count: 4\r\n"
        "  ---  \n"
        "after: ignored\n"
        "---\n");
  // The closing fence is the last thing in the file, with no newline.
  write(leads / "a-b.md", "---\nx: 1\n---");
  // This file and the one after it must give no rows, since the extension has to be exactly ".md".
  write(leads / "notes.txt", "---\nx: 1\n---\n");
  write(leads / "upper.MD", "---\nx: 1\n---\n");
  auto rows = read_lead_rows();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (Row{"a-b", Fields{{"x", "1"}}}));
  EXPECT_EQ((*rows)[1], (Row{"a", Fields{{"count", "4"},
                                         {"empty", R"("")"},
                                         {"harness", R"("claude")"},
                                         {"list", R"("[a, b]")"},
                                         {"obj", R"({"k":1})"},
                                         {"on", "false"}}}));

  // The block is opened but not closed. The two good manifests are still there, so this also shows
  // that one bad file fails the whole read.
  write(leads / "b.md", "intro\n---\nx: 1\n");
  auto open_only = read_lead_rows();
  ASSERT_FALSE(open_only);
  EXPECT_EQ(open_only.error(), (leads / "b.md").string() + " has no --- frontmatter fences");
  fs::current_path(was);
}

TEST(HonestyRows, TheCapabilityTableGivesOneSortedRowPerHarness) {
  auto rows = table_to_rows();
  ASSERT_TRUE(rows) << rows.error();
  const auto contract = harness_capabilities::HarnessContract::packaged();
  ASSERT_TRUE(contract);
  // Equal sizes must be asserted before the loop below, which steps through the rows alongside the
  // map and would otherwise run past their end.
  ASSERT_EQ(rows->size(), contract->harness.size());
  auto id = rows->begin();
  for (const auto& [name, caps] : contract->harness) EXPECT_EQ((id++)->id, name);
  EXPECT_TRUE(std::is_sorted(rows->begin(), rows->end(), [](const Row& a, const Row& b) { return a.id < b.id; }));
  for (const auto& r : *rows) {
    EXPECT_FALSE(r.fields.empty()) << r.id;
    // Each field text must parse back as JSON, the form the sweep's comparisons rely on.
    for (const auto& [name, text] : r.fields)
      EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << r.id << " " << name;
  }
}

}  // namespace
}  // namespace jiv::honesty_sweep
