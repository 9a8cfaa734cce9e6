// The per-harness reachability probes over stores the test writes: each answers
// true, false or why it cannot say, and never starts the harness itself.
#include "daemon/lane_provider/reachability.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::provider {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using std::chrono::milliseconds;

struct Want {
  std::optional<bool> answer;  ///< none: the error below
  std::string error;
};

void expect(const Result<bool, ReachabilityProbeError>& r, const Want& w, const std::string& what) {
  if (w.answer) {
    ASSERT_TRUE(r) << what << ": " << r.error().message();
    EXPECT_EQ(*r, *w.answer) << what;
  } else {
    ASSERT_FALSE(r) << what << ": answered " << *r;
    EXPECT_EQ(r.error().message(), w.error) << what;
  }
}

AgentEntry entry(const std::string& harness, std::optional<std::string> sid, fs::path cwd = "/w/app",
                 std::optional<std::string> substrate = std::nullopt) {
  return AgentEntry{"a", harness, std::move(cwd), std::move(substrate), std::move(sid)};
}

struct Home {
  fs::path home = t::tree() / "user";
  t::EnvScope env{{{"HOME", home.string()}}};
  Home() { fs::create_directories(home); }
};

TEST(Reachability, CodexAndClaudeReadTheirStores) {
  Home h;
  const auto codex = [](std::optional<std::string> sid) {
    return probe_reachability("codex", entry("codex", std::move(sid)), milliseconds(250));
  };
  const std::string index = (h.home / ".codex" / "session_index.jsonl").string();
  expect(codex("019a-1"), {std::nullopt, "session index absent (fresh install?): " + index}, "codex, no index");
  t::write_file(index, "{\"id\":\"019a-1\"}\n");
  expect(codex("019a-1"), {true, ""}, "codex, listed");
  expect(codex("019a-2"), {false, ""}, "codex, not listed");
  expect(codex(""), {std::nullopt, "no session id in entry"}, "codex, no id");

  const auto claude = [](std::string sid) {
    return probe_reachability("claude", entry("claude", std::move(sid)), milliseconds(250));
  };
  expect(claude("ab12cd34"), {std::nullopt, "~/.claude/jobs absent"}, "claude, no jobs");
  fs::create_directories(h.home / ".claude" / "jobs" / "ab12cd34");
  expect(claude("ab12cd34"), {true, ""}, "claude, job present");
  expect(claude("ffff0000"), {false, ""}, "claude, job gone");

  t::EnvScope no_home("HOME", std::nullopt);
  expect(codex("x"), {std::nullopt, "HOME unset"}, "codex, HOME unset");
  expect(claude("x"), {std::nullopt, "HOME unset"}, "claude, HOME unset");
}

TEST(Reachability, GeminiScansChatFilesByPrefixThenFirstLine) {
  Home h;
  const fs::path chats = h.home / ".gemini" / "tmp" / "app" / "chats";
  const std::string sid = "abcdefgh-1111";
  auto probe = [](std::string s, milliseconds budget = milliseconds(250), fs::path cwd = "/w/app") {
    return probe_reachability("gemini", entry("gemini", std::move(s), std::move(cwd)), budget);
  };
  expect(probe("abcdefg"), {std::nullopt, "session_id too short or non-char-boundary at 8: \"abcdefg\""}, "7 bytes");
  expect(probe("abcdefg\xc3\xa9x"), {std::nullopt, "session_id too short or non-char-boundary at 8: \"abcdefgéx\""},
         "cut character");
  expect(probe(sid), {std::nullopt, "chats dir absent: " + chats.string()}, "no chats");
  expect(probe(sid, milliseconds(250), "/"), {std::nullopt, "cwd has no basename: /"}, "root cwd");
  fs::create_directories(chats);
  expect(probe(sid, milliseconds(0)), {false, ""}, "an empty directory is definite even with no budget");
  // The name holds the prefix but the first line names another session: not this one.
  t::write_file(chats / "session-abcdefgh-a.json", "{\"sessionId\":\"abcdefgh-2222\"}\n" + sid + "\n");
  expect(probe(sid), {false, ""}, "prefix only");
  expect(probe(sid, milliseconds(0)), {std::nullopt, "probe budget exceeded before definitive result"}, "no budget");
  t::write_file(chats / "session-abcdefgh-b.json", "{\"sessionId\":\"" + sid + "\"}\n");
  expect(probe(sid), {true, ""}, "found");
}

TEST(Reachability, OpencodeAsksItsDatabaseProgramWithAtLeastTwoSeconds) {
  Home h;
  const fs::path bin = t::tree() / "bin";
  const fs::path calls = t::tree() / "opencode-calls";
  t::write_file(bin / "opencode",
                "#!/bin/sh\necho \"$@\" >> " + calls.string() +
                    "\ncase \"$2\" in *ses_hang*) sleep 30;; *ses_bad*) exit 3;; *ses_here*) echo ses_here;; esac\n");
  fs::permissions(bin / "opencode", fs::perms::owner_all);
  t::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  auto probe = [](std::string sid) {
    return probe_reachability("opencode", entry("opencode", std::move(sid)), milliseconds(250));
  };
  struct Case {
    std::string sid;
    Want want;
  };
  const Case cases[] = {
      {"ses_", {std::nullopt, "malformed opencode session id \"ses_\" (expected ses_<alnum>)"}},
      {"ses_a-b", {std::nullopt, "malformed opencode session id \"ses_a-b\" (expected ses_<alnum>)"}},
      {"ses_x'--", {std::nullopt, "malformed opencode session id \"ses_x'--\" (expected ses_<alnum>)"}},
      {"ses_here", {true, ""}},
      {"ses_gone", {false, ""}},
      {"ses_bad", {std::nullopt, "`opencode db` exited nonzero (store unreadable or query rejected)"}},
      {"ses_hang", {std::nullopt, "probe timed out after 2s"}},
  };
  for (const auto& c : cases) expect(probe(c.sid), c.want, c.sid);
  // Malformed ids never reach the program; the others ask exactly one query each.
  std::ifstream in(calls);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "db select id from session where id='ses_here'", "db select id from session where id='ses_gone'",
                       "db select id from session where id='ses_bad'", "db select id from session where id='ses_hang'"}));
}

TEST(Reachability, TheServeCheckSendsItsTokenOnlyToLoopback) {
  Home h;
  const fs::path agents = t::tree() / "agents-home";
  t::EnvScope env("JIV_AGENTS_HOME", agents.string());
  const fs::path state = agents / "opencode-serve.json";
  struct Case {
    std::optional<std::string> state;  ///< none: no file
    std::string sid;
    std::string error;
  };
  const Case cases[] = {
      {R"({"base_url":"http://127.0.0.1:1","token":"t"})", "", "malformed opencode session id \"\""},
      {R"({"base_url":"http://127.0.0.1:1"})", "ses_a", "serve state has no token"},
      {R"({"token":"t"})", "ses_a", "serve state has no base_url"},
      {"{nope", "ses_a", ""},
      {R"({"base_url":"http://example.com:80","token":"secret"})", "ses_a",
       "serve state base_url is not loopback: http://example.com:80"},
      {R"({"base_url":"https://127.0.0.1:1","token":"secret"})", "ses_a",
       "serve state base_url is not loopback: https://127.0.0.1:1"},
      {R"({"base_url":"http://127.0.0.1.evil.net:80","token":"secret"})", "ses_a",
       "serve state base_url is not loopback: http://127.0.0.1.evil.net:80"},
  };
  for (const auto& c : cases) {
    fs::remove(state);
    if (c.state) t::write_file(state, *c.state);
    auto r = probe_reachability("opencode", entry("opencode", c.sid, "/w/app", "thread"), milliseconds(250));
    ASSERT_FALSE(r) << c.sid;
    if (c.error.empty())
      EXPECT_EQ(r.error().message().rfind("serve state parse: ", 0), 0u) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.error);
  }
  for (const char* ok : {"http://127.0.0.1:4096", "http://[::1]:4096", "http://localhost:4096", "http://127.0.0.1"})
    EXPECT_TRUE(is_loopback_http(ok)) << ok;
  for (const char* bad : {"http://localhost.evil:1", "http://127.0.0.1:80@evil", "http://[::2]:1", "ftp://127.0.0.1"})
    EXPECT_FALSE(is_loopback_http(bad)) << bad;
}

TEST(Reachability, PiAnswersOnlyFromItsStore) {
  Home h;
  const fs::path cwd = "/w/app";
  t::EnvScope env("PI_CODING_AGENT_DIR", std::nullopt);
  auto probe = [&](std::string sid) { return probe_reachability("pi", entry("pi", std::move(sid), cwd), milliseconds(250)); };
  const fs::path dir = h.home / ".pi" / "agent" / "sessions" / "--w-app--";
  fs::create_directories(dir);
  auto r = probe("5f3a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("never a session that is gone"), std::string::npos) << r.error().message();
  t::write_file(dir / "2026-01-01_5f3a.jsonl", "{}\n");
  expect(probe("5f3a"), {true, ""}, "one file");
  t::write_file(dir / "2026-01-02_5f3a.jsonl", "{}\n");
  r = probe("5f3a");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("resolves to 2 sessions"), std::string::npos) << r.error().message();
}

TEST(Reachability, FixedRefusals) {
  struct Case {
    const char* harness;
    std::optional<std::string> sid;
    const char* error;
  };
  const Case cases[] = {
      {"agy", "x", "agy sessions are not probeable (plain-text, no session store)"},
      {"grok", "x", "session store layout unwired; reachability requires live cross-process recall"},
      {"cursor-agent", "x", "chat store is remote; reachability requires live pane cross-process recall"},
      {"cursor-agent", std::nullopt, "no chat id in entry"},
      {"zcode", "x", "session store is zcode's own db; reachability requires live recall"},
      {"jivane", "x", "each turn is a one-shot jivane child; read the transcript's terminal record"},
  };
  for (const auto& c : cases) {
    auto r = for_name(c.harness)->reachability(entry(c.harness, c.sid), milliseconds(250));
    ASSERT_FALSE(r) << c.harness;
    EXPECT_EQ(r.error().provider, c.harness);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace jiv::provider
