#include "backlog/autolink/autolink.h"

#include <gtest/gtest.h>

namespace jiv::backlog::autolink {
namespace {

using json_text::Json;

std::vector<Json> rows() {
  return {*json_text::parse(R"({"id":"ab-e1","type":"epic","title":"Fleet health"})"),
          *json_text::parse(R"({"id":"ab-e2","type":"epic","title":""})"),
          *json_text::parse(R"({"id":"ab-n","type":"feature","title":"New"})")};
}

TEST(Autolink, EveryFilingIsExemptUntilTheDecisionIsBuilt) {
  for (const char* node : {R"({"id":"ab-n","type":"feature","title":"Fleet health probe"})",
                           R"({"id":"ab-n","type":"bug"})", R"({"id":"ab-n","type":"task","parent":"ab-e1"})"}) {
    Resolution r = resolve(*json_text::parse(node), rows());
    EXPECT_EQ(r.kind, "exempt") << node;
    EXPECT_FALSE(r.target) << node;
    EXPECT_TRUE(r.candidates.empty()) << node;
    EXPECT_TRUE(receipt_lines(r, "ab-n", rows()).empty()) << node;
  }
}

TEST(Autolink, ReceiptLinesByKind) {
  struct Case {
    Resolution r;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{{}, "filing session team scope", "ab-e1", "team", 0},
       {"rollup: team-linked ab-n -> ab-e1 \"Fleet health\" (filing session team scope); undo: jiv backlog update "
        "ab-n --parent null"}},
      // A title that is empty shows the id instead; the score keeps two decimals.
      {{{{"ab-e2", 0.6049, "x"}}, "x", "ab-e2", "linked", 0.6049},
       {"rollup: auto-linked ab-n -> ab-e2 \"ab-e2\" (score 0.60); undo: jiv backlog update ab-n --parent null"}},
      {{{}, "", std::nullopt, "orphan", 0},
       {"rollup: no mission edge (orphan); mark deliberate with: jiv backlog update ab-n --orphan-ok \"<reason>\""}},
      {{{{"ab-e1", 0.4, ""}, {"ab-zz", 0.25, ""}}, "", std::nullopt, "suggest", 0},
       {"rollup: no clear mission edge for ab-n; candidates:",
        "  0.40  ab-e1  \"Fleet health\"  -> jiv backlog update ab-n --parent ab-e1",
        "  0.25  ab-zz  \"ab-zz\"  -> jiv backlog update ab-n --parent ab-zz"}},
      {{{}, "parent already set", std::nullopt, "exempt", 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_lines(c.r, "ab-n", rows()), c.lines) << c.r.kind;
}

}  // namespace
}  // namespace jiv::backlog::autolink
