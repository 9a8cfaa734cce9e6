#include "graph/model/yaml_json.h"

#include <string>

#include <gtest/gtest.h>

namespace jiv::backlog::model {
namespace {

std::string read(std::string_view text, const YamlBounds& bounds = {}) {
  auto v = yaml_to_json(text, bounds);
  return v ? v->dump() : "<none>";
}

TEST(YamlToJson, Values) {
  struct Case {
    std::string yaml, json;
  };
  for (const Case& c : std::vector<Case>{
           {"", "null"},
           {"~", "null"},
           {"a: 1\nb: [x, 'y', 2.5, true, ~, NULL]\nc: \"3\"\n", R"({"a":1,"b":["x","y",2.5,true,null,null],"c":"3"})"},
           // Keys keep their order; a repeated key keeps its first place and its last value.
           {"z: 1\na: 2\nz: 3\n", R"({"z":3,"a":2})"},
           {"n: -7\nf: +1.5e3\nw: 12abc\n", R"({"n":-7,"f":1500.0,"w":"12abc"})"},
           {"s: 'true'\nt: True\n", R"({"s":"true","t":true})"},
           // An alias repeats its anchor's value.
           {"a: &x [1, 2]\nb: *x\n", R"({"a":[1,2],"b":[1,2]})"},
           {"- a\n- b\n", R"(["a","b"])"},
           // A key that is not a scalar, and malformed text.
           {"? [a]\n: 1\n", "<none>"},
           {"a: [1\n", "<none>"},
       })
    EXPECT_EQ(read(c.yaml), c.json) << c.yaml;
}

// Nine levels of ten aliases each: a few hundred bytes that expand past a
// billion values.
std::string alias_bomb() {
  std::string y = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    y += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) y += (k ? ", *l" : "*l") + std::to_string(i - 1);
    y += "]\n";
  }
  return y;
}

TEST(YamlToJson, BoundsRefuseWhatWouldExpandOrNestWithoutEnd) {
  EXPECT_EQ(read(alias_bomb()), "<none>");
  // The same aliases within the bound are read.
  EXPECT_NE(read("a: &a [x, x]\nb: &b [*a, *a]\nc: [*b, *b]\n"), "<none>");
  // An alias inside the collection it names.
  EXPECT_EQ(read("a: &a [1, *a]\n"), "<none>");
  EXPECT_EQ(read("a: &a {k: *a}\n"), "<none>");
  // The node and depth bounds as given.
  EXPECT_EQ(read("[1, 2, 3]", {.max_nodes = 3}), "<none>");
  EXPECT_EQ(read("[1, 2, 3]", {.max_nodes = 4}), "[1,2,3]");
  EXPECT_EQ(read("[[[1]]]", {.max_depth = 2}), "<none>");
  EXPECT_EQ(read("[[[1]]]", {.max_depth = 3}), "[[[1]]]");
  // The text bound.
  std::string big = "k: " + std::string(64 * 1024, 'x');
  EXPECT_EQ(read(big), "<none>");
  EXPECT_NE(read(big, {.max_bytes = big.size()}), "<none>");
}

}  // namespace
}  // namespace jiv::backlog::model
