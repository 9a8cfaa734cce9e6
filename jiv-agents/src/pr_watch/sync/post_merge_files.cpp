// The post_merge configuration and the synced markers the sync, the staleness
// report and the catch-up agree through.

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "client/rpc/client.h"
#include "config/agents_config/agents_config.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {

namespace fs = std::filesystem;

// Reads the post_merge settings and keeps the files under `.jiv` through which separate runs
// agree: empty marker files named by commit, the chain file and a receipt of one JSON object per
// line. Failed marker and receipt writes add a sentence to the caller's `lines`, while the readers
// answer empty or false for a file that is missing or malformed. The marker writers and
// marker_present check a commit id with is_merge_commit_id before it becomes a file name. A
// setting that is absent or of the wrong type keeps the default from PostMergeCfg.
PostMergeCfg read_config(const fs::path& cwd) {
  PostMergeCfg cfg;
  auto table = agents_config::config_table_merged(cwd, {"post_merge"});
  if (!table) return cfg;
  // The pointer refers into `table`, so it is valid only while `table` lives.
  auto at = [&](const char* key) -> const agents_config::ConfigValue* {
    auto it = table->find(key);
    return it == table->end() ? nullptr : &it->second;
  };
  if (auto* v = at("sync_command"); v && v->as_string()) cfg.sync_command = *v->as_string();
  if (auto* v = at("sync_paths"); v && v->as_array()) {
    for (const auto& e : *v->as_array())
      if (e.as_string()) cfg.sync_paths.push_back(*e.as_string());
  }
  if (auto* v = at("catchup_window_days"); v && v->as_integer()) cfg.catchup_window_days = *v->as_integer();
  if (auto* v = at("sync_stale_hours"); v) {
    // A float is tried before an integer, so both 6.5 and a plain 6 are accepted, the latter as
    // 6.0.
    if (auto f = v->as_float()) cfg.sync_stale_hours = *f;
    else if (auto i = v->as_integer()) cfg.sync_stale_hours = static_cast<double>(*i);
  }
  if (auto* v = at("auto_run"); v && v->as_bool()) cfg.auto_run = *v->as_bool();
  return cfg;
}

// Exactly 40 hex digits in either case pass. Short ids fail, and so does anything holding '/' or
// '.', which is what makes an accepted id usable as a single path component.
bool is_merge_commit_id(std::string_view sha) {
  if (sha.size() != 40) return false;
  for (char c : sha) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Joins `sha` unchecked; the callers here validate it first.
fs::path synced_marker(const fs::path& root, std::string_view sha) {
  return root / ".jiv" / "post-merge-synced" / std::string(sha);
}

void push_marker_err(std::string_view error, std::vector<std::string>& lines) {
  lines.push_back("post-merge sync: marker write failed (" + std::string(error) + "); will re-run next sweep");
}

void stamp_synced_marker(const fs::path& root, std::string_view sha, std::vector<std::string>& lines) {
  if (!is_merge_commit_id(sha)) {
    push_marker_err("not a merge commit id", lines);
    return;
  }
  fs::path marker = synced_marker(root, sha);
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  if (ec) {
    push_marker_err(ec.message(), lines);
    return;
  }
  // Only the marker's existence counts, so stamping a commit twice just reopens the same file and
  // leaves it empty.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    push_marker_err(std::strerror(errno), lines);
    return;
  }
  ::close(fd);
}

namespace {

fs::path jiv_dir(const fs::path& root) { return root / ".jiv"; }

// An empty file at `path` (and its directory); the error text when it cannot be made.
std::optional<std::string> touch(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.message();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::string short_commit(std::string_view sha) { return std::string(sha.substr(0, std::min<std::size_t>(12, sha.size()))); }

fs::path chain_file(const fs::path& root) { return jiv_dir(root) / "post-merge-sync-chain.json"; }

void write_pending(const fs::path& root, std::string_view sha, std::vector<std::string>& lines) {
  // The id is tested before any path is built from it, so a refused one creates neither file nor
  // directory.
  auto err = is_merge_commit_id(sha) ? touch(jiv_dir(root) / "post-merge-sync-pending" / std::string(sha))
                                     : std::optional<std::string>("not a merge commit id");
  if (err) lines.push_back("post-merge sync: pending marker write failed (" + *err + "); the running sync will not re-pull");
}

// Returns the ids without removing their files.
std::vector<std::string> drain_pending(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(jiv_dir(root) / "post-merge-sync-pending", ec), end;
  // A missing directory sets `ec` in the constructor, so the loop never starts; an error while
  // stepping ends it with the names gathered so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = text::utf8_lossy(it->path().filename().string());
    if (is_merge_commit_id(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting by bytes makes the result repeatable, with uppercase
  // hex letters before lowercase ones.
  std::sort(names.begin(), names.end());
  return names;
}

std::string fmt_ts(std::int64_t ms) {
  using Ns = std::chrono::nanoseconds;
  // The largest millisecond count that still fits in 64-bit nanoseconds is 9223372036854, about
  // 292 years either side of 1970. The range check keeps the cast below from overflowing on a
  // clock that ticks in nanoseconds.
  constexpr std::int64_t kMaxMs = std::numeric_limits<Ns::rep>::max() / 1000000;
  if (ms > kMaxMs || ms < -kMaxMs) return "no expiry";
  return time_text::rfc3339_seconds(
      time_text::Clock::time_point(std::chrono::duration_cast<time_text::Clock::duration>(std::chrono::milliseconds(ms))));
}

std::uint64_t nanos() { return time_text::unix_nanos_or_zero(time_text::Clock::now()); }

// Folding comes before the cut, so a line repeated many times does not use up the 2000 bytes:
// "boom\nboom\n" becomes "boom (x2)".
std::string stderr_tail_of(const std::string& stderr_text) {
  return last_2000(client::fold_repeated_lines(stderr_text));
}

void append_receipt(const std::function<Deps::Clock::time_point()>& clock, const fs::path& root, std::uint64_t pr,
                    std::string_view sha, std::int32_t exit, bool timed_out, std::uint64_t re_pulled,
                    const std::optional<std::string>& stderr_text, std::vector<std::string>& lines) {
  // The ordered type writes keys in the order they are assigned; plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json line;
  line["ts"] = time_text::rfc3339_seconds(clock());
  line["pr"] = pr;
  line["sha"] = short_commit(sha);
  line["exit"] = exit;
  line["timed_out"] = timed_out;
  line["re_pulled"] = re_pulled;
  if (stderr_text && !text::trim(*stderr_text, text::Blanks::Unicode).empty())
    line["stderr_tail"] = stderr_tail_of(*stderr_text);
  // By default dump throws on invalid UTF-8; this handler writes a replacement character instead.
  // Newlines inside strings are escaped, so a record stays on one line.
  std::string out = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  fs::path path = jiv_dir(root) / "post-merge-sync-receipt.jsonl";
  // O_APPEND places each write at the current end of the file, so receipts from several processes
  // do not overwrite each other. `.jiv` is not created here; without it the open fails and is
  // reported.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    lines.push_back("post-merge sync: receipt write failed (" + std::string(std::strerror(errno)) + ")");
    return;
  }
  // One write of the whole line, so readers see whole lines.
  ssize_t n = ::write(fd, out.data(), out.size());
  // Saved at once, because close may change errno.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(out.size()))
    lines.push_back("post-merge sync: receipt write failed (" +
                    std::string(n < 0 ? std::strerror(err) : "short write") + ")");
}

// A chain that is no longer running still reports the pid from its file.
ChainState chain_alive(const fs::path& root) {
  std::ifstream in(chain_file(root), std::ios::binary);
  if (!in) return {};
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = nlohmann::json::parse(text::trim(body), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto pid_it = doc.find("pid");
  if (pid_it == doc.end() || !pid_it->is_number_integer()) return {};
  // An unsigned value above INT64_MAX would turn negative in the signed read below.
  if (pid_it->is_number_unsigned() && pid_it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return {};
  std::int64_t pid64 = pid_it->get<std::int64_t>();
  std::optional<std::int64_t> created;
  if (auto c = doc.find("created_ms"); c != doc.end() && c->is_number_integer() &&
                                       !(c->is_number_unsigned() && c->get<std::uint64_t>() > INT64_MAX))
    created = c->get<std::int64_t>();
  auto pid = static_cast<std::uint32_t>(pid64);
  auto probe = claims::probe_pid(static_cast<std::int32_t>(pid));
  bool alive = false;
  switch (probe.kind) {
    // A process that may not be inspected counts as running, with no comparison of start times.
    case claims::PidProbe::Kind::AccessDenied: alive = true; break;
    case claims::PidProbe::Kind::Gone: alive = false; break;
    // Pids are reused, so a recorded start must equal the probed one: 1000 recorded against 1001
    // probed means another process. With no recorded start the pid alone decides.
    case claims::PidProbe::Kind::Alive: alive = !created || *created == probe.start_ms; break;
  }
  return {alive, pid};
}

// A lookup that fails reads as absent, since the error_code overload does not throw.
bool marker_present(const std::filesystem::path& root, std::string_view sha) {
  if (!is_merge_commit_id(sha)) return false;
  std::error_code ec;
  return std::filesystem::exists(synced_marker(root, sha), ec);
}

}  // namespace jiv::sync_canonical
