#include "feed/operator_witness/operator_witness.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"

namespace t = jiv::testing;
using namespace jiv::operator_witness;

namespace {

constexpr int64_t kNow = 1'800'000'000'000;

// The envelope is stamped with the row's own time, as the mux stamps it, so a
// store's time bound sees it where a reader of the data field does.
std::string stamp(int64_t at) {
  return jiv::time_text::rfc3339_ms(jiv::time_text::Clock::time_point(std::chrono::milliseconds(at)));
}

std::string row(const std::string& type, const std::string& session, int64_t at, const std::string& resolution = "ok") {
  const char* field = type == "operator_typing" ? "typed_ms" : "submit_ms";
  return R"({"ts":")" + stamp(at) + R"(","type":")" + type + R"(","source":"daemon","data":{"mux_session":"s1","pane":"%3","via":"pane","resolution":")" +
         resolution + R"(","harness_session":")" + session + R"(",")" + field + R"(":)" + std::to_string(at) + "}}\n";
}

std::filesystem::path journal(const std::string& text) {
  auto p = t::tree() / "agents/events.jsonl";
  t::write_file(p, text);
  return p;
}

std::string fractional(std::string r) {
  const std::string whole = std::to_string(kNow) + "}";
  return r.replace(r.find(whole), whole.size(), std::to_string(kNow) + ".5}");
}

// A journal whose rows the mux wrote through the event store, with `tail`
// left in the live file, not yet imported.
std::filesystem::path stored_journal(const std::vector<std::string>& rows, const std::string& tail = "") {
  static int n = 0;
  auto p = t::tree() / ("stored-" + std::to_string(++n)) / "events.jsonl";
  std::filesystem::create_directories(p.parent_path());
  for (std::string line : rows) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto r = jiv::event_store::append_envelope(p, line);
    EXPECT_TRUE(r) << (r ? "" : r.error().message()) << " " << line;
  }
  if (!tail.empty()) t::write_file(p, (std::filesystem::exists(p) ? t::read_file(p) : std::string()) + tail);
  return p;
}

}  // namespace

TEST(OperatorWitness, TypingStateFromTheNewestRows) {
  struct Case {
    std::string name, rows;
    std::optional<int64_t> last;
    bool now, unsubmitted;
  } cases[] = {
      {"typed 14 s ago", row("operator_typing", "S1", kNow - 14'000), kNow - 14'000, true, true},
      {"typed 16 s ago", row("operator_typing", "S1", kNow - 16'000), kNow - 16'000, false, true},
      {"typed 11 min ago", row("operator_typing", "S1", kNow - 660'000), std::nullopt, false, false},
      {"submitted at the same time",
       row("operator_typing", "S1", kNow - 5'000) + row("operator_submit", "S1", kNow - 5'000), kNow - 5'000, true,
       false},
      {"typed after the submit",
       row("operator_submit", "S1", kNow - 9'000) + row("operator_typing", "S1", kNow - 2'000), kNow - 2'000, true,
       true},
      {"other session", row("operator_typing", "s2", kNow - 1'000), std::nullopt, false, false},
      {"unresolved pane", row("operator_typing", "S1", kNow - 1'000, "unresolved"), std::nullopt, false, false},
      {"malformed line", "{not json\n" + row("operator_typing", "s1", kNow - 1'000), kNow - 1'000, true, true},
  };
  for (const auto& c : cases) {
    auto state = typing_state(journal(c.rows), "s1", kNow);
    EXPECT_EQ(state.last_typed_ms, c.last) << c.name;
    EXPECT_EQ(state.typing_now, c.now) << c.name;
    EXPECT_EQ(state.unsubmitted, c.unsubmitted) << c.name;
  }
  EXPECT_FALSE(typing_state(t::tree() / "none/events.jsonl", "s1", kNow).last_typed_ms);
}

TEST(OperatorWitness, SubmittedSinceTheWindowWithItsSlack) {
  const auto j = journal(row("operator_typing", "ses_Ab", kNow) + row("operator_submit", "ses_Ab", kNow));
  struct Case {
    std::string session;
    int64_t since, until;
    bool seen;
  } cases[] = {
      {"ses_Ab", kNow - 30'000, kNow, true},
      {"ses_Ab", kNow, kNow, true},
      {"ses_Ab", kNow - 30'000, kNow - 2'000, true},
      {"ses_Ab", kNow - 30'000, kNow - 2'001, false},
      {"ses_Ab", kNow + 1, kNow + 10, false},
      {"ses_ab", kNow - 30'000, kNow, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(submitted_since(j, c.session, c.since, c.until), c.seen) << c.session << " " << c.since - kNow;
  EXPECT_TRUE(submitted_since(journal(row("operator_submit", "ABC-1", kNow)), "abc-1", kNow - 1, kNow));

  // A ruling names its session by the handle the decider went by: the first
  // eight characters of the harness id, lower-cased unless a "ses_" id.
  const auto by_handle = journal(row("operator_submit", "0A1B2C3D-1111-4222-8333-444455556666", kNow) +
                                 row("operator_submit", "ses_AbcdEFGH", kNow));
  const std::pair<const char*, bool> handles[] = {
      {"0a1b2c3d", true},  {"0A1B2C3D", true},  {"0a1b2c3d-1111-4222-8333-444455556666", true},
      {"0a1b2c3e", false}, {"0a1b2c3", false},  {"0a1b2c3d-1111", false},
      {"ses_Abcd", true},  {"ses_abcd", false}, {"ses_AbcdEFGH", true},
  };
  for (const auto& [name, seen] : handles)
    EXPECT_EQ(submitted_since(by_handle, name, kNow - 1, kNow), seen) << name;
}

TEST(OperatorWitness, SubmitIndexBindsEachSubmitToOneTurnAtMost) {
  // S1 submits at 0, 10 s and 50 s (out of order in the journal); "s1" is
  // another session, for the index compares ids exactly; S2 has one; an
  // unresolved submit is counted and never bound; a fractional time is no submit.
  const std::vector<std::string> rows = {
      row("operator_submit", "S1", kNow + 10'000), row("operator_submit", "S1", kNow),
      row("operator_submit", "S1", kNow + 50'000), row("operator_submit", "s1", kNow + 1'000),
      row("operator_submit", "S2", kNow),          row("operator_submit", "S3", kNow, "unresolved"),
      row("operator_typing", "S1", kNow + 60'000),
      fractional(row("operator_submit", "S4", kNow, "unresolved"))};
  std::string plain;
  for (const auto& r : rows) plain += r;
  // The same rows three ways: a plain file, the store, and the store with its
  // last rows only in the live tail.
  const std::pair<const char*, std::filesystem::path> journals[] = {
      {"plain", journal(plain)},
      {"store", stored_journal(rows)},
      {"tail", stored_journal({rows.begin(), rows.begin() + 3}, rows[3] + rows[4] + rows[5] + rows[6] + rows[7])},
  };
  for (const auto& [how, j] : journals) {
    auto index = SubmitIndex::load(j);
    EXPECT_EQ(index.unresolved(), 1u) << how;
    EXPECT_EQ(index.submit_times(), (std::vector<int64_t>{kNow + 10'000, kNow, kNow + 50'000, kNow + 1'000, kNow, kNow}))
        << how;
    struct Step {
      const char* session;
      int64_t turn;
      std::optional<int64_t> latency;
    } steps[] = {
        {"S1", kNow - 2'001, std::nullopt},   // the first submit lies more than 2 s after: it stays
        {"S1", kNow - 2'000, -2'000},         // uses the submit at 0
        {"S1", kNow + 1, std::nullopt},       // the next submit (10 s) is 10 s after this turn
        {"S1", kNow + 40'001, std::nullopt},  // 10 s is passed over for good; 50 s is 10 s away
        {"S1", kNow + 10'500, std::nullopt},  // 10 s stays used up
        {"S1", kNow + 80'000, 30'000},        // 50 s lies exactly 30 s before
        {"S1", kNow + 90'000, std::nullopt},  // nothing left
        {"s1", kNow + 2'000, 1'000},
        {"S2", INT64_MAX, std::nullopt},
        {"S3", kNow, std::nullopt},
        {"S9", kNow, std::nullopt},
    };
    for (const auto& st : steps)
      EXPECT_EQ(index.bind(st.session, st.turn), st.latency) << how << " " << st.session << " " << st.turn - kNow;
    EXPECT_EQ(index.bound(), 3u) << how;
    EXPECT_EQ(index.delays(), (std::vector<int64_t>{-2'000, 30'000, 1'000})) << how;
    EXPECT_EQ(index.receipt(kNow + 1'000, 0).submits, 3u) << how;
  }

  // Two turns 1 s apart after one submit: the first takes it.
  auto one = SubmitIndex::load(journal(row("operator_submit", "S1", kNow)));
  EXPECT_EQ(one.bind("S1", kNow + 5'000), 5'000);
  EXPECT_EQ(one.bind("S1", kNow + 6'000), std::nullopt);
  // A submit 30,001 ms before the turn is skipped for good, even for an earlier turn after it.
  auto old = SubmitIndex::load(journal(row("operator_submit", "S1", kNow)));
  EXPECT_EQ(old.bind("S1", kNow + 30'001), std::nullopt);
  EXPECT_EQ(old.bind("S1", kNow + 1'000), std::nullopt);

  auto empty = SubmitIndex::load(t::tree() / "agents/none.jsonl");
  EXPECT_FALSE(empty.bind("S1", kNow));
}

TEST(OperatorWitness, TypingAndSubmitsAreSeenInTheStoreAndTheLiveTail) {
  // The typing row is stored, the later submit only in the live tail: both count.
  const auto j = stored_journal({row("operator_typing", "ses_Ab", kNow - 20'000), row("operator_typing", "ses_Ab", kNow - 10'000)},
                                row("operator_submit", "ses_Ab", kNow - 5'000));
  const auto state = typing_state(j, "ses_Ab", kNow);
  EXPECT_EQ(state.last_typed_ms, kNow - 10'000);
  EXPECT_TRUE(state.typing_now);
  EXPECT_FALSE(state.unsubmitted);
  EXPECT_TRUE(submitted_since(j, "ses_Ab", kNow - 6'000, kNow));
  EXPECT_FALSE(submitted_since(j, "ses_Ab", kNow - 4'000, kNow));
  // A stored row older than the ten minutes is outside the bound.
  const auto old = stored_journal({row("operator_typing", "ses_Ab", kNow - 660'000)});
  EXPECT_FALSE(typing_state(old, "ses_Ab", kNow).last_typed_ms);
}

TEST(OperatorWitness, TheSessionKeyLowersAllButASesHandle) {
  const auto j = journal(row("operator_typing", "ses_Mixed", kNow - 1'000) + row("operator_typing", "SES_UPPER", kNow - 2'000));
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"ses_Mixed", kNow - 1'000}, {"ses_mixed", std::nullopt}, {"SES_MIXED", std::nullopt},
      {"SES_UPPER", kNow - 2'000}, {"ses_upper", kNow - 2'000}, {"Ses_Upper", kNow - 2'000},
  };
  for (const auto& [handle, last] : cases) EXPECT_EQ(typing_state(j, handle, kNow).last_typed_ms, last) << handle;
  EXPECT_EQ(session_key("ses_"), "ses_");
  EXPECT_EQ(session_key("ses"), "ses");
  EXPECT_EQ(session_key("SES_X"), "ses_x");
}

TEST(OperatorWitness, ARulingCountsAsAttendedOnlyWithItsOwnSessionsSubmitBeforeIt) {
  // kNow is 2027-01-15T08:00:00Z; the ruling is stamped then.
  const auto j = journal(row("operator_submit", "ses_Lead", kNow - 9 * 60'000) +
                         row("operator_submit", "ses_Old", kNow - 11 * 60'000) +
                         row("operator_submit", "ses_Late", kNow + 60'000));
  auto ruling = [](jiv::json_text::Json trace, const char* ts = "2027-01-15T08:00:00Z") {
    jiv::json_text::Json r{{"decision_id", "d-1"}, {"ts", ts}};
    if (!trace.is_null()) r["trace"] = std::move(trace);
    return r;
  };
  using J = jiv::json_text::Json;
  struct Case {
    const char* name;
    J row;
    bool attended;
  } cases[] = {
      {"no trace: outside every agent session", ruling(nullptr), true},
      {"a trace naming no session", ruling(J{{"trace_id", "t"}}), true},
      {"its session's submit 9 minutes before", ruling(J{{"actor_session", "ses_Lead"}}), true},
      {"a submit 11 minutes before", ruling(J{{"actor_session", "ses_Old"}}), false},
      {"a submit only after the ruling", ruling(J{{"actor_session", "ses_Late"}}), false},
      {"no submit in its session", ruling(J{{"actor_session", "ses_Other"}}), false},
      {"a session but no readable stamp", ruling(J{{"actor_session", "ses_Lead"}}, "yesterday"), false},
      {"not an object", J::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(attended_row(c.row, j), c.attended) << c.name;
  EXPECT_FALSE(attended_row(ruling(J{{"actor_session", "ses_Lead"}}), t::tree() / "none/events.jsonl"));
}

TEST(OperatorWitness, TheReceiptCountsTheWindowsSubmitsAndTheNinetyFifthLatency) {
  // Twenty submits 100 s apart, each bound by a turn 1..20 s after it; one more
  // session whose only turn came 1.5 s before its submit; one never bound.
  std::string rows;
  for (int i = 0; i < 20; ++i) rows += row("operator_submit", "S1", kNow + i * 100'000);
  rows += row("operator_submit", "S2", kNow + 5'000'000) + row("operator_submit", "S3", kNow + 6'000'000, "unresolved");
  auto index = SubmitIndex::load(journal(rows));
  EXPECT_EQ(index.receipt(INT64_MIN, 0).latency_p95_ms, std::nullopt);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(index.bind("S1", kNow + i * 100'000 + (i + 1) * 1'000), (i + 1) * 1'000);
  // Delays 1..20 s: position ceil(0.95 * 20) = 19 of the ascending list.
  const auto all = index.receipt(INT64_MIN, 4);
  EXPECT_EQ(all, (WitnessReceipt{22, 20, 2, 1, 4, 19'000}));
  EXPECT_EQ(jiv::json_text::compact_dumps(witness_receipt_json(all)),
            R"({"submits":22,"bound":20,"unbound":2,"unresolved":1,"unwitnessed_sessions":4,"latency_p95_ms":19000})");
  // A window holding only the last two submits: more bound than submitted floors at 0.
  EXPECT_EQ(index.receipt(kNow + 5'000'000, 0), (WitnessReceipt{2, 20, 0, 1, 0, 19'000}));
  EXPECT_TRUE(index.has_session("s1"));
  EXPECT_FALSE(index.has_session("S9"));

  // One latency: position 1; a turn before its submit floors at 0.
  auto one = SubmitIndex::load(journal(row("operator_submit", "S2", kNow)));
  ASSERT_TRUE(one.bind("S2", kNow - 1'500));
  EXPECT_EQ(one.receipt(INT64_MIN, 0).latency_p95_ms, std::optional<std::uint64_t>(0));
  const auto none = SubmitIndex::load(t::tree() / "agents/none.jsonl");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(jiv::json_text::compact_dumps(witness_receipt_json(none.receipt(INT64_MIN, 1))),
            R"({"submits":0,"bound":0,"unbound":0,"unresolved":0,"unwitnessed_sessions":1,"latency_p95_ms":null})");
}
