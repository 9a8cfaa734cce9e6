/*
 * Builds the text a user's zsh or bash sources: the prompt-mark snippet from mux_pty, then a
 * completion script generated from the command tree. shell_init checks the shell's name first,
 * builds and checks the whole text, and only then prints it, either raw or as one JSON object. For
 * both shells the generated completer gets a fallback to the shell's default completion, by a
 * wrapper function in zsh and by complete options in bash.
 */
#include "mux/cli/shell_init.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "front/cli_args/cli_args.h"
#include "front/cli_args/completion.h"
#include "mux/pty/pty.h"

namespace jiv::mux_cli {

namespace cli_args = front::cli_args;

namespace completion {

// Any name other than "zsh" gives the bash script; shell_init has already refused other shells by
// then.
std::string generate(const std::string& shell) {
  return cli_args::completion_script(cli_args::front_command(),
                                     shell == "zsh" ? cli_args::CompletionShell::zsh : cli_args::CompletionShell::bash,
                                     "jiv");
}

// The generated _jiv is copied to _jiv_native and then redefined as a wrapper, so the copy must
// come before the new definition. Past the second word, as in "jiv mux <word>" where CURRENT is 3,
// the wrapper calls the native completer; at the second word it does so only if that word exactly
// matches a listed root.
std::string zsh_script() {
  std::vector<std::string> roots;
  for (const auto& s : cli_args::front_command().subs)
    if (std::string_view(s.name) != "help") roots.emplace_back(s.name);
  std::sort(roots.begin(), roots.end());
  std::string list;
  for (const auto& r : roots) list += (list.empty() ? "" : " ") + r;
  // The verbs `jiv` hands on to its front end are not in the tree, so any other
  // root word completes as the shell would complete it anyway.
  return "if (( $+functions[compdef] )); then\n" + generate("zsh") +
         "functions[_jiv_native]=$functions[_jiv]\n"
         "local -a _jiv_native_roots\n"
         "_jiv_native_roots=(" +
         list +
         ")\n"
         "_jiv() {\n"
         "  if (( CURRENT > 2 )) || (( ${_jiv_native_roots[(Ie)$words[2]]} )); then\n"
         "    _jiv_native \"$@\"\n"
         "  else\n"
         "    _default\n"
         "  fi\n"
         "}\n"
         "fi\n";
}

}  // namespace completion

int shell_init(const std::optional<std::string>& shell, bool json) {
  if (!shell) {
    std::fprintf(stderr, "jiv mux shell-init: needs a shell argument: zsh|bash\n");
    return 2;
  }
  if (*shell != "zsh" && *shell != "bash") {
    std::fprintf(stderr, "jiv mux shell-init: unsupported shell %s; supported: zsh, bash\n",
                 text::debug_quoted(*shell).c_str());
    return 2;
  }
  const bool zsh = *shell == "zsh";
  const std::string snippet = zsh ? mux_pty::kZshMarks : mux_pty::kBashMarks;
  // The bash line comes after the generated script because the last complete for a command
  // replaces earlier ones.
  const std::string script = zsh ? completion::zsh_script()
                                 : completion::generate("bash") +
                                       "# Unknown root words fall back to the shell's default completion (the\n"
                                       "# Python surface is not in the native tree yet).\n"
                                       "complete -o default -o bashdefault -F _jiv jiv\n";
  // Checked before anything is written, so a failure leaves stdout empty and nothing half-printed
  // gets sourced.
  if (!text::valid_utf8(script)) {
    std::fprintf(stderr, "jiv mux shell-init: completion script is UTF-8\n");
    return 1;
  }
  if (json) {
    json_text::Json o = json_text::Json::object();
    o["shell"] = *shell;
    o["snippet"] = snippet;
    o["completion"] = script;
    std::printf("%s\n", json_text::compact_dumps(o, false).c_str());
  } else {
    // fputs adds no newline, so the raw output is exactly the snippet followed by the completion.
    std::fputs(snippet.c_str(), stdout);
    std::fputs(script.c_str(), stdout);
  }
  return 0;
}

}  // namespace jiv::mux_cli
