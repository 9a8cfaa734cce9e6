/*
 * Sweeps the build directories of a checkout in one pass with a fixed order. It gathers owners,
 * packages and the live set, measures each directory into a row, gives each row a lane, removes
 * the orphaned and old ones, and then removes the longest quiet while the total stays over the
 * cap. A row's index ties together its plan, its refusal and its place in the reap list, so rows
 * must not be reordered or dropped once collected. A dry run takes the same path but counts
 * planned bytes instead of removing.
 */
#include "fleet/build_dirs/sweep.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/text/text.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/build_dirs/live.h"
#include "fleet/build_dirs/managed.h"
#include "fleet/build_dirs/rules.h"
#include "home/paths/paths.h"
#include "home/tree_removal/tree_removal.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {

// 24 GiB: 24 times 1,073,741,824 bytes.
constexpr std::uint64_t kMaxCap = 25'769'803'776;
// Six hours, three days and fifteen minutes. The short floor applies only while the live listing
// can be read; without it the cap pass demands the full six hours.
constexpr std::uint64_t kFreshSecs = 21'600, kAgeSecs = 259'200, kLiveKnownSecs = 900;
// A hung df would hang the daily reclaim pass; a time-out gives the default cap.
constexpr std::uint64_t kDfSecs = 30;

std::optional<std::uint64_t> digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(s);
}

// Writes straight to the descriptor, so lines appear as the sweep goes. A failed write is ignored
// and the line still lands in the report.
void print(SweepReport& r, std::string line) {
  const std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(STDOUT_FILENO, out.data(), out.size());
  r.lines.push_back(std::move(line));
}

// Looks one level down, in each child's .fingerprint directory, for an entry named after a known
// package. The cut is at the last dash, because package names may hold dashes themselves:
// "my-crate-0a1b" gives "my-crate". A directory that cannot be read simply yields no match.
bool fingerprinted(const fs::path& dir, const std::set<std::string>& packages) {
  if (packages.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    for (fs::directory_iterator f(it->path() / ".fingerprint", fe), fend; !fe && f != fend; f.increment(fe)) {
      const std::string name = f->path().filename().native();
      const auto dash = name.rfind('-');
      if (text::valid_utf8(name) && dash != std::string::npos && packages.count(name.substr(0, dash))) return true;
    }
  }
  return false;
}

// Any failure here gives none, and the sweep goes on: the holders only feed the printed row lines
// and decide no removal.
std::optional<HoldersMap> holders_of(const std::vector<fs::path>& trees) {
  const auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  const fs::path registry = home->registry_json();
  auto doc = registry_store::read(registry);
  if (!doc) return std::nullopt;
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return std::nullopt;
  return session_join(trees, decoded->registry.agents);
}

void remove_emptied_parent(const fs::path& dir, SweepReport& r) {
  std::error_code ec;
  // Removes a directory only when it is empty, so a parent that still has other entries makes the
  // call fail and stays, uncounted.
  if (fs::remove(dir.parent_path(), ec) && !ec) ++r.shards_removed;
}

}  // namespace

std::uint64_t cap_for_free(std::optional<std::uint64_t> free) {
  if (!free) return kMaxCap;
  // Halves in two parts so that multiplying by 50 cannot overflow. For 250 bytes: 2 * 50 is 100,
  // and 50 * 50 / 100 is 25, together 125.
  const std::uint64_t half = *free / 100 * 50 + (*free % 100) * 50 / 100;
  return std::clamp<std::uint64_t>(half, 1, kMaxCap);
}

std::optional<std::uint64_t> free_bytes(const fs::path& root) {
  // A value that is set but is not a number gives none at once, without asking df, and so leads to
  // the default cap.
  if (const auto given = env::operator_switch("JIV_CARGO_FREE_BYTES")) return digits(*given);
  bounded_cmd::Command cmd;
  cmd.program = "df";
  cmd.args = {"-k", root.string()};
  const auto run = bounded_cmd::output_with_timeout(std::move(cmd), kDfSecs);
  if (!run || !run->success()) return std::nullopt;
  const std::string out = text::utf8_lossy(run->out);
  const auto first = out.find('\n');
  if (first == std::string::npos) return std::nullopt;
  // The first line of df is its heading; the figures are on the second, where the fourth field is
  // the available space in 1024-byte blocks.
  const std::string second = out.substr(first + 1, out.find('\n', first + 1) - first - 1);
  std::vector<std::string> fields;
  for (std::size_t at = 0; at < second.size();) {
    while (at < second.size() && std::isspace(static_cast<unsigned char>(second[at]))) ++at;
    std::size_t end = at;
    while (end < second.size() && !std::isspace(static_cast<unsigned char>(second[end]))) ++end;
    if (end > at) fields.push_back(second.substr(at, end - at));
    at = end;
  }
  if (fields.size() < 4) return std::nullopt;
  const auto blocks = digits(fields[3]);
  // A block count that would overflow when turned into bytes is treated as unknown.
  if (!blocks || *blocks > UINT64_MAX / 1024) return std::nullopt;
  return *blocks * 1024;
}

SweepReport sweep(const fs::path& root, bool apply, WallTime now) {
  SweepReport r;
  const auto trees = registered_trees(root);
  const auto bases = managed_bases(root, trees);
  const fs::path own = jiv_build_base(root);
  r.bases = bases.size();
  const std::uint64_t cap = cap_for_free(free_bytes(root));
  r.effective_cap_bytes = cap;

  // Maps the physical path of each build directory to the tree that uses it. A directory missing
  // here may be classed as an orphan, so the map must be complete before the orphan lane is
  // trusted.
  std::map<fs::path, fs::path> owner;
  std::set<std::string> packages;
  for (const auto& tree : trees) {
    auto answer = answer_tree(tree, own);
    // One tree without an answer turns off the orphan lane for the whole sweep, since the
    // directories it uses would look ownerless. The other trees are still read, as their packages
    // and owners serve the remaining lanes.
    if (auto* err = std::get_if<std::string>(&answer)) {
      if (!r.orphan_lane_error) r.orphan_lane_error = *err;
      continue;
    }
    ++r.trees_resolved;
    const auto& a = std::get<TreeAnswer>(answer);
    packages.insert(a.packages.begin(), a.packages.end());
    const fs::path t = phys(tree);
    for (const auto& d : a.dirs) {
      // When several trees use one directory, the shortest tree path is recorded: "/w/a" wins over
      // "/w/a/sub". Equal lengths keep the first.
      auto [it, fresh] = owner.try_emplace(phys(d), t);
      if (!fresh && it->second.native().size() < t.native().size()) it->second = t;
    }
  }
  const bool orphan_lane = !r.orphan_lane_error;

  auto live = live_shards(trees, own);
  // Without a listing the live set is empty and protects nothing, so the longer quiet time has to
  // make up for it.
  std::uint64_t min_quiet = live ? kLiveKnownSecs : kFreshSecs;
  std::set<fs::path> live_set = live.value_or(std::set<fs::path>{});

  const auto holders = holders_of(trees);
  const HoldersMap* hm = holders ? &*holders : nullptr;

  std::vector<Row> rows;
  for (const auto& base : bases)
    for (const auto& dir : inventory(base).dirs) {
      Row row;
      row.path = dir;
      row.bytes = tree_removal::tree_bytes(dir);
      // A tree with a time in the future is being written: no quiet at all.
      row.quiet = quiet_of::age(dir, now).value_or(QuietAge{});
      row.package_fingerprint = fingerprinted(dir, packages);
      row.under_jiv_base = under_any(dir, {own});
      if (const auto it = owner.find(phys(dir)); it != owner.end()) row.tree = it->second;
      r.before_bytes += row.bytes;
      rows.push_back(std::move(row));
    }
  r.rows = rows.size();
  r.cap_exceeded = cap < r.before_bytes;

  // For a row to be removed, the lane is the ground for removal; for a kept one, it is the reason
  // it stays.
  struct Plan {
    bool reap = false;
    std::string lane;
  };
  std::vector<Plan> plan(rows.size());
  std::vector<std::size_t> reap_list;
  std::map<std::size_t, std::string> refused;
  std::uint64_t planned = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const fs::path p = phys(row.path);
    // The first match wins, so live and fresh rows are kept even when ownerless or old. Past
    // those, an orphan with a known fingerprint goes after only six hours, while an owned one
    // waits three days: two days (172,800 s) is "within-age", four days (345,600 s) is "age".
    if (live_set.count(p)) plan[i] = {false, "cargo-live"};
    else if (row.quiet.secs < kFreshSecs) plan[i] = {false, "fresh"};
    else if (orphan_lane && !owner.count(p) && row.package_fingerprint) {
      plan[i] = {true, "orphan"};
      ++r.orphans;
      planned += row.bytes;
    } else if (!row.under_jiv_base && !row.package_fingerprint) plan[i] = {false, "foreign"};
    else if (row.quiet.secs >= kAgeSecs) {
      plan[i] = {true, "age"};
      planned += row.bytes;
    } else plan[i] = {false, "within-age"};
    if (plan[i].reap) reap_list.push_back(i);
  }

  for (std::size_t i : reap_list) {
    const Row& row = rows[i];
    if (!apply) {
      print(r, row_line("would-reap", plan[i].lane, row, hm));
      continue;
    }
    // Takes the current time rather than the sweep's own, since measuring may have taken long. A
    // returned word is the reason for refusing; nothing returned means the directory is gone.
    if (const auto why = guard_remove(row.path, std::chrono::system_clock::now(), true)) {
      refused[i] = *why;
      print(r, row_line("kept", *why, row, hm));
      continue;
    }
    print(r, row_line("reaped", plan[i].lane, row, hm));
    ++r.reaped;
    r.reclaimed_bytes += row.bytes;
    remove_emptied_parent(row.path, r);
  }

  // Under apply only real removals count, because refused rows still take up space. The
  // subtraction is held at zero since these values are unsigned.
  const std::uint64_t gone = apply ? r.reclaimed_bytes : planned;
  std::uint64_t remaining = r.before_bytes > gone ? r.before_bytes - gone : 0;
  if (remaining > cap) {
    std::vector<std::size_t> candidates;
    // The reap list serves as the chosen rows, so one that was refused above is not tried a second
    // time here.
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (cap_candidate(i, rows[i], reap_list, live_set, min_quiet)) candidates.push_back(i);
    for (std::size_t i : cap_order(std::move(candidates), rows)) {
      // Stops once the total fits. With a cap of 100 and 250 remaining, candidates of 80, 60 and
      // 90 leave 170, 110 and then 20, and a fourth would stay.
      if (remaining <= cap) break;
      const Row& row = rows[i];
      // A build may have started since the plan: the live set and the quiet age
      // are read again right before each removal.
      auto again = live_shards(trees, own);
      // The floor can rise in the middle of the pass: if the listing fails now, a candidate let in
      // after fifteen quiet minutes needs six hours to go.
      min_quiet = again ? kLiveKnownSecs : kFreshSecs;
      live_set = again.value_or(std::set<fs::path>{});
      // Stays empty when the row may go. A dry run cannot call the removal, so it tries the build
      // locks instead and reports a build in progress when they are not obtained.
      std::optional<std::string> why;
      const WallTime at = std::chrono::system_clock::now();
      const auto quiet = quiet_of::age(row.path, at);
      if (live_set.count(phys(row.path))) why = "cargo-live";
      else if (!quiet || quiet->secs < min_quiet) why = std::string(kBuildInProgress);
      else if (apply) why = guard_remove(row.path, at, false);
      else if (std::holds_alternative<std::string>(take_locks(row.path))) why = std::string(kBuildInProgress);
      if (why) {
        refused[i] = *why;
        print(r, row_line("kept", *why, row, hm));
        continue;
      }
      reap_list.push_back(i);
      // Replaces the lane from the first plan, so that the closing loop does not list this row as
      // kept.
      plan[i] = {true, "cap"};
      print(r, row_line(apply ? "reaped" : "would-reap", "cap", row, hm));
      if (apply) {
        ++r.reaped;
        r.reclaimed_bytes += row.bytes;
        remove_emptied_parent(row.path, r);
      }
      // Lowered in a dry run as well, so that it too stops once the planned removals would reach
      // the cap.
      remaining = remaining > row.bytes ? remaining - row.bytes : 0;
      planned += row.bytes;
    }
  }

  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!plan[i].reap) print(r, row_line("kept", plan[i].lane, rows[i], hm));

  // The inventory is read afresh, because the removals above change what the bases hold. A shard
  // that has gained content since then is not empty, so the removal fails and it stays.
  for (const auto& base : bases)
    for (const auto& shard : inventory(base).empty_shards)
      if (apply) {
        std::error_code ec;
        if (fs::remove(shard, ec) && !ec) ++r.shards_removed;
      }

  // Measured again on disk after a real sweep, so builds that wrote meanwhile are included; a dry
  // run can only subtract what it planned.
  if (apply) {
    for (const auto& base : bases)
      for (const auto& dir : inventory(base).dirs) r.after_bytes += tree_removal::tree_bytes(dir);
  } else {
    r.after_bytes = r.before_bytes > planned ? r.before_bytes - planned : 0;
  }
  r.reclaimable_bytes = apply ? r.reclaimed_bytes : planned;

  // Filled only when the bases are still over the cap, to tell what holds the space. A refusal
  // from the cap pass takes precedence over the planned lane, which still has the earlier word.
  if (cap < r.after_bytes)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!plan[i].reap) ++r.cap_held[refused.count(i) ? refused[i] : plan[i].lane];
  const std::string held = cap_held_text(r.cap_held);
  print(r, "cargo-build-dirs mode=" + std::string(apply ? "apply" : "dry-run") + " bases=" + std::to_string(r.bases) +
               " rows=" + std::to_string(r.rows) + " trees_resolved=" + std::to_string(r.trees_resolved) +
               " orphans=" + std::to_string(r.orphans) + " reaped=" + std::to_string(r.reaped) +
               " reclaimed_bytes=" + std::to_string(r.reclaimed_bytes) + " after_bytes=" + std::to_string(r.after_bytes) +
               " effective_cap_bytes=" + std::to_string(cap) +
               " orphan_lane=" + (orphan_lane ? std::string("on") : "disabled:" + *r.orphan_lane_error) +
               " shards_removed=" + std::to_string(r.shards_removed) + " before_bytes=" + std::to_string(r.before_bytes) +
               " cap_exceeded=" + (r.cap_exceeded ? "true" : "false") + " cap_held=" + held);
  return r;
}

}  // namespace jiv::cargo_build_dirs
