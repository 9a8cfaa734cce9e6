#pragma once
// The `terminals` verb: the termination reasons that count as delivery, printed
// for scripts and the front end so that no other program keeps its own list.

#include <span>
#include <string>

namespace jiv::terminal_vocab {

/// The verb with the words after it: `{"delivered": [...]}` on stdout and 0, or 2
/// for any word.
int run_terminals(std::span<const std::string> words);

}  // namespace jiv::terminal_vocab
