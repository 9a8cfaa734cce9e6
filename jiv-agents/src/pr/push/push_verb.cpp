/*
 * Takes a branch through a fixed row of gates and pushes it if they all pass. run_push reads the
 * arguments, fetches, integrates origin/main when the pull request's state asks for it, and checks
 * commit messages, tests, the remote branch and running checks; guarded_push then looks at the
 * checks again and pushes. Later gates judge the commits as they are after integration, so the
 * order matters. Exit codes are 0 for pushed, 1 for a red preflight, 2 for a run in flight, 3 for
 * a refusal and 4 for a read or push that failed.
 */
#include "pr/push/push_verb.h"

#include <chrono>
#include <optional>
#include <ostream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "pr/push/history.h"
#include "pr/push/run_labeled.h"
#include "pr/push/stamps.h"
#include "pr/rebase/rebase.h"
#include "pr/test_delta/test_delta.h"
#include "pr/worktree/worktree.h"

namespace jiv::pr_push {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr auto kVerbGitLimit = std::chrono::seconds(60);

bool protected_branch(std::string_view b) { return b == "main" || b == "master" || b == "dev" || b == "develop"; }

std::string read_branch(const PushCtx& ctx) {
  auto r = run_labeled("pr-push", ctx.git_bin, {"rev-parse", "--abbrev-ref", "HEAD"}, ctx.cwd, kVerbGitLimit);
  return r ? std::string(text::trim(r->out)) : std::string();
}

// Check names and GitHub's answers are outside text: their control characters
// are shown, never sent to the terminal.
std::string shown(std::string_view s, text::LineFeeds lf = text::LineFeeds::Escape) {
  return text::visible_controls(s, lf);
}

std::string flight_line(const Flight& f) {
  return "pr-push: a run is in flight on the remote head, nothing pushed: check '" + shown(f.check) + "' job " +
         f.job.value_or("?") + ".\n";
}

// The optional members tell "not given" from "given", and run_push branches on that. The plain
// strings start with usable program names.
struct VerbArgs {
  std::optional<std::string> pr, cwd, in_flight_branch;
  std::string gh = "gh", git = "git", jiv = "jiv";
  std::optional<std::string> stamps_dir;
  bool preflight = false, force_ci_cancel = false;
};

// Nothing, or the usage text.
std::optional<std::string> parse(std::span<const std::string> args, VerbArgs& v) {
  // A flag that takes a value points one of the two pointers at its target, and the shared code
  // below moves `i` past the value. In "--pr 12 --preflight" the 12 is consumed with --pr and the
  // loop goes on at --preflight. The value is taken as it stands, even if it starts with a dash.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string>* value = nullptr;
    std::string* plain = nullptr;
    if (a == "--pr") value = &v.pr;
    else if (a == "--cwd") value = &v.cwd;
    else if (a == "--in-flight") value = &v.in_flight_branch;
    else if (a == "--stamps-dir") value = &v.stamps_dir;
    else if (a == "--gh-bin") plain = &v.gh;
    else if (a == "--git-bin") plain = &v.git;
    else if (a == "--jiv-bin") plain = &v.jiv;
    if (value != nullptr || plain != nullptr) {
      if (i + 1 == args.size()) return a + " needs a value";
      if (value != nullptr) *value = args[++i];
      else *plain = args[++i];
      continue;
    }
    if (a == "--preflight") v.preflight = true;
    else if (a == "--no-preflight") continue;
    else if (a == "--force-ci-cancel") v.force_ci_cancel = true;
    else if (a.starts_with("-")) return "unknown flag: " + a;
  }
  return std::nullopt;
}

// Answers with one JSON line, and with 0 for no run, 2 for a run and 4 for a failed read. A red
// run also gives 2, so a caller has to look at "red" to tell them apart.
int query(const PushCtx& ctx, const std::string& branch, std::ostream& out) {
  Json answer = Json::object();
  answer["branch"] = branch;
  // The full ref path keeps a tag or local branch of a similar name from matching.
  auto r = run_labeled("pr-push-in-flight", ctx.git_bin,
                       {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch}, ctx.cwd, kVerbGitLimit);
  // Holds `answer` by reference, so it prints whatever fields were set by the time it is called.
  auto print = [&](int code) {
    out << json_text::compact_dumps(answer, false) << '\n';
    return code;
  };
  if (!r) {
    answer["head"] = "";
    answer["error"] = r.error();
    return print(4);
  }
  const std::string head = r->success ? std::string(text::trim(r->out)) : std::string();
  answer["head"] = head;
  // No remote-tracking branch means no remote head that a run could belong to, so the checks are
  // not asked.
  if (head.empty()) {
    answer["in_flight"] = false;
    return print(0);
  }
  auto f = in_flight(ctx, branch, head);
  if (!f) {
    answer["error"] = f.error();
    return print(4);
  }
  if (!*f) {
    answer["in_flight"] = false;
    return print(0);
  }
  answer["in_flight"] = true;
  answer["check"] = (*f)->check;
  answer["job"] = (*f)->job ? Json((*f)->job.value()) : Json(nullptr);
  answer["red"] = (*f)->red;
  return print(2);
}

}  // namespace

// The last step before the remote changes. It returns what happened as one of several types and
// leaves exit codes to run_push; the messages it writes itself are about failed cancels.
PushOutcome guarded_push(const PushCtx& ctx, const std::string& head, std::ostream& err) {
  const std::string branch = read_branch(ctx);
  if (protected_branch(branch)) return Failed{"refusing to push the protected branch '" + branch + "'"};
  std::string ci;
  if (ctx.force_ci_cancel) {
    emit_bypass_row(ctx);
    ci = "bypassed";
  } else {
    // Asked again although run_push has asked already: a preflight may have taken a while, and a
    // run can have started since.
    auto f = in_flight(ctx, current_branch_quoted(ctx), head);
    if (!f) return ChecksUnreadable{f.error()};
    if (!*f) {
      ci = "settled";
    } else if (!(*f)->red) {
      return InFlight{**f};
    } else {
      // A red run has already failed, so it does not hold the push back. Each of its runs is
      // cancelled first, and a cancel that fails is reported without stopping the push.
      for (std::uint64_t id : (*f)->run_ids) {
        auto done = gh_api(ctx.gh_bin, ctx.cwd, "repos/{owner}/{repo}/actions/runs/" + std::to_string(id) + "/cancel",
                           {"-X", "POST"});
        if (!done) err << "pr-push: cancel of run " << id << " failed (" << shown(done.error()) << "); pushing anyway\n";
      }
      emit_bypass_row(ctx);
      ci = "red-cancel";
    }
  }
  std::vector<std::string> push{"push", "--set-upstream", "origin", "HEAD:" + branch};
  // For branch "feat" and lease "abc" this gives --force-with-lease=refs/heads/feat:abc. Git then
  // replaces the remote branch only if it still points at abc, so commits pushed since the
  // comparison are not overwritten. Without a lease it is a plain push, which git rejects if it is
  // not a fast-forward.
  if (ctx.lease) push.push_back("--force-with-lease=refs/heads/" + branch + ":" + *ctx.lease);
  auto pushed = run_labeled("pr-push", ctx.git_bin, push, ctx.cwd, kVerbGitLimit);
  if (!pushed) return Failed{pushed.error()};
  if (!pushed->success) return Failed{pushed->err};
  // Reached only after git reported success, so a failed push leaves no stamp.
  write_stamp(ctx);
  // The push is done by now, so a failure to start git here gives an empty sha and not a failed
  // outcome.
  auto short_sha = run_labeled("pr-push", ctx.git_bin, {"rev-parse", "--short", "HEAD"}, ctx.cwd, kVerbGitLimit);
  return Pushed{short_sha ? std::string(text::trim(short_sha->out)) : std::string(), ci};
}

// The gates run from cheap to costly where the order is free, and each one returns at once with
// its message printed. The success line goes to `out`, refusals and errors to `err`.
int run_push(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  VerbArgs v;
  if (auto usage = parse(args, v)) {
    err << "pr-push: " << *usage << '\n';
    return 4;
  }
  PushCtx ctx;
  ctx.git_bin = v.git;
  ctx.gh_bin = v.gh;
  ctx.jiv_bin = v.jiv;
  ctx.force_ci_cancel = v.force_ci_cancel;
  ctx.stamps_dir = v.stamps_dir ? fs::path(*v.stamps_dir) : default_stamps_dir();
  if (v.cwd) {
    ctx.cwd = *v.cwd;
  } else {
    std::error_code ec;
    ctx.cwd = fs::current_path(ec);
    if (ec) ctx.cwd = ".";
  }
  // The resolved worktree replaces any directory chosen above. If it cannot be found the call
  // stops, because going on would push whatever the caller has checked out.
  if (v.pr) {
    auto wt = pr_worktree::resolve_pr_with_timeout(ctx.cwd, *v.pr, ctx.gh_bin, 30);
    if (!wt) {
      err << "pr-push: " << shown(wt.error()) << "; refusing to use the caller checkout\n";
      return 4;
    }
    ctx.cwd = *wt;
  }
  // A query leaves before the fetch and the gates, so it changes nothing and answers for the
  // remote head the checkout already knows.
  if (v.in_flight_branch) return query(ctx, *v.in_flight_branch, out);

  const std::string branch = read_branch(ctx);
  if (protected_branch(branch)) {
    err << "pr-push: refusing to push the protected branch '" << branch << "'\n";
    return 3;
  }
  // Must come before integration, which rewrites or merges the branch and needs a tree without
  // pending changes.
  if (!porcelain(ctx.git_bin, ctx.cwd).empty()) {
    err << "pr-push: refusing: working tree has uncommitted changes\n";
    return 3;
  }
  // Everything below compares with origin/main and origin/ plus the branch name, so stale refs
  // would make those answers wrong.
  if (auto failed = pr_rebase::fetch_origin(ctx.cwd, ctx.git_bin)) {
    err << "pr-push: git fetch origin failed: " << shown(*failed) << '\n';
    return 4;
  }
  const std::string behind_before = behind(ctx.git_bin, ctx.cwd);
  std::string integration = "none";
  // An "unmeasured:" text also differs from "0", so a failed count still leads to asking for the
  // merge state. Being behind is not enough to integrate: the state must be "behind" or "dirty",
  // otherwise the count is just reported.
  if (behind_before != "0") {
    const auto state = pr_merge_state(ctx.gh_bin, ctx.cwd, branch);
    if (state && (*state == "behind" || *state == "dirty")) {
      const Integration done = integrate_origin_main(ctx.git_bin, ctx.cwd, err);
      if (done.code != 0) return done.code;
      integration = done.label;
    }
  }
  // Measured again because integration moves HEAD. A branch two commits behind can report
  // behind-before=2 and behind-after=0.
  const std::string behind_after = behind(ctx.git_bin, ctx.cwd);

  // Message bodies contain newlines, so control characters mark the fields and records that
  // commit_citation_failures splits on. Change the format and the parser together. It is read
  // after integration, since a rebase gives commits new ids.
  auto log = run_labeled("pr-push", ctx.git_bin, {"log", "--format=%h%x1f%B%x1e", "origin/main..HEAD"}, ctx.cwd,
                         kVerbGitLimit);
  if (!log || !log->success) {
    err << "pr-push: the commit-log read failed: " << (log ? std::string(text::trim(log->err)) : log.error()) << '\n';
    return 4;
  }
  if (const auto failures = commit_citation_failures(log->out); !failures.empty()) {
    for (const auto& f : failures) err << "pr-push: refusing: " << f << '\n';
    return 3;
  }

  // Two layers again: an error means the delta could not be read and gives 4, while a value inside
  // a good result is the reason for a refusal and gives 3.
  auto delta = test_delta::shrink_only_gate(ctx.git_bin, ctx.cwd, "origin/main", test_delta::max_net_new(ctx.cwd));
  if (!delta) {
    err << "pr-push: could not read the test delta (" << delta.error() << "); nothing pushed\n";
    return 4;
  }
  if (*delta) {
    err << "pr-push: refusing: " << **delta << '\n';
    return 3;
  }

  const RemoteCheck remote = remote_only_checks(ctx.git_bin, ctx.cwd, branch, err);
  if (remote.code != 0) return remote.code;
  // The head that was just compared becomes the lease, which ties the push to the state that was
  // checked. With no remote branch the lease stays unset.
  if (!remote.head.empty()) ctx.lease = remote.head;

  // Asked before the preflight so that a run in flight ends the call without that wait. A red run
  // passes here and is dealt with in guarded_push.
  if (!ctx.force_ci_cancel) {
    auto f = in_flight(ctx, branch, remote.head);
    if (!f) {
      err << "pr-push: could not read checks (" << shown(f.error()) << "); nothing pushed\n";
      return 4;
    }
    if (*f && !(*f)->red) {
      err << flight_line(**f);
      return 2;
    }
  }

  std::string preflight = "skipped";
  if (v.preflight) {
    // Having no runner is not a failure: the push goes on and the final line says "absent", which
    // is different from "skipped" when no preflight was asked for.
    if (auto runner = resolve_preflight_runner(ctx.git_bin, ctx.cwd)) {
      const PreflightRun run = run_preflight(*runner, ctx.cwd);
      if (!run.passed) {
        err << "pr-push: preflight is red; nothing pushed\n" << run.err;
        return 1;
      }
      preflight = "full";
    } else {
      preflight = "absent";
    }
  }

  const PushOutcome outcome = guarded_push(ctx, remote.head, err);
  if (const auto* p = std::get_if<Pushed>(&outcome)) {
    out << "pr-push: origin/main behind-before=" << behind_before << " behind-after=" << behind_after
        << " integrate=" << integration << " preflight=" << preflight << " ci=" << p->ci << " sha=" << p->short_sha
        << " pushed=1\n";
    return 0;
  }
  if (const auto* f = std::get_if<InFlight>(&outcome)) {
    err << flight_line(f->flight);
    return 2;
  }
  if (const auto* c = std::get_if<ChecksUnreadable>(&outcome)) {
    err << "pr-push: could not re-read checks (" << shown(c->error) << "); nothing pushed\n";
    return 4;
  }
  // The other outcomes have returned by now, so std::get finds a Failed. Git's error often spans
  // several lines, so line feeds are kept while other control characters are made visible.
  err << "pr-push: the push failed: " << shown(text::trim(std::get<Failed>(outcome).text), text::LineFeeds::Keep)
      << '\n';
  return 4;
}

int run_push(std::span<const std::string> args) { return run_push(args, std_streams::out(), std_streams::err()); }

}  // namespace jiv::pr_push
