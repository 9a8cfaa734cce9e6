#pragma once
// A branch's history read from three sides before a push: how far it is behind
// origin/main (and bringing origin/main in when its PR asks for it), whether
// its commits cite decisions no ruling carries, and whether origin/{branch}
// holds work the branch lacks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "pr/push/push_ctx.h"

namespace jiv::pr_push {

/// Commits on origin/main that HEAD lacks, or "unmeasured:{reason}:{detail}".
std::string behind(const std::string& git, const std::filesystem::path& cwd);

/// `git status --porcelain` trimmed; empty when git cannot run.
std::string porcelain(const std::string& git, const std::filesystem::path& cwd);

/// The current branch of the context's checkout, "HEAD" when git cannot run.
std::string current_branch_quoted(const PushCtx& ctx);

/// Origin/main brought in: "rebase" or "merge", or the exit code after the
/// refusal was printed on `err`.
struct Integration {
  std::string label;
  int code = 0;  ///< 0 when integrated
};
Integration integrate_origin_main(const std::string& git, const std::filesystem::path& cwd, std::ostream& err);

/// The decision ids known to the decision store, or why it cannot be read.
using KnownDecisions = std::function<Result<std::vector<std::string>, std::string>()>;

/// One failure per commit of a "%h%x1f%B%x1e" log that cites a decision id no
/// ruling carries; the store is read at most once, and only when some commit cites an id.
std::vector<std::string> commit_citation_failures(std::string_view log, const KnownDecisions& known);
std::vector<std::string> commit_citation_failures(std::string_view log);

void remote_only_refusal(std::string_view remote_ref, std::string_view branch, std::string_view what,
                         std::ostream& err);
void compare_fail(std::string_view remote_ref, std::string_view detail, std::ostream& err);

/// The checks against origin/{branch}: no commit by patch and no hand-made
/// merge only there. `code` 0 with the remote head (empty when there is none),
/// or 3 (refused) or 4 (could not compare) after the message was printed.
struct RemoteCheck {
  int code = 0;
  std::string head;
};
RemoteCheck remote_only_checks(const std::string& git, const std::filesystem::path& cwd, const std::string& branch,
                               std::ostream& err);

}  // namespace jiv::pr_push
