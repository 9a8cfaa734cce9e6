#pragma once
// A stand-in for the supervisor's socket: a Unix socket server that reads
// length-prefixed JSON frames (a 4-byte little-endian length, then the body) and
// answers `agent.truth` as its mode says, logging every request body it read.
// Written from the wire forms alone, sharing no code with the client.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::fakes {

class FrameServer {
 public:
  enum class Mode {
    ok,         ///< {"answers": {handle: payload(handle)}, "measured": true}
    error,      ///< an error answer
    silent,     ///< reads the request, never answers
    close,      ///< reads the request, closes the connection
    array,      ///< "answers" is an array
    oversized,  ///< announces a body over 16 MiB
  };
  using Payload = std::function<nlohmann::ordered_json(const std::string& handle)>;

  /// Listens at `socket` (replacing a stale file) until destroyed.
  FrameServer(std::filesystem::path socket, Mode mode, Payload payload = {});
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  /// The request bodies read so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  std::filesystem::path socket_;
  Mode mode_;
  Payload payload_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<int> held_;  ///< connections of a silent server, closed at the end
  std::thread thread_;
};

}  // namespace jiv::fakes
