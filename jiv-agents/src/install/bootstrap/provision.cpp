/*
 * Gets the Python front end installed through uv and remembers how that went. Finding or
 * installing uv comes first, then choosing the source, running the install with retries, and
 * waiting until the script and its bytecode are really there. Two small files in the cache
 * directory carry state between runs: a sentinel pairing a modification time with a script path,
 * and a failure stamp that lets a recent failure be repeated instead of reinstalling. Unreadable
 * or malformed state files count as absent, so damage to them costs work but not a run. Pauses go
 * through the shared seams, which tests replace.
 */
#include "install/bootstrap/provision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/digest/sha256.h"
#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

#ifndef JIV_UV_INSTALLER_URL
#define JIV_UV_INSTALLER_URL ""
#endif
#ifndef JIV_UV_INSTALLER_SHA256
#define JIV_UV_INSTALLER_SHA256 ""
#endif
#ifndef JIV_UV_DOCS_URL
#define JIV_UV_DOCS_URL "https://docs.astral.sh/uv/getting-started/installation/"
#endif

namespace jiv::bootstrap {

namespace fs = std::filesystem;

namespace {

// uv, its installer and the tool runs have no time limit of their own: they end
// when the program does. The bound below only keeps a wedged child from holding
// the process past any sensible install.
constexpr uint64_t kUntilItEnds = 24 * 3600;
// These caps, 1 MiB and 16 MiB, bound what is read into memory from the state files, the install
// record and the downloaded installer.
constexpr std::size_t kSmallFileCap = 1 << 20;
constexpr std::size_t kInstallerCap = 16 << 20;

// An empty variable counts as unset, so an empty XDG_CACHE_HOME falls through to HOME instead of
// producing a relative path.
std::optional<std::string> nonempty_var(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Replaces `path` whole: a temporary file named with the process id, then a rename.
bool write_whole(const fs::path& path, const std::string& bytes, unsigned mode) {
  // The temporary file sits in the target's own directory because rename works only within one
  // file system; the process id keeps two running programs from sharing it.
  const fs::path tmp = path.parent_path() / (path.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  // The mode given to open is narrowed by the umask and ignored when the file already exists, so
  // it is set again on the open descriptor.
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t at = 0;
  while (ok && at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  // close stands first so that the descriptor is released even after a failed write; an error it
  // reports also counts as failure.
  ok = ::close(fd) == 0 && ok;
  // Readers see the old file or the whole new one, never a part. On failure the temporary file
  // goes and the old one stays.
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Accepts digits with one optional leading plus; an empty text, another sign or a blank gives
// nothing.
std::optional<unsigned __int128> parse_u128(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned __int128 n = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest value
    // ends in 455: with the digits up to 45 read, a final 5 still fits and a final 6 is refused.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool executable_regular(const fs::path& p) { return is_executable(p); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

void write_out(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the caller's streams may be gone; nothing is lost for us
    at += static_cast<std::size_t>(n);
  }
}

// The answers are searched as text, so colour is turned off at the source; uv_tool_dir still
// strips escapes from what comes back.
bounded_cmd::Command uv_command(const std::string& uv, std::vector<std::string> args) {
  bounded_cmd::Command cmd(uv, std::move(args));
  cmd.env["NO_COLOR"] = "1";
  cmd.env["UV_NO_COLOR"] = "1";
  return cmd;
}

std::string uv_docs(const UvSettings& s) { return s.docs_url; }

}  // namespace

UvSettings shipped_uv_settings() { return {JIV_UV_INSTALLER_URL, JIV_UV_INSTALLER_SHA256, JIV_UV_DOCS_URL}; }

// One mutable set for the whole process: the real sleep, no forced start error, and a probe bound
// of 30 seconds. A caller that changes it must restore it.
Seams& seams() {
  static Seams s{[](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }, {}, 30};
  return s;
}

// With an empty sleep function the retry loops still make all their rounds, just without pausing.
void pause_for(std::chrono::milliseconds ms) {
  if (seams().sleep) seams().sleep(ms);
}

fs::path sentinel_dir() {
  if (auto xdg = nonempty_var("XDG_CACHE_HOME")) return fs::path(*xdg) / "jiv-bootstrap";
  if (auto home = nonempty_var("HOME")) return fs::path(*home) / ".cache" / "jiv-bootstrap";
  return fs::path(".cache") / "jiv-bootstrap";
}

fs::path sentinel_path() { return sentinel_dir() / "real-jiv"; }
fs::path failure_stamp_path() { return sentinel_dir() / "provision-failed"; }

// Parents are created with default permissions and the last directory by mkdir, which sets its
// mode in the same step. Losing a race to another process is fine: EEXIST passes as long as the
// name is a directory.
bool make_cache_dir() {
  const fs::path dir = sentinel_dir();
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  // The stamp may quote a source's URL: the directory that holds it is the owner's alone.
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  return errno == EEXIST && fs::is_directory(dir, ec);
}

// Nanoseconds since 1970 of the file a link leads to: 2 s and 5 ns give 2000000005. Times before
// 1970 give nothing, as the unsigned type cannot hold them.
std::optional<unsigned __int128> file_mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// The standard to_string has no 128-bit form. Digits come out lowest first, so 120 is gathered as
// 021 and then reversed.
std::string decimal(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The format is a decimal time, a newline, then the path to the end of the data. Splitting at the
// first newline leaves the path's bytes untouched, even a newline inside it. An empty path or
// unreadable number voids the whole record.
std::optional<Sentinel> parse_sentinel(std::string_view bytes) {
  const auto lf = bytes.find('\n');
  if (lf == std::string_view::npos || lf + 1 >= bytes.size()) return std::nullopt;
  const std::string_view head = bytes.substr(0, lf);
  if (!text::valid_utf8(head)) return std::nullopt;
  auto mtime = parse_u128(text::trim(head, text::Blanks::Unicode));
  if (!mtime) return std::nullopt;
  return Sentinel{*mtime, fs::path(std::string(bytes.substr(lf + 1)))};
}

std::optional<Sentinel> read_sentinel() {
  auto bytes = safe_read::read_regular(sentinel_path(), kSmallFileCap);
  if (!bytes) return std::nullopt;
  return parse_sentinel(*bytes);
}

// Best effort: a failure is not reported, and the sentinel is then simply not updated.
void write_sentinel(unsigned __int128 mtime, const fs::path& script) {
  if (!make_cache_dir()) return;
  write_whole(sentinel_path(), decimal(mtime) + "\n" + script.string(), 0600);
}

std::string source_key(const std::string& source) {
  std::string keyed = source;
  std::error_code ec;
  // An existing path is keyed by its canonical form, so ./cli and its absolute spelling share a
  // key. The slash is required so that the plain package name `jiv` does not turn into a file of
  // that name in the current directory.
  if (source.find('/') != std::string::npos && fs::exists(source, ec)) {
    const fs::path canon = fs::canonical(source, ec);
    if (!ec) keyed = text::utf8_lossy(canon.string());
  }
  return digest::hex(digest::blake3(keyed));
}

std::string redact_source(std::string_view source) {
  const auto sep = source.find("://");
  if (sep == std::string_view::npos) return std::string(source);
  const std::string_view scheme = source.substr(0, sep);
  std::string_view rest = source.substr(sep + 3);
  const auto auth_end = rest.find_first_of("/?#");
  std::string authority(rest.substr(0, auth_end));
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  const auto path_end = rest.find_first_of("?#");
  const std::string_view path = rest.substr(0, path_end);
  // The last @ ends the credentials, so a password that itself contains one is removed whole:
  // u:a@b@h keeps just h.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = "<redacted>@" + authority.substr(at + 1);
  std::string out = std::string(scheme) + "://" + authority + std::string(path);
  // A query or fragment may carry a token, so both are replaced by one mark; scheme, host and path
  // stay readable. A source without a scheme separator is returned as it is.
  if (path_end != std::string_view::npos) out += "?<redacted>";
  return out;
}

std::string strip_ansi(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {
      // Skips parameters up to the final byte, 0x40 to 0x7e: in ESC [ 3 1 m the m ends the
      // sequence and the text after it is kept.
      std::size_t j = i + 2;
      while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
      if (j >= s.size()) break;  // an unfinished sequence takes the rest with it
      i = j + 1;
      continue;
    }
    ++i;  // a lone ESC goes; what follows it is read as any other character
  }
  return out;
}

// Asks uv to run instead of searching PATH, so a broken uv does not count. The two places under
// HOME catch a uv installed there but not yet on this process's PATH.
std::optional<std::string> find_uv() {
  bounded_cmd::Command probe("uv", {"--version"});
  if (auto r = bounded_cmd::output_with_timeout_result(std::move(probe), kUntilItEnds); r && r->success())
    return std::string("uv");
  if (auto home = nonempty_var("HOME"))
    for (const char* rel : {".local/bin/uv", ".cargo/bin/uv"})
      if (const fs::path p = fs::path(*home) / rel; executable_regular(p)) return p.string();
  return std::nullopt;
}

// Nothing is returned when uv fails or prints just blanks; an empty path here would make the later
// joins relative.
std::optional<fs::path> uv_tool_dir(const std::string& uv) {
  auto r = bounded_cmd::output_with_timeout_result(uv_command(uv, {"tool", "dir"}), kUntilItEnds);
  if (!r || !r->success()) return std::nullopt;
  const std::string dir = strip_ansi(text::trim(text::utf8_lossy(r->out)));
  if (dir.empty()) return std::nullopt;
  return fs::path(dir);
}

// Walks down at most `depth` levels and returns the first direct_url.json found in a .dist-info
// directory. Such a directory without the file is passed over and not entered.
std::optional<fs::path> find_first_direct_url(const fs::path& dir, int depth) {
  if (depth <= 0) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting by name makes the choice the same on each run.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const fs::path& e : entries) {
    if (!fs::is_directory(e, ec)) continue;
    const std::string name = e.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && name.substr(dot + 1) == "dist-info") {
      if (fs::is_regular_file(e / "direct_url.json", ec)) return e / "direct_url.json";
      continue;
    }
    if (auto hit = find_first_direct_url(e, depth - 1)) return hit;
  }
  return std::nullopt;
}

// Counts .pyc files through all levels. A read error is returned rather than a low count, so
// install_verified can tell "none there" from "could not look".
Result<uint64_t, std::error_code> count_pyc(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err(ec);
  uint64_t n = 0;
  for (fs::directory_iterator end; it != end;) {
    const fs::path p = it->path();
    const bool is_dir = fs::is_directory(p, ec);
    // An entry that vanished after it was listed is no error: uv may be rewriting the tree at the
    // same time.
    if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec);
    if (is_dir) {
      auto below = count_pyc(p);
      if (!below) return below;
      n += *below;
    } else {
      const std::string name = p.filename().string();
      const auto dot = name.rfind('.');
      if (dot != std::string::npos && name.substr(dot + 1) == "pyc") ++n;
    }
    it.increment(ec);
    if (ec) return Err(ec);
  }
  return n;
}

// Keeps two failures apart: missing means the look succeeded and the artifact is absent,
// unreadable means no judgement was possible. wait_for_artifacts retries both but stamps just the
// first.
VerifyAnswer install_verified(const std::string& uv) {
  auto tool = uv_tool_dir(uv);
  if (!tool) return {Verified::unreadable, "uv tool dir unreadable"};
  const fs::path script = *tool / "jiv" / "bin" / "jiv-py";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0) {
    // errno is saved at once, because building the message may make calls that change it.
    const int e = errno;
    if (e == ENOENT) return {Verified::missing, "no console script at " + script.string()};
    return {Verified::unreadable, "cannot read the console script at " + script.string() + ": " +
                                      std::strerror(e) + " (uv tool dir unreadable)"};
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
    return {Verified::missing, "the console script at " + script.string() + " is not executable"};
  const fs::path lib = *tool / "jiv" / "lib";
  auto count = count_pyc(lib);
  // A lib directory that does not exist and one without any .pyc are the same finding: the install
  // has not finished compiling.
  if ((!count && count.error() == std::errc::no_such_file_or_directory) || (count && *count == 0))
    return {Verified::missing, "no compiled bytecode under " + lib.string() + " (--compile-bytecode install ships it)"};
  if (!count)
    return {Verified::unreadable,
            "cannot read under " + lib.string() + ": " + error_text(count.error()) + " (uv tool dir unreadable)"};
  return {Verified::verified, ""};
}

// Written as seconds, a tab, the source's key, a newline and the message; check_failure_stamp
// takes it apart in that order. The key stands in for the source in the header, so the source is
// not spelled out there.
void write_failure_stamp(const std::string& source, const std::string& message) {
  const int64_t now = now_seconds();
  if (now < 0 || !make_cache_dir()) return;
  write_whole(failure_stamp_path(), std::to_string(now) + "\t" + source_key(source) + "\n" + message, 0600);
}

namespace {

// JIV_CONFIG replaces the file under HOME. A file that cannot be read or parsed, or a blank value,
// counts as no setting; a leading ~ is left for install_source to expand.
std::optional<std::string> dev_source_setting() {
  fs::path file;
  if (auto pinned = nonempty_var("JIV_CONFIG"))
    file = *pinned;
  else if (auto home = nonempty_var("HOME"))
    file = fs::path(*home) / ".jiv" / "config.toml";
  else
    return std::nullopt;
  auto text = safe_read::read_regular(file, safe_read::kConfigCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto doc = agents_config::parse_document(*text);
  if (!doc || !doc->is_table()) return std::nullopt;
  const auto* dev = doc->get("dev");
  if (!dev || !dev->is_table()) return std::nullopt;
  const auto* source = dev->get("source");
  if (!source || !source->as_string()) return std::nullopt;
  const std::string trimmed(text::trim(*source->as_string()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> installed_url() {
  auto uv = find_uv();
  if (!uv) return std::nullopt;
  auto tool = uv_tool_dir(*uv);
  if (!tool) return std::nullopt;
  // Four levels reach from lib through the Python version and site-packages directories to the
  // .dist-info entries, with one to spare.
  auto record = find_first_direct_url(*tool / "jiv" / "lib", 4);
  if (!record) return std::nullopt;
  auto text = safe_read::read_regular(*record, kSmallFileCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object() || !doc->contains("url") || !(*doc)["url"].is_string()) return std::nullopt;
  const std::string url = (*doc)["url"].get<std::string>();
  // Only an https wheel is reused as a source; a record of a local checkout or another kind of URL
  // is ignored.
  if (url.rfind("https://", 0) != 0 || url.size() < 4 || url.compare(url.size() - 4, 4, ".whl") != 0)
    return std::nullopt;
  return url;
}

}  // namespace

// The order is JIV_BOOTSTRAP_WHEEL, the configured checkout, the URL of the present install, then
// the plain package name `jiv`.
Result<std::string, BootError> install_source() {
  std::optional<std::string> wheel;
  if (auto v = env::var("JIV_BOOTSTRAP_WHEEL"); v && text::valid_utf8(*v)) {
    const std::string trimmed(text::trim(*v, text::Blanks::Unicode));
    if (!trimmed.empty()) wheel = trimmed;
  }
  const auto dev = dev_source_setting();
  // Looked up in every case, as a changed installed URL changes the stamp's key.
  const auto url = installed_url();
  // Returning before the checkout is examined is what lets JIV_BOOTSTRAP_WHEEL bypass a broken
  // dev.source, as the message below promises.
  if (wheel) return *wheel;
  if (dev) {
    std::string resolved = *dev;
    // Only ~ alone and ~/ are expanded: ~/src becomes src under HOME, while ~name stays as
    // written.
    if (auto home = nonempty_var("HOME")) {
      if (*dev == "~")
        resolved = *home;
      else if (dev->rfind("~/", 0) == 0)
        resolved = (fs::path(*home) / dev->substr(2)).string();
    }
    std::error_code ec;
    // The source handed on is the cli directory inside the checkout, not the checkout itself. A
    // wrong setting is an error, not a fall-through, so the user does not silently get another
    // package.
    if (fs::is_regular_file(fs::path(resolved) / "cli" / "pyproject.toml", ec))
      return text::utf8_lossy((fs::path(resolved) / "cli").string());
    return Err(BootError{"config.dev.source points at '" + *dev +
                             "', which is not an jiv checkout (no cli/pyproject.toml). Fix it (`jiv config set "
                             "config.dev.source <checkout>`), clear it (`jiv config unset config.dev.source`), or bypass "
                             "it once (`JIV_BOOTSTRAP_WHEEL=jiv`).",
                         1});
  }
  if (url) {
    const std::string trimmed(text::trim(*url));
    if (!trimmed.empty()) return trimmed;
  }
  return std::string("jiv");
}

std::optional<BootError> check_failure_stamp(const std::string& source, int64_t now) {
  if (now < 0) return std::nullopt;
  auto bytes = safe_read::read_regular(failure_stamp_path(), kSmallFileCap);
  if (!bytes || !text::valid_utf8(*bytes)) return std::nullopt;
  const auto lf = bytes->find('\n');
  if (lf == std::string::npos) return std::nullopt;
  const std::string header = bytes->substr(0, lf);
  const std::string body = bytes->substr(lf + 1);
  const auto tab = header.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  // A failure belongs to its source: choosing a different one changes the key and allows a fresh
  // attempt at once.
  if (header.substr(tab + 1) != source_key(source)) return std::nullopt;
  auto when = text::parse_decimal<uint64_t>(text::trim(std::string_view(header).substr(0, tab), text::Blanks::Unicode));
  // A stamp from the future, as after a clock change, is ignored; it would also make the unsigned
  // subtraction below wrap.
  if (!when || *when > static_cast<uint64_t>(now)) return std::nullopt;
  const uint64_t age = static_cast<uint64_t>(now) - *when;
  // A failure is repeated for ten minutes: an age of 600 seconds still counts, 601 does not. A
  // blank message would tell the user nothing, so it is ignored.
  if (age > 600 || text::trim(body, text::Blanks::Unicode).empty()) return std::nullopt;
  return BootError{body + "\n\n(repeat of a provision failure " + std::to_string(age) +
                       "s ago; jiv is deliberately not reinstalling on every call.\nForce a fresh attempt now: rm " +
                       failure_stamp_path().string() + ")",
                   1};
}

Result<std::string, BootError> find_or_install_uv(const UvSettings& settings, const std::string& verb) {
  if (auto uv = find_uv()) return *uv;
  const std::string failed = "could not install uv (network unreachable or the installer failed). Install uv from " +
                             uv_docs(settings) + " and re-run.";
  // Without a digest to hold it to, a downloaded installer is never run, nor fetched.
  if (settings.installer_sha256.empty() || settings.installer_url.empty())
    return Err(BootError{verb + " needs the Python front end (jiv-py), which is not installed\njiv: " + failed, 1});
  std::fprintf(stderr, "jiv: uv not found - installing the standalone uv (one time)...\n");
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "jiv-uv-installer-XXXXXX").string();
  // mkstemp creates the file under an unused name, and curl then writes into that file.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Err(BootError{failed, 1});
  ::close(fd);
  const fs::path installer = tmpl;
  bool ok = false;
  {
    bounded_cmd::Command curl("curl", {"-LsSf", "--proto", "=https", "--proto-redir", "=https", "-o",
                                       installer.string(), settings.installer_url});
    curl.inherit_stderr = true;
    auto got = bounded_cmd::output_with_timeout_result(std::move(curl), kUntilItEnds);
    if (got && got->success()) {
      auto body = safe_read::read_regular(installer, kInstallerCap);
      std::string want = settings.installer_sha256;
      // The digests are compared as text, so an upper-case setting is lowered first.
      for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A successful download is not enough: the shell is started only if the file's bytes match
      // the configured digest.
      if (body && digest::hex(digest::sha256(*body)) == want) {
        bounded_cmd::Command sh("sh", {installer.string()});
        sh.inherit_stderr = true;
        auto ran = bounded_cmd::output_with_timeout_result(std::move(sh), kUntilItEnds);
        if (ran) write_out(STDOUT_FILENO, ran->out);
        ok = ran && ran->success();
      }
    }
  }
  // The installer is removed whether it ran, failed or was rejected, before any return below.
  fs::remove(installer, ec);
  if (!ok) return Err(BootError{failed, 1});
  // The installer cannot change this process's PATH, so the search is repeated, including the
  // places under HOME.
  if (auto uv = find_uv()) return *uv;
  return Err(BootError{"uv installed but is not on PATH; add ~/.local/bin to PATH and re-run, or install uv from " +
                           uv_docs(settings) + ".",
                       1});
}

std::string failed_install_message(const std::string& source) {
  return "`uv tool install " + redact_source(source) +
         "` failed; uv's own error is printed above. Re-run it manually to reproduce it (re-supplying any credential "
         "your JIV_BOOTSTRAP_WHEEL carries).";
}

// Makes at most three runs, pausing 300 ms between them. Nothing returned means success. Two
// conditions earn another run: uv's file being busy when started, and the directory race; any
// other failure ends it at once.
std::optional<BootError> run_uv_install(const std::string& uv, const std::string& source) {
  std::fprintf(stderr, "jiv: first run - provisioning the jiv CLI via uv (one time, may take a few seconds)...\n");
  constexpr int kRuns = 3;
  int races = 0;
  for (int run = 1; run <= kRuns; ++run) {
    if (run > 1) pause_for(std::chrono::milliseconds(300));
    std::optional<int> start_error;
    std::string start_text;
    std::optional<bounded_cmd::Output> out;
    if (seams().uv_start_error) start_error = seams().uv_start_error();
    if (start_error) {
      start_text = std::strerror(*start_error);
    } else {
      auto r = bounded_cmd::output_with_timeout_result(
          uv_command(uv, {"tool", "install", "--force", "--refresh", "--compile-bytecode", source}), kUntilItEnds);
      if (r) {
        out = std::move(*r);
      } else {
        start_error = r.error().os_error;
        start_text = r.error().text;
      }
    }
    if (start_error) {
      // ETXTBSY means the uv file is open for writing, as while it is being replaced, which soon
      // passes. On the third run it is reported like other start errors.
      if (*start_error == ETXTBSY && run < kRuns) continue;
      return BootError{"could not run uv to install the jiv wheel: " + start_text, 1};
    }
    write_out(STDOUT_FILENO, out->out);
    write_out(STDERR_FILENO, out->err);
    if (out->success()) return std::nullopt;
    // A child that ended without an exit code is reported as status 1.
    const int code = out->exit_code().value_or(1);
    const std::string err = text::utf8_lossy(out->err);
    // Both phrases must occur in uv's error, so another "Directory not empty" does not trigger a
    // retry.
    const bool race = err.find("Directory not empty") != std::string::npos && err.find("os error 66") != std::string::npos;
    if (!race) return BootError{failed_install_message(source), code};
    if (++races == kRuns)
      return BootError{"uv tool install hit the directory race (os error 66) three times. A concurrent jiv process is "
                       "rewriting bytecode into the venv mid-removal. Stop jiv processes and re-run.\n" +
                           failed_install_message(source),
                       code};
  }
  // Reached when the runs are used up by a mix: a busy start followed by two races leaves the race
  // count at 2, short of the three that return inside the loop.
  return BootError{failed_install_message(source), 1};
}

// One check, then up to 15 more with 200 ms before each, which gives the 3000ms in the message.
std::optional<BootError> wait_for_artifacts(const std::string& uv, const std::string& source) {
  VerifyAnswer answer = install_verified(uv);
  for (int again = 0; again < 15 && answer.state != Verified::verified; ++again) {
    pause_for(std::chrono::milliseconds(200));
    answer = install_verified(uv);
  }
  if (answer.state == Verified::verified) return std::nullopt;
  BootError e{"uv reported success but the install does not verify: " + answer.message +
                  " (still failing after waiting 3000ms for uv's own artifact)",
              1};
  // Only a proven absence is stamped. An unreadable answer may be a passing condition, and a stamp
  // would block fresh attempts for ten minutes.
  if (answer.state == Verified::missing) write_failure_stamp(source, e.message);
  return e;
}

}  // namespace jiv::bootstrap
