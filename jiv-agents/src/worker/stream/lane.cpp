#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/recovery/agent_state.h"
#include "home/paths/paths.h"
#include "home/paths/paths_daemon.h"
#include "worker/stream/exit_records.h"
#include "worker/stream/requests.h"
#include "worker/stream/session.h"

namespace jiv::stream_worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

std::string StreamWorkerError::message() const {
  switch (kind) {
    case Kind::config: return "stream worker config: no provider argv given";
    case Kind::spawn: return "spawn failed: " + detail;
    case Kind::io: return "io: " + detail;
    case Kind::state: return "state: " + detail;
  }
  return detail;
}

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

enum class Outcome { keep_running, shutdown, idle_released, signalled };

bool peer_is_own_user(stream_protocol::socket& s) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Serves one connection until it ends. Every wait for a request is bounded by
// 250 ms, after which the checks the lane's tick would make are made here.
awaitable<Outcome> serve_connection(stream_protocol::socket sock, StreamSession& session, Clock::duration idle,
                                    asio::signal_set& signals) {
  asio::steady_timer timer(sock.get_executor());
  std::string in;
  char buf[65536];
  for (;;) {
    // A whole request may already be buffered.
    if (in.size() >= 4) {
      const uint32_t len = le32(in.data());
      if (len > protocol::kMaxFrame) co_return Outcome::keep_running;
      if (in.size() >= 4 + std::size_t(len)) {
        auto req = protocol::decode_request(std::string_view(in).substr(4, len));
        in.erase(0, 4 + std::size_t(len));
        if (!req) co_return Outcome::keep_running;
        Handled h = handle(session, *req);
        auto framed = h.framed();
        if (!framed) co_return h.stop ? Outcome::shutdown : Outcome::keep_running;
        // A client that stops reading must not keep a signal from ending the lane.
        auto sent = co_await (asio::async_write(sock, asio::buffer(*framed), tok) || signals.async_wait(tok));
        if (sent.index() == 1) co_return Outcome::signalled;
        auto [ec, n] = std::get<0>(sent);
        if (ec || n != framed->size()) co_return h.stop ? Outcome::shutdown : Outcome::keep_running;
        if (h.stop) co_return Outcome::shutdown;
        continue;
      }
    }
    timer.expires_after(kTick);
    auto got = co_await (sock.async_read_some(asio::buffer(buf), tok) || timer.async_wait(tok) ||
                         signals.async_wait(tok));
    if (got.index() == 2) co_return Outcome::signalled;
    if (got.index() == 1) {
      if (session.stdout_closed() && !session.is_child_alive()) co_return Outcome::keep_running;
      if (session.is_idle(idle)) co_return Outcome::idle_released;
      continue;
    }
    auto [ec, n] = std::get<0>(got);
    if (ec || n == 0) co_return Outcome::keep_running;
    in.append(buf, n);
  }
}

struct LaneEnd {
  ExitReason reason = ExitReason::child_exited;
};

awaitable<LaneEnd> main_loop(stream_protocol::acceptor& acceptor, StreamSession& session, Clock::duration idle,
                             asio::signal_set& signals) {
  asio::steady_timer ticker(acceptor.get_executor());
  Clock::time_point next = Clock::now();
  for (;;) {
    ticker.expires_at(next);
    auto got = co_await (acceptor.async_accept(tok) || ticker.async_wait(tok) || signals.async_wait(tok));
    if (got.index() == 2) co_return LaneEnd{ExitReason::shutdown};
    if (got.index() == 0) {
      auto [ec, sock] = std::move(std::get<0>(got));
      if (ec) continue;
      // A local process of another user can reach the path; only the user's own may drive the agent.
      if (!peer_is_own_user(sock)) continue;
      switch (co_await serve_connection(std::move(sock), session, idle, signals)) {
        case Outcome::shutdown:
        case Outcome::signalled: co_return LaneEnd{ExitReason::shutdown};
        case Outcome::idle_released: co_return LaneEnd{ExitReason::idle_release};
        case Outcome::keep_running: break;
      }
      continue;
    }
    // The tick. Missed ticks are skipped, not made up.
    const auto now = Clock::now();
    while (next <= now) next += kTick;
    if (session.stdout_closed() && !session.is_child_alive()) co_return LaneEnd{ExitReason::child_exited};
    if (session.is_idle(idle)) co_return LaneEnd{ExitReason::idle_release};
  }
}

// Holds SIGTERM and SIGINT pending from the lane's first step until its signal
// set takes them, so one that comes during start-up still ends the lane in order.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
};

agent_state::AgentState start_state(const std::string& short_id) {
  agent_state::AgentState s;
  s.short_id = short_id;
  s.status = state::AgentStatus::Live;
  s.ready = true;
  return s;
}

}  // namespace

Result<void, StreamWorkerError> run(const StreamWorkerConfig& config) {
  using Kind = StreamWorkerError::Kind;
  if (config.argv.empty()) return Err(StreamWorkerError{Kind::config, ""});
  std::optional<SessionClaim> claim;
  if (config.session_uuid && config.holder) claim = SessionClaim{*config.session_uuid, *config.holder};
  SessionClaimGuard guard(claim);
  std::optional<HeldSignals> held(std::in_place);

  const auto home = paths::AgentsHome::at(config.home);
  auto state_file = paths::state_json(home, config.short_id);
  auto sock_path = paths::worker_sock(home, config.short_id);
  if (!state_file || !sock_path)
    return Err(StreamWorkerError{Kind::io, "short id " + config.short_id + " is not one path component"});

  // A child gone before its turn is written must fail that write, not end the lane.
  ::signal(SIGPIPE, SIG_IGN);
  auto session = StreamSession::spawn(config);
  if (!session) return Err(session.error());

  // Joined before the guard releases (it is destroyed first): a re-acquire that
  // landed after the release would leave this ended lane holding the claim.
  std::jthread reacquire;
  if (claim) reacquire = std::jthread([c = *claim] { reacquire_session_claim_self_pid(c); });

  agent_state::AgentState st = start_state(config.short_id);
  if (auto w = agent_state::write_state_atomic(*state_file, st); !w)
    return Err(StreamWorkerError{Kind::state, w.error().message()});

  std::error_code ec;
  fs::remove(*sock_path, ec);
  asio::io_context io(1);
  stream_protocol::acceptor acceptor(io);
  {
    // The agent's directory and its socket are the user's alone from their first moment.
    const mode_t old = ::umask(077);
    fs::create_directories(sock_path->parent_path(), ec);
    if (!ec) fs::permissions(sock_path->parent_path(), fs::perms::owner_all, ec);
    boost::system::error_code bec;
    if (!ec) {
      // Bound under 0177 so the socket is born 0600: a mode set after the bind
      // would leave a moment in which it is wider, and could undo a later change.
      ::umask(0177);
      // Bound and listening under a name of its own, then moved to its path:
      // whoever sees the socket's file may connect at once (a client that
      // found it between the bind and the listen would be refused).
      const fs::path binding = sock_path->parent_path() / ".wsock";
      fs::remove(binding, ec);
      ec.clear();
      acceptor.open(stream_protocol(), bec);
      if (!bec) acceptor.bind(stream_protocol::endpoint(binding.string()), bec);
      if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
      if (!bec && ::rename(binding.c_str(), sock_path->c_str()) != 0)
        bec = boost::system::error_code(errno, boost::system::system_category());
      if (bec) fs::remove(binding, ec);
      ec.clear();
    }
    ::umask(old);
    if (ec) return Err(StreamWorkerError{Kind::io, ec.message()});
    if (bec) return Err(StreamWorkerError{Kind::io, bec.message()});
  }

  // SIGTERM (the daemon's stop after its shutdown request) and SIGINT end the
  // lane as a shutdown does, with every end record written.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  held.reset();
  std::optional<LaneEnd> end;
  std::exception_ptr failure;
  asio::co_spawn(io, main_loop(acceptor, **session, config.idle, signals),
                 [&](std::exception_ptr e, LaneEnd r) {
                   if (e) failure = e;
                   else end = r;
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  const ExitReason reason = end ? end->reason : ExitReason::shutdown;

  write_exit_records(config, reason, (*session)->exit_code(), (*session)->stderr_tail());
  st.ready = false;
  st.status = reason == ExitReason::child_exited ? state::AgentStatus::Orphaned : state::AgentStatus::Exited;
  (void)agent_state::write_state_atomic(*state_file, st);
  if (reason != ExitReason::idle_release) (*session)->kill();
  fs::remove(*sock_path, ec);
  signals.cancel();
  acceptor.close();
  session->reset();
  return {};
}

}  // namespace jiv::stream_worker
