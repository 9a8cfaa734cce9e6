// The retask door as the built programs answer it: the payload refusals of a
// bare `jiv-agents rename`, and one retask of a stand-in Codex worker running
// in a pane of a real mux server, from its idle prompt to the target command,
// with the model switched through the harness's menus.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon_support.h"
#include "graph/store/testing/graph_test_util.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::agents_home;
using daemon_support::wait_for;
using nlohmann::json;

const std::string kOld = "019a0000-0000-7000-8000-000000000001";
const std::string kNew = "019a0000-0000-7000-8000-000000000002";

// The programs get this directory as JIV_MUX_DIR, and MuxServer later looks in it for main.pid and
// the panes path, so cleanup works only while both use this one function.
fs::path mux_dir() { return tree() / "mux"; }
fs::path fakes() { return tree() / "fake"; }
fs::path registry() { return agents_home() / "registry.json"; }

RunOptions opts(std::string input = {}) {
  RunOptions o;
  // These ids are passed without a value so that a test run started from inside a pane or an agent
  // session does not lend its own identity to the programs it launches.
  for (const char* v : {"JIV_PANE", "JIV_SESSION", "JIV_SERVER", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID",
                        "CLAUDE_CODE_SESSION_ID", "JIV_AGENT_SELF"})
    o.env[v] = std::nullopt;
  o.env["JIV_MUX_DIR"] = mux_dir().string();
  o.env["JIV_FAKE_DIR"] = fakes().string();
  o.env["JIV_BIN"] = bin("jiv").string();
  o.env["JIV_MUX_SHELL_INTEGRATION"] = "off";
  o.env["SHELL"] = "/bin/sh";
  // /bin/false exits at once with a failure, so a daemon launched through this setting cannot stay
  // behind after the test.
  o.env["JIV_AGENTS_DAEMON_BIN"] = "/bin/false";
  o.cwd = tree();
  o.input = std::move(input);
  return o;
}

// The payload travels on standard input and the verb is plain `rename`; what makes it a retask is
// the "op" field inside the JSON.
ProcResult retask(const std::string& payload) { return run({bin("jiv-agents").string(), "rename"}, opts(payload)); }

// Builds the same live Codex row for both tests, with only the pane number left open. The session
// name "main" must match the main.pid that MuxServer reads and the session in the retask payload.
state::RegistryEntry worker_row(std::uint64_t pane) {
  auto e = state::RegistryEntry::make(kOld, {});
  e.name = "w1";
  e.cwd = tree().string();
  e.harness = "codex";
  e.substrate = "pane";
  e.mux = state::MuxRef{"main", pane};
  e.status = state::AgentStatus::Live;
  e.model = "gpt-5";
  e.effort = "high";
  return e;
}

TEST(RetaskDoor, PayloadRefusalsTouchNothing) {
  // A path that goes through a regular file cannot be opened whatever the user's permissions are,
  // so the registry read fails even when the tests run as root.
  write_file(tree() / "a-file", "a file where the registry's directory should be");
  ASSERT_TRUE(state::update_registry(registry(), [](state::Registry& r) { r.agents = {worker_row(4)}; }));
  // The thread worker loses its pane reference, and its payload below brings no "mux" either, so
  // there is no viewport to be found from either side.
  auto thread_row = worker_row(0);
  thread_row.name = "t1";
  thread_row.substrate = "thread";
  thread_row.mux.reset();
  thread_row.harness_session_id = kNew;
  ASSERT_TRUE(state::update_registry(registry(), [&](state::Registry& r) { r.agents.push_back(thread_row); }));
  // A fragment without outer braces, to be spliced in after a comma. It satisfies the field
  // checks, so the last three cases get past them to worker lookup, the registry read and the
  // viewport check.
  const std::string ok_target = R"("node":"n1","target":{"harness":"codex"},"target_command":"go")";
  // After the malformed and wrong-op cases, each payload adds the field the one before was refused
  // for, which pins the order of the checks: worker, node, target, target's harness,
  // target_command. An expected text without a closing newline is followed by detail that is not
  // pinned.
  const struct {
    std::string payload;
    std::string err;
  } cases[] = {
      {"{", "retask: bad payload: "},
      {R"({"op":"rename"})", "retask: unsupported op rename; only \"retask\" rides the rename payload\n"},
      {R"({"worker":"w1"})", "retask: unsupported op (missing); only \"retask\" rides the rename payload\n"},
      {R"({"op":"retask","node":"n1"})", "retask: payload needs worker\n"},
      {R"({"op":"retask","worker":"w1"})", "retask: payload needs node\n"},
      {R"({"op":"retask","worker":"w1","node":"n1"})", "retask: payload needs target\n"},
      {R"({"op":"retask","worker":"w1","node":"n1","target":null})", "retask: payload target must be an object\n"},
      {R"({"op":"retask","worker":"w1","node":"n1","target":{}})", "retask: payload target needs harness\n"},
      {R"({"op":"retask","worker":"w1","node":"n1","target":{"harness":"codex"}})",
       "retask: payload needs target_command\n"},
      {R"({"op":"retask","worker":"nobody",)" + ok_target + "}",
       "retask: cannot resolve worker \"nobody\": no agent matching"},
      {R"({"op":"retask","worker":"w1","registry":")" + (tree() / "a-file" / "registry.json").string() + "\"," +
           ok_target + "}",
       "retask: registry read failed: "},
      {R"({"op":"retask","worker":"t1",)" + ok_target + "}",
       "retask: payload needs the opened thread viewport in mux\n"},
  };
  for (const auto& c : cases) {
    auto r = retask(c.payload);
    EXPECT_EQ(r.exit_code, 2) << c.payload << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    // rfind with start 0 can match only at the beginning, so this is a starts-with test.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.payload << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(fakes() / "calls.jsonl")) << "no pane command ran";
}

// The server `pane run` started, and its pane keepers, go with the test.
struct MuxServer {
  ~MuxServer() {
    // A missing or empty pid file makes atoi give 0, and the check above zero matters: kill with 0
    // would signal the test's own process group, and a negative number another group.
    if (const int pid = std::atoi(read_file(mux_dir() / "main.pid").c_str()); pid > 0) ::kill(pid, SIGKILL);
    const std::string panes = (mux_dir() / "panes").string();
    // The keepers are not children of the test, so they are looked up in /proc; entries whose
    // names are not numbers turn into 0 and are passed over.
    for (const auto& e : fs::directory_iterator("/proc")) {
      const int pid = std::atoi(e.path().filename().c_str());
      if (pid <= 0) continue;
      // The kernel separates the arguments with NUL bytes; turning them into spaces makes one
      // plain line to search.
      std::string cmd = read_file(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      // The Codex stand-in is one program for every test: only a copy that runs in
      // this test's tree is this test's to end.
      const bool ours_codex = cmd.find(fake_bin("codex").string()) != std::string::npos &&
                              read_file(e.path() / "environ").find(tree().string()) != std::string::npos;
      if (cmd.find(panes) != std::string::npos || ours_codex) ::kill(pid, SIGKILL);
    }
  }
};

TEST(RetaskDoor, AStandInCodexWorkerIsRetaskedInItsPane) {
  // Declared first so that it is destroyed last, and also when an ASSERT leaves the test early.
  MuxServer cleanup;
  for (auto [k, v] : {std::pair{"FAKE_CODEX_TUI_SESSION", kOld},
                      {"FAKE_CODEX_TUI_NEXT_SESSION", kNew},
                      {"FAKE_CODEX_TUI_MODEL", std::string("gpt-5")},
                      {"FAKE_CODEX_TUI_EFFORT", std::string("high")}})
    write_file(fakes() / "knobs" / k, v);
  auto started = run({bin("jiv").string(), "mux", "pane", "run", "--", fake_bin("codex").string()}, opts());
  ASSERT_EQ(started.exit_code, 0) << started.err;
  // The pane number is the first output line: "12\n" gives 12.
  const std::uint64_t pane = std::stoull(started.out.substr(0, started.out.find('\n')));
  // The retask starts from an idle prompt, so the prompt has to be on screen first. A matched
  // pattern is reported here by exit code 10, not 0.
  auto shown = run({bin("jiv").string(), "mux", "pane", "wait", std::to_string(pane), "--pattern",
                    "Ask Codex to do anything", "--timeout", "20"},
                   opts());
  ASSERT_EQ(shown.exit_code, 10) << shown.out << shown.err;

  // The row can be written only now, because the pane number was not known before.
  ASSERT_TRUE(state::update_registry(registry(), [&](state::Registry& r) { r.agents = {worker_row(pane)}; }));
  // The old session is tied to n0, in progress, while the payload moves the worker to another
  // node, n-42.
  graph_test::seed({json::parse(R"({"id":"n0","title":"t","status":"in_progress","sessions":[{"harness":"codex",)"
                                R"("session_id":")" +
                                kOld + R"("}]})")});

  // The harness registers its successor session once the pane was cleared.
  std::atomic<bool> stop{false};
  std::thread successor([&] {
    const fs::path log = fakes() / "codex-tui.log";
    if (!wait_for([&] { return stop || read_file(log).find("submitted /clear") != std::string::npos; },
                  std::chrono::seconds(60)) ||
        stop)
      return;
    (void)state::update_registry(registry(), [&](state::Registry& r) {
      // The row is matched by its old name, so the succession must land before the retask renames
      // the row.
      for (auto& row : r.agents)
        if (row.name == "w1") row.apply_succession(kOld, kNew);
    });
  });
  // Model and effort both differ from the starting gpt-5 and high, so both menu picks have to
  // happen.
  const json payload = {{"op", "retask"},
                        {"worker", "w1"},
                        {"node", "n-42"},
                        {"target", {{"harness", "codex"}, {"model", "gpt-5.1-codex"}, {"effort", "xhigh"}}},
                        {"target_command", "do the next thing"},
                        {"mux", {{"session", "main"}, {"pane_id", pane}}}};
  auto r = retask(payload.dump());
  // Set before the join so that a retask that failed ahead of /clear does not leave the thread
  // waiting its full minute. The join comes before the next ASSERT because destroying a joinable
  // thread ends the process.
  stop = true;
  successor.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json receipt = json::parse(r.out);
  EXPECT_EQ(receipt["status"], "retasked") << r.out << "\n" << read_file(fakes() / "codex-tui.log");
  EXPECT_EQ(receipt["switch"], "switched");
  EXPECT_EQ(receipt["source_session_id"], kOld);
  EXPECT_EQ(receipt["current_session_id"], kNew);
  // A receipt without the field gives an empty string, so the next check fails instead of
  // throwing. The verb "target" gives t and node n-42 gives 42, hence t-42.
  const std::string new_name = receipt.value("registry_name", "");
  EXPECT_EQ(new_name, "t-42") << "the target verb's code and the node";

  const std::string log = read_file(fakes() / "codex-tui.log");
  // The whole log is compared, so order and count both matter: the session is cleared before the
  // model is touched, /status is asked before and after the switch, and the command goes in last,
  // once.
  EXPECT_EQ(log,
            "submitted /clear\nsubmitted /status\nsubmitted /model\npicked model gpt-5.1-codex\n"
            "picked effort xhigh\nsubmitted /status\nsubmitted do the next thing\n");
  auto doc = state::read_decoded(registry());
  ASSERT_TRUE(doc);
  // One row means the worker's entry was changed in place and no second entry was added for the
  // new session.
  ASSERT_EQ(doc->registry.agents.size(), 1u);
  const auto& row = doc->registry.agents[0];
  EXPECT_EQ(row.name, new_name);
  EXPECT_EQ(row.harness_session_id, kNew);
  EXPECT_EQ(row.model, "gpt-5.1-codex");
  EXPECT_EQ(row.model_basis, "verified");
  EXPECT_EQ(row.effort, "xhigh");
}

}  // namespace
}  // namespace jiv::testing
