/*
 * Checks cancel_settle_claims from the outside, through what it writes to standard error and which
 * jiv commands it starts. A fixture stands in for jiv and is steered by environment values and a
 * canned answer file. One test walks a table of manifests; the other makes the command outlast its
 * limit.
 */
#include "session/finalize/cancel_settle.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "session/finalize/testing/front_end_fixture.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::finalize {
namespace {

namespace t = jiv::testing;
using Strings = std::vector<std::string>;

TEST(CancelSettle, OnlyANodeClaimWithAHolderIsReleased) {
  // The exact words expected after the program name, shared by the rows where node:wx-1 is
  // released.
  const Strings release{"agents", "claim", "release", "node:wx-1", "--holder", "h-1", "--stamp-do"};
  struct Case {
    const char* manifest;
    std::optional<std::string> exit;
    // An empty list demands that no jiv command was started at all, so a skip must come before the
    // spawn.
    std::vector<Strings> calls;
    std::string err;
  } cases[] = {
      // What the release prints is passed through to standard error.
      {"target_claim_key: node:wx-1\ntarget_claim_holder: h-1\n", std::nullopt, {release}, "released\n"},
      {"target_claim_key: node:\ntarget_claim_holder: h-1\n",
       std::nullopt,
       {{"agents", "claim", "release", "node:", "--holder", "h-1", "--stamp-do"}},
       "released\n"},
      {"target_claim_key: lane-slot:3\ntarget_claim_holder: h-1\n",
       std::nullopt,
       {},
       "finalize: cancel settle skipped for key lane-slot:3 (not a node claim)\n"},
      {"target_claim_key: node:wx-1\n",
       std::nullopt,
       {},
       "finalize: cancel settle skipped: manifest names no target_claim_key/target_claim_holder\n"},
      {"target_claim_holder: h-1\n",
       std::nullopt,
       {},
       "finalize: cancel settle skipped: manifest names no target_claim_key/target_claim_holder\n"},
      {"target_claim_key: node:wx-1\ntarget_claim_holder: h-1\n",
       "1",
       {release},
       "finalize: cancel claim release failed for node:wx-1 (non-fatal)\n"},
  };
  for (const auto& c : cases) {
    jiv::testing::FrontEnd fe(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_EXIT", c.exit}});
    // The canned answer is there for the skipped rows too; their expected text lacks it because
    // nothing ran to print it.
    t::write_file(fe.fake_dir / "answers/claim-release", "released\n");
    ::testing::internal::CaptureStderr();
    cancel_settle_claims(t::tree(), parse_manifest_fields(c.manifest));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.manifest;
    EXPECT_EQ(fe.argvs("jiv"), c.calls) << c.manifest;
  }
}

TEST(CancelSettle, AReleaseThatDoesNotAnswerInTimeIsAFailedRelease) {
  // The answer takes 20000 ms against a limit of 300 ms, so the call ends by timeout and not by
  // exit code.
  jiv::testing::FrontEnd fe(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_DELAY_MS", "20000"}});
  ::testing::internal::CaptureStderr();
  cancel_settle_claims(t::tree(), parse_manifest_fields("target_claim_key: node:wx-1\ntarget_claim_holder: h-1\n"),
                       std::chrono::milliseconds(300));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "finalize: cancel claim release failed for node:wx-1 (non-fatal)\n");
  // One recorded call shows that the command did start and that a timeout is not retried.
  EXPECT_EQ(fe.argvs("jiv").size(), 1u);
}

}  // namespace
}  // namespace jiv::finalize
