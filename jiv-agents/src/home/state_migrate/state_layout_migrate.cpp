/*
 * Walks the rows of the state layout, brings legacy files at the top of a state root to their new
 * places, and notes the results in a receipt. A run first records what the verify sweep and the
 * straggler import report, then takes the rows in table order: parked entries, locks, and the rest
 * by kind, with SQLite stores handed to the relocation. File system failures become refused
 * entries, so one file does not stop the next. The command line and the daemon start share this
 * run; the former renders the receipt and derives its exit code from it.
 */
#include "home/state_migrate/state_layout_migrate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"

namespace jiv::state_migrate {

namespace fs = std::filesystem;
using state_layout::Kind;
using state_layout::Owner;
using state_layout::Row;

namespace {

// Follows symlinks, so a dangling link counts as absent here, unlike in the parking code.
bool exists_follow(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string err_text(int e) { return std::strerror(e); }

// Whether a descriptor other than `mine` still refers to either file: an
// appender that opened it before the rename may not have written yet, and what
// it writes lands in the replaced file. Every process the caller may inspect is
// looked at (appenders run as the same user).
bool held_open_elsewhere(const struct stat& a, const struct stat& b, int mine_a, int mine_b) {
  DIR* proc = ::opendir("/proc");
  // Without /proc no holder can be found, and the drain in merge_append then ends on its quiet
  // looks and settle time alone.
  if (!proc) return false;
  const std::string self = std::to_string(::getpid());
  bool held = false;
  while (!held) {
    struct dirent* p = ::readdir(proc);
    if (!p) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const bool is_self = self == p->d_name;
    int fds = ::openat(::dirfd(proc), (std::string(p->d_name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The process may have exited since it was listed, or its descriptors may be closed to this
    // user; either way it is passed over.
    if (fds < 0) continue;
    DIR* d = ::fdopendir(fds);
    if (!d) {
      ::close(fds);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // In this process the two descriptors of the merge and the one listing this directory are
      // exempt, or the drain would wait for itself. Its other descriptors still count, since
      // another thread may be an appender.
      if (is_self) {
        if (auto n = text::parse_decimal<uint32_t>(e->d_name)) {
          const auto fd = static_cast<int>(*n);
          if (fd == mine_a || fd == mine_b || fd == fds) continue;
        }
      }
      struct stat st {};
      // Following the /proc link reaches the open file itself, so device and inode still match
      // after the file was renamed or replaced.
      if (::fstatat(fds, e->d_name, &st, 0) != 0) continue;
      if ((st.st_dev == a.st_dev && st.st_ino == a.st_ino) || (st.st_dev == b.st_dev && st.st_ino == b.st_ino)) {
        held = true;
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
  return held;
}

// Reads from `fd` at `from` to its end and appends it to `out_fd`; the bytes
// copied, or nothing on an I/O failure.
std::optional<off_t> copy_range(int fd, off_t from, int out_fd) {
  char buf[64 * 1024];
  // The explicit offset leaves the descriptor's own position unused, which lets the drain resume
  // exactly where the last copy stopped. For 100000 bytes from offset 0 the full reads are 65536,
  // 34464 and then 0, and the result is 100000.
  off_t at = from;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return at - from;
    ssize_t off = 0;
    // A write may take fewer bytes than asked, so the rest of the buffer is offered again before
    // the next read.
    while (off < n) {
      ssize_t w = ::write(out_fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      off += w;
    }
    at += n;
  }
}

// Legacy lines first, then the new file's, into a temporary that replaces the
// new file. Appenders keep writing while this runs: whatever reached the
// replaced new file or the legacy file after it was copied is carried over
// once the rename is done, so no line is lost.
Status merge_append(const fs::path& root, const std::string& stamp, const fs::path& legacy, const fs::path& fresh) {
  struct stat st {};
  // Kept for the mode: the temporary is created as 0600 and gets the new file's permissions just
  // before it takes its name.
  if (::stat(fresh.c_str(), &st) != 0) return Status::refused("merge failed: " + err_text(errno));
  fs::path tmp = fresh;
  // The last extension is replaced, so "a.log" under pid 42 gives "a.migrating.42". It stays in
  // the same directory, which lets the later rename replace the new file in one step.
  tmp.replace_extension(fmt::format("migrating.{}", ::getpid()));
  int lfd = ::open(legacy.c_str(), O_RDONLY | O_CLOEXEC);
  if (lfd < 0) return Status::refused("merge failed: " + err_text(errno));
  int nfd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  if (nfd < 0) {
    // Saved first, because the close that follows may overwrite errno.
    int e = errno;
    ::close(lfd);
    return Status::refused("merge failed: " + err_text(e));
  }
  auto close_all = [&](int tfd) {
    ::close(lfd);
    ::close(nfd);
    if (tfd >= 0) ::close(tfd);
  };
  int tfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (tfd < 0) {
    int e = errno;
    close_all(-1);
    return Status::refused("merge failed: " + err_text(e));
  }
  auto lcopied = copy_range(lfd, 0, tfd);
  // The lengths copied here are also where the drain later resumes in each file, so both are kept
  // until the end.
  auto ncopied = lcopied ? copy_range(nfd, 0, tfd) : std::nullopt;
  // The content is flushed before the rename, so that a crash does not leave the new name on a
  // half-written file.
  if (!lcopied || !ncopied || ::fsync(tfd) != 0 || ::fchmod(tfd, st.st_mode & 07777) != 0) {
    int e = errno;
    close_all(tfd);
    return Status::refused("merge failed: " + err_text(e));
  }
  ::close(tfd);
  std::error_code ec;
  // From here on the name leads to the merged file, while nfd still refers to the replaced one;
  // that is how late lines in it can still be read.
  fs::rename(tmp, fresh, ec);
  if (ec) {
    close_all(-1);
    return Status::refused("merge failed: " + ec.message());
  }
  // An appender whose open looked the path up just before the rename gets the
  // replaced file, but its descriptor shows in /proc only once the open returns,
  // which a busy machine can delay well past a few quiet looks: the drain keeps
  // looking for at least this long after the rename.
  constexpr auto kSettle = std::chrono::milliseconds(250);
  const auto renamed_at = std::chrono::steady_clock::now();
  // Parked only once the merged file is in place, so a failed rename leaves the legacy file where
  // it was. The result is held back until the drain is over.
  Status parked = park_file(root, stamp, legacy);
  // Late lines: the replaced new file and the legacy file are still open here.
  int afd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (afd >= 0) {
    // Drained until both old files stay quiet for a few looks and no appender
    // still holds one open (it would write after the last look). A holder that
    // never lets go is given up on after about ten seconds.
    struct stat n_st {
    }, l_st{};
    // Taken through the descriptors, since both names now lead elsewhere.
    const bool n_known = ::fstat(nfd, &n_st) == 0, l_known = ::fstat(lfd, &l_st) == 0;
    off_t n_at = *ncopied, l_at = *lcopied;
    for (int quiet = 0, looks = 0; looks < 5000; ++looks) {
      auto n_more = copy_range(nfd, n_at, afd);
      auto l_more = copy_range(lfd, l_at, afd);
      n_at += n_more.value_or(0);
      l_at += l_more.value_or(0);
      // New bytes restart the count of quiet looks and are followed by another look without a
      // pause.
      if (n_more.value_or(0) + l_more.value_or(0) > 0) {
        quiet = 0;
        continue;
      }
      // The walk through /proc is the costly test and stands last, so it runs only after the other
      // two hold. With 2 ms pauses the 250 ms settle time spans up to about 125 looks, so on a
      // quiet file it outlasts the three quiet ones.
      if (++quiet >= 3 && std::chrono::steady_clock::now() - renamed_at >= kSettle &&
          !(n_known && l_known && held_open_elsewhere(n_st, l_st, nfd, lfd))) {
        // The last holder may have written just before it let go.
        n_at += copy_range(nfd, n_at, afd).value_or(0);
        l_at += copy_range(lfd, l_at, afd).value_or(0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::fsync(afd);
    ::close(afd);
  }
  close_all(-1);
  // A legacy file that could not be parked decides the outcome, even though its lines were merged.
  if (parked.kind != Status::Kind::parked) return parked;
  return Status::merged();
}

// Compares seconds first and then nanoseconds: 100 s 5 ns is newer than 100 s 3 ns. Equal times
// give false, and a file that cannot be read counts as time zero.
bool newer_mtime(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  timespec ta{}, tb{};
  if (::stat(a.c_str(), &sa) == 0) ta = sa.st_mtim;
  if (::stat(b.c_str(), &sb) == 0) tb = sb.st_mtim;
  return ta.tv_sec != tb.tv_sec ? ta.tv_sec > tb.tv_sec : ta.tv_nsec > tb.tv_nsec;
}

Status plain_move(const fs::path& legacy, const fs::path& fresh) {
  std::error_code ec;
  fs::create_directories(fresh.parent_path(), ec);
  if (ec) return Status::refused("refused: " + ec.message());
  fs::rename(legacy, fresh, ec);
  if (ec) return Status::refused("refused: " + ec.message());
  return Status::moved();
}

// Tells whether the data a lock guards has left its legacy name; lock_row removes the lock only
// then. One matching row that has moved is enough.
bool data_moved(const fs::path& root, const std::string& data) {
  bool any_row = false;
  for (const auto& r : state_layout::rows()) {
    if (r.legacy_name != data) continue;
    any_row = true;
    if (r.kind == Kind::Anchor) {
      fs::path db = root / r.new_rel;
      // For an anchor the store beside it decides, not the anchor file: a new path "x/a.json" is
      // judged by "x/a.db".
      db.replace_extension("db");
      if (exists_follow(db)) return true;
      continue;
    }
    if (exists_follow(root / r.new_rel) || !exists_follow(root / data)) return true;
  }
  // Data that no row names counts as moved once nothing is left under its legacy name.
  return !any_row && !exists_follow(root / data);
}

Status lock_row(const fs::path& root, const Row& row, bool apply, const std::string& stamp) {
  fs::path lock = root / row.legacy_name;
  if (!exists_follow(lock)) return Status::absent();
  std::string data = row.legacy_name;
  // "events.lock" has 11 characters and is cut to 6, "events", the name its data row is looked up
  // by.
  if (data.ends_with(".lock")) data.resize(data.size() - 5);
  if (!data_moved(root, data)) return Status::pending(fmt::format("waiting for {} to move", data));
  if (!apply) return Status::pending("lock removal (dry run)");
  struct stat st {};
  // A socket cannot be opened like a file, so it can be neither locked nor tested below and is
  // parked instead.
  if (::lstat(lock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return park_file(root, stamp, lock);
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::refused("refused: " + err_text(errno));
  Status out;
  // Taken without waiting: a lock held elsewhere leaves the file in place as pending, and the
  // unlink happens while this process holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    out = Status::pending("lock held");
  } else if (::unlink(lock.c_str()) != 0) {
    out = Status::refused("refused: " + err_text(errno));
  } else {
    out = Status::deleted();
  }
  ::close(fd);
  return out;
}

std::vector<std::string> glob_matches(const fs::path& root, const std::string& pattern) {
  // The pattern must contain a star. Only the first is a wildcard: "a*.log" splits into the prefix
  // "a" and the suffix ".log".
  auto star = pattern.find('*');
  std::string prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string n = it->path().filename().string();
    if (!text::valid_utf8(n)) continue;
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs at least
    // four, so "aba" does not match.
    if (n.size() >= prefix.size() + suffix.size() && n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(n);
  }
  // Directory order is unspecified; sorting gives the receipt a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

// Each path through here adds exactly one entry. The order of the tests matters: a missing legacy
// file is settled before its owner or kind is asked about, and SQLite rows leave before the
// dry-run test because the relocation makes its own.
void other_row(Receipt& r, const fs::path& root, const Row& row, bool apply, const std::string& stamp,
               const RelocateEnv& env) {
  fs::path legacy = root / row.legacy_name;
  fs::path fresh = root / row.new_rel;
  auto add = [&](Status s) { r.entries.push_back({std::move(s), row.legacy_name}); };
  if (!exists_follow(legacy)) return add(exists_follow(fresh) ? Status::moved() : Status::absent());
  if (row.owner == Owner::Mux) return add(Status::pending("owner mux (the mux server moves it at its start)"));
  if (row.kind == Kind::Sqlite) return add(migrate_sqlite_row(root, row, apply, stamp, env));
  bool fresh_there = exists_follow(fresh);
  if (!apply)
    return add(Status::pending(row.kind == Kind::Append && fresh_there ? "append merge (dry run)" : "move (dry run)"));
  // An anchor's legacy file replaces one already at the new name, as the rename overwrites it. For
  // the other kinds the switch below is reached only when both files exist.
  if (!fresh_there || row.kind == Kind::Anchor) return add(plain_move(legacy, fresh));
  switch (row.kind) {
    case Kind::Append:
      return add(merge_append(root, stamp, legacy, fresh));
    case Kind::Overwrite:
      // On a tie the new file stays: it is the one today's writers use.
      if (newer_mtime(legacy, fresh)) {
        std::error_code ec;
        fs::rename(legacy, fresh, ec);
        return add(ec ? Status::refused("rename over new failed") : Status::moved());
      }
      return add(park_file(root, stamp, legacy));
    // Kinds without a rule for two files keep the new one and set the legacy one aside.
    default:
      return add(park_file(root, stamp, legacy));
  }
}

}  // namespace

Receipt migrate(const fs::path& root, bool apply, const RelocateEnv& env) {
  Receipt r;
  // One stamp for the whole run, so that everything parked by it lands in the same directory.
  std::string stamp = run_stamp(time_text::now());
  for (auto& [name, s] : verify_sweep(root, stamp)) r.entries.push_back({s, name + " (verify)"});
  for (auto& [name, s] : straggler_import(root, stamp, apply)) r.entries.push_back({s, name + " (straggler)"});
  // Table order matters for locks: lock_row looks at the disk, so a lock listed after its data can
  // go in the same run, while one listed before it stays pending until a later run.
  for (const auto& row : state_layout::rows()) {
    if (row.kind == Kind::Park) {
      if (row.is_glob()) {
        auto matches = glob_matches(root, row.legacy_name);
        // A pattern without matches leaves no entry, whereas a plain name that is missing is
        // reported as absent.
        if (matches.empty()) continue;
        if (row.owner == Owner::Mux) {
          r.entries.push_back({Status::pending("owner mux (the mux server parks it at its start)"), row.legacy_name});
          continue;
        }
        for (const auto& m : matches)
          r.entries.push_back({apply ? park_entry(root, stamp, m) : Status::pending("park (dry run)"), m});
        continue;
      }
      if (!exists_follow(root / row.legacy_name)) {
        r.entries.push_back({Status::absent(), row.legacy_name});
        continue;
      }
      r.entries.push_back(
          {apply ? park_entry(root, stamp, row.legacy_name) : Status::pending("park (dry run)"), row.legacy_name});
      continue;
    }
    if (row.kind == Kind::Lock) {
      r.entries.push_back({lock_row(root, row, apply, stamp), row.legacy_name});
      continue;
    }
    other_row(r, root, row, apply, stamp, env);
  }
  return r;
}

std::string render(const fs::path& root, const Receipt& r, bool apply, bool json) {
  std::string out;
  if (json) {
    // Doubled braces print as single ones. One moved file "a" under "/s" gives
    // {"root":"/s","pending":0,"entries":[{"legacy":"a","status":"moved"}]}; a detail field
    // appears only for pending and refused.
    out = fmt::format("{{\"root\":\"{}\",\"pending\":{},\"entries\":[", json_escape(root.string()),
                      r.count(Status::Kind::pending));
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const auto& e = r.entries[i];
      out += fmt::format("{}{{\"legacy\":\"{}\",\"status\":\"{}\"", i ? "," : "", json_escape(e.name), e.status.word());
      if (e.status.has_text()) out += fmt::format(",\"detail\":\"{}\"", json_escape(e.status.text));
      out += "}";
    }
    out += "]}\n";
    return out;
  }
  for (const auto& e : r.entries) {
    if (e.status.has_text())
      out += fmt::format("  {}: {} ({})\n", e.status.word(), e.name, e.status.text);
    else
      out += fmt::format("  {}: {}\n", e.status.word(), e.name);
  }
  out += fmt::format("state migrate ({}): {}\n", apply ? "applied" : "dry run", r.summary());
  return out;
}

// Returns 2 for an unknown argument, before anything is touched, 1 when an entry was refused, and
// 0 otherwise, pending entries included.
int run_migrate_cli(std::span<const std::string> args) {
  bool apply = false, json = false;
  for (const auto& a : args) {
    if (a == "--apply")
      apply = true;
    else if (a == "--json" || a == "-J")
      json = true;
    else {
      std::fprintf(stderr, "jiv-agents state migrate: unknown arg: %s\n", a.c_str());
      return 2;
    }
  }
  std::error_code ec;
  fs::path start = fs::current_path(ec);
  if (ec) start = ".";
  fs::path root;
  // The configured state directory wins, then .jiv under HOME, then .jiv relative to the working
  // directory.
  if (auto s = agents_config::state_dir(start))
    root = *s;
  else if (auto home = env::var("HOME"))
    root = fs::path(*home) / ".jiv";
  else
    root = ".jiv";
  Receipt r = migrate(root, apply);
  std::fputs(render(root, r, apply, json).c_str(), stdout);
  return r.count(Status::Kind::refused) > 0 ? 1 : 0;
}

Receipt run_at_daemon_start(const fs::path& agents_home, const RelocateEnv& env) {
  fs::path root;
  if (auto v = env::var("JIV_RECLAIM_STATE_ROOT"))
    root = *v;
  else
    root = agents_home.has_parent_path() ? agents_home.parent_path() : agents_home;
  // The daemon applies at once, without a dry run. Refusals are only printed, and the receipt goes
  // back to the caller either way.
  Receipt r = migrate(root, true, env);
  if (r.count(Status::Kind::refused) > 0)
    std::fprintf(stderr, "jiv-agents-daemon: state-root migration: %s\n", r.summary().c_str());
  return r;
}

}  // namespace jiv::state_migrate
