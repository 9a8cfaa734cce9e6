/*
 * Moves state directories from an old role vocabulary to the new one by renaming directories and
 * files and rewriting file contents. Control runs from run, which gathers the roots and migrates
 * the config file, through run_at, which locks one root, to walk, which recurses through it. The
 * walk and the registry table step each have a marker under migrations, so a finished step is
 * skipped and a failed one is tried again at the next start. Errors travel up and end the run,
 * except a registry table failure, which is only printed.
 */
#include "daemon/role_migrate/role_walk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/text/text.h"
#include "journal/event_store/role_migration.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "store/store_conn/live_store_fence.h"

namespace jiv::role_migration::startup {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxDepth = 9;
constexpr const char* kWalkMarker = "role-vocabulary-v2.done";
constexpr const char* kTableMarker = "role-registry-table-v1.done";

// Uses lstat so that a dangling symlink still counts as present and is not overwritten by a
// rename.
bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A variable set to the empty string counts as unset, so it never adds an empty path as a root.
std::optional<std::string> nonempty(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// A directory qualifies by its own name or by its parent's. For example spaces/foo is entered
// because spaces is an open parent, but spaces/foo/bar is not, since neither bar nor foo is
// listed.
bool visited_dir(const std::string& name, const std::string& parent) {
  static const std::set<std::string> names{"king",   "lead",   "kings",  "leads",    "state",
                                           "agents", "spaces", "events", "worktrees"};
  static const std::set<std::string> open_parents{"king", "lead", "kings", "leads", "spaces", "worktrees"};
  return names.count(name) > 0 || open_parents.count(parent) > 0;
}

bool selected_file(const std::string& name) {
  static const std::set<std::string> names{"events.db",     "config.toml",     "events.jsonl",
                                           "registry.json", "team_names.json", "crown_names.json"};
  if (names.count(name)) return true;
  // The prefix alone is not enough: lead-a.md is selected, lead-a.txt and leader.md are not.
  if (!(name.rfind("lead-", 0) == 0 || name.rfind("king-", 0) == 0 || name.rfind("reign-", 0) == 0)) return false;
  std::string ext = fs::path(name).extension().string();
  return ext == ".md" || ext == ".json" || ext == ".jsonl";
}

// Entries already in `into` keep their names; a clashing child goes to the path superseded_backup
// gives. Clashing subdirectories are not merged further but moved aside whole.
Result<void, RoleError> merge_dirs(const fs::path& from, const fs::path& into) {
  std::error_code ec;
  // The children are listed before the first rename, because changing a directory during iteration
  // leaves it open which entries the iterator reports.
  std::vector<fs::path> children;
  fs::directory_iterator it(from, ec);
  if (ec) return Err(RoleError{from.string() + ": " + ec.message()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(RoleError{from.string() + ": " + ec.message()});
    children.push_back(it->path());
  }
  std::sort(children.begin(), children.end());
  for (const auto& c : children) {
    fs::path dest = into / c.filename();
    if (exists_nofollow(dest)) dest = superseded_backup(dest);
    fs::rename(c, dest, ec);
    if (ec) return Err(RoleError{ec.message()});
  }
  // This removes only an empty directory, so a child that arrived after the listing causes an
  // error instead of being lost.
  fs::remove(from, ec);
  if (ec) return Err(RoleError{from.string() + ": " + ec.message()});
  return {};
}

Result<void, RoleError> write_marker(const fs::path& p) { return atomic_write(p, "1\n"); }

}  // namespace

Result<void, RoleError> walk(const fs::path& dir, int depth) {
  // Reaching the limit counts as success. A directory at depth 9 is not read, but its parent's
  // walk at depth 8 can still rename it.
  if (depth >= kMaxDepth) return {};
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(RoleError{dir.string() + ": " + ec.message()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err(RoleError{ec.message()});
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  std::string parent = dir.filename().string();
  for (const auto& e : entries) {
    // The status is that of the entry itself, so a link is not mistaken for the directory it
    // points to.
    auto type = e.symlink_status(ec).type();
    // Other programs work in these directories meanwhile: an entry gone since
    // the listing (a store's -shm, a temporary) is simply no longer there.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return Err(RoleError{e.path().string() + ": " + ec.message()});
    std::string name = text::utf8_lossy(e.path().filename().string());
    if (type == fs::file_type::directory) {
      if (!visited_dir(name, parent)) continue;
      // Contents go first, while the old path is still valid; the directory's own name changes
      // only after everything below it has succeeded.
      JIV_TRY(walk(e.path(), depth + 1));
      std::string fresh = role_migration::vocabulary(name);
      if (fresh == name) continue;
      fs::path dest = dir / fresh;
      if (!exists_nofollow(dest)) {
        fs::rename(e.path(), dest, ec);
        if (ec) return Err(RoleError{e.path().string() + ": " + ec.message()});
      } else {
        JIV_TRY(merge_dirs(e.path(), dest));
      }
    } else if (type == fs::file_type::symlink) {
      std::error_code sec;
      // The one link followed is spaces directly under the root. It is walked at depth 1, as a
      // real directory there would be, and the link keeps its name.
      if (depth == 0 && name == "spaces" && fs::is_directory(e.path(), sec)) JIV_TRY(walk(e.path(), 1));
    } else if (type == fs::file_type::regular) {
      std::string raw = e.path().filename().string();
      if (!text::valid_utf8(raw) || !selected_file(raw)) continue;
      std::string fresh = raw == "crown_names.json" ? "team_names.json" : role_migration::vocabulary(raw);
      fs::path dest = dir / fresh;
      // When both names exist, the file with the new name wins. The old one is set aside with its
      // contents not rewritten.
      if (fresh != raw && exists_nofollow(dest)) {
        fs::path aside = superseded_backup(e.path());
        fs::rename(e.path(), aside, ec);
        if (ec) return Err(RoleError{ec.message()});
        std::fprintf(stderr, "role migration: kept %s; moved the older %s to %s\n", dest.c_str(), e.path().c_str(),
                     aside.c_str());
        continue;
      }
      // Contents are migrated before the rename, so a failure leaves the file under its old name,
      // where the next run finds it again.
      if (raw == "events.db")
        JIV_TRY(upgrade_role_store(e.path()));
      else
        JIV_TRY(migrate_file(e.path()));
      if (fresh != raw) {
        fs::rename(e.path(), dest, ec);
        if (ec) return Err(RoleError{e.path().string() + ": " + ec.message()});
      }
    }
  }
  return {};
}

Result<void, RoleError> run_at(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  fs::path migrations = root / "migrations";
  if (exists_nofollow(migrations / kWalkMarker) && exists_nofollow(migrations / kTableMarker)) return {};
  // The fence is asked before anything is created, so a refused root stays untouched.
  if (auto refusal = live_store_fence::refuse_worktree_build_on_operator_store(root)) return Err(RoleError{*refusal});
  fs::create_directories(migrations, ec);
  if (ec) return Err(RoleError{ec.message()});
  int fd = ::open((migrations / "role-vocabulary-v2.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(RoleError{std::strerror(errno)});
  // Closing the descriptor releases the lock on every return path, including the early ones from
  // JIV_TRY.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err(RoleError{std::strerror(errno)});
  // Checked again under the lock, since another process may have finished the walk while this one
  // waited.
  if (!exists_nofollow(migrations / kWalkMarker)) {
    JIV_TRY(walk(root, 0));
    JIV_TRY(write_marker(migrations / kWalkMarker));
  }
  // On failure no marker is written and the root still counts as migrated, so the next start
  // repeats only this step.
  if (!exists_nofollow(migrations / kTableMarker)) {
    if (auto t = migrate_registry_table(root); !t)
      std::fprintf(stderr, "role migration: registry table left unmigrated: %s\n", t.error().message().c_str());
    else
      JIV_TRY(write_marker(migrations / kTableMarker));
  }
  return {};
}

Result<void, RoleError> run() {
  std::set<fs::path> roots;
  auto state_dir = nonempty("JIV_STATE_DIR"), agents = nonempty("JIV_AGENTS_HOME"), spaces = nonempty("JIV_SPACES_DIR");
  for (const auto& v : {state_dir, agents, spaces})
    if (v) roots.insert(fs::path(*v));
  // With JIV_AGENTS_HOME=/a/agents and an existing /a/spaces, /a becomes a root as well.
  if (!spaces && agents) {
    fs::path home(*agents);
    std::error_code ec;
    if (home.has_parent_path() && fs::is_directory(home.parent_path() / "spaces", ec)) roots.insert(home.parent_path());
  }
  // Remembered before the home default is added, because the working directory fallback below
  // depends on it too.
  bool was_empty = roots.empty();
  if (was_empty)
    if (auto pw = paths::passwd_home()) roots.insert(*pw / ".jiv");
  // The config file has no marker, so it goes through migrate_file at each start that reaches it,
  // and it needs its own fence check.
  if (auto cfg = nonempty("JIV_CONFIG")) {
    std::error_code ec;
    if (fs::is_regular_file(*cfg, ec)) {
      if (auto refusal = live_store_fence::refuse_worktree_build_on_operator_store(*cfg))
        return Err(RoleError{*refusal});
      JIV_TRY(migrate_file(*cfg));
    }
  }
  if (was_empty) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) roots.insert(cwd / ".jiv");
  }
  for (const auto& r : roots) JIV_TRY(run_at(r));
  return {};
}

}  // namespace jiv::role_migration::startup
