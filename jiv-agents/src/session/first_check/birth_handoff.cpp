/*
 * Passes a birth envelope to a child process as one JSON request on its standard input and turns
 * the child's exit into success or an error text. `record` first asks birth_hand_off_due whether
 * the line concerns the owner at all, then builds the request, starts the program, writes and
 * polls for the exit. Writing and waiting are both measured on the steady clock, so a change of
 * the wall clock does not move a deadline. A child that fails to take the request or outlives its
 * time has its process group killed.
 */
#include "session/first_check/birth_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/bounded_spawn/bounded_spawn.h"
#include "os/env/env.h"

namespace jiv::first_check {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the raw wait status, not an exit code: 512 reads "exit status: 2" and 9 reads "signal: 9
// (SIGKILL)". A signal without a known abbreviation is given by number alone.
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "signal: " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

// A child that exits before reading its request must not take this process
// down with SIGPIPE: the write then fails with EPIPE instead.
class NoSigpipe {
 public:
  // The disposition belongs to the whole process, so overlapping instances must end in reverse
  // order for the original handler to come back.
  NoSigpipe() { old_ = ::signal(SIGPIPE, SIG_IGN); }
  ~NoSigpipe() { ::signal(SIGPIPE, old_); }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  void (*old_)(int);
};

// `deadline` is kept apart from `failed` because `record` still looks once for an exit status
// after it.
enum class Written { all, failed, deadline };

// Writes the request without ever blocking past the deadline: an owner that
// never reads cannot hold the caller beyond the bound.
Written write_request(int fd, std::string_view bytes, Clock::time_point deadline, int& error) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A pipe may take only part of the request; the view shrinks by what was written and the loop
  // sends the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = errno;
      return Written::failed;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The clock is read only when the pipe is full, so a request that fits at once is written
    // whatever the bound.
    if (left <= 0) return Written::deadline;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 10)));
  }
  return Written::all;
}

// 10000 ms gives "10s", 1500 ms gives "1500ms".
std::string bound_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + "s";
  return std::to_string(bound.count()) + "ms";
}

}  // namespace

Result<bool, std::string> birth_hand_off_due(std::string_view line) {
  std::string error;
  auto env = json_text::parse(line, &error);
  if (!env) return Err(error);
  // Valid JSON of another shape is an answer of false, not an error, so `record` succeeds on
  // unrelated envelopes.
  if (!env->is_object()) return false;
  auto type = env->find("type");
  if (type == env->end() || !type->is_string() || type->get_ref<const std::string&>() != "agent_spawned") return false;
  auto data = env->find("data");
  if (data == env->end() || !data->is_object()) return false;
  auto by = data->find("spawned_by_session");
  return by != data->end() && by->is_string();
}

std::string birth_request(std::string_view journal, std::string_view event_id, std::string_view line) {
  std::string out = "{\"journal\":";
  json_text::append_compact_string(out, journal, false);
  out += ",\"event_id\":";
  json_text::append_compact_string(out, event_id, false);
  out += ",\"envelope\":";
  json_text::append_compact_string(out, line, false);
  out += "}";
  return out;
}

Result<void, std::string> record(const std::filesystem::path& journal, std::string_view event_id, std::string_view line,
                                 std::chrono::milliseconds bound) {
  auto due = birth_hand_off_due(line);
  if (!due) return Err(due.error());
  if (!*due) return {};
  const std::string journal_text = journal.string();
  // The path goes into a JSON string, which must be UTF-8, while a file name may hold other bytes.
  if (!text::valid_utf8(journal_text)) return Err(std::string("first-check journal path is not UTF-8"));
  const std::string request = birth_request(journal_text, event_id, line);

  std::string program;
  if (auto set = env::var("JIV_AGENTS_BIN")) {
    program = *set;
  } else if (auto found = bounded_cmd::search_env_path("jiv-agents")) {
    program = found->string();
  } else {
    return Err(std::string("first-check owner unavailable: jiv-agents was not found on PATH"));
  }
  NoSigpipe quiet;
  auto fed = bounded_spawn::spawn_fed(program, {"claim", "birth"});
  if (!fed) return Err("first-check owner unavailable: " + fed.error().text);
  bounded_spawn::Child& child = fed->child;
  const auto deadline = Clock::now() + bound;
  int write_error = 0;
  // The descriptor is closed right after the write, whatever its outcome, so that an owner reading
  // to the end of its input can go on.
  const Written w = write_request(fed->stdin_fd, request, deadline, write_error);
  ::close(fed->stdin_fd);
  if (w == Written::failed) {
    bounded_spawn::kill_process_group(child);
    return Err("first-check request failed: " + std::string(std::strerror(write_error)));
  }
  const auto waited_from = Clock::now();
  // After a complete write the owner gets a full bound counted from here. If the write used up its
  // time, `until` is already reached and the loop below checks for an exit just once before
  // killing.
  const auto until = w == Written::deadline ? waited_from : waited_from + bound;
  for (;;) {
    // Checked before the clock, so the verdict of an owner that has already exited is not lost to
    // the deadline.
    if (auto status = child.try_wait()) {
      if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
      return Err("first-check owner refused birth: " + describe_status(*status));
    }
    if (Clock::now() >= until) {
      bounded_spawn::kill_process_group(child);
      return Err("first-check owner timed out after " + bound_text(bound));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace jiv::first_check
