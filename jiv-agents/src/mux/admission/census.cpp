/*
 * Counts the processes that belong to this system and keeps the ledger of started children and the
 * lock that guards it. A census walks each process's ancestry from one snapshot, then adds ledger
 * children that the walk no longer reaches, pruning stale lines as it goes. Because that pruning
 * reads the ledger and then replaces it, the census and the appends must both run under the
 * admission lock; process_census does not take it, so its caller must. Lock and ledger live in one
 * private directory per user, checked on each use.
 */
#include "mux/admission/census.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/census/census.h"
#include "os/env/env.h"

namespace jiv::process_admission {

namespace fs = std::filesystem;

namespace {

// The "(os error N)" form is more than display: enrich_fd_ceiling searches for numbers 24 and 23
// in it.
std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// EMFILE is the limit of this process, ENFILE that of the whole system. Both mean the census
// cannot measure, which admits, and not that it failed, which would refuse.
bool descriptors_exhausted(int e) { return e == EMFILE || e == ENFILE; }

// The kernel keeps the first 15 bytes of a program's file name as its command name.
constexpr std::size_t kCommLen = 15;

Result<std::string, std::string> own_exe_name() {
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (ec) return Err("current executable unavailable: " + ec.message());
  std::string name = exe.filename().string();
  if (name.empty() || !text::valid_utf8(name)) return Err(std::string("current executable name unavailable"));
  return name;
}

// An empty TMPDIR counts as unset; used as it is, it would make the state path relative to the
// working directory.
fs::path temp_root() {
  if (auto t = env::nonempty("TMPDIR")) return fs::path(*t);
  return fs::path("/tmp");
}

// Reads the ledger whole: none when missing; the errno otherwise. The ledger is
// never followed through a link, whoever put one there.
Result<std::optional<std::string>, int> read_ledger(const fs::path& path) {
  // With O_NOFOLLOW a link as the last path component makes the open fail, so it surfaces as an
  // error and not as a missing ledger.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // No ledger is an ordinary state: no child has been recorded yet, or the last pass kept no
    // line and removed the file.
    if (errno == ENOENT) return std::optional<std::string>();
    return Err(errno);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return Err(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Either `done` is set and ends the census, or `error` says why this attempt failed and another
// may follow.
struct Attempt {
  std::optional<Census> done;  // a count, or not measuring: no retry
  std::string error;           // a failed attempt
};

// One full pass: snapshot, ancestry count, then ledger. The ledger is judged against the same
// snapshot as the count, so a process is not counted once from each.
Attempt one_attempt() {
  auto rows = snapshot_processes();
  if (!rows) return {std::nullopt, rows.error()};
  auto roots = process_root_names();
  if (!roots) return {std::nullopt, roots.error()};
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto counted = counted_pids(*rows, *roots, self);
  if (!counted) return {std::nullopt, counted.error()};
  auto dir = admission_state_dir();
  if (!dir) return {std::nullopt, "child marker state unavailable: " + dir.error()};
  const fs::path ledger = *dir / kLedgerName;
  auto text = read_ledger(ledger);
  if (!text) {
    if (descriptors_exhausted(text.error()))
      return {CensusNotMeasuring{"descriptors-exhausted (child marker ledger: " + os_error(text.error()) + ")"}, {}};
    return {std::nullopt, "child marker ledger unavailable: " + os_error(text.error())};
  }
  // Without a ledger the ancestry count is the whole answer.
  if (!*text) return {CensusCount{counted->size()}, {}};
  LedgerPass pass = pass_ledger(**text, *counted, *rows, *roots, marker_start_time);
  // Compared below with the ledger's own text less its trailing white space, so a ledger with
  // nothing to prune is not rewritten.
  std::string joined;
  for (size_t i = 0; i < pass.kept.size(); ++i) joined += (i ? "\n" : "") + pass.kept[i];
  if (pass.kept.empty()) {
    std::error_code ec;
    // A failed removal is ignored: the stale lines add nothing to the count, and the next census
    // drops them again.
    fs::remove(ledger, ec);
  } else if (joined != rtrim(**text)) {
    // By temporary file and rename: a link planted as the ledger is replaced, never written through.
    if (auto w = atomic_file::write_file_atomic(ledger, joined + "\n", 0600); !w) {
      const int e = w.error().code.value();
      if (descriptors_exhausted(e))
        return {CensusNotMeasuring{"descriptors-exhausted (child marker ledger: " + w.error().text + ")"}, {}};
      return {std::nullopt, "child marker ledger unavailable: " + w.error().text};
    }
  }
  // `extra` holds only ledger children that the ancestry count left out, so the two sums do not
  // overlap.
  return {CensusCount{counted->size() + pass.extra}, {}};
}

// Needs the admission lock held by the caller, or a census may replace the file between this open
// and the write.
Result<void, std::string> append_line(const fs::path& dir, std::uint32_t pid, std::uint64_t start) {
  const fs::path ledger = dir / kLedgerName;
  int fd = ::open(ledger.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("cannot open {}: {}", ledger.string(), os_error(errno)));
  // The mode given to open applies only when the file is created, so a ledger that already exists
  // is narrowed here.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Err(fmt::format("cannot secure {}: {}", ledger.string(), os_error(e)));
  }
  const std::string line = fmt::format("{}:{}\n", pid, start);
  int e = atomic_file::write_all(fd, line);
  ::close(fd);
  if (e != 0) return Err(fmt::format("cannot write {}: {}", ledger.string(), os_error(e)));
  return {};
}

}  // namespace

// Rows for zombies and dead processes are left out, since they have ended and wait only to be
// reaped. This process is always present in a successful result.
Result<std::vector<ProcessRow>, std::string> snapshot_processes() {
  auto table = census::stat_table();
  if (!table) return Err(std::string("process snapshot unavailable: cannot list /proc"));
  std::vector<ProcessRow> rows;
  rows.reserve(table->size());
  const auto self = static_cast<std::uint32_t>(::getpid());
  bool self_seen = false;
  for (auto& t : *table) {
    const char state = t.stat.state;
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    self_seen = self_seen || t.pid == self;
    rows.push_back({std::move(t.name), t.pid, t.stat.ppid});
  }
  // The listing may lack this process, so its row is built from its own stat record. The name is
  // cut to 15 bytes to look like the kernel's names in the other rows.
  if (!self_seen) {
    auto stat = census::read_stat(self);
    if (!stat) return Err(std::string("current process missing from process snapshot"));
    auto name = own_exe_name();
    if (!name) return Err(std::string("current executable name unavailable"));
    rows.push_back({name->substr(0, kCommLen), self, stat->ppid});
  }
  return rows;
}

// A program named "jiv-mux" gives the roots "jiv-mux" and "jiv"; one with an unrelated name, such
// as a test binary, gives only its own.
Result<std::set<std::string>, std::string> process_root_names() {
  auto name = own_exe_name();
  if (!name) return Err(name.error());
  std::set<std::string> roots{*name};
  if (*name == "jiv" || name->rfind("jiv-", 0) == 0) roots.insert("jiv");
  return roots;
}

// A root longer than 15 bytes also matches its cut form: "jiv-process-admission" matches a row
// named "jiv-process-adm". Shorter roots must match exactly.
bool is_root_name(const std::string& name, const std::set<std::string>& roots) {
  for (const auto& r : roots)
    if (name == r || (r.size() > kCommLen && name == r.substr(0, kCommLen))) return true;
  return false;
}

// A process counts when it or an ancestor in the snapshot has a root name, or when its chain of
// parents leads to `self`. With self 10, process 20 under it and 30 under 20, both 20 and 30
// count, whatever their names. `self` is not counted.
Result<std::set<std::uint32_t>, std::string> counted_pids(const std::vector<ProcessRow>& rows,
                                                          const std::set<std::string>& roots, std::uint32_t self) {
  // Holds pointers into `rows`, which must stay unchanged while the map is in use.
  std::map<std::uint32_t, const ProcessRow*> by_pid;
  for (const auto& r : rows) by_pid[r.pid] = &r;
  std::set<std::uint32_t> counted;
  for (const auto& row : rows) {
    if (row.pid == self) continue;
    std::set<std::uint32_t> visited;
    const ProcessRow* cur = &row;
    for (;;) {
      if (is_root_name(cur->name, roots)) {
        counted.insert(row.pid);
        break;
      }
      // Parents are read process by process, not at one instant, so reused pids can close a loop.
      // The error makes process_census take a fresh snapshot instead of looping for ever.
      if (!visited.insert(cur->pid).second) return Err(fmt::format("process ancestry cycle at pid={}", cur->pid));
      if (cur->ppid == self) {
        counted.insert(row.pid);
        break;
      }
      auto parent = by_pid.find(cur->ppid);
      // The parent has no row, as with the top of the tree or a parent that has exited, so this
      // process is not ours by ancestry.
      if (parent == by_pid.end()) break;
      cur = parent->second;
    }
  }
  return counted;
}

// Picks the ledger lines that still name a live process and counts those the ancestry walk missed,
// such as a child whose parent exited and which now hangs under another process. It changes no
// file; the caller writes back `kept`. The start reader is a parameter, so the pass does not
// depend on real processes.
LedgerPass pass_ledger(const std::string& text, const std::set<std::uint32_t>& counted,
                       const std::vector<ProcessRow>& rows, const std::set<std::string>& roots,
                       const StartReader& start_of) {
  std::map<std::uint32_t, const std::string*> names;
  for (const auto& r : rows) names[r.pid] = &r.name;
  LedgerPass out;
  std::set<std::uint32_t> seen;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim(rest.substr(0, nl));
    // A last line without a newline leaves `rest` empty and ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto pid = text::parse_decimal<std::uint32_t>(text::trim(line.substr(0, colon)));
    auto start = text::parse_decimal<std::uint64_t>(text::trim(line.substr(colon + 1)));
    // A malformed line is not kept, so the caller's rewrite removes it from the ledger.
    if (!pid || !start) continue;
    // A repeated pid is passed over, so one process cannot add to `extra` twice.
    if (!seen.insert(*pid).second) continue;
    auto live = start_of(*pid);
    // Pids are reused, so the pid alone proves nothing: a process with the same pid but another
    // start time is not the child that was recorded.
    if (!live || *live != *start) continue;
    out.kept.push_back(fmt::format("{}:{}", *pid, *start));
    auto name = names.find(*pid);
    // Other processes with a root name are in `counted` already, but this process is left out of
    // it on purpose. The name test keeps a ledger line for this process from adding one.
    const bool root = name != names.end() && is_root_name(*name->second, roots);
    if (!counted.contains(*pid) && !root) ++out.extra;
  }
  return out;
}

// Tries up to four times with 25 ms between tries, so a census that stays unread has slept at
// least 75 ms. Only the last error is reported.
Census process_census() {
  const auto began = std::chrono::steady_clock::now();
  std::string error;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    Attempt a = one_attempt();
    // Being out of descriptors also ends here, without a retry.
    if (a.done) return *a.done;
    error = a.error;
    if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  return CensusUnread{fmt::format("census unread after 4 reads over {}ms: {}", ms, error)};
}

// A namespace is used only when the first switch is exactly "1". Other bytes than ASCII letters
// and digits become "-", so the result stays one path component: "../x" gives "test----x". An
// empty namespace gives "global".
std::string state_dir_suffix(std::optional<std::string> e2e, std::optional<std::string> ns) {
  if (e2e != "1" || !ns) return "global";
  std::string cleaned;
  for (char c : text::utf8_lossy(*ns)) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    // A replaced or multi-byte character becomes one "-" per byte; each is still not a letter or digit.
    cleaned += keep ? c : '-';
  }
  return cleaned.empty() ? "global" : "test-" + cleaned;
}

// Runs on each use and may create the directory. The effective user id in the name keeps users who
// share a temporary directory apart.
Result<fs::path, std::string> admission_state_dir() {
  const fs::path dir = temp_root() / fmt::format("jiv-process-admission-{}-{}", ::geteuid(),
                                                 state_dir_suffix(env::operator_switch("JIV_E2E"),
                                                                  env::operator_switch("JIV_MUX_ADMISSION_NAMESPACE")));
  // An existing name is no error here; whether it may be used is decided by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(fmt::format("cannot create {}: {}", dir.string(), os_error(errno)));
  // Another user may have made this name first, or left it open to others: then
  // its lock and ledger are not ours to trust, and its mode is not ours to change.
  struct stat st {};
  // lstat looks at the name itself, so a link to a directory fails the directory test instead of
  // passing for its target.
  if (::lstat(dir.c_str(), &st) != 0) return Err(fmt::format("cannot inspect {}: {}", dir.string(), os_error(errno)));
  // The mask 077 covers all group and other bits: 0700 leaves 0 and passes, 0770 leaves 070 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Err(dir.string() + " is not private to this user");
  return dir;
}

// A zombie still has a start time until it is reaped, so it is ruled out first; otherwise an
// exited child would keep its ledger line.
std::optional<std::uint64_t> marker_start_time(std::uint32_t pid) {
  if (census::pid_is_zombie(pid)) return std::nullopt;
  return census::start_time_micros(pid);
}

// On success `lock` is set. On failure `text` says why, and the flag is true only when opening the
// lock file ran out of descriptors, the one case in which admission goes ahead without a lock.
LockOutcome acquire_lock() {
  auto dir = admission_state_dir();
  if (!dir) return {std::nullopt, false, "cannot prepare admission state: " + dir.error()};
  const fs::path path = *dir / kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int e = errno;
    if (descriptors_exhausted(e))
      return {std::nullopt, true, fmt::format("descriptors-exhausted (cannot open {}: {})", path.string(), os_error(e))};
    return {std::nullopt, false, fmt::format("cannot open {}: {}", path.string(), os_error(e))};
  }
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return {std::nullopt, false, fmt::format("cannot secure {}: {}", path.string(), os_error(e))};
  }
  // Each attempt locks a duplicate of the one open file, so a refused attempt
  // closes only the duplicate and the wait stays bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int attempt = ::dup(fd);
    if (attempt < 0) {
      const int e = errno;
      ::close(fd);
      return {std::nullopt, false, fmt::format("cannot lock {}: {}", path.string(), os_error(e))};
    }
    auto held = file_lock::try_lock_descriptor(attempt, path);
    // The duplicate shares the open file, so closing the first descriptor does not drop the lock
    // now held through the other.
    if (held) {
      ::close(fd);
      return {std::move(*held), false, {}};
    }
    // Only a busy lock is worth waiting for; other errors are returned at once.
    if (held.error().kind != file_lock::LockError::Kind::busy) {
      ::close(fd);
      return {std::nullopt, false, fmt::format("cannot lock {}: {}", path.string(), held.error().text)};
    }
    // Tested after an attempt, so the lock is tried at least once however late the clock is.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return {std::nullopt, false, fmt::format("cannot lock {}: timed out after 10s", path.string())};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The caller must hold the admission lock; nothing here checks it.
Result<void, std::string> record_child_locked(std::uint32_t pid) {
  auto dir = admission_state_dir();
  if (!dir) return Err(dir.error());
  auto start = marker_start_time(pid);
  // The child has already exited, which leaves nothing to record and is not an error.
  if (!start) return {};
  return append_line(*dir, pid, *start);
}

Result<void, std::string> record_child(std::uint32_t pid) {
  auto dir = admission_state_dir();
  if (!dir) return Err(dir.error());
  // Read before the lock is taken, so a child that has already exited costs no wait. One that
  // exits during the wait leaves a stale line, which the next census drops.
  auto start = marker_start_time(pid);
  if (!start) return {};
  // The census rewrites the ledger under the lock; an append outside it could
  // land between the census's read and its rewrite and be lost.
  LockOutcome lock = acquire_lock();
  if (!lock.lock) return Err(lock.text);
  return append_line(*dir, pid, *start);
}

// None means the snapshot failed and must not be read as "no child". Zombie children do not count,
// since the snapshot leaves them out.
std::optional<bool> pid_has_child(std::uint32_t pid) {
  auto rows = snapshot_processes();
  if (!rows) return std::nullopt;
  for (const auto& r : *rows)
    if (r.ppid == pid) return true;
  return false;
}

}  // namespace jiv::process_admission
