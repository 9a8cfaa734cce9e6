#pragma once
// The `backlog` fast verb: the field migration verbs run here; the rest of the
// backlog command group is refused until its router lands.

#include "cli/entry/entry.h"

namespace jiv::entry {

/// `backlog <word> ...`: the migration verbs, else the pending refusal.
int run_backlog(Words rest);

}  // namespace jiv::entry
