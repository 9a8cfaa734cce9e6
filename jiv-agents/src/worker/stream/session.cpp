/*
 * Runs the child process and carries its three standard streams. `spawn` starts it on pipes and
 * detaches two reader threads: one splits output into lines, answers control requests and logs the
 * frames, the other keeps the end of the error text. The threads and the session share one
 * `SessionShared`, where stdin, log, error text and activity time each have their own mutex. Turns
 * and control answers both go through `write_stdin_line`, so their lines cannot mix. The child's
 * exit status is guarded separately and collected once.
 */
#include "worker/stream/session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"

extern char** environ;

namespace jiv::stream_worker {

namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A pipe may take only part of the data, so the rest is retried from where it stopped. `err` is
// set only on failure.
bool write_all(int fd, const char* p, std::size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : EPIPE;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void read_output(std::shared_ptr<SessionShared> shared, Posture posture, int fd) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::fprintf(stderr, "jiv-agents stream-worker: stdout read error: %s\n", os_text(errno).c_str());
    if (n <= 0) break;
    // `pending` carries an unfinished line from one read to the next: after `{"a":1}\n{"b` the
    // first line is taken and `{"b` waits for more.
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending.data() + from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      take_output_line(*shared, posture, line);
    }
    // The erase comes after the loop because each `line` is a view into `pending`.
    pending.erase(0, from);
  }
  // Output that ends without a newline still counts as a last line.
  if (!pending.empty()) take_output_line(*shared, posture, pending);
  ::close(fd);
  // Set after the last line has been taken, so whoever sees it true can rely on the log being
  // complete.
  shared->stdout_closed.store(true);
}

// Reads until the stream ends even though only a tail is kept, since a child whose error pipe
// filled up would block.
void read_errors(std::shared_ptr<SessionShared> shared, int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::string decoded = text::utf8_lossy(std::string_view(buf, static_cast<std::size_t>(n)));
    std::lock_guard lock(shared->err_mu);
    append_stderr_tail(shared->stderr_text, decoded);
  }
  ::close(fd);
}

// The environment of the child: this process's, with the agent's identity set.
std::vector<std::string> child_env(const StreamWorkerConfig& config) {
  std::vector<std::string> env;
  const std::string id = "JIV_AGENTS_SELF_SHORT_ID=", home = "JIV_AGENTS_HOME=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Inherited values are dropped so that each name appears once, with this agent's value. The
    // "=" is part of the match, so a longer variable name with the same beginning is kept.
    if (kv.starts_with(id) || kv.starts_with(home)) continue;
    env.emplace_back(kv);
  }
  env.push_back(id + config.short_id);
  env.push_back(home + config.home.string());
  return env;
}

// Owns whatever is still in the array and closes it on every way out. `take` hands a descriptor
// over by leaving -1 in its place.
struct Pipes {
  int fds[6] = {-1, -1, -1, -1, -1, -1};  // in (r, w), out (r, w), err (r, w)
  ~Pipes() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int take(int i) {
    int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

}  // namespace

void SessionShared::touch() {
  std::lock_guard lock(activity_mu);
  last_activity = std::chrono::steady_clock::now();
}

// The lock is held across the line and its newline, so two writers cannot interleave. The count
// returned includes the newline.
Result<std::size_t, std::string> write_stdin_line(SessionShared& shared, std::string_view line) {
  std::lock_guard lock(shared.stdin_mu);
  if (shared.stdin_fd < 0) return Err(std::string("stdin closed"));
  int err = 0;
  if (!write_all(shared.stdin_fd, line.data(), line.size(), err) || !write_all(shared.stdin_fd, "\n", 1, err))
    return Err(os_text(err));
  return line.size() + 1;
}

void append_stderr_tail(std::string& tail, std::string_view chunk) {
  tail.append(chunk);
  if (tail.size() <= kStderrTail) return;
  // If the cut lands inside a UTF-8 character, its remaining continuation bytes are dropped too,
  // so the tail can be up to three bytes under the limit.
  std::size_t cut = tail.size() - kStderrTail;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

void take_output_line(SessionShared& shared, const Posture& posture, std::string_view line) {
  // A line that is not UTF-8 is kept as a malformed frame: ending the reader on
  // it would leave the child blocked on a full pipe in the middle of a turn.
  StreamFrame frame = text::valid_utf8(line) ? parse_frame(line) : StreamFrame{};
  if (frame.kind == FrameKind::control_request) {
    // The answer is made first because the frame is moved into the log below. The write can block,
    // and `log_mu` is not held during it, so pages can still be read.
    ControlAnswer answer = answer_control_request(posture, frame);
    if (answer.note) std::fprintf(stderr, "%s\n", answer.note->c_str());
    if (answer.line) {
      auto w = write_stdin_line(shared, *answer.line);
      if (!w)
        std::fprintf(stderr, "jiv-agents stream-worker: failed to write control_response for %s: %s\n",
                     frame.request_id.c_str(), w.error().c_str());
    }
  }
  {
    std::lock_guard lock(shared.log_mu);
    shared.log.push(std::move(frame));
  }
  // Every line of output counts as activity, so a child that keeps talking is not idle.
  shared.touch();
}

Result<std::unique_ptr<StreamSession>, StreamWorkerError> StreamSession::spawn(const StreamWorkerConfig& config) {
  auto fail = [](int err) {
    return Err(StreamWorkerError{StreamWorkerError::Kind::spawn, os_text(err)});
  };
  if (config.argv.empty()) return Err(StreamWorkerError{StreamWorkerError::Kind::config, ""});
  std::string program = config.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = bounded_cmd::search_env_path(program);
    if (!found) return fail(ENOENT);
    program = found->string();
  }
  Pipes p;
  // Close-on-exec keeps the lane's ends out of the child; the copies made by dup2 below do not
  // carry the flag. If a later pipe fails, `p` closes the earlier ones.
  for (int i = 0; i < 3; ++i)
    if (::pipe2(p.fds + 2 * i, O_CLOEXEC) != 0) return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, p.fds[3], 1);
  posix_spawn_file_actions_adddup2(&actions, p.fds[5], 2);
  posix_spawn_file_actions_addchdir_np(&actions, config.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The lane ignores and blocks signals of its own; the child starts clean.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // `argv` and `envp` only point into these strings, so both vectors must stay unchanged until the
  // spawn call returns.
  std::vector<std::string> args = config.argv, env = child_env(config);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly, so `errno` is not consulted.
  if (rc != 0) return fail(rc);

  std::unique_ptr<StreamSession> s(new StreamSession());
  s->pid_ = pid;
  s->shared_ = std::make_shared<SessionShared>();
  // The lane keeps ends 1, 2 and 4. The child's ends 0, 3 and 5 stay in `p` and are closed on
  // return, without which the readers would never see the end of the output.
  s->shared_->stdin_fd = p.take(1);
  const int out = p.take(2), err = p.take(4);
  Posture posture = build_posture(config.cwd);
  try {
    // Each thread holds its own reference to the shared state, so it may outlive the session. The
    // posture is fixed here: later edits to the settings do not reach a running child.
    std::thread(read_output, s->shared_, std::move(posture), out).detach();
    std::thread(read_errors, s->shared_, err).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
  return s;
}

// Neither kills nor waits for the child; only `kill` does that.
StreamSession::~StreamSession() = default;

// Line breaks in the text are escaped by the JSON encoding, so a turn is always one line. Success
// means the pipe took the bytes, not that the child has read them.
Result<std::size_t, std::string> StreamSession::write_turn(std::string_view text) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = text;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = Json::array({std::move(content)});
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return write_stdin_line(*shared_, json_text::compact_dumps(line, false));
}

std::string StreamSession::stderr_tail() const {
  std::lock_guard lock(shared_->err_mu);
  return shared_->stderr_text;
}

// The caller must hold `child_mu_`. Once the status is collected the pid may be reused by the
// system, so it is not waited on again.
void StreamSession::poll_locked() {
  if (wait_status_ || pid_ < 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) wait_status_ = status;
}

bool StreamSession::is_child_alive() {
  std::lock_guard lock(child_mu_);
  poll_locked();
  return pid_ >= 0 && !wait_status_;
}

std::optional<int> StreamSession::exit_code() {
  std::lock_guard lock(child_mu_);
  poll_locked();
  if (wait_status_ && WIFEXITED(*wait_status_)) return WEXITSTATUS(*wait_status_);
  return std::nullopt;
}

void StreamSession::kill() {
  {
    std::lock_guard lock(child_mu_);
    poll_locked();
    // The signal is sent only while the status is uncollected, so the pid still belongs to this
    // child. A second call skips this and finds stdin already closed.
    if (!wait_status_ && pid_ >= 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      pid_t r;
      do r = ::waitpid(pid_, &status, 0);
      while (r < 0 && errno == EINTR);
      if (r == pid_) wait_status_ = status;
    }
  }
  // The stdin lock is taken after the child is dead, because a writer blocked on a full pipe holds
  // it until the reading end goes away.
  std::lock_guard lock(shared_->stdin_mu);
  if (shared_->stdin_fd >= 0) ::close(shared_->stdin_fd);
  shared_->stdin_fd = -1;
}

bool StreamSession::is_idle(std::chrono::steady_clock::duration limit) const {
  {
    std::lock_guard lock(shared_->activity_mu);
    if (std::chrono::steady_clock::now() - shared_->last_activity < limit) return false;
  }
  std::lock_guard lock(shared_->log_mu);
  if (shared_->log.frames.empty()) return true;
  // A last frame of any other kind means a turn is still under way, so a child that is silent for
  // longer than the limit in mid-turn is not idle. An empty log counts as idle.
  const FrameKind k = shared_->log.frames.back()->kind;
  return k == FrameKind::result || k == FrameKind::system;
}

// The log is locked only while the page is selected; the answer's text is put together later
// without it.
Page StreamSession::read_page(uint64_t cursor) const {
  std::lock_guard lock(shared_->log_mu);
  return select_page(shared_->log, cursor);
}

}  // namespace jiv::stream_worker
