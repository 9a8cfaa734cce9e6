/*
 * Pins down what the three record readers accept and the exact wording of the faults they return.
 * Each test hands over literal JSON and checks either the filled struct or the fault string. Small
 * helpers boil a result down to one string, so tables of input and expected fault can be run in a
 * single loop. Run and facet text goes straight to its reader, and its expected faults end in a
 * line and column; fold rows pass through the Json parser first, so theirs name no place. The
 * tests share no state and can run in any order.
 */
#include "intel/categories/records.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::intel_insights {
namespace {

// Success becomes the word `read`, so a table can expect a clean read and a fault through the same
// string comparison. The decoded value is dropped; tests that need its members call the reader
// themselves.
std::string run_fault(const std::string& text) {
  auto r = read_run(text);
  return r ? std::string("read") : r.error();
}

std::string facet_fault(const std::string& text) {
  auto r = read_facet(text);
  return r ? std::string("read") : r.error();
}

// The text is parsed before the reader sees it, so this helper needs well-formed JSON. A repeated
// member has also collapsed to one value by then, which is why a duplicate reads here but fails in
// a run or facet file.
std::string row_fault(const std::string& text) {
  auto r = read_fold_row(Json::parse(text));
  return r ? std::string("read") : r.error();
}

TEST(CategoryRecords, AFoldRowReadsWithItsDefaultsAndOptionalNulls) {
  // Holds just the four members a row can't do without, `session`, `tool_use`, `mtime` and `size`,
  // plus an unlisted `harness` that must be skipped.
  auto bare = read_fold_row(Json::parse(R"({"session":"s","tool_use":3,"mtime":10,"size":20,"harness":"claude"})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->session, "s");
  EXPECT_FALSE(bare->sampled);
  EXPECT_EQ(bare->commits, 0u);
  EXPECT_EQ(bare->interruptions, 0u);
  EXPECT_FALSE(bare->duration_s || bare->tokens || bare->tool_errors || bare->pr_number || bare->node);
  EXPECT_TRUE(bare->relay.empty());

  // An explicit null must give the same empty optional as a missing member, as `pr_number` and
  // `node` show. The negative `duration_s` proves that this member is signed, unlike the counts,
  // and the relay's extra `id` shows that skipping works in nested records too.
  auto full = read_fold_row(Json::parse(
      R"({"session":"s","sampled":true,"tool_use":3,"commits":2,"duration_s":-5,"interruptions":1,
          "tokens":{"input":1,"output":2,"cache_read":3,"cache_write":4},"tool_errors":{"a":1,"b":2},
          "pr_number":null,"node":null,"mtime":10,"size":20,"relay":[{"within_contract":false,"id":"x"}]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->duration_s, -5);
  EXPECT_EQ(full->tokens->output, 2u);
  EXPECT_EQ(full->tool_errors->at("b"), 2u);
  EXPECT_FALSE(full->pr_number || full->node);
  ASSERT_EQ(full->relay.size(), 1u);
  EXPECT_FALSE(full->relay[0].within_contract);
}

// When several required members are missing, the first in member order is named: the row without
// `session` and `size` reports `session`. Null is fine for an optional, but fails for members that
// merely have a default, such as `sampled` and `relay`.
TEST(CategoryRecords, FoldRowFaults) {
  // In the array form a short input reports the position of the first value that can't be
  // defaulted, not the count given. `["s"]` holds one value, `sampled` at position 1 defaults, and
  // `tool_use` at position 2 can't, hence length 2. Four values stop at `duration_s`, position 4:
  // an optional may be left out of an object, but needs a null here. An array that is too long
  // reports its real length, 14 against 13 members. For numbers, 18446744073709551616 is one past
  // the u64 range and arrives as floating point, while 9223372036854775808 still arrives as an
  // integer and fails the i64 range.
  struct Case {
    const char* row;
    const char* fault;
  } cases[] = {
      {R"({"session":"s","mtime":1,"size":1})", "missing field `tool_use`"},
      {R"({"tool_use":1,"mtime":1})", "missing field `session`"},
      {R"({"session":"s","tool_use":1,"size":1})", "missing field `mtime`"},
      {R"({"session":"s","tool_use":1,"mtime":1})", "missing field `size`"},
      {R"({"session":"s","tool_use":-1,"mtime":1,"size":1})", "invalid value: integer `-1`, expected u64"},
      {R"({"session":"s","tool_use":3.0,"mtime":1,"size":1})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"session":"s","tool_use":1e2,"mtime":1,"size":1})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"duration_s":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"sampled":null})", "invalid type: null, expected a boolean"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"relay":null})", "invalid type: null, expected a sequence"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"relay":[{"id":"x"}]})", "missing field `within_contract`"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"relay":[7]})",
       "invalid type: integer `7`, expected struct RelayIn"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"tokens":{"input":1,"output":2}})",
       "missing field `cache_read`"},
      {R"({"session":7,"tool_use":1,"mtime":1,"size":1})", "invalid type: integer `7`, expected a string"},
      {R"("row")", "invalid type: string \"row\", expected struct FoldRow"},
      {R"(["s"])", "invalid length 2, expected struct FoldRow with 13 elements"},
      {R"({"session":"a","session":"b","tool_use":1,"mtime":1,"size":1})", "read"},  // the last one kept
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"relay":[[]]})",
       "invalid length 0, expected struct RelayIn with 1 element"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"relay":[[true,1]]})",
       "invalid length 2, expected fewer elements in array"},
      {R"(["s",true,1,0])", "invalid length 4, expected struct FoldRow with 13 elements"},
      {R"(["s",true,1,0,null,null,null,0,null,null,1,2,[],7])", "invalid length 14, expected fewer elements in array"},
      {R"({"session":"s","tool_use":18446744073709551616,"mtime":1,"size":1})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"duration_s":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"session":"s","tool_use":1,"mtime":1,"size":1,"pr_number":-2})",
       "invalid value: integer `-2`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_fault(c.row), c.fault) << c.row;
  // The array form reads with defaults for the missing tail and null for none.
  auto row = read_fold_row(Json::parse(R"(["s",true,1,0,null,null,{"x":1,"x":4},0,null,"n",1,2])"));
  // Twelve values are given for thirteen members, so only `relay`, the last, falls back to its
  // default.
  ASSERT_TRUE(row) << row.error();
  // Of the two `x` entries the later one wins, giving 4 rather than 1 or a sum.
  EXPECT_EQ(row->tool_errors->at("x"), 4u);
  EXPECT_EQ(row->node, "n");
  EXPECT_TRUE(row->relay.empty());
}

TEST(CategoryRecords, ARunReadsWithItsDefaults) {
  // Mixes both forms: the subcategory is an array of its values inside a category written as an
  // object. The unlisted `notes` repeats `x` at depth, which must not count as a duplicate because
  // the whole member is skipped.
  auto run = read_run(R"({"schema":1,"categories":[{"name":"c","sessions":["a"],"subcategories":[["s","",["a"]]]}],
    "suggestions":[{"friction":"f","cause":"c","example_sessions":["a"],"fix":{"kind":"law","target":"t","text":"x"},
    "node":"n","metric":"m","notes":{"deep":[1,{"x":2,"x":3}]}}]})");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->question, "");
  EXPECT_EQ(run->question_key, "");
  ASSERT_EQ(run->categories.size(), 1u);
  EXPECT_EQ(run->categories[0].description, "");
  EXPECT_EQ(run->categories[0].subcategories[0].name, "s");
  ASSERT_EQ(run->suggestions.size(), 1u);
  EXPECT_EQ(run->suggestions[0].evidence, "");
  EXPECT_TRUE(run->suggestions[0].events.empty());
  EXPECT_EQ(run->suggestions[0].fix.text, "x");
  // The smallest run that reads: `categories` must be present but may be empty, while
  // `suggestions` may be left out.
  auto bare = read_run(R"({"schema":1,"categories":[]})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(bare->suggestions.empty());
}

// The expected columns count from 1 and follow the kind of fault. A missing member is placed at
// the closing brace of its own object, a duplicate at the closing quote of the repeated name, a
// wrong scalar at its last character and a wrong map at its opening brace. So `{"schema":1}`
// reports column 12, its final character.
TEST(CategoryRecords, RunFileFaultsArePlaced) {
  // A complete suggestion. One case cuts it just before `,"node"` and appends `metric` again, so
  // that `node` alone is missing. Changing the length of the part before the cut shifts that
  // case's expected column, 149.
  const std::string sug =
      R"({"friction":"f","cause":"c","example_sessions":[],"fix":{"kind":"k","target":"t","text":"x"},"node":"n","metric":"m"})";
  // The text is a `std::string` here because some cases are assembled at run time. In the case of
  // 128 brackets, the second one already stands where `schema` wants a number, yet the nesting
  // fault at column 128 is the one reported.
  struct Case {
    std::string text;
    const char* fault;
  } cases[] = {
      {"{}", "missing field `schema` at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Run at line 1 column 1"},
      {R"({"schema":1,"categories":[{"name":"c","sessions":[],"subcategories":[null]}]})",
       "invalid type: null, expected struct RunSubcategory at line 1 column 73"},
      {R"({"schema":1,"categories":[],"suggestions":["s"]})",
       "invalid type: string \"s\", expected struct SuggestionIn at line 1 column 46"},
      {R"({"schema":1})", "missing field `categories` at line 1 column 12"},
      {"{\"schema\":1,\n\"schema\":1,\"categories\":[]}", "duplicate field `schema` at line 2 column 8"},
      {R"({"schema":1,"categories":[]} {})", "trailing characters at line 1 column 30"},
      {"[1]", "invalid length 3, expected struct Run with 5 elements at line 1 column 3"},
      {R"([1,"q","k",[],[],9])", "invalid length 6, expected fewer elements in array at line 1 column 19"},
      {R"({"schema":1.0,"categories":[]})", "invalid type: floating point `1.0`, expected u64 at line 1 column 13"},
      {R"({"schema":"1","categories":[]})", "invalid type: string \"1\", expected u64 at line 1 column 13"},
      {R"({"schema":1,"categories":{}})", "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"schema":1,"question":null,"categories":[]})", "invalid type: null, expected a string at line 1 column 27"},
      {R"({"schema":1,"categories":[{"name":"c"}]})", "missing field `sessions` at line 1 column 38"},
      {R"({"schema":1,"categories":[{"sessions":[]}]})", "missing field `name` at line 1 column 41"},
      {R"({"schema":1,"categories":[{"name":"c","description":null,"sessions":[]}]})",
       "invalid type: null, expected a string at line 1 column 56"},
      {R"({"schema":1,"categories":[{"name":"c","name":"d","sessions":[]}]})",
       "duplicate field `name` at line 1 column 44"},
      {R"({"schema":1,"categories":[{"name":"c","sessions":[1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 51"},
      {R"({"schema":1,"categories":[{"name":"c","sessions":[],"subcategories":[{"name":"s"}]}]})",
       "missing field `sessions` at line 1 column 81"},
      {R"({"schema":1,"categories":[7]})",
       "invalid type: integer `7`, expected struct RunCategory at line 1 column 27"},
      {R"({"schema":1,"categories":[],"suggestions":[)" + sug.substr(0, sug.find(R"(,"node")")) + R"(,"metric":"m"}]})",
       "missing field `node` at line 1 column 149"},
      {R"({"schema":1,"categories":[],"suggestions":[{"friction":"f","cause":"c","example_sessions":[],"fix":{"kind":"k","target":"t"},"node":"n","metric":"m"}]})",
       "missing field `text` at line 1 column 124"},
      {R"({"schema":1,"categories":[],"suggestions":[{"friction":"f","cause":"c","example_sessions":[],"fix":"law","node":"n","metric":"m"}]})",
       "invalid type: string \"law\", expected struct FixIn at line 1 column 104"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded at line 1 column 128"},
      {"{\"schema\":1,",
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 12"},
  };
  // The input is printed on a mismatch, since the loop otherwise gives no hint which case failed.
  for (const auto& c : cases) EXPECT_EQ(run_fault(c.text), c.fault) << c.text;
  // Nested 127 deep inside a skipped member still reads.
  EXPECT_EQ(run_fault(R"({"schema":1,"categories":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}"),
            "read");
}

TEST(CategoryRecords, FacetFiles) {
  // `key` is a nested record, and the unlisted `notes` is skipped whatever its shape.
  auto f = read_facet(R"({"key":{"session":"s","mtime":1,"size":2},"friction":"slow","notes":{"a":[1]}})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->key.size, 2u);
  EXPECT_EQ(f->friction, "slow");
  // Faults inside `key` are placed within the nested record: a missing `size` points to column 32,
  // where the inner object closes, not to the end of the file. `["k"]` shows that a value of the
  // wrong type is reported before the array is found to be too short.
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {R"({"friction":"slow"})", "missing field `key` at line 1 column 19"},
      {R"({"key":{"session":"s","mtime":1},"friction":"slow"})", "missing field `size` at line 1 column 32"},
      {R"({"key":{"session":"s","mtime":1,"size":2}})", "missing field `friction` at line 1 column 42"},
      {R"({"key":{"session":"s","mtime":1,"size":2},"friction":"a","friction":"b"})",
       "duplicate field `friction` at line 1 column 67"},
      {R"({"key":{"session":"s","session":"t","mtime":1,"size":2},"friction":"a"})",
       "duplicate field `session` at line 1 column 31"},
      {R"({"key":[],"friction":"a"})", "invalid length 0, expected struct FacetKey with 3 elements at line 1 column 9"},
      {R"({"key":"k","friction":"a"})", "invalid type: string \"k\", expected struct FacetKey at line 1 column 10"},
      {R"(["k"])", "invalid type: string \"k\", expected struct FacetKey at line 1 column 4"},
      {R"(true)", "invalid type: boolean `true`, expected struct Facet at line 1 column 4"},
      {"not json", "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(facet_fault(c.text), c.fault) << c.text;
  // A member the record does not list may repeat.
  EXPECT_EQ(facet_fault(R"({"key":{"session":"s","mtime":1,"size":2},"x":1,"x":2,"friction":"a"})"), "read");
}

}  // namespace
}  // namespace jiv::intel_insights
