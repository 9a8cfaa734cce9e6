#pragma once
// Operator notices: a short line for the human at the machine, delivered by the
// `jiv` program's `inbox notify` verb, started detached, or waited for by a
// caller that must know the notice landed.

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

/// Runs the notice through `jiv_program` and waits for it, at most 15 s (the
/// process group is killed then): true when it exited 0; otherwise false after
/// "jiv-agents: operator notice unconfirmed ({program} inbox notify)" on stderr.
bool notify_operator_confirmed_with(const std::string& jiv_program, const std::string& kind,
                                    const std::string& message, const std::optional<std::string>& pointer);

/// A notice without memory, started through the located `jiv` and not waited
/// for: whether its command started.
bool notify_operator(const std::string& subject, const std::string& text, const std::optional<std::string>& pointer);

/// The same through the `jiv` program the evidence readers run.
bool notify_operator_confirmed(const std::string& kind, const std::string& message,
                               const std::optional<std::string>& pointer);

}  // namespace jiv::operator_notice
