#include "merge/probes/dispatch_hold.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "merge/holds/testing/gh_model.h"

namespace jiv::gate_probes {
namespace {

backlog_ready::HoldVerdictReceipt receipt(bool active) {
  backlog_ready::HoldVerdictReceipt r;
  r.holder_id = "ab-1234";
  r.receipt = active ? "dispatch-hold:ab-1234" : "dispatch-hold-invalid:ab-1234";
  r.reason = "waiting on the schema review";
  r.release_when = "schema approved";
  r.review_on = "2026-02-01";
  r.set_by = "operator";
  r.hold_note = active ? "review date 2026-02-01 has passed; hold remains active"
                       : "dispatch_hold is invalid: review_on is missing";
  r.is_active = active;
  return r;
}

bool armed(const merge_hold::testing::GhModel& model, long pr) {
  return !json_text::parse(model.pull(pr))->at("auto_merge").is_null();
}

TEST(HoldOutcome, AnInvalidHoldIsUnknownAndLeavesAutoMergeArmed) {
  merge_hold::testing::GhModel model;
  const long pr = model.open_pr("held");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  ::testing::internal::CaptureStderr();
  auto v = hold_outcome(static_cast<std::uint64_t>(pr), receipt(false), model.clone);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(v, GateVerdict::unknown("dispatch-hold-invalid:ab-1234: dispatch_hold is invalid: review_on is missing; "
                                    "refusing to assume unheld"));
  EXPECT_TRUE(armed(model, pr));
}

TEST(HoldOutcome, AValidHoldBlocksAndDisarmsOnEveryCall) {
  merge_hold::testing::GhModel model;
  const long pr = model.open_pr("held");
  model.seed({"pr", "arm", "acme/tools", std::to_string(pr)});
  const GateVerdict blocked = GateVerdict::block(
      "dispatch-hold:ab-1234: waiting on the schema review; set_by=operator; release_when=schema approved; "
      "review_on=2026-02-01");
  const std::string n = std::to_string(pr);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_outcome(static_cast<std::uint64_t>(pr), receipt(true), model.clone), blocked);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hold: auto-merge disarm for PR " + n + ": issued\n");
  EXPECT_FALSE(armed(model, pr));

  // A second walk disarms again; the disarm failing (nothing armed) leaves the verdict.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hold_outcome(static_cast<std::uint64_t>(pr), receipt(true), model.clone), blocked);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "hold: auto-merge disarm for PR " + n + ": failed: gh exited 1\n");
}

}  // namespace
}  // namespace jiv::gate_probes
