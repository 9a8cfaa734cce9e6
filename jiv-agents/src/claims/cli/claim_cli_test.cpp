/*
 * Pins the exact text and values that the shared claim-command helpers give for TTLs, metadata,
 * usage refusals and the one-line JSON forms. TTL and rendering cases sit in tables of input and
 * expected text, and refusals are compared through their error strings, so wording, digits and key
 * order are all part of the contract. Parsing and range checking are tested apart because a TTL
 * such as 48h passes the first and is refused by the second.
 */
#include "claims/cli/claim_cli.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "claims/store/claim_record.h"

namespace cli = jiv::claim_cli;
namespace claims = jiv::claims;
using Json = nlohmann::ordered_json;

namespace {

// What a parse gave, as one comparable text: "none", the milliseconds, or "error: …".
std::string parsed(std::string_view text) {
  auto got = cli::parse_ttl_expression(text);
  if (!got) return "error: " + got.error();
  // Two layers come off here: the Result was checked above, and the optional inside it is empty
  // when no TTL was given. ttl_text does the printing because std::to_string has no overload for a
  // 128-bit integer.
  return *got ? cli::ttl_text(**got) : "none";
}

}  // namespace

// A bare number is seconds, so 90 becomes 90 * 1000 = 90000, and 007m is decimal: 7 * 60000 =
// 420000. Empty text means no TTL, while blanks alone are refused. Two refusals are told apart: a
// text of the wrong shape is quoted back untrimmed, and a number too wide to hold is reported as
// out of range with the digits it was given.
TEST(ClaimCli, TtlExpressions) {
  // Begins with the quote that closes the echoed input, so an expected message is the prefix, the
  // raw text and this tail.
  const std::string invalid_tail = "' (use '30m', '1h', '3600s')";
  const std::pair<std::string, std::string> cases[] = {
      {"", "none"},
      {"90", "90000"},
      {"90s", "90000"},
      {"90S", "90000"},
      {"30m", "1800000"},
      {"30 M", "1800000"},
      {"  1h\t", "3600000"},
      {"48h", "172800000"},  // parses; the range check refuses it
      {"0s", "0"},
      {"007m", "420000"},
      {"1.5h", "error: invalid TTL format: '1.5h" + invalid_tail},
      {"-5m", "error: invalid TTL format: '-5m" + invalid_tail},
      {"+5m", "error: invalid TTL format: '+5m" + invalid_tail},
      {"5d", "error: invalid TTL format: '5d" + invalid_tail},
      {"h", "error: invalid TTL format: 'h" + invalid_tail},
      {"   ", "error: invalid TTL format: '   " + invalid_tail},
      {"1 0m", "error: invalid TTL format: '1 0m" + invalid_tail},
      {"5mm", "error: invalid TTL format: '5mm" + invalid_tail},
      {"\xd9\xa3m", "error: invalid TTL format: '\xd9\xa3m" + invalid_tail},  // an Arabic-Indic digit
      // Wider than 64 bits but not 128: the product is kept for the range check to report.
      {"10000000000000000000000", "10000000000000000000000000"},
      // Past 128 bits, or overflowing when scaled: refused with the digits as given.
      {"170141183460469231731687303715884105727",
       "error: ttl_ms=170141183460469231731687303715884105727 out of range [60000, 86400000]"},
      {"99999999999999999999999999999999999999999999 h",
       "error: ttl_ms=99999999999999999999999999999999999999999999 out of range [60000, 86400000]"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << "'" << text << "'";
}

// Both limits belong to the range and one millisecond outside either is refused. The wide case is
// 2^64 + 120000: cut to 64 bits it would read as a valid two minutes, so the comparison has to
// come before the narrowing. The smallest 128-bit value has no positive counterpart, so printing
// it by negating it first would overflow.
TEST(ClaimCli, TtlRangeIsOneMinuteToOneDayInclusive) {
  const std::pair<cli::TtlMs, std::string> cases[] = {
      {60'000, "60000"},
      {86'400'000, "86400000"},
      {59'999, "ttl_ms=59999 out of range [60000, 86400000]"},
      {86'400'001, "ttl_ms=86400001 out of range [60000, 86400000]"},
      {0, "ttl_ms=0 out of range [60000, 86400000]"},
      {-60'000, "ttl_ms=-60000 out of range [60000, 86400000]"},
      // A value whose low 64 bits would be in range must not pass.
      {(static_cast<cli::TtlMs>(1) << 64) + 120'000,
       "ttl_ms=18446744073709671616 out of range [60000, 86400000]"},
      {std::numeric_limits<cli::TtlMs>::min(),
       "ttl_ms=-170141183460469231731687303715884105728 out of range [60000, 86400000]"},
  };
  for (const auto& [ttl, want] : cases) {
    auto got = cli::ttl_ms_checked(ttl);
    // An accepted TTL is a 64-bit number and a refusal is text; turning the number into text lets
    // one column of the table hold either.
    EXPECT_EQ(got ? std::to_string(*got) : got.error(), want) << cli::ttl_text(ttl);
  }
}

TEST(ClaimCli, MetadataMustBeAJsonObject) {
  // Leaving the option out gives an empty object, whereas an option given as empty text is refused
  // below as invalid JSON.
  auto absent = cli::parse_metadata_arg(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->dump(), "{}");

  auto ordered = cli::parse_metadata_arg(R"({"z": 1, "a": {"y": 2.0, "b": null}})");
  ASSERT_TRUE(ordered) << ordered.error();
  // Written order survives at both levels, z before a and y before b, and 2.0 stays a float. A
  // plain nlohmann::json object would sort the keys.
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":{"y":2.0,"b":null}})");

  // These are valid JSON of the wrong type, so the message is fixed and carries no parser detail.
  // A literal null is refused too and does not count as absent metadata.
  for (const char* not_object : {"[1]", "\"x\"", "3", "null"}) {
    auto got = cli::parse_metadata_arg(std::string(not_object));
    ASSERT_FALSE(got) << not_object;
    EXPECT_EQ(got.error(), "--metadata must be a JSON object") << not_object;
  }
  for (const char* not_json : {"", "{", "{\"a\": 1} x", "{'a': 1}"}) {
    auto got = cli::parse_metadata_arg(std::string(not_json));
    ASSERT_FALSE(got) << not_json;
    // rfind from position 0 is a starts-with test. The detail after the prefix is left open, and
    // the next check demands only that there is some.
    EXPECT_EQ(got.error().rfind("--metadata is not valid JSON: ", 0), 0u) << got.error();
    EXPECT_GT(got.error().size(), std::string("--metadata is not valid JSON: ").size()) << not_json;
  }
}

// The usage and help texts are passed bare: the function adds the labels, the quotes around the
// help command and the final newline.
TEST(ClaimCli, UsageRefusalPrintsFourLinesAndExitsTwo) {
  std::ostringstream err;
  int code = cli::usage_refusal(err, "jiv-agents claim refresh [OPTIONS] <KEY>", "jiv-agents claim refresh --help",
                                "error: the argument '--holder <HOLDER>' is required");
  EXPECT_EQ(err.str(),
            "Usage: jiv-agents claim refresh [OPTIONS] <KEY>\n"
            "Try 'jiv-agents claim refresh --help' for help.\n"
            "\n"
            "error: the argument '--holder <HOLDER>' is required\n");
  EXPECT_EQ(code, 2);
}

// Spaces go after commas and colons, while empty containers stay closed up. Control characters are
// escaped, but valid non-ASCII text goes out as it is.
TEST(ClaimCli, SpacedRendering) {
  const std::pair<Json, std::string> cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "true"},
      {Json(5), "5"},
      {Json(2.0), "2.0"},
      {Json(-1.5), "-1.5"},
      {Json("a\"b\n\x01"), R"("a\"b\n\u0001")"},
      {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},  // not escaped to ASCII
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json::parse(R"({"z": [1, {"k": []}, {}], "a": {"b": "c"}})"), R"({"z": [1, {"k": []}, {}], "a": {"b": "c"}})"},
      // A string that is not UTF-8 cannot be serialised: it alone becomes null.
      {Json::array({Json("ok"), Json(std::string("bad\xff"))}), R"(["ok", null])"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(cli::spaced(value), want);
}

TEST(ClaimCli, ClaimJsonLineWritesOptionalKeysOnlyWhenPresent) {
  // Fields left alone here show the defaults: schema_version prints as 1, and the unset optional
  // fields leave no key behind.
  claims::ClaimRecord plain;
  plain.key = "node:1";
  plain.holder = "worker";
  plain.acquired_at = 1700000000000;
  plain.pid = 42;
  plain.host = "box";
  EXPECT_EQ(cli::claim_json_string(plain),
            R"({"schema_version": 1, "key": "node:1", "holder": "worker", "acquired_at": 1700000000000, )"
            R"("pid": 42, "host": "box"})");

  claims::ClaimRecord full = plain;
  full.schema_version = 2;
  // An emptied pid still prints, as null, unlike the optional fields, whose keys disappear when
  // unset.
  full.pid.reset();
  full.pid_unavailable = true;
  full.expires_at = 1700000060000;
  full.machine_id = "m1";
  full.reason = "r";
  full.harness = "codex";
  full.session_id = "s1";
  full.pid_provenance = "ambient";
  full.metadata = Json::parse(R"({"lane_id": "x", "n": [1, 2]})");
  // The order is the renderer's own, not that of the assignments: machine_id comes before
  // expires_at although it was set after it. Metadata is nested JSON with the same spacing, not a
  // quoted string.
  EXPECT_EQ(cli::claim_json_string(full),
            R"({"schema_version": 2, "key": "node:1", "holder": "worker", "acquired_at": 1700000000000, )"
            R"("pid": null, "host": "box", "pid_unavailable": true, "machine_id": "m1", "expires_at": 1700000060000, )"
            R"("reason": "r", "harness": "codex", "session_id": "s1", "pid_provenance": "ambient", )"
            R"("metadata": {"lane_id": "x", "n": [1, 2]}})");
}
