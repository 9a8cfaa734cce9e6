#pragma once
// A scripted mux server for the tests of the mux's clients. It binds the socket
// path a test gives, reads every frame each client sends, logs it, and answers
// each received message with the next step of its script: one or more reply
// frames, closing the connection without answering, or never answering (the
// connection stays open until the server goes). A message that meets an empty
// script is never answered. Replies are written through the mux wire's codec, so
// what a client reads is exactly what a real server could send.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jiv::fakes {

/// What the server does with one received message.
struct MuxStep {
  enum class Kind { reply, close, silent };
  Kind kind = Kind::silent;
  std::vector<std::string> bodies;  ///< reply: the frame bodies written, in order
};

/// Replies, each one frame of a server message.
MuxStep mux_ok();
MuxStep mux_err(uint32_t code, const std::string& msg);
/// `panes_json` is the JSON array of the pane records.
MuxStep mux_pane_list(const std::string& panes_json);
/// `outcome_json` is the wait outcome's wire form, e.g. "\"Timeout\"" or {"CommandDone":{"exit":0}}.
MuxStep mux_wait_done(const std::string& outcome_json);
MuxStep mux_info(const std::string& session, uint32_t clients, uint32_t squads, uint32_t panes);
/// Any reply body as given, checked or not: a test of an unreadable reply sends one the codec refuses.
MuxStep mux_reply(std::string body);
/// The answer to a composer's launch: `state_json` is the launch state's object,
/// e.g. {"kind":"starting"}.
MuxStep mux_launch_answer(uint64_t request_id, const std::string& state_json);
/// Closes the connection without answering.
MuxStep mux_close();
/// Never answers; the connection stays open.
MuxStep mux_silent();

/// One message a client sent.
struct MuxReceived {
  std::size_t connection = 0;  ///< which accepted connection, counted from 0
  std::string body;            ///< the frame body as it arrived
  bool decodes = false;        ///< whether the body reads as a client message
  std::string variant;         ///< the message's variant name when it decodes
};

class MuxServer {
 public:
  /// Binds `socket` (replacing a stale file there) and serves on a thread of its
  /// own until destroyed; throws std::runtime_error when it cannot bind.
  explicit MuxServer(std::filesystem::path socket, std::vector<MuxStep> script = {});
  ~MuxServer();
  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;

  /// Appends a step to the script.
  void push(MuxStep step);
  /// Writes one frame to every open connection, unasked (a pushed screen update).
  void broadcast(const std::string& body);
  /// Every message received so far, in arrival order.
  std::vector<MuxReceived> received() const;
  /// Waits until `n` messages have arrived or `limit` passes; true when they have.
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  /// Connections accepted so far.
  std::size_t connections() const;
  const std::filesystem::path& socket() const;
  /// The wire version this server speaks, written to the ".ver" file beside its
  /// socket as a real server does; none removes the file (an unreadable version).
  void set_wire_version(std::optional<std::string> text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace jiv::fakes
