/*
 * Drives git through a rebase and prints one JSON report, whose exit code tells the caller what to
 * do next. run_rebase reads the words, then either fetches and enters phase_a or, with
 * "--continue", goes straight to phase_b_continue. Both phases list the unmerged files and pass
 * them through check_guardrails: refused conflicts abort the rebase, while the others leave it in
 * progress with code 42, to be resolved and continued by another run. Nothing is carried between
 * the runs except the state git keeps in the checkout.
 */
#include "pr/rebase/rebase.h"

#include <sys/wait.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_rebase {

using json_text::Json;

namespace {

// The lines of `text` split at "\n"; a final line end starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which has to outlive them. Empty lines inside the text
  // are kept: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Whole names only: "dev" is protected, "dev/login" is not.
bool protected_branch(std::string_view b) { return b == "main" || b == "master" || b == "dev" || b == "develop"; }

// The limit counts the lines kept, not the blank ones passed over, and kept lines are not trimmed.
std::vector<std::string> non_blank_lines(std::string_view text, std::size_t at_most = SIZE_MAX) {
  std::vector<std::string> lines;
  for (std::string_view line : split_lines(text)) {
    if (lines.size() >= at_most) break;
    if (!text::trim(line).empty()) lines.emplace_back(line);
  }
  return lines;
}

Json report(std::string_view status, const std::string& base) {
  Json r = Json::object();
  r["status"] = status;
  r["base"] = base;
  return r;
}

Json string_array(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

void line(std::ostream& err, std::string_view text) { err << text << '\n'; }

}  // namespace

// The error side is used only when git cannot be started. A failing exit code or a timeout still
// comes back as a GitResult, so a caller has to test both the result and its code.
Result<GitResult, std::string> run_git(const std::string& git, const std::vector<std::string>& args,
                                       const fs::path& cwd, bool echo, std::ostream& echo_to,
                                       std::uint64_t limit_secs) {
  bounded_cmd::Command cmd(git, args);
  cmd.cwd = cwd;
  cmd.env["GIT_EDITOR"] = "true";
  cmd.env["GIT_SEQUENCE_EDITOR"] = "true";
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!r) return Err("git spawn failed: " + r.error().text);
  GitResult g{text::utf8_lossy(r->out), r->exit_code().value_or(1), text::utf8_lossy(r->err)};
  if (r->timed_out) {
    // Set whatever the stopped process reported, so that a timeout cannot read as success. The
    // line added to the error names the subcommand, as in "git rebase timed out after 600s".
    g.code = 1;
    g.err += "git " + (args.empty() ? std::string() : args.front()) + " timed out after " +
             std::to_string(limit_secs) + "s\n";
  }
  if (echo) {
    if (!g.out.empty()) echo_to << g.out;
    if (!g.err.empty()) echo_to << g.err;
  }
  return g;
}

// A value means failure here, and no value means success. When git fails without a word the value
// is an empty string, which still counts as a failure for the caller.
std::optional<std::string> fetch_origin(const fs::path& cwd, const std::string& git) {
  std::ostringstream quiet;
  auto r = run_git(git, {"fetch", "origin", "--quiet"}, cwd, false, quiet);
  if (!r) return r.error();
  if (r->code == 0) return std::nullopt;
  const auto lines = split_lines(r->err);
  return lines.empty() ? std::string() : std::string(lines.front());
}

std::vector<std::string> conflict_files(const std::string& git, const fs::path& cwd) {
  std::ostringstream quiet;
  auto r = run_git(git, {"diff", "--name-only", "--diff-filter=U"}, cwd, false, quiet);
  if (!r) return {};
  return non_blank_lines(r->out);
}

std::size_t count_conflict_markers(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::ostringstream body;
  body << in.rdbuf();
  const std::string text = body.str();
  // A file that is not valid UTF-8 counts as having no markers, so binary conflicts do not reach
  // the mass conflict limit.
  if (in.bad() || !text::valid_utf8(text)) return 0;
  std::size_t n = 0;
  for (std::string_view l : split_lines(text))
    if (l.starts_with("<<<<<<< ")) ++n;
  return n;
}

// Returns a view into its argument: "web/yarn.lock" gives "yarn.lock", and a path without a slash
// comes back whole.
std::string_view basename(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Goes through the whole list instead of stopping at the first refusal, so every refused file is
// named. The single reason is that of the last refused file: a migration followed by a lock file
// reports both files with the lock file's reason. Rules on the name come first, and the file is
// read only when none of them matched.
std::optional<GuardrailRefusal> check_guardrails(const std::vector<std::string>& files, const fs::path& cwd) {
  GuardrailRefusal refusal;
  for (const auto& f : files) {
    const std::string_view p = f;
    const std::string_view name = basename(p);
    auto has = [&](std::string_view s) { return p.find(s) != std::string_view::npos; };
    std::optional<std::string> reason;
    if (has("/migrations/") || p.starts_with("migrations/") || p == "schema.prisma" || p.ends_with("/schema.prisma") ||
        p.starts_with("supabase/migrations/") || has("/supabase/migrations/") || (p.ends_with(".sql") && has("migration"))) {
      // A ".sql" file needs "migration" somewhere in its path: "db/migration_7.sql" is refused
      // here, "db/report.sql" is not.
      reason = "migration file in conflict";
    } else if (p == ".env" || has(".env.") || has("/secrets/") || p.starts_with("secrets/")) {
      reason = "secret or env file in conflict";
    } else if (name == "uv.lock" || name == "yarn.lock" || name == "Cargo.lock" || name == "poetry.lock" ||
               name == "Gemfile.lock" || name == "package-lock.json") {
      reason = "lock file in conflict - hand-resolution required";
    } else if (name == ".gitignore" || name == ".gitattributes") {
      reason = "git config file in conflict";
    } else if (const std::size_t n = count_conflict_markers(cwd / f); n >= 4) {
      // Git opens each conflict hunk with one such marker line, so three hunks still pass and four
      // are refused.
      reason = "mass conflicts (" + std::to_string(n) + " hunks) in " + f + " - design problem, not merge problem";
    }
    if (!reason) continue;
    refusal.reason = std::move(*reason);
    refusal.files.push_back(f);
  }
  if (refusal.files.empty()) return std::nullopt;
  return refusal;
}

Json needs_resolver_extra(const std::string& git, const std::vector<std::string>& files, const fs::path& cwd,
                          std::ostream& err) {
  Json extra = Json::object();
  extra["files"] = string_array(files);
  std::string preview;
  // If git cannot start, the preview stays empty and the file list is still reported.
  if (auto r = run_git(git, {"diff", "--cc"}, cwd, false, err)) {
    std::size_t n = 0;
    for (std::string_view l : split_lines(r->out)) {
      // n is compared before it is raised, so the 201st line ends the loop. Inside the body it
      // already counts the current line, which is why the first one gets no line break before it.
      if (n++ == 200) break;
      if (n > 1) preview += '\n';
      preview += l;
    }
  }
  extra["diff_preview"] = preview;
  return extra;
}

// The exit codes are 0 for a clean rebase, 2 for a dirty tree, 3 for a protected branch, 42 for
// conflicts left to a resolver and 1 for the rest. The status "refused" goes with two codes: 3
// before anything was touched, 1 when the guardrails stopped a rebase that had begun.
Outcome phase_a(const std::string& base, const fs::path& cwd, const std::string& git, std::ostream& err) {
  auto head = run_git(git, {"rev-parse", "--abbrev-ref", "HEAD"}, cwd, false, err);
  // If git cannot start, the name is empty and passes the branch test; the status run below then
  // stops the phase, because a failed start counts as dirty there.
  const std::string branch = head ? std::string(text::trim(head->out)) : std::string();
  if (protected_branch(branch)) {
    line(err, "Error: refusing to rebase on protected branch '" + branch + "'");
    Json r = report("refused", base);
    r["reason"] = "on protected branch '" + branch + "'";
    return {3, std::move(r)};
  }
  auto status = run_git(git, {"status", "--porcelain"}, cwd, false, err);
  // By default the porcelain listing includes untracked files, so a stray new file is enough to
  // stop here.
  if (!status || !text::trim(status->out).empty()) {
    line(err, "Error: working tree has uncommitted changes");
    Json r = report("dirty", base);
    r["reason"] = "working tree has uncommitted changes";
    return {2, std::move(r)};
  }
  // "--end-of-options" keeps a base that begins with "-" from being read as an option.
  auto rebase = run_git(git, {"rebase", "--end-of-options", base}, cwd, true, err, kRebaseStepSecs);
  if (rebase && rebase->code == 0) return {0, report("clean", base)};
  // Asked before any abort, because the abort clears the unmerged entries this list comes from.
  const auto files = conflict_files(git, cwd);
  if (files.empty()) {
    (void)run_git(git, {"rebase", "--abort"}, cwd, true, err);
    Json r = report("failed", base);
    r["reason"] = "rebase failed (non-conflict error)";
    return {1, std::move(r)};
  }
  // Only the string "fail" stops here; a missing setting or another value goes on to the
  // guardrails.
  const auto setting = agents_config::config_lookup(cwd, {"auto_merge", "conflict_resolution"});
  if (setting && setting->as_string() != nullptr && *setting->as_string() == "fail") {
    (void)run_git(git, {"rebase", "--abort"}, cwd, true, err);
    line(err, "conflict_resolution=fail; aborting rebase");
    Json r = report("failed", base);
    r["reason"] = "conflicts detected, conflict_resolution=fail";
    r["files"] = string_array(files);
    return {1, std::move(r)};
  }
  // Has to run while the rebase is still stopped: the markers are counted in the working files,
  // and the abort puts those back.
  if (auto refused = check_guardrails(files, cwd)) {
    line(err, "Guardrails refused auto-resolution");
    Json r = report("refused", base);
    r["reason"] = refused->reason;
    r["files"] = string_array(refused->files);
    (void)run_git(git, {"rebase", "--abort"}, cwd, true, err);
    return {1, std::move(r)};
  }
  // There is no abort on this path, since the resolver works in the stopped rebase and the second
  // phase continues it.
  line(err, "Conflicts detected; guardrails passed. Caller must invoke conflict-resolver agent.");
  Json r = report("needs_resolver", base);
  const Json extra = needs_resolver_extra(git, files, cwd, err);
  for (auto& [k, v] : extra.items()) r[k] = v;
  return {42, std::move(r)};
}

// Expects a rebase in progress with its conflicts already resolved and staged. The branch test of
// the first phase is not repeated, as HEAD is detached while git rebases.
Outcome phase_b_continue(const std::string& base, const fs::path& cwd, const std::string& git, std::ostream& err) {
  line(err, "Running git rebase --continue...");
  auto cont = run_git(git, {"rebase", "--continue"}, cwd, true, err, kRebaseStepSecs);
  const bool succeeded = cont && cont->code == 0;
  // Looked up whatever the exit code was, because continuing may stop again at a later commit.
  // Those new conflicts go through the same guardrails, and code 42 asks the caller for another
  // round.
  const auto files = conflict_files(git, cwd);
  if (!files.empty()) {
    if (auto refused = check_guardrails(files, cwd)) {
      line(err, "Guardrails refused during --continue phase");
      Json r = report("refused", base);
      r["reason"] = refused->reason;
      r["files"] = string_array(refused->files);
      (void)run_git(git, {"rebase", "--abort"}, cwd, true, err);
      return {1, std::move(r)};
    }
    Json r = report("needs_resolver", base);
    const Json extra = needs_resolver_extra(git, files, cwd, err);
  for (auto& [k, v] : extra.items()) r[k] = v;
    return {42, std::move(r)};
  }
  // No unmerged files are left at this point, so the failure has another cause. The rebase is not
  // aborted here.
  if (!succeeded) {
    Json r = report("failed", base);
    r["reason"] = "git rebase --continue failed";
    return {1, std::move(r)};
  }
  // The commits the branch now carries over its base ("--not" alone names no
  // positive revision, so git would list nothing).
  auto log = run_git(git, {"log", "--oneline", "HEAD", "--not", "--end-of-options", base}, cwd, false, err);
  Json r = report("resolved", base);
  // Holds at most 20 commits, newest first as git lists them. If the log cannot be run the list is
  // empty and the outcome is still "resolved".
  r["resolution_commits"] = string_array(log ? non_blank_lines(log->out, 20) : std::vector<std::string>());
  return {0, std::move(r)};
}

// The base is taken only in the joined form "--base=x", while the directory and the git program
// are separate words after their options. Words that match no option are passed over, and of a
// repeated option the last one counts.
int run_rebase(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string base = "origin/main";
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  std::string git = "git";
  bool cont = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--base=")) {
      // Skips the seven characters of "--base=".
      base = a.substr(7);
    } else if (a == "--cwd" && i + 1 < args.size()) {
      cwd = args[++i];
    } else if (a == "--git-bin" && i + 1 < args.size()) {
      git = args[++i];
    } else if (a == "--continue") {
      cont = true;
    }
  }
  Outcome o;
  // A continued run does not fetch, so the rebase goes on without this program moving the remote
  // branches under it.
  if (cont) {
    o = phase_b_continue(base, cwd, git, err);
  } else if (auto failed = fetch_origin(cwd, git)) {
    o.code = 1;
    o.report = report("fetch_failed", base);
    o.report["reason"] = *failed;
  } else {
    o = phase_a(base, cwd, git, err);
  }
  // The report is the only thing written to this stream. Git's echoed output and the notes go to
  // the other one, so a caller can parse this line as it is.
  out << json_text::compact_dumps(o.report, false) << '\n';
  if (o.code == 0)
    err << "note: if this rebase resolved a stale base the loop should have caught, tag it: jiv doctor event "
           "gate-escape stale-base --detail \"hand-rebase\"\n";
  return o.code;
}

int run_rebase(std::span<const std::string> args) { return run_rebase(args, std_streams::out(), std_streams::err()); }

}  // namespace jiv::pr_rebase
