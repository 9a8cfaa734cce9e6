/*
 * Checks the order in which a handle is chosen and how probe answers become whole seconds. The
 * answers are built by hand and given straight to ages_of, so no probe runs.
 */
#include "gc/sweep/row_probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "evidence/truth_probe/truth_probe.h"
#include "registry/row/registry_entry.h"

namespace jiv::gc::row_probe_tests {
namespace {

TEST(RowHandle, SessionThenShortIdThenName) {
  struct Case {
    std::optional<std::string> sid;
    std::string short_id, want;
  };
  const Case cases[] = {
      {"s-1", "ab12", "s-1"}, {"", "ab12", "ab12"}, {std::nullopt, "ab12", "ab12"}, {"", "", "w1"}, {std::nullopt, "", "w1"}};
  for (const auto& c : cases) {
    state::RegistryEntry r;
    r.name = "w1";
    r.short_id = c.short_id;
    r.harness_session_id = c.sid;
    EXPECT_EQ(row_handle(r), c.want) << c.sid.value_or("(none)") << "/" << c.short_id;
  }
}

TEST(ProbeEntryAges, AnswersBecomeWholeSecondsAndUnmeasuredOnesAreAbsent) {
  truth_probe::ProbeResult result;
  auto answer = [&](const std::string& h, std::optional<double> age) {
    truth_probe::TruthProbe p;
    p.state = "idle";
    p.last_activity_age_s = age;
    result.truth[h] = p;
  };
  answer("frac", 59.9);
  answer("neg", -1.5);
  answer("nan", std::nan(""));
  answer("huge", 1e300);
  answer("unmeasured", std::nullopt);
  // "not-asked" has an answer but no handle, and "missing" a handle but no answer; neither may
  // show up, because ages_of walks the handles.
  answer("not-asked", 3.0);
  const auto got = ages_of({"frac", "neg", "nan", "huge", "unmeasured", "missing"}, result);
  const std::map<std::string, std::optional<std::int64_t>> want = {
      {"frac", 59}, {"neg", -1}, {"nan", 0}, {"huge", std::numeric_limits<std::int64_t>::max()}};
  // Comparing whole maps also proves the absences, which a lookup per key would not.
  EXPECT_EQ(got, want);
  // An empty row list returns before the probe is called.
  EXPECT_TRUE(probe_entry_ages({}).empty());
}

}  // namespace
}  // namespace jiv::gc::row_probe_tests
