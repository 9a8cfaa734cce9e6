#include "drivers/jivane/jivane_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/jivane/transcript.h"
#include "home/paths/paths.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace state = jiv::state;
using namespace jiv::jivane_harness;
using Json = nlohmann::ordered_json;

namespace {

// Members are built in the order they are declared, so the variables are set before `home` is read
// from the environment, and they are restored last. The parent identity values are there so that a
// test can see they do not reach the child.
struct Fixture {
  t::EnvScope env{{{"JIV_JIVANE_BIN", t::fake_bin("jivane").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"ANTHROPIC_BASE_URL", "https://llm.example"},
                   {"ANTHROPIC_API_KEY", "k-secret"},
                   {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                   {"JIV_ROUTE_PROVIDER", std::nullopt},
                   {"JIV_AGENT_SELF", "parent-agent"},
                   {"JIV_HARNESS_SESSION_ID", "parent-sess"},
                   {"JIV_FAKE_LOG_ENV", "JIV_AGENT_SELF,JIV_HARNESS_SESSION_ID,ANTHROPIC_API_KEY"}}};
  jiv::paths::AgentsHome home = jiv::paths::AgentsHome::from_env();
  fs::path cwd = t::tree() / "work";
  Fixture() { fs::create_directories(cwd); }
};

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// Reads the registry from disk afresh each time, so it sees what was stored and not what the code
// held in memory. The row is copied because the decoded registry ends with this function. A
// missing row and an unreadable registry both give none.
std::optional<state::RegistryEntry> row(const jiv::paths::AgentsHome& home, const std::string& name) {
  auto doc = jiv::registry_store::read(home.registry_json());
  if (!doc) return std::nullopt;
  auto dec = state::decode_registry_value(home.registry_json(), std::move(*doc));
  if (!dec) return std::nullopt;
  const auto* r = dec->registry.find(name);
  return r ? std::optional<state::RegistryEntry>(*r) : std::nullopt;
}

Json ask_params(const std::string& message) { return Json{{"message", message}}; }

// Runs an ask and captures what it printed.
struct Asked {
  bool handled;
  int code;
  std::string out, err;
};
Asked ask(const jiv::paths::AgentsHome& home, const Json& params, const std::string& target) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto [handled, code] = maybe_run_ask(home, params, target);
  // Values in a braced list are evaluated from left to right, and each call also ends its capture,
  // so both streams are restored before the test goes on.
  Asked a{handled, code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return a;
}

}  // namespace

// Follows one spawn from its parameters through the spec on stdin to the finished row. The model
// asked for and the model served differ on purpose: "claude-opus-4-6" must end up in
// `requested_model`, and "served-model-1", read from the transcript, in `model_name`.
TEST(JivaneHarness, SpawnRunsOneTurnAndLeavesAnExitedRow) {
  Fixture f;
  t::EnvScope model("FAKE_JIVANE_MODEL", "served-model-1");
  auto out = dispatch_once(f.home, "ada", "hello there", "jiv", f.cwd, "claude-opus-4-6", 300,
                           Json{{"node", "N-1"}, {"permission_mode", "plan"}, {"ignored", 1}});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "jivane reply (create): hello there\n");
  EXPECT_EQ(out.stderr_text, "jivane (stand-in): turn done\n");

  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["argv"], Json::array());
  EXPECT_EQ(c[0]["cwd"], f.cwd.string());
  EXPECT_TRUE(c[0]["env"]["JIV_AGENT_SELF"].is_null()) << "the launching session's identity is not inherited";
  EXPECT_TRUE(c[0]["env"]["JIV_HARNESS_SESSION_ID"].is_null());
  const Json spec = Json::parse(c[0]["stdin"].get<std::string>());
  EXPECT_EQ(c[0]["stdin"].get<std::string>().back(), '}') << "compact JSON, no trailing newline";
  // A fixed count of keys catches a field that is added or dropped, and also shows that the
  // unknown "ignored" parameter is not passed on.
  EXPECT_EQ(spec.size(), 18u);
  EXPECT_EQ(spec["mode"], "create");
  EXPECT_EQ(spec["message"], "hello there") << "no sender envelope";
  EXPECT_EQ(spec["node"], "N-1");
  EXPECT_EQ(spec["permission_mode"], "plan");
  EXPECT_EQ(spec["timeout_secs"], 300);
  // The parent's session id is still sent inside the spec, although the variable holding it was
  // removed from the child's environment.
  EXPECT_EQ(spec["parent_session_id"], "parent-sess");
  EXPECT_EQ(spec["endpoint"]["key"], "k-secret");

  auto r = row(f.home, "ada");
  ASSERT_TRUE(r);
  const std::string sid = spec["jiv_id"];
  EXPECT_EQ(r->jiv_id, sid);
  EXPECT_EQ(r->short_id, sid);
  EXPECT_EQ(r->session_id, sid);
  EXPECT_EQ(r->harness_session_id, sid);
  EXPECT_EQ(r->harness, "jivane");
  EXPECT_EQ(r->provider, "jivane");
  EXPECT_EQ(r->substrate, "headless");
  EXPECT_EQ(r->status, state::AgentStatus::Exited);
  EXPECT_EQ(r->pid, std::nullopt);
  EXPECT_TRUE(r->last_message_at);
  EXPECT_EQ(r->model_name, "served-model-1");
  EXPECT_EQ(r->requested_model, "claude-opus-4-6");
  EXPECT_EQ(r->requested_permission_mode, "plan");
  EXPECT_EQ(r->node, "N-1");
  EXPECT_EQ(r->origin, "spawn");
  EXPECT_EQ(r->account_record_id, "default");
  EXPECT_EQ(r->route_provider_id, std::nullopt);
  // The transcript is a file beside the session directory, not inside it: `<sid>.jsonl` next to
  // `<sid>`, both under "_none".
  const fs::path tfile = transcript::sessions_root() / "_none" / (sid + ".jsonl");
  EXPECT_EQ(r->log_path, tfile.string());
  EXPECT_TRUE(fs::is_regular_file(tfile));
  EXPECT_EQ(fs::path(spec["session_dir"].get<std::string>()), transcript::sessions_root() / "_none" / sid);
  // The raw document is searched as text, so the key would be found in whatever field it had been
  // stored.
  auto doc = jiv::registry_store::read(f.home.registry_json());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->dump().find("k-secret"), std::string::npos) << "the key goes only to the program's stdin";
}

TEST(JivaneHarness, SpawnRefusalsStartNothing) {
  Fixture f;
  ASSERT_EQ(dispatch_once(f.home, "taken", "x", "jiv", f.cwd, "m", std::nullopt, Json::object()).exit_code, 0);
  const size_t before = calls().size();
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;
  } cases[] = {
      {"bob", std::nullopt, {}, 2, "-H jivane needs -m <model>\n"},
      {"bob", "", {}, 2, "-H jivane needs -m <model>\n"},
      {"taken", "m", {}, 2, "agent taken already exists; use 'jiv agents rm taken' first\n"},
      {"bob",
       "m",
       {{"ANTHROPIC_BASE_URL", std::nullopt}},
       2,
       "no model endpoint: spawn with -P <provider> or set ANTHROPIC_BASE_URL and a key\n"},
      {"bob",
       "m",
       {{"JIV_JIVANE_BIN", (t::tree() / "nope" / "jivane").string()}},
       2,
       "jivane binary not found at " + (t::tree() / "nope" / "jivane").string() + "; "},
  };
  for (const auto& c : cases) {
    t::EnvScope e(c.env);
    auto out = dispatch_once(f.home, c.name, "x", "jiv", f.cwd, c.model, std::nullopt, Json::object());
    EXPECT_EQ(out.exit_code, c.code) << c.err;
    // Compared as a prefix, because the message about the missing binary goes on with the build
    // hint.
    EXPECT_EQ(out.stderr_text.rfind(c.err, 0), 0u) << out.stderr_text;
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_FALSE(row(f.home, "bob")) << c.err;
  }
  EXPECT_EQ(calls().size(), before);
}

// The same exit code 2 leads to two results. Refusing before a transcript exists removes the row,
// and refusing after one was begun keeps it as exited. A crash gives 12 and also keeps the row.
TEST(JivaneHarness, RefusedLaunchesAndSignals) {
  Fixture f;
  {
    t::EnvScope e("FAKE_JIVANE_REFUSE", "before");
    auto out = dispatch_once(f.home, "r1", "x", "jiv", f.cwd, "m", std::nullopt, Json::object());
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_FALSE(row(f.home, "r1")) << "a launch refused before any transcript leaves no row";
  }
  {
    t::EnvScope e("FAKE_JIVANE_REFUSE", "after");
    auto out = dispatch_once(f.home, "r2", "x", "jiv", f.cwd, "m", std::nullopt, Json::object());
    EXPECT_EQ(out.exit_code, 2);
    auto r = row(f.home, "r2");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, state::AgentStatus::Exited);
  }
  {
    t::EnvScope e("FAKE_JIVANE_CRASH", "1");
    auto out = dispatch_once(f.home, "r3", "x", "jiv", f.cwd, "m", std::nullopt, Json::object());
    EXPECT_EQ(out.exit_code, 12) << "a signal death that was no Ctrl-C";
    ASSERT_TRUE(row(f.home, "r3"));
    EXPECT_EQ(row(f.home, "r3")->status, state::AgentStatus::Exited);
  }
}

// Asks the same agent in several ways after one spawn. Each turn has to reuse the session id and
// the model stored at the spawn, since the ask itself supplies neither.
TEST(JivaneHarness, AskResumesTheSessionAndMarksTheRow) {
  Fixture f;
  ASSERT_EQ(dispatch_once(f.home, "ada", "one", "jiv", f.cwd, "m1", std::nullopt, Json::object()).exit_code, 0);
  const std::string sid = *row(f.home, "ada")->jiv_id;
  // A row written by an older turn already names its model: the transcript does not overwrite it.
  ASSERT_TRUE(state::update_registry_void(f.home.registry_json(),
                                          [](state::Registry& reg) { reg.find_mut("ada")->model_name = "kept"; }));

  auto a = ask(f.home, Json{{"message", "two"}, {"timeout", 1.5}}, "ada");
  EXPECT_TRUE(a.handled);
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, "jivane reply (resume): two\n");
  auto c = calls();
  // The spawn is call 0 and this ask is call 1, so `c[1]` holds the resume spec.
  ASSERT_EQ(c.size(), 2u);
  const Json spec = Json::parse(c[1]["stdin"].get<std::string>());
  EXPECT_EQ(spec["mode"], "resume");
  EXPECT_EQ(spec["jiv_id"], sid);
  EXPECT_EQ(spec["model"], "m1");
  EXPECT_TRUE(spec["timeout_secs"].is_null()) << "a fractional timeout is no timeout";
  EXPECT_EQ(row(f.home, "ada")->model_name, "kept");
  EXPECT_EQ(row(f.home, "ada")->status, state::AgentStatus::Exited);

  auto by_id = ask(f.home, Json::object(), sid);
  EXPECT_TRUE(by_id.handled);
  EXPECT_EQ(by_id.out, "jivane reply (resume): \n") << "no message resumes with the empty one";

  // The first eight characters of the id are no match. The ask is declined without output, which
  // leaves another handler free to take it.
  auto by_handle = ask(f.home, ask_params("x"), sid.substr(0, 8));
  EXPECT_FALSE(by_handle.handled);
  EXPECT_EQ(by_handle.out + by_handle.err, "");
  EXPECT_FALSE(ask(f.home, ask_params("x"), "nobody").handled);

  // A refused resume puts the row back as it was.
  t::EnvScope refuse("FAKE_JIVANE_REFUSE", "before");
  // The transcript from the earlier turns is still there, so unlike a refused spawn this leaves
  // the row in place. The child did start and the row was marked busy, so exited with no pid shows
  // that the old values were put back.
  auto refused = ask(f.home, ask_params("x"), "ada");
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(row(f.home, "ada")->status, state::AgentStatus::Exited);
  EXPECT_EQ(row(f.home, "ada")->pid, std::nullopt);
}

// The rows are written straight into the registry, because a spawn could not produce these ids.
// "cc" belongs to another harness and is declined; "evil" and "gone" are `jivane` rows, so they
// are handled and refused with code 2.
TEST(JivaneHarness, AskDeclinesOtherRowsAndRefusesUnsafeSessionIds) {
  Fixture f;
  auto seeded = state::update_registry_void(f.home.registry_json(), [&](state::Registry& reg) {
    auto mk = [&](const char* name, const char* harness, std::optional<std::string> jiv_id) {
      state::RegistryEntry e = state::RegistryEntry::make(std::nullopt, state::Lineage::unproven("test"));
      e.name = name;
      e.cwd = f.cwd.string();
      e.created_at = "2026-01-01T00:00:00Z";
      e.harness = harness;
      e.jiv_id = std::move(jiv_id);
      e.log_path = (t::tree() / "logs" / name).string();
      e.status = state::AgentStatus::Exited;
      reg.agents.push_back(e);
    };
    mk("cc", "claude", "S-1");
    mk("evil", "jivane", "../escape");
    mk("gone", "jivane", "S-missing");
  });
  ASSERT_TRUE(seeded) << seeded.error().message();
  // The traversal target exists, so only the id check keeps the ask from resuming it.
  t::write_file(transcript::sessions_root() / "escape.jsonl", "{\"type\":\"header\"}\n");
  // Makes the path resolvable: with the id "../escape", a transcript under "p" would be
  // "p/../escape.jsonl", which is the file written above. Without the directory the lookup could
  // fail for that reason alone.
  fs::create_directories(transcript::sessions_root() / "p");

  EXPECT_FALSE(ask(f.home, ask_params("x"), "cc").handled);
  auto evil = ask(f.home, ask_params("x"), "evil");
  EXPECT_TRUE(evil.handled);
  EXPECT_EQ(evil.code, 2);
  EXPECT_NE(evil.err.find("not a plain name"), std::string::npos) << evil.err;
  auto gone = ask(f.home, ask_params("x"), "gone");
  EXPECT_EQ(gone.code, 2);
  EXPECT_EQ(gone.err, "jiv-agents: jivane session S-missing has no transcript on disk\n");
  // An empty log shows that both refusals came before any program was started.
  EXPECT_TRUE(calls().empty());
}

// Uses separate processes, as two commands typed in two terminals would be, so the turns can only
// be kept apart by something the processes share.
TEST(JivaneHarness, AsksOfOneAgentFromTwoProcessesTakeTurns) {
  Fixture f;
  ASSERT_EQ(dispatch_once(f.home, "ada", "one", "jiv", f.cwd, "m", std::nullopt, Json::object()).exit_code, 0);
  const fs::path tfile = *row(f.home, "ada")->log_path;
  // Each turn sleeps between its input and its answer, so unserialised turns would interleave there.
  t::EnvScope hold("FAKE_JIVANE_HOLD_MS", "400");
  std::vector<pid_t> kids;
  for (const char* msg : {"A", "B"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::freopen((t::tree() / (std::string("out-") + msg)).c_str(), "w", stdout);
      // The child must not return into the test framework, so it leaves with `_exit`, which skips
      // destructors and exit handlers. That call does not flush stdio either, hence the explicit
      // flush. Code 99 marks an ask that was declined, to tell it from one that failed.
      auto [handled, code] = maybe_run_ask(f.home, ask_params(msg), "ada");
      std::fflush(stdout);
      ::_exit(handled ? code : 99);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_EQ(t::read_file(t::tree() / "out-A"), "jivane reply (resume): A\n");
  EXPECT_EQ(t::read_file(t::tree() / "out-B"), "jivane reply (resume): B\n");
  std::vector<std::string> order;
  std::ifstream in(tfile);
  std::string line;
  while (std::getline(in, line)) {
    Json r = Json::parse(line);
    if (r["type"] == "user_input") order.push_back("in:" + r["data"]["text"].get<std::string>());
    if (r["type"] == "terminal") order.push_back("end");
  }
  // Three turns give two entries each, for example in:one, end, in:A, end, in:B, end. Overlapping
  // turns would give in:A, in:B, end, end, and entry 3 would then be an input. Which ask goes
  // first is not fixed, so entry 2 is only checked for its "in:" prefix.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0], "in:one");
  EXPECT_EQ(order[2].substr(0, 3), "in:");
  EXPECT_EQ(order[3], "end") << "the second ask started its turn before the first had ended";
  EXPECT_EQ(order[5], "end");
}

TEST(JivaneHarness, CtrlCDuringATurnIsForwardedAndAnswers130) {
  Fixture f;
  t::EnvScope hold("FAKE_JIVANE_HOLD_MS", "60000");
  std::thread operator_([&] {
    // Once the program has logged its call it runs in its own group with the forwarder in place.
    while (!fs::exists(t::tree() / "fake" / "calls.jsonl")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The log line shows that the child is running, and the extra wait gives the start callback
    // time to write the row before the interrupt arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGINT);
  });
  auto out = dispatch_once(f.home, "ada", "long", "jiv", f.cwd, "m", std::nullopt, Json::object());
  // Joined before the first ASSERT, since leaving the test with the thread still joinable would
  // terminate the whole process.
  operator_.join();
  EXPECT_EQ(out.exit_code, 130) << out.stderr_text;
  auto r = row(f.home, "ada");
  ASSERT_TRUE(r) << "the transcript was begun, so the row stays";
  EXPECT_EQ(r->status, state::AgentStatus::Exited);
  EXPECT_EQ(r->pid, std::nullopt);
}

// Calls `run_turn_capped` directly with a cap of one second, since the smallest cap that
// `turn_cap_secs` can give is over two minutes. No lock or registry row is involved.
TEST(JivaneHarness, ATurnIsBoundedAndAProgramPastItsCapIsKilled) {
  Fixture f;
  jiv::jivane_transcript::LaunchSpec spec;
  EXPECT_EQ(turn_cap_secs(spec), kDefaultTurnCapSecs) << "no time-out still has an end";
  spec.timeout_secs = 0;
  EXPECT_EQ(turn_cap_secs(spec), kDefaultTurnCapSecs);
  spec.timeout_secs = 90;
  EXPECT_EQ(turn_cap_secs(spec), 90 + kTurnCapGraceSecs);

  spec.mode = "create";
  spec.jiv_id = "S-cap";
  spec.session_dir = t::tree() / "sessions" / "_none" / "S-cap";
  t::EnvScope hold("FAKE_JIVANE_HOLD_MS", "60000");
  int started = 0;
  // The callback keeps the pid for the check at the end and returns true for any real pid, so the
  // kill that follows comes from the cap and not from a refused start.
  auto out = run_turn_capped(
      f.cwd, spec, [&](int pid) { return (started = pid) > 0; }, 1);
  EXPECT_GT(started, 0);
  EXPECT_EQ(out.exit_code, 12);
  EXPECT_NE(out.stderr_text.find("jivane: turn still running after 1s; its process group was killed\n"),
            std::string::npos)
      << out.stderr_text;
  // Signal 0 only tests whether the pid exists. It fails once the child has both ended and been
  // waited for, so this also shows that no zombie remains.
  EXPECT_NE(::kill(started, 0), 0) << "the program is gone";
}
