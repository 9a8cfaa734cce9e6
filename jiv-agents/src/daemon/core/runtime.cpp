#include "daemon/core/runtime.h"
#include "daemon/lanes/thread_actors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include "store/store_conn/store_conn.h"
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/time_text/time_text.h"
#include "base/version/version.h"
#include "config/agents_config/agents_config_daemon.h"
#include "daemon/active_backlog/supervisor.h"
#include "daemon/channels/channels.h"
#include "daemon/context/registry_access.h"
#include "daemon/logs/logs_follow.h"
#include "daemon/core/exit_decision.h"
#include "daemon/fleet_arms/fleet_arms.h"
#include "daemon/core/frame_memory.h"
#include "daemon/core/lock_socket.h"
#include "daemon/core/method_table.h"
#include "os/owner_lease/owner_lease.h"
#include "daemon/core/quiet_retire.h"
#include "daemon/core/stop_signals.h"
#include "daemon/core/waiting_readers.h"
#include "daemon/lane_ask/recovery.h"
#include "daemon/lane_ask/thread_ops.h"
#include "daemon/reconcile/startup.h"
#include "daemon/reports/report.h"
#include "daemon/recovery/startup_recovery.h"
#include "daemon/revival/boot_revival.h"
#include "home/paths/paths_daemon.h"
#include "evidence/truth_probe/truth_probe.h"
#include "journal/event_store/append.h"
#include "os/file_id/file_id.h"
#include "os/process_proof/process_proof.h"
#include "protocol/wire/protocol.h"
#include "registry/state/store_reset.h"
#include "telemetry/otel_receiver/otel_receiver.h"

namespace jiv::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadLimit = 30s;
constexpr auto kShutdownGrace = 5s;
constexpr auto kWriteLimit = 5s;
// Connections are accepted by plain threads blocked in accept(): the kernel
// wakes exactly one of them per connection, which then reads, answers and
// closes it itself when nothing blocking is asked, with no hand-over between
// threads. The event loop serves only the connections whose frame has not
// arrived at accept, plus the tick and the signals.
unsigned accept_thread_count() { return std::clamp(std::thread::hardware_concurrency(), 4u, 16u); }
constexpr unsigned kIoThreads = 2;
// What the connections whose frame has not fully arrived may hold between
// them: sixteen largest frames. Past it the oldest of them are closed, so slow
// senders of large frames cannot hold every waiting slot at 16 MiB each.
constexpr size_t kWaitingBytes = 16 * size_t{protocol::kMaxFrame};
// How long a blocked accept waits before it looks at the exit flag again (the
// exit also shuts the listener down, which ends every wait at once).
constexpr auto kAcceptPoll = 1s;
// How long an accepting thread waits for the first bytes of a connection before
// the event loop takes it over; short enough that idle connections cannot hold
// the acceptors.
constexpr int kFirstBytesWaitMs = 1;

// State of one daemon run shared by the loop, the acceptors and the connections.
struct Loop {
  asio::io_context io;
  asio::thread_pool blocking{std::max(8u, std::thread::hardware_concurrency())};
  int listener = -1;
  std::shared_ptr<Ctx> ctx;
  std::atomic<size_t> in_flight{0};
  WaitingReaders waiting{kMaxConnections, kWaitingBytes};
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
  ExitDecision exit;
  std::optional<uint64_t> inode;
  bool sandbox = false;
  // Shared with the backlog drive: it keeps busy set while it has work; the
  // daemon sets stop at shutdown, which every drive loop sees within a slice.
  std::shared_ptr<std::atomic<bool>> drive_busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> drive_stop = std::make_shared<std::atomic<bool>>(false);
  active_backlog::drive::TaskHandle drive;
  // The OTLP log receiver's stop flag; null when none was started.
  otel_ingest::receiver::StopFlag otel_stop;

  Clock::time_point activity() const { return Clock::time_point(Clock::duration(last_activity.load())); }
  void spawn_blocking(std::function<void()> fn) {
    asio::post(blocking, [fn = std::move(fn)]() {
      // A failed background job must never take the daemon down: it is logged and the daemon goes on.
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "jiv-agents-daemon: background job failed: %s\n", e.what());
      } catch (...) {
        std::fputs("jiv-agents-daemon: background job failed with a non-standard exception\n", stderr);
      }
    });
  }
};

// Sends what the socket takes at once; the bytes sent, or nothing on an error.
std::optional<size_t> send_now(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return std::nullopt;
  }
  return done;
}

// The end of a connection: its descriptor closed and its slot under the cap freed.
void close_connection(Loop& loop, int fd) {
  ::close(fd);
  loop.in_flight.fetch_sub(1);
}

// Finishes writing a framed answer under the bounded write, then closes. It
// runs on the event loop, so a peer that does not read its answer holds only
// the answer's bytes until the write limit, never a thread.
awaitable<void> finish_write(Loop& loop, int fd, std::string framed, size_t sent, std::shared_ptr<void> memory) {
  auto exec = co_await asio::this_coro::executor;
  Socket sock(exec);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    close_connection(loop, fd);
    co_return;
  }
  auto limit = std::make_shared<IoLimit>();
  limit->fd = fd;
  asio::steady_timer deadline(exec);
  deadline.expires_after(kWriteLimit);
  deadline.async_wait([limit](const boost::system::error_code& ec) {
    if (!ec) limit->cut();
  });
  co_await asio::async_write(sock, asio::buffer(framed.data() + sent, framed.size() - sent),
                             asio::redirect_error(use_awaitable, ec));
  limit->end();
  deadline.cancel();
  std::string().swap(framed);
  memory.reset();
  boost::system::error_code release_ec;
  sock.release(release_ec);
  if (release_ec) {  // the socket object still owns the descriptor and closes it
    loop.in_flight.fetch_sub(1);
    co_return;
  }
  close_connection(loop, fd);
}

// The answer to a request that could not be served because memory ran out.
protocol::Response out_of_memory(uint64_t id) {
  return protocol::Response::err(id, protocol::ErrorCode::internal, "out of memory while serving the request");
}

// The end of a connection's task on the event loop. What escapes it (the
// runtime failing to allocate its own state) is logged; it must never reach
// the loop's threads, where it would end the daemon.
void task_ended(std::exception_ptr failure) noexcept {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: a connection's task failed: %s\n", e.what());
  } catch (...) {
    std::fputs("jiv-agents-daemon: a connection's task failed with a non-standard exception\n", stderr);
  }
}

// Answers and closes. The framed answer (header, then body) is written as far
// as the socket takes it without waiting, in one send: for an answer that fits
// the socket buffer that is all of it, and the peer, which reads the header and
// then the body, finds both there at once instead of waking for each. Whatever
// is left is finished on the event loop under the bounded write, so no thread
// ever waits on a peer that does not read. `memory` is held until the answer
// is written.
void answer_and_close(Loop& loop, int fd, const protocol::Response& resp, std::shared_ptr<void> memory = nullptr) {
  Result<std::string, protocol::ProtocolError> framed = Err(protocol::ProtocolError{});
  try {
    framed = protocol::framed_response(resp);
  } catch (const std::bad_alloc&) {
    // Not even the answer fits: the short refusal is tried once, else the connection just closes.
    try {
      framed = protocol::framed_response(out_of_memory(resp.id));
    } catch (const std::bad_alloc&) {
      return close_connection(loop, fd);
    }
  }
  if (!framed) return close_connection(loop, fd);  // over the limit: not sent, the connection closes
  auto sent_now = send_now(fd, framed->data(), framed->size());
  if (!sent_now) return close_connection(loop, fd);
  size_t sent = *sent_now;
  if (sent == framed->size()) return close_connection(loop, fd);
  try {
    asio::co_spawn(loop.io, finish_write(loop, fd, std::move(*framed), sent, std::move(memory)), task_ended);
  } catch (const std::bad_alloc&) {
    close_connection(loop, fd);  // part of the answer is out: nothing else can be said on it
  }
}

// The out-of-memory answer, when even that cannot be built the connection just closes.
void answer_out_of_memory(Loop& loop, int fd, uint64_t id) noexcept {
  try {
    answer_and_close(loop, fd, out_of_memory(id));
  } catch (...) {
    close_connection(loop, fd);
  }
}

// The request-handler boundary: whatever a handler (or a library under it)
// throws is logged and answered as `internal`, so one request's failure never
// reaches the connection server.
template <class Handler>
auto answer_guarded(const protocol::Request& req, Handler&& handler) -> decltype(handler()) {
  try {
    return handler();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: %s handler failed: %s\n", req.method.c_str(), e.what());
    return protocol::Response::err(req.id, protocol::ErrorCode::internal, "handler task panicked");
  }
}

// Runs an agent method on the blocking pool and answers from there: the
// handler reads files and stores, so it never runs on an I/O thread, and the
// answer needs no further hop back.
using BlockingHandler = protocol::Response (*)(const Ctx&, const protocol::Request&);

void run_blocking_method(Loop& loop, int fd, protocol::Request req, std::shared_ptr<void> memory,
                         BlockingHandler handler) {
  asio::post(loop.blocking, [&loop, fd, ctx = loop.ctx, req = std::move(req), memory = std::move(memory),
                             handler]() mutable {
    static thread_local store_conn::KeepOpen keep_for_thread;
    (void)registry_store::take_reset_note();
    protocol::Response answer = answer_guarded(req, [&] { return handler(*ctx, req); });
    answer.warning = registry_store::take_reset_note();
    req = protocol::Request{};  // the request's memory goes before its answer is written
    answer_and_close(loop, fd, answer, std::move(memory));
  });
}

// Routes one read frame and answers it: at once on this thread when the answer
// needs no blocking work (every refusal, and the agent verbs that answer from
// memory), else on the blocking pool. The connection is closed either way.
// `memory` is held while the frame's decoded request and its answer live.
void route_frame(Loop& loop, int fd, const Result<std::string_view, protocol::ProtocolError>& frame,
                 std::shared_ptr<void>& memory, uint64_t& id) {
  if (!frame)
    return answer_and_close(loop, fd,
                            protocol::Response::err(0, protocol::ErrorCode::malformed_frame, frame.error().message()));
  auto req = protocol::decode_request(*frame);
  if (!req)
    return answer_and_close(loop, fd,
                            protocol::Response::err(0, protocol::ErrorCode::malformed_frame, req.error().message()));
  if (req->method == "agent.logs") {
    // The follow owns the connection from here; its slot under the cap is freed when it closes.
    asio::post(loop.blocking, [&loop, fd, ctx = loop.ctx, req = std::move(*req), memory = std::move(memory)]() mutable {
      memory.reset();
      logs::handle_logs(loop.io, fd, ctx->home, req, [&loop] { loop.in_flight.fetch_sub(1); });
    });
    return;
  }
  id = req->id;
  switch (protocol::namespace_of(req->method)) {
    case protocol::Namespace::none:
      return answer_and_close(loop, fd,
                              protocol::Response::err(req->id, protocol::ErrorCode::unknown_method,
                                                      "unknown namespace for method `" + req->method + "`"));
    case protocol::Namespace::channel: {
      auto verb = protocol::verb_of(req->method).value_or("");
      if (verb == "register_channel" || verb == "unregister_channel" || verb == "push_to_channel")
        return run_blocking_method(loop, fd, std::move(*req), std::move(memory), dispatch_channel);
      return answer_and_close(loop, fd,
                              protocol::Response::err(req->id, protocol::ErrorCode::unknown_method,
                                                      "unknown channel verb in `" + req->method + "`"));
    }
    case protocol::Namespace::agent:
      break;
  }
  std::optional<protocol::Response> quick;
  // What the handler's registry read left here is the store's reset warning,
  // carried in the answer so the client need not open the store to say it.
  (void)registry_store::take_reset_note();
  try {
    quick = dispatch_agent_quick(*loop.ctx, *req);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: %s handler failed: %s\n", req->method.c_str(), e.what());
    quick = protocol::Response::err(req->id, protocol::ErrorCode::internal, "handler task panicked");
  }
  if (quick) {
    quick->warning = registry_store::take_reset_note();
    return answer_and_close(loop, fd, *quick, std::move(memory));
  }
  run_blocking_method(loop, fd, std::move(*req), std::move(memory), dispatch_agent);
}

// Routes one frame; memory running out on the way is the request's `internal`
// answer (id 0 while the request is not decoded), never the end of the daemon.
void route(Loop& loop, int fd, const Result<std::string_view, protocol::ProtocolError>& frame,
           std::shared_ptr<void> memory) {
  uint64_t id = 0;
  try {
    route_frame(loop, fd, frame, memory, id);
  } catch (const std::bad_alloc&) {
    std::fputs("jiv-agents-daemon: out of memory while serving a request\n", stderr);
    answer_out_of_memory(loop, fd, id);
  }
}

// What one frame read so far gives: the whole frame (body or its error), or
// the need to wait for more bytes. The body is a view into what was read.
std::optional<Result<std::string_view, protocol::ProtocolError>> complete_frame(const std::string& got) {
  using Frame = Result<std::string_view, protocol::ProtocolError>;
  if (got.size() < 4) return std::nullopt;
  auto len = protocol::header_length(reinterpret_cast<const unsigned char*>(got.data()));
  if (!len) return Frame(Err(len.error()));
  if (got.size() - 4 < *len) return std::nullopt;
  return Frame(std::string_view(got).substr(4, *len));
}

// Grows a frame's buffer by `more` bytes, doubling but never past the frame's
// end (`whole` bytes, header included), so that it holds what arrived and no
// more than the frame itself.
void grow_for(std::string& got, size_t more, size_t whole) {
  size_t need = got.size() + more;
  if (got.capacity() < need) {
    // A fresh buffer: reserve on the old one would at least double it, past the frame's end.
    std::string bigger;
    bigger.reserve(std::max(need, std::min(whole, got.capacity() * 2)));
    bigger.append(got);
    got.swap(bigger);
  }
  got.resize(need);
}

// Reads the rest of a frame that had not fully arrived at accept, under the
// 30-second limit that began then. The connection holds only the bytes that
// arrived: it waits for readability and then takes what is there, so a peer
// that announces 16 MiB and sends nothing costs no buffer at all. While it
// waits it is one of the waiting readers, and the oldest of those is closed
// when too many wait.
awaitable<void> serve_connection(Loop& loop, int fd, std::string first, Clock::time_point read_end) {
  auto exec = co_await asio::this_coro::executor;
  std::shared_ptr<void> memory;  // declared before the buffer, so released after it
  std::string got = std::move(first);
  Socket sock(exec);
  boost::system::error_code ec;
  std::shared_ptr<IoLimit> limit;
  std::optional<uint64_t> waiting_key;
  asio::steady_timer deadline(exec);
  std::optional<Result<std::string_view, protocol::ProtocolError>> frame;
  bool assigned = false, out_of_memory_met = false;
  try {
    sock.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
      close_connection(loop, fd);
      co_return;
    }
    assigned = true;
    limit = std::make_shared<IoLimit>();
    limit->fd = fd;
    waiting_key = loop.waiting.add(limit);
    loop.waiting.hold(*waiting_key, got.capacity());
    deadline.expires_at(read_end);
    deadline.async_wait([limit](const boost::system::error_code& ec) {
      if (!ec) limit->cut();
    });
    for (;;) {
      frame = complete_frame(got);
      if (frame) break;
      size_t whole = 4;
      if (got.size() >= 4) whole += *protocol::header_length(reinterpret_cast<const unsigned char*>(got.data()));
      co_await sock.async_wait(Socket::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      int ready = 0;
      if (::ioctl(fd, FIONREAD, &ready) != 0) break;
      size_t take = std::min(whole - got.size(), std::max<size_t>(static_cast<size_t>(ready), 1));
      size_t before = got.size();
      grow_for(got, take, whole);
      ssize_t n;
      do n = ::recv(fd, got.data() + before, take, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      got.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        loop.waiting.hold(*waiting_key, got.capacity());
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      break;  // closed, cut off or failed: nothing is answered
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_met = true;
  }
  if (limit) limit->end();
  if (waiting_key) loop.waiting.remove(*waiting_key);
  deadline.cancel();
  boost::system::error_code release_ec;
  if (assigned) sock.release(release_ec);
  if (release_ec) {  // the socket object still owns the descriptor and closes it
    loop.in_flight.fetch_sub(1);
    co_return;
  }
  if (out_of_memory_met) {
    std::string().swap(got);
    std::fputs("jiv-agents-daemon: out of memory while reading a request\n", stderr);
    answer_out_of_memory(loop, fd, 0);
    co_return;
  }
  if (!frame) {
    close_connection(loop, fd);
    co_return;
  }
  memory = hold_frame_memory(got.size());
  route(loop, fd, *frame, memory);
}

// Serves one accepted connection. A client sends its frame right after it
// connects, so it has usually arrived already, or does within a moment: it is
// then read with one call and answered on the spot; otherwise the event loop
// waits for the rest.
void serve_accepted(Loop& loop, int fd) {
  auto read_end = Clock::now() + kReadLimit;
  std::string got;
  char buf[64 * 1024];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    // Accept often wins the race with the client's first write by microseconds;
    // a short wait here saves handing the connection to the event loop.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kFirstBytesWaitMs) > 0) {
      do n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
    }
  }
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
    return close_connection(loop, fd);  // closed or failed before a frame: nothing is answered
  try {
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
    // A frame read whole here fits one receive buffer: never a large one.
    if (auto frame = complete_frame(got)) return route(loop, fd, *frame, nullptr);
    asio::co_spawn(loop.io, serve_connection(loop, fd, std::move(got), read_end), task_ended);
  } catch (const std::bad_alloc&) {
    std::fputs("jiv-agents-daemon: out of memory while reading a request\n", stderr);
    answer_out_of_memory(loop, fd, 0);
  }
}

// One accepting thread. It runs until the exit is decided.
void accept_thread(Loop& loop) {
  while (!loop.exit.decided()) {
    // Every connection is accepted at once: idle ones are bounded by closing
    // the oldest waiting reader, so none can keep a ready client in the backlog.
    int fd = ::accept4(loop.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (loop.exit.decided() || errno == EBADF || errno == EINVAL) return;  // the listener is shut down
      // Out of descriptors: the connection that has waited longest for its
      // frame makes room for the one in the backlog.
      if ((errno == EMFILE || errno == ENFILE) && loop.waiting.cut_oldest()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      // Any other accept error (descriptors exhausted and the like) is dropped;
      // a short pause keeps a persistent one from spinning the thread.
      std::this_thread::sleep_for(5ms);
      continue;
    }
    loop.last_activity.store(Clock::now().time_since_epoch().count());
    loop.in_flight.fetch_add(1);
    if (loop.exit.decided()) {  // taken in the moment the exit was decided: not served
      close_connection(loop, fd);
      return;
    }
    // The connection boundary: a failure while serving one connection is
    // logged, and the thread goes on accepting.
    try {
      serve_accepted(loop, fd);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "jiv-agents-daemon: serving a connection failed: %s\n", e.what());
    } catch (...) {
      std::fputs("jiv-agents-daemon: serving a connection failed with a non-standard exception\n", stderr);
    }
  }
}

void journal_shutdown(const Emitter& e, const std::string& reason) {
  emit_state(e, DaemonPhase::shutting_down);
  e.emit("daemon_shutting_down", Json{{"reason", reason}});
}

// Leaves the loop with a reason; the first caller wins, and only its journal
// lines (`before`, ending with the shutdown line) are written.
void decide_exit(Loop& loop, const std::string& reason, const std::function<void()>& before) {
  if (!loop.exit.decide(reason, before)) return;
  // New connections are refused from now on, and every blocked accept ends.
  ::shutdown(loop.listener, SHUT_RDWR);
}

awaitable<void> tick_loop(Loop& loop, asio::signal_set& signals) {
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec);
  const Ctx& ctx = *loop.ctx;
  quiet_retire::Probe probe;
  quiet_retire::DriftFlag drift_flag;
  std::optional<FleetArms> arms;
  if (!loop.sandbox) arms.emplace(ctx.options);
  auto spawn = [&loop](std::function<void()> fn) { loop.spawn_blocking(std::move(fn)); };
  while (!loop.exit.decided()) {
    // Socket check.
    if (loop.inode && !socket_inode_matches(ctx.home.supervisor_sock(), *loop.inode)) {
      decide_exit(loop, "socket-lost", [&ctx] {
        ctx.emitter.emit("daemon_socket_lost", Json{{"reason", "socket path no longer resolves to our bound inode"}});
        journal_shutdown(ctx.emitter, "socket-lost");
      });
      break;
    }
    if (arms) arms->tick(loop.ctx, spawn);
    const bool drive_active = loop.drive_busy->load();
    auto [verdict, due] = drift_flag.tick(ctx.exe, spawn);
    bool drifted = verdict.value_or(false);
    auto activity = loop.activity();
    bool idle = Clock::now() - activity >= ctx.options.idle_exit;
    bool busy = drive_active || loop.in_flight.load() != 0;
    std::string reason = drifted ? "drift" : idle ? "idle" : "";
    if (!busy && !reason.empty()) {
      if (idle || (drifted && due)) probe.start(ctx.home, activity, spawn);
      if (auto v = probe.take()) {
        auto stamp = quiet_retire::registry_stamp(ctx.home);
        if (quiet_retire::probe_verdict_fresh(v->quiet, v->activity, loop.activity(), v->stamp, stamp)) {
          decide_exit(loop, reason, [&ctx, &reason] {
            if (reason == "drift" && ctx.exe) {
              if (drift::self_drift(*ctx.exe) == drift::Outcome::drift) {
                auto now_fp = drift::ExeFingerprint::of(ctx.exe->path);
                Json d = Json::object();
                d["running"] = ctx.exe->path.string();
                d["running_size"] = ctx.exe->size;
                d["on_disk"] = now_fp ? now_fp->path.string() : ctx.exe->path.string();
                d["on_disk_size"] = now_fp ? now_fp->size : 0;
                ctx.emitter.emit("daemon_drift_pending_exit", d);
              }
            }
            emit_state(ctx.emitter, DaemonPhase::idle_pending_exit);
            ctx.emitter.emit("daemon_idle_pending_exit", Json::object());
            journal_shutdown(ctx.emitter, reason);
          });
          break;
        }
      }
    }
    timer.expires_after(ctx.options.tick);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  boost::system::error_code ec;
  signals.cancel(ec);
}

// The checks before the lock is taken: the registry reads whole, the state root
// exists, and advisory locks work in the home.
Result<void, DaemonError> check_before_binding(const paths::AgentsHome& home) {
  auto reg = load_registry_asserted(home.registry_json());
  if (!reg) return Err(DaemonError::registry_state(std::move(reg).error()));
  // Rows that recorded a whole session id as their short id name no directory;
  // a failed healing is retried at the next start.
  if (std::any_of(reg->agents.begin(), reg->agents.end(), recovery::needs_short_id_healing))
    (void)recovery::heal_full_uuid_short_ids(home.registry_json());
  if (auto e = paths::ensure_root(home)) return Err(DaemonError(DaemonError::Kind::io, e.message()));
  return flock_self_test(home);
}

// Boot revival decides off the start-up path and respawns on its own thread;
// neither is waited for, and a thread that cannot start only skips the revival.
void start_boot_revival(const paths::AgentsHome& home) {
  try {
    std::thread([home]() {
      auto respawns = boot_revival::start(home, boot_revival::default_seams());
      if (respawns.joinable()) respawns.detach();
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "jiv-agents-daemon: boot revival skipped: %s\n", e.what());
  }
}

// Journals the start (recovering, daemon_started, serving) and builds the context
// every connection shares.
std::shared_ptr<Ctx> start_serving(const paths::AgentsHome& home, const DaemonOptions& options,
                                   const Emitter& emitter) {
  emit_state(emitter, DaemonPhase::recovering);
  std::error_code cwd_ec;
  auto workdir = std::filesystem::current_path(cwd_ec);
  if (cwd_ec) workdir = home.path();
  bool destructive = agents_config::startup_destructive_recovery_enabled(workdir);
  std::chrono::steady_clock::time_point started;
  std::optional<drift::ExeFingerprint> exe;
  std::optional<uint64_t> pid_start;
  {
    // The recovery journals one event per file or row it repairs: those and
    // the start that follows go in one commit, before the start-up reconcile.
    event_store::AppendBatch batch;
    recovery::RecoveryReport report;
    report.policy = destructive ? "destructive" : "preserve";
    if (auto reg = load_registry_asserted(home.registry_json()))
      report = recovery::recover_with_policy(
          home, *reg, [&emitter](const std::string& type, const Json& data) { emitter.emit(type, data); }, destructive,
          time_text::now());

    started = Clock::now();
    exe = drift::ExeFingerprint::current();
    if (!exe) emitter.emit("daemon_exe_fingerprint_unavailable", Json::object());
    pid_start = process_proof::process_start_time(static_cast<uint32_t>(::getpid()));
    Json started_data = Json::object();
    started_data["pid"] = static_cast<uint64_t>(::getpid());
    started_data["version"] = std::string(version::text());
    started_data["recovered_drives"] = report.cleared_drives.size();
    started_data["recovery_mode"] = report.policy;
    started_data["interrupted_write_temps"] = report.interrupted_temps.size();
    emitter.emit("daemon_started", started_data);
    emit_state(emitter, DaemonPhase::serving);
  }
  if (options.startup_reconcile)
    reconcile::start_startup_reconcile(home, emitter, [home]() { start_boot_revival(home); });
  auto ctx = std::make_shared<Ctx>(
      Ctx{pid_start, home, emitter, options, exe, started, std::make_shared<ThreadActorTable>()});
  ctx->flush_early_reports = &report::flush_buffered_inside_leg;
  return ctx;
}

// The listener blocks, so an accept waits in the kernel; its receive time-out
// bounds that wait.
Result<void, DaemonError> bound_accept_waits(int listener) {
  timeval poll_tv{std::chrono::duration_cast<std::chrono::seconds>(kAcceptPoll).count(), 0};
  int fl = ::fcntl(listener, F_GETFL);
  if (fl < 0 || ::fcntl(listener, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
      ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &poll_tv, sizeof poll_tv) != 0)
    return Err(DaemonError(DaemonError::Kind::io, std::strerror(errno)));
  return {};
}

// The runtime: the accepting threads, the event loop's threads, and the
// blocking pool (which the loop owns).
struct Threads {
  std::vector<std::thread> acceptors;
  std::vector<std::thread> workers;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

Threads start_threads(Loop& loop) {
  Threads t;
  for (unsigned i = 0; i < accept_thread_count(); ++i) t.acceptors.emplace_back([&loop]() { accept_thread(loop); });
  t.guard.emplace(asio::make_work_guard(loop.io));
  for (unsigned i = 0; i < kIoThreads; ++i) t.workers.emplace_back([&loop]() { loop.io.run(); });
  return t;
}

// The exit: the socket is left to whoever owns it now and removed only while it
// is ours; then the exit is journaled and the lock released.
void leave_the_socket(Loop& loop, const paths::AgentsHome& home, const Emitter& emitter, Bound& bound,
                      asio::signal_set& signals) {
  std::string reason = loop.exit.reason();
  if (!loop.inode || socket_inode_matches(home.supervisor_sock(), *loop.inode)) {
    std::error_code ec;
    std::filesystem::remove(home.supervisor_sock(), ec);
  }
  emit_state(emitter, DaemonPhase::exited);
  emitter.emit("daemon_exited", quiet_retire::daemon_exited_payload(reason));
  bound.close_lock();
  boost::system::error_code ec;
  signals.cancel(ec);
}

// Connections still in flight get the shutdown grace, then the runtime stops.
void stop_threads(Loop& loop, Threads& t) {
  auto grace_end = Clock::now() + kShutdownGrace;
  while (loop.in_flight.load() != 0 && Clock::now() < grace_end) std::this_thread::sleep_for(10ms);
  for (auto& a : t.acceptors) a.join();
  ::close(loop.listener);
  t.guard.reset();
  loop.io.stop();
  for (auto& w : t.workers) w.join();
  loop.blocking.stop();
}

}  // namespace

Result<void, DaemonError> run(paths::AgentsHome home, DaemonOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  map_large_blocks();
  Emitter emitter{home.events_jsonl(), "daemon"};

  JIV_TRY(check_before_binding(home));
  auto bound = bind_supervisor_socket(home);
  if (!bound) {
    // Another daemon already serves the home: this one leaves without an error.
    if (bound.error().kind == DaemonError::Kind::already_serving) return {};
    return Err(bound.error());
  }

  // The loop lives until the process ends: blocking jobs that outlive the
  // shutdown grace are abandoned with it, never waited for.
  Loop& loop = *new Loop;
  // The stop signals were blocked before binding; from here the handler takes
  // them, and one that arrived meanwhile is answered once the loop runs.
  asio::signal_set signals(loop.io);
  boost::system::error_code sig_ec;
  for (int s : kStopSignals) {
    signals.add(s, sig_ec);
    if (sig_ec) return Err(DaemonError(DaemonError::Kind::io, sig_ec.message()));
  }
  unblock_stop_signals();

  loop.inode = file_id::inode(home.supervisor_sock());
  loop.ctx = start_serving(home, options, emitter);
  // Truth answers say "warming" for sessions not yet read until this pass ends.
  truth_probe::start_daemon_warm(home.path());
  lane_ask::install_codex_thread_ops();
  lane_ask::schedule_codex_thread_recovery(loop.ctx);
  loop.sandbox = paths::is_sandbox(home) || test_run::sandbox_owner_from_env().has_value();
  emitter.emit("daemon_fleet_scope",
               Json{{"scope", loop.sandbox ? "sandbox" : "shared"}, {"home", home.path().string()}});

  loop.drive = active_backlog::drive::spawn_for_daemon(home, loop.sandbox, loop.drive_busy, loop.drive_stop,
                                                       loop.io.get_executor(), loop.blocking.get_executor());

  loop.otel_stop = otel_ingest::receiver::spawn_for_daemon(
      home.path(), loop.sandbox, {loop.io.get_executor(), loop.blocking.get_executor()});

  loop.listener = bound->release_listener();
  JIV_TRY(bound_accept_waits(loop.listener));

  signals.async_wait([&loop, &emitter](const boost::system::error_code& ec, int) {
    if (ec) return;
    decide_exit(loop, "sigterm", [&emitter] { journal_shutdown(emitter, "sigterm"); });
  });
  asio::co_spawn(loop.io, tick_loop(loop, signals), asio::detached);

  Threads threads = start_threads(loop);
  loop.exit.wait();
  loop.drive_stop->store(true);
  loop.drive->aborted.store(true);
  if (loop.otel_stop) loop.otel_stop->store(true);
  leave_the_socket(loop, home, emitter, *bound, signals);
  stop_threads(loop, threads);
  return {};
}

}  // namespace jiv::daemon
