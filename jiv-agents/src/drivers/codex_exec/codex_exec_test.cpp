#include "drivers/codex_exec/codex_exec.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/run_frame/subprocess_ask.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::codex_ask;
using Json = nlohmann::json;

namespace {

// Members are initialised in the order declared, so the environment is set before the paths are
// built and the constructor body runs. Knob scopes come after it in the tests and are therefore
// destroyed first.
struct Stand {
  // JIV_FAKE_LOG_ENV lists the variables that the tests can look up under "env" in a recorded
  // call. A new identity variable has to be added here before a test can check its value.
  t::EnvScope env{{{"JIV_CODEX_BIN", t::fake_bin("codex").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"JIV_FAKE_LOG_ENV", "JIV_AGENT_SELF,JIV_AGENT_HARNESS,JIV_HARNESS_SESSION_ID,ROUTE_KEY"},
                   {"JIV_CODEX_VERSION", "0.150.0"},
                   {"JIV_WORKER_ADD_DIRS", std::nullopt},
                   {"JIV_BIN", (t::tree() / "no-jiv").string()},
                   {"UV_CACHE_DIR", (t::tree() / "no-cache").string()}}};
  fs::path dir = t::tree() / "work";
  // The constructor creates only the work directory, so logs/a does not exist yet and a successful
  // run also shows that the missing parents were made.
  fs::path log = t::tree() / "logs" / "a" / "output.jsonl";
  Stand() { fs::create_directories(dir); }
};

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

std::optional<std::chrono::nanoseconds> secs(int s) { return std::chrono::seconds(s); }

// Returns a reference into the caller's result, which must outlive it. If the run succeeded, the
// check fails but the test goes on with a static placeholder, so reading the message cannot throw.
const CodexAskError& error_of(const std::variant<CodexRun, CodexAskError>& r) {
  EXPECT_TRUE(std::holds_alternative<CodexAskError>(r));
  static CodexAskError none{CodexAskError::OsError{"not an error"}};
  return std::holds_alternative<CodexAskError>(r) ? std::get<CodexAskError>(r) : none;
}

}  // namespace

// The table pins where the parser is strict and where it is lenient. A thread id that is not a
// string drops the whole line, while an agent message with a non-string text is kept with empty
// text. Type names are case-sensitive, and a blank before the brace rejects the line though
// trailing line ends are accepted.
TEST(CodexExecEvents, LinesAndWhatTheyMean) {
  struct Case {
    const char* line;
    int kind;  // -1 none, else the variant index
    std::string payload;
  } cases[] = {
      {R"({"type":"thread.started","thread_id":"t-1"})", 0, "t-1"},
      {R"({"type":"thread.started","thread_id":""})", 0, ""},
      {R"({"type":"thread.started","thread_id":7})", -1, ""},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":"hi"}})", 1, "hi"},
      {R"({"type":"item.completed","item":{"type":"agent_message","text":3}})", 1, ""},
      {R"({"type":"item.completed","item":{"type":"error","message":"boom"}})", 2, "boom"},
      {R"({"type":"turn.completed"})"
       "\n\n",
       3, ""},
      {R"({"type":"item.completed","item":{"type":"reasoning"}})", 4, "item.completed"},
      {R"({"type":"item.completed","item":"x"})", 4, "item.completed"},
      {R"({"type":"Turn.Completed"})", 4, "Turn.Completed"},
      {R"({"type":5})", 4, ""},
      {R"({"no":"type"})", 4, ""},
      {R"(  {"type":"turn.completed"})", -1, ""},
      {R"({"type":"turn.completed"})"
       "\r",
       3, ""},  // a carriage return stays, and JSON reads it as a blank
      {"[1,2]", -1, ""},
      {"{not json", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    auto ev = parse_jsonl_line(c.line);
    if (c.kind < 0) {
      EXPECT_FALSE(ev) << c.line;
      continue;
    }
    ASSERT_TRUE(ev) << c.line;
    EXPECT_EQ(static_cast<int>(ev->v.index()), c.kind) << c.line;
    // At most one of these four lookups matches; a completed turn matches none, as it has no
    // payload.
    if (auto* s = std::get_if<CodexEvent::ThreadStarted>(&ev->v)) {
      EXPECT_EQ(s->thread_id, c.payload);
    }
    if (auto* m = std::get_if<CodexEvent::AgentMessage>(&ev->v)) {
      EXPECT_EQ(m->text, c.payload);
    }
    if (auto* e = std::get_if<CodexEvent::ItemError>(&ev->v)) {
      EXPECT_EQ(e->message, c.payload);
    }
    // An absent type is compared as an empty string, which is what the rows with a numeric or
    // missing "type" expect.
    if (auto* o = std::get_if<CodexEvent::Other>(&ev->v)) {
      EXPECT_EQ(o->type.value_or(""), c.payload);
    }
  }
}

// A failure must not leave the verb with exit code 0: Exited and ErrorOnly with child code 0 both
// give 1, while codes such as 3 and -1 pass through unchanged.
TEST(CodexExecEvents, ErrorTextsAndExitCodes) {
  struct Case {
    CodexAskError e;
    std::string text;
    int code;
  } cases[] = {
      {{CodexAskError::NotFound{}}, "codex binary not found on PATH", 14},
      {{CodexAskError::NoSessionId{{"thread.started", "turn.completed"}}},
       "codex did not emit session id; saw events: [\"thread.started\", \"turn.completed\"]; expected one of: "
       "[\"thread.started\"]",
       11},
      {{CodexAskError::NoSessionId{}},
       "codex did not emit session id; saw events: []; expected one of: [\"thread.started\"]",
       11},
      {{CodexAskError::TeeOpen{"Not a directory"}}, "codex provider: cannot open output tee: Not a directory", 12},
      {{CodexAskError::TimedOut{600}}, "codex timed out after 600s", 15},
      {{CodexAskError::TimedOut{1.5}}, "codex timed out after 1.5s", 15},
      {{CodexAskError::Exited{3, "see output.jsonl for details"}}, "codex exited 3 (see output.jsonl for details)", 3},
      {{CodexAskError::Exited{0, "x"}}, "codex exited 0 (x)", 1},
      {{CodexAskError::Exited{-1, "x"}}, "codex exited -1 (x)", -1},
      {{CodexAskError::KilledDuringReap{-1}}, "codex was SIGKILL'd during reap (exit -1); partial reply discarded", -1},
      {{CodexAskError::OsError{"E"}}, "codex provider: OSError invoking codex: E", 1},
      {{CodexAskError::Interrupted{}}, "codex interrupted by SIGINT (Ctrl-C)", 130},
      {{CodexAskError::ErrorOnly{0, "refused"}},
       "codex reported an error and no reply (exit 0): refused (see output.jsonl)",
       1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.exit_code(), c.code) << c.text;
  }
}

TEST(CodexExecRun, CreateEndToEnd) {
  Stand s;
  auto r = codex_create(s.dir, "build the thing", "boss", true, s.log, secs(60), std::string("ana"), std::nullopt,
                        "low", std::nullopt, {});
  // The streamed text is evaluated only when the assertion fails, so error_of does not report a
  // false failure on a good run.
  ASSERT_TRUE(std::holds_alternative<CodexRun>(r)) << error_of(r).message();
  const auto& run = std::get<CodexRun>(r);
  EXPECT_EQ(run.reply, "done");
  EXPECT_EQ(run.session_id, "thr-fake-1");
  EXPECT_EQ(run.exit_code, 0);
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // The whole argument list is compared, so order counts. The message comes after "--", which
  // keeps a text starting with a dash from being read as an option, and it carries the sender line
  // in front.
  EXPECT_EQ(c[0]["argv"], Json({"exec", "--json", "-C", s.dir.string(), "--skip-git-repo-check", "-c",
                                "model_reasoning_effort=low", "--dangerously-bypass-approvals-and-sandbox",
                                "--dangerously-bypass-hook-trust", "--", "[from: boss]\n\nbuild the thing"}));
  EXPECT_EQ(c[0]["env"]["JIV_AGENT_SELF"], "ana");
  EXPECT_EQ(c[0]["env"]["JIV_AGENT_HARNESS"], "codex");
  EXPECT_EQ(c[0]["env"]["JIV_HARNESS_SESSION_ID"], nullptr);
  // Both streams land in the output file, whole lines, and a second run appends.
  std::string out = slurp(s.log);
  EXPECT_NE(out.find("{\"type\":\"thread.started\",\"thread_id\":\"thr-fake-1\"}\n"), std::string::npos);
  EXPECT_NE(out.find("codex stand-in: starting thr-fake-1\n"), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<CodexRun>(
      codex_create(s.dir, "again", "boss", true, s.log, secs(60), std::nullopt, {}, {}, {}, {})));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // first run's bytes are still there, unchanged.
  EXPECT_EQ(slurp(s.log).rfind(out, 0), 0u);
  EXPECT_GT(slurp(s.log).size(), out.size());
}

TEST(CodexExecRun, ResumeRunsInTheWorkDirWithTheSessionStamped) {
  Stand s;
  jiv::codex_route::CodexRoute* no_route = nullptr;
  auto r =
      codex_resume("thr-9", s.dir, "more", "boss", true, s.log, secs(60), std::nullopt, std::string("ana"), no_route);
  ASSERT_TRUE(std::holds_alternative<CodexRun>(r)) << error_of(r).message();
  EXPECT_EQ(std::get<CodexRun>(r).session_id, "thr-9");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  // Compared in canonical form, because a tree reached through a symbolic link would otherwise
  // differ in spelling only.
  EXPECT_EQ(c[0]["cwd"], fs::canonical(s.dir).string());
  EXPECT_EQ(c[0]["env"]["JIV_HARNESS_SESSION_ID"], "thr-9");
  EXPECT_EQ(c[0]["argv"][0], "exec");
  EXPECT_EQ(c[0]["argv"][1], "resume");
}

// Each failure mode of the child ends in its own outcome, whatever else it printed.
TEST(CodexExecRun, FailureOutcomes) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    // The same "no-session" output gives error 11 when this is true and a normal run when it is
    // false.
    bool expect_session;
    // Positions follow the order of the variant in the header: 1 is NoSessionId, 4 is Exited, 8 is
    // ErrorOnly. Inserting an alternative before one of these shifts the numbers.
    int index;  // the CodexAskError variant, or -1 for a run
    int code;
  } cases[] = {
      {"error item only", {{"FAKE_CODEX_EXEC", "error-only"}}, true, 8, 1},
      {"no session on create", {{"FAKE_CODEX_EXEC", "no-session"}}, true, 1, 11},
      {"no session on resume is fine", {{"FAKE_CODEX_EXEC", "no-session"}}, false, -1, 0},
      {"garbage output", {{"FAKE_CODEX_GARBAGE", "%%% not json"}}, true, 1, 11},
      {"exit without reply", {{"FAKE_CODEX_EXIT", "3"}}, false, 4, 3},
      {"invalid UTF-8 on stdout", {{"FAKE_CODEX_EXEC", "invalid-utf8"}}, false, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stand s;
    t::EnvScope knobs(c.knobs);
    // Calls the runner directly instead of through create or resume, so each row can choose
    // whether a session is expected.
    std::vector<std::string> argv = {"codex", "exec", "--json", "--", "x"};
    auto r = run_codex(argv, s.log, secs(60), c.expect_session, std::nullopt, std::nullopt, std::nullopt, {});
    if (c.index < 0) {
      ASSERT_TRUE(std::holds_alternative<CodexRun>(r)) << error_of(r).message();
      continue;
    }
    const auto& e = error_of(r);
    EXPECT_EQ(static_cast<int>(e.v.index()), c.index) << e.message();
    EXPECT_EQ(e.exit_code(), c.code) << e.message();
  }
  // The types seen are listed sorted and once each.
  Stand s;
  t::EnvScope k("FAKE_CODEX_EXEC", "no-session");
  auto r = run_codex({"codex", "exec", "--json", "--", "x"}, s.log, secs(60), true, {}, {}, {}, {});
  EXPECT_EQ(error_of(r).message(),
            "codex did not emit session id; saw events: [\"item.completed\", \"turn.completed\", \"turn.started\"]; "
            "expected one of: [\"thread.started\"]");
}

TEST(CodexExecRun, NothingStartsWithoutTheOutputFileAndAMissingProgramIsNotFound) {
  Stand s;
  t::write_file(t::tree() / "plain", "x");
  // A regular file stands where the directory should be, so the output file can be neither created
  // nor opened.
  auto tee = run_codex({"codex", "exec"}, t::tree() / "plain" / "out.jsonl", secs(60), true, {}, {}, {}, {});
  EXPECT_EQ(error_of(tee).exit_code(), 12);
  EXPECT_FALSE(fs::exists(t::tree() / "fake" / "calls.jsonl"));

  t::EnvScope bin("JIV_CODEX_BIN", (t::tree() / "no-such-codex").string());
  auto missing = run_codex({"codex", "exec"}, s.log, secs(60), true, {}, {}, {}, {});
  EXPECT_EQ(error_of(missing).message(), "codex binary not found on PATH");
  // The output file is opened before the program is started, so it remains, empty, even when the
  // program is missing. Existence is checked separately because slurp gives the same empty text
  // for an absent file.
  EXPECT_TRUE(fs::exists(s.log));
  EXPECT_EQ(slurp(s.log), "");
}

TEST(CodexExecRun, AHungChildTimesOutAndALingeringOneIsKilledDuringReap) {
  Stand s;
  {
    t::EnvScope k("FAKE_CODEX_EXEC", "hang");
    auto r = run_codex({"codex", "exec", "--json"}, s.log, secs(1), true, {}, {}, {}, {});
    EXPECT_EQ(error_of(r).message(), "codex timed out after 1s");
    EXPECT_EQ(error_of(r).exit_code(), 15);
  }
  {
    // The reply was read, but a child that outlives the turn and ignores SIGTERM discards it.
    t::EnvScope k("FAKE_CODEX_EXEC", "linger");
    // The limit of 60 seconds is far from reached here, so the kill comes from the reap and not
    // from the time-out.
    auto r = run_codex({"codex", "exec", "--json"}, s.log, secs(60), true, {}, {}, {}, {});
    EXPECT_TRUE(std::holds_alternative<CodexAskError::KilledDuringReap>(error_of(r).v)) << error_of(r).message();
  }
}

TEST(CodexExecRun, CtrlCReachesTheChildsGroupAndEndsTheRunAsInterrupted) {
  Stand s;
  t::EnvScope k("FAKE_CODEX_EXEC", "hang");
  // Starts as a successful run, so a thread that never stored its result would fail the checks
  // below.
  std::variant<CodexRun, CodexAskError> r = CodexRun{};
  // The run blocks until its child ends, so it needs its own thread while this one sends the
  // signal. The signal goes to the test process alone, and the child is reached only if the runner
  // forwards it.
  std::thread run([&] { r = run_codex({"codex", "exec", "--json"}, s.log, secs(60), true, {}, {}, {}, {}); });
  // The forwarder names the child's group once it is in place; only then is Ctrl-C ours to send.
  while (jiv::subprocess_ask::ASK_CHILD_PGID.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(::getpid(), SIGINT);
  // The result is written by the other thread, so it may be read only after the join.
  run.join();
  EXPECT_EQ(error_of(r).message(), "codex interrupted by SIGINT (Ctrl-C)");
  EXPECT_EQ(error_of(r).exit_code(), 130);
  // The group must be cleared after the run, or a later Ctrl-C could be sent to a process group
  // that is no longer ours.
  EXPECT_EQ(jiv::subprocess_ask::ASK_CHILD_PGID.load(), 0);
}

TEST(CodexExecRun, TheProjectsHeadlessYoloSettingTurnsYoloOn) {
  Stand s;
  t::write_file(s.dir / ".jiv/config.toml", "[agents.codex]\nheadless_yolo = true\n");
  // The yolo argument is false, so the bypass flag found below can only come from the project's
  // config file in the work directory.
  auto r = codex_create(s.dir, "go", "boss", false, s.log, secs(60), std::nullopt, {}, {}, {}, {});
  ASSERT_TRUE(std::holds_alternative<CodexRun>(r)) << error_of(r).message();
  auto argv = calls().at(0)["argv"];
  EXPECT_EQ(argv[0], "exec");  // no approval flag before the subcommand
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--dangerously-bypass-approvals-and-sandbox"), argv.end());
}
