#pragma once
// What the upstream task shares with the WebSocket connections: the snapshot a
// new browser replays first, and the bounded broadcast of every relayed text.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mux/wire/messages.h"

namespace jiv::web {

/// The latest layout and pane screens, what a new browser is caught up with.
struct Snapshot {
  std::optional<std::string> layout;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> frames;  ///< pane -> (seq, text)
  std::uint64_t seq = 0;
  bool connected = false;
};

/// At most this many pane screens are cached.
inline constexpr std::size_t kMaxFrames = 128;
/// A receiver more than this many texts behind loses the oldest.
inline constexpr std::size_t kUpdatesCapacity = 256;

inline constexpr const char* kConnectedLine = R"({"_bridge":{"state":"connected"}})";
inline constexpr const char* kDisconnectedLine = R"({"_bridge":{"state":"disconnected"}})";

/// A bounded broadcast of texts: the sender never waits, a receiver that falls
/// behind skips to the oldest text still held. Waiters are woken through the
/// callbacks they register, which run on the sender's thread.
class Updates {
 public:
  using Waker = std::function<void()>;

  /// The position a new subscriber starts reading at.
  std::uint64_t subscribe() {
    std::lock_guard lock(mu_);
    return next_;
  }
  void send(std::string text);
  /// Texts from `pos` on (advancing it), skipping those no longer held.
  std::vector<std::shared_ptr<const std::string>> take(std::uint64_t& pos);
  void close();
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  /// Registers a waker; the returned id removes it.
  std::uint64_t add_waker(Waker w);
  void remove_waker(std::uint64_t id);
  /// Wakes every waiter (the shutdown uses it too).
  void wake_all();

 private:
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> ring_;
  std::uint64_t next_ = 0;  ///< the position of the next text sent
  bool closed_ = false;
  std::map<std::uint64_t, Waker> wakers_;
  std::uint64_t waker_ids_ = 0;
};

/// What the upstream task and the connections share.
struct Relay {
  std::mutex snapshot_mu;
  Snapshot snapshot;
  Updates updates;
};

/// Updates the snapshot with one server message and broadcasts its text; a
/// frame whose cells do not fill its rows and columns is dropped whole.
void forward(const proto::ServerMsg& message, Relay& relay);

/// The initial texts of a new connection: status, layout, every cached frame.
std::vector<std::string> initial_texts(Relay& relay);

/// The agent rows of the cached layout; none without a layout or its `agents` list.
std::optional<std::vector<proto::AgentRow>> layout_agents(Relay& relay);

/// A connected, attached session stream and the first message it answered with.
struct Attached {
  int fd = -1;
  proto::ServerReader reader;
  proto::ServerMsg first;
};

/// Connects to the session socket and attaches with 0 rows and 0 columns.
std::variant<Attached, std::string> connect_attach(const std::filesystem::path& socket);

/// The upstream task's knobs, so tests can shrink the waits.
struct UpstreamTiming {
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds max_backoff{5000};
  std::chrono::milliseconds short_lived{2000};
};

/// How the bridge's end reaches the upstream task: a back-off sleep is cut
/// short and a blocking read on the session stream is woken.
struct UpstreamStop {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;  ///< the attached stream, under `mu`
  void request();
};

/// Runs the upstream loop until stopped. `attached` is called once: with none
/// at the first successful attach, with the error when the first attempt fails
/// (the loop then ends).
void upstream_loop(const std::filesystem::path& socket, Relay& relay,
                   const std::function<void(std::optional<std::string>)>& attached, UpstreamStop& stop,
                   const UpstreamTiming& timing = {});

}  // namespace jiv::web
