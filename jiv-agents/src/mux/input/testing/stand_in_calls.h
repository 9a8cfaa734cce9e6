#pragma once
// What the jiv and jiv-agents stand-ins were asked: each call is one JSON line
// of the log they keep under the test tree's "fake" folder (JIV_FAKE_DIR).

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::client::testing {

/// The logged calls whose line contains `part` (every call for an empty one), in order.
inline std::vector<std::string> stand_in_calls(std::string_view part = {}) {
  std::ifstream in(jiv::testing::tree() / "fake" / "calls.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace jiv::client::testing
