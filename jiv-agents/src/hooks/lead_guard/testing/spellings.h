#pragma once
// Other spellings of a shell command that the shell reads as the same command,
// so a guard's tests can hold each of them to the plain form's verdict.

#include <string>
#include <string_view>
#include <vector>

namespace jiv::testing {

/// `plain` itself, then `plain` spelled as the shell also reads it where the
/// spelling applies (a trailing comment holding an apostrophe, a line
/// continuation inside the first word, the first word's first letter as a
/// `$'...'` escape, the whole command fed to bash as an ANSI-C quoted
/// here-string, and fed to bash as a here-document that is never closed), then
/// the caller's own spellings `more`.
std::vector<std::string> shell_spellings(std::string_view plain, const std::vector<std::string>& more = {});

}  // namespace jiv::testing
