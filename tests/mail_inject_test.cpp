// mail-inject end to end: usage, the payload checks, and deliveries through the
// claude stand-in's control socket with the landing proven from its transcript.

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "claude_supervisor.h"
#include "daemon_support.h"
#include "mail/header/mail_header.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using claude_support::daemon_dir;
using claude_support::fixture_claude;
using claude_support::Supervisor;
using daemon_support::events_of;
using json_text::Json;

fs::path projects() { return tree() / "projects"; }

RunOptions opts(std::string input = {}) {
  RunOptions o;
  for (const char* v : {"JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID",
                        "CLAUDE_CONFIG_DIR", "JIV_BIN", "JIV_PY", "JIV_AGENT_SELF", "JIV_MAIL_BODY_WARN",
                        "JIV_MAIL_BODY_REFUSE"})
    o.env[v] = std::nullopt;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["JIV_TEST_HERMETIC"] = "1";
  o.env["JIV_CLAUDE_BIN"] = fixture_claude().string();
  o.env["JIV_CLAUDE_DAEMON_DIR"] = daemon_dir().string();
  o.env["JIV_CLAUDE_PROJECTS_DIR"] = projects().string();
  o.env["JIV_FAKE_DIR"] = (tree() / "fake").string();
  o.cwd = tree();
  o.input = std::move(input);
  return o;
}

void knob(const std::string& name, const std::string& value) { write_file(tree() / "fake" / "knobs" / name, value); }

ProcResult inject(std::vector<std::string> args, const RunOptions& o) {
  args.insert(args.begin(), {bin("jiv-agents").string(), "mail-inject"});
  return run(args, o);
}

// A supervisor that serves the stand-in's transcripts from the test's projects directory.
struct Fleet {
  Fleet() : env("JIV_CLAUDE_PROJECTS_DIR", projects().string()) {}
  EnvScope env;
  Supervisor sup;

  // Starts a worker; its full session id.
  std::string worker(const std::string& name) {
    auto r = run({fixture_claude().string(), "--bg", "--name", name, "--", "start"}, opts());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // "backgrounded · <short id> · <name>"
    const auto from = r.out.find("\xc2\xb7 ") + 3;
    const std::string short_id = r.out.substr(from, 8);
    auto roster = json_text::parse(read_file(daemon_dir() / "roster.json"));
    if (!roster) return {};
    for (auto& [k, w] : (*roster)["workers"].items())
      if (k == short_id || w["sessionId"].get<std::string>().starts_with(short_id)) return w["sessionId"];
    ADD_FAILURE() << "no roster worker for " << r.out;
    return {};
  }
};

fs::path transcript_of(const std::string& session) { return projects() / "-stand-in" / (session + ".jsonl"); }
std::string control_log(const std::string& session) {
  return read_file(daemon_dir() / "w" / session.substr(0, 8) / "control.log");
}

std::size_t user_lines(const std::string& session, const std::string& text) {
  std::size_t n = 0;
  std::istringstream in(read_file(transcript_of(session)));
  for (std::string line; std::getline(in, line);) {
    auto v = json_text::parse(line);
    if (v && (*v)["message"]["content"] == text) ++n;
  }
  return n;
}

}  // namespace

TEST(MailInjectUsage, ArgumentsAndProbe) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } cases[] = {
      {{}, 2, "mail-inject: --session is required\n"},
      {{"--session", "s", "--probe", "--harness", "codex"}, 2, "mail-inject: --probe is claude-only (the codex lane"},
      {{"--session", "s", "--enter-delay-ms", "60001"}, 2,
       "mail-inject: --enter-delay-ms needs an integer from 0 to 60000\n"},
      {{"--session", "s", "--attempts"}, 2, "mail-inject: --attempts needs a positive integer\n"},
      {{"--session", "s", "hello"}, 2, "mail-inject: unknown flag: hello\n"},
      {{"--session", "s", "--harness", "nope"}, 2, "mail-inject: --harness must be claude, codex, opencode, or a"},
      {{"--session", "s", "--seed", "x"}, 2, "mail-inject: --seed is codex-only"},
      {{"--session", "unknown", "--probe"}, 1, "mail-inject: not-injectable means no roster entry"},
  };
  for (const auto& c : cases) {
    auto r = inject(c.args, opts("$ ls"));
    EXPECT_EQ(r.exit_code, c.code) << c.err_start;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  auto r = inject({"--session", "unknown", "--probe"}, opts());
  EXPECT_EQ(r.out, "{\"injectable\":false,\"reason\":\"not-injectable\"}\n");
  Fleet fleet;
  const auto session = fleet.worker("p");
  r = inject({"--session", session.substr(0, 8), "--probe"}, opts());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"injectable\":true,\"reason\":\"resolved\"}\n");
}

TEST(MailInjectChecks, RefusalsPrintNothingOnStdout) {
  const auto head = mail_header::render_header(false, "alice", "jvmail-00000000000a", std::nullopt);
  struct Case {
    std::string body;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string err_start;
  } cases[] = {
      {"hello", {}, {}, "mail-inject: raw is for running a command only: "},
      {"/clear", {}, {}, "mail-inject: refusing raw send of /clear: the claude table classes it context-destroying"},
      {"$" + std::string(5000, 'x'), {}, {}, "error: mail body is 5001 bytes (cap 5000). "},
      {head + "\nhi\n" + mail_header::render_header(false, "bob", "jvmail-00000000000b", std::nullopt), {}, {},
       "mail-inject: a header-framed payload holds a second header or release line. The envelope frames peer mail; "
       "a body cannot forge another message's first line.\n"},
      {head + "\nhi", {}, {}, "mail-inject: a header-framed payload names a sender the mail bus does not record"},
  };
  for (const auto& c : cases) {
    auto o = opts(c.body);
    for (const auto& [k, v] : c.env) o.env[k] = v;
    std::vector<std::string> args{"--session", "3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = inject(args, o);
    EXPECT_EQ(r.exit_code, 1) << c.err_start;
    EXPECT_EQ(r.out, "") << c.err_start;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
  }
  // Past the checks, an unknown session is simply not reachable.
  for (auto [body, args, env] : std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"/clear", {"--ack-verb-risk", " /clear "}, ""},
           {"$" + std::string(4999, 'x'), {}, ""},
           {"$" + std::string(5000, 'x'), {}, "0"}}) {
    auto o = opts(body);
    if (!env.empty()) o.env["JIV_MAIL_BODY_REFUSE"] = env;
    std::vector<std::string> all{"--session", "3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = inject(all, o);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"not-injectable\"}\n") << r.err;
  }
}

TEST(MailInjectClaude, DeliversProvesAndAuditsRawCommands) {
  Fleet fleet;
  const auto session = fleet.worker("a");
  auto r = inject({"--session", session, "--enter-delay-ms", "0"}, opts("/compact"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"delivered\":true,\"reason\":\"delivered\"}\n");
  EXPECT_EQ(user_lines(session, "/compact"), 1u);
  auto audit = events_of("agent_raw_inject");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(json_text::compact_dumps(audit[0]["data"]),
            R"({"target_session":")" + session +
                R"(","payload":"/compact","harness":"claude","lane":"control.sock","confirmed":true,"verb":"/compact","self_send":false})");

  // Text that lands only on the second Enter is still proven, after one more Enter.
  knob("FAKE_CLAUDE_LAND", "second");
  r = inject({"--session", session, "--enter-delay-ms", "0", "--attempts", "4", "--interval-ms", "50"},
             opts("$ echo naïve · café"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(user_lines(session, "$ echo naïve · café"), 1u);
}

TEST(MailInjectClaude, TextThatNeverLandsIsErased) {
  Fleet fleet;
  const auto session = fleet.worker("b");
  knob("FAKE_CLAUDE_LAND", "never");
  auto r = inject({"--session", session, "--enter-delay-ms", "0", "--attempts", "4", "--interval-ms", "50"},
                  opts("$ echo é"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"not-confirmed\"}\n");
  // The text, Enter, one more Enter halfway, then DEL for each character and two more.
  EXPECT_EQ(control_log(session), "$ echo é\r\r" + std::string(10, '\x7f'));
  auto audit = events_of("agent_raw_inject");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["data"]["confirmed"], false);

  // The operator starts typing into the session while the text waits to land:
  // the text stays in the composer with theirs.
  fs::remove(daemon_dir() / "w" / session.substr(0, 8) / "control.log");
  auto pending = std::async(std::launch::async, [&] {
    return inject({"--session", session, "--enter-delay-ms", "0", "--attempts", "40", "--interval-ms", "100"},
                  opts("$ echo again"));
  });
  while (control_log(session).find('\r') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    std::ofstream events(daemon_support::agents_home() / "events.jsonl", std::ios::app);
    events << R"({"ts":"2026-01-01T00:00:00Z","type":"operator_typing","source":"daemon","data":{"mux_session":"s1","pane":"%3","via":"pane","resolution":"ok","harness_session":")"
           << session << R"(","typed_ms":)" << now_ms << "}}\n";
  }
  r = pending.get();
  EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"left-in-composer\"}\n");
  EXPECT_EQ(control_log(session), "$ echo again\r\r");
}

TEST(MailInjectClaude, DeliveriesIntoOneSessionTakeTurns) {
  Fleet fleet;
  std::vector<std::string> sessions;
  for (int i = 0; i < 10; ++i) sessions.push_back(fleet.worker("c" + std::to_string(i)));
  std::vector<std::future<ProcResult>> runs;
  for (int i = 0; i < 20; ++i) {
    const auto& s = sessions[static_cast<std::size_t>(i % 10)];
    runs.push_back(std::async(std::launch::async, [s, i] {
      return inject({"--session", s, "--enter-delay-ms", "0", "--interval-ms", "20"},
                    opts("$ echo message-" + std::to_string(i)));
    }));
  }
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  for (int i = 0; i < 20; ++i) {
    const auto& s = sessions[static_cast<std::size_t>(i % 10)];
    EXPECT_EQ(user_lines(s, "$ echo message-" + std::to_string(i)), 1u) << i;
  }
  // Each session's control socket saw one message whole, then the other.
  for (std::size_t k = 0; k < 10; ++k) {
    std::string log = control_log(sessions[k]);
    std::set<std::string> typed;
    for (std::size_t at = 0; (at = log.find("$ echo", at)) != std::string::npos;) {
      auto end = log.find('\r', at);
      ASSERT_NE(end, std::string::npos);
      typed.insert(log.substr(at, end - at));
      at = end;
    }
    EXPECT_EQ(typed, (std::set<std::string>{"$ echo message-" + std::to_string(k),
                                            "$ echo message-" + std::to_string(k + 10)}));
  }
}

// Two deliveries into one session at once, each holding its Enter back long
// enough that, typed together, the stand-in's one composer would take both
// texts as one line: the second waits for the first to land.
TEST(MailInjectClaude, TwoAtOnceIntoOneSessionTypeOneAfterTheOther) {
  Fleet fleet;
  const auto session = fleet.worker("d");
  const std::vector<std::string> texts{"$ echo first-of-two", "$ echo second-of-two"};
  std::vector<std::future<ProcResult>> runs;
  for (const auto& text : texts)
    runs.push_back(std::async(std::launch::async, [&session, text] {
      return inject({"--session", session, "--enter-delay-ms", "400", "--interval-ms", "20"}, opts(text));
    }));
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  }
  for (const auto& text : texts) EXPECT_EQ(user_lines(session, text), 1u) << text;
  const std::string log = control_log(session);
  EXPECT_TRUE(log == texts[0] + "\r" + texts[1] + "\r" || log == texts[1] + "\r" + texts[0] + "\r") << log;
}

TEST(MailInjectPane, SendsThroughMuxPaneSendWithTheRowsHarness) {
  const std::string session = "5b1e7c2a-0b4d-4c6f-8e2a-1234567890ab";
  state::RegistryEntry e;
  e.name = "pane-row";
  e.cwd = tree().string();
  e.harness = "claude";
  e.harness_session_id = session;
  e.status = state::AgentStatus::Live;
  ASSERT_TRUE(state::update_registry(daemon_support::agents_home() / "registry.json",
                                     [&](state::Registry& r) { r.agents = {e}; }));
  write_file(transcript_of(session), "");
  auto o = opts("$ ls");
  o.env["JIV_BIN"] = fake_bin("jiv").string();
  auto r = inject({"--session", session, "--harness", "pane", "--pane", "s1:%3", "--enter-delay-ms", "0", "--attempts",
                   "2", "--interval-ms", "10"},
                  o);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "{\"delivered\":false,\"reason\":\"not-confirmed\"}\n");
  std::vector<Json> sends;
  std::istringstream calls(read_file(tree() / "fake" / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);)
    if (auto v = json_text::parse(line); v && (*v)["program"] == "jiv" && (*v)["argv"][1] == "pane") sends.push_back(*v);
  ASSERT_EQ(sends.size(), 4u);  // the text, Enter, Enter again halfway, the erase
  EXPECT_EQ(json_text::compact_dumps(sends[0]["argv"]),
            R"(["mux","pane","send","%3","--stdin","--raw","--server","s1","--jiv-id",")" + session + R"("])");
  EXPECT_EQ(sends[0]["stdin"], "$ ls");
  EXPECT_EQ(sends[1]["stdin"], "\r");
  EXPECT_EQ(sends[2]["stdin"], "\r");
  EXPECT_EQ(sends[3]["stdin"], std::string(6, '\x7f'));

  // The row's harness classes the verbs; a pane without a row has no table at all.
  o.input = "/clear";
  r = inject({"--session", session, "--harness", "pane", "--pane", "s1:%3"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("mail-inject: refusing raw send of /clear: the claude table classes it")) << r.err;
  o.input = "/compact";
  r = inject({"--session", "no-row", "--harness", "pane", "--pane", "s1:%3"}, o);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("mail-inject: refusing raw send of /compact: the pane harness has no verb table"))
      << r.err;
}

}  // namespace jiv::testing
