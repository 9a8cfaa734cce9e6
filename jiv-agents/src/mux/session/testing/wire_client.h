#pragma once
// A test's side of a mux session socket: connect, send frames (whole messages or
// raw bytes), and read replies with a deadline, so a test can speak to a live
// server exactly as a client would, or as a misbehaving one.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result/result.h"
#include "mux/wire/frame.h"

namespace jiv::mux_session::testing {

class WireClient {
 public:
  /// Connects, retrying until `limit` passes (a starting server may not listen yet).
  static std::optional<WireClient> connect(const std::filesystem::path& socket,
                                           std::chrono::milliseconds limit = std::chrono::seconds(5));
  explicit WireClient(int fd) : fd_(fd) {}
  WireClient(WireClient&& o) noexcept : fd_(o.fd_), frames_(std::move(o.frames_)) { o.fd_ = -1; }
  WireClient& operator=(WireClient&&) = delete;
  ~WireClient();

  /// Sends one frame whose body is `json` as given.
  bool send_body(std::string_view json);
  /// Sends bytes as they are (a bare header, half a frame).
  bool send_raw(std::string_view bytes);
  /// The next frame's body within `limit`: none on time-out; an error on close or a broken frame.
  Result<std::optional<std::string>, proto::ProtoError> read_body(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// True when the server closes the connection within `limit` without sending anything more.
  bool closed_within(std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// Shuts down the sending side.
  void shutdown_write();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  // A read that runs out of time part-way through a frame keeps what it read
  // for the next one: a short limit on a loaded machine often ends mid-frame, and
  // the bytes taken from the socket would otherwise be lost with the framing.
  proto::FrameAssembler frames_;
};

/// The compact "{"Variant":...}" of a one-shot message as a frame body.
std::string control_body(uint32_t proto, std::string_view build, std::string_view verb_json);
std::string attach_body(uint32_t proto, std::string_view build, uint16_t rows, uint16_t cols, std::string_view cwd);

/// SIGKILL to every pane keeper whose command line names `panes_dir`: the keepers
/// of a session's panes outlive a killed server, so each test ends its own.
void end_pane_keepers(const std::filesystem::path& panes_dir);

}  // namespace jiv::mux_session::testing
