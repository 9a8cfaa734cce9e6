#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/text/text.h"
#include "mux/pty/pty.h"
#include "os/env/env.h"

namespace jiv::mux_pty {

namespace {

PtyError error_of(PtyError::Kind kind, std::string message) {
  PtyError e{kind};
  e.message = std::move(message);
  return e;
}

std::optional<uint64_t> soft_limit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::nullopt;
  return static_cast<uint64_t>(r.rlim_cur);
}

// Writes `b` whole into the pane's terminal, whose descriptor does not block,
// waiting for room while its program reads slowly; false on a fault, or once
// `wake` says the pane is gone. A blocking write would wait for ever on a program
// that stopped reading, even after it ended: a pseudo-terminal's master is not
// told when its last reader closes, so the thread and the terminal would outlive
// the pane.
bool write_all(int fd, std::string_view b, int wake) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n > 0) {
      b.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (p[1].revents != 0) return false;
  }
  return true;
}

// True once the terminal has output within `ms` (0: now; -1: however long it
// takes). An end or a fault counts too, so that the read that follows sees it.
bool readable(int fd, int ms) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

using ReaderClock = std::chrono::steady_clock;

// The most one chunk holds.
constexpr std::size_t kReadBytes = 8192;
// The most one pass takes from the terminal.
constexpr std::size_t kPassBytes = 65536;
// A read always has room for what the kernel holds for a reader of a terminal.
constexpr std::size_t kHeldBytes = 4096;
// The gap between passes over output that keeps coming is tuned so that each
// pass's first read finds between these: fewer bytes lengthen it, more shorten
// it, since the kernel holds little and a program that fills it must wait. Half
// to three quarters of what it holds leaves the program room while each wake
// of the reader, which costs it more than its reads, takes a page or so.
constexpr std::size_t kFewBytes = 2048, kManyBytes = 3072;
constexpr auto kLeastGap = std::chrono::microseconds(25), kMostGap = std::chrono::microseconds(1000);
// The server is told of streaming output at most this often.
constexpr auto kTellGap = std::chrono::milliseconds(2);

// One pane's output into the server, then its one exit notice.
//
// A program that writes steadily reaches the terminal a few bytes at a time, so
// a reader that reads whenever it can reads a few bytes a time too, and pays a
// system call and a wake-up for each. Passes over such output therefore start a
// gap apart, each taking what the gap gathered; and the server, which renders
// every pane it drains, is told of streaming output at most once a tell gap,
// while the chunks queue up untold. Output after a quiet spell is read and told
// at once, and a stream that pauses is told at the first pass that finds nothing.
// A chunk's buffer becomes the chunk itself, and an idle pane holds none.
void local_reader(int reader, uint64_t pane, PaneChannels ch, std::shared_ptr<std::atomic<bool>> ended) {
  name_thread("jiv-mux-pty-reader");
  const bool e2e = e2e_on();
  const bool drop_exit = e2e && env::operator_switch("JIV_E2E_DROP_PTY_EXIT").has_value();
  bool first = true, open = true, held = false;
  std::string buf;
  std::size_t used = 0;
  ReaderClock::time_point next_pass{}, last_tell{};
  ReaderClock::duration gap = kLeastGap;
  // The bytes gathered so far as one chunk, the server not yet told; false once the server is gone.
  auto queue = [&] {
    if (used == 0) return true;
    if (e2e) {
      if (first) std::fprintf(stderr, "jiv mux e2e: pty reader pane %llu: first %zu bytes\n",
                              static_cast<unsigned long long>(pane), used);
      if (auto raw = env::operator_switch("JIV_E2E_PTY_OUTPUT_DELAY_MS")) {
        if (auto ms = text::parse_decimal<uint64_t>(*raw); ms && *ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
      }
    }
    first = false;
    PaneChunk c;
    buf.resize(used);
    c.bytes = std::move(buf);
    buf = std::string();
    used = 0;
    return ch.output->send({pane, std::move(c)}, false);
  };
  auto tell = [&] {
    const bool ok = queue();
    ch.output->tell_receiver();
    held = false;
    last_tell = ReaderClock::now();
    return ok;
  };
  while (open) {
    // Output that ends a wait on a silent terminal (a key's echo, a prompt) is
    // told as soon as it is read, however recently the last tell was.
    bool after_quiet = false;
    if (held) {
      std::this_thread::sleep_until(next_pass);
      if (!readable(reader, 0)) {
        open = tell();
        continue;
      }
    } else if (readable(reader, 0)) {
      std::this_thread::sleep_until(next_pass);
    } else {
      if (!readable(reader, -1)) break;
      after_quiet = true;
    }
    const auto start = ReaderClock::now();
    std::size_t pass = 0, last = 0, gathered = 0;
    do {
      if (kReadBytes - used < kHeldBytes && !queue()) {
        open = false;
        break;
      }
      if (buf.size() < kReadBytes) buf.resize(kReadBytes);
      ssize_t n = ::read(reader, buf.data() + used, kReadBytes - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EIO)
        std::fprintf(stderr, "jiv mux: pty read faulted: %s\n", pty_child::os_error(errno).text.c_str());
      if (n <= 0) {
        open = false;
        break;
      }
      last = static_cast<std::size_t>(n);
      if (pass == 0) gathered = last;
      used += last;
      pass += last;
      held = true;
    } while (open && pass < kPassBytes && last >= kManyBytes && readable(reader, 0));
    if (gathered >= kManyBytes)
      gap = std::max<ReaderClock::duration>(gap / 2, kLeastGap);
    else if (gathered < kFewBytes)
      gap = std::min<ReaderClock::duration>(gap * 2, kMostGap);
    next_pass = start + gap;
    if (open && held && (after_quiet || ReaderClock::now() - last_tell >= kTellGap)) open = tell();
  }
  if (held) (void)tell();
  ::close(reader);
  ended->store(true);
  if (drop_exit)
    std::fprintf(stderr, "jiv mux e2e: deliberately dropped exit for pane %llu\n", static_cast<unsigned long long>(pane));
  else
    (void)ch.exits->send(pane);
}

void local_writer(int writer, std::shared_ptr<BoundedQueue<std::string>> input, std::shared_ptr<os_fd::Fd> wake) {
  name_thread("jiv-mux-pty-writer");
  while (auto bytes = input->recv()) {
    if (!write_all(writer, *bytes, wake->get())) break;
  }
  input->close();
  ::close(writer);
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> fd_ceiling_state() {
  auto limit = soft_limit();
  if (!limit) return std::nullopt;
  std::error_code ec;
  uint64_t n = 0;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // Listing the table takes a descriptor itself: a full table cannot be listed and is full.
  if (ec.value() == EMFILE) return std::make_pair(*limit, *limit);
  if (ec) return std::nullopt;
  // The walk's own descriptor is one of the entries it counted.
  return std::make_pair(n > 0 ? n - 1 : 0, *limit);
}

std::optional<PtyError> fd_ceiling_refusal() {
  auto refusal = [](uint64_t in_use, uint64_t limit, const char* message) {
    PtyError e{PtyError::SpawnFdCeiling};
    e.in_use = in_use;
    e.limit = limit;
    e.message = message;
    return e;
  };
  int a = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (a < 0) {
    if (errno != EMFILE) return std::nullopt;
    uint64_t limit = soft_limit().value_or(0);
    return refusal(limit, limit, "dup probe hit EMFILE at the descriptor table's ceiling");
  }
  int b = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  int err = errno;
  ::close(a);
  if (b >= 0) {
    ::close(b);
    return std::nullopt;
  }
  if (err != EMFILE) return std::nullopt;
  uint64_t limit = soft_limit().value_or(0);
  return refusal(limit == 0 ? 0 : limit - 1, limit, "dup probe hit EMFILE one slot short of the ceiling");
}

FdLimitRaise raise_fd_limit() {
  FdLimitRaise out;
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    out.kind = FdLimitRaise::failed;
    out.error = pty_child::os_error(errno).text;
    return out;
  }
  // Linux's per-process ceiling is fs.nr_open; the hard limit never exceeds it.
  rlim_t target = r.rlim_max;
  std::ifstream nr("/proc/sys/fs/nr_open");
  unsigned long long per_process = 0;
  if (nr >> per_process && per_process > 0 && per_process < r.rlim_max) target = per_process;
  if (r.rlim_cur >= target || target == RLIM_INFINITY) return out;
  const rlim_t old = r.rlim_cur;
  r.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0 || ::getrlimit(RLIMIT_NOFILE, &r) != 0) {
    out.kind = FdLimitRaise::failed;
    out.error = pty_child::os_error(errno).text;
    return out;
  }
  if (r.rlim_cur > old) {
    out.kind = FdLimitRaise::raised;
    out.from = old;
    out.to = r.rlim_cur;
  }
  return out;
}

void ChildHandle::kill_and_reap() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      reaped_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildHandle::alive() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  std::fprintf(stderr, "jiv mux: cannot inspect pane child Some(%d); retaining pane: %s\n", static_cast<int>(pid_),
               pty_child::os_error(errno).text.c_str());
  return true;
}

LocalPty::~LocalPty() {
  if (input_) input_->close();
  if (writer_wake_) (void)!::eventfd_write(writer_wake_->get(), 1);
  if (writer_ >= 0) ::close(writer_);
  if (master_ >= 0) ::close(master_);
}

Result<std::unique_ptr<LocalPty>, PtyError> LocalPty::wire(pty_child::Pair pair, pid_t pid, std::unique_ptr<ShellRc> rc,
                                                           uint64_t pane, PaneChannels channels) {
  ::close(pair.slave);
  std::unique_ptr<LocalPty> p(new LocalPty());
  p->master_ = pair.master;
  p->rc_ = std::move(rc);
  p->child_ = std::make_unique<ChildHandle>(pid);
  int writer = ::fcntl(pair.master, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) return Err(error_of(PtyError::WriterUnavailable, pty_child::os_error(errno).text));
  int reader = ::fcntl(pair.master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    ::close(writer);
    return Err(error_of(PtyError::ReaderUnavailable, pty_child::os_error(errno).text));
  }
  try {
    std::thread(local_reader, reader, pane, channels, p->output_ended_).detach();
  } catch (const std::system_error& e) {
    ::close(reader);
    ::close(writer);
    return Err(error_of(PtyError::ReaderUnavailable, std::string("reader thread spawn failed: ") + e.what()));
  }
  p->writer_ = writer;
  return p;
}

namespace {

bool is_emfile(const pty_child::OsError& e) { return e.code == EMFILE; }

PtyError emfile_refusal(const std::string& message) {
  if (auto state = fd_ceiling_state()) {
    PtyError e{PtyError::SpawnFdCeiling};
    e.in_use = state->first;
    e.limit = state->second;
    e.message = message;
    return e;
  }
  return error_of(PtyError::NoShell, message);
}

}  // namespace

Result<std::unique_ptr<LocalPty>, PtyError> LocalPty::spawn_with_permit(const std::vector<std::string>& candidates,
                                                                        uint16_t rows, uint16_t cols,
                                                                        const std::optional<fs::path>& cwd,
                                                                        const std::string& session, uint64_t pane,
                                                                        PaneChannels channels, AdmissionPermit permit) {
  struct Release {
    AdmissionPermit& p;
    ~Release() { p.release(); }
  } release{permit};
  auto pair = open_pty(rows, cols);
  if (!pair) return Err(pair.error());
  std::optional<pid_t> pid;
  std::unique_ptr<ShellRc> rc;
  std::vector<std::string> failures;
  {
    std::lock_guard lock(pty_child::fork_lock());
    for (const auto& candidate : candidates) {
      auto cmd = base_command(candidate, cwd, session, pane);
      auto candidate_rc = apply_shell_integration(cmd, candidate, session, pane);
      auto started = pty_child::spawn(cmd, pair->slave);
      if (started) {
        pid = *started;
        rc = std::move(candidate_rc);
        break;
      }
      std::string message = candidate + ": " + started.error().text;
      if (is_emfile(started.error())) {
        ::close(pair->master);
        ::close(pair->slave);
        return Err(emfile_refusal(message));
      }
      failures.push_back(message);
    }
  }
  if (!pid) {
    ::close(pair->master);
    ::close(pair->slave);
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return Err(error_of(PtyError::NoShell, joined));
  }
  if (auto recorded = permit.record_child(*pid); !recorded) {
    ChildHandle(*pid).kill_and_reap();
    ::close(pair->master);
    ::close(pair->slave);
    return Err(error_of(PtyError::NoShell, "admission marker failed: " + recorded.error()));
  }
  return wire(*pair, *pid, std::move(rc), pane, std::move(channels));
}

Result<std::unique_ptr<LocalPty>, PtyError> LocalPty::spawn_cmd_with_permit(const std::vector<std::string>& argv,
                                                                            uint16_t rows, uint16_t cols,
                                                                            const std::optional<fs::path>& cwd,
                                                                            const std::string& session, uint64_t pane,
                                                                            PaneChannels channels,
                                                                            AdmissionPermit permit) {
  struct Release {
    AdmissionPermit& p;
    ~Release() { p.release(); }
  } release{permit};
  if (argv.empty()) return Err(error_of(PtyError::NoShell, "empty argv"));
  auto pair = open_pty(rows, cols);
  if (!pair) return Err(pair.error());
  auto cmd = base_command(argv[0], cwd, session, pane);
  auto rc = apply_shell_integration(cmd, argv[0], session, pane);
  cmd.args.insert(cmd.args.end(), argv.begin() + 1, argv.end());
  Result<pid_t, pty_child::OsError> started = Err(pty_child::OsError{});
  {
    std::lock_guard lock(pty_child::fork_lock());
    started = pty_child::spawn(cmd, pair->slave);
  }
  if (!started) {
    ::close(pair->master);
    ::close(pair->slave);
    std::string message = argv[0] + ": " + started.error().text;
    if (is_emfile(started.error())) return Err(emfile_refusal(message));
    return Err(error_of(PtyError::NoShell, message));
  }
  if (!is_root_program(argv[0])) {
    if (auto recorded = permit.record_child(*started); !recorded) {
      ::kill(*started, SIGKILL);
      while (::waitpid(*started, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::close(pair->master);
      ::close(pair->slave);
      return Err(error_of(PtyError::NoShell, "admission marker failed: " + recorded.error()));
    }
  }
  return wire(*pair, *started, std::move(rc), pane, std::move(channels));
}

Result<void, PtyError> LocalPty::write_input(std::string bytes) {
  // Most panes are never typed into, so the writer and its queue start with the first input.
  std::shared_ptr<BoundedQueue<std::string>> input;
  {
    std::lock_guard lock(writer_mu_);
    if (writer_ >= 0) {
      auto queue = std::make_shared<BoundedQueue<std::string>>(256);
      auto wake = std::make_shared<os_fd::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      // The master's descriptors share one open file, so the reader's reads,
      // which follow a poll, do not block either.
      const int flags = ::fcntl(writer_, F_GETFL);
      if (wake->get() < 0 || flags < 0 || ::fcntl(writer_, F_SETFL, flags | O_NONBLOCK) != 0)
        return Err(error_of(PtyError::WriterUnavailable, pty_child::os_error(errno).text));
      try {
        std::thread(local_writer, writer_, queue, wake).detach();
      } catch (const std::system_error& e) {
        return Err(error_of(PtyError::WriterUnavailable, std::string("writer thread spawn failed: ") + e.what()));
      }
      writer_wake_ = std::move(wake);
      input_ = std::move(queue);
      writer_ = -1;  // the writer's own now
    }
    input = input_;
  }
  // A paste outruns the pane's program by megabytes; what the queue has no room
  // for joins its last chunk, up to this much, rather than being lost.
  constexpr std::size_t kJoinedInput = 32u << 20;
  switch (offer_waking_later(input, std::move(bytes), kJoinedInput)) {
    case BoundedQueue<std::string>::Offer::queued:
      return {};
    case BoundedQueue<std::string>::Offer::full: {
      auto e = error_of(PtyError::WriteFailed, "pty input queue full; chunk dropped");
      e.os_code = EWOULDBLOCK;
      return Err(e);
    }
    case BoundedQueue<std::string>::Offer::closed:
      break;
  }
  auto e = error_of(PtyError::WriteFailed, "pty writer thread gone (child exited)");
  e.os_code = EPIPE;
  return Err(e);
}

Result<void, PtyError> LocalPty::resize(uint16_t rows, uint16_t cols, uint16_t px_width, uint16_t px_height) {
  auto r = pty_child::resize(master_, rows == 0 ? 1 : rows, cols == 0 ? 1 : cols, px_width, px_height);
  if (!r) return Err(error_of(PtyError::ResizeFailed, r.error().text));
  return {};
}

void LocalPty::kill() {
  std::lock_guard lock(child_->lock());
  child_->kill_and_reap();
}

bool LocalPty::is_child_alive() {
  std::lock_guard lock(child_->lock());
  return child_->alive();
}

std::optional<pid_t> LocalPty::child_pid() const { return child_->pid(); }

}  // namespace jiv::mux_pty
