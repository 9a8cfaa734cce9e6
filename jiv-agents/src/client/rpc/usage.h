#pragma once
// The fixed texts of the jiv-agents command line: the help object, the usage
// lines and the help rule, the retired-verb pointers, and the mapping from a
// daemon error code to the process exit code.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire/protocol.h"

namespace jiv::usage {

/// The usage lines in table order; each begins with its verb word.
const std::vector<std::string_view>& lines();

/// Prints the help object {"binary":"jiv-agents","verbs":[…]} as one compact line on stdout.
void print_help();

/// True when -h/--help stands before the first "--"/"--argv" (a cut in first place means no).
bool is_help_request(std::span<const std::string> rest);

/// The first usage line whose first word is exactly `verb`, or none.
std::optional<std::string_view> verb_usage(std::string_view verb);

/// The 26-line usage text of loop-check (ends with a newline).
std::string_view loop_check_usage();

/// Prints the usage of a verb when the rest asks for help; returns 0 when it printed.
std::optional<int> maybe_print_usage(std::string_view verb, std::span<const std::string> rest);

/// The pointer message of a retired verb word, or none.
std::optional<std::string_view> retired_verb_pointer(std::string_view verb);

/// The process exit code of a daemon error code.
int exit_code_for(protocol::ErrorCode code);

}  // namespace jiv::usage
