// The store's exact building blocks: its error texts, the graph JSON text, the
// time texts, atomic files, backup rotation and the bounded lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "graph/lock/agent_lock.h"
#include "graph/lock/lock_queue.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"
#include "graph/store/internal/process_state.h"
#include "os/atomic_file/atomic_file.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::graph_store {

namespace fs = std::filesystem;

// ---- Errors ---------------------------------------------------------------------

StoreError StoreError::lock_busy(std::string lock, std::string holder, std::chrono::nanoseconds deadline) {
  StoreError e = of(Kind::LockBusy);
  e.path = std::move(lock);
  e.holder = std::move(holder);
  e.deadline = deadline;
  return e;
}

std::string StoreError::message() const {
  switch (kind) {
    case Kind::Message:
    case Kind::Refused:
    case Kind::MutationFailed:
      return text;
    case Kind::Unreadable:
      return fmt::format("graph at {} could not be read: {}", path, text);
    case Kind::NoEntries:
      return fmt::format("graph at {} root object has no 'entries' key", path);
    case Kind::LockBusy:
      return fmt::format("lock at {} stayed busy past the {} deadline; {}", path, time_text::duration_text(deadline), holder);
    case Kind::VersionConflict:
      return "version conflict: the graph changed since the caller's snapshot";
    case Kind::MissingValue:
      return fmt::format("a field update carries no value: {}", text);
    case Kind::Sqlite:
      return fmt::format("sqlite: {}", cause ? cause->message() : text);
    case Kind::Io:
      return fmt::format("io: {}", text);
  }
  return text;
}

// ---- Graph JSON text ------------------------------------------------------------

namespace {

void write_float(double v, std::string& out) {
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  if (neg) out += '-';
  int n = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      out += digits;
      out.append(static_cast<size_t>(exp - (n - 1)), '0');
      out += ".0";
    } else if (exp >= 0) {
      out += digits.substr(0, static_cast<size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exp + 1));
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(std::abs(exp));
}

void put_u(std::string& out, unsigned cp) { out += fmt::format("\\u{:04x}", cp); }

void indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

}  // namespace

void write_json_string(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Printable ASCII other than the quote and the backslash stands for
    // itself: a run of it is copied at once.
    size_t run = i;
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            put_u(out, c);
          else
            out += static_cast<char>(c);
      }
      continue;
    }
    size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0xFFFD;
    if (len && i + len <= s.size()) {
      cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      bool ok = true;
      for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 2) ok = false;
        cp = (cp << 6) | (d & 0x3F);
      }
      if (ok)
        i += len;
      else {
        cp = 0xFFFD;
        ++i;
      }
    } else {
      ++i;
    }
    if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      put_u(out, 0xD800 + static_cast<unsigned>(v >> 10));
      put_u(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      put_u(out, static_cast<unsigned>(cp));
    }
  }
  out += '"';
}

void write_value(const Json& v, int level, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      write_float(v.get<double>(), out);
      return;
    case Json::value_t::string:
      write_json_string(v.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (size_t i = 0; i < v.size(); ++i) {
        indent(out, level + 1);
        write_value(v[i], level + 1, out);
        if (i + 1 < v.size()) out += ',';
        out += '\n';
      }
      indent(out, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        indent(out, level + 1);
        write_json_string(it.key(), out);
        out += ": ";
        write_value(it.value(), level + 1, out);
        if (i + 1 < v.size()) out += ',';
        out += '\n';
      }
      indent(out, level);
      out += '}';
      return;
    }
    default:
      out += "null";
      return;  // binary and discarded values never occur in rows
  }
}

std::string to_python_json(const Json& v) {
  std::string out;
  write_value(v, 0, out);
  return out;
}

// ---- Time texts ------------------------------------------------------------------

// ---- Files ---------------------------------------------------------------------

namespace {

// Graph files are created 0666 narrowed by the umask, like any file the user's
// own tools create. /proc tells the umask without setting it, which umask(2)
// would do for a moment under every other thread.
mode_t creation_mode() {
  mode_t mask = 022;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    size_t b = line.find_first_not_of(" \t", 6);
    unsigned m = 0;
    if (b != std::string::npos && std::from_chars(line.data() + b, line.data() + line.size(), m, 8).ec == std::errc())
      mask = static_cast<mode_t>(m & 0777);
    break;
  }
  return 0666 & ~mask;
}

}  // namespace

Result<void, StoreError> write_atomic(const fs::path& path, std::string_view bytes) {
  auto written = atomic_file::write_file_atomic(path, bytes, creation_mode());
  if (!written) return Err(StoreError::io(written.error().message()));
  return {};
}

// ---- The bounded lock --------------------------------------------------------------

namespace {

// Each thread reuses the lock directories it resolved (internal::ResolvedDir);
// a directory replaced, moved or reached through a repointed link fails the
// check and the path is resolved again.
using internal::ResolvedDir;

bool same_dir(const struct stat& st, const ResolvedDir& d) { return st.st_dev == d.dev && st.st_ino == d.ino; }

// The lock file of a store path; whether its directory was seen in place, and
// then whether it is wider than create_private_directories leaves it.
struct LockPlace {
  fs::path lock;
  fs::path anchor;  // the backlog anchor the lock is keyed on, when it is one
  bool dir_ready = false;
  bool dir_wide = false;
};

// An absolute path without doubled or trailing slashes splits as the path
// library splits it: the directory before the last slash ("/" at the root) and
// the name after it. Only a name that is a real entry is taken.
bool split_simple(const std::string& p, std::string_view& dir, std::string_view& name) {
  if (p.empty() || p.front() != '/' || p.back() == '/' || p.find("//") != std::string::npos) return false;
  size_t slash = p.rfind('/');
  name = std::string_view(p).substr(slash + 1);
  if (name == "." || name == "..") return false;
  dir = std::string_view(p).substr(0, slash == 0 ? 1 : slash);
  return true;
}

// weakly_canonical(absolute(p)) with `suffix` added to its name, taken from what
// this thread found before while p's directory is still the one found then and
// p itself is no link.
LockPlace resolve_lock_base(const fs::path& p, std::string_view suffix) {
  LockPlace out;
  struct stat parent {};
  struct stat self {};
  std::string_view simple_dir, simple_name;
  if (split_simple(p.native(), simple_dir, simple_name)) {
    // The usual case, found as below without building the pieces as paths.
    std::string given(simple_dir);
    if (::stat(given.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
        !(::lstat(p.c_str(), &self) == 0 && S_ISLNK(self.st_mode))) {
      for (const auto& d : internal::resolved_dirs()) {
        if (d.given != given || !same_dir(parent, d)) continue;
        struct stat there {};
        if (d.resolved.native() != given && !(::stat(d.resolved.c_str(), &there) == 0 && same_dir(there, d))) break;
        const std::string& dir = d.resolved.native();
        std::string lock;
        lock.reserve(dir.size() + simple_name.size() + suffix.size() + 1);
        lock += dir;
        if (dir.empty() || dir.back() != '/') lock += '/';
        lock += simple_name;
        lock += suffix;
        out.lock = fs::path(std::move(lock));
        out.dir_ready = true;
        out.dir_wide = private_mode::would_narrow(parent);
        return out;
      }
    }
  }
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  fs::path name = abs.filename();
  bool plain = !ec && !name.empty() && name != "." && name != ".." && abs.has_parent_path();
  std::string given;
  if (plain) {
    given = abs.parent_path().native();
    // A link in the last place resolves to its target, wherever that is.
    plain = ::stat(given.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
            !(::lstat(abs.c_str(), &self) == 0 && S_ISLNK(self.st_mode));
  }
  if (plain) {
    for (const auto& d : internal::resolved_dirs()) {
      if (d.given != given || !same_dir(parent, d)) continue;
      struct stat there {};
      if (d.resolved.native() != given && !(::stat(d.resolved.c_str(), &there) == 0 && same_dir(there, d))) break;
      out.lock = d.resolved / name;
      out.lock += suffix;
      out.dir_ready = true;
      out.dir_wide = private_mode::would_narrow(parent);
      return out;
    }
  }
  fs::path base = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) base = p;
  out.lock = base;
  if (!ec && plain && base.filename() == name) {
    auto& dirs = internal::resolved_dirs();
    std::erase_if(dirs, [&](const ResolvedDir& d) { return d.given == given; });
    if (dirs.size() >= 16) dirs.erase(dirs.begin());
    dirs.push_back(ResolvedDir{given, base.parent_path(), parent.st_dev, parent.st_ino});
  }
  out.lock += suffix;
  return out;
}

LockPlace lock_place(const fs::path& store_path) {
  std::string name = store_path.filename().string();
  // Every writer of one backlog must meet on one file, whichever anchor or
  // path rule brought it here: key the lock on the database's own anchor.
  bool anchored = name == "graph.json" || name == "graph-archive.json" || name == "graph.db";
  fs::path anchor = anchored ? backlog::anchor_path(store_path) : fs::path();
  LockPlace place = resolve_lock_base(anchored ? anchor : store_path, ".lock");
  place.anchor = std::move(anchor);
  return place;
}

}  // namespace

fs::path graph_lock_path(const fs::path& store_path) { return lock_place(store_path).lock; }

std::string unstamped_summary(const fs::path& lock_path) {
  auto pid = lock_queue::head_pid(lock_path);
  if (!pid) return "no holder recorded in the lock file";
  if (agent_lock::signal_says_dead(*pid))
    return fmt::format("no holder recorded in the lock file; oldest queued ticket pid {} is dead", *pid);
  return fmt::format("no holder recorded in the lock file; oldest queued ticket is pid {}", *pid);
}

namespace {

std::string holder_text(const fs::path& lock_path) {
  auto text = safe_read::read_regular(lock_path, safe_read::kSmallRecordCap);
  if (!text) return unstamped_summary(lock_path);
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  auto v = json_text::parse(line);
  if (!v || !v->is_object()) return unstamped_summary(lock_path);
  auto pid_it = v->find("pid");
  auto at_it = v->find("acquired_at");
  if (pid_it == v->end() || at_it == v->end() || !at_it->is_string()) return unstamped_summary(lock_path);
  std::uint64_t pid;
  if (pid_it->is_number_unsigned())
    pid = pid_it->get<std::uint64_t>();
  else if (pid_it->is_number_integer() && pid_it->get<std::int64_t>() >= 0)
    pid = static_cast<std::uint64_t>(pid_it->get<std::int64_t>());
  else
    return unstamped_summary(lock_path);
  const std::string& at = at_it->get_ref<const std::string&>();
  std::string age;
  if (auto t = time_text::parse_rfc3339(at)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_text::Clock::now() - *t).count();
    age = fmt::format("held {}s since {}", std::max<std::int64_t>(0, secs), at);
  } else {
    age = fmt::format("held since {}", at);
  }
  if (agent_lock::signal_says_dead(pid))
    return fmt::format("holder record pid {} is dead (a crashed writer), {}", pid, age);
  return fmt::format("recorded holder pid {}, {}", pid, age);
}

// One non-blocking attempt: a held lock, nothing while another holds it, or Io.
Result<std::optional<file_lock::FileLock>, StoreError> try_lock(const fs::path& lock_path) {
  auto l = file_lock::lock_exclusive(lock_path, std::chrono::milliseconds(0));
  if (l) return std::optional<file_lock::FileLock>(std::move(*l));
  if (l.error().kind == file_lock::LockError::Kind::busy) return std::optional<file_lock::FileLock>();
  return Err(StoreError::io(l.error().message()));
}

// As try_lock, on the descriptor the lock file was created through.
Result<std::optional<file_lock::FileLock>, StoreError> try_lock(int fd, const fs::path& lock_path) {
  auto l = file_lock::try_lock_descriptor(fd, lock_path);
  if (l) return std::optional<file_lock::FileLock>(std::move(*l));
  if (l.error().kind == file_lock::LockError::Kind::busy) return std::optional<file_lock::FileLock>();
  return Err(StoreError::io(l.error().message()));
}

// The holder's record: who holds the lock and since when, as one JSON line.
void write_holder_record(int fd) {
  // A released lock leaves its file empty; only a crashed holder's record is cut first.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ftruncate(fd, 0) != 0)) return;
  std::string at = time_text::isoformat(time_text::now());
  // The holder record always carries six fractional digits.
  if (at.find('.') == std::string::npos) at.insert(at.size() - 6, ".000000");
  std::string line = fmt::format("{{\"pid\":{},\"acquired_at\":\"{}\"}}\n", static_cast<std::int64_t>(getpid()), at);
  if (pwrite(fd, line.data(), line.size(), 0) < 0) {
    // The lock is held all the same.
  }
}

}  // namespace

BoundedLock::BoundedLock(BoundedLock&& o) noexcept
    : lock_path_(std::move(o.lock_path_)),
      anchor_(std::move(o.anchor_)),
      ticket_(std::move(o.ticket_)),
      file_(std::move(o.file_)) {
  o.ticket_.reset();
}

BoundedLock::~BoundedLock() {
  if (ticket_) {
    std::error_code ec;
    fs::remove(*ticket_, ec);
  }
  if (file_.held()) {
    if (ftruncate(file_.fd(), 0) != 0) {
      // Nothing to do: the flock alone decides who holds the lock.
    }
    file_.release();
  }
}

Result<BoundedLock, StoreError> BoundedLock::acquire(const fs::path& store_path, std::chrono::nanoseconds deadline) {
  LockPlace place = lock_place(store_path);
  BoundedLock held;
  held.lock_path_ = std::move(place.lock);
  held.anchor_ = std::move(place.anchor);
  const fs::path& lock_path = held.lock_path_;
  std::error_code ec;
  if (place.dir_wide)
    private_mode::narrow(lock_path.parent_path());
  else if (!place.dir_ready && lock_path.has_parent_path())
    private_mode::create_private_directories(lock_path.parent_path(), ec);
  if (ec) return Err(StoreError::io(fmt::format("{}: {}", lock_path.parent_path().string(), ec.message())));
  // Created readable by the user's own tools, as any file they create.
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(StoreError::io(fmt::format("{}: {}", lock_path.string(), std::strerror(errno))));
  const auto until = std::chrono::steady_clock::now() + deadline;
  const auto poll = std::chrono::milliseconds(20);
  auto record = [&held] { write_holder_record(held.file_.fd()); };
  // Uncontended, the lock is taken at once without a ticket: a ticket only
  // orders waiters, and with none queued there is no one to be fair to. One
  // that queued meanwhile is not overtaken: the lock goes back and this
  // writer queues behind it.
  lock_queue::QueueView queue(lock_path, ec);
  if (!ec && queue.none_waiting()) {
    JIV_ASSIGN_OR_RETURN(auto got, try_lock(fd, lock_path));
    if (got) {
      if (queue.none_waiting()) {
        held.file_ = std::move(*got);
        record();
        return held;
      }
      got->release();
    }
  } else {
    close(fd);
  }
  auto ticket = lock_queue::register_ticket(lock_path);
  if (ticket) held.ticket_ = *ticket;
  bool head = true;
  for (int pass = 0;; ++pass) {
    if (held.ticket_ && pass % 5 == 0) head = lock_queue::am_head(*held.ticket_);
    if (!held.ticket_ || head) {
      JIV_ASSIGN_OR_RETURN(auto got, try_lock(lock_path));
      if (got) {
        held.file_ = std::move(*got);
        record();
        return held;
      }
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(poll);
  }
  if (held.ticket_) {
    fs::remove(*held.ticket_, ec);
    held.ticket_.reset();
  }
  return Err(StoreError::lock_busy(lock_path.string(), holder_text(lock_path), deadline));
}

}  // namespace jiv::graph_store
