#include "session/finalize/finalize.h"

#include <cstdio>

namespace jiv::finalize {

int run_finalize(const std::vector<std::string>& words) {
  bool state = false, reason = false;
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    state = state || (words[i] == "--state" && !words[i + 1].empty());
    reason = reason || (words[i] == "--reason" && !words[i + 1].empty());
  }
  if (!state || !reason) {
    std::fprintf(stderr, "finalize: --state and --reason are required\n");
    return 2;
  }
  // Nothing terminal is written by this build: saying so keeps a delivery from
  // being reported as done, and the stop hook retries it.
  std::fprintf(stderr, "finalize: the terminal side effects are not built into this jiv-agents yet\n");
  return 1;
}

}  // namespace jiv::finalize
