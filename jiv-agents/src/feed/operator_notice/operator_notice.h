#pragma once
// Operator notices: a short line for the human at the machine, delivered by the
// `jiv` program's `inbox notify` verb, started detached, or waited for by a
// caller that must know the notice landed.

#include <cstdint>
#include <filesystem>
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

/// How long a confirmed notice is waited for.
inline constexpr std::uint64_t kConfirmBoundSecs = 15;

/// Runs the notice through `jiv_program` and waits for it, at most `bound_s`
/// (the process group is killed then): true when it exited 0. A run that could
/// not be carried out (no such program, a failed wait) is false after
/// "jiv-agents: operator notice unconfirmed ({program} inbox notify)" on
/// stderr; one that failed or outlived the bound is false without a word.
bool notify_operator_confirmed_with(const std::string& jiv_program, const std::string& kind,
                                    const std::string& message, const std::optional<std::string>& pointer,
                                    std::uint64_t bound_s = kConfirmBoundSecs);

/// The standard output of `program` with `args`, run in `cwd` in a group of its
/// own with standard input from the null device, when it exits within `secs`
/// whatever its status (empty when the output is not UTF-8). None when it
/// cannot start, cannot be waited for, or is still running at the deadline: its
/// whole group is killed then, so a grandchild cannot keep the pipe open.
std::optional<std::string> run_captured(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd, std::uint64_t secs);

/// A notice without memory, started through the located `jiv` and not waited
/// for: whether its command started.
bool notify_operator(const std::string& subject, const std::string& text, const std::optional<std::string>& pointer);

/// The same through the `jiv` program the evidence readers run.
bool notify_operator_confirmed(const std::string& kind, const std::string& message,
                               const std::optional<std::string>& pointer);

}  // namespace jiv::operator_notice
