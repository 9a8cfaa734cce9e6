/*
 * Checks node_is_open on rows parsed from JSON text, covering falsy and truthy completion values
 * and then each state of a supersession.
 */
#include "backlog/ready/row_helpers.h"

#include <gtest/gtest.h>

namespace jiv::backlog_ready {
namespace {

// The last row is completed and has an unverified supersession: completion wins. In the row before
// it an empty `superseded_by` leaves the node open although `verified_at` is set.
TEST(NodeIsOpen, CompletionAndVerifiedSupersessionClose) {
  struct Case {
    const char* row;
    bool open;
  } cases[] = {
      {R"({})", true},
      {R"({"completed_at":null})", true},
      {R"({"completed_at":""})", true},
      {R"({"completed_at":0})", true},
      {R"({"completed_at":false})", true},
      {R"({"completed_at":[]})", true},
      {R"({"completed_at":"2026-01-01"})", false},
      {R"({"completed_at":1.5})", false},
      {R"({"completed_at":{"a":1}})", false},
      {R"({"superseded_by":"ab-2"})", false},
      {R"({"superseded_by":"ab-2","supersession":"x"})", false},
      {R"({"superseded_by":"ab-2","supersession":{}})", true},
      {R"({"superseded_by":"ab-2","supersession":{"verified_at":""}})", true},
      {R"({"superseded_by":"ab-2","supersession":{"verified_at":"t"}})", false},
      {R"({"superseded_by":"","supersession":{"verified_at":"t"}})", true},
      {R"({"completed_at":"t","superseded_by":"ab-2","supersession":{}})", false},
  };
  // The row text is printed on a mismatch, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(node_is_open(json_text::Json::parse(c.row)), c.open) << c.row;
}

}  // namespace
}  // namespace jiv::backlog_ready
