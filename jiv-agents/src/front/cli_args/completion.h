#pragma once
// Shell completion scripts generated from a declared command tree: each script
// walks the words typed so far down the tree and offers the visible commands and
// options of the node reached. Everything in them comes from the tree, which is
// fixed when the program is linked.

#include <string>
#include <string_view>

#include "front/cli_args/tree.h"

namespace jiv::front::cli_args {

/// The shells a script is generated for.
enum class CompletionShell { bash, zsh };

/// The completion script for `root` under the program name `program` (a plain word).
std::string completion_script(const Node& root, CompletionShell shell, std::string_view program);

}  // namespace jiv::front::cli_args
