/*
 * Pins down the style check mostly through tables that pair an input with its exact result. The
 * tests follow the path of a text: masking first, then the sentence and line rules, scopes and the
 * word cap, then exceptions, semicolon splitting, JSON and the report. Most rule tests call
 * `check` with a surface that has no word cap, so that only line and sentence rules show up.
 * `rules_of` reduces violations to their numbers, and `words` builds sentences of a known length.
 */
#include "backlog/style_check/style_check.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace jiv::backlog::style_check {
namespace {

// The masking table: each input line or text and what the rules see of it.
TEST(StyleMask, BlanksAndReplacesWhatIsNotProse) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"a\n---\nb", "a\n---\nb"},               // a later "---" is not front matter
      {"---\ntitle: x\nbody", "\n\n"},          // unended front matter blanks to the end
      {"---\nk: v\n---\nText.", "\n\n\nText."},  // ended front matter
      {"    - nested item", ""},                // indented code
      {"\tcode", ""},
      {"Run it <!-- later --> now.", "Run it  now."},
      {"<!-- start\nhidden\nend --> tail\nSeen.", "\n\n\nSeen."},
      {"See [the guide](docs/guide.md) first.", "See the guide first."},
      {"Pass --force or -f here.", "Pass x or x here."},
      {"A well-known fix.", "A well-known fix."},
      {"Use snake_case names.", "Use x names."},
      {"Edit src/main.c today.", "Edit x today."},
      {"Read notes.md first.", "Read x first."},
      {"Open file:///tmp/report now.", "Open x now."},
      {"Say \"should\" here.", "Say x here."},
      {"Run `a; b` now.", "Run x now."},
      {"Run ``a b`` now.", "Run x now."},
      {"Run ``a`b`` now.", "Run `xb`` now."},  // a backtick inside ends the double form
      {"[INFO] started", ""},
      {"ERROR: disk full", ""},
      {"2024-05-01 10:00 deploy", ""},
      {"| a | b |", ""},
      {"--- | ---", ""},
      {"a | b", "a | b"},
      {"Plain words only", "Plain words only"},
      {"a\r\nb", "a\nb"},
      {"a\rb", "a\rb"},
      // Fences: the opening character decides which run closes; the run length does not.
      {"````\nx\n```\nAfter.", "\n\n\nAfter."},
      {"```\nx\n~~~\ny\n```\nAfter.", "\n\n\n\n\nAfter."},
      {"~~~\nnever closed\nstill code", "\n\n"},
      // `\b` and `\S` are Unicode classes: a URL runs over non-ASCII characters, and
      // between "é" and "a" there is no word boundary, so "a/b" starts no path there
      // (an ASCII `\b` would have masked it).
      {"Visit https://例え.jp/パス now.", "Visit x now."},
      {"Keep éa/b here.", "Keep éa/b here."},
      {"Keep é a/b here.", "Keep é x here."},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.in), c.out) << c.in;
}

// Keeps list order and duplicates, so a comparison with its result also checks the order of the
// reports and how often a rule was broken.
std::vector<std::uint32_t> rules_of(const std::vector<Violation>& vs) {
  std::vector<std::uint32_t> out;
  for (const auto& v : vs) out.push_back(v.rule);
  return out;
}

// `words(3)` gives "W w w.": one sentence of exactly `n` words, with no inner mark that could
// split it.
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "W");
  return s + ".";
}

TEST(StyleRules, WhichRulesEachTextBreaks) {
  using R = std::vector<std::uint32_t>;
  struct Case {
    std::string text;
    R rules;
  };
  // The lengths sit on both sides of each cap: 25 and 26 words for plain lines, 20 and 21 after a
  // list marker. "Thank you, please merge." gives two filler reports, since "please" is found in
  // the word loop and "thank you" in the phrase search. In the heading case the "#" stands before
  // "If", so the condition is not at the start, whereas a list marker is removed first.
  const Case cases[] = {
      {"", {}},
      {"\n\n  \n", {}},
      {"Use a tool, e.g. a linter. Then stop.", {}},
      {"Version 1.5 ships today.", {}},
      {words(25), {}},
      {words(26), {kLength}},
      {"- " + words(20), {}},
      {"- " + words(21), {kLength}},
      {"It may pass.", {kModal}},
      {"May the build pass.", {}},
      {"MAY the build pass.", {}},
      {"It should, pass.", {kModal}},
      {"Don\u2019t stop.", {kContraction}},
      {"'Tis done.", {kContraction}},
      {"Be unhappy tomorrow.", {kFiller}},
      {"Thank you, please merge.", {kFiller, kFiller}},
      {"When the build is green, merge.", {}},
      {"Merge when the build is green.", {kCondition}},
      {"If a is set, run b if c.", {kCondition}},
      {"# If a heading starts so.", {kCondition}},
      {"- If a list item starts so, fine.", {}},
      {"Whenever it runs, stop.", {}},
      {"- Run `a; b` now.", {kSemicolon}},
      {"Run `a; b` now.", {}},
      {"Run a; b.", {kSemicolon}},
      // Order inside one sentence: length, semicolon, words, phrases, contractions, condition.
      {"Don't basically stop; it could run of course when asked.", {kSemicolon, kFiller, kModal, kFiller, kContraction, kCondition}},
  };
  // The vectors are compared in order. The last case shows that reports inside a sentence follow
  // the steps of the check and not the rule numbers: 2, 8, 3, 8, 4, 5.
  for (const auto& c : cases) EXPECT_EQ(rules_of(check(c.text, "markdown", std::nullopt)), c.rules) << c.text;
}

TEST(StyleRules, MessagesNameTheSentenceAndTheWordAsWritten) {
  auto v = check(words(26), "markdown", std::nullopt);
  // ASSERT leaves the test when the size is wrong, so `v[0]` below is not read from an empty
  // vector.
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].detail, "sentence 1 is 26 words. The cap is 25.");
  // The first sentence is clean but still counts, so the violation has index 1 while its message
  // says "sentence 2".
  v = check("First one. It should, pass.", "comment", std::nullopt);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].sentence_index, 1u);
  EXPECT_EQ(v[0].sentence, "It should, pass.");
  // The word is matched without its comma but shown with it.
  EXPECT_EQ(v[0].detail, "sentence 2 uses \"should,\". Write \"can\", \"will\", or \"must\" instead.");
  // The lookup uses a straight apostrophe, yet the message must show the curly one from the text.
  v = check("Don\u2019t stop.", "comment", std::nullopt);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].detail, "sentence 1 has the contraction \"Don\u2019t\". Write the words out.");
  v = check("Be unhappy tomorrow.", "comment", std::nullopt);
  EXPECT_EQ(v.at(0).detail, "sentence 1 uses the filler phrase \"happy to\". Delete it.");
  // The opening "If" is allowed, so the report is about the second one.
  v = check("If a is set, run b if c.", "comment", std::nullopt);
  EXPECT_EQ(v.at(0).detail, "sentence 1 puts \"if\" after the command. The condition must start the sentence.");
  // "E.g." with a capital E is no abbreviation, so it ends a sentence.
  EXPECT_EQ(split_sentences("E.g. a linter."), (std::vector<std::string>{"E.g.", "a linter."}));
  // Leading blanks stay with the first sentence, while the blanks between sentences belong to
  // neither. "Last?" has nothing after its mark and comes from the final piece.
  EXPECT_EQ(split_sentences("  Indented. Next!  Last?"), (std::vector<std::string>{"  Indented.", "Next!", "Last?"}));
}

TEST(StyleRules, WrapFollowsParagraphs) {
  struct Case {
    const char* text;
    std::vector<std::size_t> wrap_lines;  // 0-based
  };
  // Order matters in these pairs. "- item" after prose starts a new paragraph, but prose directly
  // after "- item" continues it. A heading, a field line or a table ends the paragraph, so the
  // line after it is free.
  const Case cases[] = {
      {"One line.\nTwo line.", {1}},
      {"One line.\n\nTwo line.", {}},
      {"Prose.\n- item", {}},
      {"- item\nProse.", {1}},
      {"# Heading\nProse.", {}},
      {"Prose.\n# Heading", {}},
      {"Prose.\n```\ncode\n```\nMore.", {}},
      {"Prose.\n> quote", {}},
      {"Title\n=====\nProse.", {}},
      {"Prose.\nkey: value", {}},
      {"a | b\n--|--\n1 | 2\nProse.", {}},
  };
  // Other rules could also report on these texts, so only wrap reports are collected. For that
  // rule `sentence_index` holds the 0-based line.
  for (const auto& c : cases) {
    std::vector<std::size_t> got;
    for (const auto& v : check(c.text, "markdown", std::nullopt))
      if (v.rule == kWrap) got.push_back(v.sentence_index);
    EXPECT_EQ(got, c.wrap_lines) << c.text;
  }
  auto v = run_scoped("One line.\nTwo line.", std::nullopt);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].sentence, "Two line.");
  EXPECT_EQ(v[0].detail,
            "line 2 continues the paragraph above. A paragraph is one physical line. Join the two lines, or put a "
            "blank line between them.");
}

TEST(StyleRules, AScopeReportsOnlyItsLinesAndCountsFromThem) {
  const std::string text = "It could be.\nIt might be.\nIt would be.\n";
  auto v = run_scoped(text, std::set<std::size_t>{3});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].rule, kWrap);
  // The two reports count differently: the wrap report holds line index 2, while the modal report
  // calls its sentence number 1, since sentences outside the scope are not counted.
  EXPECT_EQ(v[0].sentence_index, 2u);
  EXPECT_EQ(v[1].rule, kModal);
  EXPECT_EQ(v[1].detail, "sentence 1 uses \"would\". Write \"can\", \"will\", or \"must\" instead.");
}

TEST(StyleRules, TheWordCapHoldsOnlyMailAndEncounters) {
  std::string text;
  // Builds eight paragraphs of ten words and a last one of a single word, 81 in all. The short
  // sentences and the blank lines between them keep the length and wrap rules quiet, so the word
  // cap is the only rule that can be broken.
  for (int i = 0; i < 81; ++i) text += i % 10 == 9 ? "w.\n\n" : "w ";
  auto v = check(text, "mail", std::nullopt);
  ASSERT_EQ(rules_of(v), std::vector<std::uint32_t>{kWordcap});
  EXPECT_EQ(v[0].detail, "this message runs 81 words. The cap is 80 words.");
  EXPECT_EQ(v[0].sentence, "w w w w w w w w w w.");
  EXPECT_TRUE(check(text, "markdown", std::nullopt).empty());
  // A count equal to the cap passes; only a larger one is reported.
  EXPECT_TRUE(check(text, "encounter", 81).empty());
  EXPECT_EQ(rules_of(check(text, "encounter", 20)), std::vector<std::uint32_t>{kWordcap});
  // Masked words count: a code span is one word "x".
  EXPECT_EQ(rules_of(check("Run `a b c d` now.", "mail", 2)), std::vector<std::uint32_t>{kWordcap});
}

TEST(StyleException, LineFormFirstThenCommentForm) {
  struct Case {
    const char* text;
    std::optional<std::string> reason;
  };
  // The white space allowed after the colon includes newlines, which is why a reason on the next
  // line is found. The reason itself cannot hold a newline, so the comment that is split over two
  // lines gives none. In the fifth case the blank line form hides the comment form that stands
  // above it.
  const Case cases[] = {
      {"Body.\nstyle-exception: legacy wording\nMore.", "legacy wording"},
      {"Body.\n  style-exception:   legacy wording  ", "legacy wording"},
      {"Body <!-- style-exception: legacy wording --> here.", "legacy wording"},
      {"Body.\nstyle-exception:   ", std::nullopt},
      {"<!-- style-exception: kept -->\nstyle-exception:   ", std::nullopt},
      {"style-exception:\nnext line", "next line"},
      {"<!-- style-exception: split\nmore -->", std::nullopt},  // the reason does not cross lines
      {"Body\u2003\nstyle-exception:\u2003wide\u2003", "wide"},      // `\s` is Unicode white space
      {"No exception here.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(has_exception(c.text), c.reason) << c.text;
}

TEST(StyleSemicolons, SplitIntoSentences) {
  // In "one; two; three;" two spaced breaks are split and each new sentence gets a capital, but
  // the last semicolon has no blank after it and stays. "a;b" has neither a spaced nor a trailing
  // semicolon and comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Run it; then stop", "Run it. Then stop"},
      {"Done;", "Done."},
      {"Done;  ", "Done. "},  // a spaced break splits, so the trailing form never runs
      {"a;b", "a;b"},
      {"no semicolon", "no semicolon"},
      {"one; two; three;", "one. Two. Three;"},
      {"x; élan", "x. Élan"},
      {"x; 9 lives", "x. 9 lives"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_semicolons(in), out) << in;
}

TEST(StyleJson, KeysInOrder) {
  // The dump is compared as text, so the order of the keys, the escaped quotes and the rule
  // written as a number are all fixed by this test.
  auto j = violations_json({{kModal, 1, "It \"may\" pass.", "d"}});
  EXPECT_EQ(json_text::compact_dumps(j), R"([{"rule":3,"sentence_index":1,"sentence":"It \"may\" pass.","detail":"d"}])");
}

TEST(StyleReport, ParagraphsFollowRulesAndSurface) {
  EXPECT_EQ(format_violations({}, "mail"), "");
  const std::string long_one = "one two three four five six seven eight nine \"ten\" eleven twelve thirteen fourteen fifteen";
  const auto r = format_violations({{kFiller, 0, "a", "f"}, {kModal, 0, long_one, "sentence 1 uses \"should\". X"}},
                                   "markdown");
  EXPECT_EQ(r,
            "message blocked by the style rules.\n\n"
            "rule 3 (modal): sentence 1 uses \"should\". X \"one two three four five six seven eight nine 'ten' eleven "
            "twelve ...\"\n\n"
            "rule 8 (filler): f \"a\"\n\n"
            "A quoted word is a mention, not a use.\n\n"
            "Wrap \"should\" in double quotes or backticks to name it.\n\n"
            "This refusal does that with every word it names.\n\n"
            "commit the rewrite, then run \"jiv doctor lint style --surface markdown --diff-base <base>\" to check it.");
  const auto mail = format_violations({{kWordcap, 0, "x", "d"}}, "mail");
  EXPECT_TRUE(mail.find("Put findings on the node and link it.") != std::string::npos);
  EXPECT_TRUE(mail.ends_with("add a style-exception line with a reason, or pass --style-exception.\n\n"
                             "run \"jiv doctor lint style --stdin --surface mail\" to check a rewrite first. Fewer words."))
      << mail;
  EXPECT_TRUE(format_violations({{kContraction, 0, "x", "no quotes"}, {99, 0, "y", "z"}}, "comment")
                  .find("rule 99 (?): z \"y\"\n\nA quoted word is a mention, not a use.\n\nWrap \"the refused word\"") !=
              std::string::npos);
  EXPECT_TRUE(format_violations({{kWrap, 0, "x", "d"}}, "comment")
                  .ends_with("run \"jiv doctor lint style --stdin --surface pr-body\" to check a rewrite first."));
}

// The patterns are built on first use; threads arriving together see one set.
TEST(StyleRules, ConcurrentFirstUseAgrees) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, and each thread writes only its own
  // element, so the writes need no lock.
  std::vector<std::size_t> counts(4);
  for (std::size_t t = 0; t < counts.size(); ++t)
    threads.emplace_back([&, t] { counts[t] = check("It could be; fine.\nMore text.", "mail", 1).size(); });
  // All threads must be joined before the counts are read.
  for (auto& th : threads) th.join();
  // Four is the sum of a semicolon, the modal "could", the wrapped second line and the word cap,
  // since six words exceed a cap of 1.
  for (auto c : counts) EXPECT_EQ(c, 4u);
}

}  // namespace
}  // namespace jiv::backlog::style_check
