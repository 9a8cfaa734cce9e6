/*
 * Works out where a repository's delivery marker lies and finds the one that belongs to a stopping
 * session. The path is git's own location for the marker name, or a place under .jiv when git
 * gives none, followed by an id made from session and manifest. With a manifest the name is
 * computed directly; without one the directory is scanned, first by name and then by content.
 */
#include "hooks/stop/delivery.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::stop {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMarkerCap = 1u << 20;
// git answers rev-parse at once; one that hangs must not hold the harness.
constexpr uint64_t kGitTimeoutSecs = 10;

std::optional<std::string> read_text(const fs::path& p) {
  auto t = safe_read::read_regular(p, kMarkerCap);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Returns 0 for a file that cannot be examined, so it loses to a candidate with a real time.
uint64_t mtime_secs(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mtime > 0 ? static_cast<uint64_t>(st.st_mtime) : 0;
}

}  // namespace

fs::path git_delivery_prefix(const fs::path& dir) {
  fs::path fallback = dir / ".jiv" / ".delivery-finalize-pending-";
  if (paths::probe_repo(dir).kind == paths::RepoProbe::Kind::NotRepo) return fallback;
  bounded_cmd::Command cmd("git", {"-C", dir.string(), "rev-parse", "--git-path", "jiv-delivery-finalize-pending-"});
  auto run = bounded_cmd::output_with_timeout_result(cmd, kGitTimeoutSecs);
  if (!run || !run->success()) return fallback;
  std::string out(text::trim(text::utf8_lossy(run->out)));
  if (out.empty()) return fallback;
  fs::path p(out);
  // git may answer relative to the directory given with -C: ".git/x" for /r must become /r/.git/x,
  // whatever the hook's own working directory is.
  return p.is_absolute() ? p : dir / p;
}

std::string retry_id_for(std::string_view manifest_text, const Fire& fire) {
  std::string first = fire.session_key;
  if (first.empty()) first = first_raw_field(manifest_text, {"harness_session_id", "claude_session_id"}).value_or("");
  if (first.empty()) first = "harness";
  // The first matching line of the manifest wins, not the first key in this list.
  std::string second = first_raw_field(manifest_text, {"jiv_id", "session_id"}).value_or("session");
  return file_key(first) + "." + file_key(second);
}

fs::path marker_path(const fs::path& prefix, std::string_view retry_id) {
  // Prefix "p-" and id "abc.j1" give "p-.abc.j1.md"; the scan below relies on this shape.
  return prefix.parent_path() / (prefix.filename().string() + "." + std::string(retry_id) + ".md");
}

std::optional<fs::path> delivery_pending_for(const fs::path& hook_dir, const Fire& fire,
                                             const std::optional<fs::path>& manifest) {
  // Without a manifest the marker is found by the session's key: with none,
  // there is nothing to find and git need not be asked where to look.
  if (!manifest && fire.session_key.empty()) return std::nullopt;
  fs::path prefix = git_delivery_prefix(paths::worktree_repo_root(hook_dir));
  if (manifest) {
    auto text = read_text(*manifest);
    if (!text) return std::nullopt;
    fs::path m = marker_path(prefix, retry_id_for(*text, fire));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an existing marker.
    if (!fs::exists(fs::symlink_status(m, ec)) && !fs::exists(m, ec)) return std::nullopt;
    return m;
  }
  std::error_code ec;
  fs::directory_iterator it(prefix.parent_path(), ec), end;
  if (ec) return std::nullopt;
  const std::string lead = prefix.filename().string();
  std::vector<fs::path> candidates;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    std::string name = it->path().filename().string();
    // The extra 3 leaves room for ".md" and keeps the suffix comparison in range.
    if (name.size() < lead.size() + 3 || name.compare(0, lead.size(), lead) != 0) continue;
    if (name.compare(name.size() - 3, 3, ".md") != 0) continue;
    candidates.push_back(it->path());
  }
  // The closing dot keeps key "abc" from matching a marker of "abcd".
  const std::string named = "." + file_key(fire.session_key) + ".";
  std::optional<fs::path> best;
  uint64_t best_time = 0;
  for (const auto& c : candidates) {
    std::string rest = c.filename().string().substr(lead.size());
    if (rest.size() < named.size() + 3 || rest.compare(0, named.size(), named) != 0) continue;
    uint64_t t = mtime_secs(c);
    // The newest marker wins; on equal times the one met first stays.
    if (!best || t > best_time) {
      best = c;
      best_time = t;
    }
  }
  if (best) return best;
  // Directory order is unspecified; sorting makes the choice by content repeatable.
  std::sort(candidates.begin(), candidates.end());
  for (const auto& c : candidates) {
    auto text = read_text(c);
    if (!text) continue;
    // Catches markers named under another key, comparing the raw key with the id stored inside.
    if (first_raw_field(*text, {"harness_session_id", "claude_session_id"}) == fire.session_key) return c;
  }
  return std::nullopt;
}

}  // namespace jiv::stop
