/*
 * Chooses the directory a launch runs in and prints the choice as JSON. decide checks the payload,
 * asks git for the repository's top level, has the front end create or find the node's worktree,
 * and then makes sure that neither that worktree's cli/.venv nor UV_PROJECT_ENVIRONMENT leads into
 * the main checkout. A step that fails ends in a hold with its reason, except that a directory
 * outside a repository is used as it is.
 */
#include "spawn/dispatch/launch_workdir.h"

#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "cli/door/door.h"
#include "board/budget/run.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "spawn/dispatch/programs.h"

namespace jiv::launch_workdir {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr uint64_t kGitLimitSecs = 10;
// Longer than the git limit because this step may create a whole worktree, not just answer a
// query.
constexpr uint64_t kEnsureLimitSecs = 120;

// A missing key, a value that is not a string and a payload that is not an object all read as "",
// so a recorded_cwd of 5 is held like a missing one.
std::string text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return "";
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : "";
}

Json workdir(const std::string& dir) { return Json{{"workdir", dir}}; }
Json hold(const std::string& why) { return Json{{"hold", why}}; }

// A node or branch becomes a worktree name and a git ref: nothing that reads as an
// option, an absolute path or a step out of the worktrees directory.
bool safe_name(const std::string& v) {
  // Empty passes because a branch is optional. "feat/x" passes too, since only a leading slash is
  // refused, while "a..b" and "--force" fail.
  return v.empty() || (v[0] != '-' && v[0] != '/' && v.find("..") == std::string::npos);
}

bool same_place(const fs::path& a, const fs::path& b) {
  if (paths::components_equal(a, b)) return true;
  // canonical needs both paths to exist; an error on either side counts as a different place.
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

bool path_inside(const fs::path& inner, const fs::path& outer) {
  if (paths::starts_with(inner, outer)) return true;
  // Reached only when the plain comparison fails. It resolves links and ".." steps but needs
  // existing paths, so an inner path not yet created can match only by its components.
  std::error_code ei, eo;
  auto ci = fs::canonical(inner, ei), co = fs::canonical(outer, eo);
  return !ei && !eo && paths::starts_with(ci, co);
}

std::pair<Json, std::optional<std::string>> decide(const Json& payload) {
  const std::string recorded = text_member(payload, "recorded_cwd"), node = text_member(payload, "node"),
                    harness = text_member(payload, "harness"), branch = text_member(payload, "branch");
  // A launch with no directory, or one that is gone, must not fall back to wherever
  // this door happens to run.
  if (recorded.empty()) return {hold("recorded_cwd is empty; the launch has no directory to run in"), std::nullopt};
  std::error_code ec;
  // The error_code form turns an unreadable path into a hold instead of an exception.
  if (!fs::is_directory(recorded, ec))
    return {hold("recorded_cwd " + text::debug_quoted(recorded) + " is not an existing directory"), std::nullopt};
  // Both names are checked before a process starts, since they end up in its arguments.
  if (!safe_name(node))
    return {hold("node " + text::debug_quoted(node) + " is not a usable worktree name"), std::nullopt};
  if (!safe_name(branch))
    return {hold("branch " + text::debug_quoted(branch) + " is not a usable branch name"), std::nullopt};

  // git's messages are matched below, so they must be git's own English ones.
  auto top = org_board::budget::run_with_timeout_full({"git", "-C", recorded, "rev-parse", "--show-toplevel"}, ".",
                                                      std::chrono::seconds(kGitLimitSecs), {{"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}});
  if (!top) {
    // The one git failure that is an answer rather than a hold: without a repository there is
    // nothing to make a worktree from.
    if (top.error().message.find("not a git repository") != std::string::npos) return {workdir(recorded), std::nullopt};
    return {hold(top.error().message), std::nullopt};
  }
  const std::string t(text::trim(top->out));
  if (t.empty()) return {hold("git rev-parse printed no repository toplevel"), std::nullopt};

  std::vector<std::string> argv = org_board::budget::jiv_py_cmd();
  argv.insert(argv.end(), {"workspace", "worktree", "ensure", "--repo", t, "--name", node, "--harness", harness});
  // Left out when empty, so the front end picks the branch itself.
  if (!branch.empty()) argv.insert(argv.end(), {"--branch", branch});
  auto ensured = org_board::budget::run_with_timeout_full(argv, ".", std::chrono::seconds(kEnsureLimitSecs));
  if (!ensured) return {hold(ensured.error().message), std::nullopt};
  const std::string w(text::trim(ensured->out));
  if (w.empty()) return {hold("worktree ensure printed no path"), std::nullopt};

  // The checks below apply only to a real worktree. When the front end answers the main checkout
  // itself, or no main checkout is found, they are skipped.
  auto c = paths::canonical_repo_root(w);
  if (c && fs::exists(*c, ec) && !same_place(w, *c)) {
    const fs::path venv = fs::path(w) / "cli/.venv";
    // symlink_status does not follow the link, so a link is seen even when its target is gone; a
    // real or missing .venv passes.
    if (fs::is_symlink(fs::symlink_status(venv, ec))) {
      fs::path target = fs::read_symlink(venv, ec);
      // A relative link is read from the directory it sits in.
      fs::path resolved = target.is_absolute() ? target : venv.parent_path() / target;
      // The ".." steps are still in the path: from /t/repo.worktrees/v/cli the link
      // ../../../repo/cli/.venv leads to /t/repo/cli/.venv, which lies inside /t/repo.
      if (!ec && path_inside(resolved, *c))
        return {hold("worktree " + w + " symlinks cli/.venv into the canonical checkout (" + target.string() +
                     "); an install here rewrites the canonical venv's scripts with this worktree's python, and they "
                     "break when this worktree is pruned. Give the worktree its own cli/.venv."),
                std::nullopt};
    }
    if (auto v = env::nonempty("UV_PROJECT_ENVIRONMENT")) {
      std::string value = *v;
      auto home = env::var("HOME");
      // With HOME=/h, "~/venvs/x" becomes /h/venvs/x. Both characters are cut because joining a
      // path that starts with a slash would discard the home part. Without HOME the value is taken
      // literally.
      if (value.rfind("~/", 0) == 0 && home) value = (fs::path(*home) / value.substr(2)).string();
      if (path_inside(value, *c))
        return {hold("UV_PROJECT_ENVIRONMENT points into the canonical checkout; an install from worktree " + w +
                     " would rewrite the canonical cli venv's scripts with this worktree's python. Unset it or "
                     "repoint it inside the worktree."),
                std::nullopt};
    }
  }
  std::optional<std::string> note;
  // The front end reports reuse on stderr; stdout carries only the path.
  if (ensured->err.find("created=false") != std::string::npos)
    note = "jiv agents spawn: resuming " + node + " in its existing worktree " + w;
  return {workdir(w), note};
}

int run_launch_workdir(std::span<const std::string> args) {
  auto payload = door::read_json_payload("launch-workdir", args);
  // Only an unreadable payload gives a failing exit code. A hold still exits 0, so the caller has
  // to read the JSON. The note goes to stderr to keep stdout to the answer.
  if (!payload) return 2;
  auto [answer, note] = decide(*payload);
  if (note) std::fprintf(stderr, "%s\n", note->c_str());
  door::print_answer(answer);
  return 0;
}

}  // namespace jiv::launch_workdir
