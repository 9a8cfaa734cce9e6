/*
 * Serialises work on a named agent with a flock, and judges whether a process is still alive.
 * Taking the lock opens the file, polls for the flock, confirms that the path still leads to the
 * locked file and only then writes the holder record. The flock alone decides who holds the name;
 * the record serves the note shown to others, which is read without the lock and therefore checks
 * the pid again.
 */
#include "graph/lock/agent_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::agent_lock {

bool signal_says_dead(std::uint64_t pid) {
  // These values must not reach kill: 0 addresses the caller's own process group, and a larger
  // value could turn negative in pid_t and address a group too.
  if (pid == 0 || pid > 2147483647ULL) return true;
  if (kill(static_cast<pid_t>(pid), 0) == 0) return false;
  // Lack of permission proves that the process exists, so it counts as alive.
  return errno != EPERM;
}

bool pid_is_gone(std::uint64_t pid, std::optional<std::int64_t> start_us) {
  if (signal_says_dead(pid)) return true;
  // signal_says_dead has ruled out pids past the signed 32-bit range.
  auto state = process_proof::process_state(static_cast<std::uint32_t>(pid));
  if (!state) return false;  // cannot inspect: treat as alive
  // A zombie still answers signal 0, so only its state shows that it has ended.
  if (*state == 'Z' || *state == 'X') return true;
  // A recorded start that is negative matches no process, while a start time that cannot be read
  // now leaves the process counted as alive.
  if (start_us) {
    auto actual = process_proof::process_start_time(static_cast<std::uint32_t>(pid));
    // Start times jitter on Linux (boot-time based); only a start outside the shared tolerance is another process.
    if (actual && (*start_us < 0 || !process_proof::same_start_time(static_cast<std::uint64_t>(*start_us), *actual)))
      return true;
  }
  return false;
}

std::filesystem::path lock_path(const paths::AgentsHome& home, const std::string& name) {
  return home.path() / "locks" / (name + ".lock");
}

std::string holder_record(long pid, const std::string& name, const std::string& acquired_at) {
  json_text::Json rec = json_text::Json::object();
  rec["pid"] = pid;
  rec["name"] = name;
  rec["acquired_at"] = acquired_at;
  return json_text::compact_dumps(rec) + "\n";
}

std::string holder_note(const paths::AgentsHome& home, const std::string& name) {
  auto text = safe_read::read_regular(lock_path(home, name), safe_read::kConfigCap);
  if (!text) return "";
  // Without a newline the find gives npos and the whole text is the line. The view points into
  // text, which must outlive it.
  auto line = std::string_view(*text).substr(0, text->find('\n'));
  auto rec = json_text::parse(line);
  if (!rec || !rec->is_object()) return "";
  auto pid = rec->find("pid");
  auto at = rec->find("acquired_at");
  // The pid must be a JSON integer: 12.0 and "12" are both refused.
  if (pid == rec->end() || !pid->is_number_integer() || at == rec->end() || !at->is_string()) return "";
  std::int64_t value = 0;
  // Unsigned values are range-checked before the conversion, since one beyond the signed range
  // would come out negative.
  if (pid->is_number_unsigned()) {
    auto u = pid->get<std::uint64_t>();
    if (u > 2147483647ULL) return "";
    value = static_cast<std::int64_t>(u);
  } else {
    value = pid->get<std::int64_t>();
  }
  if (value < 1 || at->get_ref<const std::string&>().empty()) return "";
  if (signal_says_dead(static_cast<std::uint64_t>(value))) return "";
  return " (held by pid " + std::to_string(value) + " since " + at->get<std::string>() + ")";
}

namespace {

int open_agent_lock_file(const std::filesystem::path& path) {
  // There is no O_TRUNC, because opening happens before the lock is granted and would wipe the
  // record of the current holder. O_CLOEXEC keeps the descriptor out of programs started by exec,
  // which could otherwise hold the flock on after this process dies.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
}

// The locked descriptor must still be the file at the lock path: a holder that
// deleted and recreated the path would otherwise leave two "holders" of one name.
bool lock_still_at_path(int fd, const std::filesystem::path& path) {
  struct stat open_st {};
  struct stat path_st {};
  // A path that no longer exists counts as replaced.
  if (::fstat(fd, &open_st) != 0 || ::stat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// RFC 3339 in UTC with exactly six fraction digits and "+00:00".
std::string acquired_now() {
  std::string t = time_text::isoformat(time_text::now());
  // A time without a fraction gets one before its six-character offset: "00:00:00+00:00" becomes
  // "00:00:00.000000+00:00".
  if (t.find('.') == std::string::npos) t.insert(t.size() - 6, ".000000");
  return t;
}

}  // namespace

std::optional<AgentLock> AgentLock::acquire(const paths::AgentsHome& home, const std::string& name,
                                            std::chrono::milliseconds wait) {
  const auto path = agent_lock::lock_path(home, name);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // the open below reports a failure
  int fd = open_agent_lock_file(path);
  if (fd < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The attempt comes before the deadline check, so a zero wait still tries once.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      continue;
    }
    if (lock_still_at_path(fd, path)) break;
    ::flock(fd, LOCK_UN);
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::nullopt;
    }
    // The locked file is no longer the one at the path, so the path is opened afresh, created if
    // need be, and the race for the lock starts again on that file.
    int fresh = open_agent_lock_file(path);
    ::close(fd);
    if (fresh < 0) return std::nullopt;
    fd = fresh;
  }
  // The old record may be longer than the new one, so the file is emptied first. A failure here is
  // ignored: the lock is held all the same, only without a usable record.
  if (::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0)
    (void)atomic_file::write_all(fd, agent_lock::holder_record(static_cast<long>(::getpid()), name, acquired_now()));
  return AgentLock(fd);
}

AgentLock& AgentLock::operator=(AgentLock&& o) noexcept {
  if (this != &o) {
    // The lock held so far is given up before the other one is taken over; the self-assignment
    // test keeps that from dropping the only lock.
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

AgentLock::~AgentLock() { release(); }

void AgentLock::release() {
  // A negative descriptor marks a moved-from or released lock. Otherwise the file is emptied while
  // the flock is still held, as doing it later could erase the record of the next holder.
  if (fd_ < 0) return;
  (void)!::ftruncate(fd_, 0);
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace jiv::agent_lock
