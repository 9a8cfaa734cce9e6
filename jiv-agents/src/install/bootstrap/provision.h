#pragma once
// First-run provisioning of the front end: what to install (the install source),
// the failure stamp that keeps a failure from being retried on every call, finding
// or installing `uv`, `uv tool install` with its retries, and the wait for the
// installed artifacts. Also the bootstrap's cache directory with the sentinel, and
// the small helpers the locate step shares: the `uv` lookups, the source key and
// the redaction of a source for display.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result/result.h"
#include "install/bootstrap/front_end.h"

namespace jiv::bootstrap {

/// The build-time settings of uv's installer. The digest ships empty: with no
/// digest the installer is never downloaded.
struct UvSettings {
  std::string installer_url;
  std::string installer_sha256;
  std::string docs_url;
};

/// The settings this build was configured with.
UvSettings shipped_uv_settings();

/// What the bootstrap waits and spawns through; tests replace them to count the
/// waits and to make a start fail.
struct Seams {
  std::function<void(std::chrono::milliseconds)> sleep;
  /// Asked before each `uv tool install` run: an errno makes that start fail with it.
  std::function<std::optional<int>()> uv_start_error;
  /// The identity probe's bound, in seconds.
  uint64_t probe_timeout_secs = 30;
};
Seams& seams();
void pause_for(std::chrono::milliseconds ms);

/// The cache directory: {XDG_CACHE_HOME}/jiv-bootstrap, else {HOME}/.cache/jiv-bootstrap,
/// else the relative .cache/jiv-bootstrap.
std::filesystem::path sentinel_dir();
std::filesystem::path sentinel_path();
std::filesystem::path failure_stamp_path();

/// Creates the cache directory, its last component owner-only; false when it cannot.
bool make_cache_dir();

/// The modification time (links followed) in nanoseconds since the epoch; none
/// when it cannot be read or lies before the epoch.
std::optional<unsigned __int128> file_mtime(const std::filesystem::path& p);
std::string decimal(unsigned __int128 n);

/// A valid sentinel: the recorded time and the script path.
struct Sentinel {
  unsigned __int128 mtime = 0;
  std::filesystem::path script;
};
/// The sentinel's content read by its rule; none when missing or invalid.
std::optional<Sentinel> parse_sentinel(std::string_view bytes);
std::optional<Sentinel> read_sentinel();
/// Writes the sentinel whole (temporary file and rename); errors are ignored.
void write_sentinel(unsigned __int128 mtime, const std::filesystem::path& script);

/// 64 lower-case hex digits of BLAKE3 over the canonical path (a source holding
/// "/" that names an existing path) or over the source as written.
std::string source_key(const std::string& source);

/// The source with user information, queries and fragments of a URL redacted.
std::string redact_source(std::string_view source);

/// The text without terminal escape sequences.
std::string strip_ansi(std::string_view text);

/// `uv` on PATH when `uv --version` runs, else ~/.local/bin/uv or ~/.cargo/bin/uv; none.
std::optional<std::string> find_uv();

/// What `uv tool dir` prints, trimmed and without escapes; none when it fails or is empty.
std::optional<std::filesystem::path> uv_tool_dir(const std::string& uv);

/// The first `direct_url.json` of a `.dist-info` directory within `depth` levels.
std::optional<std::filesystem::path> find_first_direct_url(const std::filesystem::path& dir, int depth);

/// The `.pyc` files below `dir`, directory links followed; the first read error ends it.
Result<uint64_t, std::error_code> count_pyc(const std::filesystem::path& dir);

enum class Verified { verified, missing, unreadable };
struct VerifyAnswer {
  Verified state = Verified::verified;
  std::string message;
};
/// Whether the tool environment holds an executable console script and bytecode.
VerifyAnswer install_verified(const std::string& uv);

/// Writes "{now}\t{key}\n{message}" owner-only, replacing the stamp; never fails.
void write_failure_stamp(const std::string& source, const std::string& message);

/// The four steps of provisioning, in the bootstrap's order.
Result<std::string, BootError> install_source();
std::optional<BootError> check_failure_stamp(const std::string& source, int64_t now_secs);
/// `uv`, found or installed from the configured installer; `verb` names the
/// forwarded verb in the refusal given when no installer can be trusted.
Result<std::string, BootError> find_or_install_uv(const UvSettings& settings, const std::string& verb);
std::optional<BootError> run_uv_install(const std::string& uv, const std::string& source);
std::optional<BootError> wait_for_artifacts(const std::string& uv, const std::string& source);

/// The failed-install message, the source redacted.
std::string failed_install_message(const std::string& source);

}  // namespace jiv::bootstrap
