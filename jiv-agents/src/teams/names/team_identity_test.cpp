// Which registry row a successor's expected name and session pick out.
#include "teams/names/team_identity.h"

#include <gtest/gtest.h>

namespace jiv::team_identity {
namespace {

using json_text::Json;

// A row's identity is its first non-empty key among harness_session_id, cc_session_id and
// short_id, and later keys are then ignored. So s2 finds nothing, since row 4 already answers to
// h2, while row 3's empty harness session lets s1 through.
TEST(TeamIdentityMatch, TheFirstNonEmptySessionKeyIsTheRowsIdentity) {
  // The bare 7 is skipped but still counts, so indexes are positions in the array as given. Rows 3
  // and 6 both answer to s1, and the earlier one wins.
  const Json rows = Json::parse(R"([
    7,
    {"name":"Vera","cc_session_id":"c1"},
    {"name":"Vera"},
    {"name":"Vera","harness_session_id":"","cc_session_id":"s1"},
    {"name":"Vera","harness_session_id":"h2","cc_session_id":"s2"},
    {"name":"vera","harness_session_id":"s3"},
    {"name":"Vera","short_id":"s1"}
  ])");
  // No session or null matches only a row without any, here row 2. An empty string matches none,
  // because a row's identity is never empty text. Names must agree in case, which rules out row 5
  // for s3.
  struct Case {
    Json expect;
    Json want;
  } cases[] = {
      {Json{{"name", "Vera"}}, Json::parse(R"({"matched":true,"index":2})")},
      {Json{{"name", "Vera"}, {"harness_session_id", nullptr}}, Json::parse(R"({"matched":true,"index":2})")},
      {Json{{"name", "Vera"}, {"harness_session_id", "s1"}}, Json::parse(R"({"matched":true,"index":3})")},
      {Json{{"name", "Vera"}, {"harness_session_id", "s2"}}, Json::parse(R"({"matched":false})")},
      {Json{{"name", "Vera"}, {"harness_session_id", "s3"}}, Json::parse(R"({"matched":false})")},
      {Json{{"name", "Vera"}, {"harness_session_id", ""}}, Json::parse(R"({"matched":false})")},
      {Json{{"name", "Vera"}, {"harness_session_id", "c1"}}, Json::parse(R"({"matched":true,"index":1})")},
  };
  for (const auto& c : cases) {
    auto r = resolve(Json{{"rows", rows}, {"expect", c.expect}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json_text::compact_dumps(*r), json_text::compact_dumps(c.want)) << c.expect;
  }
  // Only an empty name is refused; a blank one is valid and simply finds no row.
  auto empty = resolve(Json{{"rows", Json::array()}, {"expect", Json{{"name", " "}}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::parse(R"({"matched":false})"));
}

// Several payloads have two faults at once, to fix which is reported: rows first, then expect's
// presence, its name and last its session. A string as expect is reported as lacking a name.
TEST(TeamIdentityMatch, RefusalsInTheirOrderOfPrecedence) {
  struct Case {
    Json payload;
    std::string want;
  } cases[] = {
      {Json{{"rows", Json::object()}, {"expect", "x"}}, "team-identity: payload needs a rows array"},
      {Json::array(), "team-identity: payload needs a rows array"},
      {Json{{"rows", Json::array()}}, "team-identity: payload needs an expect object"},
      {Json{{"rows", Json::array()}, {"expect", "Vera"}}, "team-identity: expect needs a non-empty name"},
      {Json{{"rows", Json::array()}, {"expect", Json{{"name", ""}, {"harness_session_id", 3}}}},
       "team-identity: expect needs a non-empty name"},
      {Json{{"rows", Json::array()}, {"expect", Json{{"name", "Vera"}, {"harness_session_id", 3}}}},
       "team-identity: expect session must be a string or null"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.want) << c.payload;
  }
}

}  // namespace
}  // namespace jiv::team_identity
