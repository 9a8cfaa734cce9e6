/*
 * Keeps one connection to a mux server's Unix socket and passes what it reads to the bridge's
 * readers. upstream_loop attaches through connect_attach, hands each message to forward, and
 * reconnects after a drop with a growing pause. forward stores the latest layout and frames in the
 * relay's snapshot, which initial_texts replays to a newcomer, and queues the same text in
 * Updates, a bounded ring read by position. The snapshot, the ring and the stop state each have a
 * mutex of their own.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/text/text.h"
#include "mux/client/handshake.h"
#include "mux/records/listing.h"
#include "web/bridge/internal/relay.h"

namespace jiv::web {

namespace {

constexpr int kConnectLimitMs = 5000;
// Passing this limit only prints a notice; the read that follows goes on waiting.
constexpr int kFirstReplyMs = 10000;

std::string cwd_text() {
  // With the error code overload, a working directory that has been deleted gives an empty text
  // instead of an exception.
  std::error_code ec;
  const auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : text::utf8_lossy(p.string());
}

// A connect that cannot hang: a listener whose backlog is full would otherwise
// hold the bridge before it ever printed why.
std::variant<int, std::string> connect_unix(const std::filesystem::path& socket) {
  const std::string prefix = "cannot connect to session socket " + socket.string() + ": ";
  const std::string hint = "\n  is the mux server running? list sessions with `jiv mux ls`.";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // The array must also hold the terminating null, so a path exactly as long as sun_path is
  // refused: with 108 bytes the longest path is 107.
  if (path.size() >= sizeof addr.sun_path) return prefix + std::strerror(ENAMETOOLONG) + hint;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return prefix + std::strerror(errno) + hint;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return prefix + std::strerror(err) + hint;
    }
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, kConnectLimitMs);
    int err = 0;
    socklen_t len = sizeof err;
    if (n == 0) {
      ::close(fd);
      return prefix + "connect timed out (wedged server?)";
    }
    // Writable does not mean connected: SO_ERROR holds the outcome of the connect. If poll or
    // getsockopt itself failed, err is still 0 and errno is used.
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      err = err != 0 ? err : errno;
      ::close(fd);
      return prefix + std::strerror(err) + hint;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller now owns a blocking descriptor.
  return fd;
}

}  // namespace

// Ends upstream_loop from another thread. Setting the flag under the mutex keeps a loop about to
// sleep from missing the notification, and the shutdown makes a blocked read return. Closing the
// descriptor stays with the loop.
void UpstreamStop::request() {
  std::lock_guard lock(mu);
  stop = true;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  cv.notify_all();
}

void Updates::send(std::string text) {
  std::vector<Waker> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ring_.push_back(std::make_shared<const std::string>(std::move(text)));
    ++next_;
    while (ring_.size() > kUpdatesCapacity) ring_.pop_front();
    // Wakers are copied and run after mu_ is released, so one may call back into this object. A
    // waker can therefore still fire just after remove_waker returns.
    for (const auto& [id, w] : wakers_) wake.push_back(w);
  }
  for (auto& w : wake) w();
}

// Returns the texts from pos onward and moves pos to next_. A reader that fell behind skips what
// the ring has dropped: with next_ at 10 and 4 texts kept, oldest is 6, so a pos of 3 becomes 6
// and texts 6 to 9 come from indexes 0 to 3.
std::vector<std::shared_ptr<const std::string>> Updates::take(std::uint64_t& pos) {
  std::lock_guard lock(mu_);
  const std::uint64_t oldest = next_ - ring_.size();
  if (pos < oldest) pos = oldest;
  std::vector<std::shared_ptr<const std::string>> out;
  for (; pos < next_; ++pos) out.push_back(ring_[pos - oldest]);
  return out;
}

void Updates::close() {
  {
    std::lock_guard lock(mu_);
    // Set before the wake, so woken readers find the change in place. The ring is left alone, and
    // take still returns what was queued.
    closed_ = true;
  }
  wake_all();
}

std::uint64_t Updates::add_waker(Waker w) {
  std::lock_guard lock(mu_);
  wakers_.emplace(++waker_ids_, std::move(w));
  return waker_ids_;
}

void Updates::remove_waker(std::uint64_t id) {
  std::lock_guard lock(mu_);
  wakers_.erase(id);
}

void Updates::wake_all() {
  std::vector<Waker> wake;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : wakers_) wake.push_back(w);
  }
  for (auto& w : wake) w();
}

// Writes the snapshot before the ring, so a text that can be taken is already reflected there; the
// other order could let a newcomer miss a message in both. A malformed frame, or a message that
// cannot be encoded, reaches neither.
void forward(const proto::ServerMsg& message, Relay& relay) {
  const proto::Frame* frame = nullptr;
  if (message.variant == proto::ServerVariant::Frame) {
    frame = mux_client::frame_of(message.get("frame"));
    if (frame == nullptr || mux_client::malformed_frame(*frame)) return;
  }
  std::string text;
  if (!proto::append_message(text, message)) return;
  {
    std::lock_guard lock(relay.snapshot_mu);
    auto& s = relay.snapshot;
    if (message.variant == proto::ServerVariant::Frame) {
      const auto pane = mux_client::u64_of(message.get("pane_id"));
      // The stamp orders frames by their last write, so the smallest marks the pane longest
      // without an update. With panes 1, 2 and 3 stamped 5, 3 and 4, pane 2 is dropped. A call
      // adds at most one pane, so one erase restores the limit.
      s.frames[pane] = {++s.seq, text};
      if (s.frames.size() > kMaxFrames) {
        auto oldest = s.frames.begin();
        for (auto it = s.frames.begin(); it != s.frames.end(); ++it)
          if (it->second.first < oldest->second.first) oldest = it;
        s.frames.erase(oldest);
      }
    } else if (message.variant == proto::ServerVariant::Layout) {
      s.layout = text;
    }
  }
  relay.updates.send(std::move(text));
}

// Connection state first, then the layout if one has arrived, then one frame for each stored pane,
// all read under one lock so that they belong together.
std::vector<std::string> initial_texts(Relay& relay) {
  std::lock_guard lock(relay.snapshot_mu);
  const auto& s = relay.snapshot;
  std::vector<std::string> out;
  out.reserve(s.frames.size() + 2);
  out.emplace_back(s.connected ? kConnectedLine : kDisconnectedLine);
  if (s.layout) out.push_back(*s.layout);
  for (const auto& [pane, entry] : s.frames) out.push_back(entry.second);
  return out;
}

// Returns nullopt when no layout has arrived or its text lacks the expected shape, which callers
// can tell apart from an empty list of agents.
std::optional<std::vector<proto::AgentRow>> layout_agents(Relay& relay) {
  std::lock_guard lock(relay.snapshot_mu);
  if (!relay.snapshot.layout) return std::nullopt;
  const auto parsed = json_text::parse(*relay.snapshot.layout);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto layout = parsed->find("Layout");
  if (layout == parsed->end() || !layout->is_object()) return std::nullopt;
  const auto agents = layout->find("agents");
  if (agents == layout->end() || !agents->is_array()) return std::nullopt;
  return proto::readable_rows(*agents);
}

// On success the caller owns the descriptor, and the first reply, already taken off the stream, is
// in first and must be handled before further reads. On failure after the connect the descriptor
// is closed here.
std::variant<Attached, std::string> connect_attach(const std::filesystem::path& socket) {
  auto connected = connect_unix(socket);
  if (auto* err = std::get_if<std::string>(&connected)) return std::move(*err);
  Attached a;
  a.fd = std::get<int>(connected);
  const auto fail = [&](std::string text) -> std::variant<Attached, std::string> {
    ::close(a.fd);
    return text;
  };
  if (auto w = proto::write_msg_sync(a.fd, mux_client::attach_message(0, 0, cwd_text())); !w)
    return fail("attach write failed: " + w.error().message());
  // The write side stays open but unused: the server must not read an end of input.
  pollfd p{a.fd, POLLIN, 0};
  int n;
  // This wait only decides whether to print the notice. A signal restarts it with the full limit.
  do n = ::poll(&p, 1, kFirstReplyMs);
  while (n < 0 && errno == EINTR);
  if (n == 0) std::fprintf(stderr, "jiv: server is busy, still waiting (Ctrl-C to stop; `jiv mux ls`)\n");
  auto first = a.reader.read_sync(a.fd);
  if (!first) return fail("attach read failed: " + first.error().message());
  if (first->variant == proto::ServerVariant::Bye) {
    const auto* reason = mux_client::text_of(first->get("reason"));
    return fail("server refused the attach: " + (reason ? *reason : std::string()));
  }
  a.first = std::move(*first);
  return a;
}

namespace {

std::string short_duration(std::chrono::steady_clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  char buf[64];
  // %g drops trailing zeros: 1500 ms prints as 1.5s and 250 ms as 250ms.
  if (ms >= 1000) std::snprintf(buf, sizeof buf, "%gs", ms / 1000);
  else std::snprintf(buf, sizeof buf, "%gms", ms);
  return buf;
}

void set_connected(Relay& relay, bool on) {
  {
    std::lock_guard lock(relay.snapshot_mu);
    relay.snapshot.connected = on;
  }
  relay.updates.send(on ? kConnectedLine : kDisconnectedLine);
}

}  // namespace

// Runs until a stop, or until the first attempt fails. attached is called at most once: with the
// error when that first attempt fails, or with nullopt after the first attach. Later failures are
// printed and retried.
void upstream_loop(const std::filesystem::path& socket, Relay& relay,
                   const std::function<void(std::optional<std::string>)>& attached, UpstreamStop& stop,
                   const UpstreamTiming& timing) {
  auto backoff = timing.first_backoff;
  bool signalled = false;
  while (!stop.stop) {
    auto result = connect_attach(socket);
    if (auto* err = std::get_if<std::string>(&result)) {
      if (!signalled) {
        attached(std::move(*err));
        return;
      }
      std::fprintf(stderr, "jiv mux serve --web: upstream reconnect failed: %s\n", err->c_str());
    } else {
      auto& a = std::get<Attached>(result);
      const auto since = std::chrono::steady_clock::now();
      set_connected(relay, true);
      if (!signalled) {
        signalled = true;
        attached(std::nullopt);
      }
      forward(a.first, relay);
      {
        // A request made during the attach found fd at -1 and shut nothing down, so the flag is
        // checked again under the lock that publishes the descriptor.
        std::lock_guard lock(stop.mu);
        stop.fd = a.fd;
        if (stop.stop) ::shutdown(a.fd, SHUT_RDWR);
      }
      while (!stop.stop) {
        auto m = a.reader.read_sync(a.fd);
        if (!m) break;
        forward(*m, relay);
      }
      {
        // Withdrawn before the close, so request cannot shut down a number the system has since
        // given to another file.
        std::lock_guard lock(stop.mu);
        stop.fd = -1;
      }
      ::close(a.fd);
      set_connected(relay, false);
      // The bridge's own end is no drop worth reporting.
      if (stop.stop) break;
      // Only a connection that lasted resets the pause; a server that accepts and soon drops keeps
      // meeting longer ones.
      const auto lasted = std::chrono::steady_clock::now() - since;
      if (lasted < timing.short_lived)
        std::fprintf(stderr, "jiv mux serve --web: upstream dropped after %s; backing off\n", short_duration(lasted).c_str());
      else
        backoff = timing.first_backoff;
    }
    std::unique_lock lock(stop.mu);
    if (stop.cv.wait_for(lock, backoff, [&] { return stop.stop.load(); })) break;
    // With a first pause of 100 ms and a maximum of 1000 ms, repeated failures wait 100, 200, 400,
    // 800 and then 1000 ms.
    backoff = std::min(backoff * 2, timing.max_backoff);
  }
}

}  // namespace jiv::web
