#include "daemon/runtime.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agents_config_daemon.h"
#include "daemon/dispatch.h"
#include "daemon/fleet_arms.h"
#include "daemon/lock_socket.h"
#include "daemon/registry_access.h"
#include "paths_daemon.h"
#include "process_proof.h"
#include "protocol.h"
#include "quiet_retire.h"
#include "test_run.h"
#include "version.h"

namespace jiv::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Socket = asio::local::stream_protocol::socket;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadLimit = 30s;
constexpr auto kTick = 5s;
constexpr auto kShutdownGrace = 5s;
constexpr auto kWriteLimit = 5s;
// The connections' I/O is light (one frame in, one out); handlers run on the
// blocking pool, which is sized by the cores. Few I/O threads keep the wake-ups
// of a round trip few.
constexpr unsigned kIoThreads = 2;

// State of one daemon run shared by the loop, the acceptor and the connections.
struct Loop {
  asio::io_context io;
  asio::thread_pool blocking{std::max(8u, std::thread::hardware_concurrency())};
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  std::shared_ptr<Ctx> ctx;
  std::atomic<size_t> in_flight{0};
  std::atomic<Clock::rep> last_activity{Clock::now().time_since_epoch().count()};
  std::atomic<bool> exiting{false};
  std::string exit_reason;
  std::optional<uint64_t> inode;
  bool sandbox = false;

  Clock::time_point activity() const { return Clock::time_point(Clock::duration(last_activity.load())); }
  void spawn_blocking(std::function<void()> fn) {
    asio::post(blocking, [fn = std::move(fn)]() {
      try {
        fn();
      } catch (...) {
        // A failed background job must never take the daemon down.
      }
    });
  }
};

awaitable<void> write_answer(Socket& sock, const protocol::Response& resp) {
  auto framed = protocol::frame(protocol::response_body(resp));
  if (!framed) co_return;  // an answer over the limit is not sent; the connection closes
  boost::system::error_code ec;
  co_await asio::async_write(sock, asio::buffer(framed->data(), 4), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(sock, asio::buffer(framed->data() + 4, framed->size() - 4),
                             asio::redirect_error(use_awaitable, ec));
}

// Reads one frame. The body grows with the bytes that arrive, so a peer that
// announces 16 MiB and sends nothing costs one small buffer, not 16 MiB.
awaitable<std::optional<Result<std::string, protocol::ProtocolError>>> read_frame(Socket& sock) {
  unsigned char header[4];
  boost::system::error_code ec;
  co_await asio::async_read(sock, asio::buffer(header, 4), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;  // closed or timed out: nothing is answered
  auto len = protocol::header_length(header);
  if (!len) co_return Result<std::string, protocol::ProtocolError>(Err(len.error()));
  std::string body;
  body.reserve(std::min<size_t>(*len, 64 * 1024));
  char chunk[64 * 1024];
  while (body.size() < *len) {
    size_t want = std::min(sizeof chunk, *len - body.size());
    size_t n = co_await sock.async_read_some(asio::buffer(chunk, want), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::nullopt;
    body.append(chunk, n);
  }
  co_return Result<std::string, protocol::ProtocolError>(std::move(body));
}

// Answers on the connection with a bounded blocking write. Only the blocking
// pool calls this, after the connection's own reads are over.
void write_answer_blocking(Socket& sock, const protocol::Response& resp) {
  // An answer over the frame limit is not sent; the connection just closes.
  (void)protocol::write_frame(sock.native_handle(), protocol::response_body(resp), Clock::now() + kWriteLimit);
}

// Runs an agent method on the blocking pool and answers from there: the
// handler reads files and stores, so it never runs on the executor, and the
// answer needs no further hop back.
awaitable<void> run_agent_method(Loop& loop, Socket& sock, const protocol::Request& req) {
  auto ctx = loop.ctx;
  co_await asio::post(loop.blocking, use_awaitable);
  protocol::Response answer;
  try {
    answer = dispatch_agent(*ctx, req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv-agents-daemon: %s handler failed: %s\n", req.method.c_str(), e.what());
    answer = protocol::Response::err(req.id, protocol::ErrorCode::internal, "handler task panicked");
  }
  write_answer_blocking(sock, answer);
}

// The read limit of a connection. Its timer may fire on any I/O thread while
// the connection's coroutine runs on another, so it never touches the socket
// object: it shuts the descriptor down (the pending read then ends), and only
// while the connection says it is still reading.
struct ReadLimit {
  std::mutex lock;
  bool reading = true;
  int fd = -1;
  void end() {
    std::lock_guard<std::mutex> g(lock);
    reading = false;
  }
};

awaitable<void> serve_connection(Loop& loop, Socket sock) {
  auto exec = co_await asio::this_coro::executor;
  auto limit = std::make_shared<ReadLimit>();
  limit->fd = sock.native_handle();
  asio::steady_timer deadline(exec);
  deadline.expires_after(kReadLimit);
  deadline.async_wait([limit](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard<std::mutex> g(limit->lock);
    if (limit->reading) ::shutdown(limit->fd, SHUT_RDWR);
  });
  auto frame = co_await read_frame(sock);
  limit->end();
  deadline.cancel();
  if (!frame) co_return;
  protocol::Response answer;
  if (!*frame) {
    answer = protocol::Response::err(0, protocol::ErrorCode::malformed_frame, frame->error().display());
    co_await write_answer(sock, answer);
    co_return;
  }
  auto req = protocol::decode_request(**frame);
  if (!req) {
    answer = protocol::Response::err(0, protocol::ErrorCode::malformed_frame, req.error().display());
  } else if (req->method == "agent.logs") {
    answer = protocol::Response::err(req->id, protocol::ErrorCode::internal,
                                     "agent.logs: log following is not built into this jiv-agents-daemon yet");
  } else {
    switch (protocol::namespace_of(req->method)) {
      case protocol::Namespace::none:
        answer = protocol::Response::err(req->id, protocol::ErrorCode::unknown_method,
                                         "unknown namespace for method `" + req->method + "`");
        break;
      case protocol::Namespace::channel: {
        auto verb = protocol::verb_of(req->method).value_or("");
        if (verb == "register_channel" || verb == "unregister_channel" || verb == "push_to_channel")
          answer = protocol::Response::err(req->id, protocol::ErrorCode::internal,
                                           req->method + ": MCP channels are not built into this jiv-agents-daemon yet");
        else
          answer = protocol::Response::err(req->id, protocol::ErrorCode::unknown_method,
                                           "unknown channel verb in `" + req->method + "`");
        break;
      }
      case protocol::Namespace::agent: co_await run_agent_method(loop, sock, *req); co_return;
    }
  }
  co_await write_answer(sock, answer);
}

// One accept at a time: the coroutine that accepts a connection first hands
// the listener to a fresh accept coroutine and then serves its connection on
// the thread it is already on, so a request costs no hand-over before its read.
awaitable<void> accept_one(Loop& loop) {
  auto exec = co_await asio::this_coro::executor;
  for (;;) {
    if (loop.exiting.load()) co_return;
    // The cap: past it, new connections wait in the kernel's listen backlog.
    if (loop.in_flight.load() >= kMaxConnections) {
      asio::steady_timer backoff(exec);
      backoff.expires_after(5ms);
      boost::system::error_code ec;
      co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    boost::system::error_code ec;
    Socket sock(exec);
    co_await loop.acceptor->async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || loop.exiting.load()) co_return;
      continue;  // an accept error is dropped
    }
    loop.last_activity.store(Clock::now().time_since_epoch().count());
    loop.in_flight.fetch_add(1);
    asio::co_spawn(loop.io, accept_one(loop), asio::detached);
    try {
      co_await serve_connection(loop, std::move(sock));
    } catch (...) {
    }
    loop.in_flight.fetch_sub(1);
    co_return;
  }
}

void journal_shutdown(const Emitter& e, const std::string& reason) {
  emit_state(e, DaemonPhase::shutting_down);
  e.emit("daemon_shutting_down", Json{{"reason", reason}});
}

// Leaves the loop with a reason; the first caller wins.
void decide_exit(Loop& loop, const std::string& reason) {
  bool expected = false;
  if (!loop.exiting.compare_exchange_strong(expected, true)) return;
  loop.exit_reason = reason;
  boost::system::error_code ec;
  loop.acceptor->close(ec);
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
  while (!loop.exiting.load()) {
    // Socket check.
    if (loop.inode && !socket_inode_matches(ctx.home.supervisor_sock(), *loop.inode)) {
      ctx.emitter.emit("daemon_socket_lost", Json{{"reason", "socket path no longer resolves to our bound inode"}});
      journal_shutdown(ctx.emitter, "socket-lost");
      decide_exit(loop, "socket-lost");
      break;
    }
    if (arms) arms->tick(loop.ctx, spawn);
    bool drive_active = false;  // the backlog drive sets this while it has work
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
          decide_exit(loop, reason);
          break;
        }
      }
    }
    timer.expires_after(kTick);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  boost::system::error_code ec;
  signals.cancel(ec);
}

}  // namespace

Result<void, DaemonError> run(paths::AgentsHome home, DaemonOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  Emitter emitter{home.events_jsonl(), "daemon"};

  if (auto reg = load_registry_asserted(home.registry_json()); !reg)
    return Err(DaemonError{DaemonError::Kind::state, reg.error().message(), {}});
  if (auto e = paths::ensure_root(home)) return Err(DaemonError{DaemonError::Kind::io, e.message(), {}});
  if (auto t = flock_self_test(home); !t) return Err(t.error());
  auto bound = bind_supervisor_socket(home);
  if (!bound) {
    if (bound.error().kind == DaemonError::Kind::already_serving) return {};
    return Err(bound.error());
  }

  // The loop lives until the process ends: blocking jobs that outlive the
  // shutdown grace are abandoned with it, never waited for.
  Loop& loop = *new Loop;
  loop.inode = inode_of(home.supervisor_sock());
  emit_state(emitter, DaemonPhase::recovering);
  std::error_code cwd_ec;
  auto workdir = std::filesystem::current_path(cwd_ec);
  if (cwd_ec) workdir = home.path();
  bool destructive = agents_config::startup_destructive_recovery_enabled(workdir);

  auto started = Clock::now();
  auto exe = drift::ExeFingerprint::current();
  if (!exe) emitter.emit("daemon_exe_fingerprint_unavailable", Json::object());
  auto pid_start = process_start_time(static_cast<uint32_t>(::getpid()));
  Json started_data = Json::object();
  started_data["pid"] = static_cast<uint64_t>(::getpid());
  started_data["version"] = std::string(version::text());
  started_data["recovered_drives"] = 0;
  started_data["recovery_mode"] = destructive ? "destructive" : "preserve";
  started_data["interrupted_write_temps"] = 0;
  emitter.emit("daemon_started", started_data);
  emit_state(emitter, DaemonPhase::serving);

  loop.ctx = std::make_shared<Ctx>(Ctx{pid_start, home, emitter, options, exe, started});
  loop.sandbox = paths::is_sandbox(home) || test_run::sandbox_owner_from_env().has_value();
  emitter.emit("daemon_fleet_scope",
               Json{{"scope", loop.sandbox ? "sandbox" : "shared"}, {"home", home.path().string()}});

  asio::signal_set signals(loop.io);
  boost::system::error_code sig_ec;
  signals.add(SIGTERM, sig_ec);
  if (sig_ec) return Err(DaemonError{DaemonError::Kind::io, sig_ec.message(), {}});

  loop.acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(loop.io);
  boost::system::error_code assign_ec;
  loop.acceptor->assign(asio::local::stream_protocol(), bound->release_listener(), assign_ec);
  if (assign_ec) return Err(DaemonError{DaemonError::Kind::io, assign_ec.message(), {}});

  signals.async_wait([&loop, &emitter](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (loop.exiting.load()) return;
    journal_shutdown(emitter, "sigterm");
    decide_exit(loop, "sigterm");
  });
  asio::co_spawn(loop.io, accept_one(loop), asio::detached);
  asio::co_spawn(loop.io, tick_loop(loop, signals), asio::detached);

  // The runtime: the I/O threads; blocking work has its own pool.
  std::vector<std::thread> workers;
  unsigned n = kIoThreads;
  auto guard = asio::make_work_guard(loop.io);
  for (unsigned i = 0; i < n; ++i) workers.emplace_back([&loop]() { loop.io.run(); });
  while (!loop.exiting.load()) std::this_thread::sleep_for(20ms);

  // Exit: leave the socket to whoever owns it now; remove it only while it is ours.
  std::string reason = loop.exit_reason;
  if (!loop.inode || socket_inode_matches(home.supervisor_sock(), *loop.inode)) {
    std::error_code ec;
    std::filesystem::remove(home.supervisor_sock(), ec);
  }
  emit_state(emitter, DaemonPhase::exited);
  emitter.emit("daemon_exited", quiet_retire::daemon_exited_payload(reason));
  bound->close_lock();
  boost::system::error_code ec;
  signals.cancel(ec);

  // Connections still in flight get the shutdown grace, then the runtime stops.
  auto grace_end = Clock::now() + kShutdownGrace;
  while (loop.in_flight.load() != 0 && Clock::now() < grace_end) std::this_thread::sleep_for(10ms);
  guard.reset();
  loop.io.stop();
  for (auto& w : workers) w.join();
  loop.blocking.stop();
  return {};
}

}  // namespace jiv::daemon
