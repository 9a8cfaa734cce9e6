#pragma once
// Registry rows written for a resume test, from their JSON text, into the
// agents home of the test's own tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace jiv::resume_route::seed_testing {

/// Appends the rows to the registry of the agents home in effect.
inline void seed_rows(const std::vector<std::string>& rows) {
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(), [&](state::Registry& r) {
    for (const auto& text : rows) {
      auto row = state::decode_entry_text(text);
      ASSERT_TRUE(row) << text << ": " << row.error().message();
      r.agents.push_back(*row);
    }
  });
  ASSERT_TRUE(done) << done.error().message();
}

/// Makes the registry of the agents home in effect hold exactly these rows.
inline void seed_entries(const std::vector<state::RegistryEntry>& rows) {
  auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                     [&](state::Registry& r) { r.agents = rows; });
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

/// The stored row of that name (a failure, and an empty row, when there is none).
inline state::RegistryEntry stored_row(const std::string& name) {
  auto reg = registry_read::load(paths::AgentsHome::from_env().registry_json());
  EXPECT_TRUE(reg.has_value());
  if (reg)
    for (const auto& r : reg->agents)
      if (r.name == name) return r;
  ADD_FAILURE() << "no row " << name;
  return {};
}

}  // namespace jiv::resume_route::seed_testing
