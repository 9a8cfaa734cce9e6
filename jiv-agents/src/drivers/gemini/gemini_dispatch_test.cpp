#include "drivers/gemini/gemini_dispatch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace state = jiv::state;
using namespace jiv::gemini_ask;
using Json = nlohmann::ordered_json;

namespace {

// Member order matters: `env` is built first, so that `home` is read from an environment already
// set up. GEMINI_SANDBOX is unset, which leaves no engine to confine a turn.
struct Fixture {
  t::EnvScope env{
      {{"PATH", t::fake_bin("gemini").parent_path().string() + ":" + jiv::env::var("PATH").value_or("/usr/bin:/bin")},
       {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
       {"GEMINI_SANDBOX", std::nullopt}}};
  jiv::paths::AgentsHome home = jiv::paths::AgentsHome::from_env();
  fs::path cwd = t::tree() / "work";
  Fixture() {
    fs::create_directories(cwd);
    // No engine here: turns run with --yolo from the configuration, as an operator would set it up.
    t::write_file(cwd / ".jiv" / "config.toml", "[agents.gemini]\nheadless_yolo = true\n");
  }
  // Repeats the layout the spawn uses for its run log; the two have to change together.
  fs::path log(const std::string& name) const { return home.path() / "agents" / "logs" / (name + ".jsonl"); }
};

// Returns the events in journal order, so back() is the latest one. The ordered JSON type keeps
// the keys as they were written, which lets a test compare their order.
std::vector<Json> events(const jiv::paths::AgentsHome& home) {
  std::vector<Json> out;
  // The driver's own events; the registry journals row changes of its own beside them.
  std::istringstream in(jiv::event_store::journal_text(
      home.events_jsonl(), {"agent_ask_failed", "agent_ask_done", "agent_followup_started", "agent_followup_failed",
                            "agent_followup_done"}));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// If nothing was started the file is missing, the reads fail at once and the list is empty, so
// counts work before the first call too.
std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// An unreadable registry, one that does not decode and a missing row all give none. The row is
// copied out because the decoded registry ends with this function.
std::optional<state::RegistryEntry> row(const jiv::paths::AgentsHome& home, const std::string& name) {
  auto doc = jiv::registry_store::read(home.registry_json());
  if (!doc) return std::nullopt;
  auto dec = state::decode_registry_value(home.registry_json(), std::move(*doc));
  if (!dec) return std::nullopt;
  const auto* r = dec->registry.find(name);
  return r ? std::optional<state::RegistryEntry>(*r) : std::nullopt;
}

// A Gemini row as a spawn whose teardown failed leaves it.
void seed_row(const Fixture& f, const std::string& name, const std::string& sid, const std::string& cwd) {
  auto r = state::update_registry_void(f.home.registry_json(), [&](state::Registry& reg) {
    state::RegistryEntry e = state::RegistryEntry::make(sid, state::Lineage::unproven("test"));
    e.name = name;
    e.cwd = cwd;
    e.harness = "gemini";
    e.created_at = "2026-01-01T00:00:00Z";
    // Starts as Exited, so a later Live shows that the ask itself changed the row.
    e.status = state::AgentStatus::Exited;
    e.log_path = f.log(name).string();
    reg.agents.push_back(e);
  });
  ASSERT_TRUE(r) << r.error().message();
}

// A new session created by the stand-in in `cwd`, as a spawn would leave it.
std::string new_session(const Fixture& f) {
  // Calls the turn directly, so it adds no row and no driver event, but it does add one entry to
  // calls(). The session belongs to the fixture's cwd, and a row seeded for it must name that same
  // directory.
  auto r = gemini_create(f.cwd, "seed", "jiv", true, t::tree() / "seed.log", std::nullopt, "seed", std::nullopt);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r->session_id : "";
}

}  // namespace

TEST(GeminiSpawn, OneShotRegistersTheTurnAndTearsItDown) {
  Fixture f;
  // The empty prompt is sent as "hello". Yolo is not requested here, so the --yolo seen in the
  // command line comes from the configuration file.
  auto out = dispatch_gemini_once(f.home, "w", "", "boss", f.cwd, false, std::nullopt, "gemini-3-pro");
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "gemini reply to: [from: boss]\n\nhello");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["argv"], (std::vector<std::string>{"--skip-trust", "-p", "[from: boss]\n\nhello", "--output-format",
                                                    "json", "--model", "gemini-3-pro", "--yolo"}));
  auto ev = events(f.home);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "agent_ask_done");
  const auto& d = ev[0]["data"];
  const std::string sid = d["gemini_session_id"];
  EXPECT_EQ(out.stderr_text, "once: w (gemini/" + sid + ") torn down\n");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names, so moving a field in the event fails
  // here.
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "name", "provider", "gemini_session_id", "duration_ms", "yolo"}));
  EXPECT_EQ(d["stage"], "dispatch");
  EXPECT_EQ(d["provider"], "gemini");
  EXPECT_TRUE(d["duration_ms"].is_number_integer());
  // The event records what the caller asked for, not the flag the turn ran with: false here,
  // although --yolo was on the command line.
  EXPECT_EQ(d["yolo"], false);
  EXPECT_FALSE(row(f.home, "w")) << "the agent lives only as long as the command";
  // The log outlives the row, so a one-shot turn can still be examined afterwards.
  EXPECT_TRUE(fs::is_regular_file(f.log("w")));
}

TEST(GeminiSpawn, RefusalsAndFailedTurns) {
  Fixture f;
  seed_row(f, "taken", "S-taken", f.cwd.string());
  auto dup = dispatch_gemini_once(f.home, "taken", "x", "jiv", f.cwd, false, std::nullopt, std::nullopt);
  EXPECT_EQ(dup.exit_code, 2);
  EXPECT_EQ(dup.stderr_text, "agent 'taken' already exists; use 'jiv agents rm taken' first or pick another name\n");
  // A taken name is refused before the child starts and without an event, so both lists are still
  // empty.
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(events(f.home).empty());

  struct Case {
    std::map<std::string, std::optional<std::string>> knobs;
    std::string stage;
    int code;
    std::string text;
  } cases[] = {
      {{{"FAKE_GEMINI_GARBAGE", "nope"}}, "gemini-parse", 11, "gemini output did not parse as JSON"},
      {{{"FAKE_GEMINI_EXIT", "7"}}, "gemini-subprocess", 7, "gemini exited 7"},
      {{{"PATH", (t::tree() / "empty").string()}}, "gemini-subprocess", 14, "gemini binary not found on PATH"},
  };
  int n = 0;
  for (const auto& c : cases) {
    t::EnvScope e(c.knobs);
    // A fresh name for each row gives f0, f1 and f2, each with its own log path to look for in the
    // message.
    const std::string name = "f" + std::to_string(n++);
    auto out = dispatch_gemini_once(f.home, name, "x", "jiv", f.cwd, true, std::nullopt, std::nullopt);
    EXPECT_EQ(out.exit_code, c.code) << c.text;
    EXPECT_EQ(out.stderr_text.rfind(c.text, 0), 0u) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find(" (see " + f.log(name).string() + " for details)\n"), std::string::npos);
    auto ev = events(f.home).back();
    EXPECT_EQ(ev["type"], "agent_ask_failed");
    EXPECT_EQ(ev["data"]["stage"], c.stage);
    EXPECT_EQ(ev["data"]["returncode"], c.code);
    // The row is written after a successful turn, so a failed one must leave none.
    EXPECT_FALSE(row(f.home, name));
  }
  // Without yolo and without an engine the turn is refused before anything starts.
  t::write_file(f.cwd / ".jiv" / "config.toml", "[agents.gemini]\nheadless_yolo = false\n");
  // Earlier rows have already made calls, so the check compares with a count taken now and not
  // with zero.
  const size_t before = calls().size();
  auto confined = dispatch_gemini_once(f.home, "c", "x", "jiv", f.cwd, false, std::nullopt, std::nullopt);
  EXPECT_EQ(confined.exit_code, 2);
  EXPECT_EQ(calls().size(), before);
  EXPECT_FALSE(fs::exists(f.log("c"))) << "a refused turn does not touch the run log";
}

// The confinement flags a turn runs with, from the yolo request and the two
// settings, on a machine without a sandbox engine.
TEST(GeminiSpawn, TheYoloRequestAndTheSettingsChooseTheFlags) {
  Fixture f;
  using Flags = std::vector<std::string>;
  // The rows show the precedence: a yolo request wins over headless_yolo = false, and either
  // source of yolo wins over the sandbox setting. Without yolo, "warn" lets the turn run
  // unconfined, even when written " warn ", while "refuse" and an empty file both refuse it.
  struct Case {
    const char* config;
    bool yolo_request;
    std::optional<Flags> flags;  // none: the turn is refused before it starts
  } cases[] = {
      {"[agents.gemini]\nheadless_yolo = true\n[sandbox]\non_unavailable = \"warn\"\n", false, Flags{"--yolo"}},
      {"[agents.gemini]\nheadless_yolo = false\n", true, Flags{"--yolo"}},
      {"[agents.gemini]\nheadless_yolo = false\n[sandbox]\non_unavailable = \"warn\"\n", true, Flags{"--yolo"}},
      {"[agents.gemini]\nheadless_yolo = false\n[sandbox]\non_unavailable = \" warn \"\n", false,
       Flags{"--approval-mode", "yolo"}},
      {"[sandbox]\non_unavailable = \"warn\"\n", false, Flags{"--approval-mode", "yolo"}},
      {"[agents.gemini]\nheadless_yolo = false\n[sandbox]\non_unavailable = \"refuse\"\n", false, std::nullopt},
      {"", false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    t::write_file(f.cwd / ".jiv" / "config.toml", c.config);
    const std::string name = "y" + std::to_string(n++);
    // Rows share one call file. A refused row must leave this count unchanged and a running one
    // must raise it by exactly one.
    const size_t before = calls().size();
    auto out = dispatch_gemini_once(f.home, name, "x", "jiv", f.cwd, c.yolo_request, std::nullopt, std::nullopt);
    if (!c.flags) {
      EXPECT_EQ(out.exit_code, 2) << c.config;
      EXPECT_EQ(calls().size(), before) << c.config;
      continue;
    }
    ASSERT_EQ(out.exit_code, 0) << c.config << out.stderr_text;
    auto all = calls();
    ASSERT_EQ(all.size(), before + 1) << c.config;
    const std::vector<std::string> argv = all.back()["argv"];
    // The flags are expected last, after the fixed part of the command line; with no model given,
    // nothing stands between them.
    Flags expected{"--skip-trust", "-p", "[from: jiv]\n\nx", "--output-format", "json"};
    expected.insert(expected.end(), c.flags->begin(), c.flags->end());
    EXPECT_EQ(argv, expected) << c.config;
  }
}

TEST(GeminiSpawn, ATimeoutIsCode15) {
  Fixture f;
  t::EnvScope e("FAKE_GEMINI_HOLD_MS", "60000");
  // A limit of 1 s against a hold of 60 s. The name "slow" also picks the log path expected in the
  // message.
  auto out = dispatch_gemini_once(f.home, "slow", "x", "jiv", f.cwd, true, std::chrono::seconds(1), std::nullopt);
  EXPECT_EQ(out.exit_code, 15);
  EXPECT_EQ(out.stderr_text, "gemini timed out after 1s (see " + f.log("slow").string() + " for details)\n");
  EXPECT_EQ(events(f.home).back()["data"]["stage"], "gemini-timeout");
}

TEST(GeminiAsk, ResumesInTheRowsDirectoryAndMarksTheRow) {
  Fixture f;
  const std::string sid = new_session(f);
  seed_row(f, "g", sid, f.cwd.string());
  fs::create_directories(t::tree() / "other");
  auto out = dispatch_gemini_ask(f.home, "g", "next", "boss", t::tree() / "other", false, std::nullopt);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "gemini reply to: [from: boss]\n\nnext");
  EXPECT_EQ(out.stderr_text, "");
  // Takes the last call, because creating the session was a call of its own.
  auto c = calls().back();
  EXPECT_EQ(c["cwd"], f.cwd.string()) << "a session is resumed where it was created";
  // Yolo was not requested, so --yolo comes from the configuration in the row's directory; the
  // directory passed in has none.
  EXPECT_EQ(c["argv"], (std::vector<std::string>{"--skip-trust", "-p", "[from: boss]\n\nnext", "--output-format",
                                                 "json", "--resume", sid, "--yolo"}));
  auto r = row(f.home, "g");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, state::AgentStatus::Live);
  EXPECT_TRUE(r->last_message_at);
  auto ev = events(f.home);
  // Two events and no more, since new_session and seed_row add nothing of the types read here.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["type"], "agent_followup_started");
  EXPECT_EQ(ev[1]["type"], "agent_followup_done");
  // The reply is plain ASCII, so its size in bytes equals the number of characters in the event.
  EXPECT_EQ(ev[1]["data"]["reply_chars"], std::string("gemini reply to: [from: boss]\n\nnext").size());
}

TEST(GeminiAsk, RefusalsBeforeAndAfterTheStart) {
  Fixture f;
  // Blanks count as an empty message, and this is refused before the registry is read, so it does
  // not matter that "g" does not exist.
  EXPECT_EQ(dispatch_gemini_ask(f.home, "g", "  ", "jiv", f.cwd, false, std::nullopt).exit_code, 2);
  auto unknown = dispatch_gemini_ask(f.home, "ghost", "x", "jiv", f.cwd, false, std::nullopt);
  EXPECT_EQ(unknown.exit_code, 16);
  EXPECT_EQ(unknown.stderr_text, "unknown agent 'ghost'; spawn it first: jiv agents spawn ghost --harness <harness>\n");
  EXPECT_EQ(events(f.home).back()["data"]["stage"], "unknown-name");

  seed_row(f, "nocwd", "S-1", "");
  const size_t before = events(f.home).size();
  auto nocwd = dispatch_gemini_ask(f.home, "nocwd", "x", "jiv", f.cwd, false, std::nullopt);
  EXPECT_EQ(nocwd.exit_code, 11);
  EXPECT_NE(nocwd.stderr_text.find("has empty cwd; gemini sessions are cwd-pinned"), std::string::npos);
  // The started event comes before the cwd check, so this refusal adds that one event and no
  // failed one.
  ASSERT_EQ(events(f.home).size(), before + 1);
  EXPECT_EQ(events(f.home).back()["type"], "agent_followup_started");

  seed_row(f, "lost", "S-deleted", f.cwd.string());
  auto lost = dispatch_gemini_ask(f.home, "lost", "x", "jiv", f.cwd, false, std::nullopt);
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_NE(lost.stderr_text.find("gemini exited 1 (see "), std::string::npos);
  EXPECT_NE(lost.stderr_text.find("run 'jiv agents rm lost' then re-ask."), std::string::npos);
  EXPECT_EQ(events(f.home).back()["type"], "agent_followup_failed");
  // Still Exited as seeded: the row is marked Live after a successful turn, not at its start.
  EXPECT_EQ(row(f.home, "lost")->status, state::AgentStatus::Exited) << "a failed turn leaves the row";
}

TEST(GeminiAsk, RouteTakesGeminiRowsOnly) {
  Fixture f;
  const std::string sid = new_session(f);
  seed_row(f, "g", sid, f.cwd.string());
  // In order: a Gemini row takes the ask without being told the provider, another provider for
  // that row is refused with 2, and a named Gemini provider with no row gives "unknown agent".
  // With neither a row nor a provider the ask is declined.
  struct Case {
    Json params;
    std::string target;
    bool handled;
    int code;
  } cases[] = {
      {Json{{"message", "hi"}, {"cwd", f.cwd.string()}}, "g", true, 0},
      {Json{{"message", "hi"}, {"provider", "codex"}}, "g", true, 2},
      {Json{{"message", "hi"}, {"provider", "gemini"}}, "nobody", true, 16},
      {Json{{"message", "hi"}}, "nobody", false, 0},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto [handled, code] = maybe_run_gemini_ask(f.home, c.params, c.target);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(handled, c.handled) << c.params.dump();
    EXPECT_EQ(code, c.code) << c.params.dump() << err;
    if (!handled) {
      // A declined ask must print nothing, since another harness may still answer it.
      EXPECT_EQ(out + err, "");
    }
    if (c.code == 0 && handled) {
      // No sender was given, so the reply shows the default, "jiv".
      EXPECT_EQ(out, "gemini reply to: [from: jiv]\n\nhi");
    }
    if (c.code == 2) {
      EXPECT_EQ(err,
                "jiv-agents: agent \"g\" already exists with provider 'gemini'; refusing to override with "
                "--provider codex\n");
    }
  }
}

// Uses two processes instead of threads, as two separate commands would compete for the agent's
// lock. The lock wait of 30 s is far longer than the 400 ms a turn holds, so the second ask should
// wait and not time out.
TEST(GeminiAsk, TwoAsksOfOneAgentAtOnceTakeTurns) {
  Fixture f;
  const std::string sid = new_session(f);
  seed_row(f, "g", sid, f.cwd.string());
  // Each turn holds between its start and its end, so unserialised turns would overlap there.
  t::EnvScope hold("FAKE_GEMINI_HOLD_MS", "400");
  std::vector<pid_t> kids;
  for (const char* msg : {"A", "B"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return into the test framework, so it hands its reply over in a file and
    // leaves through _exit, which skips the parent's cleanup. The temporary stream closes at the
    // end of its statement, so the text is on disk before that.
    if (pid == 0) {
      auto out = dispatch_gemini_ask(f.home, "g", msg, "jiv", f.cwd, false, std::nullopt);
      std::ofstream(t::tree() / (std::string("out-") + msg)) << out.stdout_text;
      ::_exit(out.exit_code);
    }
    kids.push_back(pid);
  }
  // Both children are awaited before any file is read. The status test rules out death by a signal
  // as well as a non-zero code.
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_EQ(t::read_file(t::tree() / "out-A"), "gemini reply to: [from: jiv]\n\nA");
  EXPECT_EQ(t::read_file(t::tree() / "out-B"), "gemini reply to: [from: jiv]\n\nB");
  std::vector<std::string> turns;
  std::ifstream in(t::tree() / "fake" / "gemini-sessions" / (sid + ".log"));
  for (std::string line; std::getline(in, line);) turns.push_back(line);
  // Each turn writes a start line and an end line: 0 and 1 are the seed turn, 2 and 3 the first
  // ask, 4 and 5 the second. Overlapping turns would put a second start at index 3. Either ask may
  // come first, so no message is tied to a position.
  ASSERT_EQ(turns.size(), 6u);  // the seed turn, then the two asks
  EXPECT_EQ(turns[2].substr(0, 6), "start ");
  EXPECT_EQ(turns[3], "end") << "the second ask started before the first had ended";
  // Different start lines show two separate turns, not one that was logged twice.
  EXPECT_NE(turns[2], turns[4]);
}
