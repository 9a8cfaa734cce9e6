/*
 * Finds the manifest that decides about a node or a branch and reports where it came from.
 * bound_fold asks git for the worktrees, reads one manifest per existing directory and hands those
 * that name the node to bound_node_posture for the verdict; branch_bound_manifest uses the same
 * listing but stops at the first worktree on the branch. Failures travel as values: read errors
 * are collected beside the manifests, and a listing without an answer becomes a result with a
 * reason. git_cmd takes its time limit from the calling thread's git deadline, so a request has to
 * set that deadline on the same thread beforehand.
 */
#include "merge/grants/bound_manifest.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "home/state_layout/state_path.h"
#include "loopcheck/engine/manifest.h"
#include "merge/grants/git_budget.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::merge_grant {

namespace {

constexpr std::string_view kNoListing = "git worktree list did not answer inside its budget";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Paths may hold bytes that are not UTF-8, and nlohmann::json throws on those when it dumps a
// string, so paths for messages and JSON pass through here.
std::string display(const std::filesystem::path& p) { return text::utf8_lossy(p.string()); }

ManifestRead read_file(const std::filesystem::path& path, bool live) {
  auto text = safe_read::read_regular(path, kManifestCap);
  if (!text) return {ManifestRead::Kind::unreadable, {}, text.error().message()};
  return {ManifestRead::Kind::found, parse_bound_content(*text, path, live), {}};
}

// The worktrees of a listing that answered; a failed listing has none.
std::vector<WorktreeEntry> listed_entries(const bounded_cmd::Output& out) {
  // A git that ran and exited non-zero, say outside a repository, gives an empty list here, so
  // callers end at Unbound or none rather than at an error.
  if (!out.success()) return {};
  return parse_worktree_list(text::utf8_lossy(out.out));
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::vector<WorktreeEntry> parse_worktree_list(std::string_view porcelain) {
  std::vector<WorktreeEntry> out;
  std::size_t at = 0;
  while (at < porcelain.size()) {
    std::size_t nl = porcelain.find('\n', at);
    std::string_view line = porcelain.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 9, 5 and 18 are the lengths of the three prefixes and must change with them; the out.empty()
    // checks keep back() from being called on an empty vector.
    if (line.starts_with("worktree "))
      out.push_back({std::string(line.substr(9)), std::nullopt, std::nullopt});
    else if (!out.empty() && line.starts_with("HEAD "))
      out.back().head = std::string(line.substr(5));
    else if (!out.empty() && line.starts_with("branch refs/heads/"))
      out.back().branch = std::string(line.substr(18));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> worktree_paths(const std::vector<WorktreeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    if (is_directory(e.path)) out.push_back(e.path);
  return out;
}

std::optional<bounded_cmd::Output> git_cmd(const std::filesystem::path& root) {
  bounded_cmd::Command cmd("git", {"worktree", "list", "--porcelain"});
  cmd.cwd = root;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), git_budget_s());
  if (!out || out->signal()) return std::nullopt;
  return std::move(*out);
}

BoundManifestRead parse_bound_content(std::string_view text, const std::filesystem::path& path, bool live) {
  const auto fields = finalize::parse_manifest_fields(text);
  // The values are positional, in the order of the struct's members; three neighbours are all
  // optional strings, so a swap among them would still compile.
  return BoundManifestRead{path,
                           fields.graph_node_id,
                           fields.auto_merge_source,
                           loopcheck::settings::scan_manifest_field(text, "harness_session_id"),
                           live,
                           fields.auto_merge_approved};
}

ManifestRead read_bound_manifest(const std::filesystem::path& worktree) {
  const auto live = state_path::resolve("target-state", worktree);
  if (!live) return {};
  std::error_code ec;
  const auto st = std::filesystem::status(*live, ec);
  // Once something is found at the live path, even a directory, the answer is settled here, so an
  // archived copy cannot stand in for a live manifest that fails to read.
  if (!ec && std::filesystem::exists(st)) {
    if (!std::filesystem::is_regular_file(st))
      return {ManifestRead::Kind::unreadable, {}, display(*live) + " is not a regular file"};
    return read_file(*live, true);
  }
  std::vector<std::filesystem::path> dirs{live->parent_path()};
  const auto dot_jiv = worktree / ".jiv";
  // Path equality compares components, so "a/.jiv" and "a//.jiv" are one directory.
  if (dot_jiv != dirs.front()) dirs.push_back(dot_jiv);
  std::vector<std::filesystem::path> kept;
  for (const auto& d : dirs) {
    auto found = kept_manifest_files(d);
    kept.insert(kept.end(), found.begin(), found.end());
  }
  // Directory listings come in no fixed order, so the sort makes the pick repeatable. Paths
  // compare by name, not by age: within one directory "target-state.terminal.20240101.md" beats
  // "target-state.md.archived.20250101.md" because "t" sorts after "m".
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (kept.empty()) return {};
  // If the chosen copy cannot be read, its error is the result; the copies before it are not
  // tried.
  return read_file(kept.back(), false);
}

BoundPosture bound_node_posture(std::string_view node_id, const std::vector<BoundManifestRead>& live,
                                const std::vector<BoundManifestRead>& archived,
                                const std::vector<std::string>& errors) {
  auto ambiguous = [&](const std::vector<BoundManifestRead>& list) {
    std::vector<std::string> paths;
    for (const auto& m : list) paths.push_back(display(m.path));
    return BoundPosture{BoundPosture::Kind::UnreadableOrAmbiguous, {},
                        fmt::format("{} worktrees bind node {}: {}", list.size(), node_id, join(paths, ", "))};
  };
  auto decide = [](const BoundManifestRead& m) {
    // An empty optional is not equal to false, so a manifest without the key approves; only a key
    // that is present with a value other than true refuses.
    const bool refuses = m.auto_merge_approved == false;
    return BoundPosture{refuses ? BoundPosture::Kind::Refuses : BoundPosture::Kind::Approves, m, {}};
  };
  // One live manifest outranks any number of archived ones, and two of the same kind are ambiguous
  // even when they agree on the approval.
  if (live.size() > 1) return ambiguous(live);
  if (live.size() == 1) return decide(live.front());
  if (archived.size() > 1) return ambiguous(archived);
  if (archived.size() == 1) return decide(archived.front());
  // Read errors count only when no manifest was found for the node: an unreadable one might have
  // bound it, so the answer cannot be Unbound.
  if (errors.empty()) return {};
  return {BoundPosture::Kind::UnreadableOrAmbiguous, {}, "unreadable bound manifests: " + join(errors, "; ")};
}

BoundPosture bound_fold(const std::filesystem::path& root, std::string_view node_id) {
  const auto listed = git_cmd(root);
  if (!listed) return {BoundPosture::Kind::UnreadableOrAmbiguous, {}, std::string(kNoListing)};
  std::vector<BoundManifestRead> live, archived;
  std::vector<std::string> errors;
  for (const auto& dir : worktree_paths(listed_entries(*listed))) {
    auto read = read_bound_manifest(dir);
    if (read.kind == ManifestRead::Kind::unreadable) {
      errors.push_back(std::move(read.error));
      continue;
    }
    // An empty graph_node_id never equals node_id, so manifests without the key drop out here; the
    // comparison is byte for byte.
    if (read.kind == ManifestRead::Kind::none || read.manifest.graph_node_id != node_id) continue;
    (read.manifest.live ? live : archived).push_back(std::move(read.manifest));
  }
  return bound_node_posture(node_id, live, archived, errors);
}

ManifestRead branch_bound_manifest(const std::filesystem::path& root, const std::optional<std::string>& branch) {
  if (!branch) return {};
  const auto listed = git_cmd(root);
  if (!listed) return {ManifestRead::Kind::unreadable, {}, std::string(kNoListing)};
  for (const auto& e : listed_entries(*listed))
    if (e.branch == *branch && is_directory(e.path)) return read_bound_manifest(e.path);
  return {};
}

void write_provenance(nlohmann::ordered_json& object, const BoundManifestRead& manifest) {
  object["manifest_path"] = display(manifest.path);
  object["bound_session"] =
      manifest.harness_session_id ? nlohmann::ordered_json(*manifest.harness_session_id) : nlohmann::ordered_json();
  object["manifest_state"] = manifest.live ? "live" : "archived";
  object["auto_merge_source"] =
      manifest.auto_merge_source ? nlohmann::ordered_json(*manifest.auto_merge_source) : nlohmann::ordered_json();
}

}  // namespace jiv::merge_grant
