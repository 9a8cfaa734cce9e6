// Composer launches through a real server: the stand-in `jiv` as the program the
// server spawns agents with, the stand-in `jiv-agents` answering launch-workdir,
// and the test wire client sending AgentLaunch on an attached connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "base/version/version.h"
#include "journal/event_store/query.h"
#include "mux/session/testing/wire_client.h"

namespace jiv::mux_server::agent_launch_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jiv::mux_session::testing::attach_body;
using jiv::mux_session::testing::control_body;
using jiv::mux_session::testing::WireClient;
using jiv::testing::read_file;
using jiv::testing::tree;
using Json = json_text::Json;

fs::path fake() { return tree() / "fake"; }
// Created on first use, so a request's working directory exists and is absolute unless a case
// changes it.
fs::path project() {
  fs::create_directories(tree() / "proj");
  return tree() / "proj";
}

// The server's environment is fixed once it starts, so what must change between launches goes
// through files, one per knob.
void knob(const std::string& name, const std::string& value) { testing::write_file(fake() / "knobs" / name, value); }
void clear_knobs() { fs::remove_all(fake() / "knobs"); }

// The JSON lines of a file, one object each.
std::vector<Json> json_lines(const fs::path& p) {
  std::vector<Json> out;
  const std::string text = read_file(p);
  for (size_t at = 0; at < text.size();) {
    // The last line may lack its newline: find then gives npos, min cuts it to the text's size,
    // and the step past it ends the loop.
    const size_t nl = std::min(text.find('\n', at), text.size());
    // A line that does not parse is skipped, so the result can be shorter than the file.
    if (auto j = json_text::parse(std::string_view(text).substr(at, nl - at))) out.push_back(*j);
    at = nl + 1;
  }
  return out;
}

// Whether a logged call is the board reader's claim sweep, which runs while any client is attached.
bool board_sweep(const Json& call) {
  const Json* argv = call.is_object() && call.contains("argv") ? &call["argv"] : nullptr;
  // Only the last three arguments are compared, so whatever leads the command does not matter. The
  // size test comes first because size() - 3 would wrap round on a shorter list.
  return argv && argv->is_array() && argv->size() >= 3 && (*argv)[argv->size() - 3] == "claim" &&
         (*argv)[argv->size() - 2] == "sweep" && (*argv)[argv->size() - 1] == "--json";
}

// The stand-ins' calls, the board reader's sweeps left out.
std::vector<Json> calls() {
  std::vector<Json> out = json_lines(fake() / "calls.jsonl");
  std::erase_if(out, board_sweep);
  return out;
}
// The journaled events of one type, in order.
std::vector<Json> events(const std::string& type) {
  std::vector<Json> out;
  // A failed query gives an empty list, which lets a test count events before any were written, or
  // poll for one.
  auto rows = event_store::query_events(tree() / "a" / "events.jsonl", event_store::EventQuery::of_types({type}));
  if (rows)
    for (const auto& r : *rows)
      if (auto j = json_text::parse(r.line)) out.push_back(*j);
  return out;
}

// One real server process for the length of a test. The constructor starts it and waits for its
// serving line, attach() opens client connections to it, and the destructor kills it. The server
// gets its own process group, so the kill also reaches the children that stayed in that group.
class Serving {
 public:
  explicit Serving(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env = {
        {"JIV_MUX_DIR", (tree() / "m").string()},
        {"JIV_AGENTS_HOME", (tree() / "a").string()},
        {"HOME", (tree() / "home").string()},
        {"JIV_MUX_SHELL_INTEGRATION", "off"},
        {"SHELL", "/bin/sh"},
        {"JIV_AGENTS_DAEMON_BIN", "/bin/false"},
        {"JIV_BIN", testing::fake_bin("jiv").string()},
        {"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
        {"JIV_FAKE_DIR", fake().string()},
        {"JIV_FAKE_LOG_ENV", "JIV_CALLER_KIND"},
    };
    // Entries in `extra` replace the defaults of the same name or add to them.
    for (const auto& [k, v] : extra) env[k] = v;
    err_ = tree() / "server.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      // Set in the child after the fork, so the test process keeps its own environment and later
      // tests are not affected.
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      ::unsetenv("JIV_CALLER_KIND");
      // The server's stderr goes to a file, because both the wait for readiness and err() read it
      // from there.
      const int fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setpgid(0, 0);
      const std::string bin = testing::bin("jiv").string();
      ::execl(bin.c_str(), bin.c_str(), "mux", "server", "--server", "t1", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 1000 waits of 10 ms, about ten seconds. When they run out the constructor still
    // returns, and the test learns of it from a failed attach().
    for (int i = 0; i < 1000 && read_file(err_).find("jiv mux: serving") == std::string::npos; ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Serving() {
    // After a failed fork pid_ is -1, and its negation would aim the signal at process 1.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string err() const { return read_file(err_); }

  // An attached client, its first layout read.
  std::optional<WireClient> attach() {
    auto c = WireClient::connect(tree() / "m" / "t1.sock");
    if (!c || !c->send_body(attach_body(109, version::text(), 24, 80, project().string()))) return std::nullopt;
    for (int i = 0; i < 50; ++i) {
      // The outer optional is empty when the connection has closed, the inner one when no message
      // came in time; either ends the attach.
      auto b = c->read_body(5s);
      if (!b || !*b) return std::nullopt;
      // Waiting for the layout means the server has taken the client in before a test sends its
      // first request.
      if ((*b)->rfind(R"({"Layout")", 0) == 0) return c;
    }
    return std::nullopt;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
};

// The next AgentLaunch update the client gets (its inner object), skipping
// everything else; "none" when none comes within `limit`.
std::string next_update(WireClient& c, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Read in slices of one second, so the limit is checked again even when nothing arrives; the
    // wait can overrun it by about one slice.
    auto b = c.read_body(1s);
    if (!b) return "closed";
    if (!*b) continue;
    // The prefix is 15 characters long and the closing brace one more, so size - 16 characters
    // from position 15 are the inner object. It is returned as raw text, which makes the
    // comparisons depend on key order too.
    if ((*b)->rfind(R"({"AgentLaunch":)", 0) == 0) return (*b)->substr(15, (*b)->size() - 16);
  }
  return "none";
}

// The next notice text the client gets; "none" otherwise.
std::string next_notice(WireClient& c) {
  // Counts reads, not seconds: each message of another kind uses up one of the 100 tries.
  for (int i = 0; i < 100; ++i) {
    auto b = c.read_body(1s);
    if (!b) return "closed";
    if (*b && (*b)->rfind(R"({"Notice":)", 0) == 0) return (*json_text::parse(**b))["Notice"]["text"].get<std::string>();
  }
  return "none";
}

// The plain request that the tests start from; each changes only the fields it is about. An id
// must be new on its connection, since a repeated one is answered with the earlier launch's state.
Json request(uint64_t id) {
  Json r = Json::object();
  r["request_id"] = id;
  r["revision"] = 1;
  r["cwd"] = project().string();
  r["harness"] = "codex";
  r["substrate"] = "pane";
  return r;
}

bool send(WireClient& c, const Json& r) { return c.send_body(Json{{"AgentLaunch", r}}.dump()); }

// Builds the exact text next_update() returns, so an extra, missing or reordered field fails the
// comparison.
std::string state(uint64_t id, const std::string& state_json) {
  return R"({"request_id":)" + std::to_string(id) + R"(,"state":)" + state_json + "}";
}

std::string refused(uint64_t id, const std::string& reason) {
  // Dumping the reason as JSON adds the quotes and escapes those inside it, as in `unsupported
  // substrate "tmux"`.
  return state(id, R"({"kind":"refused","reason":)" + Json(reason).dump() + "}");
}

TEST(AgentLaunchE2E, MalformedRequestsAreRefusedBeforeAnyChildRuns) {
  Serving s;
  auto c = s.attach();
  ASSERT_TRUE(c);
  std::string wide;
  // 400 characters but 1200 bytes, so the message passes only if the limit of 400 counts
  // characters.
  for (int i = 0; i < 400; ++i) wide += "\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string reason;
  } cases[] = {
      {"route with model", [](Json& r) { r["route"] = "rt", r["model"] = "m"; },
       "a route pin owns the model; send route, model, or provider, never a route beside either"},
      {"provider alone", [](Json& r) { r["provider"] = "p"; }, "a provider pin requires a model"},
      {"blank harness", [](Json& r) { r["harness"] = " "; }, "no harness selected"},
      {"tmux", [](Json& r) { r["substrate"] = "tmux"; }, "unsupported substrate \"tmux\""},
      {"Pane", [](Json& r) { r["substrate"] = "Pane"; }, "unsupported substrate \"Pane\""},
      {"Up", [](Json& r) { r["split"] = "Up"; }, "unsupported split direction \"Up\""},
      {"relative", [](Json& r) { r["cwd"] = "rel"; }, "project path \"rel\" is not absolute"},
      {"node", [](Json& r) { r["node"] = "-x"; }, "invalid node id \"-x\""},
      {"401 chars", [](Json& r) { r["message"] = std::string(401, 'a'); }, "message too long (max 400 chars)"},
      {"chip flag", [](Json& r) { r["extra_flags"] = Json::array({"--model=x"}); },
       "--model is controlled by a composer chip"},
      {"65 flags", [](Json& r) { r["extra_flags"] = Json(std::vector<std::string>(65, "x")); },
       "extra launch flags exceed 64 argv values"},
  };
  // Raised before each use: the eleven cases take 101 to 111 and the accepted request 112.
  uint64_t id = 100;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Json r = request(++id);
    k.edit(r);
    ASSERT_TRUE(send(*c, r));
    // The first update for the id must already be the refusal; a "starting" ahead of it would fail
    // here.
    EXPECT_EQ(next_update(*c), refused(id, k.reason));
  }
  // 400 characters of three bytes each pass the check and reach the spawn.
  knob("FAKE_JIV_SPAWN_MODE", "silent");
  EXPECT_TRUE(calls().empty()) << "no refused request ran a child";
  Json ok = request(++id);
  ok["message"] = wide;
  ASSERT_TRUE(send(*c, ok));
  EXPECT_EQ(next_update(*c), state(id, R"({"kind":"starting"})"));
  EXPECT_EQ(next_update(*c), state(id, R"({"kind":"unknown","reason":"spawn exited 0 with no readable receipt"})"));
  // Each refusal was one update: nothing else came in between.
  ASSERT_EQ(calls().size(), 1u);
}

TEST(AgentLaunchE2E, LaunchRunsTheSpawnWithItsArgvAndPrompt) {
  Serving s;
  auto c = s.attach();
  ASSERT_TRUE(c);
  knob("FAKE_JIV_SPAWN_MODE", "receipt");
  Json r = request(1);
  r["split"] = "right";
  r["node"] = "n1";
  r["force"] = true;
  r["message"] = "fix the build";
  ASSERT_TRUE(send(*c, r));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})"));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"launched","name":"w1","pane":5,"seed_delivered":true})"));
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  // The message itself is not among the arguments: `--prompt-file -` stands in for it, and the
  // text is checked on the child's stdin below.
  const std::vector<std::string> want = {"agents", "spawn", "--harness", "codex", "--cwd", project().string(),
                                         "--node", "n1", "--substrate", "pane", "--mux-session", "t1", "--no-wait",
                                         "--force", "--split", "right", "--prompt-file", "-"};
  EXPECT_EQ(log[0]["argv"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(log[0]["stdin"], "fix the build");
  EXPECT_TRUE(log[0]["env"]["JIV_CALLER_KIND"].is_null());
  std::vector<Json> forced;
  // The event is queued, not written before the reply, so the journal may lag behind the launch;
  // it is polled for up to 500 x 10 ms, five seconds.
  for (int i = 0; i < 500 && forced.empty(); ++i) {
    forced = events("composer_launch_forced");
    if (forced.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0]["source"], "server");
  EXPECT_EQ(forced[0]["data"]["actor"], "user");
  EXPECT_EQ(forced[0]["data"]["cwd"], project().string());
}

TEST(AgentLaunchE2E, SpawnOutcomes) {
  Serving s;
  auto c = s.attach();
  ASSERT_TRUE(c);
  struct Case {
    const char* mode;
    const char* exit;
    std::string final_state;
    // How many agent_spawn_refused events the case adds to the journal: one for a plain spawn
    // failure, none for an unknown outcome or a refusal by the spawn gate.
    size_t refusal_rows;
  } cases[] = {
      {"recovery", nullptr, R"({"kind":"unknown","reason":"spawn reported recovery_required: the child may exist"})", 0},
      {"silent", nullptr, R"({"kind":"unknown","reason":"spawn exited 0 with no readable receipt"})", 0},
      {nullptr, "1", R"({"kind":"refused","reason":"spawn failed"})", 1},
      {"boom", nullptr, R"({"kind":"refused","reason":"boom"})", 1},
      {"gate", nullptr, R"({"kind":"refused","reason":"spawn-gate: refused on ram (gate, exit 75): low"})", 0},
  };
  uint64_t id = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode ? k.mode : k.exit);
    // Without this a mode would outlive its case: "silent" would still be set when the next case
    // sets only an exit code.
    clear_knobs();
    // The journal keeps the events of earlier cases, so only the difference counts. The "gate"
    // case starts with the two rows of the cases before it and must end with two.
    const size_t before = events("agent_spawn_refused").size();
    if (k.mode) knob("FAKE_JIV_SPAWN_MODE", k.mode);
    if (k.exit) knob("FAKE_JIV_SPAWN_EXIT", k.exit);
    ASSERT_TRUE(send(*c, request(++id)));
    EXPECT_EQ(next_update(*c), state(id, R"({"kind":"starting"})"));
    EXPECT_EQ(next_update(*c), state(id, k.final_state));
    EXPECT_EQ(events("agent_spawn_refused").size() - before, k.refusal_rows);
  }
}

TEST(AgentLaunchE2E, AHeadlessLaunchReachesForItsPortal) {
  Serving s;
  auto c = s.attach();
  ASSERT_TRUE(c);
  knob("FAKE_JIV_SPAWN_MODE", "receipt");
  Json r = request(1);
  r["substrate"] = "thread";
  ASSERT_TRUE(send(*c, r));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})"));
  // The server queues this update before it reaches for the portal, so the update is read first
  // and the notice is still to come. In the other order next_update() would have thrown the notice
  // away.
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"launched","name":"w1","pane":5,"seed_delivered":true})"));
  // The launch goes on to its seat; the fake spawner registers no row, so the reach says it found none.
  EXPECT_EQ(next_notice(*c), "portal reach: no live row answers w1");
}

TEST(AgentLaunchE2E, WorktreeLaunchAsksForItsWorkDirectory) {
  Serving s;
  auto c = s.attach();
  ASSERT_TRUE(c);
  knob("FAKE_JIV_SPAWN_MODE", "receipt");
  Json r = request(1);
  r["worktree"] = true;
  r["harness"] = "claude";
  // Taken before the request is sent, so the time the server puts into the node name cannot be
  // lower.
  const uint64_t before = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
  ASSERT_TRUE(send(*c, r));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})"));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"launched","name":"w1","pane":5,"seed_delivered":true})"));
  auto log = calls();
  // The work directory is asked for first, from jiv-agents, and the spawn follows as the second
  // call.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["program"], "jiv-agents");
  auto payload = json_text::parse(log[0]["stdin"].get<std::string>());
  ASSERT_TRUE(payload);
  const std::string node = (*payload)["node"].get<std::string>();
  ASSERT_EQ(node.rfind("composer-", 0), 0u);
  // "composer-" has nine characters; what follows is the launch time in epoch seconds, so
  // "composer-1767000000" gives 1767000000.
  EXPECT_GE(std::stoull(node.substr(9)), before);
  // The node name differs on each run, so it is taken from the payload; the rest of the text, key
  // order included, is compared exactly.
  EXPECT_EQ(log[0]["stdin"], R"({"recorded_cwd":")" + project().string() + R"(","node":")" + node +
                                 R"(","harness":"claude","branch":null})");
  struct Case {
    std::string answer;
    const char* exit;
    std::string reason;
  } cases[] = {
      {R"({"hold":"busy","workdir":"/x"})", nullptr, "worktree: busy"},
      {R"({"workdir":""})", nullptr, "worktree: launch-workdir answered neither workdir nor hold"},
      {"", "1", "worktree: launch-workdir failed"},
  };
  uint64_t id = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.reason);
    // The log is removed so that each case counts its own calls: one for launch-workdir, and a
    // second would be the spawn.
    fs::remove(fake() / "calls.jsonl");
    // Only the last case sets an exit code; removing the knob first keeps the cases independent of
    // their order.
    fs::remove(fake() / "knobs" / "FAKE_JIV_AGENTS_EXIT");
    if (k.exit) knob("FAKE_JIV_AGENTS_EXIT", k.exit);
    testing::write_file(fake() / "answers" / "launch-workdir", k.answer);
    // Id 1 was settled by the launch above, so the cases begin at 2. The request otherwise stays
    // as it was, worktree included.
    r["request_id"] = ++id;
    ASSERT_TRUE(send(*c, r));
    EXPECT_EQ(next_update(*c), state(id, R"({"kind":"starting"})"));
    EXPECT_EQ(next_update(*c), refused(id, k.reason));
    EXPECT_EQ(calls().size(), 1u) << "the spawn never ran";
  }
}

TEST(AgentLaunchE2E, ARequestIdLaunchesOncePerConnection) {
  Serving s;
  auto c = s.attach();
  auto other = s.attach();
  ASSERT_TRUE(c && other);
  knob("FAKE_JIV_SPAWN_MODE", "receipt");
  // Holds the first launch open for 1.5 seconds, long enough for the repeat to arrive while it is
  // in flight.
  knob("FAKE_JIV_SPAWN_DELAY_MS", "1500");
  const std::string launched = R"({"kind":"launched","name":"w1","pane":5,"seed_delivered":true})";
  ASSERT_TRUE(send(*c, request(1)));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})"));
  ASSERT_TRUE(send(*c, request(1)));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})")) << "the repeat while in flight";
  // Two requests, but one launch and one outcome: a second "launched" would be counted as a call
  // on the next line.
  EXPECT_EQ(next_update(*c), state(1, launched));
  EXPECT_EQ(calls().size(), 1u);
  ASSERT_TRUE(send(*c, request(1)));
  EXPECT_EQ(next_update(*c), state(1, launched)) << "the repeat after it settled";
  EXPECT_EQ(calls().size(), 1u);
  knob("FAKE_JIV_SPAWN_DELAY_MS", "0");
  ASSERT_TRUE(send(*other, request(1)));
  EXPECT_EQ(next_update(*other), state(1, R"({"kind":"starting"})"));
  EXPECT_EQ(next_update(*other), state(1, launched));
  EXPECT_EQ(calls().size(), 2u) << "another connection's id is its own";
  // 64 other settled launches (refused ones settle too) push the first out.
  for (uint64_t id = 1000; id < 1064; ++id) {
    // Ids 1000 to 1063 make 64 refusals. A blank harness is refused without running a child, so
    // the call count stays at two through the loop.
    Json bad = request(id);
    bad["harness"] = "";
    ASSERT_TRUE(send(*c, bad));
    ASSERT_EQ(next_update(*c), refused(id, "no harness selected"));
  }
  ASSERT_TRUE(send(*c, request(1)));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})"));
  EXPECT_EQ(next_update(*c), state(1, launched));
  EXPECT_EQ(calls().size(), 3u) << "a forgotten id launches again";
}

TEST(AgentLaunchE2E, ASpawnPastTheBudgetIsFoundInTheRegistry) {
  Serving s;
  auto c = s.attach();
  ASSERT_TRUE(c);
  knob("FAKE_JIV_SPAWN_MODE", "row");
  // A date far ahead keeps the row newer than the launch, whenever the test runs.
  const std::string created = "2100-01-01T00:00:00Z";
  knob("FAKE_JIV_SPAWN_ROW", R"({"name":"w9","cwd":")" + project().string() +
                                 R"(","harness":"codex","node":"n1","created_at":")" + created + "\"}");
  Json r = request(1);
  r["node"] = "n1";
  ASSERT_TRUE(send(*c, r));
  EXPECT_EQ(next_update(*c), state(1, R"({"kind":"starting"})"));
  // The answer comes only after the spawn has used up its budget, hence a limit above the usual 30
  // seconds. Pane and seed are null because no receipt arrived to give them.
  EXPECT_EQ(next_update(*c, 120s), state(1, R"({"kind":"launched","name":"w9","pane":null,"seed_delivered":null})"));
  const auto log = calls();
  ASSERT_EQ(log.size(), 1u);
  const int pid = log[0]["pid"].get<int>();
  // Signal 0 delivers nothing and only asks whether the process exists. A child that was killed
  // but not yet reaped would still answer 0, so this shows that it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the spawn past its budget was killed";
}

}  // namespace
}  // namespace jiv::mux_server::agent_launch_e2e

namespace jiv::mux_server::agent_launch_e2e {
namespace {

// Every notice the client gets until it has one that starts with `prefix`, that one last.
std::vector<std::string> notices_until(WireClient& c, const std::string& prefix) {
  // When the reads run out or the connection closes, the list comes back without the wanted
  // notice, so the caller has to check the last entry itself.
  std::vector<std::string> out;
  for (int i = 0; i < 200; ++i) {
    auto b = c.read_body(100ms);
    if (!b) break;
    if (!*b || (*b)->rfind(R"({"Notice":)", 0) != 0) continue;
    out.push_back((*json_text::parse(**b))["Notice"]["text"].get<std::string>());
    if (out.back().rfind(prefix, 0) == 0) break;
  }
  return out;
}

TEST(AgentLaunchE2E, APaneProgramWithoutItsKeeperIsNoticedAndLogged) {
  // The worker path names a file that does not exist, so no pane of this server gets a keeper.
  Serving s({{"JIV_AGENTS_WORKER_BIN", (tree() / "no-worker").string()}});
  // Attached before the pane is asked for, since a notice goes to the clients present when it is
  // sent.
  auto viewer = s.attach();
  ASSERT_TRUE(viewer) << s.err();
  auto c = WireClient::connect(tree() / "m" / "t1.sock");
  // The argument list is not empty, which makes this a program and not a plain shell; only a
  // program's lost keeper is written to stderr.
  const Json verb = {{"PaneRun", {{"cwd", project().string()}, {"argv", Json::array({"sh"})}}}};
  ASSERT_TRUE(c && c->send_body(control_body(109, version::text(), verb.dump())));
  auto answer = c->read_body(20s);
  ASSERT_TRUE(answer && *answer) << s.err();
  const auto spawned = json_text::parse(**answer);
  ASSERT_TRUE(spawned && spawned->contains("PaneSpawned")) << **answer;
  const std::string pane = std::to_string((*spawned)["PaneSpawned"]["pane_id"].get<uint64_t>());
  // The pane number is part of the prefix, so a notice about another pane does not end the search.
  const std::string head = "keeper unavailable for pane " + pane + " (";
  const auto seen = notices_until(*viewer, head);
  ASSERT_FALSE(seen.empty()) << s.err();
  EXPECT_EQ(seen.back().rfind(head, 0), 0u) << seen.back();
  EXPECT_TRUE(seen.back().ends_with("); running unkept inline")) << seen.back();
  // The server writes the log line before it sends the notice, so once the notice has been seen
  // the line is in the file.
  const std::string err = s.err();
  EXPECT_NE(err.find("jiv mux: " + head), std::string::npos) << err;
  // The first and the last match are at the same place, so the line occurs once; the check above
  // has ruled out that it is absent.
  EXPECT_EQ(err.find("jiv mux: keeper unavailable"), err.rfind("jiv mux: keeper unavailable"))
      << "the attached shell, which lost its keeper too, is not logged as a program\n" << err;
}

}  // namespace
}  // namespace jiv::mux_server::agent_launch_e2e
