#include "mux/client/client.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text/text.h"
#include "mux/client/attach.h"
#include "mux/client/connect.h"
#include "mux/client/handshake.h"
#include "mux/client/log.h"
#include "mux/session/session.h"
#include "mux/view/compositor.h"
#include "mux/wire/places.h"

namespace jiv::mux_client {

namespace {

// The exit notice belongs to the thread that drives the attach and prints it.
thread_local std::optional<std::string> notice_slot;

// A write to a server that has gone must come back as an error the loop ends
// with, not kill the client on its terminal. A caught signal, unlike an ignored
// one, is back to its default in every program the client starts.
void no_broken_pipe_death(int) {}

constexpr std::string_view kRetryText = "server closed before the first layout";

// Connect (or start the server), attach, and start over once when the server
// closed before its first layout.
Result<int, std::string> attach_once_more(const fs::path& socket, const std::string& agents_bin) {
  bool retried = false;
  for (;;) {
    auto stream = connect_or_spawn(socket, true);
    if (!stream) return Err(stream.error());
    auto outcome = attach_and_run(std::move(*stream), socket, agents_bin);
    if (outcome || retried || outcome.error().rfind(kRetryText, 0) != 0) return outcome;
    retried = true;
    const auto line = last_shutdown_line(server_log_path(socket));
    std::fprintf(stderr, "jiv: the server closed before attach; retrying once (%s)\n",
                 line ? line->c_str() : "no cause in the server's log");
  }
}

}  // namespace

void exit_mux(int code) {
  if (const auto warning = proto::pending_config_warning()) std::fprintf(stderr, "%s\n", warning->message.c_str());
  std::fflush(nullptr);
  std::exit(code);
}

void exit_with_notice(std::string text) { notice_slot = std::move(text); }

std::optional<std::string> take_notice() { return std::exchange(notice_slot, std::nullopt); }

client::TerminalOut& terminal_out() {
  static client::TerminalOut out(1);
  return out;
}

int raw_out(std::string_view bytes) {
  auto& out = terminal_out();
  std::lock_guard<std::mutex> hold(out.lock());
  return out.write(bytes);
}

int run(std::string_view session, const std::optional<std::string>& inside, const AgentsBin& agents_bin) {
  struct sigaction pipe {};
  pipe.sa_handler = no_broken_pipe_death;
  sigemptyset(&pipe.sa_mask);
  ::sigaction(SIGPIPE, &pipe, nullptr);
  // Nothing the client starts, the server included, is an agent's process.
  ::unsetenv("JIV_AGENT_SELF");
  if (const auto warning = proto::pending_config_warning()) {
    const auto& dir = mux_session::mux_dir();
    (void)mux_session::ensure_private_dir(dir);
    client_log_append(dir / "client-warnings.log", warning->message);
  }
  if (inside && *inside == session) {
    std::fprintf(stderr,
                 "jiv: already inside mux server %s (JIV_SERVER is set). Attach to another server with `jiv --server "
                 "<other>`, or `unset JIV_SERVER JIV_SESSION` if this shell is not really inside a pane.\n",
                 text::debug_quoted(session).c_str());
    return 1;
  }
  if (session.empty() || session.find('/') != std::string_view::npos || session.find('\0') != std::string_view::npos) {
    std::fprintf(stderr, "jiv: invalid session name: %s\n", text::debug_quoted(session).c_str());
    return 1;
  }
  auto socket = mux_session::socket_path(session);
  if (!socket) {
    std::fprintf(stderr, "jiv: %s\n", socket.error().c_str());
    return 1;
  }
  auto outcome = attach_once_more(*socket, agents_bin ? agents_bin() : std::string("jiv-agents"));
  const int code = outcome ? *outcome : 1;
  if (!outcome) std::fprintf(stderr, "jiv: %s\n", outcome.error().c_str());
  if (background_task_running()) {
    // A background task still runs on its thread: the process leaves without
    // tearing down the statics that task may be reading.
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace jiv::mux_client
