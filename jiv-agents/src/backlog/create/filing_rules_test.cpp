/*
 * Pins the exact text of the duplicate warning, its order, padding and cut titles included,
 * against a few hand-built rows, and checks that a node without a match gives empty text.
 */
#include "backlog/create/filing_rules.h"

#include <gtest/gtest.h>

namespace jiv::backlog::create_cli {
namespace {

using json_text::Json;

Json node(std::initializer_list<std::pair<const char*, Json>> fields) {
  Json r = Json::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

TEST(FilingRules, SimilarNodeWarningLayout) {
  const Json fresh = node({{"id", "ab-new"}, {"title", "proxy cache layer eviction"}});
  const std::string long_title = "proxy cache layer eviction " + std::string(40, 'x') + " \xc3\xa9\xc3\xa9 tail";
  // The new node is itself among the rows and must not be listed. The pull-request number of ab-2
  // is text, so none is shown, and the status of ab-3 is a number, so it prints as a question
  // mark.
  std::vector<Json> rows = {
      fresh,
      node({{"id", "ab-1"}, {"title", "  proxy cache layer eviction  "}, {"status", "in_progress"}, {"pr_number", 42}}),
      node({{"id", "ab-2"}, {"title", long_title}, {"status", "idea"}, {"pr_number", "12"}}),
      node({{"id", "ab-3"}, {"title", "proxy cache layer"}, {"status", 5}}),
      node({{"id", "ab-4"}, {"title", "proxy cache"}, {"status", "ready"}}),
      node({{"id", "ab-5"}, {"title", "unrelated words here"}}),
  };
  // The words and their last space use 27 of the 60 characters kept, which leaves room for 33 of
  // the 40 x's.
  const std::string shown_long = std::string("proxy cache layer eviction ") + std::string(33, 'x') + "...";
  EXPECT_EQ(similar_nodes_warning(fresh, rows, "ab-new"),
            "dedup: 3 similar existing node(s) for ab-new:\n"
            "  ab-1  in_progress1.00  PR#42  \"proxy cache layer eviction\"\n"
            "  ab-3  ?         0.75  \"proxy cache layer\"\n"
            "  ab-2  idea      0.67  \"" +
                shown_long +
                "\"\n"
                "consolidate: `jiv backlog supersede` / `jiv backlog update` the existing node\n");
  EXPECT_EQ(similar_nodes_warning(node({{"id", "n"}, {"title", "nothing alike"}}), rows, "n"), "");
}

}  // namespace
}  // namespace jiv::backlog::create_cli
