/*
 * Pins the exact text of both cells through tables that pair a row with its expected string. The
 * rows concentrate on the points where one source gives way to the next: null, empty, wrongly
 * typed and missing values. A failure prints the row itself, as the cases have no names.
 */
#include "evidence/list_row/list_row.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::list_row {
namespace {

using Json = nlohmann::ordered_json;

TEST(ListRowCells, ModelCell) {
  const Json observed = {{"kind", "observed"}, {"model", "gpt-5"}};
  // A false marker without a requested name still gives the plain observed form, since both are
  // needed for the longer one. In the row with a null model and a requested name of 3, neither is
  // a filled string, so the final fallback is reached.
  const std::pair<Json, std::string> cases[] = {
      {{{"observed_model", observed}, {"model_substituted", false}}, "gpt-5 (observed)"},
      {{{"observed_model", observed}, {"model_substituted", false}, {"requested_model", "opus"}},
       "gpt-5 (observed; requested opus)"},
      {{{"observed_model", observed}, {"model_substituted", nullptr}, {"requested_model", "opus"}}, "gpt-5 (observed)"},
      {{{"observed_model", observed}, {"model_substituted", {{"requested", "opus"}}}, {"requested_model", ""}},
       "gpt-5 (observed)"},
      {{{"observed_model", {{"kind", "no-transcript"}}}, {"model", "sonnet"}}, "sonnet (requested)"},
      {{{"observed_model", {{"kind", "observed"}, {"model", ""}}}, {"model", "sonnet"}, {"model_basis", "route"}},
       "sonnet (route)"},
      {{{"model", "sonnet"}, {"model_basis", ""}}, "sonnet (requested)"},
      {{{"model", ""}, {"requested_model", "haiku"}}, "haiku (requested)"},
      {{{"model", nullptr}, {"requested_model", 3}}, "- (unrequested)"},
      {Json::object(), "- (unrequested)"},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(model_cell(row), want) << row.dump();
}

TEST(ListRowCells, PrCell) {
  // A usable `pr` wins whatever the basis says. The literals 42 and -1 are stored as signed
  // integers and take the signed branch, while the `u` suffix sends the largest value through the
  // unsigned range check.
  const std::pair<Json, std::string> cases[] = {
      {{{"pr", 42}, {"pr_basis", "node"}}, "#42"},
      {{{"pr", 42.0}, {"pr_basis", "no-pr"}}, "none"},  // a float is no pull-request number
      {{{"pr", nullptr}, {"pr_basis", "no-node"}}, "- (no-node)"},
      {{{"pr_basis", "graph-unreadable"}}, "? (graph-unreadable)"},
      {{{"pr_basis", "odd"}}, "? (odd)"},
      {{{"pr_basis", ""}}, "? (unmeasured)"},
      {{{"pr_basis", 7}}, "? (unmeasured)"},
      {Json::object(), "? (unmeasured)"},
      {{{"pr", 18446744073709551615u}}, "? (unmeasured)"},  // past the signed range
      {{{"pr", -1}}, "#-1"},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(pr_cell(row), want) << row.dump();
}

}  // namespace
}  // namespace jiv::list_row
