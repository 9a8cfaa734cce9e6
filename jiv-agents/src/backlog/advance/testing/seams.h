#pragma once
// Test seams of the advance verb: a shorter single-flight lease for one scope.

#include <cstdint>

namespace jiv::backlog::advance_verb::testing {

/// For one scope: the single-flight lease lasts `ttl_ms`.
class FlightTtlScope {
 public:
  explicit FlightTtlScope(std::int64_t ttl_ms);
  ~FlightTtlScope();
  FlightTtlScope(const FlightTtlScope&) = delete;
  FlightTtlScope& operator=(const FlightTtlScope&) = delete;

 private:
  std::int64_t saved_;
};

}  // namespace jiv::backlog::advance_verb::testing
