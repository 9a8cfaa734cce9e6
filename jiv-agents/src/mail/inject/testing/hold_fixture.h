#pragma once
// Test helpers of the hold store: one registry row whose delivery policy a
// test chooses, and the session and instant the hold tests share.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace jiv::mail_hold::testing {

inline const std::string kSid = "3f2a9c1e-0b4d-4c6f-8e2a-1234567890ab";
inline const time_text::Clock::time_point kNow = *time_text::parse_rfc3339("2027-03-01T10:00:00Z");

/// The registry holds one live Claude row "worker" for kSid with `policy`.
inline void seed_worker(std::optional<std::string> policy, const std::string& name = "worker",
                        const std::string& sid = kSid) {
  state::RegistryEntry r;
  r.name = name;
  r.harness = "claude";
  r.harness_session_id = sid;
  r.cwd = "/w";
  r.status = state::AgentStatus::Live;
  r.delivery_policy = std::move(policy);
  auto done = state::update_registry(paths::AgentsHome::shared_registry_json(),
                                     [&](state::Registry& reg) { reg.agents = {r}; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

/// The delivery policy of the first row.
inline std::optional<std::string> first_row_policy() {
  return registry_read::load(paths::AgentsHome::shared_registry_json())->agents.at(0).delivery_policy;
}

}  // namespace jiv::mail_hold::testing
