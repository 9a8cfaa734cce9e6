/*
 * Keeps the breaker record on disk and turns its text into a verdict. Reads go from `verdict_for`
 * through `verdict` and `read_at` to `verdict_of_text`; they take no lock, and they tell a missing
 * file, which is clear, from an unusable one, which is `Unavailable`. Changes go through
 * `write_transition_with_metadata` or `mark_pause_mail_released`, which lock, read the current
 * record, check it and hand a full record to `write_record`. That function replaces the file by
 * rename but takes no lock itself, so its caller must hold it. `parse_ttl` and `expires_after`
 * turn a lifetime into expiry text a transition can store.
 */
#include "fleet/incident/fleet_incident.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "base/text/text.h"

namespace jiv::fleet_incident {

namespace fs = std::filesystem;

namespace {
// The size limit passed to the read of a record: 1,048,576 bytes.
constexpr std::size_t kCap = 1 << 20;
// A writer waits for the one before it; only a holder stuck for a day gives up.
constexpr std::chrono::milliseconds kLockWait = std::chrono::hours(24);
}

// Asks through `held_scopes`, so a record without a list of its own holds "spawns" but not
// "merges".
bool IncidentRecord::holds_scope(const std::string& scope) const {
  const auto held = held_scopes();
  return std::find(held.begin(), held.end(), scope) != held.end();
}

// An empty list cannot mean "holds nothing": it falls back to three of the four scopes, and
// "merges" is held only when the record names it.
std::vector<std::string> IncidentRecord::held_scopes() const {
  return scopes.empty() ? std::vector<std::string>{"spawns", "tests", "loops"} : scopes;
}

std::vector<std::string> IncidentRecord::admits_scopes() const {
  std::vector<std::string> out;
  // Walking `kScopes` rather than the record's list fixes the order and ignores held names outside
  // the four. A stopped record that lists only "merges" admits "spawns", "tests" and "loops".
  for (const char* s : kScopes)
    if (state != "stopped" || !holds_scope(s)) out.emplace_back(s);
  return out;
}

IncidentRecord default_record() {
  IncidentRecord r;
  r.source = "default";
  return r;
}

// Goes by `state` alone, not by expiry: a lapsed stop whose verdict is `Clear` still carries the
// state "stopped" and reports its held scopes here.
Reach reach(const IncidentRecord& r) {
  if (r.state != "stopped") return {{}, r.admits_scopes()};
  return {r.held_scopes(), r.admits_scopes()};
}

Verdict verdict_of_text(const std::string& text, std::uint64_t now_secs) {
  auto parsed = parse_record_text(text);
  if (!parsed) return Unavailable{"unparseable: " + parsed.error()};
  IncidentRecord r = std::move(*parsed);
  // Checked before the other fields are interpreted, since another version could give them another
  // meaning.
  if (r.version != 1) return Unavailable{fmt::format("unsupported version {} (this reader speaks {})", r.version, 1)};
  // The expiry is checked before the state, so a bad `expires_at` makes even a "clear" record
  // unavailable.
  if (r.expires_text) {
    auto t = time_text::parse_rfc3339(*r.expires_text);
    if (!t) return Unavailable{"invalid expires_at " + text::debug_quoted(*r.expires_text) + ": not an RFC 3339 time"};
    r.expires_at = time_text::unix_secs_or_zero(*t);
  }
  if (r.state == "clear") return Clear{std::move(r)};
  // A state that is neither word is an error rather than clear, so a misspelt "stopped" does not
  // let work through.
  if (r.state != "stopped") return Unavailable{"unknown state " + text::debug_quoted(r.state)};
  // A stop with an expiry lapses on its own at that instant; the file may outlive it.
  if (r.expires_at && *r.expires_at <= now_secs) return Clear{std::move(r)};
  // Reached with no expiry or one still ahead: with `expires_at` 1000 the record stops at 999 and
  // is clear from 1000 on.
  return Stopped{std::move(r)};
}

Verdict read_at(const fs::path& path) {
  auto text = safe_read::read_regular(path, kCap);
  if (!text) {
    // Only a file that does not exist counts as clear; any other read failure, such as a denied
    // permission, is unavailable.
    if (text.error().err == ENOENT) return Clear{default_record()};
    return Unavailable{"unreadable: " + text.error().reason};
  }
  if (!text::valid_utf8(*text)) return Unavailable{"unreadable: stream did not contain valid UTF-8"};
  return verdict_of_text(*text, time_text::now_epoch_secs());
}

Verdict verdict() {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return Clear{default_record()};
  return read_at(fleet_stop_path(*home));
}

Verdict verdict_for(const std::string& scope) {
  Verdict v = verdict();
  // An `Unavailable` verdict passes through for every scope. The record moved into `Clear` keeps
  // its state "stopped", so callers should go by the variant, not by that field.
  if (auto* s = std::get_if<Stopped>(&v); s && !s->record.holds_scope(scope)) return Clear{std::move(s->record)};
  return v;
}

// The last character picks the unit and the rest must be decimal digits, with blanks allowed
// between them. "90m" gives 90 * 60 * 1000 = 5400000; "90", "-5m" and "1h30m" are refused.
Result<std::uint64_t, std::string> parse_ttl(const std::string& given) {
  const std::string shown = text::debug_quoted(given);
  const auto invalid = [&] { return Err("invalid --ttl: " + shown); };
  std::string_view t = text::trim(given);
  if (t.empty()) return invalid();
  std::uint64_t unit = 0;
  switch (t.back()) {
    case 'd': case 'D': unit = 86400; break;
    case 'h': case 'H': unit = 3600; break;
    case 'm': case 'M': unit = 60; break;
    case 's': case 'S': unit = 1; break;
    default: return invalid();
  }
  std::string_view digits = t.substr(0, t.size() - 1);
  while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) digits.remove_suffix(1);
  if (digits.empty()) return invalid();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    // Tests before multiplying, because unsigned arithmetic would wrap silently: `n * 10 + digit`
    // fits exactly when `n` is at most (UINT64_MAX - digit) / 10.
    if (n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return invalid();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0) return Err("TTL must be > 0: " + shown);
  // The same kind of test for the conversion to milliseconds, so the product returned below cannot
  // wrap.
  if (n > UINT64_MAX / (unit * 1000)) return Err("TTL is too large: " + shown);
  return n * unit * 1000;
}

// Part seconds are dropped: 1500 ms adds one second, and anything under 1000 ms gives the present
// second.
Result<std::string, std::string> expires_after(std::uint64_t ms) {
  // Past the year 9999 RFC 3339 has no form; far below the signed 64-bit bound.
  constexpr std::uint64_t kLastSecond = 253402300799ull;
  const std::uint64_t now = time_text::now_epoch_secs();
  // Compares with the room left before the last second instead of adding first, so the sum below
  // stays within the four-digit years.
  if (ms > static_cast<std::uint64_t>(INT64_MAX) || ms / 1000 > kLastSecond - now) return Err(std::string("TTL is too large"));
  return time_text::rfc3339_like_from_secs(now + ms / 1000);
}

fs::path fleet_stop_path(const paths::AgentsHome& home) { return home.path() / "fleet-stop.json"; }

// A blank `given` counts as absent and falls through to the environment. A value found there is
// returned as it stands, with any surrounding blanks, whereas `given` is trimmed.
std::string attributed_caller(const std::optional<std::string>& given) {
  if (given) {
    auto t = text::trim(*given);
    if (!t.empty()) return std::string(t);
  }
  for (const char* name : {"JIV_SESSION_ID", "JIV_MAIL", "USER"})
    if (auto v = env::var(name); v && !text::trim(*v).empty()) return *v;
  return "unknown";
}

// The first six keys are written even when their values are empty, because the reader requires
// them. `scopes` is stored under the key "holds", and only `expires_text` is stored for the
// expiry: `expires_at` is worked out again on each read.
std::string record_text(const IncidentRecord& r) {
  json_text::Json j = json_text::Json::object();
  j["version"] = r.version;
  j["state"] = r.state;
  j["generation"] = r.generation;
  j["changed_at"] = r.changed_at;
  j["changed_by"] = r.changed_by;
  j["reason"] = r.reason;
  if (!r.scopes.empty()) j["holds"] = r.scopes;
  if (r.source) j["source"] = *r.source;
  if (r.target) j["target"] = *r.target;
  if (r.expires_text) j["expires_at"] = *r.expires_text;
  if (r.origin) j["origin"] = *r.origin;
  if (r.mail) j["mail"] = *r.mail;
  if (r.mail_session_id) j["mail_session_id"] = *r.mail_session_id;
  return json_text::indented_dumps(j, 2, false);
}

namespace {

std::string sys_error(int err) { return std::strerror(err); }

// A directory that already exists is no error, so this can run before every write.
Result<void, std::string> make_parent(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 less the umask
  if (ec) return Err("cannot create " + dir.string() + ": " + ec.message());
  return {};
}

// The lock file is created 0666 and never truncated; its content is never
// used. A writer waits for the one before it; only a holder stuck for a day
// ends the wait, with the lock error.
Result<file_lock::FileLock, std::string> lock_record(const fs::path& record) {
  // "fleet-stop.json" gets the lock file "fleet-stop.json.lock". The lock sits on a separate file
  // because the rename in `write_record` swaps the record's own file, and a lock on that would
  // stay with the replaced one.
  return file_lock::open_and_lock(fs::path(record).replace_extension("json.lock"), 0666, kLockWait);
}

}  // namespace

Result<void, std::string> write_record(const fs::path& path, const IncidentRecord& r) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return Err("no parent directory for " + path.string());
  if (auto made = make_parent(dir); !made) return made;
  const std::string bytes = record_text(r);
  // Placed in the record's own directory so that the rename stays within one filesystem; the
  // process id keeps two processes from sharing a name.
  const fs::path tmp = dir / (".fleet-stop.tmp-" + std::to_string(::getpid()));
  // O_EXCL refuses a name that already exists instead of writing into it or following a link. The
  // mode 0600 stays with the file through the rename, so the record is readable by its owner only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err("cannot create " + tmp.string() + ": " + sys_error(errno));
  if (const int err = atomic_file::write_all(fd, bytes); err != 0) {
    ::close(fd);
    return Err("cannot write " + tmp.string() + ": " + sys_error(err));
  }
  ::close(fd);
  // Readers take no lock, so they depend on this step: they open either the whole old record or
  // the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because `unlink` may overwrite `errno`.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Err("cannot replace " + path.string() + ": " + sys_error(err));
  }
  return {};
}

// The order matters: directory, lock, reason, guards, then the read that supplies the generation.
// The origin guards apply only to "machine_watch" and "pause-all"; a transition with no origin
// skips both and may replace a standing stop.
Result<IncidentRecord, std::string> write_transition_with_metadata(const fs::path& path, const std::string& state,
                                                                   const std::optional<std::string>& reason,
                                                                   const std::optional<std::string>& author,
                                                                   const std::vector<std::string>& holds,
                                                                   const RecordMetadata& metadata) {
  // A targeted record's directory holds only the operator's records.
  if (metadata.target) {
    const fs::path dir = path.parent_path();
    if (dir.empty()) return Err("no parent directory for " + path.string());
    if (auto made = make_parent(dir); !made) return Err(made.error());
    // Runs on every targeted write, so a directory that already existed with a wider mode is
    // narrowed too.
    if (::chmod(dir.c_str(), 0700) != 0) return Err("cannot secure " + dir.string() + ": " + sys_error(errno));
  }
  // A fresh agents home has no directory for the lock yet; the write would make
  // it anyway, so it is made first (its mode is left alone).
  if (const fs::path dir = path.parent_path(); !dir.empty() && !metadata.target)
    if (auto made = make_parent(dir); !made) return Err(made.error());
  // Every writer of the record, in any process, serialises here: the guards
  // and the generation count are read under the lock that covers the write.
  auto lock = lock_record(path);
  if (!lock) return Err(lock.error());
  const std::string why = reason ? std::string(text::trim(*reason)) : std::string();
  if (why.empty()) return Err(std::string("a nonblank --reason is required"));
  // Goes by the verdict, so a lapsed stop may be replaced here, while an unreadable record is
  // refused along with a standing stop. The "pause-all" guard below looks at the stored state
  // instead, where a lapsed stop still counts.
  if (metadata.origin == "machine_watch" && !std::holds_alternative<Clear>(read_at(path)))
    return Err(std::string("a stop is already armed"));
  if (metadata.origin == "pause-all") {
    auto v = read_at(path);
    if (auto* u = std::get_if<Unavailable>(&v)) return Err("existing breaker is unreadable: " + u->error);
    const IncidentRecord& prior = std::holds_alternative<Clear>(v) ? std::get<Clear>(v).record : std::get<Stopped>(v).record;
    // Only a loop pause may replace a loop pause's stop; an operator's stop,
    // with or without an origin, expired or not, waits for its own clear.
    if (prior.state == "stopped" && prior.origin != "pause-all")
      return Err(std::string("fleet incident owns the breaker; use jiv agents incident clear first"));
  }
  // Applies to every origin: without a readable record the previous generation is unknown, and
  // counting from 0 again could repeat a number already used.
  auto v = read_at(path);
  if (auto* u = std::get_if<Unavailable>(&v))
    return Err("existing " + path.string() + " is unreadable (" + u->error +
               "); remove it by hand to start a fresh generation");
  const IncidentRecord& prior = std::holds_alternative<Clear>(v) ? std::get<Clear>(v).record : std::get<Stopped>(v).record;
  // Starts from an empty record: only the generation comes from the prior one, so an old expiry,
  // target or mail state does not carry over. A missing file reads as generation 0, so the first
  // transition writes 1.
  IncidentRecord next;
  next.state = state;
  next.generation = prior.generation + 1;
  next.changed_at = time_text::rfc3339_seconds(time_text::now());
  next.changed_by = attributed_caller(author);
  next.reason = why;
  next.scopes = holds;
  next.source = "file";
  next.target = metadata.target;
  next.expires_text = metadata.expires_at;
  if (next.expires_text)
    if (auto t = time_text::parse_rfc3339(*next.expires_text)) next.expires_at = time_text::unix_secs_or_zero(*t);
  next.origin = metadata.origin;
  next.mail = metadata.mail;
  next.mail_session_id = metadata.mail_session_id;
  if (auto w = write_record(path, next); !w) return Err(w.error());
  return next;
}

// Works as a compare-and-set under the same lock as the transitions, since the record may have
// changed between the clear and the mail going out.
Result<void, std::string> mark_pause_mail_released(const fs::path& path, std::uint64_t generation,
                                                   const std::string& mail_session_id) {
  auto lock = lock_record(path);
  if (!lock) return Err(lock.error());
  auto v = read_at(path);
  if (auto* u = std::get_if<Unavailable>(&v)) return Err("breaker became unreadable: " + u->error);
  IncidentRecord r = std::holds_alternative<Clear>(v) ? std::get<Clear>(v).record : std::get<Stopped>(v).record;
  // Every field must still match. If generation 7 was cleared and a new transition has written 8,
  // a call for 7 is refused; a repeated call is refused too, because `mail` is then "lifted". A
  // lapsed stop does not pass, as its stored state is still "stopped".
  if (r.state != "clear" || r.origin != "pause-all" || r.mail != "armed" || r.mail_session_id != mail_session_id ||
      r.generation != generation)
    return Err(std::string("pause-all breaker changed before recording mail release"));
  // The generation, author and time stay as they were, because this is a note on the same
  // transition and not a new one.
  r.mail = "lifted";
  return write_record(path, r);
}

}  // namespace jiv::fleet_incident
