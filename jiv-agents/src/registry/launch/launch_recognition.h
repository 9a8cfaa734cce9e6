#pragma once
// Recognising agent launches in a shell command: a harness run in the background or
// headless ("claude --bg …", "codex exec …", "gemini -p …") or the spawn verb
// ("jiv-agents spawn …", "jiv agents spawn …"). The command is split into words the
// way a shell does (quotes, escapes, separators) and each simple command examined.
// Nothing here reports an error: odd input yields no launch.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::launch_record {

/// One agent start found in a command.
struct Launch {
  std::string harness;              ///< the harness that runs the child
  std::optional<std::string> name;  ///< the agent name given on the command line
  std::optional<std::string> node;  ///< the backlog node the child works on
  std::string cwd;                  ///< the child's directory, not canonicalised
  bool operator==(const Launch&) const = default;
};

/// The cheap pre-filter run on every Bash command: a harness or "spawn" substring,
/// or a word that is exactly "pi". Allocates nothing.
bool may_launch(std::string_view command);

/// The launches of a command, in order; `cwd` is the launcher's working directory.
std::vector<Launch> parse_command(std::string_view command, std::string_view cwd);

/// The value of the first occurrence of any of `names`: the next word, or for a
/// "--" name the text after "name=". Nothing when absent or the flag is last.
std::optional<std::string> flag_value(const std::vector<std::string>& words,
                                      std::initializer_list<std::string_view> names);

/// The words that are neither flags, flag values nor redirections.
std::vector<std::string> positionals(const std::vector<std::string>& words);

/// `arg` resolved against `base` without normalising: absolute as is, "~/" under HOME, else joined.
std::string join_cwd(std::string_view base, std::string_view arg);

/// The resolved path (links, "." and ".." gone), or the text less trailing "/" when it cannot be resolved.
std::string canonical(std::string_view path);

/// The calling child agent's own launch name: "name" of $CLAUDE_JOB_DIR/state.json, else JIV_AGENT_SELF.
std::optional<std::string> child_name_from_env();

}  // namespace jiv::launch_record
