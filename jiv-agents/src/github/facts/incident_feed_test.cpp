/*
 * Serves made-up feeds through a fake curl and checks which incidents survive, how they are shaped
 * and that failures end as null. The fixture puts the fake on PATH before each test, and each test
 * writes a feed body before it calls platform_incident.
 */
#include "github/facts/incident_feed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::pr_status_facts {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

// The `curl` stand-in on the search path, serving the feed from a body file.
struct IncidentFeed : ::testing::Test {
  fs::path fake = testing::tree() / "fake";
  // Empty until SetUp fills it; as a member it outlives the test body, so every call there meets
  // the fake curl.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    env.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", testing::fake_bin("curl").parent_path().string() + ":/usr/bin:/bin"},
        {"JIV_FAKE_DIR", fake.string()}});
  }
  // A second call in one test replaces the feed, which the failure cases rely on.
  void feed(const std::string& body) { testing::write_file(fake / "curl" / "body", body); }
};

// Three of the nine entries pass. The first matches by name in mixed case, the second only by an
// update text, and the last has a number as its name, so the summary gets an empty one. Git
// operations drops out because its update body is a number and is not searched.
TEST_F(IncidentFeed, OpenActionsIncidentsOnly) {
  feed(R"({"incidents":[
    {"name":"Degraded GitHub ACTIONS runs","status":"investigating","created_at":"c1",
     "incident_updates":[{"created_at":"u1","body":"x"},{"created_at":"u0"}]},
    {"name":"Pages slow","status":"identified","created_at":"c2","incident_updates":[{"body":"Actions too"}]},
    {"name":"Actions fixed","status":"resolved"},
    {"name":"Actions done","status":"completed"},
    {"name":"Actions review","status":"postmortem"},
    {"name":"Git operations","status":"monitoring","incident_updates":[{"body":7}]},
    {"name":"actions no status"},
    {"name":"Actions empty status","status":""},
    {"name":5,"status":"investigating","incident_updates":[{"body":"GitHub Actions"}]}]})");
  // Comparing dumped text also fixes the order of the keys.
  EXPECT_EQ(platform_incident().dump(), Json::parse(R"([
    {"name":"Degraded GitHub ACTIONS runs","status":"investigating","created_at":"c1","updated_at":"u1"},
    {"name":"Pages slow","status":"identified","created_at":"c2","updated_at":null},
    {"name":"","status":"investigating","created_at":null,"updated_at":null}])").dump());
  // The feed was asked as curl -sf --max-time 5 on the status page's document.
  EXPECT_NE(testing::read_file(fake / "calls.jsonl")
                .find(R"(["-sf","--max-time","5","https://www.githubstatus.com/api/v2/incidents.json"])"),
            std::string::npos);
}

TEST_F(IncidentFeed, FiveMatchesGiveTheFirstThree) {
  Json incidents = Json::array();
  // The names run from Actions 0 to Actions 4, so finding Actions 2 in third place shows that feed
  // order is kept.
  for (int i = 0; i < 5; ++i)
    incidents.push_back(Json::object({{"name", "Actions " + std::to_string(i)}, {"status", "investigating"}}));
  feed(Json::object({{"incidents", incidents}}).dump());
  Json got = platform_incident();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["name"], "Actions 2");
}

TEST_F(IncidentFeed, EveryFailureIsNull) {
  struct Case {
    std::string name, body;
    std::map<std::string, std::optional<std::string>> knobs;
  };
  // The first two bodies hold an open, matching incident, so their null can come only from the
  // failing curl.
  for (const auto& c : std::vector<Case>{
           {"HTTP 503", R"({"incidents":[{"name":"Actions","status":"investigating"}]})", {{"FAKE_CURL_HTTP_STATUS", "503"}}},
           {"no network", R"({"incidents":[{"name":"Actions","status":"investigating"}]})", {{"FAKE_CURL_EXIT", "6"}}},
           {"not JSON", "<html>", {}},
           {"no incidents array", R"({"incidents":{}})", {}},
           {"nothing open", R"({"incidents":[{"name":"Actions","status":"resolved"}]})", {}},
       }) {
    feed(c.body);
    // Made anew for each case, so the knobs of one case do not reach the next.
    testing::EnvScope knobs(c.knobs);
    EXPECT_TRUE(platform_incident().is_null()) << c.name;
  }
}

}  // namespace
}  // namespace jiv::pr_status_facts
