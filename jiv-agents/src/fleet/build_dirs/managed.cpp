/*
 * Works out where cargo puts the build output of a checkout and ties each build directory back to
 * the tree and sessions behind it. The central step runs cargo metadata on one manifest, either
 * pointed at a given base or left to cargo's own setting, and the tree-wide answers and the search
 * for a second base are built on it. A separate scan reads what a base holds on disk. Ownership is
 * decided by comparing paths component by component, so both sides should be canonical first. The
 * only state shared between calls is the environment, which is read for the program, HOME and the
 * base and changed in one place.
 */
#include "fleet/build_dirs/managed.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "fleet/build_dirs/build_dirs.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "registry/row/registry_entry.h"

namespace jiv::cargo_build_dirs {

namespace fs = std::filesystem;

namespace {

// A hung cargo would hang the daily reclaim pass with it; a time-out counts as
// the failed resolution callers already handle.
constexpr std::uint64_t kMetadataSecs = 60;

bool hex_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// stat follows links, so a link to a regular file counts as one.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links, so a link to a directory is refused and a scan cannot be led out of
// its base.
bool directory_itself(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares whole components, so /a/bc is not under /a/b, while a path is under itself. A prefix
// written with a trailing slash has an extra empty component and would not match its children.
bool starts_with(const fs::path& p, const fs::path& prefix) {
  auto i = p.begin(), j = prefix.begin();
  for (; j != prefix.end(); ++i, ++j)
    if (i == p.end() || *i != *j) return false;
  return true;
}

// The first hit wins: CARGO as given, without checking that it exists, then PATH, CARGO_HOME, HOME
// and last the directory of the running executable. The later places matter when the process
// starts with a sparse PATH.
std::optional<fs::path> cargo_program() {
  if (auto c = env::nonempty("CARGO")) return fs::path(*c);
  if (auto p = env::var("PATH"); p && text::valid_utf8(*p))
    if (auto found = bounded_cmd::search_path("cargo", *p)) return found;
  if (auto home = env::var("CARGO_HOME"))
    if (const fs::path c = fs::path(*home) / "bin" / "cargo"; regular_file(c)) return c;
  if (auto home = env::var("HOME"))
    if (const fs::path c = fs::path(*home) / ".cargo" / "bin" / "cargo"; regular_file(c)) return c;
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  if (!ec)
    if (const fs::path c = self.parent_path() / "cargo"; regular_file(c)) return c;
  return std::nullopt;
}

// The placeholder is passed on literally, and cargo replaces it with a path derived from the
// workspace, so each workspace gets its own directory under the base.
std::string build_dir_template(const fs::path& base) { return base.string() + "/{workspace-path-hash}"; }

}  // namespace

fs::path expand_home(std::string_view text) {
  const fs::path p{std::string(text)};
  const auto home = env::var("HOME");
  // The test is on the whole first component, so "~/x" expands, while "~other/x" and "/a/~/b" stay
  // as written.
  if (!home || p.empty() || *p.begin() != "~") return p;
  fs::path out = *home;
  for (auto it = std::next(p.begin()); it != p.end(); ++it) out /= *it;
  return out;
}

std::vector<fs::path> managed_bases(const fs::path& checkout, const std::vector<fs::path>& trees) {
  const fs::path own = jiv_build_base(checkout);
  std::vector<fs::path> out = {own};
  const auto manifests = workspace_manifests(checkout);
  if (manifests.empty()) return out;
  // No base is passed, so this asks where cargo would build by itself.
  const auto got = resolve(manifests.front(), std::nullopt);
  const auto* r = std::get_if<Resolved>(&got);
  if (!r) return out;
  // Peels two levels off the answer: /a/b/c/d/e/ab/0123 gives the hash 0123, the shard ab and the
  // candidate base /a/b/c/d/e.
  const fs::path b = r->build_dir, shard = b.parent_path(), g = shard.parent_path();
  const std::string hash = b.filename().native(), shard_name = shard.filename().native();
  if (!text::valid_utf8(hash) || !text::valid_utf8(shard_name)) return out;
  if (shard_name.size() != 2 || !hex_digits(shard_name) || !hex_digits(hash)) return out;
  if (g == g.root_path() || g.empty()) return out;
  // Counts the components below the root. /a/b has two and is refused, /a/b/c has three and
  // passes, which keeps broad directories near the root from becoming a managed base.
  std::size_t parts = 0;
  for (const auto& c : g.relative_path()) {
    (void)c;
    ++parts;
  }
  if (parts < 3) return out;
  if (const auto home = env::var("HOME"); home && g == fs::path(*home)) return out;
  if (g == own) return out;
  // Both sides are resolved, so a candidate that reaches a registered tree through a link is
  // refused as well.
  const fs::path pg = phys(g);
  for (const auto& t : trees)
    if (starts_with(pg, phys(t))) return out;
  out.push_back(g);
  return out;
}

void fill_build_dir_env(const fs::path& dir) {
  if (env::is_set("CARGO_BUILD_BUILD_DIR")) return;
  ::setenv("CARGO_BUILD_BUILD_DIR", build_dir_template(jiv_build_base(dir)).c_str(), 0);
}

// The manifest path is the error for each failure, so callers can name what failed but not why.
std::variant<Resolved, std::string> resolve(const fs::path& manifest, const std::optional<fs::path>& base) {
  const std::string failed = manifest.string();
  const auto program = cargo_program();
  if (!program) return failed;
  bounded_cmd::Command cmd;
  cmd.program = program->string();
  cmd.args = {"metadata", "--format-version", "1", "--no-deps", "--manifest-path", manifest.string()};
  // A null value removes the variable for the child, so cargo's own setting is seen even after
  // fill_build_dir_env has set it in this process.
  cmd.env["CARGO_BUILD_BUILD_DIR"] = base ? std::optional<std::string>(build_dir_template(*base)) : std::nullopt;
  const auto run = bounded_cmd::output_with_timeout(std::move(cmd), kMetadataSecs);
  if (!run || !run->success()) return failed;
  // With exceptions turned off, output that is not JSON comes back as a discarded value instead of
  // a throw.
  const auto doc = nlohmann::json::parse(run->out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return failed;
  const auto build = doc.find("build_directory");
  if (build == doc.end() || !build->is_string()) return failed;
  Resolved r;
  r.build_dir = build->get<std::string>();
  // Only the build directory is required. A missing target directory or a package without a name
  // is left out and does not fail the answer.
  if (const auto t = doc.find("target_directory"); t != doc.end() && t->is_string()) r.target_dir = t->get<std::string>();
  if (const auto pk = doc.find("packages"); pk != doc.end() && pk->is_array())
    for (const auto& p : *pk)
      if (p.is_object())
        if (const auto n = p.find("name"); n != p.end() && n->is_string()) r.packages.push_back(n->get<std::string>());
  return r;
}

std::vector<fs::path> workspace_manifests(const fs::path& tree) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A tree without a crates directory sets ec at once, so the loop is skipped and the list is
  // empty.
  for (fs::directory_iterator it(tree / "crates", ec), end; !ec && it != end; it.increment(ec))
    if (const fs::path m = it->path() / "Cargo.toml"; regular_file(m)) out.push_back(m);
  // Directory order is unspecified. Sorting fixes which manifest managed_bases asks about and
  // which failure answer_tree reports first.
  std::sort(out.begin(), out.end());
  return out;
}

std::variant<TreeAnswer, std::string> answer_tree(const fs::path& tree, const fs::path& base) {
  std::set<fs::path> dirs;
  std::set<std::string> packages;
  for (const fs::path& m : workspace_manifests(tree)) {
    // Each manifest is asked twice, so two crates can give up to four directories. One failure
    // discards what was gathered, since a partial list would look complete.
    for (const auto& b : {std::optional<fs::path>(base), std::optional<fs::path>()}) {
      auto got = resolve(m, b);
      if (auto* err = std::get_if<std::string>(&got)) return *err;
      auto& r = std::get<Resolved>(got);
      dirs.insert(r.build_dir);
      packages.insert(r.packages.begin(), r.packages.end());
    }
  }
  return TreeAnswer{{dirs.begin(), dirs.end()}, {packages.begin(), packages.end()}};
}

Inventory inventory(const fs::path& base) {
  Inventory inv;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() != 2 || !hex_digits(name) || !directory_itself(it->path())) continue;
    std::error_code sec;
    fs::directory_iterator shard(it->path(), sec);
    // An unreadable shard is listed with the empty ones, so being on that list does not prove that
    // a shard is empty.
    if (sec) {
      inv.empty_shards.push_back(it->path());
      continue;
    }
    // Set by whatever entry is found, tagged or not, so a shard holding only unrecognised content
    // is reported neither as empty nor as a build directory.
    bool any = false;
    for (fs::directory_iterator send; !sec && shard != send; shard.increment(sec)) {
      any = true;
      if (directory_itself(shard->path()) && regular_file(shard->path() / "CACHEDIR.TAG"))
        inv.dirs.push_back(shard->path());
    }
    if (!any) inv.empty_shards.push_back(it->path());
  }
  std::sort(inv.dirs.begin(), inv.dirs.end());
  return inv;
}

std::variant<std::set<fs::path>, std::string> list_for(const fs::path& tree) {
  // The base comes from the repository root, not from the tree itself, and the tree stands in when
  // no root is found.
  const fs::path root = paths::canonical_repo_root(tree).value_or(tree);
  auto got = answer_tree(tree, jiv_build_base(root));
  if (auto* err = std::get_if<std::string>(&got)) return *err;
  const auto& dirs = std::get<TreeAnswer>(got).dirs;
  return std::set<fs::path>(dirs.begin(), dirs.end());
}

// canonical fails for a path that does not exist, and such a path comes back as written, with its
// links unresolved.
fs::path phys(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

bool under_any(const fs::path& p, const std::vector<fs::path>& bases) {
  const fs::path pp = phys(p);
  return std::any_of(bases.begin(), bases.end(), [&](const fs::path& b) { return starts_with(pp, phys(b)); });
}

// Only p is resolved here. The trees are compared as passed, so callers must give canonical ones,
// as session_join does.
std::optional<fs::path> owning_tree(const fs::path& p, const std::vector<fs::path>& trees) {
  const fs::path pp = phys(p);
  std::optional<fs::path> best;
  for (const auto& t : trees)
    if (starts_with(pp, t) && (!best || t.native().size() >= best->native().size())) best = t;
  return best;
}

HoldersMap session_join(const std::vector<fs::path>& trees, const std::vector<state::RegistryEntry>& rows) {
  std::vector<fs::path> canon;
  for (const auto& t : trees) canon.push_back(phys(t));
  HoldersMap out;
  for (const auto& row : rows) {
    const auto tree = owning_tree(row.cwd, canon);
    if (!tree) continue;
    // The entry is created before the status is looked at, so a tree whose rows have all ended
    // still appears, with its nodes and no sessions. The keys are canonical trees.
    Holders& h = out[*tree];
    if (row.node) h.nodes.insert(*row.node);
    using S = state::AgentStatus;
    switch (row.status) {
      case S::Failed:
      case S::Exited:
      case S::PermanentDead: break;
      // A status not named above counts as holding, so a newly added one keeps its tree held until
      // it is listed as ended.
      default: h.sessions.insert(row.name);
    }
  }
  return out;
}

std::string joined_or_none(const std::set<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

std::string row_line(std::string_view verdict, std::string_view lane, const Row& row, const HoldersMap* holders) {
  // 5400 seconds and no nanoseconds print as 1.5.
  const double hours = (static_cast<double>(row.quiet.secs) + row.quiet.nanos / 1e9) / 3600.0;
  char quiet[64];
  std::snprintf(quiet, sizeof quiet, "%.1f", hours);
  // "unread" means that no holders map was given, and "none" that the map was read and names
  // nobody for this tree.
  std::string nodes = "unread", sessions = "unread";
  if (holders) {
    nodes = sessions = "none";
    if (row.tree)
      if (const auto it = holders->find(phys(*row.tree)); it != holders->end()) {
        nodes = joined_or_none(it->second.nodes);
        sessions = joined_or_none(it->second.sessions);
      }
  }
  return "cargo-build-dir " + std::string(verdict) + " lane=" + std::string(lane) + " bytes=" + std::to_string(row.bytes) +
         " quiet_h=" + quiet + " owner=" + (row.tree ? row.tree->string() : std::string("none")) + " node=" + nodes +
         " session=" + sessions + " path=" + row.path.string();
}

}  // namespace jiv::cargo_build_dirs
