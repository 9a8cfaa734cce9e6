// Whether a lead's own team scope edit is granted, and the hint of each refusal.
#include "teams/widen/team_widen.h"

#include <gtest/gtest.h>

#include <optional>

namespace jiv::team_widen {
namespace {

using json_text::Json;

// o1 is open, d1 done, d2 superseded; e1 was filed under the caller's harness
// session, e2 under its Claude session, e3 by someone else; t1 is first a task.
const Json& widen_members() {
  static const Json kMembers = Json::parse(R"([
    5, "o1",
    {"id":"o1","type":"epic","status":"in_progress"},
    {"id":"d1","type":"epic","status":"done"},
    {"id":"d2","type":"epic","status":"ready","superseded_by":"d1"},
    {"id":"e1","type":"epic","status":"idea","source_session_id":"s-h"},
    {"id":"e2","type":"epic","status":"idea","source_session_id":"s-cc"},
    {"id":"e3","type":"epic","status":"idea","source_session_id":"s-other"},
    {"id":"e4","type":"epic","status":"idea","source_session_id":" s-h"},
    {"id":"t1","type":"task","status":"idea","source_session_id":"s-h"},
    {"id":"t1","type":"epic","status":"idea","source_session_id":"s-h"},
    {"id":"o1","type":"epic","status":"done"}
  ])");
  return kMembers;
}

Json widen_caller() {
  return Json::parse(R"({"name":"Ada","role_scope":"o1, d1","harness_session_id":"s-h","cc_session_id":"s-cc",
                         "role_grantor":" Grace ","status":"running"})");
}

Json refused(Json hint = nullptr) {
  return Json{{"widen", false}, {"added", Json::array()}, {"dropped", Json::array()}, {"hint", std::move(hint)}};
}

Json granted(Json added, Json dropped, const std::string& grantor) {
  return Json{{"widen", true}, {"added", added}, {"dropped", dropped}, {"grantor", grantor}, {"hint", nullptr}};
}

const std::string kOpenDrop = ", which is not done: a team edit drops an epic only once it reads done or superseded";
const std::string kPromote = ", so the command is jiv agents org promote <own handle> ";
const std::string kNotOwn =
    " was not created by this session. Only an epic this session created joins its own team. An attended shell or a "
    "team that contains both grants the rest.";
const std::string kNotEpic = " is not an epic in the graph. Only a team over epics widens itself.";

std::string self_team(const std::string& name, const std::string& requested) {
  return "refusing to team " + name +
         ": that is this session, and a team is stamped by a grantor, never self-declared. The row would record "
         "itself as its own grantor, which is exactly the claim an external reader cannot verify. Ask a lead whose "
         "scope contains " +
         requested + ", or team a different row.";
}

TEST(TeamWiden, AnswersEachCaseInTheOrderOfItsRules) {
  struct Case {
    const char* what;
    Json caller_patch;  // merged into the caller; null removes a key; a string drops the caller
    std::string requested;
    std::optional<std::string> target;
    Json want;
  } cases[] = {
      {"no caller", "drop", "o1,e1", "Ada", refused()},
      {"caller not an object", Json::array({"Ada"}), "o1,e1", "Ada", refused()},
      {"empty name", Json{{"name", ""}}, "o1,e1", "", refused()},
      {"no role scope", Json{{"role_scope", nullptr}}, "o1,e1", "Ada", refused()},
      {"blank role scope", Json{{"role_scope", " , "}}, "o1,e1", "Ada", refused()},
      {"no session", Json{{"harness_session_id", "  "}, {"cc_session_id", 7}}, "o1,e1", "Ada", refused()},
      {"finished row", Json{{"status", "exited"}}, "o1,e1", "Ada", refused()},
      {"unknown id", Json::object(), "o1,d1,zz,t1", "Ada", refused("zz" + kNotEpic)},
      {"first with the id is a task", Json::object(), "o1,d1,t1", "Ada", refused("t1" + kNotEpic)},
      {"epic check before target", Json::object(), "o1,zz", "Bob", refused("zz" + kNotEpic)},
      {"target is another row", Json::object(), "o1,d1,e1", "ada", refused()},
      {"no target", Json::object(), "o1,d1,e1", std::nullopt, refused()},
      {"nothing added is own", Json::object(), "o1,d1,e3", "Ada", refused()},
      {"untrimmed source is not the session", Json::object(), "o1,d1,e4", "Ada", refused()},
      {"same scope reordered", Json::object(), " d1 ,o1,", "Ada", refused(self_team("\"Ada\"", "\" d1 ,o1,\""))},
      {"same scope, name quoted", Json{{"name", "A\"d\\a\t"}}, "d1,o1", "A\"d\\a\t",
       refused(self_team(R"("A\"d\\a\t")", "\"d1,o1\""))},
      {"only commas drops everything", Json::object(), " , ,", "Ada",
       refused("the request drops 'o1'" + kOpenDrop + kPromote + "--scope o1")},
      {"drops an open epic while adding own", Json::object(), "d1,e2,e1", "Ada",
       refused("to add e2, e1 to this session's own team, name every epic it holds as well: the request drops 'o1'" +
               kPromote + "--scope e1 --scope e2 --scope o1")},
      {"drops an epic nobody describes", Json{{"role_scope", "o1,ghost,d1"}}, "o1,d1", "Ada",
       refused("the request drops 'ghost'" + kOpenDrop + kPromote + "--scope ghost --scope o1")},
      {"one own, one not", Json::object(), "o1,d1,e1,e3", "Ada", refused("e3" + kNotOwn)},
      {"adds through the Claude session", Json{{"harness_session_id", "s-x"}}, "o1,d1,e2", "Ada",
       granted({"e2"}, Json::array(), "Grace")},
      {"adds own and drops finished", Json{{"role_scope", "o1,d1,d2"}}, "e1,o1", "Ada",
       granted({"e1"}, {"d1", "d2"}, "Grace")},
      {"only drops finished", Json::object(), "o1", "Ada", granted(Json::array(), {"d1"}, "Grace")},
      {"blank grantor names the caller", Json{{"role_grantor", " \t"}}, "o1,d1,e1", "Ada",
       granted({"e1"}, Json::array(), "Ada")},
      {"grantor not a text", Json{{"role_grantor", 3}}, "o1,d1,e1", "Ada", granted({"e1"}, Json::array(), "Ada")},
  };
  for (const auto& c : cases) {
    Json request = Json{{"requested", c.requested}, {"members", widen_members()}};
    if (!c.caller_patch.is_string()) {
      Json caller = widen_caller();
      if (c.caller_patch.is_object())
        caller.merge_patch(c.caller_patch);
      else
        caller = c.caller_patch;
      request["caller"] = caller;
    }
    if (c.target) request["target"] = *c.target;
    auto r = resolve(request);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(json_text::compact_dumps(*r), json_text::compact_dumps(c.want)) << c.what;
  }
}

TEST(TeamWiden, MalformedRequestsAreErrors) {
  const Json members = Json::array();
  struct Case {
    Json request;
    std::string want;
  } cases[] = {
      {Json::array(), "team-widen: payload needs a non-empty requested scope"},
      {Json{{"members", members}}, "team-widen: payload needs a non-empty requested scope"},
      {Json{{"requested", " \t "}, {"members", members}}, "team-widen: payload needs a non-empty requested scope"},
      {Json{{"requested", Json::array({"e1"})}, {"members", members}},
       "team-widen: payload needs a non-empty requested scope"},
      {Json{{"requested", "e1"}}, "team-widen: payload needs a members array"},
      {Json{{"requested", "e1"}, {"members", Json::object()}}, "team-widen: payload needs a members array"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_EQ(r.error(), c.want) << c.request;
  }
}

TEST(TeamWiden, SplitScopeKeepsOrderAndRepeats) {
  EXPECT_EQ(split_scope(" b, a ,,b , "), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(split_scope(" , "), std::vector<std::string>{});
  EXPECT_EQ(split_scope(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace jiv::team_widen
