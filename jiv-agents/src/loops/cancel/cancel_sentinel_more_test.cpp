/*
 * Runs sentinel files written to a test tree through read_hit and check_cancel_sentinel, then
 * compares the message, the serialized event data and the kind that come out. The first test
 * rewrites one file per case to cover the payload forms. The second builds up and removes
 * sentinels step by step, so its checks depend on the files left by the steps before them.
 */
#include "loops/cancel/cancel_sentinel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace jiv::cancel_sentinel {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

TEST(CancelSentinel, PayloadAndAttribution) {
  struct Case {
    std::string text;
    std::string attribution;
    std::string data;
  };
  // In the third case the padded first line gives "a", "author: b" is a repeat and "Author: c"
  // fails on its capital. The via line is parsed, yet it appears in neither the attribution nor
  // the data.
  std::vector<Case> cases{
      {"", " (no author recorded)", R"j({"session_id":"s","reason":"Interrupted","message":"cancel sentinel present (no author recorded)"})j"},
      {"reason: r\n", " (unattributed, reason: r)",
       R"j({"session_id":"s","reason":"Interrupted","message":"cancel sentinel present (unattributed, reason: r)","cancel_reason":"r"})j"},
      {"  author: a  \r\nauthor: b\nAuthor: c\nvia: cli\n", " (author: a, no reason given)",
       R"j({"session_id":"s","reason":"Interrupted","message":"cancel sentinel present (author: a, no reason given)","cancel_author":"a"})j"},
      {"author: op\nreason: stop it\n", " (author: op, reason: stop it)",
       R"j({"session_id":"s","reason":"Interrupted","message":"cancel sentinel present (author: op, reason: stop it)","cancel_author":"op","cancel_reason":"stop it"})j"},
  };
  for (const auto& c : cases) {
    const fs::path p = t::tree() / "c";
    t::write_file(p, c.text);
    auto hit = read_hit(p, SentinelKind::Plain);
    EXPECT_EQ(hit.attribution(), c.attribution) << c.text;
    // The dump is compared as text, so the order in which termination_data inserts its keys is
    // part of what is checked.
    EXPECT_EQ(hit.termination_data("s").dump(), c.data) << c.text;
  }
  EXPECT_EQ(parse_cancel_payload("via: x\nvia: y").via, std::optional<std::string>("x"));
  // A bare prefix gives an empty author, which differs from no author at all.
  EXPECT_EQ(parse_cancel_payload("author:").author, std::optional<std::string>(""));
}

TEST(CancelSentinel, CandidatesAndStaleness) {
  const fs::path p = t::tree() / "proj";
  const fs::path manifest = p / ".jiv" / "lead.md";
  EXPECT_FALSE(check_cancel_sentinel(p, manifest, std::nullopt, "target"));
  t::write_file(p / ".jiv" / ".target-cancelled", "author: plain");
  t::write_file(p / ".jiv" / ".target-cancelled-final", "author: final");
  // Any driver name other than "lead" looks at the target files.
  auto both = check_cancel_sentinel(p, manifest, std::nullopt, "anything");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->kind, SentinelKind::Final);
  // Both target files exist here, but a lead looks only at its own file beside the manifest.
  EXPECT_FALSE(check_cancel_sentinel(p, manifest, std::nullopt, "lead"));
  t::write_file(p / ".jiv" / "lead.cancelled", "");
  auto lead = check_cancel_sentinel(p, manifest, std::nullopt, "lead");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->kind, SentinelKind::Lead);

  // With the final file gone, the plain file's time alone decides the checks that follow.
  fs::remove(p / ".jiv" / ".target-cancelled-final");
  const auto start = std::chrono::system_clock::now();
  const std::string stamp = time_text::rfc3339_nanos(start);
  const fs::path plain = p / ".jiv" / ".target-cancelled";
  fs::last_write_time(plain, std::chrono::file_clock::from_sys(start - std::chrono::seconds(10)));
  EXPECT_FALSE(check_cancel_sentinel(p, manifest, stamp, "target"));
  // The file is still ten seconds older than the start, but a start that cannot be parsed gives
  // nothing to compare with, so the hit stands.
  EXPECT_TRUE(check_cancel_sentinel(p, manifest, "not a time", "target"));
  // The time is taken from the parsed stamp, so both sides of the comparison went through the same
  // text form and are meant to be equal. Equal is not older, so the sentinel counts.
  fs::last_write_time(plain, std::chrono::file_clock::from_sys(
                                 *time_text::parse_rfc3339(stamp)));
  auto same = check_cancel_sentinel(p, manifest, stamp, "target");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->author, std::optional<std::string>("plain"));
}

}  // namespace
}  // namespace jiv::cancel_sentinel
