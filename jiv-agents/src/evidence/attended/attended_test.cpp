/*
 * Checks which transcript rows count as a person typing, how old the newest of them is, and when
 * that age becomes a sweep hold. Rows are JSON lines stamped relative to kNow, written to files
 * whose modification time is set against the same kNow, then read back with kNow passed as the
 * current time. Both datings matter, because a file dated too far back is skipped before its rows
 * are looked at. The first two tests pass a bus built in memory; the last lets sweep_hold load one
 * from disk.
 */
#include "evidence/attended/attended.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::attended {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// A fixed "now" the transcripts are dated against; their files are dated by it too.
constexpr std::int64_t kNow = 1'800'000'000;

// Formats in UTC through gmtime_r to agree with the literal Z; local time would shift every
// expected age by the zone offset. For example, 0 gives 1970-01-01T00:00:00.000Z.
std::string stamp(std::int64_t secs) {
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// dump() escapes a line break inside `text`, so a two-line message stays one transcript line. The
// closing newline lets calls be joined into a longer transcript.
std::string user_row(const std::string& text, std::int64_t at) {
  nlohmann::ordered_json row = {{"type", "user"}, {"message", {{"content", text}}}, {"timestamp", stamp(at)}};
  return row.dump() + "\n";
}

// A transcript whose file was last written `mtime_ago` seconds before kNow.
fs::path transcript(const std::string& name, const std::string& text, std::int64_t mtime_ago = 0) {
  fs::path p = t::tree() / "projects" / (name + ".jsonl");
  t::write_file(p, text);
  struct utimbuf times{};
  // Set after the write, since writing would stamp the file with the real clock.
  times.actime = times.modtime = static_cast<std::time_t>(kNow - mtime_ago);
  utime(p.c_str(), &times);
  return p;
}

TEST(AttendedHold, NewestTypedTurnAge) {
  provenance::BusIndex bus;
  // The row's views point at string literals, which outlive it, so `texts` can stay unset.
  bus.rows.push_back(provenance::BusRow{"m", "", "please rebase now", "lead", "me", 3});
  // A delivered-mail header line: "`@lead · jvmail-0123456789ab`".
  const std::string header = "`@lead \xc2\xb7 jvmail-0123456789ab`";
  struct Case {
    std::string name, text;
    std::optional<std::int64_t> want;
  };
  // The turn's own age is reported without a limit: 901 comes back as 901, and only sweep_hold
  // compares it with kAttendedSecs. A turn 50 seconds ahead of kNow is clamped to 0. In the last
  // case the keepalive is newest at 1 second but is not typing, so 30 wins over 300.
  const std::vector<Case> cases = {
      {"typed 900s ago", user_row("fix it", kNow - 900), 900},
      {"typed 901s ago", user_row("fix it", kNow - 901), 901},
      {"future turn", user_row("fix it", kNow + 50), 0},
      {"mail header", user_row(header + "\nplease look", kNow - 5), std::nullopt},
      {"bus body to this session", user_row("please rebase now", kNow - 5), std::nullopt},
      {"bare slash command", user_row("/review 42", kNow - 7), 7},
      {"command record", user_row("<command-name>/clear</command-name>", kNow - 8), 8},
      {"keepalive", user_row("[cache-keepalive]", kNow - 5), std::nullopt},
      {"compaction summary", user_row("This session is being continued from a previous conversation", kNow - 5),
       std::nullopt},
      {"task notification", user_row("<task-notification>x</task-notification>", kNow - 5), std::nullopt},
      {"no time", R"({"type":"user","message":{"content":"fix it"}})" "\n", std::nullopt},
      {"meta row", R"({"type":"user","isMeta":true,"message":{"content":"fix it"},"timestamp":")" +
                       stamp(kNow - 5) + "\"}\n",
       std::nullopt},
      {"newest of several", user_row("older", kNow - 300) + "not json\n" + user_row("newer", kNow - 30) +
                                user_row("[cache-keepalive]", kNow - 1),
       30},
  };
  for (const auto& c : cases) {
    // Each file is dated kNow by default, so the file-time check never decides a case here.
    auto p = transcript(c.name, c.text);
    EXPECT_EQ(newest_typed_turn_age_s({p}, bus, "me", kNow), c.want) << c.name;
  }
  // The bus body addressed to another session is typing as far as this one knows.
  auto other = transcript("bus-other", user_row("please rebase now", kNow - 5));
  // Same text and age as the bus case above; only the session differs, which turns no result into
  // 5.
  EXPECT_EQ(newest_typed_turn_age_s({other}, bus, "someone-else", kNow), std::optional<std::int64_t>(5));
}

TEST(AttendedHold, FilesWrittenTooLongAgoAreNotOpened) {
  provenance::BusIndex bus;
  // The row is just 10 seconds old, so only the file's age of 901 can explain the empty result. At
  // exactly 900 the file is still opened.
  auto stale = transcript("stale", user_row("fix it", kNow - 10), 901);
  EXPECT_EQ(newest_typed_turn_age_s({stale}, bus, "me", kNow), std::nullopt);
  auto fresh = transcript("fresh", user_row("fix it", kNow - 10), 900);
  EXPECT_EQ(newest_typed_turn_age_s({fresh}, bus, "me", kNow), std::optional<std::int64_t>(10));
  // Across two transcripts the newest typed turn decides.
  auto second = transcript("second", user_row("again", kNow - 3));
  EXPECT_EQ(newest_typed_turn_age_s({fresh, second}, bus, "me", kNow), std::optional<std::int64_t>(3));
  // A file whose time cannot be read is not treated as old; the read then yields nothing and the
  // loop moves on to the next transcript.
  EXPECT_EQ(newest_typed_turn_age_s({t::tree() / "missing.jsonl", second}, bus, "me", kNow),
            std::optional<std::int64_t>(3));
  EXPECT_EQ(newest_typed_turn_age_s({}, bus, "me", kNow), std::nullopt);
}

TEST(AttendedHold, SweepHold) {
  // sweep_hold takes the parent of this path as the root for finding the bus, hence the log
  // written under `state/bus`.
  const fs::path agents_home = t::tree() / "state" / "agents";
  // The bus beside the state root: a relayed message addressed to "me".
  t::write_file(t::tree() / "state" / "bus" / "messages.jsonl",
                R"({"id":"m","body":"please rebase now","meta":{"to_session":"me"}})" "\n");
  ::unsetenv("JIV_BUS_DIR");
  ::unsetenv("JIV_INBOX_ROOT");
  auto typed = transcript("typed", user_row("fix it", kNow - 900));
  auto relayed = transcript("relayed", user_row("please rebase now", kNow - 5));
  // The relayed turn is newer, at 5 seconds, but matches a message on the bus. If it counted, the
  // detail below would say 5s instead of 900s.
  auto held = sweep_hold("w-1", agents_home, std::vector<fs::path>{typed, relayed}, "me", false, kNow, 4000, "idle");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (gc_sweep::Hold{"w-1", "attended", "typed user turn 900s ago", 4000, "idle", false}));
  EXPECT_EQ(sweep_hold("w-1", agents_home, std::vector<fs::path>{relayed}, "me", false, kNow, 4000, "idle"),
            std::nullopt);
  auto recent = transcript("recent", user_row("fix it", kNow - 1));
  // Waiving wins even over a turn typed 1 second ago.
  EXPECT_EQ(sweep_hold("w-1", agents_home, std::vector<fs::path>{recent}, "me", true, kNow, 4000, "idle"),
            std::nullopt);
  // No list at all, as opposed to an empty one, returns before the bus is loaded.
  EXPECT_EQ(sweep_hold("w-1", agents_home, std::nullopt, "me", false, kNow, 4000, "idle"), std::nullopt);
  auto late = transcript("late", user_row("fix it", kNow - 901));
  EXPECT_EQ(sweep_hold("w-1", agents_home, std::vector<fs::path>{late}, "me", false, kNow, 4000, "idle"),
            std::nullopt);
  // The sweep's own age is only carried through, so a missing one does not prevent the hold.
  auto unmeasured = sweep_hold("w-2", agents_home, std::vector<fs::path>{recent}, "me", false, kNow, std::nullopt, "");
  ASSERT_TRUE(unmeasured);
  EXPECT_EQ(unmeasured->age_s, std::nullopt);
  EXPECT_EQ(unmeasured->detail, "typed user turn 1s ago");
}

}  // namespace
}  // namespace jiv::attended
