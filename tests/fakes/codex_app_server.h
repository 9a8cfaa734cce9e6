#pragma once
// A stand-in for the Codex app-server's control socket: a WebSocket server on a
// Unix socket that answers JSON-RPC requests, one JSON object per text message.
// A test scripts what each request gets back (frames before the reply, the
// reply itself, a close, an oversized message …) and reads what was sent.
//
// Written from the wire forms alone, sharing no code with the client.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jiv::fakes {

/// One thing the server sends.
struct AppFrame {
  enum class Kind { Text, Binary, Ping, Close, Drop, Bytes };
  Kind kind = Kind::Text;
  std::string text;  ///< the message (Text, Binary), or the size for Bytes as decimal
  int delay_ms = 0;  ///< waited before it is sent
  static AppFrame of(std::string t) { return {Kind::Text, std::move(t), 0}; }
};

class FakeAppServer {
 public:
  /// Given a request's text (and its parsed "method" and "id" as texts, the id
  /// as JSON), the frames to send back. The default answers every request with
  /// {"id":<id>,"result":{}} and the initialize request with a server info reply.
  using Script = std::function<std::vector<AppFrame>(const std::string& request, const std::string& method,
                                                     const std::string& id_json)>;

  /// Listens on `socket` (its directory is created).
  explicit FakeAppServer(std::filesystem::path socket);
  ~FakeAppServer();
  FakeAppServer(const FakeAppServer&) = delete;
  FakeAppServer& operator=(const FakeAppServer&) = delete;

  void set_script(Script s);
  /// Answer the upgrade with this HTTP status instead of 101.
  void refuse_upgrade(int status);
  /// Every text message received, in order, across connections.
  std::vector<std::string> received() const;
  /// As received(), once at least `n` messages came (or `patience` ran out: the
  /// messages so far, for the test to find short).
  std::vector<std::string> received_at_least(std::size_t n,
                                             std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
  /// Connections accepted so far.
  int connections() const { return connections_.load(); }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  void accept_loop();
  void serve(int fd);
  std::vector<AppFrame> answer(const std::string& request);

  std::filesystem::path socket_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> refuse_status_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  Script script_;
  std::vector<std::string> received_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace jiv::fakes
