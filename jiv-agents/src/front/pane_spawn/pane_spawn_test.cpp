#include "front/pane_spawn/pane_spawn.h"

#include <gtest/gtest.h>

#include "mail/header/mail_header.h"

namespace jiv::front::pane_spawn {
namespace {

using Words = std::vector<std::string>;

ReadPrompt reads(std::string text) {
  return [text](const std::string& path) -> Result<std::string, std::string> {
    if (path == "missing") return Err(std::string("No such file or directory"));
    return text;
  };
}

TEST(TakePaneWords, TakesTheSessionAndTurnsThePromptFileIntoTheMessage) {
  struct Case {
    Words in;
    Words want;
    std::optional<std::string> session;
  };
  const Case cases[] = {
      {{"w", "--substrate", "pane", "--mux-session", "s1", "--prompt-file", "-"},
       {"w", "--substrate", "pane", "--message=fix it"},
       "s1"},
      {{"w", "--mux-session=s2", "--prompt-file=p.txt", "-H", "claude"}, {"w", "-H", "claude", "--message=fix it"}, "s2"},
      // After a fence the words are the harness's own.
      {{"w", "--", "--mux-session", "x"}, {"w", "--", "--mux-session", "x"}, std::nullopt},
      {{"w", "hello"}, {"w", "hello"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = take_pane_words(c.in, reads("fix it"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->words, c.want);
    EXPECT_EQ(got->mux_session, c.session);
    EXPECT_FALSE(got->minted_name);
  }
}

TEST(TakePaneWords, RefusesWhatCannotBeRead) {
  const std::pair<Words, std::string> cases[] = {
      {{"w", "--mux-session"}, "--mux-session needs a value"},
      {{"w", "--prompt-file", "-", "--prompt-file", "-"}, "--prompt-file was given twice"},
      {{"w", "--message", "hi", "--prompt-file", "-"}, "--prompt-file and --message both give the prompt; pass one"},
      {{"w", "--prompt-file", "missing"}, "--prompt-file missing: No such file or directory"},
  };
  for (const auto& [in, want] : cases) {
    auto got = take_pane_words(in, reads("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want);
  }
}

TEST(TakePaneWords, ALaunchThatNamesNoAgentIsGivenAName) {
  auto got = take_pane_words(Words{"--harness", "claude", "--cwd", "/p", "--substrate", "pane", "--mux-session", "s",
                                   "--no-wait", "--prompt-file", "-"},
                             reads("Tidy the index, please"));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->minted_name);
  EXPECT_TRUE(got->minted_name->starts_with("claude-tidy-the-index-please-")) << *got->minted_name;
  EXPECT_EQ(got->minted_name->size(), std::string("claude-tidy-the-index-please-").size() + 4);
  EXPECT_EQ(got->words[0], "--name");
  EXPECT_EQ(got->words[1], *got->minted_name);
  // A plain spawn without a name keeps the request's own refusal.
  got = take_pane_words(Words{"--harness", "claude"}, reads(""));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->minted_name);
}

TEST(LacksName, SeesPositionalsAndTheNameFlagButNotFlagValues) {
  EXPECT_TRUE(lacks_name(Words{"--harness", "claude", "--cwd", "/p", "--no-wait"}));
  EXPECT_TRUE(lacks_name(Words{"-m", "opus", "--", "w"}));
  EXPECT_FALSE(lacks_name(Words{"--harness", "claude", "w"}));
  EXPECT_FALSE(lacks_name(Words{"--name=w"}));
}

TEST(ChooseSession, FlagThenCallingPaneThenMain) {
  EXPECT_EQ(choose_session("a", "b"), "a");
  EXPECT_EQ(choose_session(std::nullopt, "b"), "b");
  EXPECT_EQ(choose_session(std::string(), std::string()), "main");
  EXPECT_EQ(choose_session(std::nullopt, std::nullopt), "main");
}

TEST(HarnessLine, TheInteractiveCreateFormWithTheComposedAxes) {
  const std::string sid = "5b1e7c2a-0b4d-4c6f-8e2a-1234567890ab";
  auto claude = harness_line("claude", sid, "opus", "high", "plan");
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->argv, (Words{"claude", "--session-id", sid, "--model", "opus", "--effort", "high",
                                 "--permission-mode", "plan"}));
  EXPECT_EQ(claude->session_id, sid);

  // Codex mints its own id and starts its daemon first; it has no effort or permission flag here.
  auto codex = harness_line("codex", sid, "gpt-5", "high", "plan");
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_FALSE(codex->session_id);
  EXPECT_EQ(codex->argv,
            (Words{"sh", "-c", "'codex' 'app-server' 'daemon' 'start'; exec 'codex' '--remote' 'unix://' '--model' 'gpt-5'"}));

  auto opencode = harness_line("opencode", sid, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(opencode);
  EXPECT_EQ(opencode->argv, Words{"opencode"});

  for (const char* none : {"zcode", "jivane"}) {
    auto refused = harness_line(none, sid, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(refused) << none;
    EXPECT_NE(refused.error().find("has no terminal form"), std::string::npos) << refused.error();
  }
}

TEST(SeedBody, ABarePromptIsRecordedAsMailAndFramedUnderItsHeader) {
  std::vector<Json> recorded;
  auto record = [&](const Json& line) -> Result<void, std::string> {
    recorded.push_back(line);
    return {};
  };
  auto framed = seed_body(std::nullopt, "w", "fix the build", record);
  ASSERT_TRUE(framed) << framed.error();
  ASSERT_EQ(recorded.size(), 1u);
  const std::string id = recorded[0]["id"];
  EXPECT_EQ(*framed, "`jiv/spawn \xc2\xb7 " + id + "`\nfix the build");
  EXPECT_EQ(mail_header::classify(*framed), mail_header::MailFraming::Header);
  EXPECT_EQ(recorded[0]["from"], "jiv/spawn");
  EXPECT_EQ(recorded[0]["to"], "w");
  EXPECT_EQ(recorded[0]["kind"], "send");
  EXPECT_EQ(recorded[0]["body"], "fix the build");

  // A named sender signs with "@"; the bare product name signs nothing, so the spawn's arm does.
  auto from_lead = seed_body("lead-1", "w", "go", record);
  ASSERT_TRUE(from_lead);
  EXPECT_TRUE(from_lead->starts_with("`@lead-1 \xc2\xb7 jvmail-")) << *from_lead;
  auto from_jiv = seed_body("jiv", "w", "go", record);
  ASSERT_TRUE(from_jiv);
  EXPECT_TRUE(from_jiv->starts_with("`jiv/spawn \xc2\xb7 jvmail-")) << *from_jiv;

  // Mail already framed is typed as it is, and nothing more is recorded.
  recorded.clear();
  EXPECT_EQ(seed_body(std::nullopt, "w", *framed, record).value(), *framed);
  EXPECT_TRUE(recorded.empty());

  auto failing = [](const Json&) -> Result<void, std::string> { return Err(std::string("bus locked")); };
  auto refused = seed_body(std::nullopt, "w", "go", failing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "bus locked");
}

TEST(ReceiptLine, NamesTheAgentItsPaneAndTheSeed) {
  EXPECT_EQ(receipt_line("w", "abcd1234", 7, "submitted"),
            R"({"name":"w","short_id":"abcd1234","pane_id":7,"seed":"submitted"})");
  EXPECT_EQ(receipt_line("w", "abcd1234", 0, std::nullopt), R"({"name":"w","short_id":"abcd1234","pane_id":0,"seed":null})");
}

}  // namespace
}  // namespace jiv::front::pane_spawn
