#pragma once
// What the Core has for one attached client, and the order the client's writer
// takes it in. The Core never writes to a socket: it queues messages (at most
// 256) and puts each pane's newest screen into a map, so a slow client skips
// screens instead of piling them up. The writer takes queued messages first, one
// pending screen between two looks at the queue, and before a goodbye every
// pending screen in pane order.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mux/wire/messages.h"

namespace jiv::mux_server {

/// The queue's room.
inline constexpr std::size_t kClientQueue = 256;

class Outbox {
 public:
  enum class Push { queued, full, closed };

  /// Queues a message without waiting.
  Push try_push(proto::ServerMsg msg);
  /// Stores the newest screen of a pane (replacing an older one) and wakes the
  /// writer; `row_versions` are its rows' versions from the pane's terminal
  /// (none: not known).
  void put_frame(uint64_t pane, proto::Frame frame, std::vector<uint64_t> row_versions = {});
  /// Replaces every pending screen with `frames` at once and wakes the writer, so
  /// the writer never sees a half-filled set.
  void refill_frames(std::map<uint64_t, proto::Frame> frames);
  /// Raises the writer's single-permit wake-up.
  void wake();
  /// The Core let go of the client: the writer stops once the queue is written.
  void close();
  /// The client stopped reading: nothing queued is written, its connection ends now.
  void abandon();
  bool abandoned() const;
  /// How the writer is told to look again (set once, before the writer starts).
  void set_notify(std::function<void()> notify);
  std::size_t queued() const;

  /// What the writer writes next.
  struct Step {
    enum class Kind { wait, stop, message, frame, bye } kind = Kind::wait;
    proto::ServerMsg msg;                                  ///< message, bye: the message
    uint64_t pane = 0;                                     ///< frame
    proto::Frame frame;                                    ///< frame
    std::vector<uint64_t> row_versions;                    ///< frame: its rows' versions, when known
    std::vector<std::pair<uint64_t, proto::Frame>> batch;  ///< bye: the pending screens, by pane id
  };
  Step next();

 private:
  struct Pending {
    proto::Frame frame;
    std::vector<uint64_t> row_versions;
  };
  void notify_locked(std::unique_lock<std::mutex>& lock);
  mutable std::mutex mu_;
  std::deque<proto::ServerMsg> queue_;
  std::map<uint64_t, Pending> pending_;
  bool woken_ = false, draining_ = false, closed_ = false, abandoned_ = false;
  std::function<void()> notify_;
};

/// The Frame messages one client's writer writes. The text of each pane's last
/// frame is kept (for the panes framed last), so a new frame of it writes again
/// only the rows that changed, and the message is handed to the socket in a few
/// pieces rather than copied into one string (few: a send takes at most 16
/// buffers, and a second send of the rest waits for the socket to say it has room).
class FrameMessages {
 public:
  /// The panes whose text is kept; a client shows the panes of one tab.
  static constexpr std::size_t kKeptPanes = 16;

  /// The `Frame` message of `pane`, framed for the wire, in pieces that joined
  /// are byte for byte what `encode_msg` makes of it; none when it is too large
  /// to send. They last until the next call. A row whose version (when known)
  /// is the one it had in the pane's frame before is not looked at again.
  const std::vector<std::string_view>* message(uint64_t pane, proto::Frame frame,
                                                const std::vector<uint64_t>& row_versions = {});

 private:
  struct Kept {
    uint64_t pane = 0, used = 0;
    proto::FrameText text;
  };
  std::vector<Kept> kept_;
  uint64_t calls_ = 0;
  std::string head_;
  std::vector<std::string_view> pieces_;
};

/// A server message of `variant` with its fields in declaration order.
proto::ServerMsg server_msg(proto::ServerVariant variant, std::vector<proto::Value> fields = {});

/// The terminal modes a client was last told about.
struct Modes {
  bool cursor_keys = false, keypad = false, bracketed_paste = false, focus = false;
  uint8_t keyboard_flags = 0;
  bool operator==(const Modes&) const = default;
};

/// The bytes that move a terminal from `from` to `to`, in the fixed order; empty when equal.
std::string mode_sync_bytes(const Modes& from, const Modes& to);

}  // namespace jiv::mux_server
