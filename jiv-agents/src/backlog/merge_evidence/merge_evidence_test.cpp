/*
 * Checks which pull requests node_pr_refs reads from a row, in what order and with which URLs, by
 * parsing small JSON rows from a table.
 */
#include "backlog/merge_evidence/merge_evidence.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::backlog::merge_evidence {
namespace {

using json_text::Json;

// A repeated number keeps its first entry and does not take the later URL, so 5 stays without one.
// Only true integers count: 5.0, "6" and the bare 3 are skipped while 8 is kept. A row that is not
// an object gives no references.
TEST(NodePrRefs, PrimaryFirstEachNumberOnceBlankUrlsDropped) {
  struct Case {
    std::string name, row;
    std::vector<PrRef> refs;
  };
  const std::string u = "https://github.com/o/r/pull/";
  const std::vector<Case> cases = {
      {"primary then additional",
       R"({"pr_number": 5, "pr_url": ")" + u + R"(5", "additional_prs": [{"number": 7, "url": ")" + u + R"(7"}]})",
       {{5, u + "5"}, {7, u + "7"}}},
      {"blank urls", R"({"pr_number": 5, "pr_url": "  ", "additional_prs": [{"number": 7, "url": ""}]})",
       {{5, std::nullopt}, {7, std::nullopt}}},
      {"repeated number", R"({"pr_number": 5, "additional_prs": [{"number": 5, "url": "x"}, {"number": 6}]})",
       {{5, std::nullopt}, {6, std::nullopt}}},
      {"float and text numbers", R"({"pr_number": 5.0, "additional_prs": [{"number": "6"}, 3, {"number": 8}]})",
       {{8, std::nullopt}}},
      {"not an object", R"([1])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_pr_refs(Json::parse(c.row)), c.refs);
  }
}

}  // namespace
}  // namespace jiv::backlog::merge_evidence
