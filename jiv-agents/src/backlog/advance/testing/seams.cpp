#include "backlog/advance/testing/seams.h"

#include "backlog/advance/internal/flight.h"

namespace jiv::backlog::advance_verb::testing {

FlightTtlScope::FlightTtlScope(std::int64_t ttl_ms) : saved_(internal::flight_ttl_ms()) {
  internal::flight_ttl_ms() = ttl_ms;
}
FlightTtlScope::~FlightTtlScope() { internal::flight_ttl_ms() = saved_; }

}  // namespace jiv::backlog::advance_verb::testing
