/*
 * Holds `is_valid` to the answers of `parse` on the same texts, so no expected results are written
 * down beside the seeds. The seeds mix good texts with broken ones, and the second test widens
 * them by editing the short ones at each position.
 */
#include "base/json_text/valid.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"

namespace jiv::json_text {
namespace {

// Arrays inside one another, the innermost empty: nested(2) is "[[]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> kSeeds = {
      R"({"type":"review_attestation","data":{"reviewer":"code-review","head_sha":"abc","n":12,"f":-0.5e+3}})",
      R"([1,2.5,-0,"x",true,false,null,{},[]])",
      " \t\r\n{\"a\" : [ 1 , { \"b\" : null } ] } \n",
      R"("\u00e9\ud83d\ude00\n\t\"\\\/")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe0\x9f\xbf\"",
      "\"\x80\"",
      "\"a\x01\"",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\x")",
      R"("\u12")",
      "01",
      "1.",
      ".5",
      "1e",
      "1e400",
      "-1e-400",
      "123456789012345678901234567890",
      "18446744073709551616",
      "-9223372036854775809",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "",
      "   ",
      "tru",
      "nulll",
      "[1][2]",
      "{\"a\":1}{",
      nested(127),
      nested(128),
      "{\"a\":1,\"a\":2}",
  };
  return kSeeds;
}

TEST(IsValid, AgreesWithTheParser) {
  for (const std::string& s : seeds()) {
    EXPECT_EQ(is_valid(s), parse(s).has_value()) << s;
  }
}

// Every seed with one byte changed, dropped or doubled, at every position: the
// checker and the parser see the same texts and must give the same answers.
TEST(IsValid, AgreesOnEveryOneByteEdit) {
  const unsigned char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '.', 'u', ' ', 0x01, 0x80, 0xc3, 0xff};
  std::size_t compared = 0;
  for (const std::string& s : seeds()) {
    // Leaves out the two nested seeds, 254 and 256 bytes long, as each position costs 20 edits,
    // each read by both functions.
    if (s.size() > 200) continue;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Byte i dropped, then byte i doubled: for "1e" at 0 these are "e" and "11e".
      std::vector<std::string> edits = {s.substr(0, i) + s.substr(i + 1), s.substr(0, i + 1) + s.substr(i)};
      for (unsigned char b : kBytes) edits.push_back(s.substr(0, i) + static_cast<char>(b) + s.substr(i + 1));
      for (const std::string& e : edits) {
        ASSERT_EQ(is_valid(e), parse(e).has_value()) << "edit of seed " << s << " at " << i << ": " << e;
        ++compared;
      }
    }
  }
  // Fails if the loops compared next to nothing, which would otherwise pass unnoticed.
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace jiv::json_text
