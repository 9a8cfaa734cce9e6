/*
 * Saves uncommitted work when a session ends, as a commit on the current branch or on a new wip/
 * branch. The entry point first rules out directories with nothing to save or with an unfinished
 * merge or rebase, then chooses. On the default branch, a detached HEAD or a canonical checkout,
 * the work is built into a commit through a temporary index, so neither the checked-out branch nor
 * the real index moves. Elsewhere it is staged and committed in place. Each git step must succeed
 * before the next; a failure is printed and gives no result.
 */
#include "session/finalize/wip_rescue.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "pr_watch/canonical_check/canonical_check.h"
#include "session/finalize/front_end.h"
#include "session/finalize/messages.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::finalize::wip {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSummaryLines = 20;
constexpr std::size_t kTokenChars = 40;

std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The first non-blank line of what a refusing git or hook printed: the one line
// the rescue's failure message carries.
std::string first_line(std::string_view bytes) {
  // The lines are views into this string, so it has to outlive the loop; the line found is copied
  // out.
  const std::string text = text::utf8_lossy(bytes);
  for (std::string_view line : split_lines(text))
    if (std::string_view t = text::trim(line); !t.empty()) return std::string(t);
  return {};
}

// One git run in `dir` within its step's limit; a run cut short comes back timed out.
Result<bounded_cmd::Output, bounded_cmd::Error> git_run(const fs::path& dir, std::vector<std::string> args,
                                                        const std::optional<fs::path>& index, unsigned limit_secs) {
  bounded_cmd::Command cmd("git", std::move(args));
  cmd.cwd = dir;
  // With GIT_INDEX_FILE set, git stages into that file and leaves the repository's own index as it
  // was.
  if (index) cmd.env["GIT_INDEX_FILE"] = index->string();
  return bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
}

// Why a finished git step failed, for its message: the line it printed, or its time-out.
std::string failure_detail(const Result<bounded_cmd::Output, bounded_cmd::Error>& run, unsigned limit_secs) {
  // The order matters: there is output to look at only when the run started. Standard error is
  // preferred, and standard output is used only when the former is empty.
  if (!run) return run.error().message();
  if (run->timed_out) return "timed out after " + std::to_string(limit_secs) + "s";
  return first_line(run->err.empty() ? run->out : run->err);
}

std::string with_detail(std::string message, const std::string& detail) {
  return detail.empty() ? message : message + ": " + detail;
}

bool path_exists(const fs::path& p) {
  // The link itself is looked at, so a dangling link counts as present. A path that cannot be
  // examined counts as absent.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool mid_operation(const fs::path& dir) {
  for (const char* marker : {"MERGE_HEAD", "CHERRY_PICK_HEAD", "rebase-merge", "rebase-apply"}) {
    // Git is asked for the location because in a linked worktree .git is a file and these markers
    // lie elsewhere. An answer that cannot be had is treated as no marker.
    auto answer = finalize::git_capture(dir, {"rev-parse", "--git-path", marker});
    if (!answer) continue;
    // Joining with an absolute path yields that path alone, so relative and absolute answers both
    // work.
    if (path_exists(dir / fs::path(*answer))) return true;
  }
  return false;
}

// The temporary index, removed on every way out of the rescue once it may exist.
class TempIndex {
 public:
  // Also removes a file left under the same name, since git would otherwise start from its stale
  // entries.
  explicit TempIndex(fs::path path) : path_(std::move(path)) { drop(); }
  ~TempIndex() { drop(); }
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  const fs::path& path() const { return path_; }

 private:
  void drop() {
    // The error code form keeps the destructor from throwing; a file that is already gone is no
    // problem.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  fs::path path_;
};

// Creates a commit object without moving any branch. Without a parent the commit becomes a root
// commit, as needed in a repository that has none yet.
std::optional<std::string> commit_tree(const fs::path& dir, const fs::path& index, const std::string& tree,
                                       const std::optional<std::string>& parent, const std::string& message) {
  std::vector<std::string> args{"commit-tree", tree};
  if (parent) {
    args.emplace_back("-p");
    args.push_back(*parent);
  }
  args.emplace_back("-m");
  args.push_back(message);
  auto id = git_with_temp_index(dir, index, args);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<WipRescue> rescue_to_branch(const fs::path& dir, std::string_view reason, std::string_view session_id,
                                          const std::string& message) {
  const std::string session_token = branch_token(session_id);
  const std::string reason_token = branch_token(reason);
  auto parent = finalize::git_capture(dir, {"rev-parse", "--verify", "-q", "HEAD"});
  // No parent means HEAD names no commit yet; read-tree is then skipped and the index starts out
  // empty.
  if (parent && parent->empty()) parent.reset();

  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // Declared before the first git step, so that every return below removes the file. The process
  // id keeps two rescues with the same tokens apart.
  TempIndex index(tmp /
                  ("jiv-wip-index-" + session_token + "-" + reason_token + "-" + std::to_string(::getpid()) + ".idx"));

  // Loading HEAD first keeps tracked files that an ignore rule matches: starting from an empty
  // index, add -A would skip them and the rescue commit would appear to delete them.
  if (parent && !git_with_temp_index(dir, index.path(), {"read-tree", "HEAD"})) {
    say("finalize: WIP rescue read-tree failed");
    return std::nullopt;
  }
  if (!git_with_temp_index(dir, index.path(), {"add", "-A"})) {
    say("finalize: WIP rescue git add failed");
    return std::nullopt;
  }
  auto tree = git_with_temp_index(dir, index.path(), {"write-tree"});
  if (!tree || tree->empty()) {
    say("finalize: WIP rescue write-tree failed");
    return std::nullopt;
  }
  // commit-tree runs no hooks, so the repository's pre-commit hook is run here on
  // exactly the tree the branch will carry; its refusal stops the rescue.
  auto hook = git_run(dir, {"hook", "run", "--ignore-missing", "pre-commit"}, index.path(), kHookStepSecs);
  if (!hook || !hook->success()) {
    say(with_detail("finalize: WIP rescue refused by the pre-commit hook", failure_detail(hook, kHookStepSecs)));
    return std::nullopt;
  }
  // This first commit only supplies an id for the branch name: an id starting 1a2b3c4d gives
  // wip/<session>-<reason>-1a2b3c4d. The message of the second commit can then name the branch,
  // and it is the second commit that the branch points to and the caller receives.
  auto first = commit_tree(dir, index.path(), *tree, parent, message);
  if (!first) {
    say("finalize: WIP rescue commit-tree failed");
    return std::nullopt;
  }
  const std::string branch = "wip/" + session_token + "-" + reason_token + "-" + first->substr(0, 8);
  auto second = commit_tree(dir, index.path(), *tree, parent,
                            message + "\n\nRescued to branch " + branch + "; the checked-out branch was not moved.");
  if (!second) {
    say("finalize: WIP rescue commit-tree failed");
    return std::nullopt;
  }
  // Without a force option git refuses a name that is taken, so an earlier rescue is not
  // overwritten.
  if (!git_with_temp_index(dir, index.path(), {"branch", branch, *second})) {
    say("finalize: WIP rescue branch " + branch + " create failed");
    return std::nullopt;
  }
  say("finalize: rescued uncommitted work to branch " + branch + "; " + dir.string() + " left unmoved (" +
      std::string(reason) + ")");
  return WipRescue{*second, branch};
}

}  // namespace

// Drops unsuitable characters instead of replacing them, so "a b/c:1" becomes "abc1". The limit of
// 40 counts kept characters, and the result may be empty.
std::string branch_token(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (out.size() == kTokenChars) break;
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string change_summary(std::string_view porcelain) {
  const std::vector<std::string_view> lines = split_lines(text::trim(porcelain));
  std::string out;
  for (std::size_t i = 0; i < lines.size() && i < kSummaryLines; ++i) {
    if (i) out += "; ";
    out += lines[i];
  }
  // With 23 changed paths the first 20 are listed, followed by "; +3 more".
  if (lines.size() > kSummaryLines) out += "; +" + std::to_string(lines.size() - kSummaryLines) + " more";
  return out;
}

std::string checkpoint_message(std::string_view reason, std::string_view landed) {
  return "WIP: session terminated (" + std::string(reason) +
         ") with uncommitted work\n\nAuto-committed by the terminal WIP-commit gate so a killed worker never loses "
         "in-flight work. Not reviewed, not tested - treat as a checkpoint, not a finished change.\n\nLanded:\n" +
         std::string(landed);
}

// None stands for a step that did not start or did not succeed. A step that succeeds silently
// gives an empty string, so callers that need an id must check for that too.
std::optional<std::string> git_with_temp_index(const fs::path& dir, const fs::path& index,
                                               const std::vector<std::string>& args) {
  auto run = git_run(dir, args, index, kGitStepSecs);
  if (!run || !run->success()) return std::nullopt;
  return rtrim(text::utf8_lossy(run->out));
}

// Works on the real index and branch, unlike the rescue to a branch. Once the add has succeeded, a
// refused commit leaves the changes staged; nothing here takes them back.
std::optional<WipRescue> commit_wip_in_place(const fs::path& dir, std::string_view reason, std::string_view landed) {
  auto add = git_run(dir, {"add", "-A"}, std::nullopt, kGitStepSecs);
  if (add) pass_through(*add);
  if (!add || !add->success()) {
    say("finalize: WIP git add failed; leaving worktree dirty");
    return std::nullopt;
  }
  // The repository's hooks and signing rules decide; a refusal is final.
  auto commit = git_run(dir, {"commit", "-q", "-m", checkpoint_message(reason, landed)}, std::nullopt, kHookStepSecs);
  if (!commit || !commit->success()) {
    say(with_detail("finalize: WIP git commit failed", failure_detail(commit, kHookStepSecs)));
    return std::nullopt;
  }
  auto head = finalize::git_capture(dir, {"rev-parse", "HEAD"});
  if (!head || head->empty()) return std::nullopt;
  say("finalize: WIP commit " + *head + " saved uncommitted work (" + std::string(reason) + ")");
  return WipRescue{*head, std::nullopt};
}

std::optional<WipRescue> commit_wip_if_dirty(const fs::path& dir, std::string_view reason,
                                             std::string_view session_id) {
  // Exceptions, for instance from a path operation, end in a printed line, so a failed rescue does
  // not break the caller's shutdown.
  try {
    // Accepts .git as a directory or as a file, which is how a linked worktree has it. A
    // subdirectory of a repository does not qualify.
    if (!path_exists(dir / ".git")) return std::nullopt;
    // Adding everything now would mark conflicted files as resolved, and a commit could conclude
    // the operation half done.
    if (mid_operation(dir)) {
      say("finalize: worktree is mid-merge/rebase; skipping WIP rescue commit (" + std::string(reason) + ")");
      return std::nullopt;
    }
    auto status = finalize::git_capture(dir, {"status", "--porcelain"});
    if (!status || text::trim(*status).empty()) return std::nullopt;
    const std::string message = checkpoint_message(reason, change_summary(*status));

    auto branch = finalize::git_capture(dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    bool on_default = true;  // a detached HEAD has no branch of its own to move
    if (branch) {
      auto def = canonical_check::default_branch(dir);
      // When the default branch cannot be determined the answer is no, and the canonical-checkout
      // test below decides alone.
      on_default = def && *def == *branch;
    }
    // Either condition is enough: a canonical checkout on a feature branch is rescued to a
    // separate branch as well.
    if (on_default || canonical_check::is_canonical_checkout(dir))
      return rescue_to_branch(dir, reason, session_id, message);
    return commit_wip_in_place(dir, reason, change_summary(*status));
  } catch (const std::exception& e) {
    say(std::string("finalize: WIP rescue failed: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace jiv::finalize::wip
