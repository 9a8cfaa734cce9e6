#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/claude_home.h"
#include "resume/wake/claude_stop_child.h"
#include "resume/wake/terminal_stop.h"
#include "resume/wake/wake_name.h"

namespace jiv {
namespace {

namespace t = jiv::testing;

TEST(WakeName, OneEntryPerSessionTheNewestKeptAndBlanksIgnored) {
  auto dir = t::tree() / "agents";
  wake_name::record(dir, "s-1", "first");
  wake_name::record(dir, "s-2", "other");
  wake_name::record(dir, "s-1", "second");
  wake_name::record(dir, "  ", "blank");
  wake_name::record(dir, "s-3", " ");
  auto doc = json_text::parse(t::read_file(dir / "wake_names.json"));
  ASSERT_TRUE(doc && doc->is_array());
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ((*doc)[0]["session_id"], "s-2");
  EXPECT_EQ((*doc)[1]["name"], "second");
  EXPECT_TRUE((*doc)[1]["at"].is_number_unsigned());
  EXPECT_EQ(wake_name::lookup_beside(dir / "registry.json", "s-1"), "second");
  EXPECT_EQ(wake_name::lookup_beside(dir / "registry.json", "s-3"), std::nullopt);
}

TEST(WakeName, TheFileKeepsAtMostItsCap) {
  auto dir = t::tree() / "agents";
  for (size_t i = 0; i < wake_name::kMaxEntries + 3; ++i) wake_name::record(dir, "s-" + std::to_string(i), "n");
  auto doc = json_text::parse(t::read_file(dir / "wake_names.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->size(), wake_name::kMaxEntries);
  EXPECT_EQ((*doc)[0]["session_id"], "s-3");  // the three oldest went first
  // Recording a kept session again moves it to the end; the cap still holds.
  wake_name::record(dir, "s-3", "again");
  doc = json_text::parse(t::read_file(dir / "wake_names.json"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->size(), wake_name::kMaxEntries);
  EXPECT_EQ((*doc)[0]["session_id"], "s-4");
  EXPECT_EQ(doc->back()["session_id"], "s-3");
  EXPECT_EQ(doc->back()["name"], "again");
}

TEST(WakeName, TranscriptTitleIsTheLastSafeOneOfTheFirstDirectoryThatGivesOne) {
  const std::string sid = "6f1e2d3c-1111-4222-8333-444455556666";
  claude_ask::ClaudeHome home;
  home.home = t::tree() / "h";
  home.config_dirs = {t::tree() / "acct"};
  const auto first = home.home / ".claude/projects/-p", second = t::tree() / "acct/projects/-p";
  auto line = [](const char* type, const char* key, const std::string& v) {
    return std::string("{\"type\":\"") + type + "\",\"" + key + "\":\"" + v + "\"}\n";
  };
  EXPECT_EQ(wake_name::lookup_transcript(home, sid), std::nullopt);
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {line("custom-title", "customTitle", "first") + "not json\n" + line("agent-name", "agentName", " later.one "),
       "later.one"},
      // The fallback name and a name a spawn cannot carry are passed over.
      {line("custom-title", "customTitle", "kept") + line("custom-title", "customTitle", "wake-6f1e2d3c") +
           line("agent-name", "agentName", "has blank"),
       "kept"},
      {line("custom-title", "agentName", "wrong-key") + line("summary", "customTitle", "x"), std::nullopt},
  };
  for (const auto& c : cases) {
    t::write_file(first / (sid + ".jsonl"), c.body);
    EXPECT_EQ(wake_name::lookup_transcript(home, sid), c.want) << c.body;
  }
  // A transcript past 8 MiB is not read; the next projects directory is.
  t::write_file(first / (sid + ".jsonl"), line("custom-title", "customTitle", "big") + std::string(9 << 20, ' '));
  t::write_file(second / (sid + ".jsonl"), line("custom-title", "customTitle", "from-account"));
  EXPECT_EQ(wake_name::lookup_transcript(home, sid), "from-account");
}

TEST(WakeName, SpawnSafeNames) {
  for (const char* ok : {"", "a-b.c_9", "Z", "9lives"}) EXPECT_TRUE(wake_name::spawn_safe_name(ok)) << ok;
  for (const char* bad : {"a b", "a/b", "caf\xc3\xa9", "a:b", "-x", "--harness", "..", ".", "_a"})
    EXPECT_FALSE(wake_name::spawn_safe_name(bad)) << bad;
}

TEST(TerminalStop, OnlyMarkerNamesAreWritten) {
  auto home = t::tree() / "agents";
  auto ok = terminal_stop::write_marker(home, "0b1c2d3e-aaaa-bbbb-cccc-0123456789ab", "completed");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(t::read_file(*ok), "completed");
  for (const std::string& bad : std::vector<std::string>{"", "../x", "abc/def", "zz", std::string(65, 'a')}) {
    auto r = terminal_stop::write_marker(home, bad, "x");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "refusing to write terminal-stop marker for invalid uuid: " + bad);
  }
  EXPECT_EQ(terminal_stop::should_mark(true, false, "abc-1", false), "abc-1");
  EXPECT_EQ(terminal_stop::should_mark(false, false, "abc-1", false), std::nullopt);
  EXPECT_EQ(terminal_stop::should_mark(true, true, "abc-1", false), std::nullopt);
  EXPECT_EQ(terminal_stop::should_mark(true, false, "abc-1", true), std::nullopt);
  EXPECT_EQ(terminal_stop::should_mark(true, false, "xyz", false), std::nullopt);
}

TEST(ClaudeStopChild, EachEndingOfTheChildIsTold) {
  using K = lifecycle_stop::ClaudeStopOutcome::Kind;
  auto config = t::tree() / "cfg";
  t::write_file(config / "jobs" / "ab12" / "state.json", R"({"state":"running"})");
  t::EnvScope env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
                   {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
                   {"CLAUDE_CONFIG_DIR", std::nullopt}});
  auto ok = lifecycle_stop::bounded_claude_stop_in(std::chrono::seconds(15), "ab12", config);
  EXPECT_EQ(ok.kind, K::finished);
  EXPECT_TRUE(ok.success()) << ok.err;
  EXPECT_NE(t::read_file(config / "jobs" / "ab12" / "state.json").find("stopped"), std::string::npos);

  auto missing = lifecycle_stop::bounded_claude_stop_in(std::chrono::seconds(15), "nope", config);
  EXPECT_EQ(missing.kind, K::finished);
  EXPECT_FALSE(missing.success());
  EXPECT_NE(missing.err.find("No background agent matching 'nope'"), std::string::npos);

  {
    t::EnvScope slow("FAKE_CLAUDE_DELAY_MS", "5000");
    auto late = lifecycle_stop::bounded_claude_stop_in(std::chrono::seconds(1), "ab12", config);
    EXPECT_EQ(late.kind, K::timed_out);
  }
  t::EnvScope gone("JIV_CLAUDE_BIN", (t::tree() / "no-such-claude").string());
  auto unstarted = lifecycle_stop::bounded_claude_stop_in(std::chrono::seconds(15), "ab12", config);
  EXPECT_NE(unstarted.kind, K::finished) << unstarted.status;
}

}  // namespace
}  // namespace jiv
