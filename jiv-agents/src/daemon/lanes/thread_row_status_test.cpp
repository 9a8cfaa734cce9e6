/*
 * Follows reports and turn outcomes from the gate and the callbacks to the registry on disk, the
 * journal and the notice programs. The gate is tested on a registry in memory, while the callback
 * and turn-end tests use the Rows fixture, which reads back what was really stored. Queued writes
 * and detached notices finish at an unknown time, so helpers poll the journal or a log until the
 * expected entry appears. The notice programs are replaced by scripts that record their arguments.
 * Where nothing should happen, a later call that does leave a trace shows that the earlier one
 * left none.
 */
#include "daemon/lanes/thread_row_status.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "daemon/context/registry_access.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::lanes {
namespace {

using state::InsideLegReport;
using state::InsideLegState;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Without a reason, the gate uses the state's own word as the badge text, which is why some cases
// below expect "done" or "blocked".
InsideLegReport report(InsideLegState s, uint64_t seq, std::string at, std::optional<std::string> reason = {}) {
  InsideLegReport r;
  r.state = s;
  r.seq = seq;
  r.received_at = std::move(at);
  r.reason = std::move(reason);
  return r;
}

// Builds a live interactive row whose thread id is also the session the gate and the turn end look
// for.
state::RegistryEntry row(std::string name, std::string thread) {
  auto e = state::RegistryEntry::make(thread, state::Lineage{});
  e.name = std::move(name);
  e.harness = "codex";
  e.codex_session_id = thread;
  e.status = state::AgentStatus::Live;
  e.host_mode = "interactive";
  return e;
}

TEST(ThreadRowStatus, the_gate_keeps_the_newer_report_and_says_what_to_journal_and_notify) {
  const auto W = InsideLegState::Working, B = InsideLegState::Blocked, D = InsideLegState::Done;
  const std::string t0 = "2026-12-19T10:00:00Z";
  struct Case {
    const char* name;
    std::optional<InsideLegReport> stored;
    InsideLegReport next;
    uint32_t role_level;
    bool applied, journal;
    std::optional<Badge> badge;
  };
  // The 120 s and 121 s cases pin both sides of the grace period. "applied" and "journal" are
  // separate because a newer report of the same state is stored without being a transition.
  const std::vector<Case> cases = {
      {"first report", std::nullopt, report(W, 1, t0), 0, true, true, std::nullopt},
      {"same seq 120 s later is stale", report(W, 5, t0), report(W, 5, "2026-12-19T10:02:00Z"), 0, false, false,
       std::nullopt},
      {"same seq 121 s later wins", report(W, 5, t0), report(W, 5, "2026-12-19T10:02:01Z"), 0, true, false,
       std::nullopt},
      {"lower seq with an unreadable stamp", report(W, 5, "garbage"), report(W, 4, "2026-12-20T10:00:00Z"), 0, false,
       false, std::nullopt},
      {"working to working", report(W, 1, t0), report(W, 2, t0), 0, true, false, std::nullopt},
      {"working to done", report(W, 1, t0), report(D, 2, t0), 0, true, true, Badge{"done", true}},
      {"a lead's done raises nothing", report(W, 1, t0), report(D, 2, t0), 1, true, true, std::nullopt},
      {"blocked with a new reason", report(B, 1, t0, "a"), report(B, 2, t0, "b"), 0, true, true, std::nullopt},
      {"blocked with the same reason", report(B, 1, t0, "a"), report(B, 2, t0, "a"), 0, true, false, std::nullopt},
      {"first blocked", std::nullopt, report(B, 1, t0), 0, true, true, Badge{"blocked", false}},
      {"blocked badge is its reason", report(W, 1, t0), report(B, 2, t0, "needs key"), 0, true, true,
       Badge{"needs key", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::Registry reg;
    // A row of another session stands first, so the gate has to pass over it and must leave it
    // untouched.
    reg.agents.push_back(row("other", "thr-0"));
    reg.agents.push_back(row("a", "thr-1"));
    auto& r = reg.agents[1];
    r.inside_leg = c.stored;
    if (c.role_level) r.role_level = c.role_level;
    // A screen state is planted so that its removal can be checked: it must go exactly when the
    // report is applied.
    r.screen_state = state::ScreenStateReport{};
    auto out = gate_inside_leg_onto_row_journaled(reg, "thr-1", c.next);
    EXPECT_EQ(out.journal, c.journal);
    EXPECT_EQ(out.badge, c.badge);
    // Comparing with the whole report works because no case has a stored posture, which the gate
    // would otherwise copy into the new one.
    EXPECT_EQ(r.inside_leg == c.next, c.applied);
    EXPECT_EQ(!r.screen_state.has_value(), c.applied);
    EXPECT_FALSE(reg.agents[0].inside_leg);
  }
}

TEST(ThreadRowStatus, a_new_report_keeps_the_stored_posture_unless_it_brings_its_own) {
  state::Registry reg;
  reg.agents.push_back(row("a", "thr-1"));
  auto stored = report(InsideLegState::Working, 1, "2026-12-19T10:00:00Z");
  stored.posture = state::ObservedPosture{"observed", "workspace-write", "never"};
  reg.agents[0].inside_leg = stored;
  // This report brings no posture, so the one stored with sequence 1 must survive the replacement.
  gate_inside_leg_onto_row_journaled(reg, "thr-1", report(InsideLegState::Working, 2, "2026-12-19T10:00:00Z"));
  EXPECT_EQ(reg.agents[0].inside_leg->posture, stored.posture);
  auto next = report(InsideLegState::Working, 3, "2026-12-19T10:00:00Z");
  next.posture = state::ObservedPosture{"observed", "read-only", "never"};
  gate_inside_leg_onto_row_journaled(reg, "thr-1", next);
  EXPECT_EQ(reg.agents[0].inside_leg->posture, next.posture);
  // No row holds the session: nothing changes.
  auto out = gate_inside_leg_onto_row_journaled(reg, "thr-9", report(InsideLegState::Done, 9, "x"));
  EXPECT_FALSE(out.journal);
  EXPECT_EQ(reg.agents[0].inside_leg->seq, 3u);
}

// Polls up to 1000 times with 5 ms between, about five seconds at least, then returns whatever it
// has. A caller must therefore check the size before it indexes the result.
std::vector<nlohmann::ordered_json> events_of(const fs::path& journal, const std::string& type, size_t want) {
  std::vector<nlohmann::ordered_json> out;
  for (int i = 0; i < 1000; ++i) {
    // The whole journal is read again each round, so events from the last round are dropped to
    // avoid counting them twice.
    out.clear();
    std::istringstream in(event_store::journal_text(journal, {type}));
    for (std::string line; std::getline(in, line);) {
      // Parsing with exceptions off turns a broken line into a discarded value, which is_object
      // then filters out.
      auto doc = nlohmann::ordered_json::parse(line, nullptr, false);
      if (doc.is_object() && doc.value("type", "") == type) out.push_back(doc["data"]);
    }
    if (out.size() >= want) break;
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

struct Rows {
  // Must stay ahead of the emitter, whose initializer reads the journal path from it; members are
  // initialized in the order they are declared.
  paths::AgentsHome home = paths::AgentsHome::from_env();
  daemon::Emitter emitter{home.events_jsonl(), "daemon"};
  void add(state::RegistryEntry e) {
    ASSERT_OK(daemon::update_registry_offloaded(home.registry_json(),
                                                [&](state::Registry& reg) { reg.agents.push_back(e); }));
  }
  state::RegistryEntry get(const std::string& name) {
    // Loads the registry anew on each call, so a test sees what was stored and not a copy it made
    // earlier.
    auto reg = daemon::load_registry_offloaded(home.registry_json());
    EXPECT_TRUE(reg.has_value());
    for (auto& r : reg->agents)
      if (r.name == name) return r;
    ADD_FAILURE() << "no row " << name;
    return {};
  }
};

TEST(ThreadRowStatus, status_reports_count_up_from_the_first_number_and_reach_the_row) {
  Rows rows;
  rows.add(row("a", "thr-1"));
  auto on_status = codex_thread_on_status(rows.emitter, rows.home.registry_json(), "a", "thr-1", 7, false, false);
  on_status(ThreadTurnPhase::Working);
  // The status call only queues its write. The journal line comes after the commit, so once it is
  // seen the row can be read.
  auto first = events_of(rows.emitter.journal, "codex_thread_inside_leg", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].dump(), R"({"name":"a","session_id":"thr-1","state":"working","seq":7})");
  auto leg = rows.get("a").inside_leg;
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->ttl_ms, 90000u);
  on_status(ThreadTurnPhase::Finished);
  auto both = events_of(rows.emitter.journal, "codex_thread_inside_leg", 2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1]["state"], "done");
  // The second call takes the next number after 7, which shows that the counter lives on between
  // calls.
  EXPECT_EQ(both[1]["seq"], 8);
  leg = rows.get("a").inside_leg;
  // The done report replaces the working one whole, so the 90 s lease must be gone.
  EXPECT_EQ(leg->ttl_ms, std::nullopt);
}

TEST(ThreadRowStatus, a_finished_turn_returns_only_its_own_row_to_live_and_journals_the_outcome) {
  Rows rows;
  auto mine = row("a", "thr-1");
  mine.status = state::AgentStatus::Busy;
  rows.add(mine);
  auto reborn = row("b", "thr-new");  // the name now belongs to another thread's agent
  reborn.status = state::AgentStatus::Orphaned;
  rows.add(reborn);
  auto gone = row("c", "thr-3");
  gone.status = state::AgentStatus::Exited;
  rows.add(gone);
  // These calls block until the write and its journal line are done, so the events below can be
  // checked by position.
  finish_thread_turn({"t1", "completed", "hi", nullptr}, "a", "thr-1", rows.emitter, rows.home.registry_json());
  finish_thread_turn({"t2", "completed", "", nullptr}, "b", "thr-old", rows.emitter, rows.home.registry_json());
  // A failed receipt is journaled as "codex_turn_error" instead of "agent_ask_done", and its error
  // object is passed on unchanged.
  TurnReceipt failed{"t3", "failed", "", std::make_shared<const Json>(Json::parse(R"({"message":"x"})"))};
  finish_thread_turn(failed, "c", "thr-3", rows.emitter, rows.home.registry_json());
  EXPECT_EQ(rows.get("a").status, state::AgentStatus::Live);
  EXPECT_TRUE(rows.get("a").last_message_at);
  EXPECT_EQ(rows.get("b").status, state::AgentStatus::Orphaned);
  EXPECT_EQ(rows.get("c").status, state::AgentStatus::Exited);
  auto done = events_of(rows.emitter.journal, "agent_ask_done", 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].dump(),
            R"({"name":"a","backend":"codex-thread","turn_id":"t1","turn_status":"completed","session_id":"thr-1"})");
  // The row "b" belongs to "thr-new", not "thr-old", so the outcome is still journaled but names
  // no session.
  EXPECT_EQ(done[1].dump(), R"({"name":"b","backend":"codex-thread","turn_id":"t2","turn_status":"completed"})");
  auto err = events_of(rows.emitter.journal, "codex_turn_error", 1);
  ASSERT_EQ(err.size(), 1u);
  // The row "c" stays exited, yet it still matched the thread, so its session appears here.
  EXPECT_EQ(
      err[0].dump(),
      R"({"name":"c","backend":"codex-thread","turn_id":"t3","turn_status":"failed","session_id":"thr-3","error":{"message":"x"}})");
}

TEST(ThreadRowStatus, a_turn_outcome_that_cannot_be_journaled_says_so_on_stderr) {
  Rows rows;
  // A source the journal's schema does not know: the store refuses the line.
  daemon::Emitter broken{rows.home.events_jsonl(), "no such source"};
  ::testing::internal::CaptureStderr();
  // No row "a" exists, so the change does nothing and only the refused journal line is left to
  // report.
  finish_thread_turn({"t1", "completed", "", nullptr}, "a", "thr-1", broken, rows.home.registry_json());
  auto err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 is a prefix test, as the rest of the message is the store's own wording.
  EXPECT_EQ(err.rfind("codex-thread: completion event write failed: ", 0), 0u) << err;
}

TEST(ThreadRowStatus, a_retired_row_with_a_report_journals_its_last_state) {
  Rows rows;
  auto r = row("a", "thr-1");
  emit_inside_leg_completion(rows.emitter, r);  // no report: nothing
  r.inside_leg = report(InsideLegState::Blocked, 4, "2026-12-19T10:00:00Z");
  emit_inside_leg_completion(rows.emitter, r);
  auto got = events_of(rows.emitter.journal, "inside_leg_completed", 1);
  ASSERT_EQ(got.size(), 1u);
  // The row carries a thread id but no session_id of its own, so the key is written as null.
  EXPECT_EQ(got[0].dump(), R"({"name":"a","session_id":null,"final_state":"blocked","seq":4})");
}

TEST(ThreadNotices, the_toast_script_escapes_backslashes_before_quotes) {
  EXPECT_EQ(toast_script("done", "a"), R"(display notification "done" with title "a")");
  EXPECT_EQ(toast_script(R"(say "hi")", R"(a\b)"), R"(display notification "say \"hi\"" with title "a\\b")");
  // The input is a backslash and a quote. Each gets its own backslash, which gives four
  // characters; escaping the quote first and the backslashes after would give more.
  EXPECT_EQ(toast_script(R"(\")", "n"), R"(display notification "\\\"" with title "n")");
}

// A stand-in program that appends its arguments, one line per call, to a log.
fs::path recorder(const std::string& name) {
  auto p = testing::tree() / "bin" / name;
  // Each argument is wrapped in brackets, so its limits stay visible even when it holds spaces or
  // begins with a dash.
  testing::write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" +
                             (testing::tree() / (name + ".log")).string() + "\"\necho >> \"" +
                             (testing::tree() / (name + ".log")).string() + "\"\n");
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Gives up after 1000 rounds and returns the last text read, so a notice that never came shows up
// in the caller's comparison.
std::string log_when(const std::string& name, const std::string& needle) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    // The log is read anew each round, as the recorder runs in another process and adds to it in
    // steps.
    text = testing::read_file(testing::tree() / (name + ".log"));
    // The recorder writes its words and then, separately, the line's end: wait for the whole line.
    if (text.find(needle) != std::string::npos && text.back() == '\n') break;
    std::this_thread::sleep_for(5ms);
  }
  return text;
}

TEST(ThreadNotices, a_blocked_agent_reaches_the_inbox_with_its_name_after_the_option_end) {
  auto jiv = recorder("jiv");
  testing::EnvScope env({{"JIV_BIN", jiv.string()}});
  // The blocked notice is switched off here. Had it been sent, its line could appear in the log
  // beside the one expected below.
  notify_badge("quiet", "x", false, /*notify_on_blocked=*/false, true);
  // The name and reason both look like options, and must arrive as plain words after the "--".
  notify_badge("-rf", "--help", false, true, false);
  auto text = log_when("jiv", "-rf");
  EXPECT_EQ(text, "[inbox][notify][--][-rf][--help]\n");
}

TEST(ThreadNotices, a_finished_agent_toasts_only_when_asked_and_not_under_the_hermetic_switch) {
  recorder("osascript");
  // The recorder's directory comes first, so its osascript is found before a real one, and the
  // rest of the path stays for what the script itself needs.
  const std::string path = (testing::tree() / "bin").string() + ":" + env::var("PATH").value_or("/usr/bin:/bin");
  {
    testing::EnvScope env({{"PATH", path}, {"JIV_TEST_HERMETIC", "1"}});
    notify_badge("hermetic", "done", true, true, true);
  }
  testing::EnvScope env({{"PATH", path}, {"JIV_TEST_HERMETIC", "yes"}});
  // The hermetic switch is "yes" here, which doesn't count as on, so only the notify_on_done flag
  // holds this toast back.
  notify_badge("off", "done", true, true, /*notify_on_done=*/false);
  notify_badge("shown", "all \"done\"", true, false, true);
  auto text = log_when("osascript", "shown");
  // Only the third call leaves a line. The quotes in its text arrive with a backslash before each,
  // as the script is passed as one argument without a shell to strip them.
  EXPECT_EQ(text, "[-e][display notification \"all \\\"done\\\"\" with title \"shown\"]\n");
}

}  // namespace
}  // namespace jiv::lanes
