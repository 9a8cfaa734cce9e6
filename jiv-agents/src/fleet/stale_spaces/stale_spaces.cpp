/*
 * Finds directories whose slug name no longer decodes to an existing directory, and worktree
 * directories that git does not list for a repository that still exists, and removes them on
 * request. A sweep sorts the root's entries by decoding their names, then asks git about the ones
 * that decoded, and removes only after both passes. Candidates of both passes go through the same
 * age check. A name that cannot be decoded for certain or a tree that cannot be dated is kept and
 * counted.
 */
#include "fleet/stale_spaces/stale_spaces.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::stale_spaces {

namespace fs = std::filesystem;

std::vector<std::string> registered_worktree_names(std::string_view porcelain) {
  std::vector<std::string> names;
  constexpr std::string_view kPrefix = "worktree ";
  std::size_t at = 0;
  while (at < porcelain.size()) {
    const auto nl = porcelain.find('\n', at);
    std::string_view line = porcelain.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // Steps past the newline, or to the end when the last line has none, which ends the loop.
    at = nl == std::string_view::npos ? porcelain.size() : nl + 1;
    if (!line.starts_with(kPrefix)) continue;
    // Trailing slashes go first, or the last component would be empty: "/src/wt/feature-x/" gives
    // "feature-x", while "/" shrinks to nothing and adds no name.
    std::string_view path = line.substr(kPrefix.size());
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Broken bytes are replaced, not dropped. The sweep converts directory names the same way
    // before it compares, so the two sides still match.
    if (!name.empty()) names.push_back(text::utf8_lossy(name));
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> split_candidates(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> out;
  // For "a-b-c" the dashes at 1 and 3 give ("a", "b-c") and ("a-b", "c"). Text without a dash
  // gives no split, so the caller has to try the whole remainder itself.
  for (auto dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1))
    out.emplace_back(std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 1)));
  return out;
}

namespace {

// State of one depth-first search. All branches draw on the same budget, since the number of
// readings can double with each dash.
struct Search {
  std::size_t budget;
  Decoded out;

  // True when `p` is a directory; false when it is not; none when the probe failed
  // or none are left.
  std::optional<bool> probe(const fs::path& p) {
    if (budget == 0) return std::nullopt;
    --budget;
    struct stat st {};
    // stat follows links, so a link that leads to a directory counts as one.
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // These errors prove that no such directory exists. ENAMETOOLONG is expected, as the long
    // remainder of a slug is tried as a single name. Other errors, such as a denied permission,
    // prove nothing.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
    return std::nullopt;
  }

  static bool triable(std::string_view component) {
    // An empty component would stand for the directory itself.
    return !component.empty() && component != "." && component != "..";
  }

  // False once the search cannot decide.
  bool walk(const fs::path& dir, std::string_view rest) {
    for (const auto& [component, more] : split_candidates(rest)) {
      if (!triable(component)) continue;
      auto is_dir = probe(dir / component);
      if (!is_dir) return false;
      // Only an existing directory is entered, so a missing component cuts off all readings below
      // it.
      if (*is_dir && !walk(dir / component, more)) return false;
    }
    // An empty remainder, as after a trailing dash, has nothing left to try; that is a decided
    // result, not a failure.
    if (!triable(rest)) return true;
    auto is_dir = probe(dir / std::string(rest));
    if (!is_dir) return false;
    if (*is_dir) out.paths.push_back(dir / std::string(rest));
    return true;
  }
};

}  // namespace

Decoded decode_slug(std::string_view slug, std::size_t max_probes) {
  // The result is empty but decided, which looks the same as a vanished repository, so the sweep
  // sorts out such names before it calls.
  if (!slug.starts_with('-')) return {};
  Search s{max_probes, {}};
  // Directories found before the search gave up are dropped, so an undecided result carries no
  // partial list.
  if (!s.walk("/", slug.substr(1))) {
    s.out.paths.clear();
    s.out.undecided = true;
  }
  return s.out;
}

std::optional<Probe> probe_candidate(const fs::path& path, std::time_t now) {
  struct stat st {};
  // lstat dates a link itself, not what it points to.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::time_t newest = st.st_mtim.tv_sec;
  Probe p;
  if (S_ISREG(st.st_mode)) p.bytes = static_cast<std::uint64_t>(st.st_size);
  // Only real directories are put on the stack, so links are not entered and cannot lead the walk
  // in circles.
  std::vector<fs::path> stack;
  if (S_ISDIR(st.st_mode)) stack.push_back(path);
  // Counts over the whole tree, not per directory, and leaves out the starting path itself.
  std::size_t seen = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::nullopt;
      // A tree this large is not worth proving stale: it stays.
      if (++seen >= 65536) return std::nullopt;
      struct stat e {};
      if (::lstat(it->path().c_str(), &e) != 0) return std::nullopt;
      newest = std::max(newest, e.st_mtim.tv_sec);
      if (S_ISDIR(e.st_mode)) stack.push_back(it->path());
      else if (S_ISREG(e.st_mode)) p.bytes += static_cast<std::uint64_t>(e.st_size);
    }
  }
  // Without this check a newest time after `now` would turn into a huge unsigned age and pass as
  // stale.
  if (newest > now) return std::nullopt;
  p.age = static_cast<std::uint64_t>(now - newest);
  return p;
}

namespace {

constexpr std::uint64_t kGraceSecs = 86400;
constexpr std::uint64_t kGitListSecs = 30;

struct Counts {
  std::uint64_t live = 0, grace = 0, unprovable = 0, not_slugs = 0;
};

// A directory that passed the age check; `repo_space` marks those found by their slug, which are
// decoded again before removal.
struct Found {
  fs::path path;
  std::uint64_t bytes = 0;
  bool repo_space = false;
};

// An age of exactly 86400 seconds is out of grace, since the comparison is strict.
void judge(const fs::path& p, bool repo_space, std::time_t now, Counts& counts, std::vector<Found>& found) {
  auto probed = probe_candidate(p, now);
  if (!probed) ++counts.unprovable;
  else if (probed->age < kGraceSecs) ++counts.grace;
  else found.push_back({p, probed->bytes, repo_space});
}

// Does not follow links, so a link to a directory is no directory here. `readable` lets the caller
// tell a failed look from an entry of another kind.
bool own_dir(const fs::path& p, bool& readable) {
  struct stat st {};
  readable = ::lstat(p.c_str(), &st) == 0;
  return readable && S_ISDIR(st.st_mode);
}

}  // namespace

Sweep sweep(const fs::path& root, bool apply, std::time_t now, const RemoveTree& remove) {
  Sweep out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    out.note = "spaces root unreadable: " + ec.message();
    return out;
  }
  Counts counts;
  std::vector<Found> found;
  std::vector<std::pair<fs::path, std::vector<fs::path>>> live;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || !name.starts_with('-') || !text::valid_utf8(name)) {
      ++counts.not_slugs;
      continue;
    }
    bool readable = false;
    const bool dir = own_dir(it->path(), readable);
    if (!readable) {
      ++counts.unprovable;
      continue;
    }
    if (!dir) {
      ++counts.not_slugs;
      continue;
    }
    Decoded d = decode_slug(name);
    if (d.undecided) ++counts.unprovable;
    else if (!d.paths.empty()) {
      ++counts.live;
      live.emplace_back(it->path(), std::move(d.paths));
    } else {
      judge(it->path(), true, now, counts, found);
    }
  }
  // Second pass, over the spaces whose repository exists: their worktree directories are judged
  // one by one, the space itself is not.
  for (const auto& [space, repos] : live) {
    const fs::path worktrees = space / "worktrees";
    fs::directory_iterator wt(worktrees, ec);
    if (ec) continue;
    std::vector<std::string> registered;
    bool listed = false;
    // One slug can name several repositories, so the names from their listings are merged, and a
    // match with any of them keeps a directory.
    for (const auto& repo : repos) {
      auto run = bounded_cmd::output_with_timeout_result(
          bounded_cmd::Command("git", {"-C", repo.string(), "worktree", "list", "--porcelain"}), kGitListSecs);
      if (!run || run->timed_out || !run->success()) continue;
      listed = true;
      for (auto& n : registered_worktree_names(run->out)) registered.push_back(std::move(n));
    }
    // Without git's word no worktree space can be proven unused.
    if (!listed) continue;
    for (const fs::directory_iterator end; wt != end; wt.increment(ec)) {
      if (ec) break;
      bool readable = false;
      if (!own_dir(wt->path(), readable)) continue;
      const std::string name = text::utf8_lossy(wt->path().filename().string());
      if (std::find(registered.begin(), registered.end(), name) != registered.end()) continue;
      judge(wt->path(), false, now, counts, found);
    }
  }
  // The answer is filled in before any removal, so it reports what was found, whether or not
  // `apply` is set or a removal is skipped below.
  for (const auto& f : found) {
    out.paths.push_back(f.path);
    out.bytes += f.bytes;
  }
  if (apply) {
    for (const auto& f : found) {
      if (f.repo_space) {
        // The repository may have come back, or become undecidable, since the scan.
        const std::string name = f.path.filename().string();
        if (!text::valid_utf8(name)) continue;
        const Decoded again = decode_slug(name);
        if (again.undecided || !again.paths.empty()) continue;
      }
      (void)remove(f.path);
    }
  }
  // Worktree directories add to the grace and unprovable counts too; live counts spaces.
  out.note = fmt::format("kept: {} live, {} in grace, {} unprovable, {} not slugs", counts.live, counts.grace,
                         counts.unprovable, counts.not_slugs);
  return out;
}

}  // namespace jiv::stale_spaces
