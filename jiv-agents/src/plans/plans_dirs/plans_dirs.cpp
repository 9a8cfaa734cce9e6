/*
 * Prints, sorted and without repeats, where the checkouts named by an anchor's workspaces keep
 * their plans. `run` reduces the roots to a sorted set and hashes them with the stamps of their
 * settings files; a cache whose first line is that hash is printed as it stands. Otherwise the
 * roots are probed in parallel and the result is stored under the hash taken before probing, so a
 * setting edited meanwhile makes the next run miss. Cache trouble is passed over: the command then
 * just probes.
 */
#include "plans/plans_dirs/plans_dirs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "plans/plans_path/plans_path.h"
#include "teams/territory/workspace.h"

namespace jiv::plans_dirs {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCacheCap = 4 << 20;

// An empty variable counts as unset. Without a state directory either, nullopt makes `run` probe
// on each call and store nothing.
std::optional<fs::path> cache_path(const fs::path& anchor) {
  if (auto dir = env::var("JIV_PLANS_DIRS_CACHE_DIR"); dir && !dir->empty())
    return fs::path(*dir) / "plans-dirs-v1.txt";
  auto state = agents_config::state_dir(anchor);
  if (!state) return std::nullopt;
  return *state / "cache" / "plans-dirs-v1.txt";
}

// Components compared as bytes, as a path sorts.
bool by_components(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

void write_cache(const fs::path& cache, const std::string& fp, const std::vector<fs::path>& dirs) {
  std::error_code ec;
  fs::create_directories(cache.parent_path(), ec);
  if (ec) return;
  // The list is written to a sibling file and renamed over the cache last, so a write that fails
  // part way leaves the previous cache in place.
  fs::path tmp = cache;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << fp << "\n";
    // Lossy text keeps the file valid UTF-8, which `read_cache` demands of the whole content, and
    // is also what `run` prints after a probe, so a hit and a miss print alike.
    for (const auto& d : dirs) out << text::utf8_lossy(d.string()) << "\n";
    if (!out.flush()) return;
  }
  fs::rename(tmp, cache, ec);
}

}  // namespace

// `stat` follows links, so a linked settings file is stamped by its target. Five bytes changed at
// 2 s and 7 ns give "2000000007" and "5".
std::string file_stamp(const fs::path& path) {
  struct stat st {};
  std::string time = "-", size = "-";
  if (::stat(path.c_str(), &st) == 0) {
    size = std::to_string(static_cast<long long>(st.st_size));
    if (st.st_mtim.tv_sec >= 0)
      time = std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
  }
  return text::utf8_lossy(path.string()) + "\t" + time + "\t" + size + "\n";
}

std::string normalize_root(const std::string& root) {
  auto home = env::var("HOME");
  if (!home || !(root == "~" || root.starts_with("~/"))) return root;
  // For "~//code/app", `from` moves from 1 to 3 and leaves "code/app" to join to HOME.
  std::size_t from = 1;
  while (from < root.size() && root[from] == '/') ++from;
  const std::string rest = root.substr(from);
  const std::string base = text::utf8_lossy(*home);
  return rest.empty() ? base : base + "/" + rest;
}

std::optional<fs::path> probe(const std::string& root) {
  auto dir = plans_path::plans_content_dir(fs::path(root));
  if (!dir || !dir->is_absolute() || dir->parent_path() == *dir || !dir->has_relative_path()) return std::nullopt;
  return dir;
}

std::vector<std::optional<fs::path>> probe_all(const std::vector<std::string>& roots) {
  // One slot per root, sized up front: each thread writes only its own slot, so no lock is needed
  // as long as the vector is not resized before the joins.
  std::vector<std::optional<fs::path>> out(roots.size());
  std::vector<std::thread> threads;
  threads.reserve(roots.size());
  // Every probe starts before any is joined: one slow checkout holds up no other.
  for (std::size_t i = 0; i < roots.size(); ++i)
    threads.emplace_back([&out, i, root = roots[i]] { out[i] = probe(root); });
  for (auto& t : threads) t.join();
  return out;
}

// nullopt means a miss. An empty vector is a hit that says no checkout has a plans directory.
std::optional<std::vector<fs::path>> read_cache(std::string_view content, std::string_view fp) {
  if (content.empty() || !text::valid_utf8(content)) return std::nullopt;
  auto take_line = [&](std::string_view& rest) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  std::string_view rest = content;
  if (take_line(rest) != fp) return std::nullopt;
  std::vector<fs::path> out;
  while (!rest.empty()) {
    std::string_view line = take_line(rest);
    if (line.empty() || line.front() != '/' || line == "/" ||
        std::all_of(line.begin(), line.end(), [](char c) { return c == '/'; }))
      continue;
    out.emplace_back(std::string(line));
  }
  return out;
}

std::string fingerprint(const std::vector<std::string>& roots) {
  std::string fed;
  // The roots go in as given, so `run` sorts them first; otherwise the same set in another order
  // would miss. An absent file still adds a line of dashes, so creating it later changes the hash.
  for (const auto& r : roots) fed += r + "\n";
  for (const auto& r : roots)
    for (const char* file : {".claude/settings.local.json", ".claude/settings.json", ".jiv/config.toml",
                             ".jiv/settings.yaml"})
      fed += file_stamp(fs::path(r) / file);
  if (auto home = env::var("HOME")) {
    fed += file_stamp(fs::path(*home) / ".jiv" / "config.toml");
    fed += file_stamp(fs::path(*home) / ".jiv" / "settings.yaml");
  }
  if (auto config = env::var("JIV_CONFIG")) fed += file_stamp(fs::path(*config));
  return digest::hex(digest::blake3(fed));
}

int run(const std::vector<std::string>& args) {
  fs::path anchor;
  if (!args.empty()) {
    anchor = args.front();
  } else {
    std::error_code ec;
    anchor = fs::current_path(ec);
    if (ec) anchor = ".";
  }
  std::vector<std::string> roots;
  for (const auto& [_, path] : territory::workspace_paths(anchor)) roots.push_back(normalize_root(path));
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  // Nothing is read or written for an anchor without workspaces.
  if (roots.empty()) return 0;

  const std::string fp = fingerprint(roots);
  const auto cache = cache_path(anchor);
  if (cache)
    if (auto text = safe_read::read_regular(*cache, kCacheCap))
      if (auto hit = read_cache(*text, fp)) {
        for (const auto& d : *hit) std::printf("%s\n", d.c_str());
        return 0;
      }
  std::vector<fs::path> dirs;
  for (auto& d : probe_all(roots))
    if (d) dirs.push_back(std::move(*d));
  // Different roots can resolve to one directory; sorting puts the equal ones side by side, which
  // `unique` needs.
  std::sort(dirs.begin(), dirs.end(), by_components);
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  if (cache) write_cache(*cache, fp, dirs);
  for (const auto& d : dirs) std::printf("%s\n", text::utf8_lossy(d.string()).c_str());
  return 0;
}

}  // namespace jiv::plans_dirs
