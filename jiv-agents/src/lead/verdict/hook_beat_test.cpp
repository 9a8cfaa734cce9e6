/*
 * Tests the check-in beat that a hook writes for a lead that has gone quiet, the window that makes
 * it due, and the tenure comparison. The due-time cases seed a journal with a loop beat of a
 * chosen age, call hook_beat with kNowMs as the clock, and read back the hook's own rows. The
 * journal is the shared state: a beat written by one call counts as the previous beat for the
 * next, so the order of calls within a test matters.
 */
#include "lead/verdict/hook_beat.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"

namespace jiv::lead_history::hook_beat_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;
using testing::write_file;

constexpr std::int64_t kNowMs = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

std::string beat_at(std::int64_t secs_before, const std::string& scope = "alpha") {
  const auto t = time_text::Clock::time_point(std::chrono::milliseconds(kNowMs - secs_before * 1000));
  return Json{{"ts", time_text::rfc3339_ms(t)}, {"type", "lead_checkin"}, {"source", "loop"},
              {"data", {{"scope", scope}, {"change", "c"}}}}
             .dump() +
         "\n";
}

// Returns the data of each row whose source is "hook", which leaves out the "loop" rows that
// beat_at seeds. A line that does not parse becomes a discarded value instead of an exception and,
// being no object, is skipped.
std::vector<Json> hook_rows(const fs::path& journal) {
  std::vector<Json> out;
  std::string text = event_store::journal_text(journal, {"lead_checkin"});
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    Json row = Json::parse(text.substr(at, end - at), nullptr, false);
    if (row.is_object() && row["source"] == "hook") out.push_back(row["data"]);
    at = end + 1;
  }
  return out;
}

// In order: fires, dry fires, last actionable, last undelivered. The empty last one appears as
// null in the row and as "unread" in its sentence.
const FireCounts kCounts{5, 2, 1, std::nullopt};

TEST(HookBeat, NoBeatOnRecordWritesTheMissedBeat) {
  const fs::path journal = tree() / "p" / "events.jsonl";
  write_file(journal, beat_at(10, "beta"));  // another scope's beat is not this lead's
  EXPECT_TRUE(hook_beat(journal, tree() / "p", "alpha", "lead-1", std::nullopt, kCounts, kNowMs));
  const auto rows = hook_rows(journal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(),
            R"({"scope":"alpha","session_id":"lead-1","holder_session":null,"fires":5,"dry":2,"last_actionable":1,)"
            R"("last_undelivered":null,"change":"missed beat: no check-in since on record; last fire actionable 1, )"
            R"(undelivered unread, dry 2 of 5 fires"})");
  // The beat it wrote is the next stop's previous beat: one beat per window.
  EXPECT_FALSE(hook_beat(journal, tree() / "p", "alpha", "lead-1", std::nullopt, kCounts, kNowMs + 1000));
  EXPECT_EQ(hook_rows(journal).size(), 1u);
}

TEST(HookBeat, ABeatIsDueOnlyOnceTheWindowHasPassed) {
  struct Case {
    std::int64_t age_s;
    bool written;
  };
  // With no interval configured here the window is 6600 seconds and includes its edge: 6599 writes
  // nothing, 6600 writes. A beat dated 30 seconds after kNowMs is not due.
  for (const auto& c : {Case{6599, false}, Case{6600, true}, Case{-30, false}}) {
    const fs::path dir = tree() / ("p" + std::to_string(c.age_s));
    const fs::path journal = dir / "events.jsonl";
    write_file(journal, beat_at(c.age_s));
    const FireCounts counts{3, 1, 0, 4};
    EXPECT_EQ(hook_beat(journal, dir, "alpha", "lead-1", std::string("h1"), counts, kNowMs), c.written) << c.age_s;
    const auto rows = hook_rows(journal);
    ASSERT_EQ(rows.size(), c.written ? 1u : 0u);
    if (c.written) {
      const std::string since = Json::parse(beat_at(c.age_s))["ts"].get<std::string>();
      EXPECT_EQ(rows[0]["change"], "missed beat: no check-in since " + since +
                                       "; last fire actionable 0, undelivered 4, dry 1 of 3 fires");
      EXPECT_EQ(rows[0]["holder_session"], "h1");
      EXPECT_EQ(rows[0]["last_undelivered"], 4);
    }
  }
}

TEST(HookBeat, TheWindowIsTwiceTheConfiguredInterval) {
  const fs::path dir = tree() / "project";
  testing::EnvScope env({{"JIV_CONFIG_SEARCH_ROOT", dir.string()}});
  // An interval of 30m is 1800 seconds and gives 3600; a bare 100 counts as seconds and gives 200.
  // Zero and text that is no duration give the same 6600 as no setting at all.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 6600},
      {"[lead]\ncheckin_interval = \"30m\"\n", 3600},
      {"[lead]\ncheckin_interval = 100\n", 200},
      {"[lead]\ncheckin_interval = 0\n", 6600},
      {"[lead]\ncheckin_interval = \"soon\"\n", 6600},
  };
  for (const auto& [toml, want] : cases) {
    write_file(dir / ".jiv" / "config.toml", toml);
    EXPECT_EQ(hook_beat_window_secs(dir), want) << toml;
  }
}

TEST(HookBeat, NothingWithoutAScopeAndAWarningWhenTheJournalCannotBeRead) {
  const fs::path journal = tree() / "q" / "events.jsonl";
  EXPECT_FALSE(hook_beat(journal, tree(), "", "lead-1", std::nullopt, kCounts, kNowMs));
  EXPECT_FALSE(fs::exists(journal));
  ::testing::internal::CaptureStderr();
  // An empty path serves as the journal that cannot be read: the call returns false and warns on
  // stderr instead of throwing.
  EXPECT_FALSE(hook_beat("", tree(), "alpha", "lead-1", std::nullopt, kCounts, kNowMs));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("lead-checkin: WARNING: hook beat skipped: ", 0), 0u) << err;
}

TEST(InTenure, FractionsAreCutAndAnEmptyStartHoldsAll) {
  struct Case {
    const char* ts;
    const char* start;
    bool in;
  };
  // Cutting differs from rounding in the second case: 09:59:59.999 becomes 09:59:59 and stays
  // outside, where rounding would let it in. In the third the start loses its .900 and equals the
  // timestamp, and equal counts as inside.
  for (const auto& c : {Case{"2025-01-02T10:00:00.500Z", "2025-01-02T10:00:00Z", true},
                        Case{"2025-01-02T09:59:59.999Z", "2025-01-02T10:00:00Z", false},
                        Case{"2025-01-02T10:00:00Z", "2025-01-02T10:00:00.900Z", true},
                        Case{"anything", "", true}, Case{"", "2025-01-02T10:00:00Z", false}})
    EXPECT_EQ(in_tenure(c.ts, c.start), c.in) << c.ts << " / " << c.start;
}

}  // namespace
}  // namespace jiv::lead_history::hook_beat_tests
