#pragma once
// A store keeper written from the frame's description alone, for tests: it
// listens on a graph's keeper socket, takes one request frame, keeps its body
// and answers as the test says, byte for byte.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jiv::store_client::testing {

/// The bytes of one frame with the length it announces (which may lie).
std::string frame(std::uint8_t tag, std::uint32_t len, std::string_view body);
/// A bound Unix socket at `path`, listening unless told not to.
int listening_socket(const std::filesystem::path& path, bool listen_too = true);
/// Sends all bytes, ignoring a peer that is gone.
void send_text(int fd, const std::string& bytes);
/// An answer that is one reply frame holding `body`.
std::function<void(int)> reply(std::string body);

class FrameKeeper {
 public:
  FrameKeeper(const std::filesystem::path& graph, std::function<void(int)> answer);
  /// One connection per answer, taken in turn.
  FrameKeeper(const std::filesystem::path& graph, std::vector<std::function<void(int)>> answers);
  ~FrameKeeper();
  FrameKeeper(const FrameKeeper&) = delete;
  FrameKeeper& operator=(const FrameKeeper&) = delete;
  /// Waits for the exchange to end; the request body it took.
  const std::string& finish();
  /// Every request body taken, in order, once the exchanges have ended.
  const std::vector<std::string>& finish_all();

 private:
  std::filesystem::path sock_;
  int listen_fd_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace jiv::store_client::testing
