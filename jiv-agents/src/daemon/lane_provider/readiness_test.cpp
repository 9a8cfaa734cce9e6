#include "daemon/lane_provider/readiness.h"

#include <gtest/gtest.h>

namespace jiv::readiness {
namespace {

screen::OwnedScreen screen_of(std::string text) {
  screen::OwnedScreen s;
  s.text = std::move(text);
  return s;
}

struct Case {
  const char* name;
  std::string text;
  bool ready;
};

TEST(Readiness, PromptRule) {
  const Case cases[] = {
      {"empty", "", false},
      {"only blanks", "   \n \t ", false},
      {"glyph alone is three bytes", "\u276F", true},
      {"glyph after text", "hello\n> ok \u276F", true},
      {"trailing blanks removed", "foo \u203A  ", true},
      {"last line ends elsewhere", "\u276F\nplain", false},
      {"short glyph-less line", "ab", false},
      {"eighth block", "input \u2595", true},
      {"Thinking in tail blocks", "Thinking\nx\n\u276F", false},
      {"Thinking fourth from end ignored", "Thinking\na\nb\n\u276F", true},
      {"blank lines do not count toward the tail", "Thinking\n\n\na\nb\n\n\u276F", true},
      {"auth wait", "Waiting for auth\n\u276F", false},
      {"trust gate", "Do you trust this folder?\n\u276F", false},
      {"esc to interrupt", "esc to interrupt\n\u276F", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prompt_ready(c.text), c.ready) << c.name;
    for (auto d : {claude_readiness_detector(), gemini_readiness_detector(), agy_readiness_detector()}) {
      auto r = d.is_ready(screen_of(c.text));
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.ready) << c.name << " " << d.provider_name();
    }
  }
}

TEST(Readiness, CodexRule) {
  const Case cases[] = {
      {"empty", "", false},
      {"glyph alone on the last line", "codex\n\u203A ", true},
      {"placeholder mid tail with status line",
       "banner\n\u203A Ask Codex to do anything\n  gpt-5 high \u00b7 100% left", true},
      {"numbered menu under the mark", "Allow?\n\u203A 1. Yes\n  2. No", false},
      {"menu with more digits", "pick\n\u276F 12. twelve\nfoot \u276F", false},
      {"digits without a dot are no menu", "pick\n\u203A 12 things\nend \u203A", true},
      {"Working blocks", "Working (3s)\n\u203A Ask Codex to do anything", false},
      {"placeholder with other text", "\u203A Ask Codex to do anything else", false},
      {"text ending in glyph", "status \u276F", true},
  };
  auto d = codex_readiness_detector();
  for (const auto& c : cases) {
    auto r = d.is_ready(screen_of(c.text));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.ready) << c.name;
  }
}

TEST(Readiness, OpencodeRule) {
  const Case cases[] = {
      {"empty", "", false},
      {"input border", "title\n  \u2503 type here\nfooter", true},
      {"border far up beyond the tail", "\u2503 x\n1\n2\n3\n4\n5\n6\n7\n8", false},
      {"border eighth from end", "\u2503 x\n2\n3\n4\n5\n6\n7\n8", true},
      {"permission required", "Permission required\n\u2503 x", false},
      {"interrupt anywhere", "esc interrupt\n\u2503 x", false},
      {"black squares", "\u25A0\u25A0\u25A0\u25A0\n\u2503 x", false},
      {"three squares are fine", "\u25A0\u25A0\u25A0\n\u2503 x", true},
      {"small squares", "\u2B1D\u2B1D\u2B1D\u2B1D\n\u2503", false},
      {"no border", "just text", false},
  };
  auto d = opencode_readiness_detector();
  for (const auto& c : cases) {
    auto r = d.is_ready(screen_of(c.text));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.ready) << c.name;
  }
}

TEST(Readiness, DetectorByHarnessName) {
  struct Named {
    const char* harness;
    ReadinessDetector::Rule rule;
  };
  const Named cases[] = {
      {"claude", ReadinessDetector::Rule::Prompt},     {"gemini", ReadinessDetector::Rule::Prompt},
      {"agy", ReadinessDetector::Rule::Prompt},        {"codex", ReadinessDetector::Rule::Codex},
      {"opencode", ReadinessDetector::Rule::Opencode}, {"pi", ReadinessDetector::Rule::NoSignal},
      {"grok", ReadinessDetector::Rule::NoSignal},     {"cursor-agent", ReadinessDetector::Rule::NoSignal},
      {"zcode", ReadinessDetector::Rule::NoSignal},    {"jivane", ReadinessDetector::Rule::NoSignal},
      {"Codex", ReadinessDetector::Rule::NoSignal},    {"", ReadinessDetector::Rule::NoSignal},
  };
  for (const auto& c : cases) {
    auto d = provider_readiness_detector(c.harness);
    EXPECT_EQ(d->provider_name(), c.harness);
    EXPECT_EQ(d->rule(), c.rule) << c.harness;
  }
}

TEST(Readiness, NoSignalAnswersItsHarnessAsError) {
  auto d = provider_readiness_detector("pi");
  // Even a screen every other rule reads as ready.
  auto r = d->is_ready(screen_of("ready \u276F"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pi");
}

}  // namespace
}  // namespace jiv::readiness
