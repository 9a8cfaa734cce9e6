// zcode turns against the zcode stand-in: the command line, the stream-json read,
// the spawn that registers the agent and the ask that resumes its session.
#include "drivers/zcode/zcode_ask.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
namespace state = jiv::state;
using namespace jiv::zcode_ask;
using jiv::zcode::parse_turn_output;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

namespace {

const std::string kSid = "sess_0123abcd-0000-4000-8000-00000000beef";

struct Fixture {
  t::EnvScope env{
      {{"PATH", t::fake_bin("zcode").parent_path().string() + ":" + jiv::env::var("PATH").value_or("/usr/bin:/bin")},
       {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
       {"JIV_FAKE_LOG_ENV", "JIV_AGENT_SELF,JIV_AGENT_HARNESS"}}};
  jiv::paths::AgentsHome home = jiv::paths::AgentsHome::from_env();
  fs::path cwd = t::tree() / "work";
  Fixture() { fs::create_directories(cwd); }
  fs::path log(const std::string& name) const { return home.path() / "agents" / "logs" / (name + ".jsonl"); }
  AskOutcome spawn(const std::string& name, const std::string& prompt, Strings pass = {},
                   std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const {
    return dispatch_zcode_once(home, name, prompt, "jiv", cwd, false, std::nullopt, timeout, pass, std::nullopt);
  }
};

std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> events(const jiv::paths::AgentsHome& home) {
  std::vector<Json> out;
  std::istringstream in(jiv::event_store::journal_text(home.events_jsonl(), {"agent_ask_failed", "agent_ask_done"}));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

std::optional<state::RegistryEntry> row(const jiv::paths::AgentsHome& home, const std::string& name) {
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return std::nullopt;
  const auto* r = reg->find(name);
  return r ? std::optional<state::RegistryEntry>(*r) : std::nullopt;
}

Strings keys_of(const Json& j) {
  Strings out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::pair<std::pair<bool, std::int32_t>, std::pair<std::string, std::string>> ask(const Fixture& f,
                                                                                 const std::string& target,
                                                                                 const Json& params) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = maybe_run_zcode_ask(f.home, params, target);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return {r, {out, err}};
}

}  // namespace

TEST(ZcodeArgv, ModeAndPassthrough) {
  struct Case {
    std::optional<std::string> mode;
    bool yolo;
    const char* want;
  };
  const Case modes[] = {{std::nullopt, false, "yolo"}, {" plan ", false, "plan"}, {"plan", true, "yolo"},
                        {"  ", false, "yolo"},         {"edit", false, "edit"}};
  for (const auto& c : modes) EXPECT_EQ(resolve_mode(c.mode, c.yolo), c.want) << c.mode.value_or("(none)");

  auto fresh = build_argv(std::nullopt, "hi", std::nullopt, false, {"--sandbox", "--verbose"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (Strings{"zcode", "--prompt=hi", "--mode", "yolo", "--output-format", "stream-json", "--sandbox",
                             "--verbose"}));
  auto resumed = build_argv(kSid, "", std::string("plan"), false, {});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(*resumed,
            (Strings{"zcode", "--prompt=", "--mode", "plan", "--output-format", "stream-json", "--resume", kSid}));
  for (const char* owned : {"--model", "--model=glm", "-p", "--resume=x", "--output-format"}) {
    auto r = build_argv(std::nullopt, "hi", std::nullopt, false, {"--sandbox", owned, "--mode"});
    ASSERT_FALSE(r) << owned;
    const std::string key = std::string(owned).substr(0, std::string(owned).find('='));
    EXPECT_EQ(r.error(), "zcode headless owns " + key + "; passthrough may not set it");
  }
}

TEST(ZcodeTurnOutput, SessionIdAndReply) {
  struct Case {
    std::string out;
    std::optional<std::string> sid;  ///< none: the turn fails for want of one
    std::optional<std::string> reply;
  };
  const std::string other = "sess_ffffffff-0000-4000-8000-000000000000";
  const Case cases[] = {
      {R"({"sessionId":"sess_short"})"
       "\n{\"sessionId\":\"" + kSid + "\"}\r\n{\"sessionId\":\"" + other + "\"}\n",
       kSid, std::nullopt},
      {"not json\n  {\"sessionId\":\"" + kSid + "\",\"type\":\"result\",\"response\":\"a\"}  \n" +
           R"({"type":"result","response":"b"})",
       kSid, "b"},
      {"{\"sessionId\":\"" + kSid + "\"}\n" + R"({"type":"result","response":"a"})" + "\n" +
           R"({"type":"result","response":7})",
       kSid, std::nullopt},
      // Forty-one bytes with the prefix but not the dashes.
      {R"({"sessionId":"sess_0123abcd00000400080000000000000beef"})", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_turn_output(true, 0, c.out, "warn");
    SCOPED_TRACE(c.out);
    if (!c.sid) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "zcode turn printed no sessionId in the zcode shape: exit_code=0 stderr_tail=\"warn\"");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session_id, *c.sid);
    EXPECT_EQ(r->reply, c.reply);
  }
  const std::string long_err = std::string(1500, 'a') + std::string(600, 'b') + "\"";
  auto failed = parse_turn_output(false, std::nullopt, "{\"sessionId\":\"" + kSid + "\"}", long_err);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "zcode turn failed: exit_code=signal stderr_tail=\"" + std::string(1399, 'a') +
                                std::string(600, 'b') + "\\\"\"");
}

TEST(ZcodeSpawn, TheFirstTurnRegistersAnExitedRow) {
  Fixture f;
  auto out = f.spawn("z1", "");
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "zcode reply to: hello\n");
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["argv"], (Strings{"--prompt=hello", "--mode", "yolo", "--output-format", "stream-json"}));
  EXPECT_EQ(c[0]["env"]["JIV_AGENT_SELF"], "z1");
  EXPECT_EQ(c[0]["env"]["JIV_AGENT_HARNESS"], "zcode");
  auto r = row(f.home, "z1");
  ASSERT_TRUE(r);
  const std::string sid = r->harness_session_id.value_or("");
  EXPECT_TRUE(jiv::zcode::is_session_id(sid)) << sid;
  EXPECT_EQ(r->short_id, sid);
  EXPECT_EQ(r->session_id, sid);
  EXPECT_EQ(r->harness, "zcode");
  EXPECT_EQ(r->provider, "zcode");
  EXPECT_EQ(r->substrate, "headless");
  EXPECT_EQ(r->status, state::AgentStatus::Exited);
  EXPECT_EQ(r->origin, "spawn");
  EXPECT_EQ(r->cwd, f.cwd.string());
  EXPECT_EQ(r->log_path, f.log("z1").string());
  auto ev = events(f.home);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "agent_ask_done");
  EXPECT_EQ(keys_of(ev[0]["data"]), (Strings{"stage", "name", "provider", "session_id", "posture"}));
  EXPECT_EQ(ev[0]["data"]["posture"], "yolo");
  std::ifstream log(f.log("z1"));
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  EXPECT_EQ(Json::parse(first)["sessionId"], sid) << "the log keeps the stream as printed";
}

TEST(ZcodeSpawn, RefusalsAndFailedTurns) {
  Fixture f;
  ASSERT_EQ(f.spawn("taken", "x").exit_code, 0);
  struct Case {
    std::string name;
    Strings pass;
    std::map<std::string, std::optional<std::string>> knobs;
    std::int32_t code;
    std::string err;
    bool journaled;
  };
  const Case cases[] = {
      {"taken", {}, {}, 2, "agent 'taken' already exists; use 'jiv agents rm taken' first or pick another name\n",
       false},
      {"z2", {"--model=glm"}, {}, 2, "zcode headless owns --model; passthrough may not set it\n", false},
      {"z3", {}, {{"FAKE_ZCODE_EXIT", "1"}, {"FAKE_ZCODE_STDERR", "bad key\n"}}, 2,
       "zcode turn failed: exit_code=1 stderr_tail=\"bad key\\n\"\n", true},
      {"z4", {}, {{"FAKE_ZCODE_CRASH", "1"}}, 2, "zcode turn failed: exit_code=-1 stderr_tail=\"\"\n", true},
      {"z5", {}, {{"PATH", "/nonexistent"}}, 13,
       "zcode binary not found on PATH; the one-time setup puts a zcode launcher on PATH\n", true},
      // Only the last 2 MiB of stdout are read: a session id printed before them is lost.
      {"z6", {}, {{"FAKE_ZCODE_FILLER_KB", "2100"}}, 2,
       "zcode turn printed no sessionId in the zcode shape: exit_code=0 stderr_tail=\"\"\n", true},
  };
  const std::size_t calls_before = calls().size();
  std::size_t started = 0, failed = 0;
  for (const auto& c : cases) {
    t::EnvScope knobs(c.knobs);
    auto out = f.spawn(c.name, "x", c.pass);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_FALSE(row(f.home, c.name) && c.name != "taken");
    if (c.journaled) {
      auto ev = events(f.home);
      ASSERT_EQ(ev.size(), 1 + ++failed);
      EXPECT_EQ(ev.back()["type"], "agent_ask_failed");
      EXPECT_EQ(keys_of(ev.back()["data"]), (Strings{"stage", "name", "provider", "error"}));
      EXPECT_EQ(ev.back()["data"]["stage"], "zcode-once");
      if (c.code != 13) ++started;
    }
  }
  EXPECT_EQ(calls().size(), calls_before + started) << "refused spawns start nothing";
  EXPECT_GT(fs::file_size(f.log("z6")), 2u * 1024 * 1024) << "the log keeps every line";
}

TEST(ZcodeSpawn, AHungTurnIsEnded) {
  Fixture f;
  t::EnvScope hang("FAKE_ZCODE_DELAY_MS", "60000");
  auto out = f.spawn("z", "x", {}, std::chrono::seconds(1));
  EXPECT_EQ(out.exit_code, 12);
  EXPECT_EQ(out.stderr_text, "zcode turn timed out\n");
  // A turn of 0 seconds is bounded by the default, never unwatched.
  EXPECT_EQ(turn_timeout(std::chrono::seconds(0)), std::chrono::seconds(600));
  EXPECT_EQ(turn_timeout(std::nullopt), std::chrono::seconds(600));
  EXPECT_EQ(turn_timeout(std::chrono::seconds(3)), std::chrono::seconds(3));
}

TEST(ZcodeAsk, AnAskResumesTheRowsSession) {
  Fixture f;
  ASSERT_EQ(f.spawn("z1", "first").exit_code, 0);
  const std::string sid = row(f.home, "z1")->harness_session_id.value_or("");
  auto [r, io] = ask(f, "z1", Json({{"message", "again"}, {"cwd", f.cwd.string()}, {"permission_mode", "plan"}}));
  EXPECT_EQ(r, std::make_pair(true, 0)) << io.second;
  EXPECT_EQ(io.first, "zcode reply to: again") << "the reply is written unchanged";
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["argv"], (Strings{"--prompt=again", "--mode", "plan", "--output-format", "stream-json", "--resume",
                                   sid}));
  EXPECT_TRUE(row(f.home, "z1")->last_message_at.has_value());
  // By its full session id, the target text names the agent in the environment.
  auto [by_id, io2] = ask(f, sid, Json({{"message", ""}, {"cwd", f.cwd.string()}}));
  EXPECT_EQ(by_id, std::make_pair(true, 0)) << io2.second;
  c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2]["argv"][0], "--prompt=");
  EXPECT_EQ(c[2]["env"]["JIV_AGENT_SELF"], sid);
}

TEST(ZcodeAsk, DeclinesAndRefusals) {
  Fixture f;
  auto w = state::update_registry_void(f.home.registry_json(), [&](state::Registry& reg) {
    for (auto [name, harness, sid] : {std::tuple{"nosid", "zcode", "not-a-session"}, std::tuple{"g", "gemini", "x"}}) {
      auto e = state::RegistryEntry::make(std::string(sid), state::Lineage::unproven("test"));
      e.name = name;
      e.cwd = f.cwd.string();
      e.harness = harness;
      e.log_path = f.log(name).string();
      e.created_at = "2026-01-01T00:00:00Z";
      reg.agents.push_back(e);
    }
  });
  ASSERT_TRUE(w) << w.error().message();
  struct Case {
    std::string target;
    Json params;
    bool handled;
    std::string err;
  };
  const Case cases[] = {
      {"g", Json({{"provider", "zcode"}}), false, ""},
      {"nobody", Json::object(), false, ""},
      {"nobody", Json({{"provider", "zcode"}}), true,
       "jiv-agents: no zcode agent \"nobody\" in the registry; spawn one first\n"},
      {"nosid", Json::object(), true,
       "jiv-agents: zcode agent \"nosid\" carries no usable session id; rm and spawn it again\n"},
  };
  for (const auto& c : cases) {
    auto [r, io] = ask(f, c.target, c.params);
    SCOPED_TRACE(c.target);
    EXPECT_EQ(r.first, c.handled);
    EXPECT_EQ(r.second, 2);
    EXPECT_EQ(io.second, c.err);
  }
  EXPECT_TRUE(calls().empty());
}
