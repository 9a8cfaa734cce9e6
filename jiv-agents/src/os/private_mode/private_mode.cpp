#include "os/fd/fd.h"
#include "os/private_mode/private_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "os/env/env.h"

namespace jiv::private_mode {

namespace fs = std::filesystem;

namespace {

using os_fd::Fd;

// Deeper than any real tree; a walk that gets this far has found no root.
constexpr int kMaxDepth = 4096;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The places whose contents are the product's own: the state root the settings
// name (as agents_config::state_dir finds it, less a state_dir in config.toml,
// which this layer cannot read: there only what the product creates is made
// private) and the agents home. Named by the settings, so a link among their own
// components is followed: a state root kept on another disk behind a link is
// still the state root.
std::vector<struct stat> fence_roots() {
  std::vector<fs::path> roots;
  if (auto dir = env::nonempty("JIV_STATE_DIR")) {
    std::string v = *dir;
    auto home = env::var("HOME");
    if (v.rfind("~/", 0) == 0 && home)
      roots.push_back(fs::path(*home) / v.substr(2));
    else
      roots.emplace_back(v);
  } else if (auto home = env::var("HOME")) {
    roots.push_back(fs::path(*home) / ".jiv");
  }
  // The agents home as AgentsHome::from_env finds it; by default it lies in
  // ~/.jiv, which a JIV_STATE_DIR elsewhere no longer covers.
  if (auto agents = env::var("JIV_AGENTS_HOME")) {
    if (!agents->empty()) roots.emplace_back(*agents);
  } else if (auto home = env::var("HOME")) {
    roots.push_back(fs::path(*home) / ".jiv" / "agents");
  }
  std::vector<struct stat> out;
  for (const auto& r : roots) {
    struct stat st;
    if (::stat(r.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(st);
  }
  return out;
}

// True when the directory open at `dir` is a fence root or lies below one. The
// walk climbs through "..", which names the real parent whatever links or ".."
// the path that led here held.
bool inside_fence(int dir) {
  std::vector<struct stat> roots = fence_roots();
  if (roots.empty()) return false;
  Fd cur(::dup(dir));
  if (!cur.ok()) return false;
  struct stat here;
  if (::fstat(cur.get(), &here) != 0) return false;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    for (const auto& r : roots)
      if (same_file(here, r)) return true;
    int up = ::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return false;
    struct stat above;
    if (::fstat(up, &above) != 0) {
      ::close(up);
      return false;
    }
    if (same_file(above, here)) {  // the file system's root: nothing is above it
      ::close(up);
      return false;
    }
    cur.reset(up);
    here = above;
  }
  return false;
}

// Sets `mode` on what this process has just made at `p`, through a descriptor so
// that a link put in its place since is not followed.
void set_created_mode(const fs::path& p, mode_t mode, bool dir) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (dir ? O_DIRECTORY : 0);
  auto right_kind = [&](const struct stat& st) { return dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode); };
  struct stat st;
  Fd fd(::open(p.c_str(), flags));
  if (fd.ok()) {
    if (::fstat(fd.get(), &st) == 0 && right_kind(st)) ::fchmod(fd.get(), mode);
    return;
  }
  // A umask that took the owner's read bit leaves nothing to open; the entry is
  // still the one just made unless its name now holds a link.
  if (errno == EACCES && ::lstat(p.c_str(), &st) == 0 && right_kind(st)) ::chmod(p.c_str(), mode);
}

}  // namespace

bool create_private_directories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return false;
  // The missing tail, innermost first; what exists above it is not ours to change.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) {
    narrow(dir);
    return false;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        struct stat st;
        // Another process made it first: use it when it is a directory.
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // The umask may have taken owner bits away; the directory must stay usable.
    set_created_mode(*it, 0700, true);
  }
  return true;
}

bool would_narrow(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 077) == 0) return false;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return false;
  return st.st_uid == ::geteuid();
}

void narrow(const fs::path& given) {
  if (given.empty()) return;
  struct stat st;
  // The cheap look first: almost every call finds nothing to do.
  if (::lstat(given.c_str(), &st) != 0 || !would_narrow(st)) return;
  fs::path p = given;
  while (p.filename().empty() && p.has_relative_path()) p = p.parent_path();  // "a/b/" names "a/b"
  std::string name = p.filename().string();
  Fd parent(-1);
  Fd fd(-1);
  if (name.empty() || name == "." || name == "..") {
    // Names no entry of its own ("/", ".", "a/.."), so no link stands in its place.
    fd.reset(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    parent.reset(::open(p.has_parent_path() ? p.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.ok()) return;
    // Looked at again from the directory that holds it: the entry opened below
    // must be the one judged here, and a device is never opened at all.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !would_narrow(st)) return;
    fd.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }
  if (!fd.ok()) return;
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || !would_narrow(opened)) return;
  if (parent.ok() && !same_file(opened, st)) return;
  // A file with a second name elsewhere lies outside as much as inside.
  if (S_ISREG(opened.st_mode) && opened.st_nlink > 1) return;
  if (!inside_fence(S_ISDIR(opened.st_mode) ? fd.get() : parent.get())) return;
  ::fchmod(fd.get(), opened.st_mode & 07700);
}

void set_private_file(const fs::path& p) { set_created_mode(p, 0600, false); }

}  // namespace jiv::private_mode
