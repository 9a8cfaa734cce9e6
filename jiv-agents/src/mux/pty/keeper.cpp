/*
 * Connects a pane to a keeper process over a Unix socket. Spawning launches a keeper and adopting
 * finds a running one; both go through `keeper_handshake`, check that this client got the
 * subscriber's seat, and pass the descriptor to `wire_keeper`. From then on a reader thread turns
 * keeper frames into pane output, sizes and an exit notice, while a writer thread sends the frames
 * that `KeeperPty` queues. `PtyShell` forwards each call to its local child or to the keeper.
 */
#include "mux/pty/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/text/text.h"
#include "mux/session/session.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "protocol/keeper_frame/keeper_frame.h"

namespace jiv::mux_pty {

namespace pk = pane_keeper;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

PtyError no_shell(std::string message) {
  PtyError e{PtyError::NoShell};
  e.message = std::move(message);
  return e;
}

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL makes a vanished
// peer an ordinary error instead of a SIGPIPE that could end the process. After false, some of the
// bytes may already have been sent.
bool send_all(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The frame at the front of `buf`: a decoded one, one to skip (its length is
// known but it is no keeper frame), or none yet.
enum class Front { frame, skip, more };
// Callers loop on this: after `skip` they call again, after `more` they append further bytes to
// the same buffer. `out` is set only for `frame`.
Front take_front(std::string& buf, pk::Frame& out) {
  auto d = pk::decode(buf);
  if (d.kind == pk::Decode::need_more) return Front::more;
  if (d.kind == pk::Decode::error) {
    buf.erase(0, pk::kHeader + *pk::body_length(buf));
    return Front::skip;
  }
  out = std::move(d.value);
  buf.erase(0, static_cast<std::size_t>(d.consumed));
  return Front::frame;
}

int connect_once(const fs::path& p, int& err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which comes from the zeroed struct; a
  // longer one would make the copy below overrun `sun_path`.
  if (p.native().size() >= sizeof a.sun_path) {
    err = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(a.sun_path, p.c_str(), p.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel who is at the other end, so the answer does not depend on anything the peer
// sends. The handshake treats no answer as a refusal.
std::optional<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Reads what arrives within `wait`: >0 bytes appended, 0 end of stream, -1 time-out, -2 error.
ssize_t read_within(int fd, std::string& buf, milliseconds wait, int& err) {
  struct pollfd p {fd, POLLIN, 0};
  // A negative timeout would make poll wait forever, so a deadline already past is clamped to 0
  // and becomes a single look.
  int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait.count())));
  if (r == 0) return -1;
  if (r < 0) {
    err = errno;
    return -2;
  }
  char chunk[8192];
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0) {
    err = errno;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : -2;
  }
  buf.append(chunk, static_cast<std::size_t>(n));
  return n;
}

// Kills the keeper and polls for its end so that it leaves no zombie. The two second limit keeps a
// process that is slow to die from hanging the caller.
void end_failed_keeper(pid_t pid) {
  ::kill(pid, SIGKILL);
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace

fs::path keeper_dir() { return mux_session::mux_dir() / "panes"; }
fs::path thread_keeper_dir() { return mux_session::mux_dir() / "threads"; }

// Looks in order at the environment override, a worker beside the running executable, and finally
// the bare name, which whoever launches it has to resolve.
std::string worker_program() {
  if (auto bin = env::nonempty("JIV_AGENTS_WORKER_BIN")) return *bin;
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (!ec) {
    fs::path beside = exe.parent_path() / "jiv-agents-worker";
    if (fs::exists(beside, ec)) return beside.string();
  }
  return "jiv-agents-worker";
}

// Polls up to 20 times, 25 ms apart, so it can hold the caller for about half a second. A keeper
// found to have ended is reaped here, and its status cannot be collected a second time.
std::string keeper_exit_note(pid_t pid) {
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return "keeper exited: exit code " + std::to_string(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return "keeper exited: signal " + std::to_string(WTERMSIG(status));
      return "keeper exited: status " + std::to_string(status);
    }
    if (r < 0) return "keeper wait failed: " + pty_child::os_error(errno).text;
    std::this_thread::sleep_for(milliseconds(25));
  }
  return "keeper still running";
}

Handshake keeper_handshake(const fs::path& socket, bool adopting) {
  return keeper_handshake(socket, adopting, milliseconds(3000), milliseconds(150));
}

// One deadline covers connecting, the identify answer and the replay that follows. `Unreachable`
// means no connection was made; once connected, every problem is a `HandshakeFailed` with its
// reason. On success the caller owns the descriptor in `Identified`.
Handshake keeper_handshake(const fs::path& socket, bool adopting, milliseconds limit, milliseconds drain) {
  const auto deadline = Clock::now() + limit;
  const std::string late =
      "keeper at " + socket.string() + " did not finish the handshake within " + format_duration(limit);
  auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  int fd = -1;
  for (;;) {
    int err = 0;
    fd = connect_once(socket, err);
    if (fd >= 0) break;
    std::error_code ec;
    // When adopting, a socket file that refuses connections has nobody listening, so waiting is
    // pointless. A keeper just spawned may not be listening yet, so there the same errors are
    // retried until the deadline.
    if (adopting && (err == ECONNREFUSED || err == EINVAL || err == ENOTSOCK) && fs::exists(socket, ec))
      return Unreachable{};
    if (Clock::now() >= deadline) return Unreachable{};
    std::this_thread::sleep_for(milliseconds(25));
  }
  // Holds a reference to `fd`, so every early return closes the socket, while setting `fd` to -1
  // at the end passes it to the caller still open.
  struct Close {
    int& fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  // A socket path is no proof of whose keeper answers on it.
  if (auto uid = peer_uid(fd); !uid || *uid != ::geteuid())
    return HandshakeFailed{"keeper at " + socket.string() + " runs as uid " + (uid ? std::to_string(*uid) : "?") +
                           ", not this user's"};
  if (left().count() <= 0) return HandshakeFailed{late};
  if (!send_all(fd, pk::encode(pk::kHello))) return HandshakeFailed{pty_child::os_error(errno).text};
  std::string buf, replay;
  std::optional<json_text::Json> answer;
  // Consumes the complete frames in `buf` and leaves a partial one for the next read. Output is
  // added to the replay in both phases; the other tags are looked at only while the answer is
  // awaited.
  auto take_frames = [&](bool draining) -> std::optional<HandshakeFailed> {
    pk::Frame f;
    for (;;) {
      Front r = take_front(buf, f);
      if (r == Front::more) return std::nullopt;
      if (r == Front::skip) continue;
      if (f.tag == pk::kOutput) {
        replay += f.bytes;
      } else if (draining) {
        continue;
      } else if (f.tag == pk::kInfo) {
        auto j = json_text::Json::parse(f.bytes, nullptr, false);
        if (j.is_discarded()) return HandshakeFailed{"identify reply is not json: invalid JSON"};
        auto v = j.is_object() ? j.find("v") : j.end();
        if (v == j.end() || !v->is_number_integer() || (v->is_number_integer() && v->get<int64_t>() < 0))
          return HandshakeFailed{"identify reply carries no version"};
        // Only a keeper with a higher version than this client's is refused; an equal or lower one
        // goes on.
        if (v->get<int64_t>() > kKeeperProtocol)
          return HandshakeFailed{"keeper speaks protocol v" + std::to_string(v->get<int64_t>()) +
                                 "; this client speaks v" + std::to_string(kKeeperProtocol) + " - update jiv"};
        answer = std::move(j);
      } else if (f.tag == pk::kExit) {
        return HandshakeFailed{"keeper's child exited during the handshake"};
      }
    }
  };
  while (!answer) {
    if (left().count() <= 0) return HandshakeFailed{late};
    int err = 0;
    ssize_t n = read_within(fd, buf, left(), err);
    if (n == -1) return HandshakeFailed{late};
    if (n == -2) return HandshakeFailed{pty_child::os_error(err).text};
    if (n == 0) {
      if (auto failed = take_frames(false)) return *failed;
      if (!answer) return HandshakeFailed{"keeper closed the socket before answering Identify"};
      break;
    }
    if (auto failed = take_frames(false)) return *failed;
  }
  // Collects the replay until the keeper stays quiet for `drain` or the stream ends. Each wait is
  // also capped by the time left: with 100 ms to go, a drain of 150 ms waits 100. Running into the
  // deadline is a failure, so a replay cut short by it is not returned as complete.
  for (;;) {
    int err = 0;
    ssize_t n = read_within(fd, buf, std::min(drain, std::max(milliseconds(0), left())), err);
    if (n > 0) {
      (void)take_frames(true);
      continue;
    }
    if (n < 0 && Clock::now() >= deadline) return HandshakeFailed{late};
    break;
  }
  Identified id;
  id.replay = std::move(replay);
  id.answer = std::move(*answer);
  id.fd = fd;
  // Bytes of a frame not yet complete go along to the reader thread; dropping them would make it
  // start in the middle of a frame.
  id.unparsed = std::move(buf);
  fd = -1;
  return id;
}

// Closing the queue is what ends the writer thread: it still sends the frames already queued, then
// closes its descriptor.
KeeperPty::~KeeperPty() {
  if (frames_) frames_->close();
}

// Does not wait for room: a full queue drops the frame and reports EWOULDBLOCK, a closed one
// reports EPIPE. With `wake_later` the writer is woken when the calling thread's `LaterWakes`
// ends.
Result<void, PtyError> KeeperPty::offer(std::string frame, bool wake_later) {
  PtyError e{PtyError::WriteFailed};
  switch (wake_later ? offer_waking_later(frames_, std::move(frame)) : frames_->offer(std::move(frame))) {
    case BoundedQueue<std::string>::Offer::queued:
      return {};
    case BoundedQueue<std::string>::Offer::full:
      e.message = "keeper frame queue full; frame dropped";
      e.os_code = EWOULDBLOCK;
      return Err(e);
    case BoundedQueue<std::string>::Offer::closed:
      break;
  }
  e.message = "keeper writer thread gone (keeper exited)";
  e.os_code = EPIPE;
  return Err(e);
}

Result<void, PtyError> KeeperPty::write_input(std::string bytes) {
  return offer(pk::encode(pk::kInput, bytes), true);
}

std::atomic<uint64_t> e2e_drop_resize_frame::DROPPED{0};

Result<void, PtyError> KeeperPty::resize(uint16_t rows, uint16_t cols) {
  // In end-to-end runs, the first n resizes of the whole process are swallowed yet reported as
  // sent. A switch value of 2 drops the calls that see the counter at 0 and 1 and lets the third
  // through; a value that is no number counts as 1.
  if (e2e_on()) {
    if (auto raw = env::operator_switch("JIV_E2E_DROP_RESIZE_FRAME")) {
      const uint64_t n = text::parse_decimal<uint64_t>(*raw).value_or(1);
      if (e2e_drop_resize_frame::DROPPED.fetch_add(1) < n) return {};
    }
  }
  return offer(pk::encode_size(pk::kResize, rows, cols));
}

// Asks the keeper to end its child, then waits up to two seconds for the reader thread to set the
// exit flag. If the frame cannot be queued, it returns at once.
void KeeperPty::kill() {
  if (!offer(pk::encode(pk::kEndChild))) return;
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (!child_exited_->load() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
}

// The flag set by the reader thread decides first. Without a known pid the child counts as alive
// until that flag is set; otherwise signal 0 tests for the process without disturbing it.
bool KeeperPty::is_child_alive() const {
  if (child_exited_->load()) return false;
  if (!child_pid_) return true;
  return ::kill(*child_pid_, 0) == 0;
}

// Takes over `fd` and starts two detached threads. They share the flags and the frame queue
// through shared pointers, so they may outlive the returned object.
std::unique_ptr<KeeperPty> wire_keeper(int fd, std::optional<int32_t> child_pid, const fs::path& socket, uint64_t pane,
                                       std::string unparsed, PaneChannels channels) {
  std::unique_ptr<KeeperPty> k(new KeeperPty());
  k->socket_ = socket;
  k->child_pid_ = child_pid;
  k->child_exited_ = std::make_shared<std::atomic<bool>>(false);
  k->gone_ = std::make_shared<std::atomic<bool>>(false);
  k->frames_ = std::make_shared<BoundedQueue<std::string>>(256);
  // Gives the reader a descriptor of its own, so each thread closes just the one it uses. If the
  // duplication fails, the reader skips its loop and goes straight to reporting the exit.
  int reader = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  std::thread([reader, pane, buf = std::move(unparsed), ch = channels, exited = k->child_exited_,
               gone = k->gone_]() mutable {
    name_thread("jiv-mux-keeper-reader");
    pk::Frame f;
    bool open = reader >= 0;
    while (open) {
      // The buffer is examined before the first read, so frames left over from the handshake are
      // delivered ahead of new ones.
      Front r = take_front(buf, f);
      if (r == Front::skip) continue;
      if (r == Front::more) {
        char chunk[8192];
        ssize_t n = ::read(reader, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (f.tag == pk::kOutput) {
        PaneChunk c;
        c.bytes = std::move(f.bytes);
        // Waits while the server's queue is full, which stops reading from the socket and in turn
        // slows the keeper. False means the queue was closed, and the reader ends.
        if (!ch.output->send({pane, std::move(c)})) break;
      } else if (f.tag == pk::kResized) {
        PaneChunk c;
        c.kind = PaneChunk::Size;
        c.rows = f.rows;
        c.cols = f.cols;
        if (!ch.output->send({pane, std::move(c)})) break;
      } else if (f.tag == pk::kExit) {
        exited->store(true);
        break;
      }
    }
    // Every way out of the loop counts as an exit: an exit frame, end of stream, a read error or a
    // closed output queue. The flags are set before the notice is queued, so whoever receives it
    // finds them set.
    exited->store(true);
    gone->store(true);
    if (e2e_on() && env::operator_switch("JIV_E2E_DROP_PTY_EXIT"))
      std::fprintf(stderr, "jiv mux e2e: deliberately dropped exit for pane %llu\n",
                   static_cast<unsigned long long>(pane));
    else
      (void)ch.exits->send(pane);
    if (reader >= 0) ::close(reader);
  }).detach();
  std::thread([fd, frames = k->frames_] {
    name_thread("jiv-mux-keeper-writer");
    while (auto frame = frames->recv())
      if (!send_all(fd, *frame)) break;
    // After a failed send this makes later offers return `closed` instead of piling up frames that
    // no thread will take.
    frames->close();
    ::close(fd);
  }).detach();
  return k;
}

namespace {

// Only a socket this user owns, inside this user's own panes directory, is a keeper to adopt.
std::optional<std::string> not_ours(const fs::path& socket) {
  struct stat st {};
  std::error_code ec;
  // Both directories are resolved before they are compared, so a different spelling or a symlinked
  // parent still matches.
  const fs::path dir = fs::weakly_canonical(keeper_dir(), ec);
  const fs::path parent = fs::weakly_canonical(socket.parent_path(), ec);
  if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid() && parent == dir)
    return std::nullopt;
  return "keeper socket " + socket.string() + " is not this user's own socket in " + keeper_dir().string();
}

std::optional<int32_t> child_pid_of(const json_text::Json& answer) {
  auto it = answer.find("child_pid");
  if (it == answer.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
  return static_cast<int32_t>(it->get<int64_t>());
}

// Only an explicit `false` means the seat was refused; a missing field or one of another type
// counts as subscribed.
bool subscribed(const json_text::Json& answer) {
  auto it = answer.find("subscriber");
  return !(it != answer.end() && it->is_boolean() && !it->get<bool>());
}

}  // namespace

// Retries only while the seat is taken: up to ten handshakes with 150 ms between them, closing the
// connection each time, before it gives `AdoptBusy`. A failed or unreachable keeper is returned on
// the spot.
Adoption adopt_keeper_socket(const fs::path& socket, uint64_t pane, PaneChannels channels) {
  if (auto refused = not_ours(socket)) return HandshakeFailed{*refused};
  for (int attempt = 1; attempt <= 10; ++attempt) {
    Handshake h = keeper_handshake(socket, true);
    if (auto* failed = std::get_if<HandshakeFailed>(&h)) return *failed;
    if (std::holds_alternative<Unreachable>(h)) return Unreachable{};
    auto& id = std::get<Identified>(h);
    if (!subscribed(id.answer)) {
      ::close(id.fd);
      if (attempt == 10) return AdoptBusy{};
      std::this_thread::sleep_for(milliseconds(150));
      continue;
    }
    auto k = wire_keeper(id.fd, child_pid_of(id.answer), socket, pane, std::move(id.unparsed), std::move(channels));
    Adopted a;
    a.shell = std::make_unique<PtyShell>(std::move(k));
    a.replay = std::move(id.replay);
    a.answer = std::move(id.answer);
    return a;
  }
  return AdoptBusy{};
}

// Asks for the identify answer alone and keeps no connection. The first field of `IdentifyMiss`
// tells the two failures apart: false when connecting failed, true when a connection gave no
// usable answer. The 750 ms limits apply to each send and read, not to the whole exchange.
Result<json_text::Json, IdentifyMiss> keeper_identify_answer(const fs::path& socket) {
  int err = 0;
  int fd = connect_once(socket, err);
  if (fd < 0) return Err(IdentifyMiss{false, std::strerror(err)});
  struct timeval tv {0, 750000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::optional<json_text::Json> out;
  if (send_all(fd, pk::encode(pk::kHello))) {
    std::string buf;
    pk::Frame f;
    for (bool done = false; !done;) {
      Front r = take_front(buf, f);
      if (r == Front::skip) continue;
      if (r == Front::frame) {
        if (f.tag != pk::kInfo) continue;
        auto j = json_text::Json::parse(f.bytes, nullptr, false);
        if (!j.is_discarded()) out = std::move(j);
        break;
      }
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) done = true;
      else buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The replay behind the answer is never read: closing frees the seat it may have taken.
  ::close(fd);
  if (!out) return Err(IdentifyMiss{true, {}});
  return std::move(*out);
}

std::optional<json_text::Json> keeper_identify(const fs::path& socket) {
  auto answer = keeper_identify_answer(socket);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// Finds this user's sockets named session, dash, pane number, ".sock", sorted by pane. A directory
// that cannot be read gives an empty list.
std::vector<std::pair<uint64_t, fs::path>> keeper_sockets(const std::string& session) {
  std::vector<std::pair<uint64_t, fs::path>> out;
  std::error_code ec;
  for (fs::directory_iterator it(keeper_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || name.size() <= 5 || !name.ends_with(".sock")) continue;
    const std::string stem = name.substr(0, name.size() - 5);
    // Splits at the last dash, so session names may contain dashes themselves: "dev-a-12.sock" is
    // pane 12 of session "dev-a".
    const auto dash = stem.rfind('-');
    if (dash == std::string::npos || stem.substr(0, dash) != session) continue;
    auto pane = text::parse_decimal<uint64_t>(stem.substr(dash + 1));
    if (!pane) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) continue;
    out.emplace_back(*pane, it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Launches a keeper, shakes hands with it and wires it up. From the launch until the wiring, each
// failure also ends the new keeper, so no process stays behind without an owner.
Result<std::pair<std::unique_ptr<PtyShell>, std::string>, PtyError> PtyShell::spawn_cmd_keeper_with_permit(
    const std::string& keeper_program, const std::vector<std::string>& argv, uint16_t rows, uint16_t cols,
    const std::optional<fs::path>& cwd, const std::string& session, uint64_t pane, PaneChannels channels,
    AdmissionPermit permit) {
  // Releases the permit on every path out, early errors included.
  struct Release {
    AdmissionPermit& p;
    ~Release() { p.release(); }
  } release{permit};
  if (argv.empty()) return Err(no_shell("empty argv"));
  if (auto refusal = fd_ceiling_refusal()) return Err(*refusal);
  if (auto made = mux_session::ensure_private_dir(keeper_dir()); !made)
    return Err(no_shell("create keeper directory: " + made.error().text));
  const fs::path socket = keeper_dir() / (session + "-" + std::to_string(pane) + ".sock");
  std::error_code ec;
  pty_child::Command cmd;
  cmd.program = keeper_program;
  // Whatever follows the closing "--" is the pane's own command line, so its flags are not
  // mistaken for the keeper's. A size of zero is raised to 1.
  cmd.args = {"--pane",
              "--sock",
              text::utf8_lossy(socket.string()),
              "--session",
              session,
              "--pane-key",
              std::to_string(pane),
              "--cwd",
              text::utf8_lossy(cwd ? cwd->string() : fs::temp_directory_path(ec).string()),
              "--rows",
              std::to_string(rows == 0 ? 1 : rows),
              "--cols",
              std::to_string(cols == 0 ? 1 : cols),
              "--"};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  Result<pid_t, pty_child::OsError> started = Err(pty_child::OsError{});
  {
    // The lock covers just the launch; holding it through the handshake would block other users of
    // the lock for seconds.
    std::lock_guard lock(pty_child::fork_lock());
    started = pty_child::spawn_detached(cmd);
  }
  if (!started) return Err(no_shell("cannot launch keeper " + keeper_program + ": " + started.error().text));
  const pid_t keeper = *started;
  Handshake h = keeper_handshake(socket, false);
  if (std::holds_alternative<Unreachable>(h)) {
    // The note is taken before the keeper is killed, so it tells how the keeper ended by itself
    // and not the SIGKILL sent next.
    std::string note = keeper_exit_note(keeper);
    end_failed_keeper(keeper);
    return Err(no_shell("keeper at " + socket.string() + " died before answering Identify (" + note +
                        "); its stderr carries the startup error - a keeper binary from before the pane lane exits "
                        "on the unknown flags (check JIV_AGENTS_WORKER_BIN and the binary pairing)"));
  }
  if (auto* failed = std::get_if<HandshakeFailed>(&h)) {
    std::string note = keeper_exit_note(keeper);
    end_failed_keeper(keeper);
    return Err(no_shell("keeper handshake: " + failed->message + "; " + note));
  }
  auto& id = std::get<Identified>(h);
  if (!subscribed(id.answer)) {
    ::close(id.fd);
    end_failed_keeper(keeper);
    return Err(no_shell("keeper at " + socket.string() + " is already subscribed by another client"));
  }
  auto child = child_pid_of(id.answer);
  if (child && !is_root_program(argv[0])) {
    if (auto recorded = permit.record_child(*child); !recorded) {
      ::close(id.fd);
      end_failed_keeper(keeper);
      return Err(no_shell("admission marker failed: " + recorded.error()));
    }
  }
  auto k = wire_keeper(id.fd, child, socket, pane, std::move(id.unparsed), std::move(channels));
  try {
    // Waits for the keeper in the background so that it does not remain a zombie. If no thread can
    // be started, the shell is returned all the same.
    std::thread([keeper] {
      name_thread("jiv-mux-keeper-waiter");
      while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return std::make_pair(std::make_unique<PtyShell>(std::move(k)), std::move(id.replay));
}

// This and the next three methods use the keeper whenever there is no local child, without testing
// it, so a shell must always hold one of the two.
Result<void, PtyError> PtyShell::write_input(std::string bytes) {
  if (auto* l = local()) return l->write_input(std::move(bytes));
  return keeper()->write_input(std::move(bytes));
}

Result<void, PtyError> PtyShell::resize(uint16_t rows, uint16_t cols, uint16_t px_width, uint16_t px_height) {
  if (auto* l = local()) return l->resize(rows, cols, px_width, px_height);
  // The resize frame carries only rows and columns, so the pixel sizes reach local children alone.
  return keeper()->resize(rows, cols);
}

void PtyShell::kill() {
  if (auto* l = local()) return l->kill();
  keeper()->kill();
}

bool PtyShell::is_child_alive() {
  if (auto* l = local()) return l->is_child_alive();
  return keeper()->is_child_alive();
}

// Goes one column wider and back, because a terminal signals its program only when the size really
// changes: 80 columns become 81, then 80. At 65535 adding one would wrap to 0, so the width is
// left as it is.
void PtyShell::nudge_winch(uint16_t rows, uint16_t cols) {
  const uint16_t wider = cols == 65535 ? 65535 : static_cast<uint16_t>(cols + 1);
  (void)resize(rows, wider, 0, 0);
  (void)resize(rows, cols, 0, 0);
}

}  // namespace jiv::mux_pty
