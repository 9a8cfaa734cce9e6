#pragma once
// POSIX shell quoting of single arguments, the one form every printed command line uses.

#include <string>
#include <string_view>
#include <vector>

namespace jiv::shell_quote {

/// "''" for the empty text; unchanged when made only of ASCII letters, digits and
/// @ % + , - . / : = _; otherwise wrapped in single quotes, each inner single
/// quote written as '"'"'.
std::string shlex_quote(std::string_view arg);

/// Always wrapped in single quotes, each inner single quote written as '\'' (the
/// POSIX form); for words handed to a shell on another machine, quoted whatever they hold.
std::string posix_quote(std::string_view arg);

/// Every element quoted, joined with single spaces.
std::string join_quoted(const std::vector<std::string>& argv);

}  // namespace jiv::shell_quote
