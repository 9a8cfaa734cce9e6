/*
 * Runs the `jiv` program to hand a notice to the operator, and captures the output of other
 * programs. One way of sending starts the child and returns at once, so its result says only that
 * the start worked; the confirmed way waits and reports success only for exit code 0. Both build
 * their arguments through the same function, and the short forms at the end only fill in the
 * located program. Output capture uses a bounded child whose process group is killed when the wait
 * does not end in an exit.
 */
#include "feed/operator_notice/operator_notice.h"
#include "base/std_streams/std_streams.h"
#include "evidence/scrape/scrape.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/bounded_spawn/bounded_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

extern char** environ;

namespace jiv::operator_notice {

std::vector<std::string> notify_argv(const std::string& jiv_program, const std::string& subject,
                                     const std::string& text, const std::optional<std::string>& pointer) {
  std::vector<std::string> argv{jiv_program, "inbox", "notify"};
  if (pointer) {
    argv.push_back("--pointer");
    argv.push_back(*pointer);
  }
  argv.push_back("--");
  argv.push_back(subject);
  argv.push_back(text);
  return argv;
}

bool notify_operator_with(const std::string& jiv_program, const std::string& subject, const std::string& text,
                          const std::optional<std::string>& pointer) {
  auto args = notify_argv(jiv_program, subject, text, pointer);
  // These pointers lead into the strings of `args`, so `args` must stay alive and unchanged until
  // the spawn call has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Each descriptor is opened on the null device and not merely closed; otherwise the child's
  // first opened file could land on 0, 1 or 2.
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  // A bare name is looked up on the search path, as the shell would.
  int rc = jiv_program.find('/') == std::string::npos
               ? posix_spawnp(&pid, jiv_program.c_str(), &fa, nullptr, argv.data(), environ)
               : posix_spawn(&pid, jiv_program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    jiv::std_streams::err() << "jiv-agents: operator notice skipped (" << jiv_program
                            << " inbox notify): " << std::strerror(rc) << "\n";
    return false;
  }
  // Someone must wait for the child or it would remain as a zombie. The thread takes the process
  // id by value because it outlives this call, and it repeats the wait when a signal interrupts
  // it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  }).detach();
  return true;
}

bool notify_operator_confirmed_with(const std::string& jiv_program, const std::string& kind,
                                    const std::string& message, const std::optional<std::string>& pointer,
                                    std::uint64_t bound_s) {
  auto argv = notify_argv(jiv_program, kind, message, pointer);
  // The command takes the program apart from its arguments, so the first element is split off.
  bounded_cmd::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
  auto done = bounded_cmd::output_with_timeout_result(std::move(cmd), bound_s);
  if (!done) {
    jiv::std_streams::err() << "jiv-agents: operator notice unconfirmed (" << jiv_program << " inbox notify)\n";
    return false;
  }
  // The time limit is tested first, so an exit code is looked at only for a child that ended by
  // itself.
  return !done->timed_out && done->exit_code() == 0;
}

std::optional<std::string> run_captured(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd, std::uint64_t secs) {
  auto started = bounded_spawn::spawn_bounded(program, args, cwd);
  if (!started) return std::nullopt;
  bounded_spawn::Child child = std::move(*started);
  // The child's pipes are drained while it is waited for, so one that writes
  // more than a pipe holds cannot stall the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  // Any end of the wait other than an exit is treated alike, a failed wait as well as a passed
  // deadline.
  if (bounded_spawn::wait_until(child, deadline) != bounded_spawn::WaitEnd::exited) {
    bounded_spawn::kill_process_group(child);
    return std::nullopt;
  }
  std::string out = child.out();
  // Output that is not valid UTF-8 becomes an empty string and not none, so a caller can still
  // tell that the program ran to its end.
  if (!text::valid_utf8(out)) out.clear();
  return out;
}

bool notify_operator(const std::string& subject, const std::string& text, const std::optional<std::string>& pointer) {
  return notify_operator_with(scrape::jiv_bin(), subject, text, pointer);
}

bool notify_operator_confirmed(const std::string& kind, const std::string& message,
                               const std::optional<std::string>& pointer) {
  return notify_operator_confirmed_with(scrape::jiv_bin(), kind, message, pointer);
}

}  // namespace jiv::operator_notice
