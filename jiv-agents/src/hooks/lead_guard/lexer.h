#pragma once
// The shell command lexer: command text to a flat token list of words (quoting
// removed) and operators, read as the shell reads it: comments, line
// continuations and `$'...'` escapes included. Commands inside substitutions,
// and in here-documents and here-strings fed to a shell, are lexed too and
// follow the command line's own tokens, so a guard that scans the list sees
// them. The lexing is pure: no files, environment or clock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::lead_guard {

/// A token list.
using Tokens = std::vector<std::string>;

/// The deepest group that may be opened.
inline constexpr unsigned kMaxGroupDepth = 127;

/// The tokens of `text`, each substitution's own tokens after a newline token;
/// none for text that is cut off (open quote, substitution or group) or nested too deep.
std::optional<Tokens> lex_at_depth(std::string_view text, unsigned depth);

/// What a guard says of a command it cannot read before it lets the command pass.
inline constexpr std::string_view kUnreadable =
    "command not judged: it cannot be read to its end (an open quote, substitution or group, or nesting too deep); "
    "allowing";

/// True when `command` cannot be lexed, after the line "<guard>: " and `kUnreadable`
/// on standard error: a guard lets such a command pass, but never silently.
bool say_if_unreadable(std::string_view guard, std::string_view command);

/// The files the command of `tokens` would write: redirection targets and the
/// file arguments of the writing commands, in order, /dev paths left out.
std::vector<std::string> write_targets(const Tokens& tokens);

}  // namespace jiv::lead_guard
