/*
 * Drives the page, model and node routes and the model cache by direct function calls, without a
 * running bridge. Each test builds a BoardFixture, whose scripted clock, store version, rows and
 * fatal text feed the ModelSources closures that model_inputs calls. Tests change those fields
 * between requests and compare the counters, which is how a cached answer is told from a fresh
 * gather. The BacklogRoutes tests look at status, body and query reading; the BacklogCache tests
 * look at when the shared entry is reused, rebuilt or bypassed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json_text/json_text.h"
#include "board/backlog_model/testing/fixtures.h"
#include "web/backlog/backlog.h"

namespace jiv::web {
namespace {

using backlog_model::testing::inputs_of;
using Clock = std::chrono::steady_clock;

// Sixty-four characters long, so a refusal case can cut it to 63, change the last one, or append a
// 65th.
const std::string kToken(64, 'a');

// A bridge whose board inputs come from a counting, scripted world.
struct BoardFixture {
  // Time moves only when a test advances it, so the age of a cache entry is exact.
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  // Feeds both the version source and the gathered inputs. Empty stands for a version that cannot
  // be read.
  std::optional<std::int64_t> store_version = 7;
  // When set, the gathered inputs carry it, and model_inputs returns them without filling the
  // cache.
  std::optional<std::string> fatal;
  // An engaged but empty list is a roster with no agents. Only nullopt counts as a missing roster
  // and brings the kNoRoster warning.
  std::optional<std::vector<proto::AgentRow>> roster = std::vector<proto::AgentRow>{};
  int gathers = 0, version_reads = 0, question_reads = 0;
  // The markup in the first title lets a test check that it reaches the JSON unchanged. Entries
  // must be valid JSON, because gather dereferences the parse result unchecked.
  std::vector<std::string> rows = {
      R"({"id":"n-1","title":"First <img src=x onerror=alert(1)>","status":"ready","project":"p","priority":"p1"})",
      R"({"id":"n-2","title":"Claimed","status":"claimed","project":"p"})"};
  AppState app;

  // The closures capture this, so a copied fixture would still read and count in the original.
  // Tests use each fixture where it was built.
  BoardFixture() {
    app.token = std::make_shared<const std::string>(kToken);
    app.writable = true;
    app.layout_agents = [this] { return roster; };
    ModelSources s;
    s.now = [this] { return now; };
    s.version = [this] {
      ++version_reads;
      return store_version;
    };
    // The roster argument is ignored: the missing-roster warning is added by model_inputs, not by
    // the gather.
    s.gather = [this](std::vector<proto::AgentRow>) {
      ++gathers;
      backlog_model::Inputs in;
      for (const auto& r : rows) in.rows.push_back(*json_text::parse(r));
      in.flow = *json_text::parse(R"({"available":false,"reason":"test"})");
      in.store_version = store_version;
      in.fatal = fatal;
      return in;
    };
    // A rebuild calls this with questions false, which must not count; only a search about
    // questions passes true.
    s.read_sources = [this](backlog_model::Inputs& in, bool questions) {
      if (!questions) return;
      ++question_reads;
      in.question_nodes = std::unordered_set<std::string>{"n-1"};
    };
    app.model_cache = std::make_shared<ModelCache>(std::move(s));
  }
  Response model(const std::string& query) { return backlog_model(app, query); }
  Response node(const std::string& query) { return backlog_node(app, query); }
  Response page(const std::string& query) { return web::backlog(app, query); }
};

std::string t() { return "t=" + kToken; }

// A body that does not parse records a failure and yields a null value, so the test carries on
// instead of dereferencing nothing.
json_text::Json body_json(const Response& r) {
  auto v = json_text::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json_text::Json();
}

TEST(BacklogRoutes, EveryReadRouteRefusesATokenThatIsNotTheWholeToken) {
  const std::string prefix = "t=" + kToken.substr(0, 63);
  const std::string one_wrong = "t=" + kToken.substr(0, 63) + "b";
  // No token at all, one character short, right length with a wrong last character, and one
  // character too long.
  for (const std::string& bad : {std::string(), prefix, one_wrong, "t=" + kToken + "a"}) {
    BoardFixture f;
    for (const auto& r : {f.page(bad), f.model(bad), f.node(bad + "&id=n-1")}) {
      EXPECT_EQ(r.status, 401u) << bad;
      EXPECT_EQ(r.body, "invalid or missing token");
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
    EXPECT_EQ(f.gathers, 0) << "nothing is read for a refused token";
  }
}

// Each route resolves a repeated key in its own way, so the same pair of tokens in the same order
// can pass one route and fail another.
TEST(BacklogRoutes, RepeatedTokensDecideByTheRouteReadingOfTheQuery) {
  BoardFixture f;
  const std::string wrong = "t=" + std::string(64, 'b');
  // The board route reads pairs: the first `t` decides.
  EXPECT_EQ(f.model(wrong + "&" + t()).status, 401u);
  EXPECT_EQ(f.model(t() + "&" + wrong).status, 200u);
  // The node route reads a map: the last `t` (and `id`) counts.
  EXPECT_EQ(f.node(wrong + "&" + t() + "&id=zz&id=n-1").status, 200u);
  EXPECT_EQ(f.node(t() + "&" + wrong + "&id=n-1").status, 401u);
  // The page refuses a repeated `t` as the query decoder does.
  const auto page = f.page(t() + "&" + t());
  EXPECT_EQ(page.status, 400u);
  EXPECT_TRUE(page.body.starts_with("Failed to deserialize query string")) << page.body;
  // The escape is malformed, so decoding fails before any token is compared: 400, not 401.
  EXPECT_EQ(f.model("t=%zz").status, 400u);
}

TEST(BacklogRoutes, ThePageIsStampedWritableOnItsFirstBodyOnlyOnALoopbackBridge) {
  BoardFixture f;
  const auto stamped = f.page(t() + "&other=1");
  ASSERT_EQ(stamped.status, 200u);
  EXPECT_EQ(stamped.content_type, "text/html; charset=utf-8");
  EXPECT_TRUE(stamped.no_store);
  const auto at = stamped.body.find("<body data-writable=\"true\">");
  ASSERT_NE(at, std::string::npos);
  // The attribute name starts at offset 6 from the tag, so a search from offset 7 can only find a
  // second stamp.
  EXPECT_EQ(stamped.body.find("data-writable", at + 7), std::string::npos);
  EXPECT_EQ(stamp_writable("<p><body>a</body><body>b"), "<p><body data-writable=\"true\">a</body><body>b");
  EXPECT_EQ(stamp_writable("<BODY class=x>"), "<BODY class=x>") << "only the plain tag is stamped";
  EXPECT_NE(stamped.body.find("nav class=\"jiv-nav\" data-current=\"backlog\""), std::string::npos);
  // The flag is read on each request, so flipping it on the same fixture changes the next page.
  f.app.writable = false;
  const auto plain = f.page(t());
  EXPECT_EQ(plain.body.find("data-writable"), std::string::npos);
  EXPECT_NE(plain.body.find("<body>"), std::string::npos);
}

TEST(BacklogRoutes, TheKeyTableIsAddedOnlyForKeysOne) {
  // The first keys value decides, and only the exact text 1 turns the table on: keys=1&keys=0
  // includes it, keys=0&keys=1 does not.
  struct Case {
    std::string keys;
    bool want;
  } cases[] = {{"keys=1", true}, {"keys=true", false}, {"keys=0", false}, {"", false}, {"keys=1&keys=0", true},
               {"keys=0&keys=1", false}};
  for (const auto& c : cases) {
    BoardFixture f;
    const auto r = f.model(t() + "&" + c.keys);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    const auto v = body_json(r);
    // An absent key and a null one both count as no table.
    EXPECT_EQ(v.contains("search_keys") && !v["search_keys"].is_null(), c.want) << c.keys;
  }
}

TEST(BacklogRoutes, TheBoardQueryRefusalsAreFourHundredsWithTheModelsText) {
  BoardFixture f;
  const auto grid = f.model(t() + "&view=grid");
  EXPECT_EQ(grid.status, 400u);
  EXPECT_EQ(grid.body, "unknown view 'grid'; use kanban or list");
  const auto lanes = f.model(t() + "&lanes=");
  ASSERT_EQ(lanes.status, 200u) << lanes.body;
  // An empty lanes value is accepted and answered as the project grouping.
  EXPECT_EQ(body_json(lanes)["query"]["lanes"], "project");
  // The value decodes to an opening quote that is never closed, which the board query refuses.
  EXPECT_EQ(f.model(t() + "&q=%22unclosed").status, 400u);
}

TEST(BacklogRoutes, TheBoardCarriesModelTextAsDataAndTheRosterWarning) {
  BoardFixture f;
  f.roster.reset();
  const auto r = f.model(t());
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("First <img src=x onerror=alert(1)>"), std::string::npos) << "titles pass through as JSON text";
  const auto errors = body_json(r)["errors"];
  EXPECT_NE(std::find(errors.begin(), errors.end(), kNoRoster), errors.end()) << r.body;
  // The second fixture keeps its empty but present roster, so the warning must be absent.
  BoardFixture g;
  EXPECT_EQ(g.model(t()).body.find(kNoRoster), std::string::npos);
}

TEST(BacklogRoutes, TheNodeRouteRefusalsAndItsView) {
  BoardFixture f;
  EXPECT_EQ(f.node(t()).body, "id is required");
  // An empty id is refused like a missing one, before any lookup could answer 404.
  EXPECT_EQ(f.node(t() + "&id=").status, 400u);
  const auto missing = f.node(t() + "&id=n-9");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "no node n-9");
  const auto found = f.node(t() + "&id=n-1");
  ASSERT_EQ(found.status, 200u);
  EXPECT_TRUE(found.no_store);
  EXPECT_EQ(body_json(found)["card"]["id"], "n-1");
}

TEST(BacklogRoutes, AnUnreadableStoreIsAnsweredAndNeverCached) {
  BoardFixture f;
  f.fatal = "graph store unavailable: no keeper";
  const auto r = f.node(t() + "&id=n-1");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, "graph store unavailable: no keeper");
  EXPECT_EQ(f.node(t() + "&id=n-1").status, 503u);
  // Two requests, two gathers: the fatal inputs were never stored.
  EXPECT_EQ(f.gathers, 2) << "the next request gathers again";
  const auto board = f.model(t());
  EXPECT_EQ(board.status, 200u) << "the board route answers the errors for the page to show";
  f.fatal.reset();
  EXPECT_EQ(f.node(t() + "&id=n-1").status, 200u);
  EXPECT_EQ(f.node(t() + "&id=n-1").status, 200u);
  // Two refused node requests and the board request gathered once each, the first readable request
  // made the fourth gather, and the last was served from the cache.
  EXPECT_EQ(f.gathers, 4) << "a readable store is cached again";
}

TEST(BacklogCache, ReusedWhileYoungAndTheVersionStandsRebuiltAtThirtySeconds) {
  BoardFixture f;
  const auto first = model_inputs(f.app);
  f.now += std::chrono::seconds(29);
  // Equal pointers mean the same shared entry was handed out, not merely equal contents.
  EXPECT_EQ(model_inputs(f.app), first);
  EXPECT_EQ(f.gathers, 1);
  EXPECT_EQ(f.version_reads, 1);
  f.now += std::chrono::seconds(1);
  // At exactly 30 s the age is no longer below the limit, so the entry is dropped without asking
  // for the version.
  EXPECT_NE(model_inputs(f.app), first) << "an entry 30 s old is rebuilt though the version stands";
  EXPECT_EQ(f.gathers, 2);
  // The new entry has age zero here, so only the move from version 7 to 8 can cause the third
  // gather.
  f.store_version = 8;
  model_inputs(f.app);
  EXPECT_EQ(f.gathers, 3) << "a changed version rebuilds";
}

TEST(BacklogCache, AnUnknownVersionIsReusedWithoutAskingAndAFailedReadRebuilds) {
  BoardFixture f;
  f.store_version.reset();
  const auto first = model_inputs(f.app);
  EXPECT_EQ(model_inputs(f.app), first);
  // An entry gathered without a version has nothing to compare, so its age alone decides.
  EXPECT_EQ(f.version_reads, 0);
  f.now += std::chrono::seconds(30);
  // The rebuild due at 30 s now stores version 3, giving the next lookup something to compare.
  f.store_version = 3;
  const auto second = model_inputs(f.app);
  f.store_version.reset();  // the version read fails now
  EXPECT_NE(model_inputs(f.app), second);
  // One gather for the unversioned entry, one for its age, and one because a failed version read
  // is treated as a change.
  EXPECT_EQ(f.gathers, 3);
}

// The fixture names n-1 as the only node with a question. Clock and version stand still, so both
// requests share one gather while the questions are read twice.
TEST(BacklogCache, QuestionsAreReadAfreshPerRequestAndNeverEnterTheCache) {
  BoardFixture f;
  for (int i = 0; i < 2; ++i) {
    const auto r = f.model(t() + "&q=has:question");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_NE(r.body.find("\"n-1\""), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("\"n-2\""), std::string::npos) << "only the node a question names";
  }
  EXPECT_EQ(f.question_reads, 2);
  EXPECT_EQ(f.gathers, 1);
  // The request filled in the questions on its own copy of the inputs; a write to the shared entry
  // would show here.
  EXPECT_FALSE(model_inputs(f.app)->question_nodes) << "the shared entry stays without questions";
  f.model(t() + "&q=s:ready");
  EXPECT_EQ(f.question_reads, 2) << "a search that does not ask for questions reads none";
}

}  // namespace
}  // namespace jiv::web
