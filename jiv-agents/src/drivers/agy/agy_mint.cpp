/*
 * Starts agy in the payload's directory, reads its stdout line by line and returns the first
 * non-empty conversation_id found in a JSON object. The command line is built first, then stderr
 * is staged and the child is forked; a second pipe tells the parent whether exec worked. A
 * detached reader thread fills the Channel while run waits on it for an id, the end of output or
 * the deadline. The child is then killed and reaped whichever came first, and stderr is read only
 * to explain output that ended without an id.
 */
#include "drivers/agy/agy_mint.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/agy/agy_launch.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::agy_mint {

namespace {

using json_text::Json;
using Clock = std::chrono::steady_clock;

constexpr double kDefaultTimeoutSecs = 45.0;
constexpr auto kSlice = std::chrono::milliseconds(250);

std::string os_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

Json refused(std::string text) { return Json{{"refused", std::move(text)}}; }

// The lines of the child's stdout, handed from the reader thread to the waiting call.
// The reader may outlive the call, so both hold the channel.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool closed = false;         ///< the reader has ended
  bool receiver_gone = false;  ///< the call has returned; the reader stops sending

  // False tells the reader that no one will take the line, so it can stop and release the pipe.
  bool send(std::string line) {
    std::lock_guard lock(mu);
    if (receiver_gone) return false;
    lines.push_back(std::move(line));
    cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_one();
  }
};

// Owns fd and closes it at the end. Text after the last newline stays in pending until a later
// read completes it: "a\nb" sends "a" and keeps "b".
void read_lines(int fd, std::shared_ptr<Channel> channel) {
  std::string pending;
  char buf[8192];
  bool ok = true;
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; ok && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line that is not UTF-8 is a read error, as for any line reader of text.
      ok = text::valid_utf8(line) && channel->send(std::move(line));
    }
    pending.erase(0, start);
  }
  // A last line without a newline still counts, unless reading stopped on a bad line or a departed
  // receiver.
  if (ok && !pending.empty() && text::valid_utf8(pending)) channel->send(std::move(pending));
  ::close(fd);
  channel->close();
}

std::string shortest(double secs) { return fmt::format("{}", secs); }

std::string read_capture(int fd) {
  std::string out;
  // The child wrote through a descriptor that shares this file's offset, so without the rewind the
  // read would start at the end of its text.
  if (::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

Json run(const Json& payload) {
  // A key that is missing or holds another type gives none, so a cwd of 7 is refused just like no
  // cwd.
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto cwd = str("cwd");
  if (!cwd || cwd->empty()) return refused("agy mint ask carried no cwd");
  double timeout = kDefaultTimeoutSecs;
  // Zero, a negative number or a non-number leaves the default of 45 seconds.
  if (auto t = payload.find("timeout_s"); t != payload.end() && t->is_number() && t->get<double>() > 0)
    timeout = t->get<double>();
  bool yolo = false;
  if (auto y = payload.find("yolo"); y != payload.end() && y->is_boolean()) yolo = y->get<bool>();
  auto model = str("model"), effort = str("effort"), mode = str("permission_mode");
  auto argv = agy_launch::agy_mint_argv(model, effort, mode, yolo);
  if (!argv) return refused(argv.error().text);

  // Stderr goes to an unlinked file, never a pipe, so a chatty child cannot block on it.
  std::FILE* capture = std::tmpfile();
  if (!capture) return refused("agy mint could not stage a stderr capture: " + os_error_text(errno));
  int child_err = ::dup(::fileno(capture));
  if (child_err < 0) {
    int e = errno;
    std::fclose(capture);
    return refused("agy mint could not stage a stderr capture: " + os_error_text(e));
  }
  // Every return below goes through here to release the capture, so its text must be read before
  // this is called.
  auto finish = [&](Json answer) {
    if (child_err >= 0) ::close(child_err);
    std::fclose(capture);
    return answer;
  };

  auto program = bounded_cmd::search_env_path((*argv)[0]);
  if (!program) return finish(refused("agy could not start: " + os_error_text(ENOENT)));
  int out_pipe[2], exec_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return finish(refused("agy could not start: " + os_error_text(errno)));
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return finish(refused("agy could not start: " + os_error_text(e)));
  }
  std::vector<char*> cargv;
  for (auto& a : *argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Made before the fork, like cargv: the child must not allocate memory between fork and exec.
  const std::string prog = program->string();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec; a failure reports its errno through the exec pipe.
    int e = 0;
    if (::chdir(cwd->c_str()) != 0 || ::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(child_err, STDERR_FILENO) < 0)
      e = errno;
    if (e == 0) {
      ::execv(prog.c_str(), cargv.data());
      e = errno;
    }
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved now because the closes below may change errno.
  int fork_errno = errno;
  ::close(out_pipe[1]);
  ::close(exec_pipe[1]);
  ::close(child_err);
  // Keeps finish from closing the number again, when it may belong to another descriptor.
  child_err = -1;
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(exec_pipe[0]);
    return finish(refused("agy could not start: " + os_error_text(fork_errno)));
  }
  // The write end closes by itself on a successful exec, so the read gives 0 bytes; a failed
  // chdir, dup2 or exec sends a whole int. The parent had to close its own write end first, or
  // this read would never end.
  int exec_errno = 0;
  ssize_t got;
  do got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::close(out_pipe[0]);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    return finish(refused("agy could not start: " + os_error_text(exec_errno)));
  }

  auto channel = std::make_shared<Channel>();
  // Detached, since a process that inherited stdout may hold the pipe open after agy is dead, and
  // a join would wait for it.
  std::thread(read_lines, out_pipe[0], channel).detach();

  enum class Outcome { Success, Deadline, EndOfOutput } outcome = Outcome::Deadline;
  std::string id;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
  {
    std::unique_lock lock(channel->mu);
    for (;;) {
      auto now = Clock::now();
      // Tested ahead of the queue, so a child that keeps printing lines without an id cannot
      // outlast the deadline.
      if (now >= deadline) break;
      auto wait = std::min<Clock::duration>(deadline - now, kSlice);
      channel->cv.wait_for(lock, wait, [&] { return !channel->lines.empty() || channel->closed; });
      // Lines queued before the close are used up first; closed counts only once the queue is
      // empty.
      if (channel->lines.empty()) {
        if (channel->closed) {
          outcome = Outcome::EndOfOutput;
          break;
        }
        continue;
      }
      std::string line = std::move(channel->lines.front());
      channel->lines.pop_front();
      auto doc = json_text::parse(line);
      if (!doc || !doc->is_object()) continue;
      auto cid = doc->find("conversation_id");
      if (cid != doc->end() && cid->is_string() && !cid->get<std::string>().empty()) {
        id = cid->get<std::string>();
        outcome = Outcome::Success;
        break;
      }
    }
    // Set while the lock is held; the reader's next send then fails and it ends.
    channel->receiver_gone = true;
  }

  // The turn is only needed for its first line: the child is stopped on success too.
  (void)::kill(pid, SIGKILL);
  int status = 0;
  bool waited = false;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) {
      waited = true;
      break;
    }
    if (errno != EINTR) break;
  }

  switch (outcome) {
    case Outcome::Success:
      return finish(Json{{"conversation_id", id}});
    case Outcome::Deadline:
      return finish(refused("agy minted no conversation id within " + shortest(timeout) +
                            "s; an unauthenticated or wedged binary never prints its init line"));
    case Outcome::EndOfOutput:
      break;
  }
  std::string err(text::trim(text::utf8_lossy(read_capture(::fileno(capture))), text::Blanks::Unicode));
  if (err.empty()) err = "no output";
  if (waited && WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return finish(
        refused("agy exited " + std::to_string(WEXITSTATUS(status)) + " while minting a conversation id: " + err));
  return finish(refused("agy print-mode output carried no conversation_id: " + err));
}

}  // namespace jiv::agy_mint
