/*
 * Pins down the regex wrapper by what callers can observe: the Unicode dialect, captures, offsets,
 * quoting, typed errors and sharing between threads. A find result has two layers, an engine error
 * outside and an absent match inside, hence the double checks and double dereferences. The
 * invalid-text and runaway-pattern cases run both with and without JIT, because the two ways of
 * matching must report the same kind of error.
 */
#include "base/regex/regex_engine.h"

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace rx = jiv::regex;

namespace {

// Compiles a pattern the test expects to be valid. On failure it records the error without
// stopping and returns `(?!)`, which matches nothing, so the caller still holds a usable Regex
// instead of reading the value of an error.
rx::Regex compiled(std::string_view pattern, rx::Flags flags = rx::flag::none) {
  auto r = rx::Regex::compile(pattern, flags);
  if (!r) ADD_FAILURE() << pattern << ": " << r.error().message();
  return r ? *r : *rx::Regex::compile("(?!)");
}

}  // namespace

TEST(Regex, DialectTable) {
  enum Op { Search, Whole };
  struct Case {
    const char* what;
    const char* pattern;
    std::string text;
    Op op;
    bool expected;
  };
  const std::vector<Case> cases = {
      // Unicode word characters, boundaries and spaces.
      {"\\w takes accented letters", "^\\w+$", "café", Search, true},
      {"\\w takes other scripts", "^\\w+$", "Ωμέγα", Search, true},
      {"\\w takes no punctuation", "\\w", "—…", Search, false},
      {"\\b sits between letters and space, not inside é", "\\bcafé\\b", "un café noir", Search, true},
      {"\\b refuses a word run on with a letter", "\\bcaf\\b", "café", Search, false},
      {"\\s takes no-break space", "a\\sb", "a\u00a0b", Search, true},
      {"\\s takes em space", "a\\sb", "a\u2003b", Search, true},
      {"\\d takes Arabic-Indic digits", "^\\d+$", "\u0663\u0664", Search, true},
      {"\\p{Alphabetic} takes letters", "^\\p{Alphabetic}+$", "Straße", Search, true},
      {"\\p{Alphabetic} refuses digits", "\\p{Alphabetic}", "123", Search, false},
      {"\\x{HHHH} names a code point", "\\x{00e9}", "é", Search, true},
      {"\\x{HHHH} above the BMP", "^\\x{1F600}$", "\U0001F600", Search, true},
      {". is one character, not one byte", "^.$", "é", Search, true},
      {"caseless folds beyond ASCII", "(?i)^ÉCOLE$", "école", Search, true},
      // `$` only at the very end.
      {"$ refuses a final newline", "abc$", "abc\n", Search, false},
      {"$ at the end", "abc$", "abc", Search, true},
      {"\\Z still allows the final newline", "abc\\Z", "abc\n", Search, true},
      // Whole-text and anywhere matches.
      {"search finds inside", "b+", "abbbc", Search, true},
      {"whole refuses a partial text", "b+", "abbbc", Whole, false},
      {"whole tries every alternative to the end", "a|ab", "ab", Whole, true},
      {"whole on empty text", "x*", "", Whole, true},
  };
  for (const auto& c : cases) {
    auto re = compiled(c.pattern);
    // Search looks anywhere in the text and Whole needs all of it, so `b+` on "abbbc" is true for
    // the first and false for the second.
    auto r = c.op == Search ? re.search(c.text) : re.matches(c.text);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(Regex, CapturesByIndexAndName) {
  auto re = compiled(R"(Model:\s+(?P<model>\S+)(?:\s+effort\s+(?P<effort>\w+))?(?<tail>!)?)");
  EXPECT_EQ(re.capture_count(), 3u);
  // Group-number order, not alphabetical order, which would put effort first.
  EXPECT_EQ(re.group_names(), (std::vector<std::string>{"model", "effort", "tail"}));
  EXPECT_EQ(re.group_number("effort"), std::optional<std::size_t>(2));
  EXPECT_EQ(re.group_number("nosuch"), std::nullopt);

  const std::string text = "status: Model:  opus-4 effort high";
  auto m = re.find(text);
  // The first assertion rules out an engine error, the second an absent match.
  ASSERT_TRUE(m);
  ASSERT_TRUE(*m);
  const rx::Match& hit = **m;
  EXPECT_EQ(hit.str(), "Model:  opus-4 effort high");
  // "status: " takes bytes 0 to 7, so the match starts at 8.
  EXPECT_EQ(hit.start(), 8u);
  EXPECT_EQ(hit.end(), text.size());
  // The whole match plus three capture groups; the unset tail group still counts.
  EXPECT_EQ(hit.size(), 4u);
  EXPECT_EQ(hit.group(1), std::optional<std::string_view>("opus-4"));
  EXPECT_EQ(hit.group("model"), std::optional<std::string_view>("opus-4"));
  EXPECT_EQ(hit.group("effort"), std::optional<std::string_view>("high"));
  EXPECT_EQ(hit.group("tail"), std::nullopt) << "a group that took no part is unset";
  EXPECT_EQ(hit.group(9), std::nullopt);
  EXPECT_EQ(hit.group("nosuch"), std::nullopt);

  auto none = re.find("no status here");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(Regex, FindFromAnOffset) {
  auto re = compiled("\\d+");
  const std::string text = "a1 b22 c333";
  std::vector<std::string> found;
  // Each search resumes where the last match ended, at 1-based progress through the ends 2, 6 and
  // 11; the search from 11, the text's size, finds nothing and stops the loop. This advances only
  // because `\d+` never matches empty text.
  for (std::size_t at = 0;;) {
    auto m = re.find(text, at);
    ASSERT_TRUE(m);
    if (!*m) break;
    found.emplace_back((*m)->str());
    at = (*m)->end();
  }
  EXPECT_EQ(found, (std::vector<std::string>{"1", "22", "333"}));
  auto past = re.find(text, text.size() + 5);
  ASSERT_TRUE(past);
  EXPECT_FALSE(*past);
}

TEST(Regex, BadPatternIsAnError) {
  struct Case {
    const char* pattern;
    std::size_t offset;
  };
  // Offsets are bytes into the pattern, where the engine stopped reading: 9 is the end of
  // `(unclosed`, and 14 lies just past the second `<x>`.
  for (const auto& c :
       std::vector<Case>{{"(unclosed", 9}, {"a{2,1}", 5}, {"(?P<x>a)(?P<x>b)", 14}, {"\\p{NoSuchClass}", 15}}) {
    auto r = rx::Regex::compile(c.pattern);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_EQ(r.error().kind, rx::RegexError::Kind::Pattern) << c.pattern;
    EXPECT_EQ(r.error().offset, c.offset) << c.pattern;
    EXPECT_NE(r.error().message().find(fmt::format(" at offset {}", c.offset)), std::string::npos)
        << r.error().message();
  }
  // Pins the engine's own wording, so a change in PCRE2's message text shows up here.
  EXPECT_EQ(rx::Regex::compile("(unclosed").error().message(), "missing closing parenthesis at offset 9");
}

TEST(Regex, QuotedTextMatchesOnlyItself) {
  // The explicit length keeps the zero byte and the b after it; without it the string would end at
  // "a".
  const std::string nul_in("a\0b", 3);
  for (const std::string& text : {std::string("jvmail-0123456789ab"), std::string("a.b*c(d)[e]{2}|f^$\\Q\\E"),
                                 std::string("x y#z"), std::string("caf\xc3\xa9 ?+"), nul_in}) {
    // In extended mode an unescaped space is dropped and `#` starts a comment, so "x y#z" matches
    // itself only if quote escapes both.
    for (auto flags : {rx::flag::none, rx::flag::extended | rx::flag::caseless}) {
      auto re = compiled(rx::quote(text), flags);
      EXPECT_TRUE(*re.matches(text)) << text;
    }
  }
  // Metacharacters are literals, not the pattern they would spell.
  auto dot = compiled("id=\"" + rx::quote("a.c") + "\"");
  // Unquoted, the dot would match the b.
  EXPECT_FALSE(*dot.search("id=\"abc\""));
  EXPECT_TRUE(*dot.search("id=\"a.c\""));
  auto any = compiled(rx::quote(".*"));
  EXPECT_FALSE(*any.search("jvmail-0123456789ab"));
}

TEST(Regex, InvalidUtf8IsAnError) {
  for (auto flags : {rx::flag::none, rx::flag::jit}) {
    auto re = compiled("b", flags);
    // The b at offset 1 would match, but PCRE2 validates the whole text first and stops at the
    // stray byte at offset 2.
    auto r = re.search(std::string("ab\xff", 3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, rx::RegexError::Kind::Text);
    EXPECT_EQ(r.error().offset, 2u);
    EXPECT_FALSE(rx::Regex::compile("\xc3(").has_value()) << "a pattern must be UTF-8 too";
  }
}

TEST(Regex, CatastrophicPatternHitsTheMatchLimit) {
  // Forty a's can be cut into runs in 2^39 ways, and `(a+)+` may try them all before the "!" rules
  // out a match.
  const std::string text = std::string(40, 'a').append("!");
  for (auto flags : {rx::flag::none, rx::flag::jit}) {
    auto re = compiled("^(a+)+$", flags);
    auto r = re.search(text);
    ASSERT_FALSE(r) << "flags " << flags;
    EXPECT_EQ(r.error().kind, rx::RegexError::Kind::MatchLimit);
    EXPECT_EQ(r.error().message(), "match limit exceeded");
    auto f = re.find(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, rx::RegexError::Kind::MatchLimit);
    // The same pattern decides quickly where it can.
    EXPECT_EQ(re.search(std::string(40, 'a')), true);
  }
  // A generous limit lets a costly but finite match through; a tight one stops it.
  auto tight = *rx::Regex::compile("^(a|aa)+$", rx::flag::none, 1000);
  auto loose = *rx::Regex::compile("^(a|aa)+$", rx::flag::none, 10'000'000);
  // Eighteen a's split into ones and twos in 4181 ways, each failing at the b. That is too much
  // work for a limit of 1000 but fits well within ten million, so the loose pattern gets to answer
  // false.
  const std::string mid = std::string(18, 'a').append("b");
  EXPECT_EQ(tight.search(mid).error().kind, rx::RegexError::Kind::MatchLimit);
  EXPECT_EQ(loose.search(mid), false);
}

TEST(Regex, FlagsChangeTheDialectOnlyWhereAsked) {
  // A Result equals true only when it holds that value, so an engine error fails these checks too.
  EXPECT_EQ(compiled("^b$", rx::flag::multiline).search("a\nb\nc"), true);
  EXPECT_EQ(compiled("^b$").search("a\nb\nc"), false);
  EXPECT_EQ(compiled("a.b", rx::flag::dotall).search("a\nb"), true);
  EXPECT_EQ(compiled("a.b").search("a\nb"), false);
  EXPECT_EQ(compiled("STRASSE", rx::flag::caseless).search("strasse"), true);
  // Extended mode drops the space and the comment, leaving the pattern `ab`.
  EXPECT_EQ(compiled("a b # comment", rx::flag::extended).search("ab"), true);
  EXPECT_EQ(compiled("\\w+$", rx::flag::jit | rx::flag::caseless).matches("Ünïcödé"), true);
}

TEST(Regex, OnePatternManyThreads) {
  auto re = compiled(R"((?P<key>\w+)=(?P<value>\d+))", rx::flag::jit);
  // One slot per thread, so the threads count mismatches without a lock; the slots are read only
  // after the joins.
  std::vector<int> wrong(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = fmt::format("clé{}", t);
        // Both parts differ between threads: thread 3 at i = 2 searches for "clé3=19". Offsets
        // taken from another thread's match data would therefore tend to show up as a wrong key or
        // value.
        std::string text = fmt::format("-- {}={} --", key, i * 8 + t);
        auto m = re.find(text);
        if (!m || !*m || (*m)->group("key") != std::optional<std::string_view>(key) ||
            (*m)->group("value") != std::optional<std::string_view>(std::to_string(i * 8 + t)))
          ++wrong[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(Regex, CopiesShareTheCompiledPattern) {
  std::optional<rx::Match> kept;
  // Declared outside the block because the match keeps views into this text, not a copy.
  const std::string text = "x=42";
  {
    auto re = compiled("(?P<v>\\d+)");
    rx::Regex copy = re;
    EXPECT_EQ(copy.pattern(), "(?P<v>\\d+)");
    kept = *copy.find(text);
  }
  // A match outlives the pattern value it came from.
  ASSERT_TRUE(kept);
  // Looking up "v" needs the compiled name list, which the match keeps alive through its own
  // shared pointer after both Regex values are gone.
  EXPECT_EQ(kept->group("v"), std::optional<std::string_view>("42"));
}
