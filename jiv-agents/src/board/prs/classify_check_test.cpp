/*
 * Runs a table of JSON texts through classify_check and compares each answer with the expected
 * class. The rows cover the order in which status, conclusion and state are consulted, mixed
 * letter case and values of the wrong type.
 */
#include "board/prs/classify_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace jiv::org_board::prs {
namespace {

using json_text::Json;

TEST(ClassifyCheck, StatusThenConclusionThenState) {
  struct Case {
    const char* entry;
    std::string_view want;
  };
  // The first row shows that status is consulted first: a success conclusion on an in_progress
  // check is still pending.
  for (const auto& c : std::vector<Case>{
           {R"({"status":"in_progress","conclusion":"success"})", "pending"},
           {R"({"status":"completed","conclusion":"success"})", "pass"},
           {R"({"conclusion":"Neutral"})", "pass"},
           {R"({"status":"COMPLETED","conclusion":"skipped"})", "pass"},
           {R"({"conclusion":"timed_out"})", "fail"},
           {R"({"conclusion":"startup_failure"})", "fail"},
           {R"({"conclusion":"cancelled"})", "fail"},
           {R"({"conclusion":"stale"})", "fail"},
           {R"({"conclusion":"","state":"failure"})", "fail"},  // an empty conclusion falls to the state
           {R"({"context":"ci/x","state":"error"})", "fail"},
           {R"({"context":"ci/x","state":"success"})", "pass"},
           {R"({"context":"ci/x","state":"pending"})", "pending"},
           {R"({"conclusion":null,"state":"SUCCESS"})", "pass"},
           {R"({"status":5,"conclusion":"success"})", "pass"},  // a status that is no text reads as empty
           {R"({"status":"completed"})", "pending"},
           {R"({"conclusion":"whatever"})", "pending"},
           {R"([])", "pending"},
       }) {
    // The entry text is streamed because a failure in any row reports this same line.
    EXPECT_EQ(classify_check(Json::parse(c.entry)), c.want) << c.entry;
  }
}

}  // namespace
}  // namespace jiv::org_board::prs
