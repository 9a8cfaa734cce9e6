/*
 * Runs the outside commands of the probes under a time limit and turns their results into values
 * that can be judged. Commands built here go through probe_run, either by way of the runner that
 * command_runner returns or, for the merge script, directly. The git and gh helpers take the
 * runner as a parameter, so a caller decides how commands are run. A failed command gives them an
 * empty or false result, which the callers must treat as no answer.
 */
#include "merge/probes/probe_run.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "base/regex/regex_engine.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::gate_probes {

std::string stream_text(std::string bytes) {
  // A stream that is not UTF-8 is no reading at all: the probes compare texts,
  // and a mangled text could match where the real one would not.
  if (!text::valid_utf8(bytes)) return {};
  return bytes;
}

// There are three outcomes. Nothing is returned if the child did not start, a default output if it
// started but could not be followed, and otherwise its texts and status.
std::optional<ProbeOutput> probe_run(bounded_cmd::Command cmd, std::uint64_t limit_secs) {
  // The runner kills the child's whole group at the limit and drains for a
  // bounded time after; a descendant that outlives a child which exited keeps
  // the decision waiting only `kPipeLingerSecs` more.
  cmd.linger_after_exit = std::chrono::seconds(kPipeLingerSecs);
  // Standard error is captured, because the probes quote it in their verdicts.
  cmd.inherit_stderr = false;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), limit_secs);
  if (!run) {
    if (!run.error().started) return std::nullopt;
    // Following a started child failed: it was killed, and nothing it said counts.
    return ProbeOutput{};
  }
  ProbeOutput out;
  out.stdout_text = stream_text(std::move(run->out));
  out.stderr_text = stream_text(std::move(run->err));
  // A run stopped at the limit is given no exit code, though its output up to then is kept.
  if (!run->timed_out) out.code = run->exit_code();
  out.ok = out.code == 0;
  return out;
}

ProbeRunner command_runner(std::uint64_t limit_secs) {
  // The limit is captured by value, so the runner can outlive this call.
  return [limit_secs](const std::vector<std::string>& argv,
                      const std::filesystem::path& cwd) -> std::optional<ProbeOutput> {
    // Has to come before front() and begin() + 1, which need at least one element.
    if (argv.empty()) return std::nullopt;
    bounded_cmd::Command cmd(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.cwd = cwd;
    return probe_run(std::move(cmd), limit_secs);
  };
}

// A failed lookup gives the empty string, so a caller that compares must make sure the expected
// commit is not empty. The trim removes the newline that git prints.
std::string rev(const std::filesystem::path& cwd, std::string_view revision, const ProbeRunner& runner) {
  auto run = runner({"git", "rev-parse", std::string(revision)}, cwd);
  if (!run || !run->ok) return {};
  return std::string(text::trim(run->stdout_text, text::Blanks::Unicode));
}

std::optional<json_text::Json> gh_json(const ProbeRunner& runner, const std::filesystem::path& cwd,
                                       std::string_view endpoint) {
  auto run = runner({"gh", "api", std::string(endpoint)}, cwd);
  // An error document printed by a failing call is not the answer asked for.
  if (!run || !run->ok) return std::nullopt;
  return json_text::parse(run->stdout_text);
}

// The plus lets the tracking ref follow a base branch that was rewritten, unlike the fetch of a PR
// head in merge_result. With the refspec written out, origin/BRANCH is updated whatever the
// clone's own fetch settings are.
bool fetch_ref(const std::filesystem::path& cwd, std::string_view branch, const ProbeRunner& runner) {
  const std::string b(branch);
  auto run = runner({"git", "fetch", "--no-tags", "--no-write-fetch-head", "origin",
                     "+refs/heads/" + b + ":refs/remotes/origin/" + b},
                    cwd);
  return run && run->ok;
}

// Gives the bare tool name if a directory on the path holds a regular file of that name, and
// otherwise a command that runs it through uv in the given project. Without a path variable the uv
// form is used.
std::string tool_command(std::string_view tool, const std::filesystem::path& project,
                         const std::optional<std::string>& path_env) {
  if (path_env) {
    std::string_view rest = *path_env;
    for (;;) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      // An empty entry is skipped: "/a::/b" is searched in /a and /b.
      if (!dir.empty()) {
        struct stat st{};
        const std::string candidate = std::string(dir) + "/" + std::string(tool);
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return std::string(tool);
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  return "uv run --project " + project.string() + " " + std::string(tool);
}

// The script gets the root, origin/BASE and the head commit as its first, second and third
// argument. It runs in the caller's directory, not in the root.
bounded_cmd::Command merge_script_command(const std::filesystem::path& cwd, const std::filesystem::path& repo_root,
                                          std::string_view base, std::string_view head) {
  const auto script = repo_root / "scripts" / "ci" / "check-merge-result.sh";
  bounded_cmd::Command cmd("bash", {script.string(), repo_root.string(), "origin/" + std::string(base), std::string(head)});
  cmd.cwd = cwd;
  const auto project = repo_root / "cli";
  const auto path_env = env::var("PATH");
  // The script finds its lint and type check commands in these variables. Each value may be
  // several words, such as "uv run --project ROOT/cli ruff".
  cmd.env["RUFF"] = tool_command("ruff", project, path_env);
  cmd.env["MYPY"] = tool_command("mypy", project, path_env);
  return cmd;
}

std::optional<ProbeOutput> run_merge_script(const std::filesystem::path& cwd, const std::filesystem::path& repo_root,
                                            std::string_view base, std::string_view head) {
  // The merge test may take up to 180 seconds.
  return probe_run(merge_script_command(cwd, repo_root, base, head), 180);
}

// Reads the lower-case "owner/name" out of a remote URL on the GitHub host, or gives nothing. With
// HOST for that host, "git@HOST:Acme/Tools.git" becomes "acme/tools".
std::optional<std::string> parse_origin_slug(std::string_view remote) {
  static std::once_flag once;
  static std::optional<regex::Regex> pattern;
  // The pattern is compiled once, also with several threads calling. If that fails it stays empty,
  // and every call returns nothing.
  std::call_once(once, [] {
    const std::string source = "^(?:[a-z][a-z0-9+.-]*://)?(?:[^/@]*@)?" + regex::quote(kGithubHost) +
                               "(?::[0-9]+)?[:/](.+)$";
    if (auto compiled = regex::Regex::compile(source)) pattern = std::move(*compiled);
  });
  if (!pattern) return std::nullopt;
  // Lowering the text first lets the lower-case pattern match any spelling of scheme and host.
  const std::string url = text::unicode_lower(text::trim(remote, text::Blanks::Unicode));
  auto found = pattern->find(url);
  if (!found || !*found) return std::nullopt;
  auto group = (*found)->group(1);
  if (!group) return std::nullopt;
  std::string_view slug = *group;
  while (!slug.empty() && slug.back() == '/') slug.remove_suffix(1);
  // Done after the slashes are removed, so "acme/tools.git/" also loses its suffix.
  if (slug.ends_with(".git")) slug.remove_suffix(4);
  // Only "owner/name": one slash, neither first nor last.
  const auto slash = slug.find('/');
  // Refuses "acme", "/tools" and "a/b/c". The test for a last slash is still needed, since
  // "acme/.git" has become "acme/" by now.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == slug.size() ||
      slug.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  return std::string(slug);
}

}  // namespace jiv::gate_probes
