#pragma once
// A stand-in for the shared remote SQL store: a loopback HTTP/1.1 server that
// answers libSQL's Hrana pipeline requests ("execute", "sequence", "batch" with
// step conditions, "close") by running them on a real SQLite file. It logs every
// request it was sent, and has knobs for the failures a client must survive: a
// fixed status or raw reply, a server that reads the request and never answers,
// and replies larger than a client may accept.
//
// Written from the wire forms alone, sharing no code with the client, so that a
// test of the client against it checks both sides of the protocol.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jiv::fakes {

/// One request as the server read it.
struct HranaRequest {
  std::string request_line;                                  ///< e.g. "POST /v2/pipeline HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as sent
  std::string body;                                          ///< the request body

  /// The value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

/// How an oversized reply is framed.
enum class Oversize {
  announced,  ///< Content-Length names the size
  chunked,    ///< one chunk of that size
  streamed,   ///< no length: the bytes, then the connection closes
};

class HranaServer {
 public:
  /// Serves the SQLite file `db` (created when missing) on 127.0.0.1, on a port
  /// of its own choosing.
  explicit HranaServer(std::filesystem::path db);
  ~HranaServer();
  HranaServer(const HranaServer&) = delete;
  HranaServer& operator=(const HranaServer&) = delete;

  /// The port it listens on.
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}".
  std::string url() const;
  /// The SQLite file behind it.
  const std::filesystem::path& db() const { return db_; }

  /// Runs SQL on the file directly, outside any request (seeding, checks).
  void exec(const std::string& sql) const;

  /// Answers every request by running it (the default).
  void serve();
  /// Answers every request with this status and body, without running it.
  void answer_status(int status, std::string body);
  /// Answers every request with exactly these bytes, then closes.
  void answer_raw(std::string bytes);
  /// Reads each request and never answers; the connection stays open until the
  /// client gives up or the server stops.
  void go_silent();
  /// Answers every request with a 200 reply whose body has `bytes` bytes.
  void oversize(std::size_t bytes, Oversize framing);
  /// Frames the replies it runs as chunked bodies (with a chunk extension).
  void use_chunked(bool on);
  /// Runs the next request it serves, then closes without a reply, as when the
  /// answer of a committed request is lost on the way back.
  void drop_next_reply();
  /// Answers every request by running it, then sends the reply one byte at a
  /// time, `every` apart, as a primary on a failing link might.
  void trickle(std::chrono::milliseconds every);
  /// How long a request waits for the file's write lock (5 s by default).
  void set_busy_timeout(int ms);
  /// Called with each request once it is read, before it is answered.
  void on_request(std::function<void(const HranaRequest&)> hook);

  /// Every request read so far, in order.
  std::vector<HranaRequest> requests() const;

 private:
  enum class Mode { serve, status, raw, silent, oversize, trickle };
  void loop();
  void handle(int fd);
  std::string run_pipeline(const std::string& body) const;

  std::filesystem::path db_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mu_;
  Mode mode_ = Mode::serve;
  int status_ = 200;
  std::string canned_;
  std::size_t oversize_bytes_ = 0;
  Oversize oversize_framing_ = Oversize::announced;
  bool chunked_ = false;
  bool drop_next_ = false;
  int busy_ms_ = 5000;
  std::chrono::milliseconds trickle_every_{0};
  std::function<void(const HranaRequest&)> hook_;
  std::vector<HranaRequest> log_;
};

}  // namespace jiv::fakes
