/*
 * Pins down which nodes detect_reverted_nodes reports, using one table of pull request rows, nodes
 * and expected hits. The helpers build the JSON so that a case shows little more than what sets it
 * apart from the plain one: PR 90 of team/w reverting PR 42, carried by node ab-1. The cases cover
 * the title test, the repository match, ambiguous and repeated nodes, nodes already marked, and
 * numbers that are refused. One loop runs them in turn, with no state shared between them.
 */
#include "backlog/drift_scan/reverts.h"

#include <gtest/gtest.h>

namespace jiv::backlog::drift_scan {
namespace {

// The extra text is pasted in as raw JSON before the closing brace, so it must begin with a comma.
// A null url leaves pr_url out altogether.
Json node(const char* id, int pr, const char* url, const char* extra = "") {
  std::string u = url ? std::string(",\"pr_url\":\"") + url + "\"" : "";
  return Json::parse(std::string("{\"id\":\"") + id + "\",\"pr_number\":" + std::to_string(pr) + u + extra + "}");
}

// The default url places the row in team/w, the repository a bare #42 in its body refers to. The
// number is passed separately, so 0 or -3 can be tried with a good URL.
Json revert(long n, const char* title, const char* body, const char* url = "https://github.com/team/w/pull/90") {
  return Json{{"number", n}, {"title", title}, {"body", body}, {"url", url}};
}

// Same repository as the default row url, so the two match.
constexpr const char* kPr42 = "https://github.com/team/w/pull/42";

// Hits are compared in order: a body naming #41 and then #42 yields ab-2 before ab-1, the order of
// the mentions and not of the nodes.
TEST(RevertDetection, TheCases) {
  struct Case {
    const char* name;
    std::vector<Json> rows;
    std::vector<Json> nodes;
    std::vector<RevertHit> hits;
  } cases[] = {
      {"reverts #42", {revert(90, "Revert \"x\"", "This reverts #42.")}, {node("ab-1", 42, kPr42)}, {{"ab-1", 90}}},
      {"own repository named, any case", {revert(90, "Revert x", "REVERTS Team/W#42")}, {node("ab-1", 42, kPr42)},
       {{"ab-1", 90}}},
      {"revert in lower case", {revert(90, "revert x", "reverts #42")}, {node("ab-1", 42, kPr42)}, {}},
      {"two leading spaces", {revert(90, "  Revert x", "reverts #42")}, {node("ab-1", 42, kPr42)}, {{"ab-1", 90}}},
      {"Reverted is not the word", {revert(90, "Reverted x", "reverts #42")}, {node("ab-1", 42, kPr42)}, {}},
      {"another repository's #42", {revert(90, "Revert x", "reverts other/w#42")}, {node("ab-1", 42, kPr42)}, {}},
      {"a node of another repository", {revert(90, "Revert x", "reverts #42")},
       {node("ab-1", 42, "https://github.com/other/w/pull/42")}, {}},
      {"two nodes on PR 42", {revert(90, "Revert x", "reverts #42")},
       {node("ab-1", 42, kPr42), node("ab-2", 42, kPr42)}, {}},
      {"one node twice on PR 42", {revert(90, "Revert x", "reverts #42")},
       {node("ab-1", 42, kPr42), node("ab-1", 42, kPr42)}, {{"ab-1", 90}}},
      {"no URL", {revert(90, "Revert x", "reverts #42")}, {node("ab-1", 42, nullptr)}, {}},
      {"reverted true", {revert(90, "Revert x", "reverts #42")}, {node("ab-1", 42, kPr42, ",\"reverted\":true")}, {}},
      {"reverted \"true\"", {revert(90, "Revert x", "reverts #42")},
       {node("ab-1", 42, kPr42, ",\"reverted\":\"true\"")}, {{"ab-1", 90}}},
      {"two reverts of one PR", {revert(90, "Revert x", "reverts #42"), revert(91, "Revert y", "reverts #42")},
       {node("ab-1", 42, kPr42)}, {{"ab-1", 90}}},
      {"number 0", {revert(0, "Revert x", "reverts #42")}, {node("ab-1", 42, kPr42)}, {}},
      {"negative number", {revert(-3, "Revert x", "reverts #42")}, {node("ab-1", 42, kPr42)}, {}},
      {"a row without a repository", {revert(90, "Revert x", "reverts #42", "not a url")}, {node("ab-1", 42, kPr42)},
       {}},
      {"every mention counts", {revert(90, "Revert x", "reverts #41 and reverts #42")},
       {node("ab-1", 42, kPr42), node("ab-2", 41, "https://github.com/team/w/pull/41")}, {{"ab-2", 90}, {"ab-1", 90}}},
      {"a done node too", {revert(90, "Revert x", "reverts #42")},
       {node("ab-1", 42, kPr42, ",\"completed_at\":\"t\"")}, {{"ab-1", 90}}},
      {"an additional PR", {revert(90, "Revert x", "reverts #43")},
       {Json::parse(R"({"id":"ab-1","additional_prs":[{"number":43,"url":"https://github.com/team/w/pull/43"}]})")},
       {{"ab-1", 90}}},
      {"no rows", {}, {node("ab-1", 42, kPr42)}, {}},
      {"a number too large", {revert(90, "Revert x", "reverts #99999999999999999999")}, {node("ab-1", 42, kPr42)}, {}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the name tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(detect_reverted_nodes(c.rows, c.nodes), c.hits) << c.name;
}

}  // namespace
}  // namespace jiv::backlog::drift_scan
