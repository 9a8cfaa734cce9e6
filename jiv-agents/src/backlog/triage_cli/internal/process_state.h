#pragma once
// The process-wide state of the triage verbs.

#include <functional>

namespace jiv::backlog::triage_cli::detail {

/// Run by `apply` between reading the rows and committing them, each attempt:
/// set only by tests, to put a rival writer into that window. Empty otherwise.
std::function<void()>& apply_before_commit();

}  // namespace jiv::backlog::triage_cli::detail
