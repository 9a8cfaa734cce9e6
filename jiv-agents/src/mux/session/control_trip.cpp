#include "mux/session/control_trip.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/text/text.h"
#include "base/version/version.h"
#include "mux/session/session.h"
#include "mux/wire/typed.h"
#include "mux/wire/version_check.h"

namespace jiv::mux_session {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a connect to a server may wait: a server that stops accepting leaves
// its backlog full, and a connect then waits until it is accepted.
constexpr std::chrono::seconds kConnectLimit{2};

void set_read_timeout(int fd, std::chrono::milliseconds poll) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(poll.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((poll.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<proto::ServerMsg, ControlError> send_control(int fd, const proto::ControlVerb& verb, const Timeouts& timeouts,
                                                    std::string_view server) {
  ignore_sigpipe();
  Fd writer{fd};
  Fd reader{::dup(fd)};
  auto failed = [](std::string text) { return Err(ControlError{ControlError::Kind::Failed, std::move(text)}); };
  if (reader.fd < 0) return failed(std::string("socket setup failed: ") + std::strerror(errno));
  const proto::ClientMsg control{proto::ClientVariant::Control,
                                 {uint64_t{proto::WIRE_VERSION}, std::string(version::text()), proto::nested(verb)}};
  if (auto w = proto::write_msg_sync(writer.fd, control); !w)
    return failed("could not send the control verb: " + w.error().message());
  if (timeouts.read_poll) set_read_timeout(reader.fd, *timeouts.read_poll);
  const auto now = [&] { return timeouts.clock ? timeouts.clock() : SteadyClock::now(); };
  const auto due = now() + timeouts.deadline;
  proto::ReadOptions options;
  options.clock = timeouts.clock;
  for (;;) {
    auto reply = proto::read_message_sync<proto::ServerMsg>(reader.fd, options);
    if (reply) return std::move(*reply);
    const auto& e = reply.error();
    if (e.kind == proto::ProtoError::Kind::closed)
      return failed("no response from the server; it may predate v4 control verbs (this client speaks proto " +
                    std::to_string(proto::WIRE_VERSION) + "). Restart the server (jiv mux kill-server) and retry.");
    const bool poll_expired = e.kind == proto::ProtoError::Kind::io &&
                              (e.io_errno == EAGAIN || e.io_errno == EWOULDBLOCK || e.io_errno == ETIMEDOUT);
    if (!poll_expired) return failed("control read failed: " + e.message());
    if (now() >= due)
      return Err(
          ControlError{ControlError::Kind::NoReply,
                       "the mux server accepted this command but sent no reply within " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeouts.deadline).count()) +
                           "s. Whether it ran is UNKNOWN, not failed: check with `jiv mux pane ls --session " +
                           std::string(server) + "` before retrying."});
  }
}

Result<proto::ServerMsg, ControlError> control_roundtrip_with_timeouts(const std::filesystem::path& socket,
                                                                       std::string_view server,
                                                                       const proto::ControlVerb& verb,
                                                                       const Timeouts& timeouts) {
  auto fd = connect_unix_timeout(socket, kConnectLimit);
  if (!fd)
    return Err(ControlError{ControlError::Kind::Failed,
                            "cannot reach session " + text::debug_quoted(server) + ": " + fd.error().text});
  return send_control(*fd, verb, timeouts, server);
}

}  // namespace jiv::mux_session
