#pragma once
// Operator notices: a short line for the human at the machine, delivered by the
// `jiv` program's `inbox notify` verb started detached.

#include <optional>
#include <string>
#include <vector>

namespace jiv::operator_notice {

/// The argument vector of the notice: the program, "inbox", "notify", then
/// "--pointer" and the pointer when given, then "--" so that a subject or text
/// beginning with "-" is never read as an option, then the two texts.
std::vector<std::string> notify_argv(const std::string& jiv_program, const std::string& subject,
                                     const std::string& text, const std::optional<std::string>& pointer);

/// Starts the notice with standard input, output and error closed; a detached
/// thread reaps the child. False (after one line on stderr) when it cannot start.
bool notify_operator_with(const std::string& jiv_program, const std::string& subject, const std::string& text,
                          const std::optional<std::string>& pointer);

}  // namespace jiv::operator_notice
