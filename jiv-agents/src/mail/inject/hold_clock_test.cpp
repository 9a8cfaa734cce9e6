#include "mail/inject/hold_clock.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "mail/inject/hold_store.h"

namespace t = jiv::testing;
using namespace jiv::mail_hold;
using jiv::time_text::testing::FixedClock;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

Instant at(const std::string& text) { return *jiv::time_text::parse_rfc3339(text); }

void write_raw(const std::string& key, const std::string& text) { t::write_file(*hold_sidecar_path(key), text); }

}  // namespace

TEST(HoldClock, WritesTheOneLineFormAndReadsItBack) {
  ASSERT_TRUE(write_clock("k1", at("2027-03-01T10:00:00Z"), 300, "idle", at("2027-03-01T10:05:00Z"), std::nullopt));
  EXPECT_EQ(t::read_file(*hold_sidecar_path("k1")),
            "{\"until\": \"2027-03-01T10:00:00Z\", \"window_s\": 300, \"clock_kind\": \"idle\", \"ceiling\": "
            "\"2027-03-01T10:05:00Z\"}\n");
  ASSERT_TRUE(write_clock("k2", at("2027-03-01T10:00:00Z"), 3600, "wall", std::nullopt, "conversation"));
  EXPECT_EQ(t::read_file(*hold_sidecar_path("k2")),
            "{\"until\": \"2027-03-01T10:00:00Z\", \"window_s\": 3600, \"clock_kind\": \"wall\", \"ceiling\": null, "
            "\"source\": \"conversation\"}\n");
  auto c = read_clock("k2");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->clock_kind, "wall");
  EXPECT_EQ(c->source, "conversation");
  EXPECT_EQ(c->until, at("2027-03-01T10:00:00Z"));
  EXPECT_FALSE(c->ceiling);
  EXPECT_EQ(clock_json(*c), R"({"window_s":3600,"clock_kind":"wall","until":"2027-03-01T10:00:00Z","source":"conversation"})");
}

TEST(HoldClock, RefusesKindsAndKeysThatAreNotItsOwn) {
  EXPECT_FALSE(write_clock("k", at("2027-03-01T10:00:00Z"), 1, "Idle", std::nullopt, std::nullopt));
  EXPECT_FALSE(write_clock("k", at("2027-03-01T10:00:00Z"), 1, "idle\", \"x\": \"y", std::nullopt, std::nullopt));
  EXPECT_FALSE(write_clock("../escape", at("2027-03-01T10:00:00Z"), 1, "idle", std::nullopt, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(hold_dir().parent_path() / "escape.json"));
  EXPECT_TRUE(t::files_under(hold_dir()).empty());
  // A source with a quote stays one string value of the line.
  ASSERT_TRUE(write_clock("k", at("2027-03-01T10:00:00Z"), 1, "wall", std::nullopt, "a\"b"));
  EXPECT_EQ(read_clock("k")->source, "a\"b");
}

TEST(HoldClock, ReaderRules) {
  struct Case {
    std::string text;
    bool clock;
    std::string kind;
    int64_t window;
    bool until;
  } cases[] = {
      {R"({"until": "2027-03-01T10:00:00+02:00", "window_s": 5})", true, "idle", 5, true},
      {R"({"window_s": -7, "clock_kind": "wall"})", true, "wall", -7, false},
      {R"({"until": "2027-03-01T10:00:00Z", "window_s": 2.5})", true, "idle", 0, true},
      {R"({"until": "2027-03-01T10:00:00Z", "window_s": 99999999999999999999})", true, "idle", 0, true},
      {R"({"until": "2027-03-01T10:00:00Z", "window_s": "5"})", true, "idle", 0, true},
      {R"({"until": 17, "window_s": 5})", true, "idle", 5, false},
      {R"({"until": "tomorrow"})", false, "", 0, false},
      {R"({"ceiling": "2027-13-01T10:00:00Z"})", false, "", 0, false},
      {R"({"clock_kind": "Wall"})", false, "", 0, false},
      {R"({"clock_kind": "idlex"})", false, "", 0, false},
      {"not json", false, "", 0, false},
  };
  for (const auto& c : cases) {
    write_raw("r", c.text);
    auto got = read_clock("r");
    ASSERT_EQ(got.has_value(), c.clock) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->clock_kind, c.kind) << c.text;
    EXPECT_EQ(got->window_s, c.window) << c.text;
    EXPECT_EQ(got->until.has_value(), c.until) << c.text;
  }
  // A clock rewritten over an unreadable one reads again, its offset taken to UTC.
  write_raw("r", R"({"until": "2027-03-01T10:00:00+02:00"})");
  auto rewritten = read_clock("r");
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->until, at("2027-03-01T08:00:00Z"));
  EXPECT_FALSE(read_clock("missing"));
}

TEST(HoldClock, ExtendMovesALiveIdleClockUpToItsCeiling) {
  FixedClock clock(at("2027-03-01T10:00:00Z"));
  struct Case {
    std::string name;
    std::string kind;
    minutes left;
    std::optional<minutes> ceiling_in;
    std::optional<std::string> want;  // none: no text
    std::string until_after;
  } cases[] = {
      {"window 5, ceiling 7 min away", "idle", minutes(2), minutes(7),
       R"({"until":"2027-03-01T10:05:00Z","window_s":300,"clock_kind":"idle","ceiling":"2027-03-01T10:07:00Z"})",
       "2027-03-01T10:05:00Z"},
      {"window 5, ceiling 3 min away", "idle", minutes(2), minutes(3),
       R"({"until":"2027-03-01T10:03:00Z","window_s":300,"clock_kind":"idle","ceiling":"2027-03-01T10:03:00Z"})",
       "2027-03-01T10:03:00Z"},
      {"no ceiling pins one at until plus a window", "idle", minutes(1), std::nullopt,
       R"({"until":"2027-03-01T10:05:00Z","window_s":300,"clock_kind":"idle","ceiling":"2027-03-01T10:06:00Z"})",
       "2027-03-01T10:05:00Z"},
      {"ceiling passed though until has not", "idle", minutes(2), minutes(-1), std::nullopt, "2027-03-01T10:02:00Z"},
      {"lapsed", "idle", minutes(0), minutes(7), std::nullopt, "2027-03-01T10:00:00Z"},
      {"wall clock is reported, not moved", "wall", minutes(2), std::nullopt,
       R"({"until":"2027-03-01T10:02:00Z","window_s":300,"clock_kind":"wall"})", "2027-03-01T10:02:00Z"},
  };
  for (const auto& c : cases) {
    const Instant now = jiv::time_text::now();
    std::optional<Instant> ceiling;
    if (c.ceiling_in) ceiling = now + *c.ceiling_in;
    ASSERT_TRUE(write_clock("e", now + c.left, 300, c.kind, ceiling, std::nullopt));
    auto got = extend_clock("e");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(read_clock("e")->until, at(c.until_after)) << c.name;
  }
  EXPECT_EQ(*extend_clock("none"), std::nullopt);
}
