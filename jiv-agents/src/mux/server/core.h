#pragma once
// The one Core of a mux server and the loop that feeds it. Every other task (a
// client session, the signal waiter, a timer) reaches the session state only by a
// message into one of the Core's bounded inboxes; the loop takes one event at a
// time from a rotating first source, so none starves another, and decides when
// the server stops and why.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mux/pty/channel.h"
#include "mux/server/outbox.h"
#include "os/owner_lease/owner_lease.h"

namespace jiv::mux_server {

/// Messages into the Core. Client messages whose handlers arrive with the pane,
/// command and launch subsystems travel as `Forwarded`.
namespace msg {
struct Attach {
  std::string cwd, squad_key;
  std::shared_ptr<Outbox> outbox;
  uint64_t client = 0;
  uint16_t rows = 0, cols = 0;
};
struct Input {
  uint64_t client = 0;
  std::vector<uint8_t> bytes;
};
struct Resize {
  uint64_t client = 0;
  uint16_t rows = 0, cols = 0;
};
struct Detach {
  uint64_t client = 0;
};
struct Kill {};
struct ClientGone {
  uint64_t client = 0;
};
struct Notice {
  uint64_t client = 0;
  std::string text;
};
struct Forwarded {
  uint64_t client = 0;
  proto::ClientMsg message;
};
}  // namespace msg
using CoreMsg = std::variant<msg::Attach, msg::Input, msg::Resize, msg::Detach, msg::Kill, msg::ClientGone, msg::Notice,
                             msg::Forwarded>;

/// The Core's inboxes: each bounded, one wake-up for the loop.
class Inbox {
 public:
  static constexpr std::size_t kMain = 256, kSignal = 1;
  Inbox();
  ~Inbox();
  /// The channels every pane reader feeds: output (256) and exit notices (64).
  mux_pty::PaneChannels panes;
  /// Queues on the main inbox when there is room.
  bool try_send(CoreMsg m);
  /// Queues on the signal inbox (room for one) when there is room.
  bool try_signal(CoreMsg m);
  /// Closes every inbox: later sends fail.
  void close();
  bool closed() const;

 private:
  friend class Loop;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CoreMsg> main_, signal_;
  bool closed_ = false;
};

/// Counts the Core publishes after each change, read by the connection tasks.
struct Published {
  std::atomic<uint32_t> clients{0}, squads{0}, panes{0};
  std::atomic<uint64_t> live_connections{0};
};

/// One attached client.
struct Client {
  std::shared_ptr<Outbox> outbox;
  uint64_t id = 0;
  uint16_t rows = 0, cols = 0;
  Modes last_modes;
  bool headless = false;
  std::vector<uint64_t> visible;
};

/// The session state.
class Core {
 public:
  Core(std::string session, std::filesystem::path socket, std::shared_ptr<Published> published);

  /// Handles one message; true when the server must stop.
  bool handle_msg(CoreMsg m);
  /// Publishes the client, workspace and pane counts.
  void publish_client_count();
  /// Tells every client to leave (best effort).
  void bye_all(const std::string& reason);
  /// Drops every client (their writers stop once their queues are written).
  void drop_clients();
  /// Journals the stop with its reason.
  void record_exit(const std::string& reason);

  /// Queues a message that must not be lost: a client whose queue is full is
  /// dropped, and unless this was part of a layout push the others get a new layout.
  void send_reliable(uint64_t client, proto::ServerMsg m, bool part_of_layout_push = false);
  /// Queues a message that may be lost.
  void send_best_effort(uint64_t client, proto::ServerMsg m);
  /// Sends the client its terminal modes (when changed) and its layout.
  void push_layout(uint64_t client);
  /// The layout to every client.
  void push_layout_all();

  const std::vector<Client>& clients() const { return clients_; }
  std::size_t pane_count() const { return 0; }
  const std::string& session() const { return session_; }

 private:
  Client* find(uint64_t id);
  void drop_client(uint64_t id);

  std::string session_;
  std::filesystem::path socket_;
  std::shared_ptr<Published> published_;
  std::vector<Client> clients_;
};

/// What the loop needs besides the Core.
struct LoopOptions {
  bool e2e = false;
  std::optional<test_run::Owner> lease;
  std::chrono::milliseconds idle_grace{60000};
  std::chrono::milliseconds tick{1000}, owner_check{1000};
  std::shared_ptr<Published> published;
  std::atomic<bool>* shutdown_acked = nullptr;
  std::chrono::milliseconds bye_flush{250};
};

/// The idle grace from its variable's text: a decimal with one optional "+"; 60 s otherwise.
std::chrono::milliseconds idle_grace_of(const std::optional<std::string>& raw);

/// Runs the loop until a stop; returns the exit reason. `handle` takes each message
/// (the Core's `handle_msg` in the server; tests watch the order).
class Loop {
 public:
  using Handler = std::function<bool(CoreMsg)>;
  Loop(Core& core, Inbox& inbox, LoopOptions options, Handler handle = {});
  std::string run();
  /// The orderly shutdown after `run`: the line, the journal, the goodbyes.
  void shutdown(const std::string& reason);

 private:
  bool take_main(std::string& reason);
  bool handle(CoreMsg m);
  Core& core_;
  Inbox& inbox_;
  LoopOptions opt_;
  Handler handle_;
  unsigned rotate_ = 0;
};

}  // namespace jiv::mux_server
