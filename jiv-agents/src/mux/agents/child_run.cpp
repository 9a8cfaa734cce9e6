/*
 * Runs a child process to its end under a time limit and captures both output streams, and cleans
 * text lines for display. The public run functions are thin wrappers over one poll loop, which
 * feeds standard input, drains the outputs and reaps the child once both outputs have ended. A
 * descriptor set to -1 is that loop's record that a stream is finished. After a successful start,
 * every way out of the loop has closed the descriptors and reaped the child.
 */
#include "mux/agents/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/text/text.h"
#include "mux/admission/census.h"
#include "mux/admission/spawn.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/bounded_spawn/bounded_spawn.h"

namespace jiv::mux_agents::dispatch_launch {

namespace {

namespace pa = process_admission;

// The -1 makes a second call harmless, so the cleanup can run whatever was closed before.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}


// Reads what the pipe holds now into `into`, keeping at most kStreamCap bytes;
// false once the pipe has ended or failed.
bool pump(int fd, std::string& into, bool& truncated) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // With 1000 bytes of room left and 4096 read, 1000 are kept, 3096 dropped and the run is
      // marked. Reading goes on past the cap because a child facing a full pipe would block and
      // not reach its exit.
      const size_t room = kStreamCap - std::min(kStreamCap, into.size());
      const size_t keep = std::min(room, static_cast<size_t>(n));
      into.append(buf, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// For a child not yet reaped: after a reap the pid may belong to another process. SIGKILL cannot
// be caught, so the blocking wait is short, and it is retried when a signal interrupts it.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// None means the run has no result: nothing to start, no time, a failed start or census record, a
// poll error or the limit. A child that exits with an error or dies by a signal still gives a
// result, with `success` false.
std::optional<CapturedRun> run(Clock::duration timeout, Clock::time_point deadline,
                               const std::vector<std::string>& argv, std::optional<std::string_view> input) {
  if (argv.empty()) return std::nullopt;
  const Clock::time_point start = Clock::now();
  const Clock::duration limit = run_limit(timeout, deadline, start);
  // No time left: starting the child would only kill it mid-way.
  if (limit <= Clock::duration::zero()) return std::nullopt;
  const Clock::time_point end = start + limit;
  pa::Command cmd{argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), true};
  auto started = pa::start_unrecorded(cmd, true);
  if (!started) return std::nullopt;
  const pid_t pid = started->pid;
  int in = started->stdin_w, out = started->out_r, err = started->err_r;
  // Readable when the child exits: once its outputs have ended, the wait ends
  // with the exit rather than at the next look.
  int exited = bounded_spawn::open_pidfd(pid);
  auto close_all = [&] {
    close_fd(in);
    close_fd(out);
    close_fd(err);
    close_fd(exited);
  };
  // The suite's own programs count themselves; anything else stays in the census while it runs.
  if (!pa::is_root_program(argv[0]) && !pa::record_child(static_cast<uint32_t>(pid))) {
    close_all();
    kill_and_reap(pid);
    return std::nullopt;
  }
  // pump reads until the pipe would block, and the input is written in the same thread. On
  // blocking descriptors either could hold the loop beyond its limit.
  for (int fd : {in, out, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string_view pending = input.value_or(std::string_view{});
  // Closing at once lets a child that reads its input see the end instead of waiting.
  if (pending.empty()) close_fd(in);
  CapturedRun r;
  std::string raw_out, raw_err;
  std::optional<int> status;
  for (;;) {
    // The exit is looked for after both outputs have ended, so late output is not lost. A process
    // the child leaves behind with an output open therefore keeps the run waiting, up to the
    // limit. Once `status` is set the pid is not waited for again.
    if (out < 0 && err < 0 && !status) {
      int st = 0;
      const pid_t got = ::waitpid(pid, &st, WNOHANG);
      if (got == pid) status = st;
    }
    if (out < 0 && err < 0 && status) {
      close_fd(exited);
      break;
    }
    const Clock::time_point now = Clock::now();
    // Tested after the completion check above, so a child found finished just as the time runs out
    // still gives its result.
    if (now >= end) {
      close_all();
      if (!status) kill_and_reap(pid);
      return std::nullopt;
    }
    // Three slots suffice: the pidfd is added when both outputs are gone, so the fullest sets are
    // out, err and in, or in and the pidfd.
    pollfd fds[3];
    nfds_t n = 0;
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    const bool only_exit = out < 0 && err < 0;
    if (only_exit && exited >= 0) fds[n++] = {exited, POLLIN, 0};
    // Rounded up: with 0.3 ms left the wait is 1 ms, where rounding down to 0 would make poll spin
    // until the end.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    // With both outputs ended only the child's exit is awaited; without a pidfd, look again shortly.
    const int wait_ms =
        static_cast<int>(std::clamp<long long>(left, 0, only_exit && exited < 0 ? 10 : 1000));
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) {
      close_all();
      if (!status) kill_and_reap(pid);
      return std::nullopt;
    }
    // The poll results are not consulted. Each open descriptor is simply tried, and one that is
    // not ready answers EAGAIN, which leaves it open for the next round.
    if (in >= 0) {
      const ssize_t w = bounded_cmd::write_no_sigpipe(in, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A write error, or one that takes nothing, ends the input; the run goes on.
      if (pending.empty() || w == 0 || (w < 0 && errno != EAGAIN && errno != EINTR)) close_fd(in);
    }
    if (out >= 0 && !pump(out, raw_out, r.truncated)) close_fd(out);
    if (err >= 0 && !pump(err, raw_err, r.truncated)) close_fd(err);
  }
  // Converted after the whole stream is in, so a character split between two reads stays intact.
  // The cap counts raw bytes; a replaced byte grows to three, so the text can be longer than the
  // cap.
  r.stdout_text = text::utf8_lossy(raw_out);
  r.stderr_text = text::utf8_lossy(raw_err);
  // WEXITSTATUS has a meaning only when WIFEXITED holds, hence the test before each use.
  r.success = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  r.code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

}  // namespace

// A past deadline or a negative time-out both end at zero, which `run` takes as the order to start
// nothing. The comparison comes before the subtraction, so `left` cannot go negative.
Clock::duration run_limit(Clock::duration timeout, Clock::time_point deadline, Clock::time_point now) {
  const Clock::duration left = deadline > now ? deadline - now : Clock::duration::zero();
  return std::max(Clock::duration::zero(), std::min(timeout, left));
}

std::optional<CapturedRun> run_jiv_captured_full(Clock::duration timeout, Clock::time_point deadline,
                                                 const std::vector<std::string>& argv) {
  return run(timeout, deadline, argv, std::nullopt);
}

std::optional<CapturedOutput> run_jiv_captured(Clock::duration timeout, Clock::time_point deadline,
                                               const std::vector<std::string>& argv) {
  auto r = run(timeout, deadline, argv, std::nullopt);
  if (!r) return std::nullopt;
  return CapturedOutput{r->success, std::move(r->stdout_text), std::move(r->stderr_text), r->truncated};
}

std::optional<CapturedRun> run_jiv_captured_with_stdin_full(Clock::duration timeout, Clock::time_point deadline,
                                                            const std::vector<std::string>& argv,
                                                            std::string_view input) {
  return run(timeout, deadline, argv, input);
}

// Works on bytes and drops just the control itself: ESC followed by `[31mred` leaves `[31mred`. A
// tab counts as a control too, so `a`, tab, `b` becomes `ab`.
std::string clean_line(std::string_view line) {
  std::string kept;
  kept.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the `< 0x20` test and take
    // all non-ASCII text with them.
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      // Steps over the second byte of the pair; the loop's own increment steps over the first.
      ++i;
      continue;
    }
    kept.push_back(static_cast<char>(c));
  }
  return std::string(text::trim(kept));
}

std::string first_line_or(std::string_view text, std::string_view fallback) {
  size_t start = 0;
  // `<=` lets an empty text or an empty last line have its pass; after the last line `start` is
  // size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    std::string kept;
    for (size_t i = 0; i < line.size();) {
      // Decoded by code point, so a byte such as 0x85 inside a longer character is not taken for a
      // C1 control. Controls go before the trim, so a line holding nothing else counts as blank.
      const auto cp = text::decode_lenient(line, i);
      const bool control = cp.valid && (cp.cp < 0x20 || (cp.cp >= 0x7f && cp.cp <= 0x9f));
      if (!control) kept.append(line.substr(i, cp.len));
      i += cp.len;
    }
    const std::string_view trimmed = text::trim(kept, text::Blanks::Unicode);
    if (!trimmed.empty()) return std::string(trimmed);
    start = end + 1;
  }
  return std::string(fallback);
}

}  // namespace jiv::mux_agents::dispatch_launch
