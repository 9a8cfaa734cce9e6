// Starting and stopping the keeper a revival brings up, reading its Info answer
// and its log, and journaling the revival's outcome.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "journal/agents_event/agents_event.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"
#include "os/pty_child/pty_child.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "resume/keeper_revival/keeper_revival.h"
#include "resume/routes/resume_wake.h"

namespace jiv::keeper_revival {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Twenty checks 50 ms apart give each signal about one second to take effect: 20 x 50 = 1000 ms.
constexpr int kTermChecks = 20;
constexpr std::chrono::milliseconds kTermStep{50};

std::string lossy(const fs::path& p) { return text::utf8_lossy(p.string()); }

// Returns the error text, or nothing on success. A bare file name has no parent, so there is no
// directory to create.
std::optional<std::string> make_private_dir(const fs::path& file) {
  if (!file.has_parent_path()) return std::nullopt;
  std::error_code ec;
  private_mode::create_private_directories(file.parent_path(), ec);
  if (ec) return "create " + file.parent_path().string() + ": " + ec.message();
  return std::nullopt;
}

std::optional<uint32_t> pid_member(const Json& info, const char* key) {
  if (!info.is_object()) return std::nullopt;
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  // The library also counts unsigned values as integers, so this branch must come first.
  // 4294967295 is accepted, while 4294967296 yields nothing instead of being cut down to 0.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v < (std::uint64_t{1} << 32)) return static_cast<uint32_t>(v);
    return std::nullopt;
  }
  // Reached for signed values only. A negative one yields nothing, since the cast would turn -1
  // into a huge pid.
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0 && v < (std::int64_t{1} << 32)) return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

// True once the pid is reaped here or, not being a child of this process, is gone.
bool reaped_or_gone(uint32_t pid) {
  int status = 0;
  // With WNOHANG the call returns 0 while a child is still running, which counts as not gone.
  // ECHILD means the pid is not a child to reap, so signal 0 then asks whether the process exists.
  pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == static_cast<pid_t>(pid)) return true;
  if (r < 0 && errno == ECHILD && ::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> keeper_argv(const fs::path& worker, const fs::path& socket, const std::string& name,
                                     const std::string& session_id, const fs::path& cwd,
                                     const std::vector<std::string>& child) {
  // Everything after the "--" is the child's command, which keeps the child's own flags, such as
  // --model, apart from the keeper's.
  std::vector<std::string> argv{lossy(worker), "--keeper", "--sock", lossy(socket), "--session", name,
                                "--pane-key",  session_id, "--cwd",  cwd.string(),  "--"};
  argv.insert(argv.end(), child.begin(), child.end());
  return argv;
}

Result<Launched, std::string> launch_keeper(const LaunchSpec& spec) {
  // Must come before the front() and begin() + 1 below, which are undefined on an empty vector.
  if (spec.argv.empty()) return Err(std::string("spawn : no program"));
  // The log and the socket sit beside the agents' other private state: directories
  // only the user can enter, a log only the user can read.
  if (auto e = make_private_dir(spec.log)) return Err(*e);
  // Appending keeps what earlier keepers of this agent logged. Close-on-exec keeps this descriptor
  // out of unrelated programs the process starts.
  int log = ::open(spec.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return Err("open " + spec.log.string() + ": " + std::strerror(errno));
  // Closes this process's copy of the log on every later return, whether the spawn worked or not.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{log};
  if (auto e = make_private_dir(spec.socket)) return Err(*e);

  // This command is never run here. It only collects the identity variables, which are then copied
  // into the command that is spawned.
  bounded_cmd::Command identity(spec.argv.front());
  claims::stamp_command_env(identity, spec.name, spec.harness, spec.session_id);
  pty_child::Command cmd;
  cmd.program = spec.argv.front();
  cmd.args.assign(spec.argv.begin() + 1, spec.argv.end());
  cmd.cwd = spec.cwd;
  for (const auto& [key, value] : identity.env) cmd.set_env(key, value);
  cmd.set_env("JIV_AGENT_SESSION_ID", spec.session_id);

  Result<pid_t, pty_child::OsError> started = Err(pty_child::OsError{});
  {
    // The lock covers the fork alone and is released before the result is examined.
    std::lock_guard lock(pty_child::fork_lock());
    started = pty_child::spawn_detached_to(cmd, log);
  }
  if (!started) return Err("spawn " + spec.argv.front() + ": " + started.error().text);
  const auto pid = static_cast<uint32_t>(*started);
  // Read while the child is unreaped, so the pid cannot name another process yet.
  return Launched{pid, process_proof::process_start_time(pid)};
}

void terminate_keeper(const Launched& keeper) {
  // A keeper whose start time could not be read at launch cannot be told from a
  // later process of the same pid, so it is left alone.
  if (keeper.pid == 0 || !keeper.start_time) return;
  (void)process_proof::signal_proven(keeper.pid, *keeper.start_time, SIGTERM);
  // The check comes before the sleep, so a keeper that exits at once costs no wait. Returning here
  // also skips the SIGKILL.
  for (int i = 0; i < kTermChecks; ++i) {
    if (reaped_or_gone(keeper.pid)) return;
    std::this_thread::sleep_for(kTermStep);
  }
  (void)process_proof::signal_proven(keeper.pid, *keeper.start_time, SIGKILL);
  // A killed child of this process is reaped, not left as a zombie.
  for (int i = 0; i < kTermChecks && !reaped_or_gone(keeper.pid); ++i) std::this_thread::sleep_for(kTermStep);
}

// Anything missing or of the wrong type leaves its part unset, so a malformed answer gives empty
// parts and not an error. The session is derived from the argv in the answer, with words that are
// not strings skipped.
ReplyParts reply_parts(const Json& info) {
  ReplyParts parts;
  if (!info.is_object()) return parts;
  if (auto argv = info.find("argv"); argv != info.end() && argv->is_array()) {
    std::vector<std::string> words;
    for (const auto& w : *argv)
      if (w.is_string()) words.push_back(w.get<std::string>());
    parts.session = pane_keeper::session_id_from_argv(words);
  }
  parts.keeper_pid = pid_member(info, "keeper_pid");
  parts.child_pid = pid_member(info, "child_pid");
  return parts;
}

// Walks back from the end to the last line that is not blank. For "ok\nfail\r\n\n" the first two
// steps find empty lines and the third finds "fail\r", which is returned as "fail". The result is
// never empty: a placeholder stands for a log that cannot be read or has no text.
std::string last_line(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return "(unreadable)";
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is validated, so one bad byte in an early line makes the log count as
  // unreadable even if its last line is fine.
  if (in.bad() || !text::valid_utf8(text)) return "(unreadable)";
  std::string_view rest = text;
  for (;;) {
    auto cut = rest.rfind('\n');
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto trimmed = text::trim(line, text::Blanks::Unicode);
    if (!trimmed.empty()) return std::string(trimmed);
    if (cut == std::string_view::npos) break;
    rest = rest.substr(0, cut);
  }
  return "(empty)";
}

void append_resume_event(const fs::path& agents_home, const std::string& type, const std::string& name,
                         const std::string& harness, const std::string& session_id, const std::string& cwd,
                         const fs::path& socket, const std::optional<std::string>& reason) {
  agents_event::Fields data{{"name", name}, {"provider", harness},   {"session_id", session_id},
                            {"cwd", cwd},   {"substrate", "thread"}, {"socket", lossy(socket)}};
  // The key is left out when there is no reason, so a successful resume has no reason field at
  // all.
  if (reason) data.emplace_back("reason", *reason);
  agents_event::append_agents_event(resume_wake::events_journal(agents_home), type, data);
}

}  // namespace jiv::keeper_revival
