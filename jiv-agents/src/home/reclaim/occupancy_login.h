#pragma once
// Which idle interactive login shells still hold a terminal: for each process id
// given, a login sh, bash or zsh with no children gets one row saying whether its
// terminal was active in the last day. It only observes; every row says `keep`.

#include <optional>
#include <span>
#include <string>

namespace jiv::occupancy_login {

/// Prints the rows of the qualifying processes in one write, in argument order; 0.
int run(std::span<const std::string> args);

/// The rows `run` prints, without printing them.
std::string rows(std::span<const std::string> args);

/// `ps -o <field> -p <pid>` trimmed; none when ps fails, times out or prints only blanks.
std::optional<std::string> ps_field(const std::string& field, const std::string& pid);

}  // namespace jiv::occupancy_login
