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

/// One token: a word with its quoting removed, or an operator (`op`). A quoted
/// word that spells an operator (`'&&'`, `">"`) stays a word, so a guard tells
/// the two apart by `op`, never by the text alone.
struct Token : std::string {
  bool op = false;
  Token() = default;
  Token(std::string text, bool is_op = false) : std::string(std::move(text)), op(is_op) {}
  Token(const char* text) : std::string(text) {}
};

/// A token list.
using Tokens = std::vector<Token>;

/// True when `t` is the operator spelt `spelling` (never a word of that text).
inline bool is_op(const Token& t, std::string_view spelling) { return t.op && t == spelling; }

/// The deepest group that may be opened.
inline constexpr unsigned kMaxGroupDepth = 127;

/// True when `t` is an operator that ends one command and starts the next
/// (`&&`, `||`, `;;`, `;`, `&` or a newline), never a word spelt like one.
bool ends_command(const Token& t);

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

}  // namespace jiv::lead_guard
