#pragma once
// Whether a worktree may be reaped, judged with the product's own stores, and
// the `worktree-reapable` verb that prints the judgement as one line.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "registry/cleanup/worktree_reapable.h"

namespace jiv::worktree_verdict {

/// The finished-work lookups over the graph of the agents home, the default
/// claim store and this thread's reading of the registry.
worktree_reapable::ReapableReaders production_readers();

/// The judgement of `path` with the production lookups.
worktree_reapable::Verdict reapable_opts(const std::filesystem::path& path, bool allow_unborn, bool done_node);

/// The verdict's one line (with its line feed), as the verb prints it for `path`.
std::string verdict_line(const worktree_reapable::Verdict& verdict, const std::filesystem::path& path);

/// `worktree-reapable <path> [--allow-unborn] [--done-node]`: 0 when reapable,
/// 1 when not, 2 on bad arguments (one line on `err`).
int run_client(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
/// The same on the process's standard streams.
int run_client(const std::vector<std::string>& words);

}  // namespace jiv::worktree_verdict
