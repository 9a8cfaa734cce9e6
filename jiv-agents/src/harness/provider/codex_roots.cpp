/*
 * Works out which directories a Codex sandbox for a given working directory has to write to, and
 * turns them into command-line arguments. The git and plan roots come from bounded child
 * processes, the cache root from environment variables and the file system. codex_writable_roots
 * merges these with the JIV_WORKER_ADD_DIRS entries into one ordered list, which feeds the `-c`
 * override and through it the resume arguments, while the `--add-dir` helpers look up a single
 * root each. A lookup that finds nothing just leaves its root out, and no result is kept, so each
 * call runs its lookups again.
 */
#include "harness/provider/codex_roots.h"

#include <algorithm>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::provider {

namespace fs = std::filesystem;

namespace {

// git and jiv answer these from local files; the bound only guards against a hung one.
constexpr std::uint64_t kLookupSecs = 10;

// The plan whose document path tells where plan documents live.
constexpr const char* kPlanSlug = "codex-sandbox-grant";

// Counts a dangling symlink as existing, because symlink_status looks at the link itself. Errors
// go to ec, so a path that cannot be inspected reads as missing instead of throwing.
bool exists_no_follow_error(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

std::vector<std::string> add_dir(const std::optional<std::string>& dir) {
  if (!dir) return {};
  return {"--add-dir", *dir};
}

}  // namespace

std::optional<std::string> git_common_dir(const fs::path& dir, std::uint64_t timeout_secs) {
  bounded_cmd::Command cmd("git", {"-C", dir.native(), "rev-parse", "--path-format=absolute", "--git-common-dir"});
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_secs);
  // A failing git prints nothing on stdout, so its status need not be read.
  if (!r) return std::nullopt;
  std::string out(text::trim(text::utf8_lossy(r->out)));
  if (out.empty()) return std::nullopt;
  return out;
}

// Peels names off the end until something exists, then canonicalises only that part. With /link
// pointing to /real and no /real/a, the path /link/a/b loses b, then a, and comes back as
// /real/a/b.
fs::path resolve_allow_missing(const fs::path& path) {
  fs::path current = path;
  std::vector<fs::path> missing;
  std::error_code ec;
  while (!exists_no_follow_error(current)) {
    fs::path last = current.filename();
    // Only plain names can be peeled and appended again; an empty name (after a trailing slash), a
    // dot or a dot-dot ends the walk, as does the root, which is its own parent.
    if (last.empty() || last == ".." || last == "." || current == current.root_path()) break;
    missing.push_back(last);
    current = current.parent_path();
    if (current.empty()) break;
  }
  fs::path resolved = current;
  // Empty when no component of a relative path exists; the result then stays relative.
  if (!current.empty()) {
    auto canon = fs::canonical(current, ec);
    if (!ec) resolved = canon;
  }
  // Names were collected last first, so {b, a} has to be walked backwards to give a/b.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  return resolved;
}

std::optional<std::string> plan_content_dir(const fs::path& cwd) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"do", "plan", "path", "--slug", kPlanSlug});
  cmd.cwd = cwd;
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), kLookupSecs);
  // Only a run without a result gets the fallback; a jiv that ran but exited non-zero gives
  // nothing, even if it printed a path.
  if (!r) {
    std::error_code ec;
    // A worker directory that does not exist yet still gets its future plan root.
    if (!fs::exists(cwd, ec)) return resolve_allow_missing(cwd / ".jiv/plans").string();
    return std::nullopt;
  }
  if (!r->success() || !text::valid_utf8(r->out)) return std::nullopt;
  std::string out(text::trim(r->out));
  if (out.empty()) return std::nullopt;
  fs::path doc(out);
  // jiv ran in cwd, so its relative answer is joined to cwd, not to this process's own directory.
  if (doc.is_relative()) doc = cwd / doc;
  fs::path resolved = resolve_allow_missing(doc);
  // The root is its own parent, so it has no directory above it to return.
  if (!resolved.has_parent_path() || resolved.parent_path() == resolved) return std::nullopt;
  return resolved.parent_path().string();
}

std::vector<std::string> codex_cache_roots() {
  std::vector<fs::path> candidates;
  if (auto uv = env::nonempty("UV_CACHE_DIR")) {
    candidates.emplace_back(*uv);
  } else {
    // Both locations may become candidates; the home one is used when the XDG one is not a
    // directory.
    if (auto xdg = env::nonempty("XDG_CACHE_HOME")) candidates.push_back(fs::path(*xdg) / "uv");
    if (auto home = env::nonempty("HOME")) candidates.push_back(fs::path(*home) / ".cache" / "uv");
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    auto canon = fs::canonical(c, ec);
    if (!ec) return {canon.string()};
  }
  return {};
}

std::vector<std::string> codex_writable_roots(const fs::path& cwd) {
  std::vector<std::string> roots;
  if (auto git = git_common_dir(cwd)) roots.push_back(*git);
  // The plan directory may coincide with the git directory only by accident; both stay.
  if (auto plan = plan_content_dir(cwd)) roots.push_back(*plan);
  // Compares exact strings against everything gathered so far, so two spellings of one directory
  // would both be kept.
  auto add = [&](const std::string& r) {
    if (!r.empty() && std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  };
  for (const auto& d : env::colon_list("JIV_WORKER_ADD_DIRS")) add(d);
  for (const auto& c : codex_cache_roots()) add(c);
  return roots;
}

std::vector<std::string> codex_git_writable_args(const fs::path& cwd) { return add_dir(git_common_dir(cwd)); }

std::vector<std::string> codex_plan_writable_args(const fs::path& cwd) { return add_dir(plan_content_dir(cwd)); }

std::vector<std::string> codex_cache_writable_args() {
  auto roots = codex_cache_roots();
  if (roots.empty()) return {};
  return {"--add-dir", roots.front()};
}

std::vector<std::string> codex_writable_config_args(const fs::path& cwd) {
  auto roots = codex_writable_roots(cwd);
  if (roots.empty()) return {};
  json_text::Json arr = json_text::Json::array();
  for (const auto& r : roots) arr.push_back(text::utf8_lossy(r));
  // Roots /a and /b give `sandbox_workspace_write.writable_roots=["/a","/b"]`.
  return {"-c", "sandbox_workspace_write.writable_roots=" + json_text::compact_dumps(arr, false)};
}

// Yields four arguments without roots and six with them.
std::vector<std::string> codex_sandbox_config_args_resume(const fs::path& cwd) {
  std::vector<std::string> out = {"-c", "sandbox_mode=workspace-write", "-c",
                                  "sandbox_workspace_write.network_access=true"};
  auto roots = codex_writable_config_args(cwd);
  out.insert(out.end(), roots.begin(), roots.end());
  return out;
}

}  // namespace jiv::provider
