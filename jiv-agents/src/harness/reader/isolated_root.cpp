/*
 * Builds a throwaway directory tree for a live probe, plants a nonce in it and prepares children
 * whose environment points there. establish checks the name, makes the directories, writes the
 * nonce and reads it back before it hands out the object; jiv_command then applies child_env, and
 * positive_read compares the file with the nonce kept in memory. A non-empty root_ doubles as the
 * mark of ownership: the destructor removes the tree it names and does nothing once it is cleared.
 * The free functions bound child runs, split authority lines and look into the real state root
 * without changing it.
 */
#include "harness/reader/isolated_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "harness/reader/seams.h"
#include "os/env/env.h"

namespace jiv::harness_reader {

namespace fs = std::filesystem;

namespace {

// What could lead a child back to the operator's real state: the places the
// system, its stores and the harnesses read, each removed from a child's
// environment. JIV_STATE_DIR is set instead, since it places the state root
// before JIV_HOME does.
constexpr std::array<const char*, 32> kDropped = {
    "JIV_CONFIG", "JIV_AGENTS_HOME", "JIV_REPO_ROOT", "JIV_SPACES_DIR", "JIV_EVENTS_PATH", "JIV_BUS_DIR",
    "JIV_INBOX_ROOT", "JIV_CLAIMS_ROOT", "CLAUDE_PLUGIN_ROOT", "CODEX_PLUGIN_ROOT", "CLAUDE_CONFIG_DIR",
    "CLAUDE_DIR_OVERRIDE", "CODEX_HOME", "GEMINI_PROJECT_DIR", "GEMINI_SANDBOX", "OPENCODE_CONFIG_DIR",
    "OPENCODE_DB", "GROK_HOME", "GROK_SESSION_ID",
    // State files placed directly, past any root.
    "JIV_RECLAIM_STATE_ROOT", "JIV_MUX_DIR", "JIV_GRAPH_JSON", "JIV_RUNTIME_STATE_PATH", "JIV_CLAUDE_DAEMON_DIR",
    "JIV_CLAUDE_PROJECTS_DIR", "JIV_CODEX_SESSIONS_DIR", "JIV_GLOBAL_SETTINGS_PATH", "JIV_ROUTE_SETTINGS_DIR",
    "JIV_PR_STATUS_CACHE_DIR", "JIV_MACHINE_BRAKE", "JIV_SCCACHE_WATCH", "JIV_MACHINE_LOAD_ASK"};

// The harness name lands in a directory name that the release removes
// recursively: only a single, ordinary path component may go there.
bool one_component(std::string_view name) {
  // An embedded NUL is refused because c_str() calls would end there: "a\0b" would make chmod act
  // on a path ending in "-a" instead of the full name.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string os_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// std::to_string has no 128-bit overload. Digits come lowest first and each goes to the front, so
// 120 grows as "0", "20", "120"; zero needs its own return because the loop would yield an empty
// string.
std::string decimal128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), char('0' + int(v % 10)));
    v /= 10;
  }
  return s;
}

// Reads a whole file through a descriptor that refuses a link in the last step.
std::optional<std::string> read_whole(const fs::path& p, std::error_code& ec) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    ec = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::string s;
  char buf[4096];
  // One read may return less than the file holds, so the loop goes on until 0 marks the end. A
  // read interrupted by a signal is repeated, not reported.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is taken before close, which may overwrite it.
      ec = std::error_code(errno, std::generic_category());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    s.append(buf, size_t(n));
  }
  ::close(fd);
  return s;
}

}  // namespace

std::string hex128(unsigned __int128 value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(32, '0');
  // Fills from the right, four bits a digit: 0xabc places c, b, a, and the remaining 29 positions
  // receive zeros.
  for (int i = 31; i >= 0; --i) {
    s[size_t(i)] = kDigits[unsigned(value & 0xf)];
    value >>= 4;
  }
  return s;
}

std::string nonce_of(unsigned __int128 nanos, uint32_t pid) {
  // The cast has to come before the shift, since shifting a 32-bit value by 96 is undefined. A
  // time that fits in 64 bits leaves the top 32 bits clear, so the pid stays readable there: 4242
  // gives "00001092".
  return hex128(nanos ^ (static_cast<unsigned __int128>(pid) << 96));
}

CommandOutcome run_command_bounded(bounded_cmd::Command cmd, uint64_t bound_secs) {
  // The name is copied out first because cmd is moved into the runner and the error text still
  // needs it.
  const std::string program = text::utf8_lossy(cmd.program);
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), bound_secs);
  if (!run) return {std::nullopt, "could not run " + program + ": " + run.error().message()};
  CommandOutcome o;
  o.code = run->exit_code();
  o.output = text::utf8_lossy(run->out) + text::utf8_lossy(run->err);
  return o;
}

// Words are split before the replacement, so a program path with a space in it remains one
// argument.
std::vector<std::string> authority_argv(std::string_view command_line, std::string_view program) {
  std::vector<std::string> words;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < command_line.size()) {
    while (i < command_line.size() && blank(command_line[i])) ++i;
    size_t start = i;
    while (i < command_line.size() && !blank(command_line[i])) ++i;
    if (i == start) break;
    std::string word(command_line.substr(start, i - start));
    // The search resumes behind the inserted text. A program name that itself contains "{bin}"
    // would otherwise be expanded again without end.
    for (size_t at = word.find("{bin}"); at != std::string::npos; at = word.find("{bin}", at + program.size()))
      word.replace(at, 5, program);
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<bool> real_root_absent() {
  fs::path root;
  if (auto s = env::var("JIV_STATE_DIR"))
    root = *s;
  else if (auto h = env::var("JIV_HOME"))
    root = *h;
  else if (auto home = env::var("HOME"))
    root = fs::path(*home) / ".jiv";
  else
    return std::nullopt;
  struct stat st;
  // lstat does not follow a link, so even a dangling link of this name counts as present.
  if (::lstat((root / "probe-nonce").c_str(), &st) == 0) return false;
  // ENOENT also covers a root directory that does not exist. Other errors, such as a plain file in
  // the root's place, say nothing about absence and give none.
  if (errno == ENOENT) return true;
  return std::nullopt;
}

Result<IsolatedRoot, std::string> IsolatedRoot::establish(std::string_view harness) {
  // The same time and pid go into both the directory name and the nonce, which keeps runs of
  // different processes apart.
  const uint64_t nanos = time_text::unix_nanos_or_zero(time_text::Clock::now());
  const auto pid = static_cast<uint32_t>(::getpid());
  std::error_code ec;
  const fs::path tmp = system_temp_dir();
  IsolatedRoot r;
  r.root_ = tmp / ("jiv-harness-" + std::string(harness) + "-" + std::to_string(pid) + "-" + decimal128(nanos));
  r.state_dir_ = r.root_ / "jiv";
  r.home_dir_ = r.root_ / "home";
  r.nonce_path_ = r.state_dir_ / "probe-nonce";
  // Made before the name is checked and before root_ is cleared, because the refusals below quote
  // it.
  const std::string shown_root = text::utf8_lossy(r.state_dir_.native());
  if (!one_component(harness)) {
    // Nothing was made, so the release must not remove anything either.
    r.root_.clear();
    return Err("cannot establish an isolated state root at " + shown_root +
               ": the harness name is not one path component");
  }
  // The scratch tree is the probe's own: owner-only from the first directory made.
  auto make_private = [&](const fs::path& dir) -> std::optional<std::string> {
    // create_directories accepts a directory that is already there, so the second call, for the
    // home, passes over the root made by the first. The umask shapes the mode of new directories;
    // chmod then sets exactly 0700.
    fs::create_directories(dir, ec);
    if (ec) return os_text(ec);
    for (const fs::path& p : {r.root_, dir})
      if (::chmod(p.c_str(), 0700) != 0) return os_text(std::error_code(errno, std::generic_category()));
    return std::nullopt;
  };
  if (auto e = make_private(r.state_dir_)) {
    r.root_.clear();
    return Err("cannot establish an isolated state root at " + shown_root + ": " + *e);
  }
  if (auto e = make_private(r.home_dir_)) {
    r.root_.clear();
    return Err("cannot establish an isolated harness home at " + text::utf8_lossy(r.home_dir_.native()) + ": " + *e);
  }
  r.nonce_ = nonce_of(nanos, pid);
  int fd = ::open(r.nonce_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A short write counts as a failure, because part of a nonce would prove nothing.
  bool written = fd >= 0 && ::write(fd, r.nonce_.data(), r.nonce_.size()) == ssize_t(r.nonce_.size());
  int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    r.root_.clear();
    return Err("cannot plant the run nonce in the isolated root: " +
               os_text(std::error_code(saved, std::generic_category())));
  }
  // Reading back through the path shows that the tree really stores and returns what was written,
  // before any child relies on it.
  auto back = read_whole(r.nonce_path_, ec);
  if (!back) {
    r.root_.clear();
    return Err("cannot read the run nonce back from the isolated root: " + os_text(ec));
  }
  if (*back != r.nonce_) {
    r.root_.clear();
    return Err(std::string("the isolated root did not read back the planted nonce"));
  }
  return r;
}

IsolatedRoot::IsolatedRoot(IsolatedRoot&& other) noexcept
    : root_(std::move(other.root_)),
      state_dir_(std::move(other.state_dir_)),
      home_dir_(std::move(other.home_dir_)),
      nonce_path_(std::move(other.nonce_path_)),
      nonce_(std::move(other.nonce_)) {
  // A moved-from path has an unspecified value. Clearing it leaves exactly one object whose
  // destructor removes the tree.
  other.root_.clear();
}

IsolatedRoot::~IsolatedRoot() {
  if (root_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failures without throwing filesystem_error out of a
  // destructor. remove_all deletes symbolic links themselves and not their targets, so a link left
  // by a child does not extend the removal beyond the tree.
  fs::remove_all(root_, ec);
}

void IsolatedRoot::child_env(bounded_cmd::Command& cmd) const {
  // An empty optional marks a variable for removal from the child's environment. Only cmd is
  // changed, so this process keeps its own variables.
  for (const char* name : kDropped) cmd.env[name] = std::nullopt;
  cmd.env["JIV_STATE_DIR"] = state_dir_.string();
  cmd.env["JIV_HOME"] = state_dir_.string();
  cmd.env["HOME"] = home_dir_.string();
}

bounded_cmd::Command IsolatedRoot::jiv_command(std::vector<std::string> args) const {
  std::string program = "jiv";
  // A value that is not valid UTF-8 is passed over, and "jiv" is used.
  if (auto named = env::operator_switch("JIV_PROBE_JIV"); named && text::valid_utf8(*named)) program = *named;
  bounded_cmd::Command cmd(program, std::move(args));
  cmd.env["READINESS_SMOKE"] = "1";
  child_env(cmd);
  return cmd;
}

CommandOutcome IsolatedRoot::jiv(std::vector<std::string> args) const {
  return run_command_bounded(jiv_command(std::move(args)), 30);
}

bool IsolatedRoot::positive_read() const {
  std::error_code ec;
  // read_whole refuses a link as the last path step, so a nonce file replaced by a link fails even
  // if its target holds the right text.
  auto content = read_whole(nonce_path_, ec);
  return content && *content == nonce_;
}

}  // namespace jiv::harness_reader
