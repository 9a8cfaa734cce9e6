#include "mux/yard/yard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <csignal>
#include <string>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::yard_overlay;

namespace {

TEST(YardParse, EmptyPayloadsAreUsableAndHoldNoCitizens) {
  for (const char* text : {"{}", R"({"citizens":[]})", R"({"other":1,"citizens":[]})"}) {
    const auto got = parse(text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(got->empty()) << text;
  }
}

TEST(YardParse, AMinimalCitizenTakesEveryDefault) {
  const auto got = parse(R"({"citizens":[{"id":"c1","name":"ada","extra":[1]}]})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& c = (*got)[0];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.name, "ada");
  EXPECT_EQ(c.harness, std::nullopt);
  EXPECT_EQ(c.species, 0u);
  EXPECT_EQ(c.rarity, "");
  EXPECT_EQ(c.role_level, 0u);
  EXPECT_FALSE(c.first_sighting);
}

TEST(YardParse, AFullCitizenKeepsEveryFieldInPayloadOrder) {
  const auto got = parse(
      R"({"citizens":[{"id":"a","name":"Ada","harness":"codex","species":17,"rarity":"rare","role_level":4,)"
      R"("first_sighting":true},{"id":"b","name":"bo","harness":null}]})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].harness, "codex");
  EXPECT_EQ((*got)[0].species, 17u);
  EXPECT_EQ((*got)[0].rarity, "rare");
  EXPECT_EQ((*got)[0].role_level, 4u);
  EXPECT_TRUE((*got)[0].first_sighting);
  EXPECT_EQ((*got)[1].name, "bo");
  EXPECT_EQ((*got)[1].harness, std::nullopt);
}

TEST(YardParse, OneBadCitizenRefusesTheWholePayload) {
  for (const char* text : {
           R"({"citizens":[{"id":"a","name":"ok"},{"id":"b","name":"x","species":18}]})",
           R"({"citizens":[{"id":"a","name":"ok"},{"id":"b"}]})",
           R"({"citizens":[{"name":"no id"}]})",
           R"({"citizens":[{"id":"a","name":"x","species":-1}]})",
           R"({"citizens":[{"id":"a","name":"x","species":"3"}]})",
           R"({"citizens":[{"id":"a","name":"x","role_level":4294967296}]})",
           R"({"citizens":[{"id":"a","name":"x","first_sighting":1}]})",
           R"({"citizens":[{"id":"a","name":"x","harness":5}]})",
           R"({"citizens":[{"id":"a","name":"x","name":"y"}]})",
           R"({"citizens":[],"citizens":[]})",
           R"({"citizens":{}})",
           R"({"citizens":[1]})",
           R"([])",
           "not json",
           R"({"citizens":[]} trailing)",
       })
    EXPECT_FALSE(parse(text)) << text;
}

fs::path yard_stand_in(const std::string& name, const std::string& body) {
  const fs::path program = jiv::testing::tree() / "yard-fetch" / name;
  jiv::testing::write_file(program, "#!/bin/sh\n" + body);
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(YardFetch, OnlyACleanExitInTimeGivesCitizens) {
  const std::string payload = R"({"citizens":[{"id":"a","name":"ada","species":3}]})";
  const auto good = yard_stand_in(
      "good", "[ \"$*\" = 'agents yard --json' ] || exit 3\necho noise >&2\nprintf '%s' '" + payload + "'\n");
  const auto got = fetch(good.string(), std::chrono::seconds(30));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].species, 3u);
  const auto failing = yard_stand_in("failing", "printf '%s' '" + payload + "'\nexit 1\n");
  EXPECT_FALSE(fetch(failing.string(), std::chrono::seconds(30)));
  EXPECT_FALSE(fetch((jiv::testing::tree() / "yard-fetch" / "absent").string(), std::chrono::seconds(30)));
}

TEST(YardFetch, AChildPastTheBoundIsKilledAndGivesNone) {
  const fs::path pid_file = jiv::testing::tree() / "yard-fetch" / "slow.pid";
  const auto slow = yard_stand_in("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  EXPECT_FALSE(fetch(slow.string()));
  const pid_t pid = static_cast<pid_t>(std::stol(jiv::testing::read_file(pid_file)));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
