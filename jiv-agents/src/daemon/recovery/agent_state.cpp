/*
 * Reads and replaces one agent's JSON state file under flock. A load takes the shared lock, reads
 * the whole text and hands it to the parser; a write takes the exclusive lock, renders the record
 * into a temporary, syncs it and renames it over the file. Because that rename swaps the data file
 * for a new one, the lock sits on a separate file that stays in place. Parsing is all or nothing:
 * one bad field discards the record, and callers get an empty optional for it rather than an
 * error.
 */
#include "daemon/recovery/agent_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_text/json_text.h"
#include "base/text/text.h"

namespace jiv::agent_state {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The error number is a parameter, so a caller can save errno before a close that might change it.
StateFileError os_error(const std::string& what, const fs::path& p, int e) {
  return StateFileError{what + " " + p.string() + ": " + std::strerror(e)};
}

// A bare file name has no parent and needs nothing created; a directory that already exists is no
// error either.
Result<void, StateFileError> make_parent(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Err(StateFileError{"create " + file.parent_path().string() + ": " + ec.message()});
  return {};
}

// The caller owns the returned descriptor, and closing it releases the lock. A result of -1 occurs
// only with LOCK_NB and means another holder has the lock, so callers that pass that flag must
// test for it. O_CLOEXEC keeps an exec'd child from inheriting the descriptor and holding the lock
// on.
Result<int, StateFileError> open_lock(const fs::path& file, int how) {
  fs::path lp = lock_path(file);
  int fd = ::open(lp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(os_error("open", lp, errno));
  int rc;
  do rc = ::flock(fd, how);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    if ((how & LOCK_NB) && e == EWOULDBLOCK) return -1;
    return Err(os_error("lock", lp, e));
  }
  return fd;
}

// The outer optional tells whether the field is valid, the inner one whether it has text. An
// absent or null key gives a filled outer and an empty inner; a number gives an empty outer, which
// makes the caller refuse the whole record.
std::optional<std::optional<std::string>> opt_text(const Json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return std::optional<std::string>{};
  if (!o[key].is_string()) return std::nullopt;
  return std::optional<std::string>{o[key].get<std::string>()};
}

// The bound makes the callers' narrowing casts lossless: with UINT32_MAX, 4294967295 passes and
// 4294967296 is refused. Fractions and strings are refused too.
std::optional<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u <= max ? std::optional(u) : std::nullopt;
  }
  auto i = v.get<std::int64_t>();
  // The sign is tested before the cast, since -1 cast to unsigned would be the largest 64-bit
  // value and pass a UINT64_MAX bound.
  if (i < 0 || static_cast<std::uint64_t>(i) > max) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// `active` is required, while a missing `drive_active` counts as false. A present key of the wrong
// type makes the result empty, and with it the whole record.
std::optional<PtyState> parse_pty(const Json& p) {
  if (!p.is_object() || !p.contains("active") || !p["active"].is_boolean()) return std::nullopt;
  PtyState out;
  out.active = p["active"].get<bool>();
  bool drive = false;
  if (p.contains("drive_active")) {
    if (!p["drive_active"].is_boolean()) return std::nullopt;
    drive = p["drive_active"].get<bool>();
  }
  // Without an active drive the drive's parts mean nothing, whatever the file held.
  if (!drive) return out;
  Drive d;
  for (const char* k : {"drive_session_id", "drive_mode"}) {
    // A missing part stays unset, but an explicit null is refused, unlike the nullable texts at
    // the top level.
    if (!p.contains(k)) continue;
    if (!p[k].is_string()) return std::nullopt;
    (std::string_view(k) == "drive_mode" ? d.mode : d.session_id) = p[k].get<std::string>();
  }
  if (p.contains("last_heartbeat_at_monotonic_ns")) {
    auto hb = as_unsigned(p["last_heartbeat_at_monotonic_ns"], UINT64_MAX);
    if (!hb) return std::nullopt;
    d.last_heartbeat_at_monotonic_ns = hb;
  }
  out.drive = d;
  return out;
}

}  // namespace

// The suffix goes after the full name, so "state.json" gives "state.json.lock" and keeps its
// extension.
fs::path lock_path(const fs::path& file) { return fs::path(file.string() + ".lock"); }

// A moved-from lock holds -1, so the descriptor is closed once, by its last owner.
HeldLock::~HeldLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<AgentState> parse_state(std::string_view text) {
  Json v;
  state::detail::DuplicateKeys dups;
  // Repeated keys are refused because it would be unclear which of the two values counts.
  if (!state::detail::parse_noting_duplicates(text, v, dups) || !dups.empty() || !v.is_object()) return std::nullopt;
  AgentState s;
  if (!v.contains("schema_version") || !v.contains("short_id") || !v.contains("status")) return std::nullopt;
  auto sv = as_unsigned(v["schema_version"], UINT32_MAX);
  if (!sv || !v["short_id"].is_string() || !v["status"].is_string()) return std::nullopt;
  s.schema_version = static_cast<std::uint32_t>(*sv);
  s.short_id = v["short_id"].get<std::string>();
  auto status = state::status_from_word(v["status"].get<std::string>());
  if (!status) return std::nullopt;
  s.status = *status;
  if (v.contains("ready")) {
    if (!v["ready"].is_boolean()) return std::nullopt;
    s.ready = v["ready"].get<bool>();
  }
  // All three are checked before any is dereferenced, because an empty outer optional marks a
  // field of the wrong type.
  auto lm = opt_text(v, "last_message_at"), lr = opt_text(v, "last_reply"), lra = opt_text(v, "last_restart_at");
  if (!lm || !lr || !lra) return std::nullopt;
  s.last_message_at = *lm;
  s.last_reply = *lr;
  s.last_restart_at = *lra;
  if (v.contains("restart_count")) {
    auto rc = as_unsigned(v["restart_count"], UINT32_MAX);
    if (!rc) return std::nullopt;
    s.restart_count = static_cast<std::uint32_t>(*rc);
  }
  // Null is treated like an absent key, since that is what rendering writes for a record without a
  // terminal state.
  if (v.contains("pty") && !v["pty"].is_null()) {
    auto pty = parse_pty(v["pty"]);
    if (!pty) return std::nullopt;
    s.pty = pty;
  }
  return s;
}

// Keys appear in the file in the order they are assigned here, so moving a line changes the file's
// text.
std::string render_state(const AgentState& s) {
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json o = Json::object();
  o["schema_version"] = s.schema_version;
  o["short_id"] = s.short_id;
  o["status"] = std::string(state::status_word(s.status));
  o["ready"] = s.ready;
  o["last_message_at"] = text_or_null(s.last_message_at);
  o["last_reply"] = text_or_null(s.last_reply);
  o["restart_count"] = s.restart_count;
  o["last_restart_at"] = text_or_null(s.last_restart_at);
  if (s.pty) {
    Json p = Json::object();
    p["active"] = s.pty->active;
    // Derived from the drive's presence, so that parsing brings back the same record. Unset parts
    // below are left out rather than written as null, which the parser would refuse.
    p["drive_active"] = s.pty->drive.has_value();
    if (s.pty->drive) {
      if (s.pty->drive->session_id) p["drive_session_id"] = *s.pty->drive->session_id;
      if (s.pty->drive->mode) p["drive_mode"] = *s.pty->drive->mode;
      if (s.pty->drive->last_heartbeat_at_monotonic_ns)
        p["last_heartbeat_at_monotonic_ns"] = *s.pty->drive->last_heartbeat_at_monotonic_ns;
    }
    o["pty"] = p;
  } else {
    o["pty"] = nullptr;
  }
  return o.dump(2);
}

// Even a load of a missing file creates its directory and lock file.
Result<std::optional<AgentState>, StateFileError> load_state(const fs::path& file) {
  JIV_TRY(make_parent(file));
  JIV_ASSIGN_OR_RETURN(int lock, open_lock(file, LOCK_SH));
  // Opened only once the lock is held, so no writer that honours the lock can replace the file
  // during the read.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ::close(lock);
    if (e == ENOENT) return std::optional<AgentState>{};
    return Err(os_error("open", file, e));
  }
  std::string text;
  char buf[16384];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::close(lock);
  if (!ok || !text::valid_utf8(text)) return std::optional<AgentState>{};
  return parse_state(text);
}

Result<void, StateFileError> write_state_atomic(const fs::path& file, const AgentState& s) {
  JIV_TRY(make_parent(file));
  JIV_ASSIGN_OR_RETURN(int lock, open_lock(file, LOCK_EX));
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string name = file.filename().string();
  if (name.empty() || !text::valid_utf8(name)) name = "state";
  // For "state.json" and process 42 this is ".state.json.tmp.42", the form the quarantine takes
  // apart again. Keeping it in the target's directory keeps the rename within one directory.
  fs::path tmp = dir / ("." + name + ".tmp." + std::to_string(::getpid()));
  auto fail = [&](const std::string& what, const fs::path& p, int e) {
    ::close(lock);
    return Err(os_error(what, p, e));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create", tmp, errno);
  std::string text = render_state(s);
  std::size_t off = 0;
  // A write may accept only part of the text, so the loop goes on from the offset reached.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("write", tmp, e);
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail("sync", tmp, e);
  }
  ::close(fd);
  // A failed rename leaves the temporary for the start-up quarantine to find.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("rename", tmp, errno);
  ::close(lock);
  return {};
}

Result<std::optional<HeldLock>, StateFileError> try_lock_path_exclusive(const fs::path& file) {
  JIV_TRY(make_parent(file));
  JIV_ASSIGN_OR_RETURN(int fd, open_lock(file, LOCK_EX | LOCK_NB));
  // A busy lock is a normal outcome, kept apart from an OS failure.
  if (fd < 0) return std::optional<HeldLock>{};
  return std::optional<HeldLock>{HeldLock(fd)};
}

}  // namespace jiv::agent_state
