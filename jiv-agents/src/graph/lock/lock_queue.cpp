#include "graph/lock/lock_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/lock/agent_lock.h"
#include "graph/lock/internal/process_state.h"
#include "home/paths/paths.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::lock_queue {

namespace fs = std::filesystem;

fs::path queue_dir(const fs::path& lock_path) {
  fs::path q = lock_path;
  q += ".q";
  return q;
}

std::string ticket_name(std::uint64_t unix_nanos, std::uint64_t pid, std::uint64_t seq) {
  return fmt::format("{:020}-{:07}-{:04}", unix_nanos, pid, seq);
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The recorded start time of a ticket, when its first line is JSON with a
// non-negative integer `start`. Tickets are filled after creation, so an empty
// or partial file simply has no start.
std::optional<std::int64_t> ticket_start(const fs::path& p) {
  auto text = safe_read::read_regular(p, safe_read::kSmallRecordCap);
  if (!text) return std::nullopt;
  auto v = json_text::parse(std::string_view(*text).substr(0, text->find('\n')));
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("start");
  if (it == v->end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<fs::path, std::error_code> register_ticket(const fs::path& lock_path) {
  fs::path dir = queue_dir(lock_path);
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return Err(ec);
  std::uint64_t pid = static_cast<std::uint64_t>(getpid());
  std::uint64_t seq = internal::ticket_seq().fetch_add(1);
  fs::path ticket = dir / ticket_name(time_text::now_epoch_nanos(), pid, seq);
  int fd = open(ticket.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Err(std::error_code(errno, std::generic_category()));
  auto start = process_proof::process_start_time(static_cast<std::uint32_t>(pid));
  json_text::Json body = json_text::Json::object();
  body["pid"] = pid;
  body["start"] = start ? json_text::Json(static_cast<std::int64_t>(*start)) : json_text::Json(nullptr);
  // Filled through the descriptor that created it: reopening by name could meet
  // whatever was put there meanwhile. A failed fill is tolerated: the start reads as unknown.
  std::string text = json_text::compact_dumps(body);
  ssize_t filled = write(fd, text.data(), text.size());
  (void)filled;
  close(fd);
  return ticket;
}

std::optional<std::uint64_t> ticket_pid(std::string_view name) {
  auto first = name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = name.substr(first + 1);
  auto second = rest.find('-');
  auto field = rest.substr(0, second);
  return text::parse_decimal<std::uint64_t>(field, {.plus = true});
}

bool is_ticket_name(std::string_view name) {
  auto a = name.find('-');
  if (a == std::string_view::npos) return false;
  auto b = name.find('-', a + 1);
  if (b == std::string_view::npos) return false;
  return all_digits(name.substr(0, a)) && ticket_pid(name).has_value() && all_digits(name.substr(b + 1));
}

namespace {

// The entry names of the directory open as `fd` ("." and ".." left out), read
// straight from the descriptor: the queue is looked at on every acquire, and
// nearly always holds nothing.
std::vector<std::string> entry_names(int fd) {
  std::vector<std::string> names;
  alignas(8) char buf[8192];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;  // the end, or a read that failed part way: what was read stands
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      at += d->d_reclen;
      std::string_view name(d->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  return names;
}

// The oldest live ticket among `names` of the queue in `dir` other than `own`;
// tickets of processes that are gone are deleted on the way.
std::optional<std::string> oldest_live_ticket(const fs::path& dir, const std::vector<std::string>& names,
                                              std::string_view own) {
  std::optional<std::string> smallest;
  for (const auto& name : names) {
    // Only tickets queue: a stray file dropped into the directory must not
    // hold every writer back until its deadline.
    if (!text::valid_utf8(name) || name == own || !is_ticket_name(name)) continue;
    fs::path p = dir / name;
    if (agent_lock::pid_is_gone(*ticket_pid(name), ticket_start(p))) {
      std::error_code rm;
      fs::remove(p, rm);
      continue;
    }
    if (!smallest || name < *smallest) smallest = name;
  }
  return smallest;
}

int open_dir(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::optional<std::string> oldest_live_ticket(const fs::path& dir, std::string_view own) {
  int fd = open_dir(dir);
  if (fd < 0) return std::nullopt;
  auto names = entry_names(fd);
  ::close(fd);
  return oldest_live_ticket(dir, names, own);
}

}  // namespace

bool am_head(const fs::path& ticket) {
  if (!ticket.has_parent_path() || !ticket.has_filename()) return true;
  std::string own = ticket.filename().string();
  if (!text::valid_utf8(own)) return true;
  auto smallest = oldest_live_ticket(ticket.parent_path(), own);
  return !smallest || own < *smallest;
}

bool none_waiting(const fs::path& lock_path) { return !oldest_live_ticket(queue_dir(lock_path), {}); }

QueueView::QueueView(const fs::path& lock_path, std::error_code& ec) : dir_(queue_dir(lock_path)) {
  ec.clear();
  fd_ = open_dir(dir_);
  if (fd_ < 0) {
    // Missing, or not a directory: the full way makes it or says why not.
    private_mode::create_private_directories(dir_, ec);
    if (!ec) fd_ = open_dir(dir_);
    return;
  }
  struct stat st;
  if (::fstat(fd_, &st) == 0 && private_mode::would_narrow(st)) private_mode::narrow(dir_);
}

QueueView::~QueueView() {
  if (fd_ >= 0) ::close(fd_);
}

bool QueueView::none_waiting() {
  // Gone again at once after it was made: no ticket waits in it.
  if (fd_ < 0) return !oldest_live_ticket(dir_, {});
  // A directory just opened is read from its start already; a second look rewinds.
  if (read_ && ::lseek(fd_, 0, SEEK_SET) != 0) return !oldest_live_ticket(dir_, {});
  read_ = true;
  return !oldest_live_ticket(dir_, entry_names(fd_), {});
}

std::optional<std::uint64_t> head_pid(const fs::path& lock_path) {
  int fd = open_dir(queue_dir(lock_path));
  if (fd < 0) return std::nullopt;
  auto names = entry_names(fd);
  ::close(fd);
  std::optional<std::string> first;
  for (const auto& name : names) {
    if (!text::valid_utf8(name) || !is_ticket_name(name)) continue;
    if (!first || name < *first) first = name;
  }
  if (!first) return std::nullopt;
  return ticket_pid(*first);
}

}  // namespace jiv::lock_queue
