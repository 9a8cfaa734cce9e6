/*
 * Copies the words into owned strings for the backlog router.
 */
#include "cli/entry/backlog_verb.h"

#include "backlog/cli/cli.h"

namespace jiv::entry {

int run_backlog(Words rest) { return backlog::cli::run(std::vector<std::string>(rest.begin(), rest.end())); }

}  // namespace jiv::entry
