#include "merge/main_ci/main_ci.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::main_ci {
namespace {

using json_text::Json;

TEST(MainCi, RenderFollowsTheReadingsShape) {
  struct Case {
    std::optional<Json> value;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "-"},
      {Json(nullptr), "-"},
      {Json("odd"), "odd"},
      {Json::parse(R"({"verdict":"green"})"), "green"},
      {Json::parse(R"({"verdict":"red","workflow":"ci","sha":"abc1234"})"), "red (ci at abc1234)"},
      {Json::parse(R"({"workflow":7})"), "unknown (unknown at unknown)"},
      {Json::parse(R"({"verdict":"red","workflow":"ci","sha":"a","platform_incident":[{"status":"investigating","updated_at":"2026-01-01T00:00:00Z"}]})"),
       "red (ci at a) GitHub Actions incident: investigating since 2026-01-01T00:00:00Z"},
      {Json::parse(R"({"verdict":"red","platform_incident":null})"),
       "red GitHub Actions incident: unknown since unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(main_ci_render(c.value), c.text) << (c.value ? c.value->dump() : "absent");
}

TEST(MainCi, StaleLinesAgeFromCreation) {
  auto now = *time_text::parse_rfc3339("2026-01-10T12:00:00Z");
  Json stale = Json::parse(R"([
    {"workflow":"ci","sha":"a1","created_at":"2026-01-08T12:00:00Z"},
    {"workflow":"ci","sha":"a2","created_at":"2026-01-08T12:00:01Z"},
    {"workflow":"ci","sha":"a3","created_at":"2026-01-10T11:00:00Z"},
    {"workflow":"ci","sha":"a4","created_at":"2026-01-10T11:30:00Z"},
    {"sha":"a5","created_at":"yesterday"},
    {"workflow":"ci"}
  ])");
  std::vector<std::string> want = {
      "main ci stale: ci at a1 (2d old)",         "main ci stale: ci at a2 (47h old)",
      "main ci stale: ci at a3 (1h old)",         "main ci stale: ci at a4 (<1h old)",
      "main ci stale: unknown at a5 (age unknown)", "main ci stale: ci at unknown (age unknown)",
  };
  EXPECT_EQ(main_ci_stale_lines(stale, now), want);
  EXPECT_TRUE(main_ci_stale_lines(Json("x"), now).empty());
}

TEST(MainCi, StaleTokensAreTheRecentFailedAndCancelledRuns) {
  using std::chrono::hours;
  const auto now = *time_text::parse_rfc3339("2026-03-01T00:00:00Z");
  const auto cutoff = now - kStaleTokenWindow;
  auto run = [](const char* text) { return std::optional<Json>(Json::parse(text)); };
  const std::vector<std::optional<Json>> candidates{
      run(R"({"name":"ci","head_sha":"a1","status":"completed","conclusion":"failure","created_at":"2026-02-28T00:00:00Z"})"),
      std::nullopt,
      run(R"({"name":"ci","head_sha":"b2","status":"completed","conclusion":"cancelled","created_at":"2026-02-09T00:00:00Z"})"),
      run(R"({"name":"lint","head_sha":"c3","status":"completed","conclusion":"cancelled"})"),
      run(R"({"name":"ci","head_sha":"d4","status":"completed","conclusion":"success","created_at":"2026-02-28T00:00:00Z"})"),
      run(R"({"name":"ci","head_sha":"e5","status":"in_progress","created_at":"2026-02-28T00:00:00Z"})"),
      run(R"({"status":"completed","conclusion":"timed_out","created_at":"yesterday"})"),
      run(R"({"name":"edge","head_sha":"f6","status":"completed","conclusion":"failure","created_at":"2026-02-15T00:00:00Z"})"),
      run(R"({"name":"old","head_sha":"g7","status":"completed","conclusion":"failure","created_at":"2026-02-14T23:59:59Z"})"),
      run(R"({"name":"skip","status":"completed","conclusion":"skipped"})"),
  };
  std::vector<std::string> got;
  for (const auto& t : main_ci_token_from_pages(candidates, cutoff)) got.push_back(t.dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"workflow":"ci","sha":"a1","created_at":"2026-02-28T00:00:00Z"})",
                     R"({"workflow":"lint","sha":"c3","created_at":""})",
                     R"({"workflow":"unknown","sha":"unknown","created_at":"yesterday"})",
                     R"({"workflow":"edge","sha":"f6","created_at":"2026-02-15T00:00:00Z"})",
                 }));
  EXPECT_TRUE(main_ci_token_from_pages({}, cutoff).empty());
}

TEST(GhIncident, IncidentLine) {
  struct Case {
    const char* incidents;
    const char* line;
  };
  for (const auto& c : std::vector<Case>{
           {R"([{"status":"investigating","updated_at":"2026-01-02T03:04:05Z"},{"status":"x"}])",
            "GitHub Actions incident: investigating since 2026-01-02T03:04:05Z"},
           {R"([{"status":7}])", "GitHub Actions incident: unknown since unknown"},
           {R"([])", "GitHub Actions incident: unknown since unknown"},
           {R"({"status":"investigating","updated_at":"t"})", "GitHub Actions incident: unknown since unknown"},
       }) {
    EXPECT_EQ(::jiv::gh_incident::incident_line(*json_text::parse(c.incidents)), c.line) << c.incidents;
  }
}

TEST(GhIncident, CancelledBeforeARunner) {
  auto jobs = [](std::initializer_list<const char*> texts) {
    std::vector<Json> out;
    for (const char* t : texts) out.push_back(*json_text::parse(t));
    return out;
  };
  struct Case {
    std::vector<Json> jobs;
    bool cancelled;
  };
  for (const auto& c : std::vector<Case>{
           {jobs({R"({"conclusion":"cancelled","runner_name":""})"}), true},
           {jobs({R"({"conclusion":"cancelled","runner_name":null,"started_at":""})",
                  R"({"conclusion":"cancelled","started_at":3})"}),
            true},
           {jobs({R"({"conclusion":"cancelled","runner_name":"","started_at":"2026-01-01T00:00:00Z"})"}), false},
           {jobs({R"({"conclusion":"cancelled"})", R"({"conclusion":"cancelled","runner_name":"r1"})"}), false},
           {jobs({R"({"conclusion":"failure"})"}), false},
           {{}, false},
       }) {
    EXPECT_EQ(::jiv::gh_incident::cancelled_no_runner(c.jobs), c.cancelled);
  }
}

TEST(MainCiRedRun, ARedReadingNamesItsWorkflowAndSha) {
  using Run = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Run> cases[] = {
      {R"({"verdict":"red","workflow":"ci","sha":"abc"})", Run{{"ci", "abc"}}},
      {R"({"verdict":"green","workflow":"ci","sha":"abc"})", std::nullopt},
      {R"({"verdict":"red","workflow":"ci"})", std::nullopt},
      {R"({"verdict":"red","workflow":3,"sha":"abc"})", std::nullopt},
      {R"(["red"])", std::nullopt},
  };
  for (const auto& [reading, run] : cases) EXPECT_EQ(main_ci_red_run(*json_text::parse(reading)), run) << reading;
  // No reading is cached by this build, so main never reads red.
  EXPECT_EQ(main_ci_reading_cached("/r"), std::nullopt);
}

}  // namespace
}  // namespace jiv::main_ci
