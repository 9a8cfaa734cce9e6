/*
 * Runs a Unix-socket server that answers clients from a queue of prepared steps. The step makers
 * turn JSON into frame bodies, and all but the raw one pass them through the codec first. The
 * constructor binds the socket and then starts a thread that polls a wake pipe, the listener and
 * the open connections. Each complete frame is logged and then takes the front step, if there is
 * one. The script, log and connection list are shared with the test's threads under one mutex.
 * Destruction wakes and joins the thread before closing the descriptors.
 */
#include "fakes/mux_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/json_text/json_text.h"
#include "mux/records/launch.h"
#include "mux/wire/messages.h"

namespace jiv::fakes {

namespace {

// A reply built by a helper must be one a real server could send: it is read
// back through the codec and written out again, so a slip in a test's JSON fails
// at once instead of looking like a client fault.
MuxStep checked_reply(const std::string& body) {
  auto msg = proto::decode_message<proto::ServerMsg>(std::string_view(body));
  if (!msg) throw std::runtime_error("fake mux server: not a server message: " + body + ": " + msg.error().message());
  auto frame = proto::encode_msg(*msg);
  if (!frame) throw std::runtime_error("fake mux server: cannot encode: " + frame.error().message());
  // The encoded frame starts with a four-byte prefix, which is cut off because read_from frames
  // each body again when it sends it.
  return MuxStep{MuxStep::Kind::reply, {frame->substr(4)}};
}

// Dumping through the JSON library escapes quotes and backslashes, so a message such as say "hi"
// cannot break the literal it is pasted into.
std::string quoted(const std::string& s) { return json_text::Json(s).dump(); }

}  // namespace

MuxStep mux_ok() { return checked_reply(R"({"Ok":null})"); }
MuxStep mux_err(uint32_t code, const std::string& msg) {
  return checked_reply(R"({"Err":{"code":)" + std::to_string(code) + R"(,"msg":)" + quoted(msg) + "}}");
}
MuxStep mux_pane_list(const std::string& panes_json) {
  return checked_reply(R"({"PaneList":{"panes":)" + panes_json + "}}");
}
MuxStep mux_wait_done(const std::string& outcome_json) {
  return checked_reply(R"({"WaitDone":{"outcome":)" + outcome_json + "}}");
}
MuxStep mux_info(const std::string& session, uint32_t clients, uint32_t squads, uint32_t panes) {
  return checked_reply(R"({"Info":{"session":)" + quoted(session) + R"(,"clients":)" + std::to_string(clients) +
                       R"(,"squads":)" + std::to_string(squads) + R"(,"panes":)" + std::to_string(panes) + "}}");
}
// The body skips checked_reply, so a mistake here shows up only at the client.
MuxStep mux_reply(std::string body) { return MuxStep{MuxStep::Kind::reply, {std::move(body)}}; }
MuxStep mux_launch_answer(uint64_t request_id, const std::string& state_json) {
  // The message carries the update as an object the codec does not read: the record's reader checks it.
  const std::string update = R"({"request_id":)" + std::to_string(request_id) + R"(,"state":)" + state_json + "}";
  if (auto read = proto::records::read_launch_update_text(update); !read)
    throw std::runtime_error("fake mux server: not a launch update: " + update + ": " + read.error());
  return checked_reply(R"({"AgentLaunch":{"request_id":)" + std::to_string(request_id) + R"(,"state":)" + state_json +
                       "}}");
}
MuxStep mux_close() { return MuxStep{MuxStep::Kind::close, {}}; }
MuxStep mux_silent() { return MuxStep{MuxStep::Kind::silent, {}}; }

struct MuxServer::State {
  struct Conn {
    int fd = -1;
    std::size_t index = 0;
    proto::FrameAssembler frames;
  };

  std::filesystem::path socket;
  int listener = -1;
  // A pipe: the destructor writes to end 1, and poll sees end 0 become readable, which ends serve.
  int wake[2] = {-1, -1};
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::deque<MuxStep> script;
  std::vector<MuxReceived> log;
  std::vector<Conn> conns;  // only the serving thread adds or removes; writers hold `mu`
  // Counts up and never down, so a connection's index is not reused after it closes, though its
  // descriptor number may be.
  std::size_t accepted = 0;
  std::thread thread;

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
      {
        // The lock covers only the copying of descriptors; holding it during poll would block
        // push, received and the other callers while the server is idle.
        std::lock_guard lock(mu);
        for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) accept_one();
      // Entries 0 and 1 are the pipe and the listener. A connection accepted in this pass is not
      // in fds yet, so it is first read after the next poll.
      for (std::size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0) read_from(fds[i].fd);
    }
  }

  void accept_one() {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu);
    conns.push_back(Conn{fd, accepted++, proto::FrameAssembler{}});
  }

  // Handles one chunk of bytes, which may hold part of a frame or several. Partial data stays in
  // the connection's assembler until a later read completes it. The mutex is held from the lookup
  // through the last reply, so a broadcast frame cannot land between a step's bodies.
  void read_from(int fd) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    std::lock_guard lock(mu);
    auto it = std::find_if(conns.begin(), conns.end(), [&](const Conn& c) { return c.fd == fd; });
    if (it == conns.end()) return;
    // Zero means the client closed its end; a negative result is a read error. Both end the
    // connection.
    if (n <= 0) {
      drop(it);
      return;
    }
    it->frames.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    while (auto body = it->frames.next()) {
      // The outer optional is empty when no whole frame is buffered; an empty inner result is a
      // framing error, after which the stream is dropped.
      if (!*body) {
        drop(it);
        return;
      }
      MuxReceived got;
      got.connection = it->index;
      got.body = **body;
      // A body that does not decode is still logged, with decodes left false, and still uses up a
      // script step.
      if (auto msg = proto::decode_message<proto::ClientMsg>(std::string_view(got.body))) {
        got.decodes = true;
        got.variant = std::string(proto::variant_name(msg->variant));
      }
      log.push_back(std::move(got));
      // Waiters need mu to continue, so they resume only after this read's replies have been
      // written.
      arrived.notify_all();
      if (script.empty()) continue;
      MuxStep step = std::move(script.front());
      script.pop_front();
      // Returning here also discards frames from the same chunk that were not yet taken out, so
      // they never reach the log.
      if (step.kind == MuxStep::Kind::close) {
        drop(it);
        return;
      }
      // A silent step from mux_silent has no bodies, so it is consumed and nothing is written.
      for (const auto& b : step.bodies) {
        auto frame = proto::frame_body(b);
        if (frame) (void)proto::write_frame_sync(fd, *frame);
      }
    }
  }

  void drop(std::vector<Conn>::iterator it) {
    ::close(it->fd);
    conns.erase(it);
  }
};

MuxServer::MuxServer(std::filesystem::path socket, std::vector<MuxStep> script) : state_(std::make_unique<State>()) {
  state_->socket = std::move(socket);
  state_->script.assign(script.begin(), script.end());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = state_->socket.string();
  // The path needs room for its terminating zero: with a 108-byte sun_path, 107 characters fit and
  // 108 are refused.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("fake mux server: socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // Non-blocking, so accept4 returns at once if a pending client has gone since poll reported it.
  state_->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listener, 64) != 0 || ::pipe2(state_->wake, O_CLOEXEC) != 0) {
    // Saved before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    if (state_->listener >= 0) ::close(state_->listener);
    throw std::runtime_error("fake mux server: cannot bind " + path + ": " + why);
  }
  // Started last, when the script and descriptors are ready. The raw pointer stays valid because
  // the destructor joins the thread before state_ is released.
  state_->thread = std::thread([s = state_.get()] { s->serve(); });
}

MuxServer::~MuxServer() {
  (void)!::write(state_->wake[1], "x", 1);
  state_->thread.join();
  for (auto& c : state_->conns) ::close(c.fd);
  ::close(state_->listener);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  ::unlink(state_->socket.c_str());
}

void MuxServer::push(MuxStep step) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(step));
}

void MuxServer::broadcast(const std::string& body) {
  auto frame = proto::frame_body(body);
  if (!frame) return;
  std::lock_guard lock(state_->mu);
  for (const auto& c : state_->conns) (void)proto::write_frame_sync(c.fd, *frame);
}

std::vector<MuxReceived> MuxServer::received() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

bool MuxServer::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The log only grows, so the call returns at once when n messages are already there.
  return state_->arrived.wait_for(lock, limit, [&] { return state_->log.size() >= n; });
}

std::size_t MuxServer::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->accepted;
}

const std::filesystem::path& MuxServer::socket() const { return state_->socket; }

void MuxServer::set_wire_version(std::optional<std::string> text) {
  auto ver = state_->socket;
  // Swaps the socket's extension, so mux.sock gives mux.ver in the same directory.
  ver.replace_extension("ver");
  std::error_code ec;
  std::filesystem::remove(ver, ec);
  if (!text) return;
  std::ofstream out(ver, std::ios::binary | std::ios::trunc);
  out << *text;
}

}  // namespace jiv::fakes
