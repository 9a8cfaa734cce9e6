#pragma once
// Registry rows written for a resume test, from their JSON text, into the
// agents home of the test's own tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home/paths/paths.h"
#include "registry/row/registry_entry.h"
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

}  // namespace jiv::resume_route::seed_testing
