/*
 * Answers which worktrees are in use, from git's worktree list, the working directories of running
 * programs, the session registry and the claude roster. live_cwds takes process ids from ps and
 * hands them to lsof; live_shards and occupied_trees map the places they get to the tree that owns
 * them. A ps or lsof that cannot be run or times out is passed on as none, and an unreadable
 * roster as a reason word, so that callers can tell it from nothing being in use. registered_trees
 * instead falls back to the directory it was given.
 */
#include "fleet/build_dirs/live.h"

#include <algorithm>
#include <mutex>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/agents_listing.h"
#include "fleet/build_dirs/build_dirs.h"
#include "fleet/build_dirs/internal/process_state.h"
#include "fleet/build_dirs/managed.h"
#include "fleet/build_dirs/rules.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "registry/row/registry_entry.h"

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {

// A hung child would hang the daily reclaim pass; a time-out counts as the
// failure each caller already handles.
constexpr std::uint64_t kListingSecs = 30;
constexpr auto kCwdCacheFor = std::chrono::seconds(30);

// The pieces are views into `text`, which has to outlive them. A final newline adds no empty last
// line: two lines that both end in a newline give two pieces.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, (nl == std::string_view::npos ? text.size() : nl) - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

// None means that the program could not be run or timed out. The exit status is not looked at:
// output printed before a non-zero end is still used.
std::optional<std::string> captured(std::string program, std::vector<std::string> args) {
  bounded_cmd::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kListingSecs);
  if (!run || run->timed_out) return std::nullopt;
  return text::utf8_lossy(run->out);
}

}  // namespace

std::vector<fs::path> registered_trees(const fs::path& dir) {
  bounded_cmd::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", dir.string(), "worktree", "list", "--porcelain"};
  const auto run = bounded_cmd::output_with_timeout(std::move(cmd), kListingSecs);
  if (!run || !run->success()) return {dir};
  std::vector<fs::path> out;
  const std::string listing = text::utf8_lossy(run->out);
  for (std::string_view line : text_lines(listing))
    if (line.rfind("worktree ", 0) == 0) out.emplace_back(std::string(line.substr(9)));
  if (out.empty()) return {dir};
  return out;
}

std::vector<std::uint32_t> matching_command_pids(std::string_view ps_text, std::string_view program) {
  std::vector<std::uint32_t> out;
  for (std::string_view line : text_lines(ps_text))
    if (const auto pid = command_pid(line, program)) out.push_back(*pid);
  return out;
}

std::vector<fs::path> read_lsof_cwds(std::string_view lsof_text) {
  std::vector<fs::path> out;
  // With -Fn each line starts with a field letter; those beginning with n hold the name, here the
  // working directory, so n/home/x gives /home/x.
  for (std::string_view line : text_lines(lsof_text))
    if (!line.empty() && line.front() == 'n') out.emplace_back(std::string(line.substr(1)));
  return out;
}

std::optional<std::vector<fs::path>> live_cwds(std::string_view program) {
  if (const auto given = env::operator_switch("JIV_TEST_LIVE_CARGO_CWDS"); given && text::valid_utf8(*given)) {
    std::vector<fs::path> out;
    std::string_view rest = *given;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) out.emplace_back(std::string(piece));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return out;
  }
  const auto ps = captured("ps", {"-Ao", "pid=,comm="});
  if (!ps) return std::nullopt;
  const auto pids = matching_command_pids(*ps, program);
  if (pids.empty()) return std::vector<fs::path>{};
  std::string joined;
  for (std::uint32_t p : pids) joined += (joined.empty() ? "" : ",") + std::to_string(p);
  // -a joins the conditions with "and". Without it lsof would also list the working directories of
  // other processes.
  const auto lsof = captured("lsof", {"-a", "-p", joined, "-d", "cwd", "-Fn"});
  if (!lsof) return std::nullopt;
  return read_lsof_cwds(*lsof);
}

namespace internal {

Cwds live_cwds_cached_with(const std::function<Cwds()>& compute) {
  static std::mutex mu;
  static std::optional<std::pair<time_text::Clock::time_point, std::vector<fs::path>>> cache;
  // The lock stays held through compute, so callers arriving together wait for one result; compute
  // must not call back into this function. A failure is not cached, so the next call tries again.
  std::lock_guard lock(mu);
  const auto now = time_text::now();
  // An entry counts for less than 30 seconds. The first comparison drops one from the future,
  // which appears when the clock is set back.
  if (cache && now >= cache->first && now - cache->first < kCwdCacheFor) return cache->second;
  Cwds fresh = compute();
  if (!fresh) return std::nullopt;
  cache.emplace(now, *fresh);
  return fresh;
}

}  // namespace internal

std::optional<std::vector<fs::path>> live_cwds_cached() {
  return internal::live_cwds_cached_with([] { return live_cwds("cargo"); });
}

std::optional<std::set<fs::path>> live_shards(const std::vector<fs::path>& trees, const fs::path& base) {
  const auto cwds = live_cwds("cargo");
  if (!cwds) return std::nullopt;
  std::vector<fs::path> canon;
  for (const auto& t : trees) canon.push_back(phys(t));
  std::set<fs::path> out;
  for (const auto& w : *cwds) {
    const auto tree = owning_tree(phys(w), canon);
    if (!tree) continue;
    auto answer = answer_tree(*tree, base);
    // One tree without an answer voids the whole result, as a partial set would make its
    // directories look unused.
    if (std::holds_alternative<std::string>(answer)) return std::nullopt;
    for (const auto& d : std::get<TreeAnswer>(answer).dirs) out.insert(phys(d));
  }
  return out;
}

std::variant<std::set<fs::path>, std::string> occupied_trees(
    const std::vector<fs::path>& trees, const std::vector<state::RegistryEntry>& registry,
    const claude_roster::ClaudeAgentsSnapshot& roster,
    const std::optional<std::map<std::string, std::optional<std::int64_t>>>& quiet, std::int64_t grace_secs) {
  std::set<fs::path> out;
  for (auto& entry : session_join(trees, registry))
    if (auto tree = live_holder_tree(std::move(entry))) out.insert(std::move(*tree));
  if (roster.unknown || !roster.warnings.empty()) return std::string(kRosterUnread);
  std::vector<fs::path> canon;
  for (const auto& t : trees) canon.push_back(phys(t));
  for (const auto& row : roster.rows) {
    const bool finished = row.state == "stopped" || row.state == "failed" || row.state == "done";
    if (!row.cwd) {
      // An unfinished session without a place could be in any of the trees, so no set can be
      // given; a finished one is passed over.
      if (!finished) return std::string(kRosterRowUnplaced);
      continue;
    }
    const auto tree = owning_tree(*row.cwd, canon);
    if (!tree) continue;
    bool quiet_enough = false;
    if (finished && quiet && !quiet->empty() && row.session_id) {
      // A finished session stops holding its tree only with a measured age of at least the grace:
      // with a grace of 600, an age of 600 is enough, while 599 or no age keeps the tree occupied.
      const auto it = quiet->find(*row.session_id);
      quiet_enough = it != quiet->end() && it->second && *it->second >= grace_secs;
    }
    if (!quiet_enough) out.insert(*tree);
  }
  return out;
}

}  // namespace jiv::cargo_build_dirs
