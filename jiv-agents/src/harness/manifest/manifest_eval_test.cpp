// Screen evaluation: regions, gates, the rule walk and answerable prompts, on
// small manifests written here and on the built-in set.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/regex/regex_engine.h"
#include "base/testkit/result_assert.h"
#include "harness/manifest/evaluate.h"
#include "mux/records/checks.h"

namespace {

namespace m = jiv::manifest;

m::Manifest parsed(const std::string& doc) {
  auto r = m::Manifest::parse(doc);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : m::Manifest{};
}

m::Region region(const std::string& selector) { return *m::Region::parse(selector, "t"); }

std::string rule(const std::string& id, int priority, const std::string& region, const std::string& gate,
                 const std::string& extra = "") {
  return "[[rule]]\nid = '" + id + "'\nstate = 'blocked'\npriority = " + std::to_string(priority) + "\nregion = '" +
         region + "'\ngate = " + gate + "\n" + extra;
}

std::optional<std::string> winner(const m::Manifest& man, std::string_view text,
                                  std::optional<std::string_view> title = std::nullopt) {
  auto r = m::evaluate_answerable(man, m::ScreenSnapshot{text, title, std::nullopt});
  if (!r) return std::nullopt;
  return r->rule_id;
}

TEST(ScreenRegions, EachSelectorYieldsItsText) {
  const std::string box_framed = "out\n\u256d\u2500\u2500\u2500\u256e\n\u2502 hi \u2502\n\u2570\u2500\u2500\u2500\u256f\n";
  std::string r19, r20;
  for (int i = 0; i < 19; ++i) r19 += "\u2500";
  r20 = r19 + "\u2500";
  struct Case {
    std::string name, selector, text;
    std::optional<std::string> title;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bottom lines skip blanks", "bottom_non_empty_lines(3)", "top\na\n\nb\n  \nc\n", {}, "a\nb\nc"},
      {"bottom lines fewer than asked", "bottom_non_empty_lines(3)", "\nx\n\n y\r\n\n", {}, "x\n y"},
      {"bottom lines keep inner blanks of a line", "bottom_non_empty_lines(1)", "a\n  z  \n\u3000\n", {}, "  z  "},
      {"bottom lines of an empty screen", "bottom_non_empty_lines(2)", "", {}, ""},
      {"whole screen unchanged", "whole_recent", "a\r\nb\n", {}, "a\r\nb\n"},
      {"title absent", "osc_title", "a", {}, ""},
      {"title given", "osc_title", "a", "\u2733 Claude", "\u2733 Claude"},
      {"framed box", "prompt_box_body", box_framed, {}, "hi"},
      {"framed box, blank body line kept",
       "prompt_box_body", "\u256d\u2500\u256e\n\u2502 a \u2502\n\n\u2502\u2502 b \u2502\n\u2570\u2500\u256f", {},
       "a\n\nb"},
      {"lowest bottom edge with the nearest top above it", "prompt_box_body",
       "\u256d\n old \n\u2570\n\u256d\n new \n\u2570\n", {}, "new"},
      {"bottom edge on the first line", "prompt_box_body", "\u2570\nx\n", {}, ""},
      {"rule of 19 is no composer", "prompt_box_body", r20 + "\n body \n" + r19 + "\n", {}, ""},
      {"rule-bordered composer", "prompt_box_body",
       "log\n\u2500\u2500\u2500\u2500 build \u2500\n  \u276f do it  \n  more\n" + r20 + "\nstatus\n", {},
       "\u276f do it\nmore"},
      {"plain top rule", "prompt_box_body", r20 + "\n x \n" + r20 + "\n", {}, "x"},
      {"bottom rule without a top rule", "prompt_box_body", "a\nb\n" + r20 + "\n", {}, ""},
  };
  for (const auto& c : cases) {
    m::ScreenSnapshot snap{c.text, c.title ? std::optional<std::string_view>(*c.title) : std::nullopt, std::nullopt};
    EXPECT_EQ(m::extract_region(region(c.selector), snap), c.want) << c.name;
  }
  // The two marks are kept apart.
  const m::ScreenSnapshot marks{"text", "title", "4;1;50"};
  EXPECT_EQ(m::extract_region(region("osc_progress"), marks), "4;1;50");
  EXPECT_EQ(m::extract_region(region("osc_title"), marks), "title");
  EXPECT_EQ(m::extract_region(region("osc_progress"), {"text", "title", std::nullopt}), "");
}

TEST(ScreenRegions, BottomLinesAreTheRegionTheAnswerCheckHashes) {
  // The mux refuses an answer whose fingerprint differs from its own digest of the
  // pane's bottom lines, so both sides must cut the same region out of a screen.
  for (const std::string screen : {"Working...\n\nProceed?\r\n   \n  1. Yes\n\t\n  2. No\n\n\n   \n",
                                   "a\n\u3000\nb\u2028\n\n\nc", "", "\n\n\n", "one"}) {
    for (uint64_t n : {1u, 2u, 3u, 10u}) {
      m::Region r{m::Region::Kind::BottomNonEmptyLines, n};
      EXPECT_EQ(m::extract_region(r, {screen, std::nullopt, std::nullopt}), jiv::proto::answer_region(screen, n))
          << screen << " / " << n;
    }
  }
}

TEST(ScreenGates, LeavesAndCombinators) {
  struct Case {
    std::string gate, text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"{ line_regex = '^x$' }", "a\nx\r\nb", true},
      {"{ regex = '^x$' }", "x\ny", false},
      {"{ regex = '^x$' }", "x\n", false},
      {"{ line_regex = '^$' }", "", false},
      {"{ regex = '(?s)a.b' }", "a\nb", true},
      {"{ regex = 'a.b' }", "a\nb", false},
      {"{ contains = 'Yes' }", "yes", false},
      {"{ all = [{ contains = 'a' }, { contains = 'b' }] }", "ab", true},
      {"{ all = [{ contains = 'a' }, { contains = 'c' }] }", "ab", false},
      {"{ any = [{ contains = 'c' }, { contains = 'b' }] }", "ab", true},
      {"{ not = { any = [{ contains = 'c' }, { contains = 'd' }] } }", "ab", true},
      {"{ line_regex = '^\\s*\\p{Alphabetic}+ing\\b' }", "\u3000\u00e9ting now", true},
  };
  for (const auto& c : cases) {
    auto man = parsed(rule("g", 1, "whole_recent", c.gate));
    ASSERT_EQ(man.rules.size(), 1u) << c.gate;
    EXPECT_EQ(m::gate_matches(man.rules[0].gate, c.text), c.want) << c.gate << " on " << c.text;
  }
  // An absent title reads as empty: "^." fails and its negation holds.
  auto man = parsed(rule("t", 2, "osc_title", "{ regex = '^.' }") + rule("n", 1, "osc_title", "{ not = { regex = '^.' } }"));
  EXPECT_EQ(winner(man, "anything"), "n");
  EXPECT_EQ(winner(man, "anything", "x"), "t");
}

TEST(ScreenEvaluation, FirstMatchingRuleWinsAndContextMustHoldToo) {
  EXPECT_EQ(winner(parsed("# none\n"), "anything"), std::nullopt);
  const auto man = parsed(rule("ctx", 50, "bottom_non_empty_lines(1)", "{ contains = 'go' }",
                               "context_region = 'whole_recent'\ncontext_gate = { contains = 'sure?' }\n") +
                          rule("first", 10, "whole_recent", "{ contains = 'go' }") +
                          rule("second", 10, "whole_recent", "{ contains = 'go' }") +
                          rule("low", -5, "whole_recent", "{ regex = '(?s).+' }"));
  EXPECT_EQ(winner(man, "are you sure?\ngo"), "ctx");
  EXPECT_EQ(winner(man, "go\nare you sure?"), "first");  // the main region is the last line only
  EXPECT_EQ(winner(man, "plain"), "low");
  EXPECT_EQ(winner(man, ""), std::nullopt);
}

TEST(ScreenEvaluation, APatternPastItsMatchLimitDoesNotMatchAndTheWalkGoesOn) {
  const std::string screen = std::string(40, 'a') + "!";
  auto direct = jiv::regex::Regex::compile("(a+)+$");
  ASSERT_TRUE(direct);
  auto run = direct->search(screen);
  ASSERT_FALSE(run) << "the pattern must reach the limit for this test to mean anything";
  EXPECT_EQ(run.error().kind, jiv::regex::RegexError::Kind::MatchLimit);

  const auto man = parsed(rule("runaway", 9, "whole_recent", "{ regex = '(a+)+$' }") +
                          rule("lines", 8, "whole_recent", "{ line_regex = '(a+)+$' }") +
                          rule("fallback", 1, "whole_recent", "{ contains = '!' }"));
  EXPECT_EQ(winner(man, screen), "fallback");
}

struct AnswerCase {
  std::string name, region_text;
  std::string send = "digit";
  std::vector<std::string> idx;  ///< empty: no answerable prompt
  std::string prompt;
};

TEST(AnswerablePrompts, NumberedListsAreReadOrRefusedWhole) {
  const std::vector<AnswerCase> cases = {
      {"question above", "Do you want to proceed?\n1. Yes\n2. No", "digit", {"1", "2"}, "Do you want to proceed?"},
      {"screen order kept", "Pick\n2. No\n1. Yes", "digit", {"2", "1"}, "Pick"},
      {"first line is an option", "1. Yes\n2. No\nEsc", "digit", {"1", "2"}, ""},
      {"starts at zero", "0. Yes\n1. No", "digit", {}, ""},
      {"gap", "1. Yes\n3. No", "digit", {}, ""},
      {"duplicate", "1. Yes\n1. No", "digit", {}, ""},
      {"two digits", "1. Yes\n10. No", "digit", {}, ""},
      {"no options", "Proceed?", "digit", {}, ""},
      {"enter after the digit", "Q\n1. Yes", "digit_enter", {"1"}, "Q"},
  };
  for (const auto& c : cases) {
    const auto man = parsed(rule("ask", 1, "bottom_non_empty_lines(4)", "{ regex = '(?s).' }",
                                 "[rule.answer]\noption = '^\\s*(?P<idx>[0-9]+)\\.\\s+(?P<label>.+?)\\s*$'\n"
                                 "send = '" + c.send + "'\n"));
    ASSERT_EQ(man.rules.size(), 1u) << c.name;
    auto match = m::evaluate_answerable(man, {c.region_text, std::nullopt, std::nullopt});
    ASSERT_TRUE(match) << c.name;  // the rule wins whether or not the list reads
    EXPECT_EQ(match->state, "blocked");
    if (c.idx.empty()) {
      EXPECT_FALSE(match->answerable) << c.name;
      continue;
    }
    ASSERT_TRUE(match->answerable) << c.name;
    const auto& a = *match->answerable;
    EXPECT_EQ(a.prompt, c.prompt) << c.name;
    ASSERT_EQ(a.options.size(), c.idx.size()) << c.name;
    for (std::size_t i = 0; i < c.idx.size(); ++i) {
      EXPECT_EQ(a.options[i].idx, c.idx[i]) << c.name;
      std::vector<uint8_t> keys{static_cast<uint8_t>(c.idx[i][0])};
      if (c.send == "digit_enter") keys.push_back(13);
      EXPECT_EQ(a.options[i].keystroke, keys) << c.name;
    }
    EXPECT_EQ(a.fingerprint, jiv::digest::blake3(c.region_text)) << c.name;
    EXPECT_EQ(a.region_lines, 4u);
  }
}

TEST(AnswerablePrompts, TheFingerprintFollowsEveryCharacterOfTheRegion) {
  const auto man = parsed(rule("ask", 1, "bottom_non_empty_lines(3)", "{ contains = 'Yes' }",
                               "[rule.answer]\noption = '(?P<idx>[0-9])\\. (?P<label>.+)'\nsend = 'digit'\n"));
  auto print = [&](std::string_view screen) {
    auto r = m::evaluate_answerable(man, {screen, std::nullopt, std::nullopt});
    EXPECT_TRUE(r && r->answerable) << screen;
    return r && r->answerable ? r->answerable->fingerprint : std::array<uint8_t, 32>{};
  };
  const auto base = print("older\nOk?\n1. Yes\n2. No\n");
  EXPECT_EQ(print("different scrollback\nOk?\n1. Yes\n2. No\n\n"), base);  // outside the region
  EXPECT_NE(print("older\nOk!\n1. Yes\n2. No\n"), base);
  EXPECT_NE(print("older\nOk?\n1. Yes\n2. No \n"), base);
}

}  // namespace
