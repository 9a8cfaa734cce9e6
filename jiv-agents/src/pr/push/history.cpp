/*
 * Asks git about a branch through child processes and turns the text it prints into counts,
 * labels, exit codes and refusal messages. The functions read the origin/ refs as they stand in
 * the local checkout, so a caller has to fetch before relying on them. Where a function gives a
 * code, 3 means the push is refused and 4 means something could not be read, and the message is
 * already on the stream. One function moves the branch, so results read before it describe the old
 * HEAD and must be read again.
 */
#include "pr/push/history.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ostream>

#include "base/text/text.h"
#include "gates/ruling_evidence/ruling_evidence.h"
#include "pr/push/gh_checks.h"
#include "pr/push/run_labeled.h"
#include "pr/rebase/rebase.h"

namespace jiv::pr_push {

namespace fs = std::filesystem;

namespace {

constexpr auto kHistoryGitLimit = std::chrono::seconds(60);

Result<LabeledOutput, std::string> git_run(const std::string& git, const fs::path& cwd,
                                           const std::vector<std::string>& args) {
  return run_labeled("pr-push", git, args, cwd, kHistoryGitLimit);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Empty text counts as not numeric, so a git that prints nothing never passes for a count.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Without a newline `nl` is npos, substr takes the rest, and the loop ends after that piece.
    // "a\n\n b" gives "a" and "b".
    const std::size_t nl = text.find('\n');
    const std::string_view line = text::trim(text.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs of whitespace count as one separator, so no empty word comes out. The cast matters because
// isspace is undefined for negative char values.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

constexpr std::string_view kMergeHint =
    "The branch already merges origin/main, so the verb merged instead of rebasing; the merge was aborted. Merge "
    "origin/main by hand, resolve, commit, then re-run the push.";

std::string rebase_hint(std::string_view status) {
  if (status == "dirty") return "Commit or stash the working-tree changes, then re-run the push.";
  if (status == "refused")
    return "The rebase was aborted (a guardrail refused auto-resolution); resolve by hand, then re-run the push.";
  if (status == "needs_resolver")
    return "Resolve the conflicts, then run `jiv do pr rebase --continue`, and re-run the push.";
  // Also the answer for "?", which integrate_origin_main passes when the report holds no status
  // string.
  return "The rebase was aborted; rebase by hand, then re-run the push.";
}

}  // namespace

std::string behind(const std::string& git, const fs::path& cwd) {
  // Two dots select what origin/main reaches and HEAD does not. Three dots would count both sides.
  auto r = git_run(git, cwd, {"rev-list", "--count", "HEAD..origin/main"});
  if (!r) return "unmeasured:read-failed:" + r.error();
  if (!r->success) return "unmeasured:git-failed:" + trimmed(r->err);
  const std::string out = trimmed(r->out);
  if (all_digits(out)) return out;
  return "unmeasured:non-numeric-output:" + out;
}

std::string porcelain(const std::string& git, const fs::path& cwd) {
  auto r = git_run(git, cwd, {"status", "--porcelain"});
  // Trimming also strips the leading space of a first line such as " M a.txt", so test the result
  // for emptiness and don't read status columns from it.
  return r ? trimmed(r->out) : std::string();
}

std::string current_branch_quoted(const PushCtx& ctx) {
  auto r = git_run(ctx.git_bin, ctx.cwd, {"rev-parse", "--abbrev-ref", "HEAD"});
  return r ? trimmed(r->out) : std::string("HEAD");
}

Integration integrate_origin_main(const std::string& git, const fs::path& cwd, std::ostream& err) {
  // This count picks the strategy: a plain git rebase flattens merge commits, so a branch that
  // holds one gets a merge instead. Until the count is known nothing has been changed, which is
  // why the failures below can say so.
  auto merges = git_run(git, cwd, {"rev-list", "--merges", "--count", "origin/main..HEAD"});
  const std::string lead = "pr-push: could not count merge commits on the branch (";
  if (!merges) {
    err << lead << merges.error() << "); nothing moved\n";
    return {"", 4};
  }
  if (!merges->success) {
    err << lead << "git failed: " << trimmed(merges->err) << "); nothing moved\n";
    return {"", 4};
  }
  const std::string count_text = trimmed(merges->out);
  const auto count = text::parse_decimal<std::uint64_t>(count_text);
  if (!count) {
    err << lead << "non-numeric output: " << count_text << "); nothing moved\n";
    return {"", 4};
  }
  const std::string refusal = "pr-push: the branch is not safely rebasable onto origin/main (status ";
  if (*count > 0) {
    auto merged = git_run(git, cwd, {"merge", "--no-edit", "origin/main"});
    if (!merged) {
      err << refusal << "merge_failed). " << kMergeHint << " (" << merged.error() << ")\n";
      return {"", 3};
    }
    if (merged->success) return {"merge", 0};
    // The conflicted paths must be read before the abort, because the abort clears the unmerged
    // index entries that name them.
    const auto files = pr_rebase::conflict_files(git, cwd);
    (void)git_run(git, cwd, {"merge", "--abort"});
    if (!files.empty())
      err << refusal << "merge_conflict; files: " << text::join(files, ", ") << "). " << kMergeHint << "\n";
    else
      err << refusal << "merge_failed). " << kMergeHint << "\n";
    return {"", 3};
  }
  const pr_rebase::Outcome o = pr_rebase::phase_a("origin/main", cwd, git, err);
  if (o.code == 0) return {"rebase", 0};
  const auto status = o.report.find("status");
  // The report is JSON, so each field is checked for its type before use. A missing status becomes
  // "?" and still yields a full message.
  const std::string status_text = status != o.report.end() && status->is_string() ? status->get<std::string>() : "?";
  std::vector<std::string> files;
  if (auto f = o.report.find("files"); f != o.report.end() && f->is_array())
    for (const auto& item : *f)
      if (item.is_string()) files.push_back(item.get<std::string>());
  const std::string joined = text::join(files, ", ");
  err << refusal << status_text << (joined.empty() ? "" : "; files: " + joined) << "). " << rebase_hint(status_text)
      << "\n";
  return {"", 3};
}

std::vector<std::string> commit_citation_failures(std::string_view log, const KnownDecisions& known) {
  // Two layers: an empty optional means the store was not asked yet, an error inside means it was
  // asked and failed. Keeping the error stops a second read for the next commit.
  std::optional<Result<std::vector<std::string>, std::string>> store;
  std::vector<std::string> failures;
  std::size_t at = 0;
  while (at <= log.size()) {
    // Without a further separator `end` is the log's size, and `at` then passes it and stops the
    // loop. For "a\x1e" + "b", size 3, `end` is 1 then 3 and `at` is 2 then 4.
    const std::size_t end = std::min(log.find('\x1e', at), log.size());
    const std::string_view record = text::trim(log.substr(at, end - at));
    at = end + 1;
    if (record.empty()) continue;
    const std::string sha(text::trim(record.substr(0, record.find('\x1f'))));
    if (!evidence::cites_decision_id(record)) continue;
    if (!store) store = known();
    // An unreadable store makes a failure for each citing commit, so a citation that could not be
    // checked never passes.
    std::vector<std::string> texts = *store ? evidence::check_decision_citations_against(record, **store)
                                            : std::vector<std::string>{evidence::unreadable_store_text(store->error())};
    if (texts.empty()) continue;
    failures.push_back("commit " + sha + " cites a decision id no ruling carries: " + text::join(texts, "; ") +
                       ". Reword that commit message, then re-run the push.");
  }
  return failures;
}

std::vector<std::string> commit_citation_failures(std::string_view log) {
  return commit_citation_failures(log, [] { return evidence::known_decision_ids(); });
}

void remote_only_refusal(std::string_view remote_ref, std::string_view branch, std::string_view what,
                         std::ostream& err) {
  err << "pr-push: " << remote_ref << " carries commits this branch lacks: " << what
      << ". Integrate them with git pull --rebase origin " << branch << ", then re-run the push. Nothing pushed.\n";
}

void compare_fail(std::string_view remote_ref, std::string_view detail, std::ostream& err) {
  // A detail of nothing but whitespace is replaced by a fixed text, so the brackets are never left
  // blank.
  err << "pr-push: could not compare with " << remote_ref << " ("
      << (text::trim(detail).empty() ? std::string_view("compare read failed") : detail) << "); nothing pushed\n";
}

// Works in two passes: ordinary commits are compared by patch, then merges by the tree they
// produce. The first finding ends the check, and `head` is filled in from the moment it is known.
RemoteCheck remote_only_checks(const std::string& git, const fs::path& cwd, const std::string& branch,
                               std::ostream& err) {
  const std::string remote = "origin/" + branch;
  auto head_read = git_run(git, cwd, {"rev-parse", "--verify", "--quiet", remote});
  const std::string head = head_read && head_read->success ? trimmed(head_read->out) : std::string();
  if (head.empty()) return {0, ""};
  const std::string range = "HEAD..." + remote;
  // Three dots take both sides since the fork point, --right-only keeps the remote's, and
  // --cherry-pick drops those whose patch the local side also has. A rebased branch therefore
  // passes although its commit ids changed.
  auto only = read_remote(git, cwd, {"log", "--cherry-pick", "--right-only", "--no-merges", "--format=%h", range});
  if (!only.success) {
    compare_fail(remote, only.err, err);
    return {4, head};
  }
  if (const auto commits = non_blank_lines(only.out); !commits.empty()) {
    remote_only_refusal(remote, branch, text::join(commits, " "), err);
    return {3, head};
  }
  auto merges = read_remote(git, cwd, {"log", "--right-only", "--format=%H %P", "--merges", range});
  if (!merges.success) {
    compare_fail(remote, merges.err, err);
    return {4, head};
  }
  for (const auto& line : non_blank_lines(merges.out)) {
    const auto parts = words(line);
    const std::string& sha = parts.front();
    // A two-parent merge prints three words: its id and both parents. An octopus merge prints four
    // or more and is refused, since the replay below takes two sides.
    if (parts.size() != 3) {
      remote_only_refusal(remote, branch, "merge " + sha, err);
      return {3, head};
    }
    // Replays the merge without touching the working tree. Git prints the tree id first even when
    // there are conflicts, and then exits nonzero. So no id means the replay failed, while an id
    // with a failure means someone had to resolve conflicts.
    auto tree = read_remote(git, cwd, {"merge-tree", "--write-tree", parts[1], parts[2]});
    const std::string clean_tree = trimmed(tree.out.substr(0, tree.out.find('\n')));
    if (clean_tree.empty()) {
      compare_fail(remote, tree.err, err);
      return {4, head};
    }
    if (!tree.success) {
      remote_only_refusal(remote, branch, "the hand-resolved merge " + sha, err);
      return {3, head};
    }
    auto actual = read_remote(git, cwd, {"rev-parse", sha + "^{tree}"});
    if (!actual.success) {
      compare_fail(remote, actual.err, err);
      return {4, head};
    }
    // Equal trees mean the merge adds nothing beyond its two parents, so dropping it loses no
    // work. Any difference is content that exists only in the merge commit.
    if (trimmed(actual.out) != clean_tree) {
      remote_only_refusal(remote, branch, "the hand-resolved merge " + sha, err);
      return {3, head};
    }
  }
  return {0, head};
}

}  // namespace jiv::pr_push
