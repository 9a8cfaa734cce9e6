/*
 * Checks the lane vocabulary, the fold built on it, and the parsing of hours and difficulty. The
 * compiled lists are compared both with literal lists and with a fresh parse of the embedded
 * document, so a difference between the two sources fails a test. One test needs a process of its
 * own, because the vocabulary is built once and the build counter is shared. The fold cases
 * compare dumped JSON and exact error texts, which pins key order and wording as well.
 */
#include "routing/route_gather/lane_vocabulary.h"

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "routing/route_gather/internal/process_state.h"

namespace jiv::embedded {
// The extern is needed because a const at namespace scope otherwise has internal linkage.
extern const std::string_view slot_lanes_toml;
}  // namespace jiv::embedded

namespace jiv::route_gather {
namespace {

using json_text::Json;

// Vector equality makes the order part of the check, and fold writes its output keys in that
// order.
TEST(LaneVocabulary, EmbeddedEntries) {
  const auto& v = lane_vocabulary();
  EXPECT_EQ(v.fields, (std::vector<std::string>{"provider", "model", "effort", "substrate", "permission_mode", "route",
                                                "account", "pane_group", "args", "utc_hours"}));
  EXPECT_EQ(v.passthrough, (std::vector<std::string>{"substrate", "permission_mode", "pane_group", "args"}));
}

TEST(LaneVocabulary, CompiledListsAreTheShippedDocumentsOwn) {
  auto parsed = parse_lane_vocabulary(embedded::slot_lanes_toml);
  // Stops the test here on failure, since the lines below dereference the parsed value.
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(lane_vocabulary().fields, parsed->fields);
  EXPECT_EQ(lane_vocabulary().passthrough, parsed->passthrough);
}

// The cases go from text that does not parse, through missing keys and wrong types, to a
// passthrough entry absent from fields. The exact message is compared, so each defect must be
// reported as itself.
TEST(LaneVocabulary, DefectiveDocumentsAreRefused) {
  struct Case {
    const char* toml;
    const char* error;
  } cases[] = {
      {"fields = [", "must parse as TOML"},
      {"passthrough = []", "lacks the key fields"},
      {"fields = [\"model\"]", "lacks the key passthrough"},
      {"fields = \"model\"\npassthrough = []", "fields must be a list"},
      {"fields = [\"model\", 3]\npassthrough = []", "fields entries must be strings"},
      {"fields = [\"model\"]\npassthrough = [\"args\"]", "passthrough entry args is not a field"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lane_vocabulary(c.toml);
    ASSERT_FALSE(parsed) << c.toml;
    EXPECT_EQ(parsed.error(), c.error) << c.toml;
  }
  // The passthrough key is required, but its list may be empty.
  auto least = parse_lane_vocabulary("fields = [\"model\"]\npassthrough = []");
  ASSERT_TRUE(least);
  EXPECT_EQ(least->fields, std::vector<std::string>{"model"});
  EXPECT_TRUE(least->passthrough.empty());
}

// Only keys are judged, so an empty args list raises nothing here, although fold refuses it.
// "Harness" is unknown because the provider field goes by another name in a lane, and "name" is
// unknown too, even though fold writes it into rows.
TEST(LaneVocabulary, UnknownFields) {
  struct Case {
    const char* lane;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"provider":"c","model":"m","args":[]})", {}},
      {R"({"model":"m","Harness":"c","window":"x"})", {"Harness", "window"}},
      {R"({"name":"x"})", {"name"}},
      {R"({"pane_group":"g"})", {}},
      {R"("claude")", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unknown_lane_fields(Json::parse(c.lane), lane_vocabulary()), c.unknown) << c.lane;
}

TEST(LaneVocabulary, ConcurrentFirstCallersShareOneBuild) {
  // The first use must be this test's own, whichever tests ran before it here.
  if (!jiv::testing::alone_in_this_process()) return;
  // An earlier call in this process would already have built the vocabulary, and the race would go
  // untested.
  ASSERT_EQ(internal::vocabulary_builds().load(), 0);
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their calls overlap as far as
  // possible.
  std::latch start(kThreads);
  // Sized before the threads start: each writes only its own slot, so no lock is needed, and the
  // joins make the slots safe to read.
  std::vector<const LaneVocabulary*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &lane_vocabulary();
    });
  for (auto& t : threads) t.join();
  // Compares addresses, not contents: equal copies would not pass.
  for (const auto* v : seen) EXPECT_EQ(v, seen[0]);
  EXPECT_EQ(internal::vocabulary_builds().load(), 1);
}

// Flattens the pairs to one text in their order, such as (agents.profiles.lanes[0],fast).
std::string pairs_text(const LaneFold& f) {
  std::string out;
  for (const auto& [label, name] : f.pairs) out += "(" + label + "," + name + ")";
  return out;
}

TEST(LaneFold, Cases) {
  // The second name equals the label of a lane at index 1, so it collides with that lane's row
  // when both are present.
  const std::vector<std::pair<std::string, Json>> declared = {{"fast", Json{{"harness", "codex"}}},
                                                              {"agents.profiles.lanes[1]", Json{{"model", "m"}}}};
  struct Case {
    const char* raw;
    bool with_declared;
    std::string pairs, rows, lanes;  // or, when `error` is set, nothing
    std::string error;
  };
  // Prefix of the errors for the lane at index 0; the last case spells out index 1 to show that a
  // valid first lane does not shift the label.
  const std::string p = "slot=config agents.profiles.lanes[0] ";
  const std::vector<Case> cases = {
      {"[]", false, "", "{}", "{}", ""},
      {"[]", true, "", R"j({"fast":{"harness":"codex"},"agents.profiles.lanes[1]":{"model":"m"}})j", "{}", ""},
      {R"j([" fast "])j", false, "(agents.profiles.lanes[0],fast)", "{}", "{}", ""},
      {R"j([{"provider":" claude ","model":"opus","pane_group":"g1"}])j", false,
       "(agents.profiles.lanes[0],agents.profiles.lanes[0])",
       R"j({"agents.profiles.lanes[0]":{"name":"agents.profiles.lanes[0]","harness":"claude","model":"opus"}})j",
       R"j({"agents.profiles.lanes[0]":{"provider":"claude","model":"opus","pane_group":"g1"}})j", ""},
      {R"j([{"args":["-x"],"utc_hours":"9-17","account":"a"}])j", false,
       "(agents.profiles.lanes[0],agents.profiles.lanes[0])",
       R"j({"agents.profiles.lanes[0]":{"name":"agents.profiles.lanes[0]","account":"a","utc_hours":"9-17"}})j",
       R"j({"agents.profiles.lanes[0]":{"account":"a","utc_hours":"9-17","args":["-x"]}})j", ""},
      // A declared row of a lane label's name takes that lane row's value in its place.
      {R"j(["fast",{"args":[""]}])j", true,
       "(agents.profiles.lanes[0],fast)(agents.profiles.lanes[1],agents.profiles.lanes[1])",
       R"j({"agents.profiles.lanes[1]":{"model":"m"},"fast":{"harness":"codex"}})j",
       R"j({"agents.profiles.lanes[1]":{"args":[""]}})j", ""},
      {R"j([{"note":"x","model":5}])j", false, "", "", "", p + "has unknown field 'note'"},
      {R"j([{"model":5}])j", false, "", "", "", p + ".model must be a string; got 5"},
      {R"j([{"args":[]}])j", false, "", "", "", p + ".args must be a non-empty list of strings; got []"},
      {R"j([{"args":["a",1]}])j", false, "", "", "", p + R"j(.args must be a non-empty list of strings; got ["a",1])j"},
      {R"j([{"utc_hours":"9"}])j", false, "", "", "",
       p + R"j(.utc_hours must be H-H with 0 <= H <= 23 and start != end; got "9")j"},
      {R"j([{"model":"  "}])j", false, "", "", "", p + "is empty"},
      {R"j([{}])j", false, "", "", "", p + "is empty"},
      {R"j(["  "])j", false, "", "", "", p + "is an empty lane name"},
      {R"j([3])j", false, "", "", "", p + "must be a table or a [[routing.models]] row name"},
      {R"j(["ok",{"model":1}])j", false, "", "", "", "slot=config agents.profiles.lanes[1] .model must be a string; got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = fold("agents.profiles", Json::parse(c.raw), c.with_declared ? declared : decltype(declared){});
    // A non-empty error marks a case that must fail; there is then no fold to compare, so the loop
    // moves on.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(pairs_text(*r), c.pairs);
    // Key order counts in the dump. In the args, utc_hours and account case the input order gives
    // way to the vocabulary's, and args, added after the string fields, comes last in the lane
    // object.
    EXPECT_EQ(json_text::compact_dumps(r->rows), c.rows);
    EXPECT_EQ(json_text::compact_dumps(r->lanes), c.lanes);
  }
}

// The refusals come from different steps: "24-1" reads as a number but exceeds 23, "256-1" already
// fails while its digits are read, "+-3" leaves nothing after the sign, and "5-5" has equal ends.
// The hours "0-23" show that both limits are included.
TEST(LaneFold, UtcHours) {
  struct Case {
    const char* text;
    std::optional<std::pair<uint8_t, uint8_t>> hours;
  };
  const Case cases[] = {
      {"9-17", std::pair<uint8_t, uint8_t>{9, 17}}, {"22-6", std::pair<uint8_t, uint8_t>{22, 6}},
      {"+8-+20", std::pair<uint8_t, uint8_t>{8, 20}}, {"007-9", std::pair<uint8_t, uint8_t>{7, 9}},
      {" 9 - 17 ", std::pair<uint8_t, uint8_t>{9, 17}}, {"0-23", std::pair<uint8_t, uint8_t>{0, 23}},
      {"9", std::nullopt}, {"9-", std::nullopt}, {"-9-17", std::nullopt}, {"24-1", std::nullopt},
      {"5-5", std::nullopt}, {"9-17-1", std::nullopt}, {"a-b", std::nullopt}, {"+-3", std::nullopt},
      {"256-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_utc_hours(c.text), c.hours) << c.text;
}

// A recognised word comes back trimmed and lowered without a note. Blank text and no text give the
// same answer, while an unknown word is also raised to high but is quoted in its note.
TEST(LaneFold, EffectiveDifficulty) {
  using Answer = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(effective_difficulty(std::string(" Medium ")), (Answer{"medium", std::nullopt}));
  EXPECT_EQ(effective_difficulty(std::string("extreme")),
            (Answer{"high", "difficulty 'extreme' is not low|medium|high; rounds up to high"}));
  EXPECT_EQ(effective_difficulty(std::string("  ")), (Answer{"high", "difficulty missing; rounds up to high"}));
  EXPECT_EQ(effective_difficulty(std::nullopt), (Answer{"high", "difficulty missing; rounds up to high"}));
}

}  // namespace
}  // namespace jiv::route_gather
