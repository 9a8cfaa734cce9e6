#include "session/first_check/birth_handoff.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::first_check {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;

const std::string kBirth =
    R"({"ts":"2024-01-01T00:00:00Z","type":"agent_spawned","source":"agents","data":{"spawned_by_session":"s-1","name":"w"}})";

// The stand-in owner logs each call under the test's tree; the knobs pick its verdict.
std::map<std::string, std::optional<std::string>> owner_env(std::map<std::string, std::optional<std::string>> knobs = {}) {
  // try_emplace keeps a value the caller gave, such as a missing program or an explicit nullopt,
  // whereas the log directory below is always set to the test's own tree.
  knobs.try_emplace("JIV_AGENTS_BIN", jiv::testing::fake_bin("jiv-agents").string());
  knobs["JIV_FAKE_DIR"] = (tree() / "fake").string();
  knobs.try_emplace("FAKE_CLAIM_BIRTH_EXIT", std::nullopt);
  knobs.try_emplace("FAKE_CLAIM_BIRTH_HANG", std::nullopt);
  return knobs;
}

std::string calls() { return read_file(tree() / "fake" / "calls.jsonl"); }

TEST(BirthHandoff, OnlyABirthNamingItsSpawnerIsHandedOn) {
  EnvScope env(owner_env());
  struct Case {
    std::string line;
    bool due;
  } cases[] = {
      {kBirth, true},
      {R"({"type":"agent_spawned","data":{"spawned_by_session":null}})", false},
      {R"({"type":"agent_spawned","data":{}})", false},
      {R"({"type":"agent_spawned","data":{"spawned_by_session":7}})", false},
      {R"({"type":"agent_stopped","data":{"spawned_by_session":"s"}})", false},
      {R"({"type":"Agent_spawned","data":{"spawned_by_session":"s"}})", false},
      {R"([1])", false},
  };
  // `record` succeeds for all seven lines, due or not, so only the log can tell that six of them
  // never reached the owner.
  for (const auto& c : cases) {
    auto due = birth_hand_off_due(c.line);
    ASSERT_TRUE(due) << c.line;
    EXPECT_EQ(*due, c.due) << c.line;
    EXPECT_TRUE(record(tree() / "j.jsonl", "e-1", c.line)) << c.line;
  }
  // Exactly one birth reached the owner.
  const std::string log = calls();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  auto bad = record(tree() / "j.jsonl", "e-1", "{not json");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(BirthHandoff, TheRequestIsTheCompactObjectInItsOrder) {
  EXPECT_EQ(birth_request("/p/j.jsonl", "e-1", R"({"a":"\u00e9"})"),
            R"({"journal":"/p/j.jsonl","event_id":"e-1","envelope":"{\"a\":\"\\u00e9\"}"})");
  EnvScope env(owner_env());
  ASSERT_TRUE(record(tree() / "j.jsonl", "e-9", kBirth));
  // Parsing the whole log as one document works because this test makes a single call.
  const auto log = nlohmann::json::parse(calls());
  EXPECT_EQ(log["argv"], nlohmann::json::array({"claim", "birth"}));
  EXPECT_EQ(log["stdin"], birth_request((tree() / "j.jsonl").string(), "e-9", kBirth));
}

TEST(BirthHandoff, EachFailureOfTheOwnerIsNamed) {
  {
    EnvScope env(owner_env({{"JIV_AGENTS_BIN", (tree() / "no-such-owner").string()}}));
    auto r = record(tree() / "j.jsonl", "e", kBirth);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("first-check owner unavailable: ")) << r.error();
  }
  {
    EnvScope env(owner_env({{"FAKE_CLAIM_BIRTH_EXIT", "2"}}));
    auto r = record(tree() / "j.jsonl", "e", kBirth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "first-check owner refused birth: exit status: 2");
  }
  {
    // With no program named and an empty PATH, the search itself has to fail, unlike the first
    // case, where the named program cannot be started.
    EnvScope env(owner_env({{"PATH", ""}, {"JIV_AGENTS_BIN", std::nullopt}}));
    auto r = record(tree() / "j.jsonl", "e", kBirth);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("first-check owner unavailable: ")) << r.error();
  }
  {
    EnvScope env(owner_env());
    // The byte 0xff occurs in no UTF-8 text. The path is checked before the program is looked up,
    // so no owner is started.
    auto r = record(fs::path("/tmp/j\xff.jsonl"), "e", kBirth);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "first-check journal path is not UTF-8");
  }
}

TEST(BirthHandoff, AnOwnerThatNeverExitsIsKilledAtTheBound) {
  EnvScope env(owner_env({{"FAKE_CLAIM_BIRTH_HANG", "1"}}));
  // A bound of whole seconds is reported in seconds, hence "1s" below.
  auto r = record(tree() / "j.jsonl", "e", kBirth, std::chrono::milliseconds(1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "first-check owner timed out after 1s");
}

}  // namespace
}  // namespace jiv::first_check
