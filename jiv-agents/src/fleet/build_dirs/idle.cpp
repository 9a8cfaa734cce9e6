/*
 * Finds linked worktrees whose build output has gone quiet, rules out those still in use, and
 * deletes the output of the rest through guard_remove. reclaim_idle_trees first gathers what it
 * needs to judge use (registry, roster, session ages, cargo working directories) and returns with
 * only a summary when the registry, the occupancy or the cargo directories cannot be told; after
 * that it goes tree by tree with reclaim_tree_build_output. That function collects a tree's whole
 * removal set before it deletes from it. remove_for is the direct route for one tree: managed
 * directories alone, with no quiet time asked.
 */
#include "fleet/build_dirs/idle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "config/agents_config/agents_guard_settings.h"
#include "drivers/claude/agents_listing.h"
#include "evidence/truth_probe/truth_probe.h"
#include "fleet/build_dirs/live.h"
#include "fleet/build_dirs/managed.h"
#include "fleet/build_dirs/rules.h"
#include "home/paths/paths.h"
#include "home/tree_removal/tree_removal.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {

// A hung git would hang the daily reclaim pass; a time-out keeps the directory.
constexpr std::uint64_t kGitSecs = 30;

struct Candidate {
  fs::path tree;
  std::uint64_t bytes = 0;
};

void say(IdleTreeReport& r, std::string line) {
  const std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
  r.lines.push_back(std::move(line));
}

std::vector<Candidate> idle_candidates(const fs::path& root, WallTime now) {
  std::vector<Candidate> out;
  const fs::path main = phys(root);
  // git lists the main checkout along with its linked worktrees, so it is skipped here; both sides
  // go through phys so that they are compared in the same form.
  for (const auto& tree : registered_trees(root)) {
    if (phys(tree) == main) continue;
    if (auto idle = idle_tree_bytes(tree, now)) out.push_back({std::move(idle->first), idle->second});
  }
  return out;
}

std::string mode(bool apply) { return apply ? "apply" : "dry-run"; }

std::string summary(bool apply, std::uint64_t candidates, std::uint64_t occupied, std::uint64_t reclaimed,
                    std::uint64_t reclaimed_bytes, std::uint64_t candidate_bytes, const std::string& unread) {
  return "idle-trees mode=" + mode(apply) + " candidates=" + std::to_string(candidates) +
         " occupied=" + std::to_string(occupied) + " reclaimed=" + std::to_string(reclaimed) +
         " reclaimed_bytes=" + std::to_string(reclaimed_bytes) + " candidate_bytes=" + std::to_string(candidate_bytes) +
         " unread=" + unread;
}

// None stands for a registry that could not be found, read or decoded. The caller must keep that
// apart from an empty list, which would mean that no entry holds a tree.
std::optional<std::vector<state::RegistryEntry>> registry_rows() {
  const auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  const fs::path registry = home->registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return std::nullopt;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return std::nullopt;
  return std::move(decoded->registry.agents);
}

// The managed build directories `tree` lists under the bases of its repository.
std::optional<std::vector<fs::path>> managed_dirs_of(const fs::path& tree) {
  auto listed = list_for(tree);
  if (std::holds_alternative<std::string>(listed)) return std::nullopt;
  const fs::path repo = paths::canonical_repo_root(tree).value_or(tree);
  const auto bases = managed_bases(repo, registered_trees(repo));
  std::vector<fs::path> out;
  for (const auto& d : std::get<std::set<fs::path>>(listed))
    if (under_any(d, bases) && cachedir_tagged(d)) out.push_back(d);
  return out;
}

// fs::remove deletes a directory only when it is empty, so a parent that still holds other output
// stays; the error goes into ec and is dropped.
void remove_emptied_parent(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir.parent_path(), ec);
}

}  // namespace

BuildOutputReclaim reclaim_tree_build_output(const fs::path& tree, WallTime now, bool apply) {
  BuildOutputReclaim out;
  const auto managed = managed_dirs_of(tree);
  if (!managed) {
    out.unread = tree.string();
    return out;
  }
  // A set of phys paths, so a directory reached both as a managed one and as a crate's target is
  // measured and deleted once.
  std::set<fs::path> removal;
  for (const auto& d : *managed) removal.insert(phys(d));
  const fs::path t = phys(tree);
  for (const auto& m : workspace_manifests(tree)) {
    auto got = resolve(m, std::nullopt);
    // One crate that cannot be resolved gives up the whole tree; nothing has been deleted at this
    // point, and the set gathered so far is dropped.
    if (std::holds_alternative<std::string>(got)) {
      out.unread = tree.string();
      return BuildOutputReclaim{{}, {}, tree.string()};
    }
    const auto& r = std::get<Resolved>(got);
    if (!r.target_dir) continue;
    const fs::path d = phys(*r.target_dir), p = phys(m.parent_path());
    // The directory must lie under its own crate and carry the cache tag. A target directory
    // configured elsewhere could be shared with other trees, so it is not taken from here.
    if (!under_any(d, {p}) || !cachedir_tagged(d)) continue;
    // A target directory holding even one file git tracks is the project's, not cargo's.
    bounded_cmd::Command git;
    git.program = "git";
    git.args = {"ls-files", "-z", "--", d.lexically_relative(t).string()};
    git.cwd = t;
    const auto run = bounded_cmd::output_with_timeout(std::move(git), kGitSecs);
    // Only a successful run with empty output shows that git tracks nothing there; a failed or
    // timed-out git leaves the directory out of the set.
    if (run && run->success() && run->out.empty()) removal.insert(d);
  }
  for (const auto& d : removal) {
    const std::uint64_t bytes = tree_removal::tree_bytes(d);
    if (!apply) {
      out.reclaimed.emplace_back(d, bytes);
      continue;
    }
    if (auto why = guard_remove(d, now, true)) {
      out.kept.emplace_back(d, *why);
      continue;
    }
    out.reclaimed.emplace_back(d, bytes);
    remove_emptied_parent(d);
  }
  return out;
}

IdleTreeReport empty_idle_report(bool apply) {
  IdleTreeReport r;
  say(r, summary(apply, 0, 0, 0, 0, 0, "-"));
  return r;
}

IdleTreeReport reclaim_idle_trees(const fs::path& root, bool apply, WallTime now) {
  // A first listing that finds nothing ends the run before the registry and the roster are read.
  if (idle_candidates(root, now).empty()) return empty_idle_report(apply);
  const auto registry = registry_rows();
  const auto roster = claude_roster::read_all_agents_union();
  // The cap comes before the cast: a larger unsigned value would turn negative and make every
  // measured age look long enough.
  const auto grace = static_cast<std::int64_t>(
      std::min<std::uint64_t>(agents_config::retire_grace_secs(root), std::numeric_limits<std::int64_t>::max()));
  const auto candidates = idle_candidates(root, now);
  if (candidates.empty()) return empty_idle_report(apply);
  IdleTreeReport r;
  r.candidates = candidates.size();
  for (const auto& c : candidates) r.candidate_bytes += c.bytes;
  if (!registry) {
    r.unread = "registry-unread";
    say(r, summary(apply, r.candidates, 0, 0, 0, r.candidate_bytes, *r.unread));
    return r;
  }
  std::vector<fs::path> trees;
  for (const auto& c : candidates) trees.push_back(phys(c.tree));

  // Holds measured ages by session id. It stays an empty map when no finished session lies in a
  // candidate tree, and occupied_trees then counts no session as quiet.
  std::optional<std::map<std::string, std::optional<std::int64_t>>> quiet;
  quiet.emplace();
  if (!roster.unknown) {
    std::vector<std::string> ids;
    for (const auto& row : roster.rows) {
      const bool finished = row.state == "stopped" || row.state == "failed" || row.state == "done";
      // Unfinished sessions occupy their tree whatever their age, so only finished ones inside a
      // candidate tree are measured.
      if (finished && row.cwd && row.session_id && owning_tree(*row.cwd, trees)) ids.push_back(*row.session_id);
    }
    if (!ids.empty())
      quiet = activity_ages(ids, truth_probe::family1_truth_probe_many_measured_within(ids, std::nullopt).truth);
  }
  auto occupied = occupied_trees(trees, *registry, roster, quiet, grace);
  if (auto* why = std::get_if<std::string>(&occupied)) {
    r.unread = *why;
    say(r, summary(apply, r.candidates, 0, 0, 0, r.candidate_bytes, *why));
    return r;
  }
  const auto& held = std::get<std::set<fs::path>>(occupied);
  r.occupied = held.size();
  const auto cwds = live_cwds("cargo");
  if (!cwds) {
    r.unread = "lsof-unread";
    say(r, summary(apply, r.candidates, r.occupied, 0, 0, r.candidate_bytes, *r.unread));
    return r;
  }
  std::set<fs::path> live;
  for (const auto& w : *cwds)
    if (auto t = owning_tree(phys(w), trees)) live.insert(*t);

  for (const auto& t : trees) {
    const std::string head = "idle-tree kept tree=" + t.string() + " dirs=0 bytes=0 reason=";
    if (held.count(t)) {
      say(r, head + "occupied");
      continue;
    }
    if (live.count(t)) {
      say(r, head + "live-cargo");
      continue;
    }
    const auto out = reclaim_tree_build_output(t, now, apply);
    // Unlike the failures above, this keeps one tree and lets the run go on; with several such
    // trees the summary names the last.
    if (out.unread) {
      r.unread = "unread:" + *out.unread;
      say(r, head + "unread:" + *out.unread);
      continue;
    }
    if (!out.reclaimed.empty()) {
      std::uint64_t bytes = 0;
      for (const auto& [d, b] : out.reclaimed) bytes += b;
      say(r, "idle-tree " + std::string(apply ? "reclaimed" : "would-reclaim") + " tree=" + t.string() +
                 " dirs=" + std::to_string(out.reclaimed.size()) + " bytes=" + std::to_string(bytes) + " reason=-");
      // The totals count directories, not trees, and stay 0 in a dry run, whose amounts appear in
      // the tree's own line.
      if (apply) {
        r.reclaimed += out.reclaimed.size();
        r.reclaimed_bytes += bytes;
      }
    }
    for (const auto& [d, why] : out.kept)
      say(r, "idle-tree kept tree=" + t.string() + " dirs=1 bytes=" + std::to_string(tree_removal::tree_bytes(d)) +
                 " reason=" + why + " path=" + d.string());
  }
  say(r, summary(apply, r.candidates, r.occupied, r.reclaimed, r.reclaimed_bytes, r.candidate_bytes,
                 r.unread.value_or("-")));
  return r;
}

std::uint64_t remove_for(const fs::path& tree) {
  const auto managed = managed_dirs_of(tree);
  if (!managed) return 0;
  std::uint64_t n = 0;
  // An empty answer from guard_remove means the directory went. A locked one is passed over and
  // not counted.
  for (const auto& d : *managed)
    if (!guard_remove(d, std::chrono::system_clock::now(), false)) {
      ++n;
      remove_emptied_parent(d);
    }
  return n;
}

}  // namespace jiv::cargo_build_dirs
