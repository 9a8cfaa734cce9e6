#pragma once
// A stand-in for a Claude stream worker's `worker.sock`: a Unix socket server
// that reads length-prefixed JSON request frames, many per connection, answers
// each as the test's script says (or not at all), and records every request.
// Written from the wire forms alone, sharing no code with the client.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace jiv::fakes {

class StreamWorker {
 public:
  using Json = nlohmann::ordered_json;
  /// The answer body for one request (method, params, id); none keeps silent
  /// for the rest of the connection.
  using Script = std::function<std::optional<Json>(const std::string& method, const Json& params, const Json& id)>;

  /// Listens at `socket` (replacing a stale file) until destroyed.
  StreamWorker(std::filesystem::path socket, Script script);
  ~StreamWorker();
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  /// The requests read so far, in order.
  std::vector<Json> requests() const;
  /// Those of one method.
  std::vector<Json> requests(const std::string& method) const;

  /// {"id":id,"result":result}
  static Json result(const Json& id, Json result);
  /// {"id":id,"error":{"code":"internal","message":message}}
  static Json error(const Json& id, const std::string& message);
  /// A worker whose child answers every turn with `reply`: ping and write
  /// acknowledged, then one frame batch of an assistant frame and a result frame.
  static Script replying(std::string reply);

 private:
  void serve();
  void converse(int fd);

  std::filesystem::path socket_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Json> log_;
  std::vector<int> open_;
  std::vector<std::thread> talks_;
  std::thread thread_;
};

}  // namespace jiv::fakes
