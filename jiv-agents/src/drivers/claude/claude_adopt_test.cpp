#include "drivers/claude/claude_adopt.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "drivers/claude/claude_ask.h"

namespace jiv::claude_adopt {
namespace {

namespace fs = std::filesystem;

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

TEST_F(Transcript, ProviderOfTheFirstRouteServingTheModel) {
  const fs::path routes = testing::tree() / "routes";
  testing::write_file(routes / "c.json", R"({"env":{"ANTHROPIC_MODEL":"m-1","JIV_ROUTE_PROVIDER":"third"}})");
  testing::write_file(routes / "b.json", R"({"env":{"ANTHROPIC_MODEL":"m-1","JIV_ROUTE_PROVIDER":"second"}})");
  testing::write_file(routes / "a.json", R"({"env":{"ANTHROPIC_MODEL":"m-0","JIV_ROUTE_PROVIDER":"first"}})");
  testing::write_file(routes / "0.json.bak", R"({"env":{"ANTHROPIC_MODEL":"m-1","JIV_ROUTE_PROVIDER":"backup"}})");
  testing::write_file(routes / "00.json", "not json");
  testing::write_file(routes / "01.json", R"({"env":{"ANTHROPIC_MODEL":"m-2"}})");
  struct Case {
    const char* model;
    std::optional<std::string> want;
  } cases[] = {{"m-1", "second"}, {"m-0", "first"}, {"m-2", std::nullopt}, {"m-9", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(provider_from_route_settings(c.model), c.want) << c.model;
}

}  // namespace
}  // namespace jiv::claude_adopt
