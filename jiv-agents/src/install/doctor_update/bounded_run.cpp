/*
 * Starts child programs, waits for them and hands back their output or exit code. The bounded and
 * captured runs share one path: create the capture files, spawn the child on them, reap it, then
 * read the files back before their owner deletes them. The bounded run polls for the exit against
 * a deadline, while the captured run blocks until the child ends. Collecting through pipes and
 * running on inherited streams use neither capture files nor a time limit. Exit statuses and
 * interrupted waits go through shared helpers.
 */
#include "install/doctor_update/bounded_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/text/text.h"
#include "install/doctor_update/internal/process_state.h"
#include "mux/admission/spawn.h"

extern char** environ;

namespace jiv::doctor_update {

namespace fs = std::filesystem;

namespace {

// The pause between two looks at the child, so an exit or a passed deadline may be noticed about
// 20 ms late.
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string os_text(int e) { return std::strerror(e); }

// Increasing within this process, so that two runs never share a prefix.
uint64_t capture_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
  auto& last = state::last_capture_nanos();
  uint64_t seen = last.load();
  for (;;) {
    // When the clock stands still or steps back, the last value plus one is taken: with 100 stored
    // and a clock reading of 90, the result is 101. A failed exchange reloads `seen`, so the
    // choice is made again against the newer value.
    const uint64_t next = now > seen ? now : seen + 1;
    if (last.compare_exchange_weak(seen, next)) return next;
  }
}

// The capture files of one run, removed whatever ended it.
struct CaptureFiles {
  fs::path out, err, in;
  bool has_in = false;
  int out_fd = -1, err_fd = -1, in_fd = -1;

  explicit CaptureFiles(bool with_in) : has_in(with_in) {
    // The pid separates processes that run at the same time, and the increasing number separates
    // runs within one process.
    const std::string prefix =
        "jiv-doctor-update-" + std::to_string(::getpid()) + "-" + std::to_string(capture_nanos());
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    out = dir / (prefix + ".out");
    err = dir / (prefix + ".err");
    in = dir / (prefix + ".in");
  }
  ~CaptureFiles() {
    for (int fd : {out_fd, err_fd, in_fd})
      if (fd >= 0) ::close(fd);
    // Not every name need exist: without input bytes no ".in" file is created, and that unlink
    // simply fails.
    for (const fs::path* p : {&out, &err, &in}) ::unlink(p->c_str());
  }
  CaptureFiles(const CaptureFiles&) = delete;
  CaptureFiles& operator=(const CaptureFiles&) = delete;
};

// A new private file: another user can neither read it nor have planted a link there.
Result<int, std::string> create_private(const fs::path& path) {
  // O_EXCL makes an existing name, even a symbolic link, an error instead of opening it. O_CLOEXEC
  // keeps the descriptor itself from surviving an exec; only duplicates made for the child do.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(path.string() + ": " + os_text(errno));
  return fd;
}

// The whole of a capture file, read through the descriptor this run created it
// with; text that cannot be read or is not UTF-8 reads as empty.
std::string read_text(int fd) {
  // The offset is shared with duplicates of the descriptor, so after a child has written it stands
  // past the output; without the rewind the read would start there and miss the text.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text::valid_utf8(text) ? text : std::string();
}

// A child that exits with 3 gives 3, one killed by a signal gives 1, so a caller cannot tell the
// latter from a plain exit with 1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1; }

// Opens the capture files, writes the input, and starts the child through the
// admission spawn; the started child, or the failure line.
Result<pid_t, std::string> start(CaptureFiles& files, const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& stdin_bytes, const RunPlace& place = {}) {
  // Each descriptor goes straight into `files`, so an early return at a later step still closes
  // and unlinks what was already made.
  JIV_ASSIGN_OR_RETURN(files.out_fd, create_private(files.out));
  JIV_ASSIGN_OR_RETURN(files.err_fd, create_private(files.err));
  if (stdin_bytes) {
    JIV_ASSIGN_OR_RETURN(files.in_fd, create_private(files.in));
    const char* p = stdin_bytes->data();
    size_t left = stdin_bytes->size();
    // A write may take only part of the bytes: if 4 of 10 are taken, `p` moves on by 4 and 6
    // remain.
    while (left > 0) {
      const ssize_t n = ::write(files.in_fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(files.in.string() + ": " + os_text(errno));
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The child reads from the shared offset, so without this rewind it would meet the end of the
    // file at once.
    if (::lseek(files.in_fd, 0, SEEK_SET) < 0) return Err(files.in.string() + ": " + os_text(errno));
  } else {
    files.in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (files.in_fd < 0) return Err(std::string("/dev/null: ") + os_text(errno));
  }
  process_admission::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.stdin_fd = files.in_fd;
  cmd.stdout_fd = files.out_fd;
  cmd.stderr_fd = files.err_fd;
  cmd.cwd = place.cwd;
  cmd.environment = place.environment;
  auto child = process_admission::std_spawn(cmd);
  if (!child) return Err(program + ": " + child.error().message());
  return child->pid;
}

int waitpid_retry(pid_t pid, int* status, int flags) {
  for (;;) {
    const int r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

Result<RunOutput, std::string> run_bounded(const std::string& program, const std::vector<std::string>& args,
                                           uint64_t timeout_secs, const std::optional<std::string>& stdin_bytes) {
  return run_bounded_in(program, args, timeout_secs, {}, stdin_bytes);
}

Result<RunOutput, std::string> run_bounded_in(const std::string& program, const std::vector<std::string>& args,
                                              uint64_t timeout_secs, const RunPlace& place,
                                              const std::optional<std::string>& stdin_bytes) {
  // Built before the start, so every return below, failure or not, removes the files.
  CaptureFiles files(stdin_bytes.has_value());
  JIV_ASSIGN_OR_RETURN(const pid_t pid, start(files, program, args, stdin_bytes, place));
  // Counted from after the spawn on the steady clock, so a change of the system time neither
  // shortens nor stretches the limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs);
  int status = 0;
  std::optional<std::string> reason;
  for (;;) {
    // The exit comes before the deadline: a child already gone at the deadline has answered.
    const int r = waitpid_retry(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) {
      reason = os_text(errno);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait reaps the child, leaving no zombie.
      waitpid_retry(pid, &status, 0);
      reason = "timed out";
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // The texts are copied out here because the files vanish when `files` goes out of scope.
  RunOutput output{read_text(files.out_fd), read_text(files.err_fd), exit_code_of(status)};
  // A reason outranks the output: whatever a timed-out child had written is dropped.
  if (reason) return Err(program + ": " + *reason);
  return output;
}

Result<RunOutput, std::string> run_captured(const std::string& program, const std::vector<std::string>& args) {
  CaptureFiles files(false);
  JIV_ASSIGN_OR_RETURN(const pid_t pid, start(files, program, args, std::nullopt));
  int status = 0;
  if (waitpid_retry(pid, &status, 0) < 0) return Err(program + ": " + os_text(errno));
  return RunOutput{read_text(files.out_fd), read_text(files.err_fd), exit_code_of(status)};
}

std::optional<std::string> collect_stdout(const std::string& program, const std::vector<std::string>& args) {
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_in < 0) return std::nullopt;
  process_admission::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.stdin_fd = null_in;
  auto started = process_admission::start_unrecorded(cmd, true);
  ::close(null_in);
  if (!started) return std::nullopt;
  std::string out;
  // Both pipes are drained together, so a child loud on one never blocks on the other.
  pollfd fds[2] = {{started->out_r, POLLIN, 0}, {started->err_r, POLLIN, 0}};
  int open_pipes = 2;
  char buf[8192];
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed slot holds -1, which poll ignores. POLLHUP counts as ready because data may still
      // be waiting, and the read that returns 0 is what ends the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        // The loop ends when both pipes have closed, not when the child exits, so a descendant
        // still holding one open keeps it going.
        --open_pipes;
      } else if (i == 0) {
        // Standard error is read only to keep its pipe empty; its bytes are discarded.
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Only a failed poll leaves a pipe open here. It is closed before the wait, so the child cannot
  // stay blocked writing to it.
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  if (waitpid_retry(started->pid, &status, 0) < 0) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

int run_inherit_with(const std::string& program, const std::vector<std::string>& args, const std::string& variable,
                     const std::string& value) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once `words` is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  if (!variable.empty()) {
    // The "=" belongs to the match: setting "PATH" drops "PATH=..." but keeps "PATHEXT=...".
    const std::string lead = variable + "=";
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, lead.c_str(), lead.size()) != 0) env_words.emplace_back(*e);
    env_words.push_back(lead + value);
  }
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns an error number rather than setting errno, so anything but 0 is a failed
  // start. An empty `variable` passes this process's environment unchanged.
  if (::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), variable.empty() ? environ : envp.data()) !=
      0)
    return 1;
  int status = 0;
  if (waitpid_retry(pid, &status, 0) < 0) return 1;
  return exit_code_of(status);
}

int run_inherit(const std::string& program, const std::vector<std::string>& args) {
  return run_inherit_with(program, args, "", "");
}

}  // namespace jiv::doctor_update
