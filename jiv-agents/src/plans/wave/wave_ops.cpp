// `wave fork` and `wave join`: one worktree and branch per task of a parallel
// wave, and merging them back. Everything is checked before the first change.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <ostream>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "plans/plan_doc/codec.h"
#include "plans/wave/wave.h"

namespace jiv::wave {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage = "usage: jiv-agents wave check|fork|join ...\n";
// Answers an unknown subcommand, while the short form above answers an empty command line. A bad
// argument to fork or join prints neither, just one line naming the verb.
constexpr std::string_view kLongUsage =
    "usage: jiv-agents wave check <plan> [--repo <dir>] | fork <plan> --wave <n> [--task <id> ...] | join <plan> "
    "--wave <n> --base <sha> [--task <id> ...]\n";
// Both searched for and written by append_off_surface, so a change of wording would give summaries
// that hold the old heading a second section.
constexpr std::string_view kHeading = "## Off-surface writes";

// The error_code overload turns a working directory that has since been deleted into an error
// result instead of an exception.
Result<fs::path, std::string> current_dir() {
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  if (ec) return Err(ec.message());
  return p;
}

// Whether a status listing printed anything.
Result<bool, std::string> dirty(const fs::path& dir, const char* untracked) {
  // Porcelain status prints one line per changed path and nothing for a clean tree, so empty
  // output is the whole test. Ignored files are not listed; the caller's flag decides whether
  // untracked ones count.
  auto r = git(dir, {"status", "--porcelain", untracked});
  if (!r) return Err(r.error());
  // A failed status must not pass for a clean tree just because it printed nothing on standard
  // output.
  if (r->status != 0) return Err(std::string(text::trim(text::utf8_lossy(r->err))));
  return !r->out.empty();
}

// Keeps the strategy alive beside the chosen ids, because join_wave holds pointers to tasks inside
// it.
struct Selection {
  Strategy strategy;
  std::vector<std::string> ids;
};

// Shared by fork and join. Errors surface in a fixed order: plan, wave, task ids, then mode. The
// two-task minimum counts the tasks the wave declares, not those selected, so picking one task of
// a three-task wave is accepted.
Result<Selection, std::string> select_parallel(const OperationArgs& args, const fs::path& cwd, const char* verb) {
  // An absolute plan path replaces cwd in this join; a relative one is read from the directory the
  // command runs in.
  auto strategy = parse_strategy(cwd / args.plan);
  if (!strategy) return Err(strategy.error());
  auto wave = select_wave(strategy->waves, args.wave);
  if (!wave) return Err(wave.error());
  auto ids = selected_task_ids(**wave, args.tasks);
  if (!ids) return Err(ids.error());
  if ((*wave)->mode != "parallel" || (*wave)->tasks.size() < 2)
    return Err(fmt::format("wave {} requires a parallel wave with at least two tasks", verb));
  return Selection{std::move(*strategy), std::move(*ids)};
}

// Encodes what fork_wave has to do: reuse means create nothing, branch_exists means add a worktree
// on the existing branch, and neither means a new branch at the base. For a reused entry
// branch_exists stays false and is not consulted.
struct ForkEntry {
  std::string id;
  std::string branch;
  fs::path path;
  bool reuse = false;
  bool branch_exists = false;
};

// Runs only git queries and changes nothing, so fork_wave can decide every task before it creates
// the first worktree. Three situations are told apart: the expected path exists, the branch is
// checked out elsewhere, or it has no worktree.
Result<ForkEntry, std::string> decide_fork(const fs::path& top, const std::string& base, const std::string& id) {
  auto branch = task_branch(top, id);
  if (!branch) return Err(branch.error());
  auto path = task_worktree_path(top, id);
  if (!path) return Err(path.error());
  ForkEntry e{id, *branch, *path};
  auto holder = worktree_for_branch(top, *branch);
  if (!holder) return Err(holder.error());
  std::error_code ec;
  if (fs::exists(*path, ec)) {
    const std::string occupied = fmt::format("wave task worktree is occupied: {}", path->string());
    // A directory no worktree of the branch sits in is occupied whatever it holds;
    // only a worktree of the branch is asked which branch it has out.
    if (!*holder || **holder != *path) return Err(occupied);
    auto current = git_text(*path, {"branch", "--show-current"});
    if (!current) return Err(current.error());
    if (*current != *branch) return Err(occupied);
    // The branch may be ahead of the base, so repeating a fork after a task has committed work
    // keeps that work.
    if (!branch_descends_from(top, base, *branch))
      return Err(fmt::format("task {} branch does not descend from wave base", id));
    auto d = dirty(*path, "--untracked-files=all");
    if (!d) return Err(d.error());
    if (*d) return Err(fmt::format("task {} worktree has uncommitted changes", id));
    e.reuse = true;
    return e;
  }
  // The expected path is free but git has the branch checked out somewhere else. Git refuses a
  // second checkout of the same branch, so that worktree is adopted where it stands and its path
  // replaces the computed one.
  if (*holder) {
    auto current = git_text(**holder, {"branch", "--show-current"});
    if (!current) return Err(current.error());
    if (*current != *branch || !branch_descends_from(top, base, *branch))
      return Err(fmt::format("task {} existing worktree is not reusable: {}", id, (*holder)->string()));
    auto d = dirty(**holder, "--untracked-files=all");
    if (!d) return Err(d.error());
    if (*d) return Err(fmt::format("task {} worktree has uncommitted changes", id));
    e.path = **holder;
    e.reuse = true;
    return e;
  }
  // The full ref name keeps a tag or remote branch of the same name from matching. With --quiet
  // the exit status alone carries the answer.
  auto ref = git(top, {"show-ref", "--verify", "--quiet", "refs/heads/" + *branch});
  if (!ref) return Err(ref.error());
  e.branch_exists = ref->status == 0;
  if (e.branch_exists && !branch_descends_from(top, base, *branch))
    return Err(fmt::format("task {} branch does not descend from wave base", id));
  return e;
}

// Argument errors go to err with status 2. Failures while running go to out as a single "E" line,
// with status 1 for join and 2 for fork. Result lines are printed only after the whole operation
// succeeds, so they never mix with an error.
int operation(const std::vector<std::string>& args, bool join, std::ostream& out, std::ostream& err) {
  const char* verb = join ? "join" : "fork";
  auto parsed = parse_wave_operation_args(args, join);
  if (!parsed) {
    err << "wave " << verb << ": " << parsed.error() << "\n";
    return 2;
  }
  auto cwd = current_dir();
  // A failed directory lookup is wrapped in the same result type, so it leaves through the same
  // "E" line as a failed fork or join.
  auto lines = !cwd ? Result<std::vector<std::string>, std::string>(Err(cwd.error()))
               : join ? join_wave(*parsed, *cwd)
                      : fork_wave(*parsed, *cwd);
  if (!lines) {
    out << "E\t" << lines.error() << "\n";
    return join ? 1 : 2;
  }
  for (const auto& l : *lines) out << l << "\n";
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "check") return run_check(rest, current_dir(), out, err);
  if (args[0] == "fork") return operation(rest, false, out, err);
  if (args[0] == "join") return operation(rest, true, out, err);
  err << kLongUsage;
  return 2;
}

// Options are accepted as "--wave 1" and "--wave=1". A repeated --wave or --base takes the last
// value, while --task accumulates in order. The first word without a leading dash is the plan, and
// a second one is rejected.
Result<OperationArgs, std::string> parse_wave_operation_args(const std::vector<std::string>& args, bool join) {
  OperationArgs o;
  bool have_plan = false;
  std::optional<std::string> wave, base;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 == args.size();
    if (a == "--wave") {
      // A trailing --wave clears even an earlier value, so it ends in "--wave is required".
      // Otherwise the next word is taken whatever it looks like, a leading dash included.
      wave = last ? std::nullopt : std::optional<std::string>(args[++i]);
    } else if (a.starts_with("--wave=")) {
      wave = a.substr(7);
    } else if (a == "--base") {
      base = last ? std::nullopt : std::optional<std::string>(args[++i]);
    } else if (a.starts_with("--base=")) {
      base = a.substr(7);
    } else if (a == "--task") {
      if (last) return Err(std::string("--task requires a task id"));
      o.tasks.push_back(args[++i]);
    } else if (a.starts_with("--task=")) {
      o.tasks.push_back(a.substr(7));
    } else if (!a.starts_with("-") && !have_plan) {
      o.plan = a;
      have_plan = true;
    } else {
      return Err(fmt::format("unexpected wave argument: {}", a));
    }
  }
  if (!have_plan) return Err(std::string("plan path is required"));
  if (!wave) return Err(std::string("--wave is required"));
  // Fork also parses --base without demanding it; fork_wave takes its base from HEAD instead.
  if (join && !base) return Err(std::string("--base is required"));
  o.wave = *wave;
  o.base = base.value_or("");
  return o;
}

// Reads the porcelain worktree list, whose records are separated by blank lines. An empty optional
// means no worktree has the branch out, which is distinct from an error. Whole lines are compared,
// so feat-t1 does not match feat-t10.
Result<std::optional<fs::path>, std::string> worktree_for_branch(const fs::path& checkout, std::string_view branch) {
  auto r = git(checkout, {"worktree", "list", "--porcelain"});
  if (!r) return Err(r.error());
  if (r->status != 0) return Err(std::string(text::trim(text::utf8_lossy(r->err))));
  const std::string want = fmt::format("branch refs/heads/{}", branch);
  std::string_view all = r->out;
  while (true) {
    std::size_t cut = all.find("\n\n");
    std::string_view record = all.substr(0, cut);
    bool has_branch = false;
    std::optional<fs::path> path;
    // For "worktree /r\nbranch refs/heads/feat" the first newline is at 11, the path starts at
    // offset 9 and the next line at 12. The last record can end in a newline, leaving at equal to
    // the size; substr still allows that and yields an empty line.
    for (std::size_t at = 0; at <= record.size();) {
      std::size_t nl = record.find('\n', at);
      std::string_view line = record.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (line == want) has_branch = true;
      if (!path && line.starts_with("worktree ")) path = fs::path(std::string(line.substr(9)));
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    if (has_branch) return path;
    if (cut == std::string_view::npos) break;
    all.remove_prefix(cut + 2);
  }
  return std::optional<fs::path>();
}

// Git counts a commit as its own ancestor, so a branch still sitting at the base passes. A git
// failure reads as false, which makes callers refuse.
bool branch_descends_from(const fs::path& checkout, std::string_view base, std::string_view branch) {
  auto r = git(checkout, {"merge-base", "--is-ancestor", std::string(base), std::string(branch)});
  return r && r->status == 0;
}

void cleanup_created_wave_worktrees(const fs::path& checkout, const std::vector<CreatedWorktree>& created) {
  // Undone newest first, ignoring failures so that the caller's original error is the one
  // reported. The worktree goes before its branch because git will not delete a branch that is
  // checked out.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    (void)git(checkout, {"worktree", "remove", it->path.string()});
    if (it->created_branch) (void)git(checkout, {"branch", "-D", it->branch});
  }
}

// An empty optional means success, and a task without a verify command counts as passed.
std::optional<std::string> run_verify(const fs::path& dir, const Task& task) {
  if (task.verify.empty()) return std::nullopt;
  bounded_cmd::Command cmd("sh", {"-c", task.verify});
  cmd.cwd = dir;
  // Standard input is /dev/null: a verify command never waits on the operator's
  // terminal. The run is awaited to its end, as long as the check needs.
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), std::numeric_limits<uint64_t>::max());
  if (!r) {
    std::string why = r.error().os_error ? std::strerror(r.error().os_error) : r.error().text;
    // A command that had started and then broke off is reported like one that exited nonzero; the
    // system's reason is given only when it never started.
    if (r.error().started) return fmt::format("task {} verify failed: {}", task.id, task.verify);
    return fmt::format("task {} verify could not start: {}", task.id, why);
  }
  if (!r->success()) return fmt::format("task {} verify failed: {}", task.id, task.verify);
  return std::nullopt;
}

// Entries go to the end of the file, even when other sections follow the heading. An empty
// optional means success, and an empty list touches nothing on disk.
std::optional<std::string> append_off_surface(const fs::path& checkout, const std::vector<OffSurface>& writes) {
  if (writes.empty()) return std::nullopt;
  const fs::path dir = checkout / ".jiv";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  const fs::path file = dir / "SUMMARY.md";
  std::string text;
  {
    std::ifstream in(file, std::ios::binary);
    // A missing file leaves the text empty and so starts a new summary. A directory can open as a
    // stream on some platforms, so it is skipped here and left for the write below to report.
    if (in && !fs::is_directory(file, ec)) text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // An unterminated last line is ended first either way: a new entry never
  // runs on into the text before it.
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (text.find(kHeading) == std::string::npos) text += fmt::format("\n{}\n", kHeading);
  for (const auto& w : writes) text += fmt::format("- task {}: {}\n", w.task, w.path);
  // The whole new text goes to a temporary file beside it and then over it, so
  // a crash mid-write never truncates the sections already there.
  if (auto written = plan_doc::codec::atomic_write(file, text); !written)
    return fmt::format("could not update SUMMARY.md: {}", written.error());
  return std::nullopt;
}

// Checks the target, decides every entry, then creates. The result is a "B" line with the base
// commit, followed by one "O" line per selected task with its id, path and branch.
Result<std::vector<std::string>, std::string> fork_wave(const OperationArgs& args, const fs::path& cwd) {
  auto top_text = git_text(cwd, {"rev-parse", "--show-toplevel"});
  if (!top_text) return Err(top_text.error());
  const fs::path top(*top_text);
  auto git_dir = git_text(top, {"rev-parse", "--git-dir"});
  if (!git_dir) return Err(git_dir.error());
  auto common = git_text(top, {"rev-parse", "--git-common-dir"});
  if (!common) return Err(common.error());
  // The two directories are the same in the main checkout and differ in a linked worktree. Both
  // are asked from top because git may print them relative to where it runs.
  if (*git_dir == *common) return Err(std::string("wave fork requires a linked target worktree; main checkout refused"));
  // Untracked files are let through, since they do not affect worktrees made from commits. Edits
  // to tracked files would be absent from those worktrees.
  auto d = dirty(top, "--untracked-files=no");
  if (!d) return Err(d.error());
  if (*d) return Err(std::string("wave fork requires a clean target worktree"));
  auto sel = select_parallel(args, cwd, "fork");
  if (!sel) return Err(sel.error());
  auto base = git_text(top, {"rev-parse", "HEAD"});
  if (!base) return Err(base.error());

  std::vector<ForkEntry> entries;
  for (const auto& id : sel->ids) {
    auto e = decide_fork(top, *base, id);
    if (!e) return Err(e.error());
    entries.push_back(std::move(*e));
  }
  std::vector<std::string> lines{fmt::format("B\t{}", *base)};
  std::vector<CreatedWorktree> created;
  for (const auto& e : entries) {
    if (!e.reuse) {
      std::vector<std::string> add = e.branch_exists
                                         ? std::vector<std::string>{"worktree", "add", e.path.string(), e.branch}
                                         : std::vector<std::string>{"worktree", "add", "-b", e.branch, e.path.string(),
                                                                    *base};
      auto r = git(top, add);
      if (!r || r->status != 0) {
        cleanup_created_wave_worktrees(top, created);
        if (!r) return Err(r.error());
        return Err(fmt::format("could not create task {} worktree: {}", e.id, text::trim(text::utf8_lossy(r->err))));
      }
      // Recorded only after the add succeeded. The flag is false for a branch that already
      // existed, so a rollback removes its worktree but keeps the branch.
      created.push_back({e.path, e.branch, !e.branch_exists});
    }
    lines.push_back(fmt::format("O\t{}\t{}\t{}", e.id, e.path.string(), e.branch));
  }
  return lines;
}

// Runs in phases: check everything, merge each task, verify, write the summary, clean up. A merge
// conflict, failed verify or failed summary resets the target to the base; once clean-up starts,
// the merges stay.
Result<std::vector<std::string>, std::string> join_wave(const OperationArgs& args, const fs::path& cwd) {
  auto top_text = git_text(cwd, {"rev-parse", "--show-toplevel"});
  if (!top_text) return Err(top_text.error());
  const fs::path top(*top_text);
  auto sel = select_parallel(args, cwd, "join");
  if (!sel) return Err(sel.error());
  auto d = dirty(top, "--untracked-files=all");
  if (!d) return Err(d.error());
  if (*d) return Err(std::string("wave join requires a clean target worktree"));
  auto head = git_text(top, {"rev-parse", "HEAD"});
  if (!head) return Err(head.error());
  const std::string& base = args.base;
  // The comparison is textual, so an abbreviated hash is refused. It also guarantees that the
  // reset below returns to exactly the commit the target was on.
  if (*head != base) return Err(fmt::format("wave base moved: expected {}, found {}", base, *head));

  // The pointer refers into sel->strategy.tasks, which stays unchanged and alive until this
  // function returns.
  struct JoinEntry {
    const Task* task;
    std::string branch;
  };
  std::vector<JoinEntry> entries;
  std::vector<OffSurface> off;
  for (const auto& id : sel->ids) {
    auto t = sel->strategy.tasks.find(id);
    if (t == sel->strategy.tasks.end()) return Err(fmt::format("task {} is missing", id));
    auto branch = task_branch(top, id);
    if (!branch) return Err(branch.error());
    auto tip = git_text(top, {"rev-parse", "--verify", "refs/heads/" + *branch});
    if (!tip) return Err(fmt::format("task {} branch is missing: {}", id, tip.error()));
    auto wt = worktree_for_branch(top, *branch);
    if (!wt) return Err(wt.error());
    if (!*wt) return Err(fmt::format("task {} worktree is missing: {}", id, *branch));
    auto wd = dirty(**wt, "--untracked-files=all");
    if (!wd) return Err(wd.error());
    if (*wd) return Err(fmt::format("task {} worktree is dirty: {}", id, (*wt)->string()));
    if (*tip == base) return Err(fmt::format("task {} has no committed work", id));
    // Three dots compare the branch with its merge base, leaving out changes made only on the
    // target side. With -z, names arrive unquoted and separated by NUL, so spaces and newlines
    // survive.
    auto changed = git(top, {"diff", "-z", "--name-only", fmt::format("{}...{}", base, *branch)});
    if (!changed) return Err(changed.error());
    if (changed->status != 0) return Err(std::string(text::trim(text::utf8_lossy(changed->err))));
    for (const auto& name : nul_records(changed->out)) {
      std::string path = normalize(name);
      if (!path.empty() && !surface_covers(t->second.surface, path)) off.push_back({id, path});
    }
    entries.push_back({&t->second, *branch});
  }

  auto reset = [&] { (void)git(top, {"reset", "--hard", base}); };
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    // --no-ff makes a merge commit even where the first task could fast-forward, and --no-edit
    // keeps git from opening an editor.
    auto m = git(top, {"merge", "--no-ff", "--no-edit", e.branch});
    if (!m) return Err(m.error());
    if (m->status != 0) {
      std::string files;
      // The unmerged names must be read before the abort, which clears the conflict from the
      // index.
      if (auto u = git(top, {"diff", "-z", "--name-only", "--diff-filter=U"}); u && u->status == 0) {
        std::vector<std::string> names;
        for (auto& n : nul_records(u->out))
          if (!n.empty()) names.push_back(std::move(n));
        files = text::join(names, ", ");
      }
      (void)git(top, {"merge", "--abort"});
      // The abort undoes only the conflicting merge; this also drops the merges of the tasks
      // before it.
      reset();
      return Err(fmt::format("merge conflict: task {} ({})", e.task->id, files.empty() ? "unknown file" : files));
    }
    auto now = git_text(top, {"rev-parse", "HEAD"});
    if (!now) {
      reset();
      return Err(now.error());
    }
    lines.push_back(fmt::format("M\t{}\t{}", e.task->id, *now));
  }
  // Verification waits until all merges are in, so each command sees the combined tree and not its
  // own task's work alone.
  for (const auto& e : entries) {
    if (auto failed = run_verify(top, *e.task)) {
      reset();
      return Err(*failed);
    }
  }
  if (auto failed = append_off_surface(top, off)) {
    reset();
    return Err(*failed);
  }
  // From here errors are returned without a reset. Some tasks may already be cleaned up, and their
  // work now lives in the target's merges.
  for (const auto& e : entries) {
    auto wt = worktree_for_branch(top, e.branch);
    if (!wt) return Err(wt.error());
    if (*wt) {
      // Without --force git refuses a worktree that is locked or has changes. It must be gone
      // before the branch can be deleted, and -d then insists that the branch is merged.
      auto r = git(top, {"worktree", "remove", (*wt)->string()});
      if (!r) return Err(r.error());
      if (r->status != 0) return Err(fmt::format("could not remove task worktree {}", (*wt)->string()));
    }
    auto b = git(top, {"branch", "-d", e.branch});
    if (!b) return Err(b.error());
    if (b->status != 0) return Err(fmt::format("could not remove merged task branch {}", e.branch));
  }
  for (const auto& o : off) lines.push_back(fmt::format("OFF\t{}\t{}", o.task, o.path));
  return lines;
}

}  // namespace jiv::wave
