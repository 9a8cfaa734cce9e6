/*
 * Pins the exact text of the JSON writers, the string escapes, the number forms and the grouped
 * node layout. Expected strings are written out in full, so a changed space or line break fails a
 * test. Escapes and numbers are tables of cases, each run through two entry points that must
 * agree.
 */
#include "backlog/render/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace jiv::backlog::render {
namespace {

using json_text::Json;

TEST(PyJson, Layouts) {
  const Json nested = Json::parse("[1, [2, 3]]");
  EXPECT_EQ(py_json_pretty(nested), "[\n  1,\n  [\n    2,\n    3\n  ]\n]");
  EXPECT_EQ(py_json_compact(nested), "[1, [2, 3]]");
  EXPECT_EQ(py_json_pretty(Json::parse(R"({"a":[],"b":{},"c":{"d":null}})")),
            "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": {\n    \"d\": null\n  }\n}");
  EXPECT_EQ(py_json_pretty(Json::array()), "[]");
  EXPECT_EQ(py_json_pretty(Json::object()), "{}");

  // Keys go in as b, then a, so the text shows whether a writer keeps the given order or sorts.
  // The inner keys mix upper case, lower case and an underscore to tell byte order from
  // alphabetical order.
  Json ba = Json::object();
  ba["b"] = 1;
  ba["a"] = Json::parse(R"({"z":true,"B":false,"_":null,"Z":1})");
  EXPECT_EQ(py_json_compact(ba), R"({"b": 1, "a": {"z": true, "B": false, "_": null, "Z": 1}})");
  EXPECT_EQ(py_json_compact_sorted(ba), R"({"a": {"B": false, "Z": 1, "_": null, "z": true}, "b": 1})");
  EXPECT_EQ(py_json_compact_sorted(Json::parse(R"([{"b":1,"a":2},[]])")), R"([{"a": 2, "b": 1}, []])");
  EXPECT_EQ(py_json_pretty(ba).substr(0, 9), "{\n  \"b\": ");

  Json key = Json::object();
  key["a\"b\n"] = true;
  EXPECT_EQ(py_json_compact(key), "{\"a\\\"b\\n\": true}");
}

TEST(PyJson, EscapeTable) {
  struct Case {
    std::string in, out;
  };
  // The control-character case passes its length, because it starts with a NUL that would end a
  // plain literal at once.
  const std::vector<Case> cases = {
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x1b\x1f", 3), R"("\u0000\u001b\u001f")"},
      {"a/b \"q\" \\", R"("a/b \"q\" \\")"},
      {"na\xc3\xafve", R"("na\u00efve")"},
      {"\xc3\xa9", R"("\u00e9")"},
      {"\x7f", R"("\u007f")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
  };
  for (const auto& c : cases) {
    // Starts non-empty to show that escape_py_string appends and does not clear `out`.
    std::string out = "x";
    escape_py_string(c.in, out);
    EXPECT_EQ(out, "x" + c.out) << c.out;
    EXPECT_EQ(py_json_compact(Json(c.in)), c.out);
  }
}

TEST(PyJson, NumberText) {
  struct Case {
    Json value;
    const char* text;
  };
  // Covers both ends of the 64-bit integer range, the change between plain and exponent form (1e15
  // against 1e16, 0.00001 against 1e-6) and the sign of negative zero.
  const std::vector<Case> cases = {
      {Json(3), "3"},
      {Json(-7), "-7"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(2.0), "2.0"},
      {Json(0.1), "0.1"},
      {Json(0.25), "0.25"},
      {Json(12.5), "12.5"},
      {Json(120.0), "120.0"},
      {Json(1e15), "1000000000000000.0"},
      {Json(0.00001), "0.00001"},
      {Json(1e-6), "1e-6"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(1e16), "1e+16"},
      {Json(123456789012345680.0), "1.2345678901234568e+17"},
      {Json(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_json_compact(c.value), c.text);
    EXPECT_EQ(py_json_pretty(c.value), c.text);
  }
}

TEST(RenderGrouped, GroupsEmptyValuesAndResidual) {
  // Keys come out of group order and mix shown with hidden values. `notes` and `blank` belong to
  // no group, but only `notes` has something to print.
  const Json node = Json::parse(R"({
    "notes": ["a", "b"], "title": "Fix\nthe test", "id": "n-1", "priority": "", "rank": 0,
    "has_brief": false, "children": [], "blocked_by": ["b", "a"], "supersession": {"z": 1, "a": {"y": 2, "b": 3}},
    "empty_residual": null, "blank": "", "cost_usd": 0.5, "status": "ready"})");
  // `blocked_by` keeps its list order b, a, while the keys inside `supersession` are sorted at
  // both depths.
  EXPECT_EQ(render_grouped(node),
            "Identity\nid: n-1\ntitle: Fix\nthe test\n\n"
            "Lifecycle\nstatus: ready\nrank: 0\n\n"
            "Hierarchy\nblocked_by: [\"b\", \"a\"]\n\n"
            "Supersession\nsupersession: {\"a\": {\"b\": 3, \"y\": 2}, \"z\": 1}\n\n"
            "Cost\ncost_usd: 0.5\n\n"
            "Content\nhas_brief: false\n\n"
            "Residual\nnotes: [\"a\", \"b\"]");
  EXPECT_EQ(render_grouped(Json::parse(R"({"id":"n-1","other":null})")), "Identity\nid: n-1");
  EXPECT_EQ(render_grouped(Json::parse("[1]")), "");
  // A lone empty member leaves no group at all, so not even the Residual title is printed.
  EXPECT_EQ(render_grouped(Json::parse(R"({"x":{}})")), "");
}

}  // namespace
}  // namespace jiv::backlog::render
