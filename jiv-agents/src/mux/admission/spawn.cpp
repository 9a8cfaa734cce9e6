/*
 * Starts child processes with posix_spawn and sees that those the census would not recognise by
 * name are put in its ledger. start_unrecorded does the bare start, with the descriptors, signal
 * state, directory and environment the command asks for. std_spawn adds the recording and kills a
 * child that cannot be recorded, while std_status also waits for the end. Failures come back as
 * SpawnError values.
 */
#include "mux/admission/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "mux/admission/census.h"
#include "os/bounded_cmd/bounded_cmd.h"

extern char** environ;

namespace jiv::process_admission {

SpawnError SpawnError::of_errno(int e) { return SpawnError{e, std::strerror(e)}; }

// Only the last path component counts: "/usr/bin/jiv/git" gives "git" and is no root, "jiv-agents"
// is one, and "jivx" is not, for want of the dash.
bool is_root_program(const std::string& program) {
  const std::string name = std::filesystem::path(program).filename().string();
  return name == "jiv" || name.rfind("jiv-", 0) == 0;
}

Result<Started, SpawnError> start_unrecorded(const Command& cmd, bool pipe_output) {
  std::string path = cmd.program;
  if (path.find('/') == std::string::npos) {
    auto found = bounded_cmd::search_env_path(path);
    if (!found) return Err(SpawnError::of_errno(ENOENT));
    path = found->string();
  }
  // argv[0] stays the name as the caller gave it, not the path found. The argv pointers lead into
  // these strings, so words must not change until the spawn is done.
  std::vector<std::string> words = {cmd.program};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  // Close-on-exec keeps the pipe ends from leaking into this or any other child; the copies that
  // dup2 makes on 0, 1 and 2 do not carry the flag.
  if ((cmd.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (pipe_output && (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0))) {
    // Saved first, because the closes may overwrite errno.
    const int e = errno;
    close_all();
    return Err(SpawnError::of_errno(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // For each stream a pipe wins over a given descriptor, and that over the null device; with none
  // of them the child inherits the parent's stream.
  if (cmd.pipe_stdin) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else if (cmd.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, cmd.stdin_fd, 0);
  else if (cmd.null_streams) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_output) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  } else {
    if (cmd.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, cmd.stdout_fd, 1);
    else if (cmd.null_streams) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (cmd.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, cmd.stderr_fd, 2);
    else if (cmd.null_streams) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // A clean signal mask and SIGPIPE at its default: the mux server blocks the
  // signals its waiter thread takes and ignores SIGPIPE, and a child must not
  // inherit either.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());
  // An environment that is set but empty gives the child no variables at all, while an unset one
  // passes on this process's own.
  std::vector<std::string> env_words = cmd.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), cmd.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    close_all();
    return Err(SpawnError::of_errno(rc));
  }
  // The parent keeps the far ends, -1 where no pipe was made. The child's ends must be closed
  // here, or the parent would never see end of file on the outputs.
  Started started{pid, in[1], out[0], err[0]};
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) ::close(fd);
  return started;
}

Result<Child, SpawnError> std_spawn(const Command& cmd) {
  const bool root = is_root_program(cmd.program);
  auto started = start_unrecorded(cmd, false);
  if (!started) return Err(started.error());
  const pid_t pid = started->pid;
  Child child{pid, started->stdin_w};
  if (!root) {
    // The child is already running at this point, so on failure it is killed and reaped, leaving
    // neither an uncounted process nor a zombie.
    if (auto recorded = record_child(static_cast<std::uint32_t>(pid)); !recorded) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (child.stdin_fd >= 0) ::close(child.stdin_fd);
      // An os_error of 0 marks a failure that did not come from starting the program.
      return Err(SpawnError{0, recorded.error()});
    }
  }
  return child;
}

// Closes the child's input first, since a child reading to end of file would otherwise never
// finish. The -1 stops a second call from closing a reused descriptor number. The result is the
// raw wait status.
Result<int, SpawnError> wait_child(Child& child) {
  if (child.stdin_fd >= 0) {
    ::close(child.stdin_fd);
    child.stdin_fd = -1;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(child.pid, &status, 0) >= 0) return status;
    if (errno != EINTR) return Err(SpawnError::of_errno(errno));
  }
}

Result<int, SpawnError> std_status(const Command& cmd) {
  auto child = std_spawn(cmd);
  if (!child) return Err(child.error());
  return wait_child(*child);
}

}  // namespace jiv::process_admission
