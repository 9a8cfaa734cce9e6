#pragma once
// The files a shell command would write, read from its lexed tokens.

#include <string>
#include <vector>

#include "base/shell_lex/lexer.h"

namespace jiv::lead_guard {

/// The files the command of `tokens` would write: redirection targets and the
/// file arguments of the writing commands, in order, /dev paths left out.
std::vector<std::string> write_targets(const Tokens& tokens);

}  // namespace jiv::lead_guard
