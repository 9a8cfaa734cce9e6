/*
 * Turns a session's origin into JSON and back, and keeps one such record per session id in the
 * transcript's directory. Both writers create the file exclusively, so the first record for an id
 * stays. write_if_absent takes the directory from the origin's own transcript path and afterwards
 * sweeps old records there; write_record_beside takes a separate path, makes its directory and
 * does not sweep. Reading goes through read_record_text in read_beside as well as in the sweep, so
 * a text that does not parse counts as no record in both.
 */
#include "registry/identity/session_origin.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::session_origin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The order here must match the one in member(): index i stands for the same field in both, and
// the array form of a record is read by that index too.
constexpr const char* kKeys[] = {"machine", "host", "harness", "session_id", "transcript_path", "recorded_at"};
constexpr const char* kSuffix = ".jiv.json";
// A record younger than a day may belong to a transcript that is still being created.
constexpr int64_t kStaleNanos = 86'400'000'000'000;

// Points into `o`, so the pointer is good only while `o` lives. `i` must be below 6, which is not
// checked. Callers holding a const origin copy it first.
std::string* member(SessionOrigin& o, size_t i) {
  std::string* m[] = {&o.machine, &o.host, &o.harness, &o.session_id, &o.transcript_path, &o.recorded_at};
  return m[i];
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The modification time in nanoseconds since the epoch, when it can be read.
std::optional<int64_t> mtime_nanos(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The names of the files in `dir`, in reading order; none when it cannot be read.
std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

// Works in two passes because a record's name may be listed before its transcript's. The first
// gathers the transcript stems and the records old enough to go; the second opens those records
// and removes the ones of this machine that no stem matches.
void sweep(const fs::path& dir, const std::vector<std::string>& names, std::string_view own_id,
           std::string_view this_machine, int64_t now_nanos) {
  std::vector<std::string> stems;
  std::vector<std::pair<std::string, fs::path>> candidates;
  for (const std::string& name : names) {
    if (!text::valid_utf8(name)) continue;
    if (ends_with(name, ".jsonl")) {
      // 6 is the length of ".jsonl", so "cccc.jsonl" leaves the stem "cccc".
      stems.push_back(name.substr(0, name.size() - 6));
    } else if (ends_with(name, kSuffix)) {
      std::string stem = name.substr(0, name.size() - std::string_view(kSuffix).size());
      // The record the caller has just written, or found in place, is never a candidate in its own
      // sweep.
      if (!usable_session_id(stem) || stem == own_id) continue;
      fs::path path = dir / name;
      auto m = mtime_nanos(path);
      // Doubt keeps the file: an unreadable time, a time in the future and an age of exactly
      // 86,400 seconds all pass it over. Half a second more makes it a candidate.
      if (!m || *m > now_nanos || now_nanos - *m <= kStaleNanos) continue;
      candidates.emplace_back(std::move(stem), std::move(path));
    }
  }
  std::error_code ec;
  for (const auto& [stem, path] : candidates) {
    auto text = safe_read::read_regular(path, safe_read::kSmallRecordCap);
    if (!text) continue;
    auto rec = read_record_text(*text);
    // A record that does not parse names no machine, so it stays, as does one that names another
    // machine.
    if (!rec || rec->machine != this_machine) continue;
    bool has_transcript = false;
    // Some transcripts carry a prefix before the id: the stem "rollout-2026-dddd" ends with
    // "-dddd" and keeps the record "dddd". The dash is required, so "eeeex" does not keep "eeee".
    for (const auto& s : stems)
      if (s == stem || ends_with(s, "-" + stem)) has_transcript = true;
    if (has_transcript) continue;
    // The error code is not looked at: a removal that fails leaves the file for a later sweep and
    // does not turn the caller's write into a failure.
    fs::remove(path, ec);
  }
}

WriteError io_error(std::string_view what, const fs::path& p, int err) {
  return WriteError{fmt::format("{} {}: {}", what, p.string(), ::strerror(err))};
}

}  // namespace

SessionOrigin SessionOrigin::build(std::string_view machine, std::string_view host, std::string_view harness,
                                   std::string_view session_id, const fs::path& transcript,
                                   std::chrono::system_clock::time_point now) {
  SessionOrigin o;
  o.machine = std::string(machine);
  o.host = std::string(host);
  o.harness = std::string(harness);
  o.session_id = std::string(session_id);
  o.transcript_path = text::utf8_lossy(transcript.native());
  o.recorded_at = time_text::rfc3339_shortest(now);
  return o;
}

std::string machine_identity(std::string_view platform_machine_id) {
  // Without this, each machine with no readable id would get the same digest, that of the empty
  // text, and they would pass for one machine.
  if (platform_machine_id.empty()) return {};
  return digest::hex(digest::sha256(platform_machine_id));
}

// The id becomes part of a file name. With only hex digits and dashes let through, it can hold no
// slash or dot and so cannot lead out of the transcript's directory.
bool usable_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

std::string record_text(const SessionOrigin& origin) {
  Json o = Json::object();
  SessionOrigin copy = origin;
  // ordered_json keeps keys as inserted, so this loop fixes the order on disk.
  for (size_t i = 0; i < 6; ++i) o[kKeys[i]] = *member(copy, i);
  // Harness and session texts come from outside: bytes that are not UTF-8 are replaced, not refused.
  return o.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<SessionOrigin, ReadError> read_record_text(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(ReadError{parsed.error().text});
  const Json& v = parsed->value;
  // Worked out once, since every shape error below ends with this same position, the end of the
  // parsed value.
  std::string at = json_text::position_suffix(text, parsed->end);
  SessionOrigin out;
  if (v.is_array()) {
    if (v.size() != 6)
      return Err(
          ReadError{fmt::format("invalid length {}, expected struct SessionOrigin with 6 elements{}", v.size(), at)});
    for (size_t i = 0; i < 6; ++i) {
      if (!v[i].is_string())
        return Err(ReadError{fmt::format("invalid type: {}, expected a string{}", json_text::found_word(v[i]), at)});
      *member(out, i) = v[i].get<std::string>();
    }
    return out;
  }
  if (!v.is_object())
    return Err(
        ReadError{fmt::format("invalid type: {}, expected struct SessionOrigin{}", json_text::found_word(v), at)});
  // Goes by the known keys, not by what the object holds, so extra keys pass unseen and the first
  // missing or mistyped field in kKeys order is the one reported.
  for (size_t i = 0; i < 6; ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) return Err(ReadError{fmt::format("missing field `{}`{}", kKeys[i], at)});
    if (!it->is_string())
      return Err(ReadError{fmt::format("invalid type: {}, expected a string{}", json_text::found_word(*it), at)});
    *member(out, i) = it->get<std::string>();
  }
  return out;
}

std::string SessionOrigin::frontmatter() const {
  SessionOrigin copy = *this;
  std::string out = "origin:";
  // The quotes also keep the type: a session id made of digits, such as 1234, would read as a
  // number in YAML if it stood bare.
  for (size_t i = 0; i < 6; ++i) {
    // A JSON string literal is a valid double-quoted YAML scalar.
    out += fmt::format("\n  {}: {}", kKeys[i], json_text::compact_dumps(Json(*member(copy, i)), false));
  }
  return out;
}

std::string record_compact_text(const SessionOrigin& origin) {
  Json o = Json::object();
  SessionOrigin copy = origin;
  for (size_t i = 0; i < 6; ++i) o[kKeys[i]] = *member(copy, i);
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<fs::path> record_path(const fs::path& transcript, std::string_view session_id) {
  if (!usable_session_id(session_id)) return std::nullopt;
  // The empty path and the root name no file, so there is no directory to put a record beside
  // them.
  if (transcript.empty() || transcript == transcript.root_path()) return std::nullopt;
  // A bare file name stands in the current directory, so its record does too.
  return transcript.parent_path() / (std::string(session_id) + kSuffix);
}

std::optional<SessionOrigin> read_beside(const fs::path& transcript, std::string_view session_id) {
  const auto path = record_path(transcript, session_id);
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, safe_read::kSmallRecordCap);
  if (!text) return std::nullopt;
  auto record = read_record_text(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// False covers both "already there" and "refused". A refusal for the id, the path or a missing
// directory returns before the sweep; an existing record does not.
Result<bool, WriteError> write_if_absent(const SessionOrigin& origin, std::string_view this_machine,
                                         std::chrono::system_clock::time_point now,
                                         const std::vector<std::string>* folder_names) {
  if (!usable_session_id(origin.session_id)) return false;
  fs::path transcript(origin.transcript_path);
  fs::path dir = transcript.parent_path();
  if (transcript.empty() || transcript == transcript.root_path()) return false;
  // A bare file name stands in the current directory.
  if (dir.empty()) dir = ".";
  // The transcript path comes from a session report: a directory that does not exist
  // is never created for it, so a forged report cannot plant directories anywhere.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  fs::path target = dir / (origin.session_id + kSuffix);

  bool created = false;
  // O_EXCL makes the test and the creation one step, so of two processes racing for the same id
  // just one creates the file. The other gets EEXIST, which is no error here: it goes on to the
  // sweep with `created` false.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != EEXIST) return Err(io_error("cannot create", target, errno));
  } else {
    std::string body = record_text(origin);
    if (int e = atomic_file::write_all(fd, body); e != 0) {
      ::close(fd);
      return Err(io_error("cannot write", target, e));
    }
    // Some file systems report a failed write only at close, so the record counts as created only
    // after close succeeds.
    if (::close(fd) != 0) return Err(io_error("cannot write", target, errno));
    created = true;
  }
  // An empty identity would equal the empty `machine` of records written where the id was unknown,
  // and the sweep could then take another machine's record for its own.
  if (!this_machine.empty()) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::vector<std::string> read_here;
    // `read_here` is declared outside this block because `folder_names` points at it until the
    // sweep is done.
    if (!folder_names) {
      read_here = folder_listing(dir);
      folder_names = &read_here;
    }
    sweep(dir, *folder_names, origin.session_id, this_machine, static_cast<int64_t>(since));
  }
  return created;
}

// The place comes from `transcript`, while the origin's own transcript_path is written as it
// stands and may name a path on another machine.
Result<bool, WriteError> write_record_beside(const fs::path& transcript, const SessionOrigin& origin) {
  const auto path = record_path(transcript, origin.session_id);
  if (!path) return false;
  // A bare file name has an empty parent, which is the current directory and needs no creating.
  if (const fs::path dir = path->parent_path(); !dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err(io_error("cannot create", dir, ec.value()));
  }
  // Exclusive, and never through a link at the name: a record is written once.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A link at the name gives EEXIST too, even if its target does not exist, so it is left as it
    // is.
    if (errno == EEXIST) return false;
    return Err(io_error("cannot create", *path, errno));
  }
  if (int e = atomic_file::write_all(fd, record_text(origin)); e != 0) {
    ::close(fd);
    return Err(io_error("cannot write", *path, e));
  }
  if (::close(fd) != 0) return Err(io_error("cannot write", *path, errno));
  return true;
}

std::string origin_text(const SessionOrigin& origin, std::string_view this_machine) {
  std::string who = origin.host;
  // This test must come first: with both ids empty, the comparison below it would call the record
  // one of this machine.
  if (this_machine.empty())
    who += " (this machine's id is unreadable)";
  else if (origin.machine == this_machine)
    who += " (this machine)";
  else if (origin.machine.empty())
    who += " (machine id unrecorded)";
  else
    who += " (another machine, id " + origin.machine + ")";
  return who + ", " + origin.harness + " session " + origin.session_id + ", transcript " + origin.transcript_path;
}

}  // namespace jiv::session_origin
