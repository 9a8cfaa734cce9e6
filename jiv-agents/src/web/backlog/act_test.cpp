#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "board/backlog_model/testing/fixtures.h"
#include "web/backlog/backlog.h"

namespace jiv::web {
namespace {

using backlog_model::testing::inputs_of;

// The wrong tokens below also have 64 characters, so they differ in content and not in length.
const std::string kActToken(64, 'c');

// A loopback bridge whose acts are planned against fixed rows and whose runs are recorded.
struct ActFixture {
  // gather copies fatal and backend into the inputs when it runs, so a test sets them before its
  // first post.
  std::optional<std::string> fatal;
  std::string backend = "graph";
  std::vector<Planned> runs;
  AppState app;

  ActFixture() {
    app.token = std::make_shared<const std::string>(kActToken);
    app.writable = true;
    app.layout_agents = [] { return std::vector<proto::AgentRow>{}; };
    ModelSources s;
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.version = [] { return std::optional<std::int64_t>(1); };
    // The lambda captures this, so a fixture must stay where it was built and not be copied or
    // moved.
    s.gather = [this](std::vector<proto::AgentRow>) {
      // n-1 is free and n-2 is claimed, which is what the 409 cases rely on; any other id is
      // unknown.
      auto in = inputs_of({R"({"id":"n-1","title":"Free","status":"ready","project":"p"})",
                           R"({"id":"n-2","title":"Claimed","status":"claimed","project":"p"})"});
      // Equal to the number the version source above reports.
      in.store_version = 1;
      in.fatal = fatal;
      in.backend = backend;
      return in;
    };
    s.read_sources = [](backlog_model::Inputs&, bool) {};
    app.model_cache = std::make_shared<ModelCache>(std::move(s));
  }

  // The defaults form a request that passes the guard and the token, so a test overrides just the
  // part it is about. A token of nullopt sends an empty query.
  Response post(const std::string& body, std::optional<std::string> token = kActToken,
                std::optional<std::string> content_type = "application/json",
                std::optional<std::string> host = "127.0.0.1:8722", std::optional<std::string> origin = std::nullopt) {
    query_ = token ? "t=" + *token : "";
    WriteRequest r;
    r.query = query_;
    r.content_type = std::move(content_type);
    r.host = std::move(host);
    r.origin = std::move(origin);
    r.body = body;
    // Stands in for run_planned. The fixed notice lets a test see that the runner's outcome is
    // what reaches the body.
    return backlog_act(app, r, [this](const Planned& p, std::string_view) {
      runs.push_back(p);
      return ActOutcome{true, "ran"};
    });
  }

 private:
  std::string query_;
};

// A dispatch gives an empty list, so a wrong kind of plan shows up as a failed comparison and not
// as an exception.
std::vector<std::string> verb_args(const Planned& p) {
  const auto* v = std::get_if<Planned::Verb>(&p.what);
  return v ? v->args : std::vector<std::string>{};
}

// The status tells the stage: 415 for the content type, 400 for text that is not JSON, 422 for
// JSON that is not a valid act. The case with a charset parameter gets as far as 422, so
// parameters do not spoil the type.
TEST(BacklogAct, TheBodyIsDecodedBeforeTheGuardAndTheToken) {
  struct Case {
    std::string name, body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string starts;
  } cases[] = {
      {"no JSON type", R"({"act":"rank","id":"n-1","place":"top"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no type at all", R"({"act":"rank","id":"n-1","place":"top"})", std::nullopt, 415, "Expected request"},
      {"not JSON", "{nope", "application/json", 400, "Failed to parse the request body as JSON"},
      {"rank without place", R"({"act":"rank","id":"n-1"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `place`"},
      {"unknown act", R"({"act":"delete","id":"n-1"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `delete`"},
      {"duplicate id", R"({"act":"target","id":"n-1","id":"n-2"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `id`"},
      {"id not a string", R"({"act":"target","id":5})", "application/json; charset=utf-8", 422,
       "Failed to deserialize the JSON body into the target type: id: invalid type"},
      {"not an object", R"(["rank"])", "application/json", 422, "Failed to deserialize the JSON body"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the recorded runs of one from hiding in another.
    ActFixture f;
    // A wrong token and a foreign Host: the body's refusal still comes first.
    const auto r = f.post(c.body, std::string(64, 'x'), c.content_type, "evil.example");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Compared by its start, since the parser's own message or a longer explanation may follow.
    EXPECT_TRUE(r.body.starts_with(c.starts)) << c.name << ": " << r.body;
    EXPECT_TRUE(f.runs.empty());
  }
}

TEST(BacklogAct, TheGuardThenTheTokenRefuseBeforeAnythingRuns) {
  // The unknown key extra is there on purpose: the same body gets 200 at the end of this test, so
  // such keys are tolerated.
  const std::string body = R"({"act":"rank","id":"n-1","place":"top","extra":1})";
  struct Case {
    std::string name;
    bool writable;
    std::optional<std::string> host, origin, token;
    unsigned status;
    std::string text;
  } cases[] = {
      {"read-only bridge", false, "127.0.0.1:8722", std::nullopt, kActToken, 403,
       "the bridge is read-only: it is not bound to loopback"},
      {"foreign host", true, "evil.example", std::nullopt, kActToken, 403, "write refused: Host does not name loopback"},
      {"https origin", true, "127.0.0.1:8722", "https://127.0.0.1:8722", kActToken, 403,
       "write refused: Origin does not name loopback"},
      {"foreign origin", true, "localhost:8722", "http://evil.example", kActToken, 403,
       "write refused: Origin does not name loopback"},
      {"wrong token", true, "127.0.0.1:8722", std::nullopt, std::string(64, 'd'), 401, "invalid or missing token"},
      {"no token", true, "127.0.0.1:8722", std::nullopt, std::nullopt, 401, "invalid or missing token"},
  };
  // Each case spoils one thing of a request that would pass, so the expected text names the check
  // that stopped it. The https case uses the right address and port, which shows that the scheme
  // counts too.
  for (const auto& c : cases) {
    ActFixture f;
    f.app.writable = c.writable;
    const auto r = f.post(body, c.token, "application/json", c.host, c.origin);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    EXPECT_TRUE(f.runs.empty()) << c.name;
  }
  ActFixture f;
  // The counterpart of the cases above: localhost is accepted as a name for loopback in both Host
  // and Origin.
  const auto passed = f.post(body, kActToken, "application/json", "localhost:8722", "http://localhost:8722");
  EXPECT_EQ(passed.status, 200u) << passed.body;
  EXPECT_EQ(f.post(body).status, 200u) << "no Origin passes the guard";
}

// These requests pass the guard and the token and fail against the model or on their values. The
// refused place comes back quoted as JSON, so a quote inside it appears with a backslash.
TEST(BacklogAct, ThePlanRefusals) {
  struct Case {
    std::string name, body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"middle", R"({"act":"rank","id":"n-1","place":"middle"})", 400, R"(unknown place "middle")"},
      {"quoted place", R"({"act":"rank","id":"n-1","place":"a\"b"})", 400, R"(unknown place "a\"b")"},
      {"blank evidence", R"({"act":"encounter","id":"n-1","evidence":" \t\n "})", 400,
       "encounter: evidence is required; name what the node cost"},
      {"claimed blueprint", R"({"act":"blueprint","id":"n-2"})", 409,
       "n-2 is already being worked; open its session instead"},
      {"claimed target", R"({"act":"target","id":"n-2"})", 409, "n-2 is already being worked; open its session instead"},
      {"unknown node", R"({"act":"target","id":"n-9"})", 404, "no node n-9"},
  };
  for (const auto& c : cases) {
    ActFixture f;
    const auto r = f.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.text) << c.name;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    EXPECT_TRUE(f.runs.empty()) << c.name;
  }
  // With a fatal model error the acts tried here all get 503 and its text, although n-1 is in the
  // rows.
  ActFixture down;
  down.fatal = "graph store unavailable: gone";
  for (const char* body : {R"({"act":"rank","id":"n-1","place":"top"})", R"({"act":"target","id":"n-1"})",
                           R"({"act":"encounter","id":"n-1","evidence":"x"})"}) {
    const auto r = down.post(body);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, "graph store unavailable: gone");
  }
  // The same rank request that passes on the graph backend is refused here, with the reason the
  // model gives for this backend.
  ActFixture tracker;
  tracker.backend = "linear";
  const auto moves = tracker.post(R"({"act":"rank","id":"n-1","place":"top"})");
  EXPECT_EQ(moves.status, 409u);
  EXPECT_EQ(moves.body, "linear takes no rank writes");
}

// Five accepted posts go to one fixture, so the index into runs below follows the order of the
// posts.
TEST(BacklogAct, ThePlansAreTheVerbsAndTheDispatch) {
  ActFixture f;
  EXPECT_EQ(f.post(R"({"act":"rank","id":"n-1","place":"top"})").status, 200u);
  EXPECT_EQ(f.post(R"({"act":"rank","id":"n-1","place":"bottom"})").status, 200u);
  // The outer blanks are trimmed, while the inner dashes and spaces must stay within one argument.
  const auto up = f.post(R"({"act":"encounter","id":"n-1","evidence":"  cost me --an hour  "})");
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.content_type, "application/json");
  EXPECT_TRUE(up.no_store);
  EXPECT_EQ(up.body, R"({"ok":true,"notice":"ran"})");
  EXPECT_EQ(f.post(R"({"act":"blueprint","id":"n-1"})").status, 200u);
  EXPECT_EQ(f.post(R"({"act":"target","id":"n-1"})").status, 200u);
  ASSERT_EQ(f.runs.size(), 5u);
  EXPECT_EQ(verb_args(f.runs[0]), (std::vector<std::string>{"backlog", "rank", "n-1", "--top", "--operator"}));
  EXPECT_EQ(verb_args(f.runs[1]), (std::vector<std::string>{"backlog", "rank", "n-1", "--bottom", "--operator"}));
  EXPECT_EQ(verb_args(f.runs[2]), (std::vector<std::string>{"backlog", "encounter", "n-1", "--operator", "--evidence",
                                                            "cost me --an hour"}));
  // std::get throws when the plan is not a dispatch, so the kind is checked along with the id.
  const auto& blueprint = std::get<Planned::Dispatch>(f.runs[3].what);
  EXPECT_EQ(blueprint.id, "n-1");
  EXPECT_TRUE(blueprint.blueprint);
  // Blueprint and target plan the same dispatch and differ in this flag alone.
  EXPECT_FALSE(std::get<Planned::Dispatch>(f.runs[4].what).blueprint);
}

// The verb runs as the `jiv` stand-in; its answer becomes `ok` and the notice.
TEST(BacklogAct, AVerbsExitAndSilenceBecomeTheAnswer) {
  using Knobs = std::map<std::string, std::optional<std::string>>;
  // The exit code decides ok and the output gives the notice. A silent child gets a fixed text for
  // each outcome, and a failing one may explain itself on standard error.
  struct Case {
    Knobs knobs;
    bool ok;
    std::string notice;
  } cases[] = {
      {{{"FAKE_JIV_EXIT", "0"}}, true, "updated"},
      {{{"FAKE_JIV_EXIT", "1"}}, false, "the verb refused"},
      {{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", "ranked n-1 to the top\n"}}, true, "ranked n-1 to the top"},
      {{{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDERR", "jiv: backlog needs the Python front end (jiv-py), which is not installed\n"}},
       false, "jiv: backlog needs the Python front end (jiv-py), which is not installed"},
  };
  for (const auto& c : cases) {
    Knobs knobs = c.knobs;
    // Enters the knobs a case does not set as nullopt, so each case states both streams.
    for (const char* k : {"FAKE_JIV_STDOUT", "FAKE_JIV_STDERR"})
      if (!knobs.count(k)) knobs[k] = std::nullopt;
    testing::JivStandIn jiv(knobs);
    // Called directly, because the fixture's recording runner would take its place.
    const auto out = run_planned(Planned{Planned::Verb{{"backlog", "encounter", "n-1", "--operator", "--evidence", "a b"}}}, "n-1");
    EXPECT_EQ(out.ok, c.ok) << c.notice;
    EXPECT_EQ(out.notice, c.notice);
    EXPECT_EQ(act_response(out).body, json_text::compact_dumps(json_text::Json{{"ok", c.ok}, {"notice", c.notice}}, false));
  }
  std::ifstream log(testing::tree() / "fake" / "calls.jsonl");
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find(R"("--evidence","a b")"), std::string::npos) << "the evidence is one argument: " << all.str();
}

TEST(BacklogAct, AFailedDispatchStillAnswersOkWithItsNotice) {
  using Knobs = std::map<std::string, std::optional<std::string>>;
  // The node read exits 1: the dispatch says so, and the act itself went through.
  testing::JivStandIn jiv(Knobs{{"FAKE_JIV_EXIT", "1"}, {"FAKE_JIV_STDOUT", std::nullopt}, {"FAKE_JIV_STDERR", std::nullopt}});
  // ok stays true although the child failed; the notice is where the failure is told.
  const auto out = run_planned(Planned{Planned::Dispatch{"n-1", true}}, "n-1");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.notice, "grab work failed: the node read produced no answer");
  // A read without an id names that.
  testing::JivStandIn no_id(Knobs{{"FAKE_JIV_EXIT", "0"}, {"FAKE_JIV_STDOUT", R"({"title":"x"})"}, {"FAKE_JIV_STDERR", std::nullopt}});
  // This read exits 0 with valid JSON, so the missing id is what stops the dispatch, and the
  // notice differs from that of a failed read.
  EXPECT_EQ(run_dispatch_one("n-1", false), "grab work failed: the node record carried no id");
}

}  // namespace
}  // namespace jiv::web
