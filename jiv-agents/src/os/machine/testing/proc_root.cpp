/*
 * Replaces the process-wide proc root for a scope's life, then puts back the saved one, so nested
 * scopes unwind in order.
 */
#include "os/machine/testing/proc_root.h"

#include "os/machine/internal/process_state.h"

namespace jiv::machine::testing {

ProcRootScope::ProcRootScope(std::filesystem::path root) : saved_(internal::proc_root_override()) {
  internal::set_proc_root_override(std::move(root));
}

ProcRootScope::~ProcRootScope() { internal::set_proc_root_override(saved_); }

}  // namespace jiv::machine::testing
