#pragma once
// The queue of operator turns a compacting session has not answered yet, and
// their acknowledgement. They belong to the activity feed and operator signals,
// which are not built: until then both answer that they are not.

#include <iosfwd>
#include <span>
#include <string>

namespace jiv::operator_turns {

/// `compaction operator-turns` with the words after it; the exit code.
int run(std::span<const std::string> args, std::ostream& err);
int run(std::span<const std::string> args);

/// `compaction ack` with the words after it; the exit code.
int run_ack(std::span<const std::string> args, std::ostream& err);
int run_ack(std::span<const std::string> args);

}  // namespace jiv::operator_turns
