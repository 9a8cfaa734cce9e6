/*
 * Checks the Linear tracker at two levels. The plain tests hand it canned answers through an
 * in-memory transport and inspect the request bodies, which pins how odd answer shapes are read.
 * The fixture tests run the real transport against a fake curl that serves a JSON model and logs
 * its calls, so key handling, temporary files and exit codes are covered too. In those, the model
 * has to be written before the tracker posts, and the log is read afterwards. Error texts are
 * compared word for word or by prefix, so rewording one in the tracker breaks a test here.
 */
#include "tracker/linear/linear_tracker.h"

#include <stdlib.h>

#include <deque>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "tracker/core/testing/stand_in_path.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
namespace gql = jiv::tracker::linear_gql;
using jiv::json_text::compact_dumps;
using jiv::tracker::Candidate;
using jiv::tracker::ChildOutput;
using jiv::tracker::Json;
using jiv::tracker::LinearTracker;
using jiv::tracker::RealLinear;
using jiv::tracker::State;
using jiv::tracker::TrackerError;

namespace {

// The same key goes into the tracker, the transport and the model, so a request is accepted unless
// a test changes one of them on purpose.
constexpr const char* kKey = "lin_api_s3cret";

// Answers each POST with the next scripted output, and keeps the bodies.
class ScriptedLinear : public jiv::tracker::LinearHttp {
 public:
  // Mutable because post() is const in the interface, yet has to use up answers and record bodies.
  mutable std::deque<ChildOutput> answers;
  mutable std::vector<std::string> bodies;
  jiv::Result<ChildOutput, std::string> post(const std::string& body) const override {
    // Recorded before the check for an empty script, so a request too many still shows in
    // bodies.size().
    bodies.push_back(body);
    // A tracker that asks more often than scripted gets a transport error, which a test expecting
    // success then reports.
    if (answers.empty()) return jiv::Err(std::string("no scripted answer"));
    ChildOutput out = answers.front();
    answers.pop_front();
    return out;
  }
};

// The tracker owns the transport and http only points into it, so http is valid as long as the
// tracker lives. Moving the struct is fine: the transport stays at its place on the heap.
struct Scripted {
  ScriptedLinear* http;
  LinearTracker tracker;
};

// Builds a keyed tracker whose posts are answered by the given texts in order, all with exit code
// 0. Failing exits are left to the fixture tests.
Scripted scripted(std::vector<std::string> stdouts, std::optional<std::string> team = "ENG") {
  auto http = std::make_unique<ScriptedLinear>();
  for (auto& s : stdouts) http->answers.push_back(ChildOutput{std::move(s), 0, ""});
  // Taken before the move below, which leaves http empty.
  auto* raw = http.get();
  return Scripted{raw, LinearTracker(kKey, std::move(team), std::move(http))};
}

// Puts a comma after every id, the last included: two issues give "ENG-1,ENG-2," and an empty list
// gives "". Comparing the text checks order and count at once.
std::string ids(const std::vector<Candidate>& list) {
  std::string out;
  for (const auto& c : list) out += c.node.id + ",";
  return out;
}

}  // namespace

// The linear tracker against the curl stand-in's Linear model, curl found first on PATH.
class LinearBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The header directory is made under the temporary directory: the test's own.
    saved_tmp_ = jiv::env::var("TMPDIR");
    // Created before TMPDIR points at it, so the transport finds an existing directory to work in.
    fs::create_directories(t::tree() / "tmp");
    setenv("TMPDIR", (t::tree() / "tmp").c_str(), 1);
  }
  // A TMPDIR that was unset is unset again rather than set to an empty value, which programs may
  // treat differently.
  void TearDown() override {
    if (saved_tmp_) setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }
  // Writes the state the fake curl answers from. ENG lists a canceled state before two completed
  // ones, so closing must pick by type and then by order: st-done, not st-cancel or st-done-2. OPS
  // has no completed state at all.
  void model(const Json& issues) {
    Json m = {{"api_key", kKey},
              {"teams",
               {{"ENG", {{"states", Json::array({{{"id", "st-todo"}, {"type", "unstarted"}},
                                                 {{"id", "st-cancel"}, {"type", "canceled"}},
                                                 {{"id", "st-done"}, {"type", "completed"}},
                                                 {{"id", "st-done-2"}, {"type", "completed"}}})}}},
                {"OPS", {{"states", Json::array({{{"id", "st-x"}, {"type", "started"}}})}}}}},
              {"issues", issues}};
    t::write_file(fake_ / "linear.json", m.dump());
  }
  // Parses the call log, one JSON object per line. It holds the calls of the whole test so far, so
  // callers pick by index or take the last one.
  std::vector<Json> posts() {
    std::vector<Json> out;
    std::istringstream in(t::read_file(fake_ / "linear-calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The transport gets kKey whatever key the tracker is given. A keyless tracker could therefore
  // still post with success, so its refusal has to come from the tracker's own check.
  static LinearTracker tracker(std::optional<std::string> key = kKey, std::optional<std::string> team = "ENG") {
    return LinearTracker(std::move(key), std::move(team), std::make_unique<RealLinear>(kKey));
  }

  // Must stay above stand_ins_: members are initialised in declaration order, and stand_ins_ is
  // built from this path.
  const fs::path fake_ = t::tree() / "fake";
  jiv::tracker::testing::StandInPath stand_ins_{fake_};
  std::optional<std::string> saved_tmp_;
};

TEST(LinearCandidates, FieldMapping) {
  struct Case {
    const char* name;
    const char* issue;
    bool closed;
    const char* want;
  };
  // In "every field" the issue's own id ENG-1 is left out of blocked_by, the empty and numeric ids
  // give nothing, and the repeated ENG-5 is kept once, in order of first appearance. Its
  // completedAt wins over canceledAt, which is used only in the next row, where completedAt is
  // null. The third row is of type started but comes from the closed listing, so the flag decides
  // and it is closed. In the last row a missing identifier becomes an empty id and an estimate of
  // 0 gives no size.
  const Case cases[] = {
      {"every field",
       R"({"identifier":"ENG-1","title":"T","priority":1,"createdAt":"c","completedAt":"done","canceledAt":"x",
           "description":"d","url":"u","state":{"type":"started"},"parent":{"identifier":"ENG-0"},"estimate":{"value":2},
           "blockedBy":{"nodes":[{"issue":{"identifier":"ENG-1"},"relatedIssue":{"identifier":"ENG-7"}},
                                 {"issue":{"identifier":"ENG-5"},"relatedIssue":{"identifier":"ENG-7"}},
                                 {"issue":{"identifier":""},"relatedIssue":{"identifier":5}},
                                 {"issue":{"identifier":"ENG-5"}}]}})",
       false,
       R"({"id":"ENG-1","title":"T","state":"open","parent":"ENG-0","blocked_by":["ENG-7","ENG-5"],"details":"d",)"
       R"("url":"u","size":"S","priority":"p0","rank":null,"created_at":"c","closed_at":"done"})"},
      {"canceled", R"({"identifier":"ENG-2","priority":2,"state":{"type":"canceled"},"completedAt":null,"canceledAt":"k","estimate":{"value":3}})",
       false,
       R"({"id":"ENG-2","title":null,"state":"closed","parent":null,"blocked_by":[],"details":null,"url":null,)"
       R"("size":"M","priority":"p1","rank":null,"created_at":null,"closed_at":"k"})"},
      {"closed listing, started state", R"({"identifier":"ENG-3","priority":4,"state":{"type":"started"},"estimate":{"value":8}})",
       true,
       R"({"id":"ENG-3","title":null,"state":"closed","parent":null,"blocked_by":[],"details":null,"url":null,)"
       R"("size":"L","priority":"p3","rank":null,"created_at":null,"closed_at":null})"},
      {"nothing usable", R"({"priority":3.0,"estimate":{"value":0},"state":{"type":"completed"}})", false,
       R"({"id":"","title":null,"state":"closed","parent":null,"blocked_by":[],"details":null,"url":null,)"
       R"("size":null,"priority":"p2","rank":null,"created_at":null,"closed_at":null})"},
  };
  // Compares the whole serialised candidate, so an added, dropped or reordered field fails here as
  // well.
  for (const auto& c : cases)
    EXPECT_EQ(compact_dumps(candidate_json(jiv::tracker::candidate_of(Json::parse(c.issue), c.closed))), c.want) << c.name;

  struct Bucket {
    Json estimate;
    Json priority;
    const char* size;
    const char* label;
  };
  // Size and priority are independent; a row just tests one of each. Sizes: 2.9 is S, 3 and 7.5
  // are M, 8 is L, while -1, a string and null give none. Priorities 1 to 4 become p0 to p3, and
  // 0, 5 or the string "1" fall back to p2.
  const Bucket buckets[] = {
      {2.9, 0, "S", "p2"}, {3, 1, "M", "p0"}, {7.5, 2, "M", "p1"}, {8, 3, "L", "p2"},
      {-1, 4, nullptr, "p3"}, {"5", 5, nullptr, "p2"}, {nullptr, "1", nullptr, "p2"},
  };
  for (const auto& b : buckets) {
    const auto c = jiv::tracker::candidate_of(Json{{"identifier", "X-1"}, {"estimate", {{"value", b.estimate}}}, {"priority", b.priority}}, false);
    // The null check comes first because a std::string must not be built from a null pointer.
    EXPECT_EQ(c.node.size, b.size ? std::optional<std::string>(b.size) : std::nullopt) << b.estimate.dump();
    EXPECT_EQ(c.priority, b.label) << b.priority.dump();
  }
}

TEST_F(LinearBackend, ListingsAgainstTheModel) {
  // ENG-2, ENG-3 and ENG-4 closed on different sides of the cutoff used below, and OPS-1 is open
  // but belongs to another team, so it must stay out of the open listing.
  model(Json::array({
      {{"identifier", "ENG-1"}, {"id", "u1"}, {"team", "ENG"}, {"state", "started"}, {"title", "Login"}, {"priority", 1},
       {"estimate", 2}, {"blocked_by", Json::array({"ENG-3"})}, {"created_at", "2024-04-01T00:00:00.000Z"}},
      {{"identifier", "ENG-2"}, {"id", "u2"}, {"team", "ENG"}, {"state", "completed"}, {"completed_at", "2024-05-02T00:00:00.000Z"}},
      {{"identifier", "ENG-3"}, {"id", "u3"}, {"team", "ENG"}, {"state", "canceled"}, {"canceled_at", "2024-05-03T00:00:00.000Z"}},
      {{"identifier", "ENG-4"}, {"id", "u4"}, {"team", "ENG"}, {"state", "completed"}, {"completed_at", "2024-04-20T00:00:00.000Z"}},
      {{"identifier", "OPS-1"}, {"id", "u5"}, {"team", "OPS"}, {"state", "started"}},
  }));
  // Fixes "now" so the cutoff is predictable: 14 days before 2024-05-15T03:00:00Z is
  // 2024-05-01T03:00:00Z. ENG-4, completed on 20 April, falls before it; ENG-2 and ENG-3, of 2 and
  // 3 May, fall after it.
  jiv::time_text::testing::FixedClock clock(*jiv::time_text::parse_rfc3339("2024-05-15T03:00:00Z"));
  const auto linear = tracker();
  ASSERT_OK_AND_ASSIGN(auto open, linear.list_open());
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(compact_dumps(candidate_json(open[0])),
            R"({"id":"ENG-1","title":"Login","state":"open","parent":null,"blocked_by":["ENG-3"],"details":null,)"
            R"("url":null,"size":"S","priority":"p0","rank":null,"created_at":"2024-04-01T00:00:00.000Z","closed_at":null})");
  ASSERT_OK_AND_ASSIGN(auto closed, linear.list_closed_since(14));
  EXPECT_EQ(ids(closed), "ENG-2,ENG-3,");
  // ENG-3 was canceled and not completed, so its closing time has to come from the cancellation
  // date.
  EXPECT_EQ(closed[1].closed_at, "2024-05-03T00:00:00.000Z");
  EXPECT_EQ(closed[1].node.state, State::closed);

  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  // The body: "query" then "variables", compact; "since" only for the closed listing.
  EXPECT_EQ(sent[0].at("body"), compact_dumps(Json{{"query", std::string(gql::kTeamOpenIssues) + " " + std::string(gql::kIssueFields)},
                                                   {"variables", {{"key", "ENG"}, {"after", nullptr}}}},
                                              false));
  // Compared as text because the order of the keys matters too; "after" is null since this is the
  // first page.
  EXPECT_EQ(compact_dumps(sent[1].at("variables")), R"({"key":"ENG","after":null,"since":"2024-05-01T03:00:00Z"})");
  EXPECT_EQ(sent[1].at("operation"), "TeamClosedIssues");
  for (const auto& post : sent) {
    // Command-line arguments can be seen by other processes on the machine, so the key must travel
    // in the header file. The modes are logged as plain numbers, so octal 0600 matches 384 and
    // 0700 matches 448.
    EXPECT_EQ(post.at("key_in_argv"), false);
    EXPECT_EQ(post.at("header_mode"), 0600);
    EXPECT_EQ(post.at("dir_mode"), 0700);
    // The header file went with the run.
    EXPECT_FALSE(fs::exists(post.at("header_file").get<std::string>()));
  }
  // Stricter than the check per file: the directories made for the header files must be gone too.
  EXPECT_TRUE(fs::is_empty(t::tree() / "tmp"));
}

TEST_F(LinearBackend, PagingStopsAtTheMarkWithTheCrossingPageWhole) {
  // 1300 issues fill five pages of 250 and leave 50 for a sixth, so a listing that ends after five
  // was stopped by the mark and not by running out of issues.
  Json issues = Json::array();
  // Ten issues of the first page have no identifier: they are skipped, not counted.
  for (int i = 0; i < 1300; ++i)
    issues.push_back({{"identifier", i < 10 ? "" : "ENG-" + std::to_string(i)}, {"id", "u" + std::to_string(i)}, {"team", "ENG"}, {"state", "unstarted"}});
  model(issues);
  ASSERT_OK_AND_ASSIGN(auto open, tracker().list_open());
  // 240 + 250 × 3 = 990 after four pages, so a fifth is asked for and kept whole.
  EXPECT_EQ(open.size(), 1240u);
  const auto sent = posts();
  // The sixth page, which does exist, was not asked for.
  ASSERT_EQ(sent.size(), 5u);
  // Only the first request goes without a cursor; the later ones must carry one, or they would
  // fetch the first page again.
  EXPECT_TRUE(sent[0].at("variables").at("after").is_null());
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_TRUE(sent[i].at("variables").at("after").is_string());
}

TEST(LinearPaging, ANextPageWithoutACursorEndsTheListing) {
  // A second request would find the script empty and fail the listing, so success here also proves
  // that none was made.
  auto s = scripted({R"({"data":{"team":{"issues":{"nodes":[{"identifier":"ENG-1"}],"pageInfo":{"hasNextPage":true}}}}})"});
  ASSERT_OK_AND_ASSIGN(auto open, s.tracker.list_open());
  EXPECT_EQ(ids(open), "ENG-1,");
  // The cursor is there this time, but "yes" is a string and not the boolean true, so it does not
  // count as a next page.
  auto t2 = scripted({R"({"data":{"team":{"issues":{"nodes":[{"identifier":"ENG-1"}],"pageInfo":{"hasNextPage":"yes","endCursor":"c"}}}}})"});
  ASSERT_OK_AND_ASSIGN(auto open2, t2.tracker.list_open());
  EXPECT_EQ(t2.http->bodies.size(), 1u);
  // A next page with its cursor is asked for with it.
  auto t3 = scripted({R"({"data":{"team":{"issues":{"nodes":[{"identifier":"ENG-1"}],"pageInfo":{"hasNextPage":true,"endCursor":"c1"}}}}})",
                      R"({"data":{"team":{"issues":{"nodes":[{"identifier":"ENG-2"}],"pageInfo":{"hasNextPage":false}}}}})"});
  ASSERT_OK_AND_ASSIGN(auto open3, t3.tracker.list_open());
  EXPECT_EQ(ids(open3), "ENG-1,ENG-2,");
  EXPECT_NE(t3.http->bodies[1].find(R"("variables":{"key":"ENG","after":"c1"})"), std::string::npos) << t3.http->bodies[1];
}

TEST(LinearAnswers, ShapesAndRefusals) {
  struct Case {
    const char* name;
    const char* out;
    const char* want;  ///< the error, or null for success
  };
  // Error entries count only through their text messages: {"nope":1} is skipped, and a list with
  // no text message at all, or a value that is not a list, lets the answer's data be used. A
  // missing team and a null team give different errors. An "issues" object without "nodes" lists
  // as empty here, whereas read() reports it as an error.
  const Case cases[] = {
      {"two messages", R"({"errors":[{"message":"a"},{"nope":1},{"message":"b"}]})", "linear refused ENG: a; b"},
      {"errors empty", R"({"errors":[],"data":{"team":{"issues":{"nodes":[]}}}})", nullptr},
      {"errors without text messages", R"({"errors":[{"message":5}],"data":{"team":{"issues":{}}}})", nullptr},
      {"errors not a list", R"({"errors":"x","data":{"team":{"issues":{}}}})", nullptr},
      {"no team", R"({"data":{}})", R"(linear has no team "ENG" for ENG)"},
      {"no data", R"({})", R"(linear has no team "ENG" for ENG)"},
      {"null team", R"({"data":{"team":null}})", "linear answered no issues for ENG"},
      {"blank", " \n", "linear returned an empty body for ENG"},
  };
  for (const auto& c : cases) {
    auto s = scripted({c.out});
    auto got = s.tracker.list_open();
    if (!c.want) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, TrackerError::Kind::Backend);
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  auto bad = scripted({"{oops"});
  // The parser's own wording follows the prefix, so only the start is compared; rfind(text, 0) ==
  // 0 means "begins with".
  EXPECT_EQ(bad.tracker.list_open().error().message().rfind("linear returned non-JSON for ENG: ", 0), 0u);
}

TEST(LinearRead, ReturnsLinearsIdentifier) {
  auto s = scripted({R"({"data":{"issues":{"nodes":[{"identifier":"ENG-12","title":"T","state":{"type":"started"}}]}}})",
                     R"({"data":{"issues":{"nodes":[]}}})", R"({"data":{"issues":{}}})",
                     R"({"data":{"issues":{"nodes":[{"title":"no identifier"}]}}})"});
  // Asked for in lower case, the issue comes back as "ENG-12": the node's id is taken from the
  // answer and not from the argument.
  ASSERT_OK_AND_ASSIGN(auto node, s.tracker.read("eng-12"));
  EXPECT_EQ(compact_dumps(node_json(node)),
            R"({"id":"ENG-12","title":"T","state":"open","parent":null,"blocked_by":[],"details":null,"url":null,"size":null})");
  // The request carries the id as typed; the tracker does not change its case before asking.
  EXPECT_EQ(s.http->bodies[0],
            compact_dumps(Json{{"query", std::string(gql::kIssueById) + " " + std::string(gql::kIssueFields)},
                               {"variables", {{"id", "eng-12"}}}},
                          false));
  // An empty list means there is no such issue. The next answer has no list at all, which is a
  // malformed reply and gets its own text instead of "not found".
  EXPECT_EQ(s.tracker.read("ENG-99").error().kind, TrackerError::Kind::NotFound);
  EXPECT_EQ(s.tracker.read("ENG-98").error().message(), "linear answered no issues list for ENG-98");
  // An issue that comes without an identifier cannot be named, so it counts as not found, and the
  // text quotes the id that was asked for.
  auto blank = s.tracker.read("ENG-97");
  EXPECT_EQ(blank.error().kind, TrackerError::Kind::NotFound);
  EXPECT_EQ(blank.error().message(), "not found: ENG-97");
}

TEST(LinearClose, FailureTexts) {
  // A fragment to splice in after an issue's "id". Its first completed state is s2, the target
  // expected in the successful case.
  const std::string states = R"("team":{"workflowStates":{"nodes":[{"id":"s1","type":"started"},{"id":"s2","type":"completed"}]}})";
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    const char* want;
    // Closing takes a lookup and then an update. A count of 1 means the refusal came before
    // anything was changed; 2 means the update was sent.
    std::size_t posts;
  };
  // Unlike read(), close() reports an answer without a nodes list as not found. An internal id
  // that is a number is refused. Where the first completed state has no id, the search does not go
  // on to s3 but gives up. The update counts as done only when success is the boolean true; the
  // string "true" is a refusal.
  const Case cases[] = {
      {"no issue", {R"({"data":{"issues":{"nodes":[]}}})"}, "not found: ENG-1", 1},
      {"no nodes list", {R"({"data":{"issues":{}}})"}, "not found: ENG-1", 1},
      {"no internal id", {R"({"data":{"issues":{"nodes":[{"id":7,)" + states + "}]}}}"}, "linear answered no id for ENG-1", 1},
      {"no completed state", {R"({"data":{"issues":{"nodes":[{"id":"u1","team":{"workflowStates":{"nodes":[{"id":"s1","type":"started"}]}}}]}}})"},
       "linear team of ENG-1 has no completed workflow state to close into", 1},
      {"completed state without an id", {R"({"data":{"issues":{"nodes":[{"id":"u1","team":{"workflowStates":{"nodes":[{"type":"completed"},{"id":"s3","type":"completed"}]}}}]}}})"},
       "linear team of ENG-1 has no completed workflow state to close into", 1},
      {"no team", {R"({"data":{"issues":{"nodes":[{"id":"u1"}]}}})"}, "linear team of ENG-1 has no completed workflow state to close into", 1},
      {"no issueUpdate", {R"({"data":{"issues":{"nodes":[{"id":"u1",)" + states + "}]}}}", R"({"data":{}})"},
       "linear issueUpdate answered nothing for ENG-1", 2},
      {"not a success", {R"({"data":{"issues":{"nodes":[{"id":"u1",)" + states + "}]}}}", R"({"data":{"issueUpdate":{"success":"true"}}})"},
       "linear refused to close ENG-1: success is not true", 2},
      {"closed", {R"({"data":{"issues":{"nodes":[{"id":"u1",)" + states + "}]}}}", R"({"data":{"issueUpdate":{"success":true}}})"},
       nullptr, 2},
  };
  for (const auto& c : cases) {
    auto s = scripted(c.answers);
    auto got = s.tracker.close("ENG-1");
    // Checked ahead of the outcome, so it covers failures and successes alike.
    EXPECT_EQ(s.http->bodies.size(), c.posts) << c.name;
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      // The update names the internal id u1 from the lookup, not the identifier ENG-1, together
      // with the chosen state s2.
      EXPECT_EQ(s.http->bodies.back(),
                compact_dumps(Json{{"query", gql::kIssueClose}, {"variables", {{"id", "u1"}, {"stateId", "s2"}}}}, false));
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST_F(LinearBackend, CloseMovesTheIssueIntoTheFirstCompletedState) {
  model(Json::array({{{"identifier", "ENG-1"}, {"id", "u1"}, {"team", "ENG"}, {"state", "started"}}}));
  const auto linear = tracker();
  ASSERT_OK(linear.close("ENG-1"));
  // Reads the issue back through the model, so the close is seen to have changed the stored state
  // and not merely to have been answered with success.
  ASSERT_OK_AND_ASSIGN(auto node, linear.read("ENG-1"));
  EXPECT_EQ(node.state, State::closed);
  // Index 1 is the update: the lookup of close() is at 0 and the read() above at 2.
  EXPECT_EQ(compact_dumps(posts()[1].at("variables")), R"({"id":"u1","stateId":"st-done"})");
  EXPECT_EQ(linear.close("ENG-9").error().kind, TrackerError::Kind::NotFound);
}

TEST_F(LinearBackend, TheKeyNeverShows) {
  model(Json::array());
  // Without a key nothing is sent.
  auto keyless = tracker(std::nullopt);
  // The missing key is reported as an invalid setup and names the variable to set; reading and
  // closing give the same text.
  EXPECT_EQ(keyless.list_open().error().message(), "Linear API key missing: set JIV_TRACKER_LINEAR_API_KEY");
  EXPECT_EQ(keyless.list_open().error().kind, TrackerError::Kind::Invalid);
  EXPECT_EQ(keyless.read("ENG-1").error().message(), "Linear API key missing: set JIV_TRACKER_LINEAR_API_KEY");
  EXPECT_EQ(keyless.close("ENG-1").error().message(), "Linear API key missing: set JIV_TRACKER_LINEAR_API_KEY");
  EXPECT_TRUE(posts().empty());
  // A wrong key is refused as Linear refuses it.
  LinearTracker wrong(std::string("lin_other"), std::string("ENG"), std::make_unique<RealLinear>("lin_other"));
  // This tracker and its transport share the other key, so the refusal comes from the model's
  // comparison, passed on as a GraphQL error.
  EXPECT_EQ(wrong.list_open().error().message(), "linear refused ENG: Authentication required, not authenticated");
  // curl's stderr is passed on, the key taken out of it.
  stand_ins_.set_knobs({{"FAKE_CURL_EXIT", "22"},
                        {"FAKE_CURL_STDERR", std::string("curl: (22) header Authorization: ") + kKey + " refused\n"}});
  // Only the key is replaced; the rest of curl's message stays readable, without its final
  // newline.
  const auto message = tracker().list_open().error().message();
  EXPECT_EQ(message, "linear request failed for ENG: curl: (22) header Authorization: [redacted] refused");
  stand_ins_.set_knobs({{"FAKE_CURL_EXIT", "137"}});
  // Exit status 137 is reported as a timeout, in the same words as a curl killed by a signal in
  // CurlFailures.
  EXPECT_EQ(tracker().list_open().error().message(), "linear request failed for ENG: curl timed out posting to api.linear.app");
  // The log includes the refused request, so the header file must be gone after a failure too, not
  // only after a good run.
  for (const auto& post : posts()) {
    EXPECT_EQ(post.at("key_in_argv"), false);
    EXPECT_FALSE(fs::exists(post.at("header_file").get<std::string>()));
  }
  EXPECT_TRUE(fs::is_empty(t::tree() / "tmp"));
}

TEST_F(LinearBackend, CurlFailures) {
  model(Json::array());
  // The expected texts are prefixes, since the "not JSON" message goes on with the parser's own
  // wording. Curl's stderr is passed on without its leading space.
  const jiv::tracker::testing::KnobCase cases[] = {
      {"empty body", {{"FAKE_CURL_GARBAGE", ""}}, "linear returned an empty body for ENG"},
      {"not JSON", {{"FAKE_CURL_GARBAGE", "<html>"}}, "linear returned non-JSON for ENG: "},
      {"exit with stderr", {{"FAKE_CURL_EXIT", "6"}, {"FAKE_CURL_STDERR", " curl: (6) Could not resolve host\n"}},
       "linear request failed for ENG: curl: (6) Could not resolve host"},
      {"killed by a signal", {{"FAKE_CURL_CRASH", "1"}}, "linear request failed for ENG: curl timed out posting to api.linear.app"},
      {"GraphQL errors", {{"FAKE_CURL_GRAPHQL_ERRORS", R"(["rate limited","try later"])"}}, "linear refused ENG: rate limited; try later"},
  };
  for (const auto& c : cases) {
    stand_ins_.set_knobs(c.knobs);
    auto got = tracker().list_open();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << c.name << ": " << got.error().message();
  }
  stand_ins_.set_knobs({});
  // With no curl to start, the message says what to install. It is labelled ENG-1 because read()
  // names the issue, where the listings above name the team.
  stand_ins_.empty_path();
  EXPECT_EQ(tracker().read("ENG-1").error().message(),
            "linear request failed for ENG-1: curl binary not found on PATH; install curl to use the linear tracker backend");
  // The header files are cleaned up on these paths as well, including the one where curl could not
  // be found.
  EXPECT_TRUE(fs::is_empty(t::tree() / "tmp"));
}

TEST_F(LinearBackend, WithoutATeam) {
  model(Json::array());
  // Runs with and without a key. The keyless run also succeeds with an empty list, so the team is
  // checked before the key.
  for (const std::optional<std::string>& key : {std::optional<std::string>(kKey), std::optional<std::string>()}) {
    const auto linear = tracker(key, std::nullopt);
    // Starts at 9 so that a zero below must have come from the calls.
    std::size_t open = 9, closed = 9;
    // Both listings run inside one capture, and the expected stderr holds a single note about
    // list_open, so list_closed_since must stay silent.
    auto io = t::captured_stdio([&] {
      open = linear.list_open().value().size();
      closed = linear.list_closed_since(14).value().size();
      return 0;
    });
    EXPECT_EQ(open, 0u);
    EXPECT_EQ(closed, 0u);
    EXPECT_EQ(io.err,
              "jiv tracker: linear backend has no JIV_TRACKER_LINEAR_TEAM scope; list_open returns nothing. Set it to "
              "the team key to enumerate issues.\n");
  }
  EXPECT_TRUE(posts().empty());
  // A team is set here, so the window itself is what gets refused: going back 4294967295 days has
  // to end in an error and not in a wrapped date.
  EXPECT_EQ(tracker().list_closed_since(std::numeric_limits<std::uint32_t>::max()).error().message(),
            "closed window out of range: 4294967295 days");
}

TEST_F(LinearBackend, FromEnvReadsTheSettingsUntrimmed) {
  model(Json::array({{{"identifier", "ENG-1"}, {"id", "u1"}, {"team", "ENG"}, {"state", "started"}}}));
  setenv("JIV_TRACKER_LINEAR_API_KEY", kKey, 1);
  setenv("JIV_TRACKER_LINEAR_TEAM", "ENG", 1);
  ASSERT_OK_AND_ASSIGN(auto open, LinearTracker::from_env()->list_open());
  EXPECT_EQ(ids(open), "ENG-1,");
  // The leading space is kept and sent. The model knows no team " ENG", which is why the refusal
  // below has two spaces before the name.
  setenv("JIV_TRACKER_LINEAR_TEAM", " ENG", 1);
  EXPECT_EQ(LinearTracker::from_env()->list_open().error().message(), "linear refused  ENG: Entity not found: Team");
  EXPECT_EQ(compact_dumps(posts().back().at("variables")), R"({"key":" ENG","after":null})");
  // A key of blanks only counts as no key, so the tracker refuses with Invalid instead of sending
  // it.
  setenv("JIV_TRACKER_LINEAR_API_KEY", "  ", 1);
  EXPECT_EQ(LinearTracker::from_env()->list_open().error().kind, TrackerError::Kind::Invalid);
  // TearDown restores only TMPDIR, so the test removes both variables itself; left set, they would
  // reach later tests in the same process.
  unsetenv("JIV_TRACKER_LINEAR_API_KEY");
  unsetenv("JIV_TRACKER_LINEAR_TEAM");
}
