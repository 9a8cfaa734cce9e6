/*
 * Turns the agent launches found in a shell command into small JSON files under the agents home,
 * and reads such files back. record_command drives the writing: it parses the command, prunes
 * stale pending files, then fills one Record per launch and passes it to write_atomic under a name
 * built from the time and file_key. read_record and parse_record go the other way and yield
 * nothing on bad input. The file name carries meaning, since pruning reads the leading stamp and
 * never opens the file.
 */
#include "registry/launch/launch_record.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "os/atomic_file/atomic_file.h"
#include "os/entropy/entropy.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"

namespace jiv::launch_record {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A pending record older than this can no longer be claimed, so pruning may drop it.
constexpr int64_t kClaimWindowMs = 600'000;
constexpr size_t kCommandChars = 300;

// Cuts by decoded characters, not bytes, so a multi-byte sequence is not split: with n = 2, three
// two-byte letters give 4 bytes. Text shorter than n comes back whole.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += text::decode_lenient(s, i).len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The unsigned case comes first because nlohmann stores parsed non-negative integers as unsigned
// and is_number_integer is true for them too. Without the range check 2^63 would turn negative. A
// float such as 5.5 gives nothing.
std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// The stamp is the part of the name before the first '-'. With now_ms = 600005, "5-x.json" is
// exactly 600000 old and stays, while "4-x.json" goes. Names with no number there, such as the
// ".tmp" files of write_atomic, are left alone. Failures are ignored, so pruning cannot stop a
// launch from being recorded.
void prune_pending(const fs::path& dir, int64_t now_ms) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = text::utf8_lossy(it->path().filename().native());
    auto stamp =
        text::parse_decimal<int64_t>(std::string_view(name).substr(0, name.find('-')), {.plus = true, .minus = true});
    if (!stamp) continue;
    // Goes by the name alone: the content is never read, so a foreign file costs nothing.
    if (now_ms - *stamp > kClaimWindowMs) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

std::string random_suffix() {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (entropy::fill(bytes, sizeof bytes) != 0) {
    // Fall back on the clock and pid: the name only needs to differ from a concurrent writer's.
    uint64_t seed = static_cast<uint64_t>(::getpid()) * 1000003u ^ static_cast<uint64_t>(time(nullptr));
    for (auto& b : bytes) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Takes the top byte because the low bits of a generator of this kind repeat after short
      // periods.
      b = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string s;
  // The size less one leaves out the terminating NUL, so the index stays within the 62 letters and
  // digits.
  for (unsigned char b : bytes) s += kAlnum[b % (sizeof kAlnum - 1)];
  return s;
}

// Takes the error number as an argument, so a caller can save errno before its cleanup calls
// overwrite it.
IoError io_error(std::string_view what, const fs::path& p, int err) {
  return IoError{fmt::format("{} {}: {}", what, p.string(), ::strerror(err))};
}

}  // namespace

fs::path pending_dir(const fs::path& agents_home) { return agents_home / "launches" / "pending"; }
fs::path claimed_dir(const fs::path& agents_home) { return agents_home / "launches" / "claimed"; }

std::string record_text(const Record& r) {
  Json o = Json::object();
  o["harness"] = r.launch.harness;
  if (r.launch.name) o["name"] = *r.launch.name;
  if (r.launch.node) o["node"] = *r.launch.node;
  o["cwd"] = r.launch.cwd;
  o["launcher_session"] = r.launcher_session;
  if (r.launcher_harness) o["launcher_harness"] = *r.launcher_harness;
  if (r.launcher_cwd) o["launcher_cwd"] = *r.launcher_cwd;
  o["launched_at_ms"] = r.launched_at_ms;
  o["command"] = r.command;
  if (r.child_session) o["child_session"] = *r.child_session;
  if (r.claimed_at_ms) o["claimed_at_ms"] = *r.claimed_at_ms;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on a command holding such bytes.
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Record> parse_record(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const Json& o = parsed->value;
  // A null counts as a missing key, so it passes only for optional ones. A present value of
  // another type fails the whole record, even when the key is optional.
  auto text_of = [&o](const char* key, bool required, std::optional<std::string>& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto int_of = [&o](const char* key, bool required, std::optional<int64_t>& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return !required;
    out = as_i64(*it);
    return out.has_value();
  };
  std::optional<std::string> harness, cwd, session, command;
  std::optional<int64_t> launched;
  Record r;
  if (!text_of("harness", true, harness) || !text_of("name", false, r.launch.name) ||
      !text_of("node", false, r.launch.node) || !text_of("cwd", true, cwd) ||
      !text_of("launcher_session", true, session) || !text_of("launcher_harness", false, r.launcher_harness) ||
      !text_of("launcher_cwd", false, r.launcher_cwd) || !int_of("launched_at_ms", true, launched) ||
      !text_of("command", true, command) || !text_of("child_session", false, r.child_session) ||
      !int_of("claimed_at_ms", false, r.claimed_at_ms))
    return std::nullopt;
  // These dereferences hold because a required key makes its helper return true only after setting
  // the value.
  r.launch.harness = std::move(*harness);
  r.launch.cwd = std::move(*cwd);
  r.launcher_session = std::move(*session);
  r.launched_at_ms = *launched;
  r.command = std::move(*command);
  return r;
}

std::string file_key(const Record& r) {
  std::string bytes = r.launcher_session;
  // The NUL separators keep neighbouring fields apart: without them "ab" then "c" would hash the
  // same as "a" then "bc".
  bytes += '\0';
  bytes += r.launch.harness;
  bytes += '\0';
  bytes += r.launch.cwd;
  bytes += '\0';
  // A named launch keeps its key across time; an unnamed one is told apart by its stamp.
  bytes += r.launch.name ? *r.launch.name : std::to_string(r.launched_at_ms);
  return digest::hex(digest::sha256(bytes)).substr(0, 16);
}

// The temporary file sits beside the target because rename replaces a file atomically only within
// one filesystem. After a failed write, close or rename the temporary file is unlinked before the
// error is returned.
Result<void, IoError> write_atomic(const fs::path& path, const Record& r) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(IoError{fmt::format("cannot create {}: {}", dir.string(), ec.message())});
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / (".tmp" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name clash is worth another try with a new suffix; other errors would come back the
    // same.
    if (fd < 0 && errno != EEXIST) return Err(io_error("cannot create", tmp, errno));
  }
  if (fd < 0) return Err(io_error("cannot create", tmp, EEXIST));
  std::string body = record_text(r);
  if (int e = atomic_file::write_all(fd, body); e != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(io_error("cannot write", tmp, e));
  }
  // Some filesystems report a delayed write error only at close, so a failure here must stop the
  // rename.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(io_error("cannot write", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err(io_error("cannot rename onto", path, e));
  }
  return {};
}

std::optional<Record> read_record(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kSmallRecordCap);
  if (!text) return std::nullopt;
  return parse_record(*text);
}

Result<size_t, IoError> record_command(const fs::path& agents_home, std::string_view command, std::string_view cwd,
                                       std::optional<std::string_view> launcher_session,
                                       std::optional<std::string_view> launcher_harness, int64_t now_ms) {
  // The cheap checks come first, so a command with nothing to record neither creates the directory
  // nor prunes it.
  if (!launcher_session) return size_t{0};
  std::string_view session = identity::trim_white_space(*launcher_session);
  if (session.empty()) return size_t{0};
  auto launches = parse_command(command, cwd);
  if (launches.empty()) return size_t{0};
  fs::path dir = pending_dir(agents_home);
  prune_pending(dir, now_ms);
  std::string stored = first_chars(command, kCommandChars);
  for (auto& l : launches) {
    Record r;
    r.launch = std::move(l);
    // Must precede file_key, which hashes the directory: two spellings of one path should give one
    // key.
    r.launch.cwd = canonical(r.launch.cwd);
    r.launcher_session = std::string(session);
    if (launcher_harness) r.launcher_harness = std::string(*launcher_harness);
    r.launcher_cwd = std::string(cwd);
    r.launched_at_ms = now_ms;
    r.command = stored;
    JIV_TRY(write_atomic(dir / fmt::format("{}-{}.json", now_ms, file_key(r)), r));
  }
  // Counts launches, not files: two launches with the same key return 2 but leave one file.
  return launches.size();
}

}  // namespace jiv::launch_record
