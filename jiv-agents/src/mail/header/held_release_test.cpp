/*
 * Checks the held-release block from both ends: the exact text rendered for given messages, and
 * which texts count as such a block. Rendering tests use a fixture that pins the time zone,
 * because the block shows local times. Several of them feed the rendered text straight back into
 * is_held_release_turn, which ties the two functions together. The remaining tests cover
 * hand-written shapes and the JSON reader's refusals.
 */
#include "mail/header/held_release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "mail/header/mail_header.h"

using namespace jiv::mail_header;

namespace {
const std::string kRelSep = " \xc2\xb7 ";
}  // namespace

// Times are given in UTC and the zone is fixed to UTC, so the rendered local
// times are known.
class HeldReleaseText : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns a pointer into the environment, which setenv may invalidate, so the value is
    // copied before it is changed.
    const char* tz = std::getenv("TZ");
    if (tz) old_tz_ = tz;
    // Remembers whether TZ existed at all, because an unset TZ and an empty one can mean different
    // zones.
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // Needed because localtime_r is not required to look at TZ again by itself.
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    // Makes the C library pick up the restored zone, so tests that run later in this process are
    // not left on UTC.
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

namespace {

HeldMessage msg(std::string sender, std::string at, std::string id, std::string body) {
  return {std::move(sender), std::move(at), std::move(id), std::move(body)};
}

MailHeaderAt contract(std::optional<bool> flag) {
  return [flag](std::string_view) { return flag; };
}

}  // namespace

TEST_F(HeldReleaseText, LocalTime) {
  EXPECT_EQ(local_sent_time("2026-03-01T09:14:05Z"), "09:14");
  // 11:14 at two hours ahead of UTC is 09:14 UTC, so the offset has to be applied and not just cut
  // off.
  EXPECT_EQ(local_sent_time("2026-03-01T11:14:05+02:00"), "09:14");
  EXPECT_EQ(local_sent_time("yesterday"), "unknown");
}

TEST_F(HeldReleaseText, RendersInTimeOrder) {
  HeldRelease r;
  // 400 seconds is six minutes and forty seconds, shown as 7m.
  r.held_for_s = 400;
  // Stored in reverse time order. The short sender "pr-nudge" must come out in its long form with
  // "jiv/" in front.
  r.messages = {msg("bob", "2026-03-01T09:20:00Z", "jvmail-bbbbbbbbbbbb", "second"),
                msg("pr-nudge", "2026-03-01T09:14:00Z", "jvmail-aaaaaaaaaaaa", "first")};
  const std::string want = "2 held messages" + kRelSep + "sent 09:14 to 09:20" + kRelSep + "held 7m\n" +
                           "`@jiv/pr-nudge" + kRelSep + "jvmail-aaaaaaaaaaaa`\nfirst\n" + "`@bob" + kRelSep +
                           "jvmail-bbbbbbbbbbbb`\nsecond";
  // The release names no harness, so the lookup is not consulted and the "@" form comes from the
  // default.
  auto text = render_held_release(r, contract(true));
  EXPECT_EQ(text, want);
  EXPECT_TRUE(is_held_release_turn(text));
}

TEST_F(HeldReleaseText, HeldMinutes) {
  // 60 stays at one minute while 61 already counts as two; zero and negative durations both show
  // as 0m.
  const std::pair<int64_t, const char*> cases[] = {{60, "held 1m"}, {61, "held 2m"}, {0, "held 0m"}, {-5, "held 0m"}};
  for (const auto& [secs, want] : cases) {
    HeldRelease r;
    r.held_for_s = secs;
    r.messages = {msg("ana", "2026-03-01T09:14:00Z", "jvmail-aaaaaaaaaaaa", "x")};
    auto text = render_held_release(r, nullptr);
    // The trailing newline in the searched text pins the end of the release line.
    EXPECT_NE(text.find(std::string("sent 09:14") + kRelSep + want + "\n"), std::string::npos) << text;
  }
}

TEST_F(HeldReleaseText, UnreadableTimesGoLastAndEmptyReleaseIsNoBlock) {
  HeldRelease r;
  r.messages = {msg("ana", "soon", "jvmail-aaaaaaaaaaaa", "late"),
                msg("bob", "2026-03-01T09:14:00Z", "jvmail-bbbbbbbbbbbb", "early")};
  auto text = render_held_release(r, nullptr);
  // The unreadable time sorts last and so becomes the end of the range, which gives "09:14 to
  // unknown".
  EXPECT_EQ(text.substr(0, text.find('\n')), "2 held messages" + kRelSep + "sent 09:14 to unknown" + kRelSep + "held 0m");
  EXPECT_LT(text.find("early"), text.find("late"));

  HeldRelease none;
  auto empty = render_held_release(none, nullptr);
  EXPECT_EQ(empty, "0 held messages" + kRelSep + "sent unknown" + kRelSep + "held 0m");
  // The release line counts zero messages, and a count below one is not accepted as a release.
  EXPECT_FALSE(is_held_release_turn(empty));
}

TEST_F(HeldReleaseText, StoredHeadersAndSenderForm) {
  HeldRelease r;
  r.harness = "codex";
  // The three cases are a stored header that is replaced while its text stays, an empty body that
  // turns into "(empty)", and a stored header with only a summary, which moves into the new
  // header. The times lie within one minute, so the range shows a single time.
  r.messages = {
      msg("ana", "2026-03-01T09:14:00Z", "jvmail-aaaaaaaaaaaa", "`@ana" + kRelSep + "jvmail-999999999999`\nold turn"),
      msg("bob", "2026-03-01T09:14:30Z", "jvmail-bbbbbbbbbbbb", ""),
      msg("cy", "2026-03-01T09:14:40Z", "jvmail-cccccccccccc",
          "`@cy" + kRelSep + "jvmail-999999999999" + kRelSep + "A note`\n"),
  };
  auto text = render_held_release(r, contract(false));
  const std::string want = "3 held messages" + kRelSep + "sent 09:14" + kRelSep + "held 0m\n" + "`ana" + kRelSep +
                           "jvmail-aaaaaaaaaaaa`\nold turn\n" + "`bob" + kRelSep + "jvmail-bbbbbbbbbbbb" + kRelSep +
                           "(empty)`\n\n" + "`cy" + kRelSep + "jvmail-cccccccccccc" + kRelSep + "A note`\n";
  EXPECT_EQ(text, want);
  EXPECT_TRUE(is_held_release_turn(text));
  // A harness the contract does not know keeps the "@" form.
  EXPECT_EQ(render_held_release(r, contract(std::nullopt)).find("`ana"), std::string::npos);
}

TEST_F(HeldReleaseText, LoneStoredHeaderIsKeptAndFailsTheTurnTest) {
  HeldRelease r;
  // The stored body is a header line with no newline after it, so it is not stripped and stays as
  // the message's text.
  r.messages = {msg("ana", "2026-03-01T09:14:00Z", "jvmail-aaaaaaaaaaaa",
                    "`@ana" + kRelSep + "jvmail-999999999999" + kRelSep + "just this`")};
  auto text = render_held_release(r, nullptr);
  EXPECT_NE(text.find("`@ana" + kRelSep + "jvmail-aaaaaaaaaaaa`\n`@ana"), std::string::npos) << text;
  // The block now holds two header lines but declares one message, so the count does not match.
  EXPECT_FALSE(is_held_release_turn(text));
}

TEST(HeldReleaseTurn, Shapes) {
  const std::string line2 = "2 held messages" + kRelSep + "sent 09:14" + kRelSep + "held 1m";
  const std::string h1 = "`@ana" + kRelSep + "jvmail-aaaaaaaaaaaa`";
  const std::string h2 = "`@bob" + kRelSep + "jvmail-bbbbbbbbbbbb`";
  const std::string h3 = "`@cy" + kRelSep + "jvmail-cccccccccccc`";
  // Starting from a valid two-message block, the false cases have one message too few, one too
  // many, a stray line before the first header and a release line inside a body.
  const std::pair<std::string, bool> cases[] = {
      {line2 + "\n" + h1 + "\nx\n" + h2 + "\ny", true},
      {line2 + "\r\n" + h1 + "\r\nx\r\n" + h2 + "\r\ny\r\n", true},
      {line2 + "\n" + h1 + "\nx", false},
      {line2 + "\n" + h1 + "\nx\n" + h2 + "\ny\n" + h3 + "\nz", false},
      {line2 + "\nstray\n" + h1 + "\nx\n" + h2 + "\ny", false},
      {line2 + "\n" + h1 + "\n" + line2 + "\n" + h2 + "\ny", false},
      {"", false},
      {h1 + "\nx", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_held_release_turn(text), want) << text;
}

TEST(HeldReleaseRead, RecordsAndRefusals) {
  // A negative duration is accepted by the reader and becomes zero minutes only when rendered. The
  // unknown key is ignored.
  auto r = read_held_release(
      R"({"held_for_s":-3,"harness":null,"extra":1,"messages":[{"sender":"a","sent_at":"t","id":"i","body":""}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->held_for_s, -3);
  EXPECT_FALSE(r->harness);
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].sender, "a");

  // Only a part of each message is compared, so the reader may word the rest differently. The last
  // case repeats a key, which must be refused rather than letting one value win.
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"messages":[]})", "missing field `held_for_s`"},
      {R"({"held_for_s":1})", "missing field `messages`"},
      {R"({"held_for_s":1,"messages":[{"sender":"a","sent_at":"t","id":"i"}]})", "missing field `body`"},
      {R"({"held_for_s":1.5,"messages":[]})", "expected i64"},
      {R"({"held_for_s":1,"harness":3,"messages":[]})", "expected a string"},
      {R"({"held_for_s":1,"messages":{}})", "expected a sequence"},
      {R"([1])", "expected struct HeldRelease"},
      {R"({"held_for_s":1,"held_for_s":2,"messages":[]})", "held_for_s"},
  };
  for (const auto& [text, want] : refusals) {
    auto bad = read_held_release(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().find(want), std::string::npos) << bad.error();
  }
}
