#include "drivers/claude/claude_adopt.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_ask.h"

namespace jiv::claude_adopt {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

constexpr const char* kSid = "abcdef01-2345-4678-89ab-cdef01234567";

TEST(ClaudeCwdSlug, SlashesAndDotsBecomeDashes) {
  EXPECT_EQ(claude_ask::claude_cwd_slug("/home/u/.jiv/wt.a"), "-home-u--jiv-wt-a");
}

class Transcript : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(std::map<std::string, std::optional<std::string>>{
        {"JIV_CLAUDE_PROJECTS_DIR", (testing::tree() / "projects").string()},
        {"JIV_ROUTE_SETTINGS_DIR", (testing::tree() / "routes").string()}});
  }
  void write(const std::string& lines) {
    testing::write_file(testing::tree() / "projects/-p" / (std::string(kSid) + ".jsonl"), lines);
  }
  std::optional<testing::EnvScope> env_;
};

TEST_F(Transcript, ModelAndStampFromTheLastRecordsThatCarryThem) {
  struct Case {
    const char* what;
    std::string lines;  // empty: no transcript at all
    std::optional<std::string> model, stamp;
  } cases[] = {
      {"no transcript", "", std::nullopt, std::nullopt},
      {"last model wins, synthetic skipped",
       "{\"message\":{\"model\":\"m-1\"},\"timestamp\":\"t1\"}\n"
       "{\"message\":{\"model\":\"m-2\"},\"timestamp\":\"t2\"}\n"
       "{\"message\":{\"model\":\"<synthetic>\"},\"timestamp\":\"t3\"}\n",
       "m-2", "t3"},
      {"no model, torn last line", "{\"type\":\"user\",\"timestamp\":\"t1\"}\n{\"message\":{\"model\":\"m-",
       std::nullopt, "t1"},
      {"model not in a message object", "{\"model\":\"m-top\"}\n{\"message\":\"text\"}\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove_all(testing::tree() / "projects");
    if (!c.lines.empty()) write(c.lines);
    EXPECT_EQ(transcript_model(kSid), c.model) << c.what;
    EXPECT_EQ(transcript_stamp(kSid), c.stamp) << c.what;
  }
  // Only a session id of UUID shape names a transcript file.
  testing::write_file(testing::tree() / "projects/-p/short.jsonl", "{\"message\":{\"model\":\"m\"}}\n");
  EXPECT_EQ(transcript_model("short"), std::nullopt);
}

TEST_F(Transcript, ProviderOfTheRoutesServingTheModelWhenTheyAgree) {
  const fs::path routes = testing::tree() / "routes";
  testing::write_file(routes / "c.json", R"({"env":{"ANTHROPIC_MODEL":"m-1","JIV_ROUTE_PROVIDER":"third"}})");
  testing::write_file(routes / "b.json", R"({"env":{"ANTHROPIC_MODEL":"m-1","JIV_ROUTE_PROVIDER":"second"}})");
  testing::write_file(routes / "a.json", R"({"env":{"ANTHROPIC_MODEL":"m-0","JIV_ROUTE_PROVIDER":"first"}})");
  testing::write_file(routes / "a2.json", R"({"env":{"ANTHROPIC_MODEL":"m-0","JIV_ROUTE_PROVIDER":"first"}})");
  testing::write_file(routes / "a3.json", R"({"env":{"ANTHROPIC_MODEL":"m-0","JIV_ROUTE_PROVIDER":""}})");
  testing::write_file(routes / "0.json.bak", R"({"env":{"ANTHROPIC_MODEL":"m-3","JIV_ROUTE_PROVIDER":"backup"}})");
  testing::write_file(routes / "00.json", "not json");
  testing::write_file(routes / "01.json", R"({"env":{"ANTHROPIC_MODEL":"m-2"}})");
  testing::write_file(routes / "02.json", R"({"env":{"ANTHROPIC_MODEL":"","JIV_ROUTE_PROVIDER":"blank"}})");
  struct Case {
    const char* model;
    std::optional<std::string> want;
  } cases[] = {{"m-1", std::nullopt},  // two providers claim it
               {"m-0", "first"},       // the same provider twice, and an empty one skipped
               {"m-2", std::nullopt},
               {"m-3", std::nullopt},  // only a file that is not .json names it
               {"m-9", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(provider_from_route_settings(c.model), c.want) << c.model;
}


TEST(ManifestField, TheFirstLineOfTheKeyDecides) {
  EXPECT_EQ(manifest_field("lead: \"\"\nlead: later\n", "lead"), std::nullopt);
  EXPECT_EQ(manifest_field("leader: x\n", "lead"), std::nullopt);
  EXPECT_EQ(manifest_field("---\n  team:   \"alpha\"\n---\n", "team"), "alpha");
  EXPECT_EQ(manifest_field("Team: a\nteam : b\n", "team"), std::nullopt) << "case and blanks before the colon matter";
  EXPECT_EQ(manifest_field("", "team"), std::nullopt);
}

TEST_F(Transcript, TitleAndNameOfASynthesizedRow) {
  const std::string sixty(60, 'a');
  write(R"({"type":"summary","summary":"   "})" "\n" R"({"type":"summary","summary":"  )" + sixty + R"(  "})" "\n" R"({"type":"summary","summary":"second"})" "\n");
  EXPECT_EQ(transcript_title_in(testing::tree() / "projects", kSid), sixty);
  EXPECT_EQ(synthesized_entry_name(kSid, "abcdef01"), std::string(48, 'a'));
  // Two-byte characters: 48 of them are 96 bytes, never a cut inside one.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "\xc3\xa9";
  write(R"({"type":"summary","summary":")" + wide + R"("})" "\n");
  EXPECT_EQ(synthesized_entry_name(kSid, "abcdef01"), wide.substr(0, 96));
  EXPECT_EQ(synthesized_entry_name("bcdef012-2345-4678-89ab-cdef01234567", "bcdef012"), "t-bcdef012");
}

TEST_F(Transcript, ActivityIsTheModificationTimeUnlessItIsAhead) {
  write("{}\n");
  const fs::path file = testing::tree() / "projects/-p" / (std::string(kSid) + ".jsonl");
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto a = transcript_activity(kSid);
  ASSERT_TRUE(a);
  EXPECT_GE(a->age_secs, 3599u);
  EXPECT_EQ(a->at.size(), std::string("2026-01-01T00:00:00Z").size());
  EXPECT_EQ(a->at.back(), 'Z');
  fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(transcript_activity(kSid));
  EXPECT_FALSE(transcript_activity("bcdef012-2345-4678-89ab-cdef01234567"));
}

TEST_F(Transcript, RouteFilesAndTheGatesProvider) {
  const fs::path routes = testing::tree() / "routes";
  testing::write_file(routes / "a.json", R"({"env":{"ANTHROPIC_MODEL":"m-1","JIV_ROUTE_PROVIDER":"zai"}})");
  testing::write_file(routes / "B.JSON", R"({"env":{"ANTHROPIC_MODEL":"m-2","JIV_ROUTE_PROVIDER":"upper"}})");
  testing::write_file(routes / ".json", R"({})");
  testing::write_file(routes / "bad.json", "not json");
  fs::create_directories(routes / "dir.json");
  auto files = route_settings_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first.filename(), "a.json");
  struct Case {
    std::optional<std::string> env;
    Json params;
    std::optional<std::string> want;
  } cases[] = {
      {"  ", Json{{"model", "m-1"}}, "zai"},
      {" other ", Json{{"model", "m-1"}}, "other"},
      {std::nullopt, Json{{"model", "m-2"}}, std::nullopt},
      {std::nullopt, Json{{"model", 5}}, std::nullopt},
      {std::nullopt, Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::EnvScope e("JIV_ROUTE_PROVIDER", c.env);
    EXPECT_EQ(gate_route_provider(c.params), c.want) << json_text::compact_dumps(c.params);
  }
}

}  // namespace
}  // namespace jiv::claude_adopt
