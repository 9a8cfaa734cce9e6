#pragma once
// The `style-check` verb (`jiv doctor lint style`): one body, whole files or the
// door receipt, with the mechanical rewrites under --fix.

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

namespace jiv::backlog::style_check {

/// The verb over `args` (the words after it); returns the exit status.
int run_cli(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err);

/// The verb on the process's own streams.
int run_style_check(std::span<const std::string> args);

/// The receipt of inputs skipped by a style exception; nothing for none.
void style_skip_receipt(const std::vector<std::string>& paths, std::ostream& to);

}  // namespace jiv::backlog::style_check
