/*
 * Checks where a truth answer comes from and how it is read. A fake frame server on the supervisor
 * socket plays the daemon, and its replies carry a basis of their own, while the requests it
 * recorded show whether the socket was asked. Other tests need no socket: they parse payloads,
 * fold a probe into one state word and call the RPC handler directly. The warm-up test marks the
 * process as the daemon for its own home, after which a probe there is answered in this process.
 */
#include "evidence/truth_probe/truth_probe.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/frame_server.h"
#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "session/truth/truth_payload.h"

namespace jiv::truth_probe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FrameServer;

// Worked out from the environment at each call, so it follows the home in force and is the same
// path the probe asks.
fs::path sock() { return paths::AgentsHome::from_env().supervisor_sock(); }

Json daemon_payload(const std::string& handle) {
  return Json{{"handle", handle}, {"state", "working"}, {"reachability", "reachable"}, {"basis", "from-daemon"}};
}

// An unknown handle answered in this process is "unknown" with reason not-found,
// so its basis tells the local answer from the stand-in's.
TEST(TruthProbe, TheDaemonsAnswerIsTaken) {
  FrameServer server(sock(), FrameServer::Mode::ok, daemon_payload);
  auto got = family1_truth_probe_many_measured_within({"a", "b"}, std::nullopt);
  ASSERT_EQ(got.truth.size(), 2u);
  EXPECT_EQ(got.truth["a"].basis, "from-daemon");
  EXPECT_FALSE(got.truncated);
  ASSERT_EQ(server.requests().size(), 1u);
  // The frame is compared as text, which pins the id, the key order and the handle order, and
  // shows that two handles travel in one request.
  EXPECT_EQ(server.requests()[0], R"({"id":1,"method":"agent.truth","params":{"handles":["a","b"]}})");
}

// Each case is a different way for the daemon to fail; std::nullopt starts no server, so nothing
// listens. The handle is in no registry, so the local answer is the same every time.
TEST(TruthProbe, UnusableAnswersFallBackToThisProcess) {
  const std::vector<std::pair<std::string, std::optional<FrameServer::Mode>>> cases = {
      {"absent", std::nullopt},
      {"error", FrameServer::Mode::error},
      {"close", FrameServer::Mode::close},
      {"array", FrameServer::Mode::array},
      {"oversized", FrameServer::Mode::oversized},
  };
  for (const auto& [name, mode] : cases) {
    // Lives for one turn of the loop, so each server is gone before the next case starts one on
    // the same path.
    std::optional<FrameServer> server;
    if (mode) server.emplace(sock(), *mode, daemon_payload);
    auto got = family1_truth_probe_many_measured_within({"nobody"}, std::nullopt);
    ASSERT_EQ(got.truth.count("nobody"), 1u) << name;
    EXPECT_EQ(got.truth["nobody"].state, "unknown") << name;
    EXPECT_EQ(got.truth["nobody"].basis, "no-evidence") << name;
    EXPECT_EQ(got.truth["nobody"].last_activity_basis, "not-found") << name;
    if (server) {
      // Exactly one request: the socket was tried, and the unusable reply was not asked for again.
      EXPECT_EQ(server->requests().size(), 1u) << name;
    }
  }
}

TEST(TruthProbe, ASilentDaemonIsLeftAtTheTimeLeft) {
  FrameServer server(sock(), FrameServer::Mode::silent);
  // The deadline is 300 ms off on the probe's clock, so the socket waits no longer
  // than that; the clock stands still, so the answer here still has time.
  const auto start = SteadyClock::now();
  auto got = probe_many_on({"nobody"}, start + 300ms, [start] { return start; });
  EXPECT_FALSE(got.truncated);
  // The one request shows the socket was really tried, so the answer for "nobody" came after the
  // wait and not instead of it.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(got.truth.count("nobody"), 1u) << "answered here after the socket gave up";
}

// Both early exits leave the socket alone although a server stands ready. No handles gives an
// empty result that is not truncated; a deadline already past gives an empty result that is.
TEST(TruthProbe, BudgetsBeforeAnyWork) {
  FrameServer server(sock(), FrameServer::Mode::ok, daemon_payload);
  auto empty = family1_truth_probe_many_measured_within({}, std::nullopt);
  EXPECT_TRUE(empty.truth.empty());
  EXPECT_FALSE(empty.truncated);
  const auto now = SteadyClock::now();
  // One second before the frozen clock, so no time is left from the start. The truncated flag is
  // what tells this empty result from a batch that had nothing to answer.
  auto passed = probe_many_on({"a"}, now - 1s, [now] { return now; });
  EXPECT_TRUE(passed.truth.empty());
  EXPECT_TRUE(passed.truncated);
  EXPECT_TRUE(server.requests().empty());
}

// A caller holding the registry's rows has the probe resolve its sessions over
// them: with the registry on disk unreadable, the held row is still found (and
// its recorded exit read), where a probe that reads the registry finds nothing.
// A daemon that answers is still asked first.
TEST(TruthProbe, HeldRowsAnswerInPlaceOfASecondRegistryRead) {
  testing::write_file(paths::AgentsHome::from_env().registry_json(), "{not json");
  state::RegistryEntry row;
  row.name = "held";
  row.harness = "grok";
  row.harness_session_id = "0f0f0f0f-0000-4000-8000-000000000000";
  row.status = state::AgentStatus::Exited;
  state::RegistryEntry second = row;
  second.name = "held-too";
  second.harness_session_id = "1f1f1f1f-0000-4000-8000-000000000000";
  const std::vector<state::RegistryEntry> rows{row, second};
  const std::string session = *row.harness_session_id;

  // One handle, and many (each found through the rows' names).
  for (bool many : {false, true}) {
    std::vector<std::string> handles{session};
    // The first two handles are the rows' session ids, not their names; the third matches no row.
    if (many) handles = {session, *second.harness_session_id, "nobody"};
    auto over = probe_many_over(rows, handles, std::nullopt);
    // Covers only the handles that have a held row. "no-records" means the row was found but gave
    // no activity, where "not-found" would mean that no row matched.
    for (size_t i = 0; i < (many ? 2u : 1u); ++i) {
      const auto& h = handles[i];
      ASSERT_EQ(over.truth.count(h), 1u) << h;
      EXPECT_EQ(over.truth[h].state, "unknown") << h;
      EXPECT_EQ(over.truth[h].last_activity_basis, "no-records") << h << ": the held row was not found";
      EXPECT_EQ(over.truth[h].reachability, "unreachable") << h;
    }
    if (many) {
      EXPECT_EQ(over.truth["nobody"].last_activity_basis, "not-found");
    }
  }

  // The control: the same session asked without the held rows is not found, which shows that the
  // answers above came from the rows.
  auto read = family1_truth_probe_many_measured_within({session}, std::nullopt);
  EXPECT_EQ(read.truth[session].last_activity_basis, "not-found");

  // Started only now, so the probes above had no daemon to ask and had to answer here.
  FrameServer server(sock(), FrameServer::Mode::ok, daemon_payload);
  auto asked = probe_many_over(rows, {session}, std::nullopt);
  EXPECT_EQ(asked.truth[session].basis, "from-daemon");
  EXPECT_EQ(server.requests().size(), 1u);
}

// An answer read off its fields is the answer its payload parses to, for
// every kind of payload: measured, unknown with and without a session, warming,
// a reason standing in for the activity basis, and a state no consumer reads.
TEST(ParseTruthPayload, FieldsReadAsTheirPayloadParses) {
  using session_truth::TruthFields;
  const Json observed{{"kind", "observed"}, {"samples", 3}};
  const std::vector<TruthFields> cases = {
      {"working", nullptr, 42, "2026-01-02T03:04:05Z", "last-entry", "hi", "refused", "s-1", observed, "Title",
       {"reachable", "transcript"}},
      {"stalled", "api-error-tail", nullptr, nullptr, nullptr, nullptr, nullptr, "s-2", nullptr, nullptr,
       {"unknown", "silent"}},
      {"unknown", "resolver-error", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, observed, nullptr,
       {"unknown", "no-evidence"}},
      session_truth::unknown_fields("no-records", "s-3", observed, "process-gone"),
      session_truth::unknown_fields("not-found"),
      session_truth::warming_fields("s-4"),
      {"api-error-tail", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {"", ""}},
  };
  for (const auto& f : cases) {
    SCOPED_TRACE(f.state);
    // The same fields go two ways: through the JSON payload and its parser, and straight through
    // probe_of_fields. For the last case the parser gives nothing, as its state is refused, so the
    // direct way must give nothing too.
    auto parsed = parse_truth_payload(session_truth::truth_payload("h", f));
    // probe_of_fields is handed an rvalue and f is const, so a copy is made to be moved from.
    auto copy = f;
    EXPECT_EQ(probe_of_fields(std::move(copy)), parsed);
  }
}

// A state that is unknown to the parser or not a string refuses the whole payload; an optional
// field of the wrong type is dropped and the rest is kept.
TEST(ParseTruthPayload, ReadsOnlyWhatItsTypesAllow) {
  EXPECT_FALSE(parse_truth_payload(Json{{"state", "api-error-tail"}}));
  EXPECT_FALSE(parse_truth_payload(Json{{"state", 3}}));
  EXPECT_FALSE(parse_truth_payload(Json::array()));
  auto whole = parse_truth_payload(Json{{"state", "done"}, {"last_activity_age_s", 12}, {"observed_model", {{"kind", "x"}}}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->last_activity_age_s, 12.0);
  EXPECT_EQ(whole->observed_model, (Json{{"kind", "x"}}));
  // Text is not converted: the string "12" leaves the age empty, while the number 12 above reads
  // as 12.0.
  auto texty = parse_truth_payload(Json{{"state", "done"}, {"last_activity_age_s", "12"}});
  EXPECT_FALSE(texty->last_activity_age_s);
  EXPECT_EQ(texty->observed_model, nullptr);
  // In an unknown answer the reason can stand in for the activity basis, but not every reason
  // does: "not-found" is carried over and "timeout" is not.
  EXPECT_EQ(parse_truth_payload(Json{{"state", "unknown"}, {"reason", "not-found"}})->last_activity_basis, "not-found");
  EXPECT_FALSE(parse_truth_payload(Json{{"state", "unknown"}, {"reason", "timeout"}})->last_activity_basis);
}

TEST(TruthFolds, LivenessAndResume) {
  struct Case {
    std::string state;
    std::optional<std::string> reachability, basis;
    std::string liveness, resume;
  };
  // The folds part where a "working" or "your-move" state is unreachable with a basis of
  // process-gone, pane-gone or exit-recorded: liveness says "unreachable", resume says "stalled".
  // With no reachability at all the basis is ignored and the state passes through both.
  const std::vector<Case> cases = {
      {"watching", "unreachable", "silent", "unreachable", "unreachable"},
      {"stalled", "unreachable", "process-gone", "stalled", "stalled"},
      {"working", "unreachable", "process-gone", "unreachable", "stalled"},
      {"your-move", "unreachable", "pane-gone", "unreachable", "stalled"},
      {"working", "unreachable", "exit-recorded", "unreachable", "stalled"},
      {"working", "reachable", "transcript", "working", "working"},
      {"working", std::nullopt, "process-gone", "working", "working"},
  };
  for (const auto& c : cases) {
    TruthProbe p;
    p.state = c.state;
    p.reachability = c.reachability;
    p.basis = c.basis;
    EXPECT_EQ(fold_for_liveness(p), c.liveness) << c.state << " " << c.basis.value_or("-");
    EXPECT_EQ(fold_for_resume(p), c.resume) << c.state << " " << c.basis.value_or("-");
  }
}

// Handles that are missing or not an array count as none and are still answered, not refused. In
// the last case the number, the null and the second "b" are dropped, which leaves "b" and "a".
TEST(TruthRpc, HandlesAreTheStringsOnceInOrder) {
  const std::vector<std::pair<Json, std::vector<std::string>>> cases = {
      {Json::object(), {}},
      {Json{{"handles", "x"}}, {}},
      {Json{{"handles", Json::object()}}, {}},
      {Json{{"handles", Json::array({"b", 1, nullptr, "a", "b"})}}, {"b", "a"}},
  };
  for (const auto& [params, want] : cases) {
    auto r = truth_rpc(protocol::Request{7, "agent.truth", params});
    ASSERT_TRUE(r.result) << params.dump();
    EXPECT_EQ(r.id, 7u);
    std::vector<std::string> keys;
    // "b" is expected before "a", so the answers object has to keep insertion order; sorted keys
    // would fail here.
    for (auto& [k, v] : (*r.result)["answers"].items()) keys.push_back(k);
    EXPECT_EQ(keys, want) << params.dump();
    EXPECT_EQ((*r.result)["measured"], true);
  }
}

// The warm-up's flags are the process's own; every test has its own agents
// home, so a later test of this program is not taken for the daemon.
TEST(DaemonWarm, AnUnreadableRegistryStillEndsTheWarmUpAndOnlyOneStarts) {
  const fs::path home = paths::AgentsHome::from_env().path();
  testing::write_file(home / "registry.json", "{not json");
  EXPECT_FALSE(in_daemon());
  start_daemon_warm(home);
  EXPECT_TRUE(in_daemon());
  bool done = false;
  // The warm-up ends on its own time, so it is polled: at most 1000 sleeps of 10 ms, about ten
  // seconds.
  for (int i = 0; i < 1000 && !done; ++i) {
    done = warm_done();
    if (!done) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(done);
  // A second start with another home must change nothing; if that home took over, in_daemon would
  // turn false for this one.
  start_daemon_warm(testing::tree() / "elsewhere");
  EXPECT_TRUE(in_daemon()) << "the first home stays the daemon's";
  // This server would answer "from-daemon", so the "no-evidence" below can only have been made in
  // this process.
  FrameServer server(sock(), FrameServer::Mode::ok, daemon_payload);
  EXPECT_EQ(family1_truth_probe("nobody")->basis, "no-evidence");
  EXPECT_TRUE(server.requests().empty()) << "inside the daemon the probe never asks its own socket";
}

}  // namespace
}  // namespace jiv::truth_probe
