/*
 * Tests subject resolution, expiry references and subject matching against two hand-built rows,
 * with no graph file involved. Expected references are written out as complete JSON objects, so an
 * extra or missing key fails a case. Several cases run with and without rows to tell a match by
 * node from a match by text.
 */
#include "backlog/decisions/decisions_cli.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace jiv::backlog::decisions_cli {
namespace {

// Each row lacks something the other has: the first has a title and no slug, the second a slug and
// no title.
graph_store::Rows entries() {
  return {Json{{"id", "ab-1234abcd"}, {"title", "one"}}, Json{{"id", "ab-00ff00ff"}, {"slug", "two-slug"}}};
}

TEST(DecisionsCli, SubjectsResolveAsGivenThenInLowerCase) {
  struct Case {
    const char* subject;
    std::optional<std::string> node;
  };
  // The upper-case id resolves only through the second, lower-cased try, and "1234abcd" shows that
  // the part after the prefix is enough.
  for (const Case& c : std::vector<Case>{{"ab-1234abcd", "ab-1234abcd"},
                                         {"AB-1234ABCD", "ab-1234abcd"},
                                         {"1234abcd", "ab-1234abcd"},
                                         {"ab-99999999", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(resolved_twice(entries(), c.subject), c.node) << c.subject;
}

TEST(DecisionsCli, ExpiryReferenceOfACoordinationRuling) {
  const Json own = {{"kind", "custom"}};
  // The number is a 64-bit integer, the type the code under test stores.
  auto pr = [](const char* repo, std::int64_t n) { return Json{{"kind", "pr"}, {"repository", repo}, {"number", n}}; };
  struct Case {
    Json object;
    std::optional<Json> want;
  };
  // The www address keeps its scheme because the prefix does not match. Its first slash then
  // leaves "https:" as the owner, and the colon is refused.
  const std::vector<Case> cases = {
      {{{"subject", "ab-1234abcd"}, {"expiry_ref", own}}, own},
      {{{"subject", "ab-1234abcd"}, {"expiry_ref", nullptr}}, Json{{"kind", "node"}, {"node_id", "ab-1234abcd"}}},
      {{{"subject", "two-slug"}}, Json{{"kind", "node"}, {"node_id", "ab-00ff00ff"}}},
      {{{"subject", "https://github.com/Acme/Widget/pull/42"}, {"expiry_ref", "not an object"}}, pr("acme/widget", 42)},
      {{{"subject", "  acme/widget#7 "}}, pr("acme/widget", 7)},
      {{{"subject", "HTTPS://GITHUB.COM/Acme/Widget/pull/+3"}}, pr("acme/widget", 3)},
      {{{"subject", "http://github.com/o/r/pull/7"}}, pr("o/r", 7)},
      // Text after the number, a third path part, a blank in a name: no pull request.
      {{{"subject", "https://github.com/o/r/pull/7/files"}}, std::nullopt},
      {{{"subject", "a/b/c/pull/1"}}, std::nullopt},
      {{{"subject", "acme/wid get#1"}}, std::nullopt},
      {{{"subject", "https://www.github.com/o/r/pull/7"}}, std::nullopt},
      {{{"subject", "https://gitlab.com/o/r/pull/7"}}, std::nullopt},
      {{{"subject", "o/r#99999999999999999999"}}, std::nullopt},
      {{{"subject", "https://github.com/o/r/pull/x"}}, std::nullopt},
      {{{"subject", "policy: naming"}}, std::nullopt},
      {{{"subject", ""}}, std::nullopt},
      {{{"subject", 12}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = derive_coord_expiry_ref(c.object, entries());
    EXPECT_EQ(got, c.want) << c.object.dump();
  }
}

TEST(DecisionsCli, ANodeSubjectWinsOverItsPullRequestReading) {
  // The slug is spelled like a pull request, so both readings are possible and the order of the
  // checks decides.
  graph_store::Rows rows = {Json{{"id", "ab-1234abcd"}, {"slug", "o/r#5"}}};
  EXPECT_EQ(derive_coord_expiry_ref(Json{{"subject", "o/r#5"}}, rows),
            (Json{{"kind", "node"}, {"node_id", "ab-1234abcd"}}));
  // The same subject without rows can only be read as a pull request.
  EXPECT_EQ(derive_coord_expiry_ref(Json{{"subject", "o/r#5"}}, {}),
            (Json{{"kind", "pr"}, {"repository", "o/r"}, {"number", 5}}));
}

TEST(DecisionsCli, SubjectsMatchByTextOrByTheirNode) {
  // A named value, because the cases point at it and each matcher borrows it.
  const graph_store::Rows none;
  struct Case {
    const graph_store::Rows* rows;
    const char* subject;
    const char* candidate;
    bool want;
  };
  const auto full = entries();
  // Case and outer blanks are ignored, but the doubled blank inside "login  page" makes it a
  // different text. "ONE" is the title of the subject's node, and a title does not name a node.
  for (const Case& c : std::vector<Case>{
           {&none, "Login Page", "  login page\t", true},
           {&full, "Login Page", "login  page", false},
           {&full, "ab-1234abcd", "ONE", false},
           {&full, "ab-00ff00ff", "two-slug", true},
           {&full, " TWO-SLUG ", "ab-00ff00ff", true},
           {&none, "ab-00ff00ff", "two-slug", false},
           // A subject that names no node never matches a differing text, whatever that resolves to.
           {&full, "policy", "two-slug", false},
       }) {
    Matcher m(*c.rows, c.subject);
    EXPECT_EQ(m.matches(c.candidate), c.want) << c.subject << " / " << c.candidate;
    // Asks again so that a candidate that had to be resolved is now answered from the cache.
    EXPECT_EQ(m.matches(c.candidate), c.want) << "cached: " << c.subject << " / " << c.candidate;
  }
}

}  // namespace
}  // namespace jiv::backlog::decisions_cli
