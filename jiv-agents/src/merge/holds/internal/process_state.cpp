#include "merge/holds/internal/process_state.h"

#include <cstdlib>
#include <cstdio>

namespace jiv::merge_hold::internal {

const regex::Regex& question_id_pattern() {
  static const regex::Regex pattern = [] {
    auto r = regex::Regex::compile(R"((?i)\bq-[0-9a-z]{1,}\b)");
    if (!r) {
      // A fixed pattern of the program: it either compiles everywhere or the build is broken.
      std::fprintf(stderr, "jiv-agents: the question-id pattern does not compile: %s\n", r.error().message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return pattern;
}

}  // namespace jiv::merge_hold::internal
