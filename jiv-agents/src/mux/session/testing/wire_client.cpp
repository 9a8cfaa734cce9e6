/*
 * Implements the test client: bodies go out framed or raw, and replies are gathered through a
 * frame assembler that lives as long as the connection. `read_body` carries the receiving side,
 * and `closed_within` is a reading of its result. The free functions build message bodies for
 * `send_body` and clean up pane keepers after a test.
 */
#include "mux/session/testing/wire_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_text/json_text.h"
#include "mux/session/claim.h"
#include "os/atomic_file/atomic_file.h"

namespace jiv::mux_session::testing {

using Clock = std::chrono::steady_clock;

// Tries at least once, even with a limit of zero. One attempt may take up to a second, so the call
// can run past `limit` by about that much.
std::optional<WireClient> WireClient::connect(const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto fd = connect_unix_timeout(socket, std::chrono::seconds(1));
    if (fd) return WireClient(*fd);
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

WireClient::~WireClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool WireClient::send_body(std::string_view json) {
  // A body that cannot be framed gives false and nothing is sent.
  auto frame = proto::frame_body(json);
  return frame && send_raw(*frame);
}

bool WireClient::send_raw(std::string_view bytes) { return atomic_file::write_all(fd_, bytes) == 0; }

void WireClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

Result<std::optional<std::string>, proto::ProtoError> WireClient::read_body(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  char buf[64 * 1024];
  for (;;) {
    // Buffered frames come before the deadline and the socket. If one read brings two frames, the
    // first call returns one and the next call returns the other without polling, even with a
    // limit of zero.
    if (auto whole = frames_.next()) {
      if (!*whole) return Err(whole->error());
      return std::optional<std::string>{std::move(**whole)};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::optional<std::string>{};
    pollfd p{fd_, POLLIN, 0};
    // `left` is above zero here, so poll never gets the negative value that means wait for ever,
    // and the cap keeps a very long limit within an int.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Err(proto::ProtoError::io(errno, std::strerror(errno)));
    if (rc == 0) continue;
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Err(proto::ProtoError::io(errno, std::strerror(errno)));
    // End of file is an error even when part of a frame is held, which keeps it apart from the
    // empty success of a time-out.
    if (n == 0) return Err(proto::ProtoError::closed());
    frames_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

bool WireClient::closed_within(std::chrono::milliseconds limit) {
  // Both a time-out and a further frame are successes of `read_body`, so both give false here.
  auto r = read_body(limit);
  // A close with unread input reaches the peer as a reset: closed all the same.
  return !r && (r.error().kind == proto::ProtoError::Kind::closed || r.error().io_errno == ECONNRESET);
}

// `build` is quoted and escaped, but `verb_json` goes in as it stands and must already be valid
// JSON, quotes included for a plain string.
std::string control_body(uint32_t proto, std::string_view build, std::string_view verb_json) {
  return "{\"Control\":{\"proto\":" + std::to_string(proto) +
         ",\"build\":" + json_text::Json(std::string(build)).dump() + ",\"verb\":" + std::string(verb_json) + "}}";
}

std::string attach_body(uint32_t proto, std::string_view build, uint16_t rows, uint16_t cols, std::string_view cwd) {
  return "{\"Attach\":{\"proto\":" + std::to_string(proto) +
         ",\"build\":" + json_text::Json(std::string(build)).dump() + ",\"rows\":" + std::to_string(rows) +
         ",\"cols\":" + std::to_string(cols) + ",\"cwd\":" + json_text::Json(std::string(cwd)).dump() + "}}";
}

// Without a readable /proc the error code leaves the loop empty and nothing is killed.
void end_pane_keepers(const std::filesystem::path& panes_dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // Entries such as "self" turn into 0 and are skipped, so only numbered process directories go
    // on.
    const auto pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    // A process that ends while it is read fails the read with ESRCH, which a
    // stream buffer throws; inserting the buffer takes that as the end instead.
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string cmd = text.str();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // Both tests look for substrings, so `panes_dir` should be a path unique to the test: a short
    // one would match other sessions' keepers too.
    if (cmd.find("--pane") != std::string::npos && cmd.find(panes_dir.string()) != std::string::npos)
      ::kill(pid, SIGKILL);
  }
}

}  // namespace jiv::mux_session::testing
