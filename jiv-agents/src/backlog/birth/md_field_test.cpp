#include "backlog/birth/md_field.h"

#include <gtest/gtest.h>

namespace jiv::backlog::birth {
namespace {

TEST(MdField, Cases) {
  struct Case {
    std::string text, key;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{
           {"graph_node_id: ab-1\n", "graph_node_id", "ab-1"},
           {"# m\n  plan_path:   \"/p/plan.md\"  \n", "plan_path", "/p/plan.md"},
           {"k: 'v'\nk: w\n", "k", "v"},               // the first line wins
           {"k: \"v'\n", "k", "\"v'"},                 // quotes that do not match stay
           {"k: \"\n", "k", "\""},                     // one character keeps its quote
           {"k:\n\n  next line\n", "k", "next line"},  // blank lines after the colon are skipped
           {"K: v\n", "k", std::nullopt},              // case-sensitive
           {"xk: v\nk v\n", "k", std::nullopt},
           {"a: k: v\n", "k", std::nullopt},  // the key starts its line
           {"k:   ", "k", ""},                // only blanks after the colon
           {"k:", "k", std::nullopt},
           {"a:b: v\n", "a:b", "v"},
           {"", "k", std::nullopt},
       })
    EXPECT_EQ(scan_md_field(c.text, c.key), c.value) << c.text;
}

}  // namespace
}  // namespace jiv::backlog::birth
