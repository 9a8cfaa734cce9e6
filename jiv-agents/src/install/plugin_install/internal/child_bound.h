#pragma once
// A seam for the tests: lowers the child bound for one scope, so a test of a wedged child waits
// seconds, not the bound of a real run.
#include <cstdint>

namespace jiv::plugin_install::testing {

void set_child_bound_secs(uint64_t secs);

class ChildBoundScope {
 public:
  explicit ChildBoundScope(uint64_t secs);
  ~ChildBoundScope();
  ChildBoundScope(const ChildBoundScope&) = delete;
  ChildBoundScope& operator=(const ChildBoundScope&) = delete;
};

}  // namespace jiv::plugin_install::testing

namespace jiv::plugin_install::testing {

/// Lowers the bound of the grok inspect run for one scope.
class GrokBoundScope {
 public:
  explicit GrokBoundScope(uint64_t secs);
  ~GrokBoundScope();
  GrokBoundScope(const GrokBoundScope&) = delete;
  GrokBoundScope& operator=(const GrokBoundScope&) = delete;
};

}  // namespace jiv::plugin_install::testing
