/*
 * Turns a command tree into a shell case table plus a small bash or zsh driver around it. arms()
 * recurses over the visible nodes to write the table, and completion_script() wraps it in a words
 * function that both drivers call, first per typed word to find the deepest known path, then once
 * more for the words to offer there. The program name is pasted unquoted into function names, so
 * it has to be a plain word.
 */
#include "front/cli_args/completion.h"

#include <vector>

namespace jiv::front::cli_args {

namespace {

// One case arm per visible node: its path of names below the root, and the
// words offered there.
void arms(const Node& node, const std::string& path, std::string& out) {
  std::string words;
  auto add = [&](std::string_view w) { words += (words.empty() ? "" : " ") + std::string(w); };
  for (const Node& s : node.subs)
    if (!s.hidden) add(s.name);
  for (const Opt& o : node.opts)
    if (!o.hidden) add("--" + std::string(o.name));
  add("--help");
  out += "    \"" + path + "\") printf '%s\\n' '" + words + "' ;;\n";
  // The root has the empty path, so its child is keyed "svc" and the grandchild "svc stop", with
  // no leading blank. Skipping a hidden node skips its whole subtree.
  for (const Node& s : node.subs)
    if (!s.hidden) arms(s, path.empty() ? s.name : path + " " + s.name, out);
}

}  // namespace

std::string completion_script(const Node& root, CompletionShell shell, std::string_view program) {
  const std::string p(program);
  const std::string words_fn = "_" + p + "_words";
  std::string table = words_fn + "() {\n  case \"$1\" in\n";
  arms(root, "", table);
  table += "    *) return 1 ;;\n  esac\n}\n";
  // The walk keeps the deepest path the tree knows; option words and values
  // leave it where it is.
  if (shell == CompletionShell::bash)
    return table + "_" + p + "() {\n" +
           "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" at=\"\" next i\n"
           "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
           "    next=\"${at:+$at }${COMP_WORDS[i]}\"\n"
           "    " +
           words_fn +
           " \"$next\" >/dev/null && at=\"$next\"\n"
           "  done\n"
           "  COMPREPLY=($(compgen -W \"$(" +
           words_fn +
           " \"$at\")\" -- \"$cur\"))\n"
           "}\n"
           "complete -F _" +
           p + " " + p + "\n";
  // zsh arrays count from 1 and words[1] is the program, so the walk starts at 2 where bash starts
  // at 1. The ${=...} form asks for word splitting, which zsh does not do by default.
  return "#compdef " + p + "\n" + table + "_" + p + "() {\n" +
         "  local at=\"\" next i\n"
         "  local -a offered\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    next=\"${at:+$at }${words[i]}\"\n"
         "    " +
         words_fn +
         " \"$next\" >/dev/null && at=\"$next\"\n"
         "  done\n"
         "  offered=(${=\"$(" +
         words_fn +
         " \"$at\")\"})\n"
         "  compadd -- $offered\n"
         "}\n"
         "compdef _" +
         p + " " + p + "\n";
}

}  // namespace jiv::front::cli_args
