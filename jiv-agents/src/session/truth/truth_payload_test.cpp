/*
 * Checks how a session's transcript and its registry row become the truth payload: the state, the
 * reachability and the evidence named for each. Most payload cases write JSONL lines into the test
 * tree, build a row for them and ask through a fixture that holds the stores, the cursors and
 * faked liveness probes. The falsifier and the reachability rules are also called directly with
 * tables of cases. Cursors outlive a single question, so the order of calls matters where warming
 * or the reuse of a verdict is tested. One case uses real processes instead of the fake probes.
 */
#include "session/truth/truth_payload.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "os/process_proof/process_proof.h"
#include "session/truth/cursor.h"

namespace jiv::session_truth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The payload's idea of now, in seconds since the epoch. Transcript stamps are counted back from
// it, so ages come out exact whatever the machine's clock says.
constexpr double kNow = 1'800'000'000;

// The cast drops any fraction of a second, so whole values of `ago` come back unchanged as ages:
// stamp(600) is read as 600 seconds old.
std::string stamp(double ago) {
  return time_text::rfc3339_seconds(time_text::Clock::time_point(std::chrono::seconds(int64_t(kNow - ago))));
}
// The text is spliced into the JSON without escaping, so a quote or a backslash in it would spoil
// the line. The closing newline lets lines be joined into a transcript by plain concatenation.
std::string said(const std::string& text, double ago) {
  return R"({"type":"assistant","timestamp":")" + stamp(ago) +
         R"(","message":{"role":"assistant","model":"opus","content":")" + text + "\"}}\n";
}
// The message gives no role, so the record falls back to the line's type, user, and the mail
// framing then turns it into a peer's turn. Such a turn counts as a record but does not restart
// the count since the last non-peer turn.
std::string mail(double ago) {
  return R"({"type":"user","timestamp":")" + stamp(ago) +
         R"(","message":{"content":"<jiv_mail from=\"x\">hi</jiv_mail>"}})"
         "\n";
}

// Probes that answer what the case sets, counting the pid probes.
struct FakeLiveness {
  Liveness::Pane pane = Liveness::Pane::Unknown;
  Liveness::Pid pid = Liveness::Pid::Alive;
  // Empty unless a case sets it, which stands for a process whose start time cannot be read.
  std::optional<uint64_t> start;
  bool held = false;
  int pid_probes = 0;
  // The lambdas hold `this`, so the fake must outlive the probes, and a field changed later shows
  // in probes already handed out. The start times are compared by the real rule, so its tolerance
  // is under test too.
  Liveness probes() {
    return {[this](const std::string&, uint64_t) { return pane; },
            [this](uint32_t) {
              ++pid_probes;
              return pid;
            },
            [this](uint32_t) { return start; }, process_proof::same_start_time,
            [this](const std::string&) { return held; }};
  }
};

struct PayloadFixture {
  // The cursors' clock, apart from kNow: moving it ages what the cursors hold without changing a
  // transcript's age.
  Instant now = Instant{} + 1000h;
  // The closure keeps the fixture's address and reads `now` at each call, so a copied or moved
  // fixture would still read the clock of the old one.
  LockedCursors cursors{[this] { return now; }};
  Stores stores;
  FakeLiveness live;
  PayloadFixture() {
    stores.claude_projects = testing::tree() / "projects";
    stores.codex_sessions = testing::tree() / "codex";
    stores.opencode_db = testing::tree() / "none.db";
  }
  // An empty transcript text writes no file and leaves transcript_path unset. The file is named
  // after the agent, so two agents of one name in the same tree would share it.
  RegistryEntry agent(const std::string& name, const std::string& transcript_text, const std::string& harness = "claude") {
    RegistryEntry r;
    r.name = name;
    r.cwd = "/";
    r.harness = harness;
    r.harness_session_id = name + "-session";
    if (!transcript_text.empty()) {
      const fs::path p = testing::tree() / (name + ".jsonl");
      testing::write_file(p, transcript_text);
      r.transcript_path = p.string();
    }
    return r;
  }
  // The probes are made anew for each question, but the cursors are the fixture's, so a question
  // can be answered from what an earlier one left there.
  Json ask(const std::vector<RegistryEntry>& rows, const std::string& handle, bool warm_gate = false) {
    auto probes = live.probes();
    return resolve_payload_with(rows, handle, stores, kNow, cursors, warm_gate, probes);
  }
};

std::string repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

TEST(TruthPayload, AFreshQuestionIsYourMoveWithTheFifteenKeysInOrder) {
  PayloadFixture f;
  Json got = f.ask({f.agent("lead", said("Shall we proceed?", 600))}, "lead");
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  // Comparing the lists as sequences checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"handle", "state", "reason", "last_activity_age_s", "last_event_at",
                                            "last_activity_basis", "last_message", "provider_refusal", "session_id",
                                            "observed_model", "harness_title", "suggestions", "reachability", "basis",
                                            "falsifier_error"}));
  EXPECT_EQ(got["handle"], "lead");
  EXPECT_EQ(got["state"], "your-move");
  EXPECT_EQ(got["reason"], nullptr);
  EXPECT_EQ(got["last_activity_age_s"], 600);
  EXPECT_EQ(got["last_event_at"], stamp(600));
  EXPECT_EQ(got["last_activity_basis"], "last-entry");
  EXPECT_EQ(got["last_message"], "Shall we proceed?");
  EXPECT_EQ(got["session_id"], "lead-session");
  // The transcript holds one assistant line that names a model, hence one sample.
  EXPECT_EQ(got["observed_model"], (Json{{"kind", "observed"}, {"model", "opus"}, {"samples", 1}}));
  EXPECT_EQ(got["suggestions"], Json::array());
  EXPECT_EQ(got["reachability"], "reachable");
  EXPECT_EQ(got["basis"], "transcript");
  EXPECT_EQ(got["falsifier_error"], nullptr);
}

TEST(TruthPayload, StatesOfTheTail) {
  struct Case {
    std::string name, transcript, harness, state, basis, reachability, reach_basis;
    Json reason, refusal;
  };
  // A compaction boundary carries a stamp but no turn and no model, so there is activity to date
  // but no sign of inference.
  const std::string boundary = R"({"type":"system","subtype":"compact_boundary","timestamp":")" + stamp(30) + "\"}\n";
  // The two mail rows pin the limit on peer turns. The question sets the count since a non-peer
  // turn to 0 and each mail adds one, so 39 mails leave the question standing while 40 turn the
  // state to working. The rate-limit row matches both as an API error at the start of the text
  // and, once lowered, by the words "rate limit", which gives the refusal. The last row is 1300
  // seconds old, past the 1200 that a working session may be silent.
  const std::vector<Case> cases = {
      {"old-question", said("Shall we proceed?", 3 * 3600), "claude", "stalled", "last-entry", "unknown", "silent",
       nullptr, nullptr},
      {"old-promise", said("<promise>DONE</promise>", 3 * 86400), "claude", "done", "last-entry", "unknown", "silent",
       nullptr, nullptr},
      {"rate-limit", said("API Error: Rate limit reached", 60), "claude", "stalled", "last-entry", "unknown", "silent",
       "api-error-tail", "provider_4xx_quota"},
      {"mail-39", said("Shall we?", 100) + repeat(mail(50), 39), "claude", "your-move", "last-entry", "reachable",
       "transcript", nullptr, nullptr},
      {"mail-40", said("Shall we?", 100) + repeat(mail(50), 40), "claude", "working", "last-entry", "reachable",
       "transcript", nullptr, nullptr},
      {"boundary-only", boundary, "claude", "working", "last-entry", "unknown", "no-inference", nullptr, nullptr},
      {"stale", said("Going on.", 1300), "claude", "working", "last-entry", "unknown", "stale-transcript", nullptr,
       nullptr},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no cursor or verdict carries over from the row before.
    PayloadFixture f;
    Json got = f.ask({f.agent(c.name, c.transcript, c.harness)}, c.name);
    EXPECT_EQ(got["state"], c.state) << c.name;
    EXPECT_EQ(got["last_activity_basis"], c.basis) << c.name;
    EXPECT_EQ(got["reachability"], c.reachability) << c.name;
    EXPECT_EQ(got["basis"], c.reach_basis) << c.name;
    EXPECT_EQ(got["reason"], c.reason) << c.name;
    EXPECT_EQ(got["provider_refusal"], c.refusal) << c.name;
  }
}

TEST(TruthPayload, UnknownSessions) {
  PayloadFixture f;
  // A harness without a transcript file still has its row, so the session id is given although
  // there are no records.
  Json gemini = f.ask({f.agent("g", "", "gemini")}, "g");
  EXPECT_EQ(gemini["state"], "unknown");
  EXPECT_EQ(gemini["reason"], "no-records");
  EXPECT_EQ(gemini["session_id"], "g-session");
  EXPECT_EQ(gemini["observed_model"], (Json{{"kind", "not-file-backed"}}));
  EXPECT_EQ(gemini["basis"], "no-evidence");

  // No row bears this handle, so there is no session id to give and the reason is not-found rather
  // than no-records.
  Json missing = f.ask({f.agent("lead", said("hi", 5))}, "nobody");
  EXPECT_EQ(missing["state"], "unknown");
  EXPECT_EQ(missing["reason"], "not-found");
  EXPECT_EQ(missing["session_id"], nullptr);
  EXPECT_EQ(missing["observed_model"], (Json{{"kind", "no-transcript"}}));
  EXPECT_EQ(missing["reachability"], "unknown");
  EXPECT_EQ(missing["basis"], "no-evidence");
  // An unknown handle gets the same number of keys as a full answer, so readers need not test for
  // missing ones.
  EXPECT_EQ(missing.size(), 15u);
}

// The dead process makes the session unreachable, yet the state is still the one read from the
// transcript.
TEST(TruthPayload, AFalsifierDecidesOnlyReachability) {
  PayloadFixture f;
  auto row = f.agent("lead", said("Shall we proceed?", 600));
  row.pid = 4242;
  f.live.pid = Liveness::Pid::Gone;
  Json got = f.ask({row}, "lead");
  EXPECT_EQ(got["state"], "your-move");
  EXPECT_EQ(got["reachability"], "unreachable");
  EXPECT_EQ(got["basis"], "process-gone");
}

TEST(TruthPayload, TheWarmGateAnswersWarmingUntilTheCacheHoldsTheSession) {
  PayloadFixture f;
  const std::vector<RegistryEntry> rows{f.agent("lead", said("Shall we proceed?", 600))};
  Json warming = f.ask(rows, "lead", true);
  EXPECT_EQ(warming["state"], "warming");
  EXPECT_EQ(warming["reason"], "warming");
  EXPECT_EQ(warming["last_activity_basis"], "warming");
  EXPECT_EQ(warming["observed_model"], (Json{{"kind", "unreadable"}, {"reason", "truth warming; retry"}}));
  EXPECT_EQ(warming["basis"], "warming");
  // Had the first gated question read the transcript, this second one would find it cached and
  // answer your-move.
  EXPECT_EQ(f.ask(rows, "lead", true)["state"], "warming") << "the gate's test reads nothing";
  // Without the gate the transcript is read and its cursor kept, which is what lets the next gated
  // question through.
  EXPECT_EQ(f.ask(rows, "lead", false)["state"], "your-move");
  EXPECT_EQ(f.ask(rows, "lead", true)["state"], "your-move");
}

TEST(RegistryFalsifier, RowEvidence) {
  using P = Liveness::Pane;
  using D = Liveness::Pid;
  struct Case {
    std::string name;
    std::optional<uint32_t> pid;
    std::optional<uint64_t> recorded_start;
    std::optional<uint64_t> live_start;
    D pid_answer;
    std::optional<state::MuxRef> mux;
    P pane;
    state::AgentStatus status;
    bool held;
    std::optional<std::string> want;
  };
  const uint64_t t = 1'700'000'000'000'000;
  // The rows fix which evidence outweighs which. A pane seen alive overrules both a dead pid and
  // an exited status, while pane 0 is passed over and the pid decides. A pid below two counts as
  // gone although the probe would call it alive. A start time off by 1 is the same process, one
  // off by 3'600'000'000 means the pid was reused, and a denied probe proves nothing. A recorded
  // exit counts unless the session is still held.
  const std::vector<Case> cases = {
      {"no-evidence", std::nullopt, {}, {}, D::Alive, {}, P::Unknown, state::AgentStatus::Live, false, std::nullopt},
      {"reaped", 100, {}, {}, D::Gone, {}, P::Unknown, state::AgentStatus::Live, false, "process-gone"},
      {"pid-below-two", 1, {}, {}, D::Alive, {}, P::Unknown, state::AgentStatus::Live, false, "process-gone"},
      {"reused", 100, t, t + 3'600'000'000ull, D::Alive, {}, P::Unknown, state::AgentStatus::Live, false,
       "process-gone"},
      {"start-jitter", 100, t, t + 1, D::Alive, {}, P::Unknown, state::AgentStatus::Live, false, std::nullopt},
      {"denied", 100, t, {}, D::AccessDenied, {}, P::Unknown, state::AgentStatus::Live, false, std::nullopt},
      {"pane-gone", 100, {}, {}, D::Alive, state::MuxRef{"main", 3}, P::Gone, state::AgentStatus::Live, false,
       "pane-gone"},
      {"pane-alive-dead-pid", 100, {}, {}, D::Gone, state::MuxRef{"main", 3}, P::Alive, state::AgentStatus::Exited,
       false, std::nullopt},
      {"pane-zero-falls-to-pid", 100, {}, {}, D::Gone, state::MuxRef{"main", 0}, P::Gone, state::AgentStatus::Live,
       false, "process-gone"},
      {"exited", std::nullopt, {}, {}, D::Alive, {}, P::Unknown, state::AgentStatus::Exited, false, "exit-recorded"},
      {"exited-but-held", std::nullopt, {}, {}, D::Alive, {}, P::Unknown, state::AgentStatus::Exited, true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeLiveness live;
    live.pid = c.pid_answer;
    live.start = c.live_start;
    live.pane = c.pane;
    live.held = c.held;
    RegistryEntry row;
    row.name = c.name;
    row.harness = "claude";
    row.harness_session_id = "sess";
    row.pid = c.pid;
    row.pid_start_time = c.recorded_start;
    row.mux = c.mux;
    row.status = c.status;
    EXPECT_EQ(registry_falsifier(row, live.probes()), c.want) << c.name;
  }
}

TEST(RegistryFalsifier, RealProcessesWithinTheStartTimeTolerance) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const auto start = process_proof::process_start_time(self);
  // The cases below dereference the start time, so the test cannot go on without it.
  ASSERT_TRUE(start);
  pid_t child = ::fork();
  // The child leaves by _exit, so it neither runs the parent's exit handlers nor flushes copies of
  // its buffered output.
  if (child == 0) ::_exit(0);
  // A failed fork gives -1, which waitpid would take as any child. The wait that follows reaps the
  // child; until then its pid would still belong to a zombie.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  struct Case {
    uint32_t pid;
    std::optional<uint64_t> recorded;
    std::optional<std::string> want;
  };
  // The test's own process passes with its exact start time and with one 1000 off, but not with
  // one 3'600'000'000 earlier. The reaped child has no recorded start, so its missing process
  // alone decides.
  const std::vector<Case> cases = {
      {self, *start, std::nullopt},
      {self, *start + 1000, std::nullopt},
      {self, *start - 3'600'000'000ull, "process-gone"},
      {static_cast<uint32_t>(child), std::nullopt, "process-gone"},
  };
  for (const auto& c : cases) {
    RegistryEntry row;
    row.name = "x";
    row.harness = "codex";
    row.pid = c.pid;
    row.pid_start_time = c.recorded;
    // Called without probes, so the answers come from the system and not from a fake.
    EXPECT_EQ(registry_falsifier(row), c.want) << c.pid;
  }
}

// The probe count tells a reused verdict from a fresh one. The first call probes once, the call at
// 14 seconds not at all, pid 101 adds the second probe, and pid 100 at 16 seconds the third.
TEST(RowFalsifier, AVerdictIsReusedForFifteenSeconds) {
  PayloadFixture f;
  RegistryEntry row;
  row.name = "lead";
  row.pid = 100;
  f.live.pid = Liveness::Pid::Gone;
  auto probes = f.live.probes();
  EXPECT_EQ(row_falsifier(row, f.cursors, probes), "process-gone");
  // The process now looks alive, so a repeated process-gone can come only from the kept verdict.
  f.live.pid = Liveness::Pid::Alive;
  f.now += 14s;
  EXPECT_EQ(row_falsifier(row, f.cursors, probes), "process-gone");
  EXPECT_EQ(f.live.pid_probes, 1);
  row.pid = 101;
  EXPECT_EQ(row_falsifier(row, f.cursors, probes), std::nullopt) << "another pid is another key";
  row.pid = 100;
  // 14 and 2 make 16 seconds since the first verdict, past its fifteen, so pid 100 is probed
  // again.
  f.now += 2s;
  EXPECT_EQ(row_falsifier(row, f.cursors, probes), std::nullopt);
  EXPECT_EQ(f.live.pid_probes, 3);
}

TEST(ClassifyReachability, FirstRuleThatHolds) {
  const Json observed{{"kind", "observed"}, {"model", "m"}, {"samples", 2}};
  struct Case {
    std::optional<std::string> state;
    bool measured;
    int64_t age;
    std::optional<std::string> falsifier, basis;
    Json model;
    std::pair<std::string, std::string> want;
  };
  // The first row shows a falsifier beating a fresh transcript that would otherwise be reachable.
  // The rows after it spoil one thing at a time: the state, the basis, the model, then the age. An
  // age of 1200 still counts as fresh and 1201 is stale. In the last row the age is not measured,
  // so its 99999 is ignored.
  const std::vector<Case> cases = {
      {"working", true, 5, "pane-gone", "last-entry", observed, {"unreachable", "pane-gone"}},
      {std::nullopt, true, 5, {}, "last-entry", observed, {"unknown", "no-evidence"}},
      {"unknown", true, 5, {}, "last-entry", observed, {"unknown", "no-evidence"}},
      {"done", true, 5, {}, "last-entry", observed, {"unknown", "silent"}},
      {"working", true, 5, {}, "mtime", observed, {"unknown", "mtime-only"}},
      {"working", true, 5, {}, "last-entry", Json{{"kind", "no-model-yet"}}, {"unknown", "no-inference"}},
      {"watching", true, 5, {}, "last-entry", Json{{"kind", "observed"}, {"samples", 0}}, {"unknown", "no-inference"}},
      {"working", true, 1201, {}, "last-entry", observed, {"unknown", "stale-transcript"}},
      {"working", true, 1200, {}, "last-entry", observed, {"reachable", "transcript"}},
      {"your-move", false, 99999, {}, std::nullopt, observed, {"reachable", "transcript"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_reachability(c.state, c.measured, c.age, c.falsifier, c.basis, c.model), c.want)
        << c.state.value_or("-") << " " << c.age;
  }
}

}  // namespace
}  // namespace jiv::session_truth

namespace jiv::session_truth {
namespace {

TEST(WarmRow, CachesFileBackedSessionsOnly) {
  PayloadFixture f;
  auto claude = f.agent("lead", said("Shall we proceed?", 600));
  auto gemini = f.agent("g", "", "gemini");
  // A claude row with no transcript path: the harness keeps files, but there is none here to
  // cache.
  auto missing = f.agent("gone", "");
  EXPECT_TRUE(warm_row(claude, f.stores, f.cursors));
  // Cursors are looked up by transcript path, not by handle or session id.
  EXPECT_TRUE(f.cursors.with([&](TruthCursors& c) { return c.has_cursor(*claude.transcript_path); }));
  EXPECT_FALSE(warm_row(gemini, f.stores, f.cursors));
  EXPECT_FALSE(warm_row(missing, f.stores, f.cursors));
  EXPECT_EQ(f.ask({claude}, "lead", true)["state"], "your-move") << "a warmed session is answered through the gate";
  // Already cached: counted again without reading the file anew.
  fs::remove(*claude.transcript_path);
  testing::write_file(*claude.transcript_path, "");
  EXPECT_TRUE(warm_row(claude, f.stores, f.cursors));
}

}  // namespace
}  // namespace jiv::session_truth
