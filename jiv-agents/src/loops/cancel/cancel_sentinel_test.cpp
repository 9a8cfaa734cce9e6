/*
 * Checks the payload parser, the attribution texts and the choice of sentinel file separately, so
 * a failure points at one stage. The parser and attribution tests work in memory; the last test
 * writes files and sets a modification time by hand to make one stale. Its steps share one
 * directory and have to run in the order given.
 */
#include "loops/cancel/cancel_sentinel.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::cancel_sentinel {
namespace {

namespace fs = std::filesystem;

// utimes takes the access time first and the modification time second; both get the same whole
// second. A failed ASSERT here leaves only this helper, and the calling test goes on.
void set_mtime(const fs::path& p, long secs) {
  struct timeval tv[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(CancelPayload, FirstOfEachPrefixWinsAndCaseMatters) {
  // Trimming removes the spaces and the carriage return around the first line, leaving "ann".
  // "Author:" does not match and "author: bob" comes too late.
  auto p = parse_cancel_payload("  author: ann \r\nAuthor: nope\nauthor: bob\nreason:\nvia: cli\n");
  EXPECT_EQ(p.author, "ann");
  EXPECT_EQ(p.reason, "");
  EXPECT_EQ(p.via, "cli");
}

TEST(CancelHit, AttributionForms) {
  struct Case {
    std::optional<std::string> author, reason;
    std::string want;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, " (no author recorded)"},
                        {std::nullopt, "r", " (unattributed, reason: r)"},
                        {"a", std::nullopt, " (author: a, no reason given)"},
                        {"a", "r", " (author: a, reason: r)"}};
  for (const auto& c : cases) {
    CancelHit h;
    h.author = c.author;
    h.reason = c.reason;
    EXPECT_EQ(h.attribution(), c.want);
    EXPECT_EQ(h.termination_message(), "cancel sentinel present" + c.want);
  }
  // With neither author nor reason set, the cancel_author and cancel_reason keys are left out
  // rather than written as null.
  CancelHit bare;
  EXPECT_EQ(bare.termination_data("S").dump(),
            R"j({"session_id":"S","reason":"Interrupted","message":"cancel sentinel present (no author recorded)"})j");
}

TEST(CheckCancelSentinel, FinalBeforePlainStaleIgnoredLeadOwnFile) {
  fs::path root = jiv::testing::tree() / "proj";
  fs::path manifest = root / ".jiv" / "leads" / "L.md";
  EXPECT_FALSE(check_cancel_sentinel(root, manifest, std::nullopt, "target"));
  jiv::testing::write_file(root / ".jiv" / ".target-cancelled", "author: op\n");
  // An empty final file still beats a plain one that names an author, since the text has no part
  // in the choice.
  jiv::testing::write_file(root / ".jiv" / ".target-cancelled-final", "");
  auto hit = check_cancel_sentinel(root, manifest, std::nullopt, "target");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, SentinelKind::Final);
  EXPECT_TRUE(hit->stays());
  fs::remove(root / ".jiv" / ".target-cancelled-final");
  set_mtime(root / ".jiv" / ".target-cancelled", 1000000000);  // 2001
  // The file's 2001 time lies before the 2020 start, so the only target sentinel left is passed
  // over.
  EXPECT_FALSE(check_cancel_sentinel(root, manifest, "2020-01-01T00:00:00Z", "target"));
  // The same old file becomes a hit again, because its age cannot be judged against an unparsable
  // start.
  auto unjudged = check_cancel_sentinel(root, manifest, "not a time", "target");
  ASSERT_TRUE(unjudged);
  EXPECT_EQ(unjudged->author, "op");
  EXPECT_FALSE(unjudged->stays());
  EXPECT_FALSE(check_cancel_sentinel(root, manifest, std::nullopt, "lead"));
  // The lead's file takes the manifest's stem and directory: leads/L.md gives leads/L.cancelled.
  jiv::testing::write_file(root / ".jiv" / "leads" / "L.cancelled", "reason: enough\n");
  auto lead = check_cancel_sentinel(root, manifest, std::nullopt, "lead");
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->kind, SentinelKind::Lead);
  EXPECT_EQ(lead->reason, "enough");
}

}  // namespace
}  // namespace jiv::cancel_sentinel
