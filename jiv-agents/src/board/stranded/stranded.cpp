/*
 * Finds linked git worktrees that belong to open high-priority nodes and measures the work left in
 * them. `stranded_candidates` picks the nodes, `read_stranded_trees` lists the worktrees of each
 * repository, `tree_node` ties a tree to a candidate, and three probes supply the figures of its
 * record. Each git run first asks the budget for a slice. A run cut by the budget fails the whole
 * read and drops the records gathered so far, while a probe that fails otherwise skips just its
 * tree.
 */
#include "board/stranded/stranded.h"

#include <system_error>

#include "base/json_text/shared_line.h"
#include "base/text/text.h"
#include "board/budget/run.h"
#include "board/pr_closure/pr_closure.h"
#include "board/prs/node_binding.h"
#include "graph/nodes/node_branch.h"

namespace jiv::org_board::stranded {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// Lines at line feeds, a carriage return before the feed dropped.
template <class F>
void each_line(std::string_view text, F&& f) {
  json_text::each_line(text, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  });
}

// The pointer reaches into `obj` and lasts only as long as that value does. Null stands alike for
// a non-object, a missing key and a value that is not a string.
const std::string* text_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::string_view without_heads(std::string_view branch) {
  if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
  return branch;
}

std::int64_t signed_decimal(std::string_view s) {
  if (auto n = text::parse_decimal<std::int64_t>(s, text::DecimalForm{true, true, false})) return *n;
  // Text that does not parse counts as 0 and does not fail the read.
  return 0;
}

std::int64_t epoch_minutes(fs::file_time_type t) {
  const auto sys = fs::file_time_type::clock::to_sys(t);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  // Division rounds toward zero, so -30 seconds would become minute 0 and pass for a real time; -1
  // keeps times before the epoch apart.
  return secs < 0 ? -1 : secs / 60;
}

}  // namespace

std::map<std::string, Json> stranded_candidates(const std::vector<Json>& rows) {
  std::map<std::string, Json> out;
  for (const auto& row : rows) {
    const std::string* pri = text_field(row, "priority");
    const std::string* status = text_field(row, "status");
    const std::string* id = text_field(row, "id");
    if (!pri || (*pri != "p0" && *pri != "p1") || is_terminal(row) || !status || *status == "deferred" ||
        status->starts_with("deferred:") || !id)
      continue;
    // When two rows share an id, the later one replaces the earlier.
    out[*id] = row;
  }
  return out;
}

std::vector<WorktreeEntry> parse_porcelain(std::string_view output) {
  const std::string text = text::utf8_lossy(output);
  std::vector<WorktreeEntry> out;
  // Holds the entry being read until the next `worktree` line or the end of the text closes it.
  // Attribute lines before the first `worktree` line are ignored.
  std::optional<WorktreeEntry> open;
  each_line(text, [&](std::string_view line) {
    if (line.size() >= 9 && line.starts_with("worktree ")) {
      if (open) out.push_back(std::move(*open));
      open = WorktreeEntry{std::string(line.substr(9)), std::nullopt, false};
    } else if (open && line.size() >= 7 && line.starts_with("branch ")) {
      open->branch = std::string(line.substr(7));
    } else if (open && line == "bare") {
      open->bare = true;
    }
  });
  // No further `worktree` line follows the last entry, so it is added here.
  if (open) out.push_back(std::move(*open));
  return out;
}

std::optional<std::pair<std::string, bool>> tree_node(const WorktreeEntry& entry,
                                                      const std::map<std::string, Json>& candidates) {
  const std::string name = text::utf8_lossy(fs::path(entry.path).filename().string());
  // A path that ends in a slash has no file name and so yields no node.
  if (name.empty()) return std::nullopt;
  std::optional<std::pair<std::string, bool>> found;
  if (pr_closure::is_node_id(name)) {
    found = {name, true};
  } else if (auto owner = entry.branch ? node_branch::owner(without_heads(*entry.branch)) : std::nullopt) {
    bool resumable = false;
    if (auto c = candidates.find(*owner); c != candidates.end()) {
      const std::string branch(without_heads(*entry.branch));
      for (const auto& a : node_branch::accepted(c->second))
        if (a == branch) resumable = true;
    }
    found = {*owner, resumable};
  } else {
    std::string_view part = name;
    // Cuts one dash-separated part off the end per round, so the longest matching prefix wins:
    // `ab12-c3d4-fix-login` becomes `ab12-c3d4-fix`, then `ab12-c3d4`, which is a node id.
    for (size_t cut = part.rfind('-'); cut != std::string_view::npos; cut = part.rfind('-')) {
      part = part.substr(0, cut);
      if (pr_closure::is_node_id(part)) {
        found = {std::string(part), false};
        break;
      }
    }
  }
  if (!found || !candidates.contains(found->first)) return std::nullopt;
  return found;
}

Result<std::string, ProbeFailure> probe_tree(const fs::path& tree, const std::vector<std::string>& args,
                                             Budget& budget) {
  const auto slice_end = budget.admit("stranded tree probe");
  if (!slice_end)
    return tl::make_unexpected(ProbeFailure{true, "stranded tree probe: killed at its slice of the board budget"});
  std::vector<std::string> argv = {"git", "-C", text::utf8_lossy(tree.string())};
  argv.insert(argv.end(), args.begin(), args.end());
  // The slice may have ended by now; the clamp keeps a negative time from reaching the runner.
  const auto left = std::max(Clock::duration::zero(), *slice_end - Clock::now());
  auto run = budget::run_with_timeout_full(argv, fs::path("."), left);
  if (!run) return tl::make_unexpected(ProbeFailure{run.error().timed_out, run.error().message});
  return text::utf8_lossy(run->out);
}

std::int64_t idle_minutes(const std::vector<fs::path>& paths, fs::file_time_type::clock::time_point now) {
  std::optional<fs::file_time_type> latest;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    // A path whose time cannot be read, such as a deleted file that git status still names, is
    // passed over.
    if (ec) continue;
    if (!latest || t > *latest) latest = t;
  }
  if (!latest) return 0;
  // Both times are cut to whole minutes before subtracting, so 10:00:59 to 10:01:00 counts as 1.
  const auto last = epoch_minutes(*latest), at = epoch_minutes(now);
  if (last < 0 || at < 0) return 0;
  // A file time later than `now` gives 0, not a negative count.
  return std::max<std::int64_t>(0, at - last);
}

SourceRead read_stranded_trees(const std::vector<fs::path>& repos, const std::map<std::string, Json>& candidates,
                               Budget& budget) {
  Json records = Json::array();
  for (const auto& repo : repos) {
    // Taken before `admit`, which makes its own label the last one; the text must name the step
    // before this listing.
    const std::string before = budget.not_read_text();
    const auto slice_end = budget.admit("stranded trees");
    if (!slice_end) return SourceRead::failed(before, true);
    const auto left = std::max(Clock::duration::zero(), *slice_end - Clock::now());
    auto listing = budget::run_with_timeout_full(
        {"git", "-C", text::utf8_lossy(repo.string()), "worktree", "list", "--porcelain"}, fs::path("."), left);
    // Unlike a failed probe, a failed listing ends the read for all repositories.
    if (!listing) return SourceRead::failed(listing.error().message, listing.error().timed_out);
    auto entries = parse_porcelain(listing->out);
    // Git lists the main worktree first, so starting at 1 leaves the main checkout out.
    for (size_t i = 1; i < entries.size(); ++i) {
      const auto& entry = entries[i];
      if (entry.bare) continue;
      auto node = tree_node(entry, candidates);
      if (!node) continue;
      const fs::path tree = entry.path;
      auto status = probe_tree(tree, {"status", "--porcelain"}, budget);
      if (!status) {
        if (status.error().cut) return SourceRead::failed(status.error().message, true);
        continue;
      }
      // Counts the commits reachable from HEAD but from no remote-tracking branch.
      auto unpushed = probe_tree(tree, {"rev-list", "--count", "HEAD", "--not", "--remotes"}, budget);
      if (!unpushed) {
        if (unpushed.error().cut) return SourceRead::failed(unpushed.error().message, true);
        continue;
      }
      auto git_dir = probe_tree(tree, {"rev-parse", "--git-dir"}, budget);
      if (!git_dir) {
        if (git_dir.error().cut) return SourceRead::failed(git_dir.error().message, true);
        continue;
      }
      // Git ends its answer with a newline, hence the trim. For a linked worktree the answer is
      // usually absolute, and joining an absolute path to `tree` yields that path alone.
      const fs::path dir = tree / std::string(text::trim(*git_dir));
      // Git's own files are included so that a tree without changed files still has a time to
      // measure from.
      std::vector<fs::path> touched = {dir / "index", dir / "logs" / "HEAD"};
      std::int64_t dirty = 0;
      each_line(*status, [&](std::string_view line) {
        if (text::trim(line).empty()) return;
        // Counted before the path is looked at, so a line whose path is unusable still makes the
        // tree dirty.
        ++dirty;
        // The path from the fourth byte on; never from inside a UTF-8 sequence.
        if (line.size() < 3 || (line.size() > 3 && (static_cast<unsigned char>(line[3]) & 0xC0) == 0x80)) return;
        // In ` M a.txt` two status characters and a space come first, so the path starts at index
        // 3.
        const auto named = text::trim(line.substr(std::min<size_t>(3, line.size())));
        if (!named.empty()) touched.push_back(tree / std::string(named));
      });
      Json r = Json::object();
      r["tree"] = entry.path;
      // A detached tree has no branch, and its record carries an empty text.
      r["branch"] = entry.branch && entry.branch->starts_with("refs/heads/") ? entry.branch->substr(11) : "";
      r["dirty"] = dirty;
      r["unpushed"] = signed_decimal(text::trim(*unpushed));
      r["idle_minutes"] = idle_minutes(touched, fs::file_time_type::clock::now());
      r["id"] = node->first;
      r["resumable"] = node->second;
      records.push_back(std::move(r));
    }
  }
  return SourceRead::read(std::move(records));
}

}  // namespace jiv::org_board::stranded
