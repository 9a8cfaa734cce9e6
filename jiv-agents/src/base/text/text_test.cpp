#include "base/text/text.h"

#include <string>

#include <utf8proc.h>

#include "base/text/lower.h"

#include <gtest/gtest.h>

namespace text = jiv::text;
using text::Blanks;
using text::DecimalForm;

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  using text::QuoteReach;
  constexpr QuoteReach C = QuoteReach::Controls, P = QuoteReach::NonPrintable;
  const struct {
    std::string in;
    QuoteReach reach;
    std::string out;
  } cases[] = {
      {"", C, "\"\""},
      {"plain words", C, "\"plain words\""},
      {"say \"hi\"", C, "\"say \\\"hi\\\"\""},
      {"a\\b", C, "\"a\\\\b\""},
      {"t\tr\rn\n", C, "\"t\\tr\\rn\\n\""},
      {std::string("nul\0x", 5), C, "\"nul\\0x\""},
      {"\x01\x1f\x7f", C, "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"caf\xc3\xa9 \xff", C, "\"caf\xc3\xa9 \xff\""},  // bytes from 0x80 pass as they are
      {"nb\xc2\xa0sp\xc2\x85", C, "\"nb\xc2\xa0sp\xc2\x85\""},
      {"\x01\x7f say \"hi\"\t", P, "\"\\u{1}\\u{7f} say \\\"hi\\\"\\t\""},
      {"caf\xc3\xa9 \xff", P, "\"caf\xc3\xa9 \xff\""},  // printable characters and stray bytes pass
      {"c1\xc2\x85", P, "\"c1\\u{85}\""},               // a C1 control
      {"nb\xc2\xa0sp", P, "\"nb\\u{a0}sp\""},           // a separator other than the space
      {"z\xe2\x80\x8bw", P, "\"z\\u{200b}w\""},         // a format character
      {"ls\xe2\x80\xa8", P, "\"ls\\u{2028}\""},         // the line separator
      {"\xef\xbf\xbe", P, "\"\\u{fffe}\""},             // a noncharacter
      {"\xee\x80\x80", P, "\"\\u{e000}\""},             // private use
      {"\xf0\x9f\x99\x82 \xe6\x97\xa5", P, "\"\xf0\x9f\x99\x82 \xe6\x97\xa5\""},  // emoji and CJK print
  };
  for (const auto& c : cases) EXPECT_EQ(text::debug_quoted(c.in, c.reach), c.out) << c.out;
}

TEST(CanonicalScope, SortsTrimsAndDeduplicatesMembers) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" b , a,,a ", "a,b"},
      {"a,b", "a,b"},
      {"", ""},
      {" , ,", ""},
      {",", ""},
      {"B,a", "B,a"},
      {"ab,a", "a,ab"},
      {" my project ,x", "my project,x"},
      {"\xe2\x80\x83x\xc2\xa0,y", "x,y"},  // Unicode white space is trimmed too
      {"a;b", "a;b"},                      // only the comma separates
  };
  for (const auto& c : cases) EXPECT_EQ(text::canonical_scope(c.in), c.out) << c.in;
}

TEST(PythonRepr, QuotesAndEscapesAsPythonDoes) {
  using text::PyQuotes;
  const struct {
    std::string in;
    PyQuotes quotes;
    std::string out;
  } cases[] = {
      {"plain", PyQuotes::Choose, "'plain'"},
      {"it's", PyQuotes::Choose, "\"it's\""},
      {"it's \"x\"", PyQuotes::Choose, "'it\\'s \"x\"'"},
      {"it's", PyQuotes::Single, "'it\\'s'"},
      {"say \"hi\"", PyQuotes::Single, "'say \"hi\"'"},
      {"a\\b\tc\nd\re", PyQuotes::Choose, "'a\\\\b\\tc\\nd\\re'"},
      {"\x01\x7f\xc3\xa9", PyQuotes::Single, "'\\x01\\x7f\xc3\xa9'"},
      // The C1 controls are escaped; U+00A0 and the bytes of invalid text are not.
      {"\xc2\x80\xc2\x9b\xc2\xa0\xc2\xff\xc2", PyQuotes::Choose, "'\\x80\\x9b\xc2\xa0\xc2\xff\xc2'"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::python_repr(c.in, c.quotes), c.out) << c.out;
}

TEST(Trim, EachSetRemovesOnlyItsOwnBlanks) {
  struct Case {
    std::string_view in;
    Blanks set;
    std::string_view want;
  } cases[] = {
      {"", Blanks::Ascii, ""},
      {" \t\n\r\v\f", Blanks::Ascii, ""},
      {"\v a b \f", Blanks::Ascii, "a b"},
      {"\v a b \f", Blanks::Line, "\v a b \f"},
      {"\r\n a \t", Blanks::Line, "a"},
      {"\xC2\xA0x\xC2\xA0", Blanks::Ascii, "\xC2\xA0x\xC2\xA0"},
      // NO-BREAK SPACE, EN QUAD, IDEOGRAPHIC SPACE around a word.
      {"\xC2\xA0\xE2\x80\x80x y\xE3\x80\x80", Blanks::Unicode, "x y"},
      {"\xE3\x80\x80 x y\n\xC2\xA0", Blanks::Unicode, "x y"},
      {" \t x\xC2\xA0y \v", Blanks::Unicode, "x\xC2\xA0y"},
      {"\r\n\xC2\xA0 \xE2\x80\x80", Blanks::Unicode, ""},
      // ZERO WIDTH SPACE is a format character, not White_Space.
      {"\xE2\x80\x8Bx", Blanks::Unicode, "\xE2\x80\x8Bx"},
      // A stray continuation byte or a truncated lead is kept, never taken for a blank.
      {" \x80 ", Blanks::Unicode, "\x80"},
      {"x \xE2\x80", Blanks::Unicode, "x \xE2\x80"},
      {"\xE2\x80\x80", Blanks::Unicode, ""},
      // Decoding is by shape only: an overlong space still reads as a space.
      {"\xC0\xA0x", Blanks::Unicode, "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::trim(c.in, c.set), c.want) << "case " << (&c - cases) << ": [" << c.in << "]";
}

// Every place is found whatever the block around it: needles of quotes and
// letters at each offset of a text long enough for the screened road, next
// to look-alikes that differ in one inner byte.
// A cut never splits a sequence, and a byte that starts none counts as one.
TEST(FirstCodePoints, CutsWholeSequencesOnly) {
  struct Case {
    std::string_view text;
    size_t n;
    std::string_view want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},
      {"\xe2\x82\xac\xe2\x82\xac", 1, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      {"\xff"
       "ab",
       2,
       "\xff"
       "a"},
      {"\xe2\x82", 1, "\xe2"},
      {"ab", 5, "ab"},
      {"ab", 0, ""},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::first_code_points(c.text, c.n), c.want) << c.text << " " << c.n;
}

TEST(FindAll, EveryPlaceInOrderOverlapsIncluded) {
  auto each = [](std::string_view text, std::string_view needle) {
    std::vector<std::size_t> out;
    for (std::size_t at = text.find(needle); !needle.empty() && at != std::string_view::npos;
         at = text.find(needle, at + 1))
      out.push_back(at);
    return out;
  };
  for (std::string_view needle :
       {std::string_view("\"compact_boundary\""), std::string_view("\"model\":\""), std::string_view("aa"),
        std::string_view("\"\""), std::string_view("x"), std::string_view("\"a\"b\"")}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(at, '"');
      text += needle;
      std::string twin(needle);
      if (twin.size() > 2) twin[twin.size() / 2] ^= 1;
      text += twin + std::string(at % 7, 'a') + std::string(needle) + "\"";
      EXPECT_EQ(text::find_all(text, needle), each(text, needle)) << needle << " at " << at;
    }
  }
  EXPECT_EQ(text::find_all(std::string(40, 'a'), "aa").size(), 39u);
  EXPECT_TRUE(text::find_all("short", "longer than it").empty());
  EXPECT_TRUE(text::find_all("text", "").empty());
}

TEST(Contains, AnswersAsFindDoes) {
  const std::string_view texts[] = {"", "\"", "\"type\":\"user\"", "\"\"\"\"user", "tool_result\\u00", "Skil"};
  const std::string_view needles[] = {"", "\"user\"", "user", "\"", "\\u", "Skill", "tool_result"};
  for (auto text : texts)
    for (auto needle : needles)
      EXPECT_EQ(text::contains(text, needle), text.find(needle) != std::string_view::npos) << text << " / " << needle;
  // Long lines, the needle at every place of a screened block or only a near twin of it.
  for (std::string_view needle : {std::string_view("\"user\""), std::string_view("tool_result"), std::string_view("\\u")}) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string twin(needle);
      twin[twin.size() / 2] ^= 1;
      const std::string pad = std::string(at, '"') + std::string(at % 5, 'p');
      EXPECT_TRUE(text::contains(pad + std::string(needle) + std::string(at, 'p'), needle)) << needle << " at " << at;
      EXPECT_FALSE(text::contains(pad + twin + std::string(at, 'p'), needle)) << needle << " at " << at;
    }
  }
}

TEST(Utf8, LenientDecodeKeepsBadBytesAsThemselves) {
  struct Case {
    std::string_view in;
    char32_t cp;
    size_t len;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xE2\x82\xAC", 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xED\xA0\x80", 0xD800, 3, true},  // a surrogate has the right shape
      {"\x80", 0x80, 1, false},
      {"\xE2\x82", 0xE2, 1, false},              // truncated
      {"\xE2\x41\x41", 0xE2, 1, false},          // not a continuation byte
      {"\xF8\x88\x80\x80\x80", 0xF8, 1, false},  // five-byte lead
  };
  for (const auto& c : cases) {
    auto d = text::decode_lenient(c.in, 0);
    EXPECT_EQ(d.cp, c.cp) << "case " << (&c - cases);
    EXPECT_EQ(d.len, c.len) << "case " << (&c - cases);
    EXPECT_EQ(d.valid, c.valid) << "case " << (&c - cases);
  }
}

TEST(Utf8, StrictCheckRefusesEveryIllFormedShape) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view lossy;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                   // U+10FFFF, the last code point
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, three bytes
      {"\xF0\x80\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate U+D800
      {"\xED\xBF\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},  // truncated: one replacement for the maximal prefix
      {"\x80z", false, "\xEF\xBF\xBDz"},
      {"\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::valid_utf8(c.in), c.valid) << "case " << (&c - cases);
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << "case " << (&c - cases);
    // Lossy output is always well-formed.
    EXPECT_TRUE(text::valid_utf8(text::utf8_lossy(c.in))) << "case " << (&c - cases);
    // Behind and before ASCII runs of every length around the eight- and 32-byte steps.
    for (std::size_t before = 0; before < 70; ++before)
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u}) {
        const std::string padded = std::string(before, 'a') + std::string(c.in) + std::string(after, 'z');
        EXPECT_EQ(text::valid_utf8(padded), c.valid) << "case " << (&c - cases) << " at " << before;
      }
  }
}

TEST(Utf8IncompleteTail, OnlyTheStartOfACharacterTheTextCutsShortIsHeldBack) {
  const struct {
    const char* in;
    std::size_t tail;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xE2", 1},              // the first of three
      {"a\xE2\x96", 2},          // two of three
      {"a\xE2\x96\xB2", 0},      // whole
      {"\xF0\x9F\x98", 3},       // three of four
      {"\xF0\x9F\x98\x80", 0},   // whole
      {"\xC3", 1},
      {"\xC3\xA9", 0},
      {"\x96\xB2", 0},           // continuations with no start: nothing to wait for
      {"a\xFF", 0},              // never begins a character
      {"a\xC0", 0},              // an overlong start never completes either
  };
  for (const auto& c : cases) EXPECT_EQ(text::utf8_incomplete_tail(c.in), c.tail) << "case " << (&c - cases);
}

TEST(ParseDecimal, FormsAndLimitsPerType) {
  const DecimalForm plain{};  // "+" allowed, nothing else
  const DecimalForm no_plus{.plus = false};
  const DecimalForm signed_blanks{.plus = true, .minus = true, .leading_blanks = true};
  struct Case {
    std::string_view in;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
  } unsigned_cases[] = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"007", 7, 7},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
  };
  for (const auto& c : unsigned_cases) {
    EXPECT_EQ(text::parse_decimal<uint64_t>(c.in, plain), c.u64) << c.in;
    EXPECT_EQ(text::parse_decimal<uint32_t>(c.in, plain), c.u32) << c.in;
  }
  EXPECT_EQ(text::parse_decimal<uint64_t>("+7", no_plus), std::nullopt);
  EXPECT_EQ(text::parse_decimal<uint64_t>("-0", signed_blanks), std::nullopt) << "no sign on unsigned types";

  struct SignedCase {
    std::string_view in;
    std::optional<int64_t> want;
  } signed_cases[] = {
      {"-0", 0},
      {"-12", -12},
      {" \t\n+12", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
      {"- 1", std::nullopt},
      {"-", std::nullopt},
      {"  ", std::nullopt},
      {"12 ", std::nullopt},
  };
  for (const auto& c : signed_cases) EXPECT_EQ(text::parse_decimal<int64_t>(c.in, signed_blanks), c.want) << c.in;
  EXPECT_EQ(text::parse_decimal<int64_t>("-12", plain), std::nullopt);
  EXPECT_EQ(text::parse_decimal<int64_t>(" 12", plain), std::nullopt);
}

// A pid past the signed range is no pid: read as one it would wrap negative.
TEST(ParsePid, OnlyTheSignedRange) {
  struct Case {
    std::string_view in;
    std::optional<int32_t> want;
  } cases[] = {
      {"0", 0},           {"1", 1},
      {"+70000", 70000},  {"2147483647", INT32_MAX},
      {"2147483648", {}}, {"4294967295", {}},
      {"4294967297", {}}, {"-1", {}},
      {"", {}},           {"12x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_pid(c.in), c.want) << c.in;
  EXPECT_EQ(text::parse_pid("+5", {.plus = false}), std::nullopt);
  EXPECT_EQ(text::parse_pid("-5", {.minus = true}), std::nullopt) << "a sign never makes a pid";
}

TEST(HexLower, TwoDigitsPerByteHighNibbleFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(jiv::text::hex_lower(bytes, sizeof bytes), "000fa0ff5c");
  EXPECT_EQ(jiv::text::hex_lower(bytes, 0), "");
}

namespace jiv::text {
namespace {

// ASCII is lowered without the character tables; every ASCII character must
// come out as the tables give it, alone and beside text that takes the tables.
TEST(UnicodeLower, AsciiLowersAsTheTablesDo) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const std::string expected(1, static_cast<char>(utf8proc_tolower(c)));
    EXPECT_EQ(unicode_lower(one), expected) << c;
    EXPECT_EQ(unicode_lower(one + "\xC3\x89"), expected + "\xC3\xA9") << c;
  }
  EXPECT_EQ(unicode_lower("Claude-OPUS 4.1"), "claude-opus 4.1");
  EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xFF");  // a stray byte stays itself
}

TEST(UnicodeUpper, AsciiAndBeyondUpperAsTheTablesDo) {
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const std::string expected(1, static_cast<char>(utf8proc_toupper(c)));
    EXPECT_EQ(unicode_upper(one), expected) << c;
    EXPECT_EQ(unicode_upper(one + "\xC3\xA9"), expected + "\xC3\x89") << c;
  }
  EXPECT_EQ(unicode_upper("warn"), "WARN");
  EXPECT_EQ(unicode_upper("a\xFF"), "A\xFF");  // a stray byte stays itself
}

}  // namespace
TEST(Join, SeparatorOnlyBetweenItems) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "c"}, "; "), "a; ; c");
  EXPECT_EQ(join(std::vector<std::string_view>{"x", "y"}, ""), "xy");
}

}  // namespace jiv::text

// Needles of every length the screened places are compared at word by word,
// and past it, each with a twin that differs in one byte at every place: only
// the needle itself is found, in a short text and a long one.
TEST(Contains, EveryByteOfAShortNeedleIsCompared) {
  for (std::size_t n = 2; n <= 20; ++n) {
    std::string needle;
    for (std::size_t i = 0; i < n; ++i) needle += static_cast<char>('a' + i);
    for (std::size_t k = 0; k < n; ++k) {
      std::string twin = needle;
      twin[k] = 'Z';
      for (std::size_t pad : {std::size_t(3), std::size_t(90)}) {
        const std::string around(pad, '.');
        EXPECT_FALSE(text::contains(around + twin + around, needle)) << needle << " twin at " << k;
        EXPECT_TRUE(text::contains(around + twin + needle + around, needle)) << needle << " after a twin at " << k;
      }
    }
  }
}

// Texts long enough for the wide screen's paired blocks and its single one, a
// needle (and a near twin) at every place of them, so each block and the few
// places compared one by one at the end all answer as the plain search does.
TEST(Contains, EveryPlaceOfEveryBlockAnswersAsFindDoes) {
  for (std::string_view needle : {std::string_view("\"tool_use\""), std::string_view("ab"), std::string_view("\\u")}) {
    std::string twin(needle);
    twin[twin.size() - 1] ^= 1;
    for (std::size_t size : {std::size_t(70), std::size_t(100), std::size_t(140)})
      for (std::size_t at = 0; at + needle.size() <= size; ++at) {
        std::string text(size, 'x');
        text.replace(at, needle.size(), needle);
        if (at >= twin.size()) text.replace(0, twin.size(), twin);
        EXPECT_TRUE(text::contains(text, needle)) << needle << " at " << at << " of " << size;
        std::vector<std::size_t> want;
        for (std::size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) want.push_back(p);
        EXPECT_EQ(text::find_all(text, needle), want) << needle << " at " << at << " of " << size;
        std::string without = text;
        without.replace(at, needle.size(), twin);
        EXPECT_EQ(text::contains(without, needle), without.find(needle) != std::string::npos)
            << needle << " twin at " << at << " of " << size;
      }
  }
}

// The gate of the wide scans reads the loader's record of the processor; it must
// name the same feature the compiler's own probe does (a neighbouring bit, AVX or
// AVX512, would run the wide scans on a processor without them or never run them).
TEST(CpuHasAvx2, AgreesWithTheCompilersProbe) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  EXPECT_EQ(text::cpu_has_avx2(), __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_FALSE(text::cpu_has_avx2());
#endif
}

TEST(UnicodeWords, SplitsOnRunsOfUnicodeSpaceOnly) {
  struct Case {
    std::string in;
    std::vector<std::string_view> words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"cd  /tmp && ls", {"cd", "/tmp", "&&", "ls"}},
      // U+00A0 and U+3000 are white space; quotes do not join words.
      {"a\xc2\xa0" "b\xe3\x80\x80'c d'", {"a", "b", "'c", "d'"}},
      // An invalid byte is part of its word, never a separator.
      {" x\xff y ", {"x\xff", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::unicode_words(c.in), c.words) << c.in;
}
