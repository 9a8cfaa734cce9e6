/*
 * Runs git as a child process and hands back its raw output, trailing newline included, for the
 * caller to trim and parse. Both queries share one helper, which folds a failed run, an
 * unsuccessful exit and output that is not UTF-8 into the same empty answer, so callers cannot
 * tell these apart.
 */
#include "home/paths/internal/git_query.h"

#include <cstdint>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::paths::internal {

namespace {

std::optional<std::string> git_output(const std::filesystem::path& p, std::vector<std::string> args,
                                      uint64_t timeout_secs) {
  std::vector<std::string> argv{"-C", p.native()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("git", argv), timeout_secs);
  if (!r || !r->success() || !text::valid_utf8(r->out)) return std::nullopt;
  return std::move(r->out);
}

}  // namespace

std::optional<std::string> git_show_toplevel(const std::filesystem::path& p) {
  // This quick query waits for git without a limit of its own.
  return git_output(p, {"rev-parse", "--show-toplevel"}, UINT64_MAX);
}

std::optional<std::string> git_worktree_list(const std::filesystem::path& p) {
  return git_output(p, {"worktree", "list", "--porcelain"}, 30);
}

}  // namespace jiv::paths::internal
