// A Claude stream agent through the real daemon and worker, with the claude
// stand-in as its child: spawned over supervisor.sock, proven and recorded by
// the daemon, then ended through its own worker.sock with its end records; a
// report sent before the spawn, a turn through the daemon and the stop verb.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/testkit/result_assert.h"
#include "claims/store/claim_db.h"
#include "claims/store/lease.h"
#include "daemon_support.h"
#include "protocol/wire/protocol.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;

struct ClaudeStreamDaemon : ::testing::Test {
  DaemonReaper reaper;
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake-claude";

  // Both directories must exist before opts() is used: work is the cwd of the commands and of the
  // spawned agents, and fake is handed on in JIV_FAKE_DIR.
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(fake);
  }
  // A stream worker outlives the daemon that spawned it: every one a test left
  // serving is asked to shut down, so none runs on past the test's tree.
  void TearDown() override {
    // With an error_code the walk ends quietly when agents_home() is missing or unreadable, where
    // the plain overloads would throw out of TearDown.
    std::error_code ec;
    // The paths are gathered before any worker is asked, because a shutdown removes files from the
    // very tree the iterator is walking.
    std::vector<fs::path> socks;
    for (auto it = fs::recursive_directory_iterator(agents_home(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path().filename() == "worker.sock") socks.push_back(it->path());
    for (const auto& f : socks) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copying at most one byte less than the array into a zeroed struct keeps the terminating
      // null.
      std::strncpy(addr.sun_path, f.c_str(), sizeof(addr.sun_path) - 1);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      // A socket file with no listener refuses the connection. No request is sent then, but the
      // wait below still applies, so a file left behind fails the test.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // One deadline covers both the write and the read, and the steady clock keeps it
        // independent of changes to the wall clock.
        const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        if (protocol::write_request(fd, protocol::Request{1, "stream.shutdown", Json::object()}, by))
          (void)protocol::read_response(fd, by);
      }
      ::close(fd);
      // The answer's content is ignored above; the vanished socket file is the proof. A failed
      // EXPECT does not return, so the remaining workers are still asked.
      EXPECT_TRUE(wait_for([&] { return !fs::exists(f); }, std::chrono::seconds(20))) << f;
    }
  }
  RunOptions opts() const {
    RunOptions o = daemon_env();
    // These are cleared so that values from a shell or an agent session running the tests do not
    // reach the daemon and its children.
    for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                          "CODEX_SESSION_ID", "CLAUDECODE", "JIV_AGENT_SELF", "JIV_BIN"})
      o.env[v] = std::nullopt;
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["JIV_AGENTS_WORKER_BIN"] = bin("jiv-agents-worker").string();
    o.env["JIV_TEST_HERMETIC"] = "1";
    o.cwd = work;
    return o;
  }
};

// Loads the registry afresh on each call and returns a copy, so a row held by a test does not
// follow later changes and must be fetched again. An unreadable registry and an unknown name both
// give nullopt.
std::optional<state::RegistryEntry> row_named(const std::string& name) {
  auto reg = state::load_registry(agents_home() / "registry.json");
  if (!reg) return std::nullopt;
  for (const auto& r : reg->agents)
    if (r.name == name) return r;
  return std::nullopt;
}

// The name s-one gives the short id sone, and that short id, not the name, is the directory
// holding worker.sock.
TEST_F(ClaudeStreamDaemon, a_spawned_stream_agent_is_recorded_live_and_ends_with_its_records) {
  ASSERT_GT(start_daemon_directly(opts()), 0);
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  // The session id stands twice, in resume_id and after --resume in argv; keep the two equal when
  // changing either.
  Json params = {{"name", "s-one"},
                 {"cwd", work.string()},
                 {"host_mode", "interactive"},
                 {"provider", "claude"},
                 {"resume_id", "S21"},
                 {"argv", Json::array({fake_bin("claude").string(), "-p", "--resume", "S21", "--input-format",
                                       "stream-json", "--output-format", "stream-json"})}};
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{5, "agent.spawn", params}, by));
  auto answer = protocol::read_response(fd, by);
  ::close(fd);
  // The message tests answer before reaching for its error, so a timeout prints "no answer" rather
  // than dereferencing an empty optional.
  ASSERT_TRUE(answer && answer->result) << (answer && answer->error ? answer->error->text : "no answer");
  // Comparing the whole text fixes the order of the keys and rules out extra ones, so a field
  // added to the spawn answer fails here.
  EXPECT_EQ(json_text::compact_dumps(*answer->result),
            R"({"short_id":"sone","harness":"claude","status":"live","lane":"stream"})");
  const fs::path sock = agents_home() / "sone" / "worker.sock";
  // There is no wait here: the socket and the live row must both be in place by the time the spawn
  // is answered.
  ASSERT_TRUE(fs::exists(sock));
  auto row = row_named("s-one");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Live);

  // The worker serves its socket on its own: asked to shut down there, it ends with its records.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{1, "stream.shutdown", Json::object()}, stop_by));
  auto stopped = protocol::read_response(fd, stop_by);
  ::close(fd);
  ASSERT_TRUE(stopped && stopped->result);
  // The worker may answer before it has removed its socket, so the removal is polled.
  EXPECT_TRUE(wait_for([&] { return !fs::exists(sock); }, std::chrono::seconds(20)));
  // Only the event is waited for. The row is then read once, so the test relies on the exited
  // status being stored no later than the event can be seen.
  ASSERT_TRUE(wait_for([] { return !events_of("agent_exited").empty(); }, std::chrono::seconds(20)));
  auto exited = events_of("agent_exited");
  EXPECT_EQ(exited[0]["source"], "stream-worker:sone");
  EXPECT_EQ(exited[0]["data"]["reason"], "shutdown");
  row = row_named("s-one");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
}

// The claim on node:X must belong to the lead before the spawn, since the spawn is expected to
// move an existing claim to the child.
TEST_F(ClaudeStreamDaemon, a_child_spawned_from_a_lead_gets_its_first_check_and_the_leads_node_claim) {
  claims::AcquireOpts lease;
  // One hour, against a spawn deadline of 30 seconds, so the lease does not run out during the
  // test.
  lease.ttl_ms = 3'600'000;
  lease.pid = static_cast<std::int32_t>(::getpid());
  // The spawn repeats this pair as spawned_by_session and spawned_by_harness, which ties the child
  // to the holder of the claim.
  lease.identity = claims::Identity{"s-lead", "claude"};
  ASSERT_TRUE(claims::acquire("node:X", "target-session:s-lead", lease).acquired());

  ASSERT_GT(start_daemon_directly(opts()), 0);
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  // The node is passed as plain X, while the claim is stored under the key node:X.
  Json params = {{"name", "kid"},
                 {"cwd", work.string()},
                 {"host_mode", "interactive"},
                 {"provider", "claude"},
                 {"resume_id", "S31"},
                 {"node", "X"},
                 {"spawned_by_session", "s-lead"},
                 {"spawned_by_harness", "claude"},
                 {"spawned_by_cwd", work.string()},
                 {"argv", Json::array({fake_bin("claude").string(), "-p", "--resume", "S31", "--input-format",
                                       "stream-json", "--output-format", "stream-json"})}};
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{5, "agent.spawn", params}, by));
  auto answer = protocol::read_response(fd, by);
  ::close(fd);
  ASSERT_TRUE(answer && answer->result) << (answer && answer->error ? answer->error->text : "no answer");

  // The birth event was journaled, and in the same step its record written and the claim moved.
  ASSERT_FALSE(events_of("agent_spawned").empty());
  auto records = files_under(agents_home() / "first-checks");
  // One spawn must leave exactly one record; the assertion also guards the index into records
  // below.
  ASSERT_EQ(records.size(), 1u);
  auto record = Json::parse(read_file(records[0]));
  EXPECT_EQ(record["name"], "kid");
  EXPECT_EQ(record["parent"], "s-lead");
  // The birth time is not known beforehand, so only the distance is checked: a born_at of 1000
  // would need a deadline of 601000.
  EXPECT_EQ(record["deadline"].get<std::int64_t>() - record["born_at"].get<std::int64_t>(), 600000);
  auto claim = claim_store::read("node:X", std::nullopt);
  // Two checks in one: the read succeeded, and it found a claim.
  ASSERT_TRUE(claim && *claim);
  auto row = row_named("kid");
  ASSERT_TRUE(row && row->harness_session_id);
  // The expected holder is built from the row's session id rather than from a literal, so the
  // check is that registry and claim agree on the child.
  EXPECT_EQ((*claim)->holder, "target-session:" + *row->harness_session_id);
  EXPECT_EQ((*claim)->session_id, row->harness_session_id);
  // The holder is now the child, but the lead's session is still kept in the claim's metadata.
  EXPECT_EQ((*claim)->metadata["dispatched_by_session"], "s-lead");
}

TEST_F(ClaudeStreamDaemon, the_stop_verb_ends_a_stream_agent_through_its_worker) {
  ASSERT_GT(start_daemon_directly(opts()), 0);
  int fd = connect_raw();
  ASSERT_GE(fd, 0);
  Json params = {{"name", "s-two"},
                 {"cwd", work.string()},
                 {"host_mode", "interactive"},
                 {"provider", "claude"},
                 {"resume_id", "S22"},
                 {"argv", Json::array({fake_bin("claude").string(), "-p", "--resume", "S22", "--input-format",
                                       "stream-json", "--output-format", "stream-json"})}};
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{5, "agent.spawn", params}, by));
  auto answer = protocol::read_response(fd, by);
  ::close(fd);
  ASSERT_TRUE(answer && answer->result) << (answer && answer->error ? answer->error->text : "no answer");
  const fs::path sock = agents_home() / "stwo" / "worker.sock";
  ASSERT_TRUE(fs::exists(sock));

  // A new connection is opened for the stop, as the one used for the spawn is already closed.
  fd = connect_raw();
  ASSERT_GE(fd, 0);
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(protocol::write_request(fd, protocol::Request{6, "agent.stop", Json{{"name", "s-two"}}}, stop_by));
  auto stopped = protocol::read_response(fd, stop_by);
  ::close(fd);
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(stopped->result) << (stopped->error ? stopped->error->text : "");
  // No `claude stop` is run (none is on the search path here): the worker is asked, and its end records say so.
  EXPECT_EQ(stopped->result->value("stopped", false), true);
  // A missing key yields the default and fails the comparison instead of throwing.
  EXPECT_EQ(stopped->result->value("short_id", ""), "stwo");
  EXPECT_FALSE(stopped->result->contains("backend")) << "the Claude stop answers with a backend";
  // Unlike after a direct stream.shutdown, nothing is polled here: agent.stop may answer only once
  // the worker's socket is gone.
  EXPECT_FALSE(fs::exists(sock));
  ASSERT_TRUE(wait_for([] { return !events_of("agent_exited").empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(events_of("agent_exited")[0]["data"]["reason"], "shutdown");
  auto row = row_named("s-two");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, state::AgentStatus::Exited);
  ASSERT_TRUE(wait_for([] { return !events_of("agent_stopped").empty(); }, std::chrono::seconds(5)));
  // The whole object is compared, so the event may carry the name and nothing else.
  EXPECT_EQ(events_of("agent_stopped")[0]["data"], (Json{{"name", "s-two"}}));
}

// One request on supervisor.sock and its answer.
std::optional<protocol::Response> call_daemon(const std::string& method, Json params) {
  // A failed connection, write or read gives nullopt. A refusal by the daemon is still an answer,
  // with its error set, so callers check both the optional and its result.
  int fd = connect_raw();
  if (fd < 0) return std::nullopt;
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<protocol::Response> answer;
  if (protocol::write_request(fd, protocol::Request{7, method, std::move(params)}, by))
    if (auto r = protocol::read_response(fd, by)) answer = std::move(*r);
  ::close(fd);
  return answer;
}

// The order matters: the report must precede the spawn to be parked, the turn needs a live worker,
// and the stop comes last.
TEST_F(ClaudeStreamDaemon, an_early_report_a_turn_and_the_stop_verb_of_one_stream_agent) {
  ASSERT_GT(start_daemon_directly(opts()), 0);
  // The agent reports before its row exists: the daemon parks the report.
  auto r = run({bin("jiv-agents").string(), "report", "--session-id", "S23", "--seq", "3", "--state", "blocked",
                "--reason", "needs a key"},
               opts());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One buffered event shows that the report was kept for a session no row names yet.
  ASSERT_EQ(events_of("inside_leg_report_buffered").size(), 1u);

  auto spawned = call_daemon(
      "agent.spawn", {{"name", "s-three"},
                      {"cwd", work.string()},
                      {"host_mode", "interactive"},
                      {"provider", "claude"},
                      {"resume_id", "S23"},
                      {"argv", Json::array({fake_bin("claude").string(), "-p", "--resume", "S23", "--input-format",
                                            "stream-json", "--output-format", "stream-json"})}});
  ASSERT_TRUE(spawned && spawned->result) << (spawned && spawned->error ? spawned->error->text : "no answer");
  const fs::path sock = agents_home() / "sthree" / "worker.sock";
  ASSERT_TRUE(fs::exists(sock));
  // The spawn applied the parked report to the row it wrote.
  auto row = row_named("s-three");
  ASSERT_TRUE(row);
  // (Checked without stopping the test, so the worker is still stopped below.)
  EXPECT_TRUE(row->inside_leg);
  if (row->inside_leg) {
    EXPECT_EQ(row->inside_leg->state, state::InsideLegState::Blocked);
    EXPECT_EQ(row->inside_leg->seq, 3u);
    EXPECT_EQ(row->inside_leg->reason, std::optional<std::string>("needs a key"));
  }
  auto flushed = events_of("inside_leg_buffer_flushed");
  EXPECT_EQ(flushed.size(), 1u);
  if (!flushed.empty()) {
    // The sequence number went in as the text "3" on the command line and comes out as a JSON
    // number.
    EXPECT_EQ(json_text::compact_dumps(flushed[0]["data"]),
              R"({"name":"s-three","session_id":"S23","state":"blocked","seq":3})");
  }

  // One turn through the daemon, addressed by the row's identity.
  Json identity = {{"harness", "claude"},
                   {"short_id", row->short_id},
                   {"created_at", row->created_at},
                   {"session_id", "S23"}};
  // The identity repeats the short id and creation time of the row just read, so the turn is
  // addressed to this very agent and not merely to its name.
  auto turn = call_daemon("agent.switchboard", {{"to", "s-three"},
                                                {"from", "operator"},
                                                {"body", "hello"},
                                                {"mirror", false},
                                                {"recipient_identity", identity}});
  EXPECT_TRUE(turn && turn->result) << (turn && turn->error ? turn->error->text : "no answer");
  if (turn && turn->result) {
    EXPECT_EQ(turn->result->value("delivered", false), true);
    // The body "hello" comes back as "reply to: hello", which shows that the text reached the
    // child and its answer travelled back.
    EXPECT_EQ(turn->result->value("reply", ""), "reply to: hello");
    EXPECT_EQ(turn->result->value("receipt", false), true);
  }

  // The stop verb asks the worker to shut down, and that alone ends it: without
  // the row's process proof no signal could be sent.
  ASSERT_OK(state::update_registry(agents_home() / "registry.json", [](state::Registry& reg) {
    for (auto& e : reg.agents)
      if (e.name == "s-three") e.pid_start_time.reset();
  }));
  r = run({bin("jiv-agents").string(), "stop", "s-three"}, opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "stopped: s-three (sthree)\n");
  // The command may return only after the worker has gone, so the socket is checked without a
  // wait.
  EXPECT_FALSE(fs::exists(sock));
  ASSERT_TRUE(wait_for([] { return !events_of("agent_exited").empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(events_of("agent_exited")[0]["data"]["reason"], "shutdown");
  EXPECT_EQ(row_named("s-three")->status, state::AgentStatus::Exited);
}

}  // namespace
}  // namespace jiv::testing
