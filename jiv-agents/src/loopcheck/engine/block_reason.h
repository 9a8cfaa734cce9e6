#pragma once
// The one message that sends a session back to work when its PR is not done:
// the first cause that applies, from a missing PR through CI to the review
// gate, with the next concrete step.

#include <filesystem>
#include <optional>
#include <string>

#include "loopcheck/coverage/pr_facts.h"
#include "loopcheck/engine/async_wait.h"

namespace jiv::loopcheck::block_reason {

/// What the wait classes and the block ladder read of the PR facts.
async_wait::WaitFacts wait_facts(const coverage::PrInfo& pr);

/// The self-review command that fits this change, from `jiv do target
/// review-invocation`; none when it fails, is slow, or is not one short line.
std::optional<std::string> sized_self_review_hint(const std::string& jiv, const std::filesystem::path& cwd,
                                                  const std::optional<std::string>& harness);

struct Context {
  std::string jiv;  ///< the program the self-review hint is asked of
  std::filesystem::path cwd;
  std::optional<std::string> harness;
};

std::string build_block_reason(const coverage::PrInfo& pr, const std::string& local_head, bool no_open_findings,
                               bool head_shipped, const Context& ctx);

}  // namespace jiv::loopcheck::block_reason
