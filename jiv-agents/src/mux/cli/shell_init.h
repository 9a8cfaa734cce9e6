#pragma once
// `jiv mux shell-init`: what an operator adds to an interactive zsh or bash rc
// outside the mux, so its prompts carry the OSC 133 marks the mux cuts command
// blocks by, followed by the completion of `jiv`. The text is fixed: nothing the
// user typed is folded into it.

#include <optional>
#include <string>

namespace jiv::mux_cli {

/// `jiv mux shell-init [<shell>] [--json]`; returns the exit code.
int shell_init(const std::optional<std::string>& shell, bool json);

namespace completion {

/// The completion script of the `jiv` command tree for "bash" or "zsh".
std::string generate(const std::string& shell);

/// The zsh completion: the generated script, used only for words the tree knows.
std::string zsh_script();

}  // namespace completion

}  // namespace jiv::mux_cli
