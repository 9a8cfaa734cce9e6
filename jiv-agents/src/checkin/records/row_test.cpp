// The beat's journal row: what it refuses and why, the row it writes, and a
// data document over the event cap, which leaves no row and must say so.
#include "checkin/records/row.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/validate.h"
#include "journal/events/events_limits.h"

namespace jiv::lead_checkin::testing_rows {
namespace {

namespace t = jiv::testing;
using json_text::Json;

// The tests write to and read from this one path, and their row counts hold only if the journal
// starts out empty.
std::filesystem::path row_journal() { return t::tree() / "journal/events.jsonl"; }

std::vector<Json> journal_lines() {
  std::vector<Json> out;
  // Asks for the oversize marker's type as well as the row's, so a test can tell a marker written
  // in place of a row from nothing written at all.
  std::istringstream in(event_store::journal_text(row_journal(), {"lead_checkin", "event_payload_too_large"}));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

TEST(CheckinRow, RefusesWhatTheHistoryCouldNotReadBackAndWritesNothing) {
  const std::string p = "lead-checkin: WARNING: lead_checkin row not emitted: ";
  struct Case {
    const char* data;
    std::string warning;
  };
  // The scope cases cover a missing or non-text scope, an empty one, wrong order, an empty member,
  // a duplicate and white space. The tab case holds a JSON escape that parses to a real tab, which
  // the warning must show escaped again. The alias cases use a valid scope, so only the extra key
  // can cause the refusal.
  const Case cases[] = {
      {R"({"coverage":1})", p + "data carries no scope string"},
      {R"({"scope":7})", p + "data carries no scope string"},
      {R"({"scope":""})", p + R"(scope "" is not a canonical team scope)"},
      {R"({"scope":"b,a"})", p + R"(scope "b,a" is not a canonical team scope)"},
      {R"({"scope":"a, b"})", p + R"(scope "a, b" is not a canonical team scope)"},
      {R"({"scope":"a,,b"})", p + R"(scope "a,,b" is not a canonical team scope)"},
      {R"({"scope":"a,a"})", p + R"(scope "a,a" is not a canonical team scope)"},
      {R"({"scope":"a b"})", p + R"(scope "a b" is not a canonical team scope)"},
      {"{\"scope\":\"a\\tb\"}", p + R"(scope "a\tb" is not a canonical team scope)"},
      {R"({"scope":"a","result":"x"})", p + "a forbidden alias key is present"},
      {R"({"scope":"a","team":"x"})", p + "a forbidden alias key is present"},
      {R"({"scope":"a","role_scope":"a"})", p + "a forbidden alias key is present"},
  };
  for (const auto& c : cases) {
    std::ostringstream warn;
    EXPECT_FALSE(emit_row(row_journal(), "loop", Json::parse(c.data), warn)) << c.data;
    // Compares the whole output, so a second warning or a missing newline fails as well.
    EXPECT_EQ(warn.str(), c.warning + "\n") << c.data;
  }
  // Checked once after the loop: a row left by any of the refused cases would show up here.
  EXPECT_TRUE(journal_lines().empty());
}

TEST(CheckinRow, WritesTheCallersDataInItsKeyOrderUnderTheSource) {
  // The keys are deliberately not in alphabetical order, so a writer that sorted them would fail
  // the final comparison.
  const std::string data = R"({"scope":"a,b","zeta":1,"alpha":[true,null],"coverage":3,"change":"shipped x"})";
  std::ostringstream warn;
  ASSERT_TRUE(emit_row(row_journal(), "hook", Json::parse(data), warn)) << warn.str();
  EXPECT_EQ(warn.str(), "");
  auto rows = journal_lines();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("type"), "lead_checkin");
  EXPECT_EQ(rows[0].at("source"), "hook");
  EXPECT_TRUE(rows[0].at("ts").is_string());
  EXPECT_FALSE(rows[0].contains("scope")) << "the scope travels inside data only";
  EXPECT_EQ(json_text::compact_dumps(rows[0].at("data")), data);
}

// A data document of exactly `size` bytes as the event cap measures it.
Json data_of_size(std::uint64_t size) {
  Json d = Json::parse(R"({"scope":"a","change":"c","pad":""})");
  const auto base = event_store::validate::data_size(d);
  // The size is measured with an empty pad, and each ASCII x then adds one byte: a base of 40 and
  // a wanted size of 100 give 60 of them. The size must be at least the base, since the unsigned
  // subtraction would otherwise wrap around.
  d["pad"] = std::string(size - base, 'x');
  EXPECT_EQ(event_store::validate::data_size(d), size);
  return d;
}

TEST(CheckinRow, DataAtTheCapIsARowAndOverItIsNoRowAndAWarning) {
  const auto cap = events_limits::max_data_bytes();
  std::ostringstream at_cap;
  // The cap is inclusive: exactly cap bytes make a row, and one byte more is refused.
  EXPECT_TRUE(emit_row(row_journal(), "loop", data_of_size(cap), at_cap)) << at_cap.str();
  std::ostringstream over;
  EXPECT_FALSE(emit_row(row_journal(), "loop", data_of_size(cap + 1), over));
  EXPECT_EQ(over.str(), "lead-checkin: WARNING: lead_checkin row not emitted: data is " + std::to_string(cap + 1) +
                            " bytes, over the " + std::to_string(cap) + "-byte event cap\n");
  auto rows = journal_lines();
  // Both calls leave a line even though the second returned false; the refused data is represented
  // by its marker, which records the intended type and the measured size.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("type"), "lead_checkin");
  EXPECT_EQ(rows[1].at("type"), "event_payload_too_large");
  EXPECT_EQ(rows[1].at("data").at("intended_kind"), "lead_checkin");
  EXPECT_EQ(rows[1].at("data").at("size"), cap + 1);
}

TEST(CheckinRow, AFailedWriteIsAWarningWithTheEmittersCause) {
  // A regular file stands where the journal path needs a directory, so the write fails even though
  // the data is acceptable.
  t::write_file(t::tree() / "blocker", "a file where the journal's directory should be");
  std::ostringstream warn;
  EXPECT_FALSE(emit_row(t::tree() / "blocker/events.jsonl", "loop", Json::parse(R"({"scope":"a"})"), warn));
  EXPECT_TRUE(warn.str().starts_with("lead-checkin: WARNING: lead_checkin row not emitted: event ")) << warn.str();
  // The first newline must also be the last character, which rules out a cause spread over several
  // lines.
  EXPECT_EQ(warn.str().find('\n'), warn.str().size() - 1) << "one line";
}

}  // namespace
}  // namespace jiv::lead_checkin::testing_rows
