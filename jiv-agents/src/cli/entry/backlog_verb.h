#pragma once
// The `backlog` fast verb: every word after it goes to the backlog router.

#include "cli/entry/entry.h"

namespace jiv::entry {

/// `backlog <word> ...`: the router's exit code (a forwarded verb does not return).
int run_backlog(Words rest);

}  // namespace jiv::entry
