/*
 * Puts a test's hook into the process-wide before-pass slot and empties that slot when the scope
 * ends.
 */
#include "backlog/advance_fill/testing/seams.h"

#include "backlog/advance_fill/internal/process_state.h"

namespace jiv::backlog::advance_fill::testing {

BeforePassScope::BeforePassScope(std::function<void(std::uint64_t)> hook) { internal::before_pass() = std::move(hook); }
BeforePassScope::~BeforePassScope() { internal::before_pass() = nullptr; }

}  // namespace jiv::backlog::advance_fill::testing
