#include "mux/server/server.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/role_migrate/role_walk.h"
#include "mux/server/connection.h"
#include "mux/server/core.h"
#include "mux/server/rows_feed.h"
#include "mux/rows/daemon_link.h"
#include "mux/rows/merge.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/wire/places.h"
#include "os/env/env.h"
#include "os/owner_lease/owner_lease.h"

namespace jiv::mux_server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void clean_up(const fs::path& socket) {
  (void)mux_session::remove_session_files(socket);
  mux_session::remove_startup_guard(socket);
}

// Kills and reaps the children of server-owned panes; keeper panes are left to
// their keepers, which hold the programs for the next server.
void kill_plain_children(const std::set<std::pair<int32_t, bool>>& roster) {
  std::vector<pid_t> pids;
  for (const auto& [pid, keeper] : roster)
    if (!keeper) pids.push_back(pid);
  for (pid_t pid : pids)
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH)
      std::fprintf(stderr, "jiv mux: emergency SIGKILL failed for pane child %d: %s\n", pid, std::strerror(errno));
  for (pid_t pid : pids) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
      if (r == pid) break;
      if (r < 0) {
        if (errno != ESRCH && errno != ECHILD)
          std::fprintf(stderr, "jiv mux: emergency waitpid failed for pane child %d: %s\n", pid, std::strerror(errno));
        break;
      }
      if (std::chrono::steady_clock::now() >= until) {
        std::fprintf(stderr, "jiv mux: emergency waitpid timed out for pane child %d\n", pid);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The signals the waiter takes; they are blocked in every thread. Each one but
// SIGHUP would otherwise end the server at once, with no goodbye, no journal row
// and its socket and side files left behind, so each stops it as SIGTERM does.
// SIGHUP says a terminal closed: the server has none of its own and its panes
// live on, so it is taken and ignored.
constexpr std::array<int, 7> kWaitedSignals = {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGHUP};

// Takes the first stopping signal and asks the Core to stop; when the Core does
// not acknowledge within 2 s, kills the server-owned pane children, removes the
// session files and ends the process itself.
void signal_waiter(sigset_t set, fs::path socket, std::shared_ptr<Inbox> inbox,
                   std::shared_ptr<std::atomic<bool>> acked, std::shared_ptr<PaneChildren> roster) {
  for (;;) {
    int sig = 0;
    if (int rc = ::sigwait(&set, &sig); rc != 0) {
      std::fprintf(stderr, "jiv mux: sigwait failed for SIGTERM/SIGINT: %s\n", std::strerror(rc));
      std::_Exit(1);
    }
    if (sig != SIGHUP) break;
    e2e_log("SIGHUP ignored");
  }
  if (!stop_or_reap(*inbox, *acked, *roster, std::chrono::seconds(2))) return;
  clean_up(socket);
  std::_Exit(0);
}

}  // namespace

bool stop_or_reap(Inbox& inbox, const std::atomic<bool>& acked, PaneChildren& roster,
                  std::chrono::milliseconds window) {
  if (inbox.try_signal(msg::Kill{})) {
    const auto until = std::chrono::steady_clock::now() + window;
    for (;;) {
      if (acked.load()) return false;
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::set<std::pair<int32_t, bool>> copy;
  {
    std::lock_guard lock(roster.mu);
    copy = roster.members;
  }
  kill_plain_children(copy);
  return true;
}

namespace {

void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "jiv mux: warn: could not raise the open-file limit: %s; panes will cap early\n",
                 std::strerror(errno));
    return;
  }
  if (lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t old = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "jiv mux: warn: could not raise the open-file limit: %s; panes will cap early\n",
                 std::strerror(errno));
    return;
  }
  std::fprintf(stderr, "jiv mux: open-file limit raised from %llu to %llu\n", static_cast<unsigned long long>(old),
               static_cast<unsigned long long>(lim.rlim_cur));
}

// Starts the rows feed on a thread of its own; it ends by itself once the client
// count closes or the Core's inbox does.
void start_rows_feed(const std::shared_ptr<Inbox>& inbox, const std::shared_ptr<ClientCount>& count,
                     std::function<std::string()> agents_program) {
  auto send = [inbox](FeedMsg m) {
    CoreMsg core = std::visit([](auto& v) { return CoreMsg(std::move(v)); }, m);
    while (!inbox->try_send(core)) {
      if (inbox->closed()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  if (!agents_program) agents_program = [] { return std::string("jiv-agents"); };
  auto feed = std::make_shared<RowsFeed>(live_sources(agents_view::supervisor_sock_path(), agents_view::roster_path(),
                                                      std::move(agents_program), std::move(send)));
  std::thread t([feed, count] { feed->run(*count); });
  pthread_setname_np(t.native_handle(), "jiv-mux-rows");
  t.detach();
}

int serve(const fs::path& socket, const std::optional<test_run::Owner>& lease, int fd, std::shared_ptr<Inbox> inbox,
          std::shared_ptr<std::atomic<bool>> acked, std::shared_ptr<PaneChildren> roster,
          std::function<std::string()> agents_program) {
  auto published = std::make_shared<Published>();
  auto client_count = std::make_shared<ClientCount>();
  published->client_watch = client_count;
  Core core(mux_session::session_name_of(socket), socket, published, std::move(roster));
  // The verb tasks run the same jiv-agents the rows feed starts its daemon beside.
  if (agents_program) core.set_agents_program(agents_program);
  // Spawns wait on keeper handshakes and git on its answer; none of it may hold
  // the Core or the connection thread.
  auto pool = std::make_shared<asio::thread_pool>(8);
  // A job that finds no memory is given up there; the pool's thread goes on.
  core.set_runtime(inbox, [pool](std::function<void()> work) {
    asio::post(*pool, [work = std::move(work)] {
      try {
        work();
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "jiv mux: a background job was given up: %s\n", kOutOfMemory);
      }
    });
  });
  // Panes whose keepers outlived the last server come back before any client sees a layout.
  core.keeper_readopt();
    Shared shared{core.session(), inbox, published, std::chrono::milliseconds(10000), 1, pool, core.counters()};
  asio::io_context ioc;
  asio::local::stream_protocol::acceptor acceptor(ioc);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    std::fprintf(stderr, "jiv mux: listener setup failed: %s\n", ec.message().c_str());
    ::close(fd);
    return 1;
  }
  start_accepting(acceptor, shared);
  auto work = asio::make_work_guard(ioc);
  // One I/O thread: every connection task only waits on its socket or the Core's
  // inbox, and the Core runs on this thread, so more threads would only add a
  // hand-over between them to each exchange (it doubled a query's round trip).
  std::vector<std::thread> workers;
  // A handler that finds no memory ends only what it served (its connection);
  // the thread runs the others on.
  workers.emplace_back([&ioc] {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "jiv mux: out of memory; the server goes on\n");
      }
    }
  });
  start_rows_feed(inbox, client_count, std::move(agents_program));
  board_reader::spawn(inbox, client_count);
  std::fprintf(stderr, "jiv mux: serving %s\n", socket.c_str());

  LoopOptions options;
  options.e2e = env::operator_switch("JIV_E2E").has_value();
  options.lease = lease;
  options.idle_grace = idle_grace_of(env::operator_switch("JIV_IDLE_EXIT_GRACE_MS"));
  options.published = published;
  options.shutdown_acked = acked.get();
  Loop loop(core, *inbox, options);
  const std::string reason = loop.run();
  loop.shutdown(reason);
  client_count->close();
  work.reset();
  ioc.stop();
  for (auto& t : workers) t.join();
  pool->stop();
  pool->join();
  return 0;
}

}  // namespace

int run(const fs::path& socket, std::function<std::string()> agents_program) {
  const std::optional<test_run::Owner> lease = test_run::sandbox_owner_from_env();
  const fs::path dir = socket.has_parent_path() ? socket.parent_path() : fs::path(".");
  if (auto made = mux_session::ensure_private_dir(dir); !made) {
    std::fprintf(stderr, "jiv mux: cannot create %s: %s\n", dir.c_str(), made.error().text.c_str());
    return 1;
  }
  auto bound = mux_session::bind_or_probe(socket);
  if (!bound) {
    std::fprintf(stderr, "jiv mux: cannot bind %s: %s\n", socket.c_str(), bound.error().text.c_str());
    return 1;
  }
  if (!bound->has_value()) {
    std::fprintf(stderr, "jiv mux: a server is already running at %s\n", socket.c_str());
    return 0;
  }
  const int fd = **bound;
  auto refuse_after_bind = [&] {
    clean_up(socket);
    ::close(fd);
    return 1;
  };
  raise_fd_limit();
  // Every pane has threads of its own, and each thread would otherwise get an
  // allocator arena of its own: an idle pane would keep arena pages it never
  // needs, and each spawn-pool thread what its busiest spawn left. Two arenas
  // serve all the server's threads.
  ::mallopt(M_ARENA_MAX, 2);
  if (auto w = mux_session::write_version_sidecar(socket); !w)
    std::fprintf(stderr, "jiv mux: warn: could not write version sidecar: %s\n", w.error().text.c_str());
  if (auto w = mux_session::write_pid_sidecar(socket); !w)
    std::fprintf(stderr, "jiv mux: warn: could not write pid sidecar: %s\n", w.error().text.c_str());
  if (lease) {
    if (auto w = mux_session::write_owner_sidecar(socket, lease->pid, lease->birth, lease->session.value_or("")); !w) {
      std::fprintf(stderr, "jiv mux: cannot record sandbox owner lease: %s\n", w.error().text.c_str());
      return refuse_after_bind();
    }
  } else {
    ::unlink(mux_session::side_file(socket, "owner").c_str());
  }

  auto inbox = std::make_shared<Inbox>();
  auto acked = std::make_shared<std::atomic<bool>>(false);
  auto roster = std::make_shared<PaneChildren>();
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWaitedSignals) sigaddset(&set, sig);
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    std::fprintf(stderr,
                 "jiv mux: cannot install emergency signal reaper: sigwait setup failed at pthread_sigmask: %s\n",
                 std::strerror(rc));
    return refuse_after_bind();
  }
  ::signal(SIGPIPE, SIG_IGN);
  try {
    std::thread waiter(signal_waiter, set, socket, inbox, acked, roster);
    pthread_setname_np(waiter.native_handle(), "jiv-mux-sigwait");
    waiter.detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv mux: cannot install emergency signal reaper: sigwait setup failed to spawn waiter: %s\n",
                 e.what());
    return refuse_after_bind();
  }
  int code = 1;
  try {
    code = serve(socket, lease, fd, inbox, acked, roster, std::move(agents_program));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "jiv mux: cannot start runtime: %s\n", e.what());
  }
  clean_up(socket);
  return code;
}

void run_server(const fs::path& socket, std::function<std::string()> agents_program) {
  // Workspace roles need no migration before workspaces are stored.
  if (const auto& warning = proto::pending_config_warning()) std::fprintf(stderr, "%s\n", warning->message.c_str());
  // Nothing is served from half-migrated state: the old role vocabulary is
  // rewritten before the socket exists, and a failure leaves it to the next start.
  if (auto migrated = role_migration::startup::run(); !migrated) {
    std::fprintf(stderr, "role migration: %s\n", migrated.error().message().c_str());
    std::fflush(stderr);
    std::exit(2);
  }
  (void)proto::migrate_mux_sidecars();
  // The server is no agent's process, whatever its environment says.
  ::unsetenv("JIV_AGENT_SELF");
  std::fflush(stderr);
  std::exit(run(socket, std::move(agents_program)));
}

}  // namespace jiv::mux_server
