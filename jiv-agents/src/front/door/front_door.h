#pragma once
// The jiv program's front door: every command line is routed in two stages, an
// ordered chain of word classifiers, then the declared command tree of `jiv` and
// `jiv mux`, to a `jiv-agents` child, an exec of `jiv-agents`, a worker lane, a
// verb handled here, or the Python front end. An agent's `jiv agents spawn`
// passes process admission before anything else.

#include <span>
#include <string>
#include <vector>

#include "front/cli_args/cli_args.h"

namespace jiv::front::door {

/// The route one command line takes.
struct FrontRole {
  enum class Kind {
    agents_child,   ///< run `jiv-agents` with `words` (prefix and tail) and wait
    agents_exec,    ///< replace this process with `jiv-agents` given `words`
    paths,          ///< the worker's paths lane with `words`
    law,            ///< the law verbs with the tail from the verb on
    doctor_cost,    ///< `doctor cost` with the tail after those two words
    doctor_event,   ///< `doctor event` with the words from its verb on
    agents_history,  ///< `agents history` with `--graph`: the words after those two
    agents_transcript,  ///< `agents transcript`: the words after those two
    config_defaults,  ///< `config get --defaults` with the words after "config get"
    setup_run,      ///< `config setup run` with the words after those three
    setup_autowire,  ///< `config setup auto-wire`, nothing after it
    decisions,      ///< `inbox decisions` with the tail from "decisions" on
    decide,         ///< `inbox decide` with the tail after "decide"
    backlog_list,   ///< `backlog list` run here with the words after those two
    board_render,   ///< `board-render` run here; its words change nothing
    not_built,      ///< a verb this jiv does not have yet: `label` names it
    alias_forward,  ///< the Python front end given `words`
    help,           ///< `label` on standard output, status 0
    refuse,         ///< `label` on standard error, status 2
    tree,           ///< the command tree's classification in `invocation`
    doctor_update,  ///< `doctor update` (or `update`) with the words after the verb
  };
  Kind kind = Kind::tree;
  std::string label;
  std::vector<std::string> words;
  cli_args::NativeInvocation invocation;
};

/// The route of an argument list (the words after the program name). Computing it
/// prints only the old-spelling notices and the tree's deprecation warnings.
FrontRole decide_role(std::span<const std::string> args);

/// The jiv program's entry: routes argv and returns the exit code (or never returns).
int main(int argc, char** argv);

}  // namespace jiv::front::door
